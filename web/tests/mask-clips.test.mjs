// Mask clips: sheets and picture sequences made at test time, the styles they
// set, playing with the in and out, the sheet layer for media layers inside,
// and video clips through the mask route.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { runtimeEnv, pk } from './fixtures/runtime/env.mjs';

let env;
before(async () => {
  env = await runtimeEnv();
  const gen = path.join(env.folder, 'media', 'gen');
  fs.mkdirSync(path.join(gen, 'wipe'), { recursive: true });
  const png = (file, size) => execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `color=c=white:s=${size}`, '-frames:v', '1', '-y', file]);
  png(path.join(gen, 'sheet.png'), '256x144');
  for (let i = 1; i <= 3; i++) png(path.join(gen, 'wipe', String(i).padStart(4, '0') + '.png'), '32x18');
});
after(async () => env?.close());

const inLayout = (rt, fn, arg) => rt.page.evaluate(([src, a]) => {
  const w = document.querySelector('#onair iframe').contentWindow;
  return new Function('w', 'd', 'a', 'return (' + src + ')(w, d, a)')(w, w.document, a);
}, [fn.toString(), arg]);
const media = (rt) => rt.messages.filter((m) => m.startsWith('media:')).map((m) => JSON.parse(m.slice(6)));
const styleOf = (d, id) => {
  const s = d.getElementById(id).style;
  return ['mask-image', 'mask-size', 'mask-position', 'mask-composite'].map((k) => s.getPropertyValue(k));
};

async function masks(query = '') {
  const rt = await env.open(query);
  await rt.receive(pk('LoadLayoutPacket', { Filename: 'media/Masks2', LayoutName: 'M' }));
  await rt.idle();
  return rt;
}

test('a sheet cell, a numbered sequence, and an inverted sheet', async () => {
  const rt = await masks();
  const r = await inLayout(rt, (w, d, styleSrc) => {
    const styleOf = new Function('return ' + styleSrc)();
    const sheet = d.getElementById('sheet');
    sheet.clip.showFrame(9);
    d.getElementById('seq').StopMask();
    return { sheet: styleOf(d, 'sheet'), seq: styleOf(d, 'seq'), inv: styleOf(d, 'inv'), rows: sheet.Rows };
  }, styleOf.toString());
  assert.equal(r.rows, 4);
  assert.match(r.sheet[0], /^url\(".*\/gen\/sheet\.png"\)$/);
  assert.deepEqual(r.sheet.slice(1), ['800% 400%', '14.2857% 33.3333%', 'add']);
  assert.match(r.seq[0], /\/gen\/wipe\/0001\.png"\)$/);
  assert.match(r.inv[0], /^linear-gradient\(black, black\), url\(/);
  assert.deepEqual(r.inv.slice(1), ['100% 100%, 800% 400%', '0px 0px, 100% 100%', 'exclude']);
  await rt.close();
});

test('play "in out": the out plays inverted, a second in plays normally', async () => {
  const rt = await masks();
  const invert = () => inLayout(rt, (w, d) => d.getElementById('sheet').Invert);
  await rt.receive(pk('ShowLayoutPacket', { LayoutName: 'M' }));
  await rt.idle();
  assert.equal(await invert(), false);
  assert.ok(await inLayout(rt, (w, d) => !!d.getElementById('sheet').animation), 'the in plays the clip');
  await inLayout(rt, (w) => { for (const fn of w.tessel._handlers('out')) fn.call(w); });
  assert.equal(await invert(), true);
  await inLayout(rt, (w) => { for (const fn of w.tessel._handlers('in')) fn.call(w); });
  assert.equal(await invert(), false);
  await rt.close();
});

test('the sheet layer for media layers inside, and removing data-mask', async () => {
  const rt = await masks();
  const opens = await rt.until(() => media(rt).filter((m) => m.op === 'open' && m.mask).length === 2 &&
    media(rt).filter((m) => m.op === 'open' && m.mask), 'two sheet layers');
  assert.deepEqual(Object.keys(opens[0]), ['key', 'file', 'mask', 'loop', 'fit', 'width', 'height', 'op']);
  assert.deepEqual([opens[0].file, opens[0].width, opens[0].height, opens[0].fit, opens[0].loop], ['media/gen/sheet.png', 256, 144, 'fill', false]);
  const g = await inLayout(rt, (w) => w.tessel._media().find((x) => x.key.endsWith('lu-video1') || x.key.includes('lu-video')));
  assert.equal(g.masks.length, 1);
  assert.deepEqual(g.masks[0].rect, [7 / 8, 3 / 4, 1, 1], 'resting on the last frame');

  const id = rt.states()[0].InstanceId;
  const invKey = id + '/' + await inLayout(rt, (w, d) => d.getElementById('inv').clip.key);
  assert.ok(opens.some((o) => o.key === invKey));
  await inLayout(rt, (w, d) => d.getElementById('inv').removeAttribute('data-mask'));
  await rt.until(() => media(rt).some((m) => m.op === 'close' && m.key === invKey), 'the layer closed');
  assert.deepEqual(await inLayout(rt, (w, d) => d.getElementById('inv').style.getPropertyValue('mask-image')), '');
  await rt.close();
});

test('on the preview page a clip rests on its resting frame and prepares nothing', async () => {
  const rt = await env.open('&preview=1');
  await rt.receive(pk('LoadLayoutPacket', { Filename: 'media/Masks2', LayoutName: 'M' }));
  await rt.page.waitForFunction(() => document.querySelector('#onair iframe')?.contentDocument?.getElementById('seq')?.style.maskImage);
  const r = await inLayout(rt, (w, d) => ({ seq: d.getElementById('seq').style.getPropertyValue('mask-image'), prepared: d.getElementById('seq').clip.prepared }));
  assert.match(r.seq, /\/gen\/wipe\/0003\.png"\)$/);
  assert.equal(r.prepared, null);
  await rt.close();
});

test('a video clip: hidden while its frames are made, then the half-size frames the runtime allows', async () => {
  env.settings.extra = { maskMemoryMB: 1 };
  const ready = { state: 'ready', key: 'k1', frames: 2, fps: 25, columns: 2, rows: 1, width: 1920, height: 1080,
    src: '/lumora/cache/masks/k1/full/%04d.png', half: '/lumora/cache/masks/k1/half/%04d.png', halfWidth: 16, halfHeight: 9,
    sheet: '/lumora/cache/masks/k1/sheet.png', sheetFile: 'cache:masks/k1/sheet.png', sheetWidth: 8, sheetHeight: 4 };
  env.settings.masks = { 'clip.mp4': [{ state: 'working' }, { state: 'working' }, ready] };
  const rt = await env.open();
  fs.writeFileSync(path.join(env.folder, 'media', 'Vmask.html'),
    '<!doctype html><body><div id="m" data-mask="clip.mp4" style="width:100px;height:50px"></div></body>');
  await rt.receive(pk('LoadLayoutPacket', { Filename: 'media/Vmask', LayoutName: 'V' }));
  await rt.until(() => rt.logs('info').includes('V: Mask clip clip.mp4: making its frames (once)'), 'making');
  await rt.idle();
  const r = await inLayout(rt, (w, d) => ({ image: d.getElementById('m').style.getPropertyValue('mask-image'), variant: d.getElementById('m').clip.variant }));
  assert.match(r.image, /half\/0001\.png"\)$/, 'the half-size frames, resting on the last');
  assert.equal(r.variant, 'half');
  assert.equal(rt.logs('info').filter((l) => l.includes('making its frames')).length, 1);
  env.settings.extra = {};
  env.settings.masks = {};
  await rt.close();
});

test('keyframed: --mask-play from the keyframes rule starts the clip at its own fps', async () => {
  fs.writeFileSync(path.join(env.folder, 'media', 'Keyed.html'), `<!doctype html><html><head><style>
@keyframes reveal { 0% { --mask-play: 0; } 40% { --mask-play: 1; } 100% { --mask-play: 1; } }
#k { width: 100px; height: 50px; }
#k.go { animation: reveal 1s linear both; }
#f { width: 100px; height: 50px; --mask-frame: 9.7; }
</style></head><body>
<div id="k" data-mask="media/gen/sheet.png" data-mask-frames="32" data-mask-columns="8" data-mask-fps="10" data-mask-play="none"></div>
<div id="f" data-mask="media/gen/sheet.png" data-mask-frames="32" data-mask-columns="8" data-mask-play="none"></div>
</body></html>`);
  const rt = await env.open();
  await rt.receive(pk('LoadLayoutPacket', { Filename: 'media/Keyed', LayoutName: 'K' }));
  await rt.idle();
  const at = (ms) => inLayout(rt, async (w, d, t) => {
    const k = d.getElementById('k');
    k.classList.add('go');
    const a = k.getAnimations()[0];
    a.pause();
    a.currentTime = t;
    for (let i = 0; i < 3; i++) await new Promise((r) => w.requestAnimationFrame(r));
    return [k.style.getPropertyValue('mask-position'), d.getElementById('f').style.getPropertyValue('mask-position')];
  }, ms);
  const [before, fixed] = await at(300);
  assert.equal(before, '0% 0%');
  assert.equal(fixed, '14.2857% 33.3333%', '--mask-frame 9.7 holds frame 9');
  assert.equal((await at(700))[0], '42.8571% 0%', '0.3 s after the key at 10 fps: frame 3');
  await rt.close();
});

test('a video clip that fails, and one whose frames are not ready within 5 minutes', async () => {
  env.settings.masks = { 'bad.mp4': [{ state: 'failed', error: 'no such file' }], 'slow.mp4': [{ state: 'working' }] };
  fs.writeFileSync(path.join(env.folder, 'media', 'Vbad.html'), '<!doctype html><body>' +
    '<div id="bad" data-mask="bad.mp4" style="width:10px;height:10px"></div><div id="slow" data-mask="slow.mp4" style="width:10px;height:10px"></div></body>');
  const rt = await env.open('', { clock: true });
  await rt.receive(pk('LoadLayoutPacket', { Filename: 'media/Vbad', LayoutName: 'B' }));
  await rt.until(() => rt.logs('warn').includes('B: Mask clip bad.mp4: no such file'), 'the failure');
  await rt.until(() => rt.logs('info').includes('B: Mask clip slow.mp4: making its frames (once)'), 'making');
  assert.match(await inLayout(rt, (w, d) => d.getElementById('bad').style.getPropertyValue('mask-image')), /transparent/, 'kept masked away');
  await rt.page.clock.runFor(301000);
  await rt.until(() => rt.logs('warn').includes("B: Mask clip slow.mp4: its frames weren't ready in time"), 'giving up', 15000);
  assert.equal(rt.logs('info').filter((l) => l.includes('slow.mp4: making')).length, 1);
  env.settings.masks = {};
  await rt.close();
});

test('pixels at held frames: a transparent first cell hides, an opaque last cell shows', async () => {
  const gen = path.join(env.folder, 'media', 'gen');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'color=c=black@0.0:s=64x64,format=rgba', '-f', 'lavfi',
    '-i', 'color=c=white:s=64x64,format=rgba', '-filter_complex', 'hstack', '-frames:v', '1', '-y', path.join(gen, 'two.png')]);
  fs.writeFileSync(path.join(env.folder, 'media', 'Pixels.html'), '<!doctype html><body style="margin:0">' +
    '<div id="p" data-mask="media/gen/two.png" data-mask-frames="2" data-mask-columns="2" data-mask-play="out" ' +
    'style="position:absolute;left:0;top:0;width:100px;height:100px;background:#f00"></div></body>');
  const rt = await env.open();
  await rt.receive(pk('LoadAndShowLayoutPacket', { Filename: 'media/Pixels', LayoutName: 'P' }));
  await rt.idle();
  const centre = async () => {
    const png = await rt.page.screenshot({ clip: { x: 40, y: 40, width: 20, height: 20 } });
    const raw = execFileSync('ffmpeg', ['-v', 'error', '-i', 'pipe:0', '-f', 'rawvideo', '-pix_fmt', 'rgb24', 'pipe:1'], { input: png });
    const i = (10 * 20 + 10) * 3;
    return [raw[i], raw[i + 1], raw[i + 2]];
  };
  await inLayout(rt, (w, d) => d.getElementById('p').FinishMask());
  const shown = await centre();
  assert.ok(shown[0] > 200 && shown[1] < 60, `last cell: ${shown}`);
  await inLayout(rt, (w, d) => d.getElementById('p').StopMask());
  const hidden = await centre();
  assert.ok(hidden[1] > 200, `first cell: ${hidden}`);
  await rt.close();
});

test('fit "scene": a sequence spans the page, placed where the element is, also after a resize', async () => {
  fs.writeFileSync(path.join(env.folder, 'media', 'Scene.html'), '<!doctype html><body style="margin:0">' +
    '<div style="position:absolute;left:30px;top:40px"><div id="s" data-mask="media/gen/wipe/%04d.png" data-mask-frames="3" ' +
    'data-mask-first="1" data-mask-fit="scene" data-mask-invert style="position:relative;left:5px;top:6px;width:50px;height:20px"></div></div></body>');
  const rt = await env.open();
  await rt.receive(pk('LoadLayoutPacket', { Filename: 'media/Scene', LayoutName: 'S' }));
  await rt.idle();
  const styles = () => inLayout(rt, (w, d) => ['mask-size', 'mask-position'].map((k) => d.getElementById('s').style.getPropertyValue(k)));
  assert.deepEqual(await styles(), ['100% 100%, 640px 360px', '0px 0px, -35px -46px']);
  await rt.page.setViewportSize({ width: 320, height: 180 });
  for (let i = 0; i < 100 && (await styles())[0] !== '100% 100%, 320px 180px'; i++) await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(await styles(), ['100% 100%, 320px 180px', '0px 0px, -35px -46px']);
  await rt.close();
});
