// Runtime page benchmarks with begin frames (run by hand:
// node bench/web/runtime-page.bench.mjs [frames] [cycles]):
// - script ms per output frame at 50 fps with 4 layouts on air and 8 media
//   geometries that move every frame (goal: p99 under 2 ms);
// - the engine's memory over load and unload cycles with preload on (goal: flat).
import fs from 'node:fs';
import path from 'node:path';
import { runtimeEnv, pk } from '../../web/tests/fixtures/runtime/env.mjs';
import { startFrameBrowser } from '../../web/tests/beginframe.mjs';

const frames = Number(process.argv[2]) || 1000;
const cycles = Number(process.argv[3]) || 200;

// A layout with two native layers that move each frame and a running CSS animation.
const LAYOUT = `<!doctype html>
<html><head><script>
let n = 0;
window.tessel = {
  _attach(host) { host.media('open', { key: 'a', file: 'a.mp4' }); host.media('open', { key: 'b', ndi: 'CAM' }); },
  _ready() { return Promise.resolve(); },
  _update() {}, _setState() {}, _handlers() { return []; },
  _media() {
    n++;
    const q = (x, y) => [x + n % 7, y, x + 100, y, x + 100, y + 60, x, y + 60];
    return [{ key: 'a', quad: q(10, 10), width: 100, height: 60, opacity: 1, radius: 0, above: false },
      { key: 'b', quad: q(200, 40), width: 100, height: 60, opacity: 0.5, radius: 8, above: true,
        masks: [{ key: 'm', quad: q(200, 40) }] }];
  },
};
</script><style>
@keyframes s { from { transform: translateX(0); } to { transform: translateX(100px); } }
div { width: 40px; height: 40px; background: #0a0; animation: s 2s linear infinite; }
</style></head><body><div></div><div></div></body></html>`;

const pct = (xs, p) => {
  const s = xs.slice().sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const r3 = (x) => Math.round(x * 1000) / 1000;

const env = await runtimeEnv({ browser: false });
for (let i = 0; i < 8; i++) fs.writeFileSync(path.join(env.folder, `Bench${i}.html`), LAYOUT);
const browser = await startFrameBrowser();
try {
  const url = `${env.base}/lumora/runtime.html?channel=main&fps=50`;
  const p = await browser.newPage(url, { width: 1280, height: 720 });
  await p.until(() => p.messages.includes('ready'), 'ready');
  const receive = (packet) => p.evaluate((t) => window.__lumora.receive(0, t), JSON.stringify(packet));
  const shownCount = () => p.messages.filter((m) => m.includes('LayoutStateChangedPacket') && m.includes('"State":"Shown"')).length;
  await p.call('Performance.enable', {});
  for (let i = 0; i < 4; i++) {
    await receive(pk('LoadAndShowLayoutPacket', { Filename: `Bench${i}`, LayoutName: `B${i}`, ShouldBeOnlyLayout: false }));
  }
  await p.until(() => shownCount() >= 4, 'four layouts on air', 20000);
  for (let i = 0; i < 50; i++) await p.frame();
  const script = async () => (await p.call('Performance.getMetrics', {})).metrics.find((m) => m.name === 'ScriptDuration').value;
  const perFrame = [];
  let last = await script();
  for (let i = 0; i < frames; i++) {
    await p.frame();
    const now = await script();
    perFrame.push((now - last) * 1000);
    last = now;
  }
  const placements = p.messages.filter((m) => m.startsWith('layers:')).length;
  console.log(JSON.stringify({
    bench: 'script ms per output frame, 4 layouts, 8 media geometries', frames,
    p50: r3(pct(perFrame, 50)), p99: r3(pct(perFrame, 99)), max: r3(Math.max(...perFrame)), placements,
  }));
  await p.close();

  const q = await browser.newPage(url, { width: 1280, height: 720 });
  await q.until(() => q.messages.includes('ready'), 'ready');
  const recv = (packet) => q.evaluate((t) => window.__lumora.receive(0, t), JSON.stringify(packet));
  const heap = async () => {
    await q.call('HeapProfiler.collectGarbage', {});
    const h = await q.call('Runtime.getHeapUsage', {});
    const d = await q.call('Memory.getDOMCounters', {});
    return { usedMB: r3(h.usedSize / 1048576), documents: d.documents, nodes: d.nodes, listeners: d.jsEventListeners };
  };
  const samples = [];
  const unloaded = () => q.messages.filter((m) => m.includes('"State":"Unloaded"')).length;
  for (let i = 0; i < cycles; i++) {
    const before = unloaded();
    await recv(pk('LoadAndShowLayoutPacket', { Filename: `Bench${i % 8}`, LayoutName: `C${i % 8}` }));
    await recv(pk('UnloadLayoutPacket', { LayoutName: `C${i % 8}` }));
    await q.until(() => unloaded() > before, 'unloaded', 20000);
    for (let f = 0; f < 5; f++) await q.frame();
    if (i % 20 === 0 || i === cycles - 1) samples.push({ cycle: i, ...(await heap()) });
  }
  const ready = q.messages.filter((m) => m.includes('(it was ready)')).length;
  console.log(JSON.stringify({ bench: 'engine memory over load and unload cycles, preload on', cycles, takenCopies: ready, samples }));
  await q.close();
} finally {
  await browser.close();
  await env.close();
}
