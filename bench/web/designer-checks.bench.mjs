// The designer's checks page against the real program:
//   QN_LUMORANATIVE=build/app/LumoraNative node bench/web/designer-checks.bench.mjs
// Run time of /designer/test.html on a folder of 20 layouts (10 written by hand,
// 10 published scenes of 40 elements each): from opening the page until it is
// done, three runs, and the part the self-checks take alone (an empty folder).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { designerEnv, load } from '../../web/tests/fixtures/designer/env.mjs';
import { sceneFile, projectFile } from '../../web/tests/fixtures/designer-page/page.mjs';

const FIXTURES = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../web/tests/fixtures/designer-checks');
const RUNS = 3;
const env = await designerEnv();

async function timePage() {
  const context = await env.browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const start = Date.now();
  await page.goto(`${env.base}/designer/test.html?channel=main`);
  await page.waitForFunction(() => document.body.dataset.done, null, { timeout: 600000 });
  const ms = Date.now() - start;
  const summary = await page.evaluate(() => document.getElementById('summary').textContent);
  await context.close();
  return { ms, summary };
}

try {
  const empty = await timePage();
  console.log(`self-checks alone: ${empty.ms} ms (${empty.summary})`);

  env.write('designer/project.json', projectFile());
  env.write('styles.css', fs.readFileSync(path.join(FIXTURES, 'styles.css'), 'utf8'));
  const hand = fs.readdirSync(FIXTURES).filter((f) => f.endsWith('.html'));
  for (let i = 0; i < 10; i++) {
    const f = hand[i % hand.length];
    env.write(`Hand${String(i).padStart(2, '0')}-${f}`, fs.readFileSync(path.join(FIXTURES, f), 'utf8'));
  }
  const page = await env.open();
  await load(page);
  for (let s = 0; s < 10; s++) {
    const name = `S${String(s).padStart(2, '0')}`;
    const body = Array.from({ length: 40 }, (_, i) => ({
      id: `${name}-${i}`, tag: 'div', name: `Item${i}`, classes: [], attrs: { 'data-in': 'fade' },
      style: { position: 'absolute', left: `${(i % 8) * 220}px`, top: `${Math.floor(i / 8) * 120}px`, width: '200px', height: '100px', background: '#345', color: '#fff' },
      children: [{ id: `${name}-t${i}`, text: `${name} ${i}` }],
    }));
    const scene = JSON.parse(sceneFile(name, body));
    env.write(`designer/scenes/${name}.json`, JSON.stringify(scene, null, 2));
    const text = await page.evaluate(([sc, project, file]) => m.scenehtml.generateHtml(sc, { project, components: {}, sceneFile: file }),
      [scene, JSON.parse(projectFile()), `designer/scenes/${name}.json`]);
    env.write(`${name}.html`, text);
  }
  await page.context().close();

  const runs = [];
  for (let i = 0; i < RUNS; i++) runs.push(await timePage());
  const ms = runs.map((r) => r.ms).sort((a, b) => a - b);
  console.log(`20 layouts: median ${ms[Math.floor(RUNS / 2)]} ms, runs ${ms.join(', ')} ms (${runs[0].summary})`);
} finally {
  await env.close();
}
