// What the runtime page tells the host about its layouts' media and masks,
// the cached flag, pre-flight, ready copies and reloads on file changes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { runtimeEnv, pk } from './fixtures/runtime/env.mjs';

let env;
before(async () => { env = await runtimeEnv(); });
after(async () => env?.close());

const json = (rt, prefix) => rt.messages.filter((m) => m.startsWith(prefix)).map((m) => JSON.parse(m.slice(prefix.length)));
const load = (rt, file, name, show = false) =>
  rt.receive(pk(show ? 'LoadAndShowLayoutPacket' : 'LoadLayoutPacket', { Filename: file, LayoutName: name }));
const unload = (rt, name) => rt.receive(pk('UnloadLayoutPacket', { LayoutName: name }));
const gone = (rt, name) => rt.until(() => rt.states().some((s) => s.LayoutName === name && s.State === 'Unloaded'), name + ' unloaded');

test('media keys: open on load, placed while shown, closed on removal', async () => {
  const rt = await env.open();
  await load(rt, 'media/Video', 'V', true);
  await rt.idle();
  const opened = await rt.until(() => json(rt, 'media:').filter((m) => m.op === 'open').length === 2 && json(rt, 'media:'), 'two opens');
  const { InstanceId: id } = rt.states().find((s) => s.LayoutName === 'V');
  const opens = opened.filter((m) => m.op === 'open');
  assert.deepEqual(opens.map((m) => m.key), [`${id}/v1`, `${id}/v2`]);
  assert.equal(opens[0].file, 'clip.mp4');

  const layers = await rt.until(() => json(rt, 'layers:').find((l) => l.length), 'a placement');
  assert.deepEqual(layers, [
    { key: `${id}/v1`, quad: [0, 0, 320, 0, 320, 180, 0, 180], width: 320, height: 180, opacity: 0.5, radius: 4 },
    { page: true },
    { key: `${id}/v2`, quad: [10, 10, 20, 10, 20, 20, 10, 20], width: 10, height: 10, opacity: 1, radius: 0 },
  ]);
  const count = rt.messages.filter((m) => m.startsWith('layers:')).length;
  await rt.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(rt.messages.filter((m) => m.startsWith('layers:')).length, count, 'an unchanged placement is not sent again');

  await unload(rt, 'V');
  await gone(rt, 'V');
  const closes = await rt.until(() => json(rt, 'media:').filter((m) => m.op === 'close').length === 2 &&
    json(rt, 'media:').filter((m) => m.op === 'close'), 'two closes');
  assert.deepEqual(closes, [{ op: 'close', key: `${id}/v1` }, { op: 'close', key: `${id}/v2` }]);
  await rt.until(() => rt.messages.filter((m) => m.startsWith('layers:')).pop() === 'layers:[]', 'no placement');
  await rt.close();
});

test('a video copy still being made: not cached, then cached once it is ready', async () => {
  env.settings.copies = { 'clip.mp4': 'working' };
  const rt = await env.open();
  await load(rt, 'media/Video', 'V');
  await rt.idle();
  await rt.until(() => rt.states().some((s) => s.State === 'Loaded' && s.IsCached === false), 'not cached');
  env.settings.copies = { 'clip.mp4': 'ready' };
  await rt.until(() => rt.states().some((s) => s.State === 'Loaded' && s.IsCached === true), 'cached', 8000);
  assert.ok(rt.logs('info').includes('Layout V: all it needs is cached'));
  env.settings.copies = {};
  await rt.close();
});

test('the memory for masks: half size, then the smallest frames with a warning; a copy too large is discarded', async () => {
  env.settings.extra = { maskMemoryMB: 100 };
  const rt = await env.open();
  await load(rt, 'media/Masks', 'M');
  await rt.idle();
  assert.deepEqual(await rt.page.evaluate(() => document.querySelector('#onair iframe').contentWindow.variants), ['half', 'sheet']);
  assert.ok(rt.logs('info').includes('M: mask clip a.mp4 at half its size (the memory for masks: 100 MB in all, 0 MB per clip)'));
  assert.ok(rt.logs('warn').includes("M: mask clip b.mp4 doesn't fit in the memory for masks (100 MB, 38 MB used): its smallest frames"));
  const masks = json(rt, 'masks:').pop();
  assert.equal(masks.budgetMB, 100);
  assert.equal(masks.usedMB, 107.5);
  assert.deepEqual(masks.clips.map((c) => [c.file, c.variant, c.mb, c.layouts]), [['a.mp4', 'half', 37.5, ['M']], ['b.mp4', 'sheet', 70, ['M']]]);
  const from = json(rt, 'masks:').length;
  await unload(rt, 'M');
  await gone(rt, 'M');
  await rt.until(() => json(rt, 'masks:').pop().clips.length === 0, 'the clips released');
  // Its ready copy does not get the full frames either: too large, so it is discarded.
  const after = () => json(rt, 'masks:').slice(from);
  await rt.until(() => { const a = after(); const i = a.findIndex((m) => m.clips.length === 2); return i >= 0 && a.slice(i).some((m) => !m.clips.length); },
    'a copy tried and discarded', 8000);
  assert.deepEqual(json(rt, 'masks:').pop().ready, []);
  assert.equal(await rt.page.evaluate(() => document.querySelectorAll('iframe.spare').length), 0);
  env.settings.extra = {};
  await rt.close();
});

test('ready copies: "(it was ready)", and a file saved in between loads normally', async () => {
  const rt = await env.open();
  const ready = () => json(rt, 'masks:').pop()?.ready ?? [];
  await load(rt, 'Plain', 'P', true);
  await unload(rt, 'P');
  await gone(rt, 'P');
  await rt.until(() => ready().includes('Plain.html'), 'a ready copy', 8000);
  await load(rt, 'Plain', 'P');
  await rt.idle();
  assert.ok(rt.logs('info').includes('Layout P loaded (it was ready)'));
  assert.equal(await rt.page.evaluate(() => document.querySelectorAll('#onair iframe').length), 1);

  await unload(rt, 'P');
  await gone(rt, 'P');
  await rt.until(() => ready().includes('Plain.html'), 'a ready copy again', 8000);
  fs.appendFileSync(path.join(env.folder, 'Plain.html'), '\n<!-- saved -->\n');
  const before = rt.logs('info').filter((l) => l === 'Layout P loaded (it was ready)').length;
  await load(rt, 'Plain', 'P');
  await rt.idle();
  assert.equal(rt.logs('info').filter((l) => l === 'Layout P loaded (it was ready)').length, before);
  assert.ok(rt.logs('info').includes('Layout P loaded'));

  // Preload off drops the copies.
  await unload(rt, 'P');
  await gone(rt, 'P');
  await rt.until(() => ready().includes('Plain.html'), 'a third copy', 8000);
  await rt.page.evaluate(() => window.__lumora.setPreload(false));
  assert.deepEqual(json(rt, 'masks:').pop().ready, []);
  assert.deepEqual(json(rt, 'media:').pop(), { op: 'prepare', ndi: [], streams: [], files: [] });
  assert.equal(await rt.page.evaluate(() => document.querySelectorAll('iframe.spare').length), 0);
  await rt.close();
});

test('a ready copy taken shows the globals and source values of now, and no data context of before', async () => {
  const rt = await env.open();
  const ready = () => json(rt, 'masks:').pop()?.ready ?? [];
  const feed = (v) => ({ Feed: { type: 'file', ok: true, format: 'json', text: JSON.stringify({ v }), updatedAt: Date.now(), durationMs: 1 } });
  await rt.page.evaluate((c) => window.__lumora.sources(c, true), feed('old'));
  await rt.receive(pk('SetGlobalPacket', { Key: 'Score', Value: '1' }));
  await load(rt, 'Scored', 'S', true);
  await rt.receive(pk('SetDataContextPropertyPacket', { LayoutName: 'S', DataContext: '{"Title":"first"}' }));
  await unload(rt, 'S');
  await gone(rt, 'S');
  await rt.until(() => ready().includes('Scored.html'), 'a ready copy', 8000);

  // While the copy waits.
  await rt.receive(pk('SetGlobalPacket', { Key: 'Score', Value: '42' }));
  await rt.page.evaluate((c) => window.__lumora.sources(c, false), feed('new'));
  await load(rt, 'Scored', 'S');
  await rt.idle();
  assert.ok(rt.logs('info').includes('Layout S loaded (it was ready)'));
  const shown = await rt.page.evaluate(() => {
    const d = document.querySelector('#onair iframe').contentDocument;
    return ['score', 'feed', 'title'].map((id) => d.getElementById(id).textContent);
  });
  assert.deepEqual(shown, ['42', 'new', 'no title']);
  await rt.close();
});

// A second of 1 kHz, 16-bit mono at 48 kHz.
function toneWav() {
  const n = 48000;
  const b = Buffer.alloc(44 + n * 2);
  b.write('RIFF', 0); b.writeUInt32LE(36 + n * 2, 4); b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22); b.writeUInt32LE(48000, 24);
  b.writeUInt32LE(96000, 28); b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34);
  b.write('data', 36); b.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(16000 * Math.sin((2 * Math.PI * 1000 * i) / 48000)), 44 + i * 2);
  return b;
}

test('a ready copy is silent and still until it is taken, then plays from its start', async () => {
  fs.writeFileSync(path.join(env.folder, 'tone.wav'), toneWav());
  fs.writeFileSync(path.join(env.folder, 'Tone.html'), `<!doctype html><html><body>
<audio id="a" autoplay loop src="tone.wav"></audio>
<script>
window.plays = [];
const ctx = window.ctx = new AudioContext();
const o = ctx.createOscillator();
const g = ctx.createGain();
g.gain.value = 0.5;
o.frequency.value = 1000;
o.connect(g).connect(ctx.destination);
o.start();
ctx.resume().then(() => plays.push('resumed'));
const b = window.b = new Audio('tone.wav');
b.loop = true;
b.play().then(() => plays.push('b'));
</script></body></html>`);
  const rt = await env.open();
  const ready = () => json(rt, 'masks:').pop()?.ready ?? [];
  const media = (selector) => rt.page.evaluate((sel) => {
    const w = document.querySelector(sel).contentWindow;
    const a = w.document.getElementById('a');
    return { context: w.ctx.state, contextTime: w.ctx.currentTime, a: a.paused, aTime: a.currentTime, autoplay: a.autoplay,
      b: w.b.paused, bTime: w.b.currentTime, plays: w.plays.slice() };
  }, selector);
  await load(rt, 'Tone', 'T', true);
  await rt.idle();
  await unload(rt, 'T');
  await gone(rt, 'T');
  await rt.until(() => ready().includes('Tone.html'), 'a ready copy', 8000);
  await new Promise((r) => setTimeout(r, 700));
  const held = await media('iframe.spare');
  assert.deepEqual({ ...held, contextTime: held.contextTime < 0.05 },
    { context: 'suspended', contextTime: true, a: true, aTime: 0, autoplay: true, b: true, bTime: 0, plays: [] });

  await load(rt, 'Tone', 'T');
  await rt.idle();
  assert.ok(rt.logs('info').includes('Layout T loaded (it was ready)'));
  const frame = '#onair iframe:not(.spare)';
  let taken = await media(frame);
  for (let i = 0; i < 100 && (taken.context !== 'running' || taken.a || taken.b || taken.plays.length < 2); i++) {
    await new Promise((r) => setTimeout(r, 50));
    taken = await media(frame);
  }
  assert.equal(taken.context, 'running');
  assert.equal(taken.a, false, 'the autoplay element plays');
  assert.equal(taken.b, false, 'the element whose play() waited plays');
  assert.deepEqual(taken.plays.sort(), ['b', 'resumed']);
  assert.ok(taken.contextTime < 1 && taken.aTime < 1 && taken.bTime < 1, 'from the start: ' + JSON.stringify(taken));
  await rt.close();
});

test('file changes: a stylesheet reloads its layout only; rundown/ is ignored; new layouts are announced', async () => {
  env.settings.extra = { autoReload: true };
  const rt = await env.open();
  await load(rt, 'media/StyleA', 'A', true);
  await load(rt, 'media/StyleB', 'B');
  await rt.idle();
  const checks = () => env.requests.filter((r) => r.includes('files=1')).length;
  // The server's requests are no page messages: polled, at most 8 s.
  const nextChecks = async (n) => {
    const c = checks();
    for (let i = 0; i < 160 && checks() < c + n; i++) await new Promise((r) => setTimeout(r, 50));
    assert.ok(checks() >= c + n, `${n} checks`);
  };
  await nextChecks(1);
  const bump = (rel, text) => {
    const file = path.join(env.folder, rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, text);
    const t = new Date(Date.now() + 5000 + checks() * 1000);
    fs.utimesSync(file, t, t);
  };

  bump('rundown/pic.png', fs.readFileSync(path.join(env.folder, 'dot.png')));
  await nextChecks(2);
  assert.ok(!rt.logs('info').some((l) => l.startsWith('Reloading layout')), 'rundown/ reloads nothing, not even B that shows it');

  bump('media/style.css', 'body { color: #456; }');
  await rt.until(() => rt.logs('info').includes('Reloading layout A'), 'A reloaded', 8000);
  assert.ok(rt.logs('info').includes('Files changed (media/style.css), reloading A'));
  assert.ok(!rt.logs('info').includes('Reloading layout B'));

  bump('media/New.html', '<!doctype html><p>new</p>');
  const changed = await rt.until(() => rt.sent('RenderLayoutsOnDiskChangedPacket')[0], 'the changed packet', 8000);
  assert.equal(changed.client, 0);
  assert.ok(changed.packet.Layouts.some((l) => l.Filename === path.join('media', 'New.html')));
  env.settings.extra = {};
  await rt.close();
});

test('pre-flight: a missing picture is a problem, logged once', async () => {
  const rt = await env.open();
  await load(rt, 'media/Pic', 'Pic');
  await rt.idle();
  const text = 'Pic: picture nope.png is missing';
  await rt.until(() => rt.logs('warn').includes(text), 'the warning', 8000);
  const reports = () => json(rt, 'layouts:').map((ls) => ls.find((l) => l.name === 'Pic')).filter(Boolean);
  await rt.until(() => reports().pop()?.problems.length, 'the problems reported');
  assert.deepEqual(reports().pop().problems, [{ level: 'warning', text: 'picture nope.png is missing' }]);
  // Going on air checks again (the empty binding is found only then); the picture is not told twice.
  await rt.receive(pk('ShowLayoutPacket', { LayoutName: 'Pic' }));
  await rt.until(() => rt.logs('warn').includes('Pic (going on air): no text for Title (empty in the data)'), 'the show check');
  await rt.until(() => reports().pop()?.problems.length === 2, 'both problems reported');
  assert.equal(rt.messages.filter((m) => m.includes('picture nope.png is missing') && m.startsWith('log:')).length, 1);
  assert.equal(rt.sent('ServerLogPacket').filter((s) => s.packet.Message === text).length, 1);
  await rt.close();
});

test('prepared sources: sent once per change, and only web pages are prefetched', async () => {
  const page = `${env.base}/lumora/main/layouts/Red.html`;
  env.settings.extra = { ready: { ndi: ['CAM'], streams: [], files: ['a.mp4'], web: [page, 'javascript:window.top.hit=1'] } };
  const rt = await env.open();
  const prepares = () => json(rt, 'media:').filter((m) => m.op === 'prepare');
  await rt.until(() => prepares().length === 1, 'a prepare');
  assert.deepEqual(prepares()[0], { op: 'prepare', ndi: ['CAM'], streams: [], files: ['a.mp4'] });
  assert.deepEqual(json(rt, 'masks:').pop().sources, { files: ['a.mp4'], web: [page, 'javascript:window.top.hit=1'] });
  assert.deepEqual(await rt.page.evaluate(() => Array.from(document.querySelectorAll('iframe.prefetch')).map((f) => f.src)), [page]);
  await rt.receive(pk('RequestRenderLayoutsOnDiskPacket'));
  await rt.idle();
  assert.equal(prepares().length, 1, 'the same list is not prepared again');
  assert.equal(await rt.page.evaluate(() => window.hit), undefined);
  env.settings.extra = {};
  await rt.close();
});
