// Costs of the layout elements in headless Chromium:
//   node bench/web/elements-bench.mjs
// (playwright-core from web/tests: bash scripts/install-node-deps.sh). Prints
// the per-frame cost of 40 time elements with digit boxes (goal: p99 under
// 1 ms), a list page change of 8 rows (goal: under 8 ms) and the waving flag at
// 1920x1080 with WebGL 2 (SwiftShader here) and with the 2D drawing.
import { chromium } from '../../web/tests/node_modules/playwright-core/index.mjs';
import { startServer } from '../../web/tests/harness.mjs';

const srv = await startServer();
const args = process.getuid?.() === 0 ? ['--no-sandbox'] : [];
const stats = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return `mean ${(s.reduce((a, b) => a + b, 0) / s.length).toFixed(3)} ms, p50 ${at(0.5).toFixed(3)}, p99 ${at(0.99).toFixed(3)}, max ${s[s.length - 1].toFixed(3)} (n=${s.length})`;
};

async function open(extra = []) {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: [...args, ...extra] });
  const page = await browser.newPage({ viewport: { width: 1920, height: 1080 } });
  await page.goto(srv.base + '/fixtures/elements/page.html', { waitUntil: 'load' });
  await page.evaluate(() => document.fonts.ready);
  return { browser, page };
}

{
  const { browser, page } = await open();
  // Ticks of 40 running stopwatches, each frame 33 ms later so every text changes.
  const times = await page.evaluate(() => {
    const stage = document.getElementById('stage');
    stage.innerHTML = Array.from({ length: 40 }, () => '<lu-stopwatch format="mM:SS.ff" digit-width="auto" separator-width="auto"></lu-stopwatch>').join('');
    const els = Array.from(stage.children);
    els.forEach((e) => e.Start());
    let fake = Date.now();
    Date.now = () => fake;
    const out = [];
    for (let f = 0; f < 600; f++) {
      fake += 33;
      const t0 = performance.now();
      // As the frame loop does: the reads of every element, then the ticks.
      for (const e of els) e._prepare();
      for (const e of els) e._tick(t0);
      out.push(performance.now() - t0);
      void stage.offsetHeight;
    }
    return out;
  });
  console.log('40 time elements with digit boxes, per frame:', stats(times));

  const list = await page.evaluate(() => {
    const stage = document.getElementById('stage');
    stage.innerHTML = '<lu-items id="l" items-visible="8"><template><div class="row"><span data-bind="Pos"></span> <span data-bind="Name"></span> <span data-bind="Time" data-format="time:mm:ss.f"></span></div></template></lu-items>';
    const l = document.getElementById('l');
    const rows = (k) => Array.from({ length: 8 }, (_, i) => ({ Pos: i + 1, Name: `Runner ${k}-${i}`, Time: 600 + k + i }));
    const out = [];
    for (let k = 0; k < 300; k++) {
      const t0 = performance.now();
      l.Items = rows(k);
      void l.offsetHeight;
      out.push(performance.now() - t0);
    }
    return out;
  });
  console.log('lu-items page change of 8 rows (with layout):', stats(list));
  await browser.close();
}

for (const [name, extra] of [['WebGL 2', []], ['2D', ['--disable-3d-apis']]]) {
  const { browser, page } = await open(extra);
  const times = await page.evaluate(async () => {
    const c = document.createElement('canvas');
    c.width = 1920; c.height = 1080;
    const g = c.getContext('2d');
    g.fillStyle = '#c00'; g.fillRect(0, 0, 1920, 1080); g.fillStyle = '#fff'; g.fillRect(0, 360, 1920, 360);
    const stage = document.getElementById('stage');
    stage.innerHTML = '<lu-wave fabric="0.3" style="display:block;width:1920px;height:1080px"></lu-wave>';
    const f = stage.firstChild;
    f.src = c.toDataURL();
    for (let k = 0; k < 200 && !f._loaded; k++) await new Promise((r) => setTimeout(r, 20));
    const canvas = () => f.querySelector('canvas');
    const sync = () => {
      const cv = canvas();
      const gl = cv.getContext('webgl2');
      if (gl) gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array(4));
      else cv.getContext('2d').getImageData(0, 0, 1, 1);
    };
    f._tick(performance.now());
    sync();
    const out = [];
    for (let k = 0; k < 60; k++) {
      const t0 = performance.now();
      f._tick(t0);
      sync();
      out.push(performance.now() - t0);
    }
    return out;
  });
  console.log(`lu-wave 1920x1080, ${name}:`, stats(times));
  await browser.close();
}
await srv.close();
