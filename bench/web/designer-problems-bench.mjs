// Designer benchmark of the Problems check of a 500-element scene:
//   QN_LUMORANATIVE=build/app/LumoraNative node bench/web/designer-problems-bench.mjs
import { designerEnv } from '../../web/tests/fixtures/designer/env.mjs';

const env = await designerEnv();
try {
  const page = await env.open();
  const r = await page.evaluate(async () => {
    const pr = await import('/designer/js/problems.js');
    const body = Array.from({ length: 100 }, (_, i) => ({
      id: `b${i}`, tag: 'div', name: `Box${i}`, style: { padding: `${i % 17}px 9px`, color: i % 3 ? '#00c2ff' : 'var(--nope)', background: `url(images/p${i}.png)` },
      attrs: { 'data-bind': i % 5 ? `Rows.${i}` : 'Sources.Live.Value' },
      children: Array.from({ length: 4 }, (_, j) => ({ id: `c${i}-${j}`, tag: j === 0 ? 'img' : 'span', name: `Part${(i * 4 + j) % 450}`, attrs: j === 0 ? { src: `images/i${j}.png` } : { 'data-var-accent': 'X' }, style: { margin: `${j * 5}px` }, children: [] })),
    }));
    const files = Array.from({ length: 2000 }, (_, i) => `images/p${i}.png`);
    const stylesheet = { path: 'styles.css', text: `:root { --accent: #00c2ff; --space-unit: 4px; ${[1, 2, 3, 4, 6, 8, 12, 16].map((f) => `--space-${f}: calc(var(--space-unit) * ${f});`).join(' ')} }` };
    const runs = [];
    let count = 0;
    for (let k = 0; k < 7; k++) {
      const t = performance.now();
      count = pr.problemsOf({ body, css: '.x { color: var(--a) }', head: [], stylesheets: null, output: 'S.html' }, { kind: 'scene', files, components: [], sources: [], stylesheet }).length;
      runs.push(performance.now() - t);
    }
    runs.sort((a, b) => a - b);
    return { elements: 500, problems: count, medianMs: +runs[3].toFixed(1) };
  });
  console.log('problemsOf:', JSON.stringify(r));
  await page.context().close();
} finally {
  await env.close();
}
