// Frame export against the real program on a 720p50 channel:
//   QN_LUMORANATIVE=build/app/LumoraNative node bench/web/designer-frames.bench.mjs
// Frames per second of an export at 1280 px, to a zip of JPEGs and to WebM
// (each frame: a seek packet, the 60 ms hold, the preview picture).
import fs from 'node:fs';
import { designerEnv } from '../../web/tests/fixtures/designer/env.mjs';
import { sceneFile, projectFile } from '../../web/tests/fixtures/designer-page/page.mjs';

const FRAMES = 50;
const env = await designerEnv({ format: '720p50' });
try {
  const body = Array.from({ length: 12 }, (_, i) => ({
    id: `b${i}`, tag: 'div', name: `Bar${i}`, classes: [], attrs: { 'data-in': 'slide-left' }, children: [{ id: `t${i}`, text: `Line ${i}` }],
    style: { position: 'absolute', left: '80px', top: `${40 + i * 52}px`, width: '900px', height: '44px', background: '#1c4f9c', color: '#fff', '--in-delay': `${i * 0.05}s` },
  }));
  for (const f of fs.readdirSync(env.layouts)) fs.rmSync(env.file(f), { recursive: true, force: true });
  env.write('designer/project.json', projectFile({ width: 1280, height: 720 }));
  env.write('styles.css', '');
  env.write('designer/drafts/styles.css', '');
  env.write('designer/scenes/Bench.json', sceneFile('Bench', body));
  const context = await env.browser.newContext({ viewport: { width: 1400, height: 860 } });
  await context.addInitScript(() => localStorage.setItem('dz-tips-off', '1'));
  const page = await context.newPage();
  page.setDefaultTimeout(120000);
  await page.goto(`${env.base}/designer/index.html?channel=main`);
  await page.waitForFunction(() => document.body.classList.contains('dz-ready'));
  await page.evaluate(async () => {
    window.frames_ = await import('/designer/js/frames.js');
    (await import('/designer/js/documents.js')).openDocument('scene', 'Bench');
  });
  for (const format of ['zip', 'video']) {
    const r = await page.evaluate(async ([fmt, n]) => {
      const start = performance.now();
      const out = await window.frames_.exportFrames({ kind: 'in', from: 0, to: n - 1, fps: 50, format: fmt, bg: 'black', width: 1280, save: false });
      const seconds = (performance.now() - start) / 1000;
      return { frames: out.frames, seconds: +seconds.toFixed(2), fps: +(out.frames / seconds).toFixed(1), mb: +(out.blob.size / 1048576).toFixed(1) };
    }, [format, FRAMES]);
    console.log(`frame export to ${format} at 1280 px on 720p50:`, JSON.stringify(r));
  }
  await context.close();
} finally {
  await env.close();
}
