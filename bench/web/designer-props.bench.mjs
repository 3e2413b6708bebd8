// Designer Properties benchmark against the real program:
//   QN_LUMORANATIVE=build/app/LumoraNative node bench/web/designer-props.bench.mjs
// - a selection change drawn in Properties for a 500-element scene (goal: under
//   50 ms), in Simple and in All, and the whole selection change with the tree.
import { pageEnv, sceneFile, projectFile } from '../../web/tests/fixtures/designer-page/page.mjs';

const t = await pageEnv();
try {
  const body = Array.from({ length: 500 }, (_, i) => ({
    id: `e${i}`, tag: 'div', name: `Item${i}`, classes: i % 2 ? ['title'] : [], attrs: i % 3 ? {} : { 'data-bind': `Rows[${i}].Name` },
    style: { position: 'absolute', left: `${(i % 25) * 70}px`, top: `${Math.floor(i / 25) * 50}px`, width: '60px', height: '40px', background: '#345', 'font-size': '18px' },
    children: [{ id: `t${i}`, text: `${i}` }],
  }));
  const sample = { local: { Title: 'Results', Rows: Array.from({ length: 30 }, (_, i) => ({ Name: `N${i}`, Rank: i + 1, Time: 60000 + i })) } };
  const styles = ':root { --accent: #f00; --ink: #fff; --space-unit: 4px; --space-2: calc(var(--space-unit) * 2); }\n.title { color: var(--ink); font-weight: 700; }\n';
  t.reset({
    'designer/project.json': projectFile(), 'styles.css': styles, 'designer/drafts/styles.css': styles,
    'designer/scenes/Big.json': sceneFile('Big', body, { sample }),
  });
  const page = await t.designer({ viewport: { width: 1600, height: 900 } });
  await t.drawn(page);
  for (const view of ['simple', 'all']) {
    const r = await page.evaluate(async (v) => {
      localStorage.setItem('dz-props-view', v);
      const props = await import('/designer/js/properties.js');
      const panels = await import('/designer/js/panels.js');
      const el = panels.panelElement('properties');
      const draw = []; const whole = [];
      for (let i = 0; i < 40; i++) {
        const id = `e${(i * 37) % 500}`;
        let start = performance.now();
        m.state.select(id);
        whole.push(performance.now() - start);
        start = performance.now();
        props.renderProperties(el);
        draw.push(performance.now() - start);
        await new Promise((res) => requestAnimationFrame(() => res()));
      }
      const stat = (a) => { a.sort((x, y) => x - y); return { medianMs: +a[a.length >> 1].toFixed(1), p95Ms: +a[Math.floor(a.length * 0.95)].toFixed(1) }; };
      return { properties: stat(draw), selectWithTree: stat(whole), fields: el.querySelectorAll('.dz-field').length };
    }, view);
    console.log(`selection drawn in Properties (${view}, 500 elements):`, JSON.stringify(r));
  }
} finally {
  await t.close();
}
