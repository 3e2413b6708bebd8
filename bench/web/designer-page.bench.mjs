// Designer page benchmarks against the real program:
//   QN_LUMORANATIVE=build/app/LumoraNative node bench/web/designer-page.bench.mjs
// - an edit on a 500-element scene until the canvas shows it (goal: under
//   150 ms after the 40 ms debounce);
// - the page's JS heap after 200 undo snapshots of a project of 20 such scenes;
// - a drag at 60 pointer events per second: frame times in the page;
// - the Problems tab's list of such a scene as drawn.
import { pageEnv, sceneFile, projectFile } from '../../web/tests/fixtures/designer-page/page.mjs';

const t = await pageEnv();
try {
  const scene = (name) => sceneFile(name, Array.from({ length: 500 }, (_, i) => ({
    id: `${name}-${i}`, tag: 'div', name: `Item${i}`, classes: [], attrs: {},
    style: { position: 'absolute', left: `${(i % 25) * 70}px`, top: `${Math.floor(i / 25) * 50}px`, width: '60px', height: '40px', background: '#345' },
    children: [{ id: `${name}-t${i}`, text: `${i}` }],
  })));
  const files = { 'designer/project.json': projectFile(), 'styles.css': '', 'designer/drafts/styles.css': '' };
  for (let s = 0; s < 20; s++) files[`designer/scenes/S${String(s).padStart(2, '0')}.json`] = scene(`S${String(s).padStart(2, '0')}`);
  t.reset(files);
  const page = await t.designer({ viewport: { width: 1600, height: 900 } });
  await t.drawn(page);

  const edit = await page.evaluate(async () => {
    const runs = [];
    for (let i = 0; i < 10; i++) {
      const start = performance.now();
      const shown = new Promise((r) => window.addEventListener('dz:frame-loaded', r, { once: true }));
      m.state.edit((doc) => { doc.body[0].style.left = `${i * 3}px`; });
      await shown;
      await new Promise((r) => requestAnimationFrame(() => r()));
      runs.push(performance.now() - start - 40);
    }
    runs.sort((a, b) => a - b);
    return { medianMs: +runs[5].toFixed(1), maxMs: +runs[9].toFixed(1) };
  });
  console.log('edit to canvas on 500 elements (after the debounce):', JSON.stringify(edit));

  // The Problems tab's list of that scene as drawn (checks of the document and of every drawn element).
  const problems = await page.evaluate(async () => {
    const p = await import('/designer/js/problemspanel.js');
    const runs = [];
    for (let i = 0; i < 7; i++) {
      const start = performance.now();
      p.openProblems();
      runs.push(performance.now() - start);
    }
    runs.sort((a, b) => a - b);
    return { medianMs: +runs[3].toFixed(1), maxMs: +runs[6].toFixed(1) };
  });
  console.log('Problems tab of 500 drawn elements:', JSON.stringify(problems));

  const cdp = await page.context().newCDPSession(page);
  const heap = async () => { await cdp.send('HeapProfiler.collectGarbage'); return (await cdp.send('Runtime.getHeapUsage')).usedSize; };
  const before = await heap();
  await page.evaluate(() => { for (let i = 0; i < 200; i++) m.state.edit((doc) => { doc.body[1].style.top = `${i}px`; }); });
  const afterOne = await heap();
  await page.evaluate(() => { m.state.state.undo = []; for (let i = 0; i < 200; i++) m.state.edit((doc) => { doc.body[1].style.top = `${i}px`; }, { all: true }); });
  const afterAll = await heap();
  console.log('heap: before', (before / 1e6).toFixed(1), 'MB; 200 snapshots', (afterOne / 1e6).toFixed(1), 'MB; 200 snapshots of all 20 scenes',
    (afterAll / 1e6).toFixed(1), 'MB');

  // A drag at 60 events per second over 2 s; frame gaps measured in the page.
  await page.evaluate(() => {
    window.gaps = [];
    let last = performance.now();
    const tick = (now) => { window.gaps.push(now - last); last = now; if (window.gaps.length < 400) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    m.state.state.view.grid = false;
  });
  const r = await page.evaluate(() => {
    const s = document.querySelector('.dz-stage').getBoundingClientRect();
    const z = m.canvas.currentZoom();
    return { x: s.left + 30 * z, y: s.top + 20 * z, z };
  });
  await page.mouse.move(r.x, r.y);
  await page.mouse.down();
  for (let i = 1; i <= 120; i++) {
    await page.mouse.move(r.x + i * 3, r.y + i);
    await new Promise((res) => setTimeout(res, 1000 / 60));
  }
  await page.mouse.up();
  const gaps = await page.evaluate(() => { const g = window.gaps.slice(5).sort((a, b) => a - b); return { median: g[g.length >> 1], p95: g[Math.floor(g.length * 0.95)], max: g.at(-1) }; });
  console.log('drag at 60 events/s, frame gaps ms:', JSON.stringify(Object.fromEntries(Object.entries(gaps).map(([k, v]) => [k, +v.toFixed(1)]))));
} finally {
  await t.close();
}
