// The code editor on a 5000-line layout script, against the real program:
//   QN_LUMORANATIVE=build/app/LumoraNative node bench/web/designer-code.bench.mjs
// A keystroke in the middle of the script, from keydown until the editor has
// coloured the text, offered its suggestions and the page's layout is done;
// goal: under 16 ms. A bare text area of the same text is measured alongside:
// the browser's own editing and layout of the text, which the editor cannot save.
import { pageEnv, sceneFile, projectFile, box } from '../../web/tests/fixtures/designer-page/page.mjs';

const t = await pageEnv();
try {
  t.reset({
    'designer/project.json': projectFile(), 'styles.css': ':root { --accent: #f00; }\n', 'designer/drafts/styles.css': ':root { --accent: #f00; }\n',
    'designer/scenes/Card.json': sceneFile('Card', Array.from({ length: 50 }, (_, i) => box(`b${i}`, `Item${i}`, {}))),
  });
  const page = await t.designer({ viewport: { width: 1600, height: 900 } });
  for (const bare of [true, false]) {
    await page.evaluate(async (plain) => {
      document.querySelector('#bench')?.remove();
      const { codeEditor } = await import('/designer/js/codeeditor.js');
      const block = (i) => [
        `// block ${i}: the score of row ${i}`,
        `const row${i} = document.getElementById('Item${i % 50}');`,
        'tessel.onData((t) => {',
        `  const v = t.get('Rows[${i % 20}].Score');`,
        `  row${i}.textContent = \`\${v ?? ''} pts\`; /* shown */`,
        '});',
        '',
      ];
      const lines = [];
      for (let i = 0; lines.length < 5000; i++) lines.push(...block(i));
      const text = lines.slice(0, 5000).join('\n');
      let ed;
      let area;
      if (plain) {
        ed = area = document.createElement('textarea');
        Object.assign(area, { rows: 30, wrap: 'off', value: text });
        area.style.cssText = 'font: 12px/18px monospace; white-space: pre';
      } else {
        ed = codeEditor(text, { lang: 'js', rows: 30, onInput: () => {} });
        area = ed.textarea;
      }
      ed.id = 'bench';
      ed.style.cssText += ';position: fixed; left: 10px; top: 10px; width: 900px; z-index: 50';
      document.body.append(ed);
      const middle = text.indexOf('\n', text.length >> 1);
      area.focus();
      area.setSelectionRange(middle, middle);
      area.scrollTop = (text.slice(0, middle).split('\n').length - 10) * 18;
      window.times = [];
      window.stopBench?.abort();
      window.stopBench = new AbortController();
      const signal = window.stopBench.signal;
      let start = 0;
      area.addEventListener('keydown', () => { start = performance.now(); }, { capture: true, signal });
      (plain ? document.body : ed).addEventListener('input', () => { void ed.offsetHeight; window.times.push(performance.now() - start); }, { signal });
    }, bare);
    for (let round = 0; round < 4; round++) await page.keyboard.type('\ntessel.log(row2.textContent);');
    const r = await page.evaluate(() => {
      const s = [...window.times].sort((a, b) => a - b);
      const at = (q) => +s[Math.min(s.length - 1, Math.floor(q * s.length))].toFixed(2);
      return { keys: s.length, medianMs: at(0.5), p95Ms: at(0.95), maxMs: +s.at(-1).toFixed(2) };
    });
    console.log(bare ? 'keystroke in a bare text area of 5000 lines:' : 'keystroke in the code editor on 5000 lines:', JSON.stringify(r));
  }
} finally {
  await t.close();
}
