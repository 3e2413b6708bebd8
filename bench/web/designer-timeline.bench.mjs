// The designer's timeline drawn with 100 tracks, against the real program:
//   QN_LUMORANATIVE=build/app/LumoraNative node bench/web/designer-timeline.bench.mjs
// - the timeline drawn again (rows, ruler, keys) at the fit zoom and zoomed in;
// - a key drag's edit until the timeline shows it.
import { pageEnv, sceneFile, projectFile } from '../../web/tests/fixtures/designer-page/page.mjs';

const ELEMENTS = 25;
const TRACKS_EACH = 4;
const RUNS = 30;

const t = await pageEnv();
try {
  const body = Array.from({ length: ELEMENTS }, (_, i) => ({
    id: `e${i}`, tag: 'div', name: `Item${i}`, classes: [], attrs: i % 5 === 0 ? { 'data-in': 'fade' } : {},
    style: { position: 'absolute', left: `${(i % 5) * 300}px`, top: `${Math.floor(i / 5) * 150}px`, width: '260px', height: '100px', background: '#345' },
    children: [{ id: `t${i}`, text: `${i}` }],
    anim: {
      in: ['opacity', 'x', 'y', 'scale'].slice(0, TRACKS_EACH).map((p, k) => ({
        p, keys: Array.from({ length: 4 }, (_, j) => ({ t: Math.round((i * 0.04 + k * 0.02 + j * 0.3) * 1000) / 1000, v: j % 2, e: j === 2 ? 'hold' : 'smooth' })),
      })),
    },
  }));
  t.reset({ 'designer/project.json': projectFile(), 'styles.css': '', 'designer/drafts/styles.css': '', 'designer/scenes/Big.json': sceneFile('Big', body) });
  const page = await t.designer({ viewport: { width: 1600, height: 1000 } });
  await t.drawn(page);
  await page.evaluate(async () => { m.timeline = await import('/designer/js/timeline.js'); });

  const measure = (zoomed) => page.evaluate(async ([runs, z]) => {
    if (z) { m.timeline.zoomTimeline(1); m.timeline.zoomTimeline(1); }
    const times = [];
    for (let i = 0; i < runs; i++) {
      const start = performance.now();
      m.timeline.draw();
      await new Promise((r) => requestAnimationFrame(() => r()));
      times.push(performance.now() - start);
    }
    times.sort((a, b) => a - b);
    return {
      tracks: document.querySelectorAll('.dz-tl-line.row-track').length,
      keys: document.querySelectorAll('.dz-tl-key').length,
      medianMs: +times[times.length >> 1].toFixed(1), maxMs: +times.at(-1).toFixed(1),
    };
  }, [RUNS, zoomed]);
  console.log('timeline drawn, fit zoom:', JSON.stringify(await measure(false)));
  console.log('timeline drawn, zoomed in twice:', JSON.stringify(await measure(true)));

  const edit = await page.evaluate(async (runs) => {
    const times = [];
    for (let i = 0; i < runs; i++) {
      const start = performance.now();
      m.state.edit((doc) => { doc.body[0].anim.in[0].keys[1].t = 0.3 + (i % 2) * 0.02; }, { tree: false });
      await new Promise((r) => requestAnimationFrame(() => r()));
      times.push(performance.now() - start);
    }
    times.sort((a, b) => a - b);
    return { medianMs: +times[times.length >> 1].toFixed(1), maxMs: +times.at(-1).toFixed(1) };
  }, RUNS);
  console.log('an edit of a key until the timeline shows it:', JSON.stringify(edit));
} finally {
  await t.close();
}
