// Designer benchmarks of the stylesheet move and the project zip:
//   QN_LUMORANATIVE=build/app/LumoraNative node bench/web/designer-css-zip-bench.mjs
// - inlineSceneCss on a layout of 500 elements and 300 rules;
// - makeZip of 200 MB: time, the JS heap afterwards (the file data lives in blobs); readZip of it.
import { designerEnv } from '../../web/tests/fixtures/designer/env.mjs';

const env = await designerEnv();
try {
  const page = await env.open();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const r = await page.evaluate(async () => {
    const css = await import('/designer/js/css.js');
    const rules = Array.from({ length: 300 }, (_, i) => `.c${i % 150}${i >= 150 ? ' span' : ''} { color: rgb(${i % 255}, 0, 0); margin: ${i % 20}px; }`).join('\n');
    const body = Array.from({ length: 250 }, (_, i) => `<div class="c${i % 150}"><span>${i}</span></div>`).join('');
    const html = `<html><head></head><body>${body}</body></html>`;
    const runs = [];
    for (let k = 0; k < 5; k++) {
      const doc = new DOMParser().parseFromString(html, 'text/html');
      const t = performance.now();
      css.inlineSceneCss(doc, [{ css: rules, kind: 'scene' }], []);
      runs.push(performance.now() - t);
    }
    runs.sort((a, b) => a - b);
    return { elements: 500, rules: 300, medianMs: +runs[2].toFixed(1) };
  });
  console.log('inlineSceneCss:', JSON.stringify(r));

  const zip = await page.evaluate(async () => {
    const pkg = await import('/designer/js/package.js');
    const files = [];
    for (let i = 0; i < 50; i++) {
      const b = new Uint8Array(4 * 1024 * 1024);
      for (let j = 0; j < b.length; j += 4096) b[j] = (i + j) & 0xff;
      files.push({ name: `media/clip${i}.bin`, bytes: new Blob([b]) });
    }
    const t = performance.now();
    const blob = await pkg.makeZip(files);
    const makeMs = performance.now() - t;
    const buf = await blob.arrayBuffer();
    const t2 = performance.now();
    const back = await pkg.readZip(buf);
    return { mb: +(blob.size / 1048576).toFixed(1), makeMs: Math.round(makeMs), readMs: Math.round(performance.now() - t2), entries: back.length };
  });
  const metrics = (await cdp.send('Performance.getMetrics')).metrics;
  const heap = metrics.find((m) => m.name === 'JSHeapTotalSize');
  console.log('makeZip 200 MB:', JSON.stringify({ ...zip, jsHeapAfterMB: Math.round(heap.value / 1048576) }));
  await page.context().close();
} finally {
  await env.close();
}
