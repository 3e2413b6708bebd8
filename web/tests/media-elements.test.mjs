// Video, NDI and stream elements of layouts: the layers they open through the
// host, where they are drawn, their play state, preview stills and page media.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { runtimeEnv, pk } from './fixtures/runtime/env.mjs';

let env;
before(async () => { env = await runtimeEnv(); });
after(async () => env?.close());

const media = (rt) => rt.messages.filter((m) => m.startsWith('media:')).map((m) => JSON.parse(m.slice(6))).filter((m) => m.op !== 'prepare' && m.op !== 'reset');
const inLayout = (rt, fn) => rt.page.evaluate((src) => {
  const w = document.querySelector('#onair iframe').contentWindow;
  return new Function('w', 'd', 'return (' + src + ')(w, d)')(w, w.document);
}, fn.toString());

async function clips(query = '', options = {}) {
  const rt = await env.open(query, options);
  await rt.receive(pk('LoadLayoutPacket', { Filename: 'media/Clips', LayoutName: 'C' }));
  await rt.idle();
  return rt;
}

test('sources, opening and reopening', async () => {
  const rt = await clips();
  const id = rt.states()[0].InstanceId;
  const opens = media(rt).filter((m) => m.op === 'open');
  assert.deepEqual(opens.map((m) => m.key.slice(id.length + 1)), ['lu-video1', 'lu-video2', 'lu-video3', 'lu-ndi4', 'lu-stream5']);
  // The layout's own file goes with a video: its file is read from that folder first.
  assert.deepEqual(opens[0], { key: `${id}/lu-video1`, file: 'clips/a.mp4', loop: true, fit: 'fill', width: 200, height: 100, full: false, op: 'open', layout: 'media/Clips.html' });
  assert.equal(opens[3].ndi, 'STUDIO (CAM 1)');
  assert.equal(opens[3].layout, undefined);
  assert.deepEqual([opens[4].stream, opens[4].transport], ['rtsp://127.0.0.1/x', 'udp']);

  const before = media(rt).length;
  await inLayout(rt, (w, d) => {
    const a = d.getElementById('a');
    a.setAttribute('data-x', '1');
    a.Filename = 'b.mp4';
    a.setAttribute('path', 'clips');
    a.setAttribute('fit', 'none');
  });
  const after = media(rt).slice(before).map((m) => [m.op, m.file ?? null, m.fit ?? null]);
  assert.deepEqual(after, [
    ['close', null, null], ['open', 'b.mp4', 'fill'],
    ['close', null, null], ['open', 'clips/b.mp4', 'fill'],
    ['close', null, null], ['open', 'clips/b.mp4', 'none'],
  ]);
  assert.equal(await inLayout(rt, (w, d) => d.getElementById('a').hasAttribute('src')), false);
  await rt.close();
});

test('geometry: hidden parents, combined opacity, corner radius, above', async () => {
  const rt = await clips();
  const g = await inLayout(rt, (w) => w.tessel._media());
  assert.deepEqual(g.map((x) => x.key), ['lu-video1', 'lu-video2', 'lu-ndi4', 'lu-stream5'].map((k) => g[0].key.replace('lu-video1', k)));
  assert.deepEqual(g[0], { key: g[0].key, quad: [10, 20, 210, 20, 210, 120, 10, 120], width: 200, height: 100, opacity: 1, radius: 50, above: false });
  assert.equal(g[1].opacity, 0.25);
  assert.equal(g[1].above, true);
  await rt.close();
});

test('delay 2 holds the first frame, then plays; an ended clip reports only with an id', async () => {
  const rt = await clips('', { clock: true });
  const controls = () => media(rt).filter((m) => m.op === 'control').map((m) => [m.key.split('/')[1], m.action]);
  await rt.receive(pk('ShowLayoutPacket', { LayoutName: 'C' }));
  await rt.idle();
  assert.deepEqual(controls(), [['lu-video1', 'play'], ['lu-video2', 'stop'], ['lu-video3', 'play']]);
  await rt.page.clock.runFor(1900);
  assert.equal(controls().length, 3);
  await rt.page.clock.runFor(200);
  await rt.until(() => controls().length === 4, 'the delayed play');
  assert.deepEqual(controls()[3], ['lu-video2', 'play']);

  const id = rt.states()[0].InstanceId;
  await rt.page.evaluate((k) => { window.__lumora.mediaEnded(k + '/lu-video2'); window.__lumora.mediaEnded(k + '/lu-video3'); }, id);
  await rt.until(() => rt.sent('ElementFinishedPacket').length === 1, 'finished');
  assert.equal(rt.sent('ElementFinishedPacket')[0].packet.ElementName, 'b');
  await rt.close();
});

test('preview stills: a loop shows its first frame, a clip that plays once its last', async () => {
  const rt = await env.open('&preview=1');
  await rt.receive(pk('LoadLayoutPacket', { Filename: 'media/Clips', LayoutName: 'C' }));
  // A preview page sends no packets: its frame is watched instead (at most 10 s).
  await rt.page.waitForFunction(() => document.querySelector('#onair iframe')?.contentDocument?.querySelectorAll('lu-video > img[src]').length === 3);
  const srcs = await inLayout(rt, (w, d) => Array.from(d.querySelectorAll('lu-video > img')).map((i) => i.getAttribute('src')));
  assert.deepEqual(srcs, [
    '/api/channels/main/lumora/picture?file=clips%2Fa.mp4&at=0&width=200',
    '/api/channels/main/lumora/picture?file=b.mp4&at=end&width=100',
    '/api/channels/main/lumora/picture?file=c.mp4&at=end&width=1920',
  ]);
  await rt.close();
});

test('page media: NDI and streams are not shown in a browser', async () => {
  const rt = await clips('&media=page');
  assert.ok(rt.logs('warn').includes("C: lu-ndi STUDIO (CAM 1) isn't shown in a browser"));
  assert.ok(rt.logs('warn').includes("C: lu-stream rtsp://127.0.0.1/x isn't shown in a browser"));
  assert.equal(media(rt).length, 0);
  await rt.close();
});

test('page media: a WebM clip plays in the page and reports its end; a missing one is told', async () => {
  const { execFileSync } = await import('node:child_process');
  const fs = await import('node:fs');
  const path = await import('node:path');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=s=64x36:r=25:d=0.4', '-c:v', 'libvpx-vp9', '-y',
    path.join(env.folder, 'media', 'w.webm')]);
  fs.writeFileSync(path.join(env.folder, 'media', 'Page.html'), '<!doctype html><body>' +
    '<lu-video id="w" src="media/w.webm" style="width:64px;height:36px"></lu-video><lu-video id="n" src="media/none.webm"></lu-video></body>');
  const rt = await env.open('&media=page');
  await rt.receive(pk('LoadAndShowLayoutPacket', { Filename: 'media/Page', LayoutName: 'W' }));
  await rt.until(() => rt.sent('ElementFinishedPacket').some((s) => s.packet.ElementName === 'w'), 'the end of the clip', 15000);
  await rt.until(() => rt.logs('warn').some((l) => l.startsWith('W: video media/none.webm: ')), 'the missing clip');
  assert.equal(await inLayout(rt, (w, d) => d.querySelectorAll('lu-video > video').length), 2);
  assert.equal(media(rt).length, 0, 'no native layers');
  await rt.close();
});
