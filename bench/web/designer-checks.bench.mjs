// The designer's checks page (test.html) on a folder of 20 layouts, against
// the real program:
//   QN_LUMORANATIVE=build/app/LumoraNative node bench/web/designer-checks.bench.mjs
// 10 hand-written layouts and 10 published scenes of 40 elements each: the
// time from opening the page until it is done.
import { pageEnv, sceneFile, projectFile, box, text } from '../../web/tests/fixtures/designer-page/page.mjs';

const t = await pageEnv();
try {
  const files = { 'designer/project.json': projectFile(), 'styles.css': ':root { --accent: #00c2ff; }\n.row { font: 600 32px sans-serif; color: #fff; }\n' };
  const rows = (n) => Array.from({ length: 40 }, (_, i) => `<div id="R${n}_${i}" class="row" style="position: absolute; left: ${40 + (i % 4) * 460}px; top: ${40 + Math.floor(i / 4) * 100}px; width: 420px; height: 80px; background: rgba(0, 0, 0, ${(i % 5) / 10})" data-bind="Rows[${i}].Name">Name ${i}</div>`).join('\n');
  for (let n = 0; n < 10; n++) {
    files[`Hand${n}.html`] = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Hand ${n}</title><link rel="stylesheet" href="styles.css">
<style>html.lu-in .row { animation: in 0.4s ease-out both; } @keyframes in { from { opacity: 0; } to { opacity: 1; } }</style></head>
<body>\n${rows(n)}\n<lu-clock id="Clock${n}" style="position: absolute; left: 1700px; top: 1000px; font-size: 40px"></lu-clock>\n</body></html>\n`;
    files[`designer/scenes/S${n}.json`] = sceneFile(`S${n}`, Array.from({ length: 40 }, (_, i) => box(`s${n}-${i}`, `Item${n}_${i}`,
      { position: 'absolute', left: `${(i % 8) * 230}px`, top: `${Math.floor(i / 8) * 200}px`, width: '200px', height: '150px', background: '#345' },
      [text(`s${n}-t${i}`, `Item ${i}`)])), { output: `S${n}.html` });
  }
  t.reset(files);
  const publisher = await t.env.open();
  for (let n = 0; n < 10; n++) {
    const html = await publisher.evaluate(async (sceneText) => {
      const { generateHtml } = await import('/designer/js/scenehtml.js');
      const project = JSON.parse(await (await fetch('/lumora/main/layouts/designer/project.json')).text());
      const scene = JSON.parse(sceneText);
      return generateHtml(scene, { project, components: {}, sceneFile: `designer/scenes/${scene.name}.json` });
    }, files[`designer/scenes/S${n}.json`]);
    t.env.write(`S${n}.html`, html);
  }
  const runs = [];
  for (let round = 0; round < 3; round++) {
    const context = await t.env.browser.newContext({ viewport: { width: 1280, height: 800 }, timezoneId: 'UTC' });
    const page = await context.newPage();
    const start = Date.now();
    await page.goto(`${t.env.base}/designer/test.html?channel=main`);
    await page.waitForFunction(() => document.body.dataset.done, null, { timeout: 300000 });
    const wall = Date.now() - start;
    const r = await page.evaluate(() => ({ summary: document.querySelector('#summary').textContent, done: document.body.dataset.done }));
    runs.push({ wallMs: wall, ...r });
    await context.close();
  }
  console.log('test.html on 20 layouts:', JSON.stringify(runs));
} finally {
  await t.close();
}
