// Designer benchmarks against the real program:
//   QN_LUMORANATIVE=build/app/LumoraNative node bench/web/designer-bench.mjs
// - generateHtml and importHtml of a 500-element scene;
// - the scene page building a 3000-element scene while a 1080p50 channel runs:
//   the longest stretch without a frame of the page (goal: under 8 ms of work
//   between yields) and frames lost meanwhile, then the same scene shown on
//   the channel.
import { designerEnv, load, clientOf } from '../../web/tests/fixtures/designer/env.mjs';

const env = await designerEnv({ format: '1080p50' });
try {
  const page = await env.open();
  await load(page);
  const pure = await page.evaluate(() => {
    const row = (i) => ({
      id: `r${i}`, tag: 'div', name: `Row${i}`, classes: ['row'], style: { left: `${i}px`, top: '10px' },
      attrs: { 'data-bind': `Rows.${i}.Name` },
      children: [{ id: `s${i}`, tag: 'span', classes: [], style: {}, attrs: {}, children: [{ id: `t${i}`, text: `Name ${i}` }] }],
    });
    const scene = { ...m.project.newScene('Big'), body: Array.from({ length: 250 }, (_, i) => row(i)) };
    const time = (fn, n = 20) => {
      const runs = [];
      for (let i = 0; i < n; i++) { const t = performance.now(); fn(); runs.push(performance.now() - t); }
      runs.sort((a, b) => a - b);
      return { medianMs: +runs[n >> 1].toFixed(2), maxMs: +runs[n - 1].toFixed(2) };
    };
    const html = m.scenehtml.generateHtml(scene, { project: { width: 1920, height: 1080, stylesheet: 'styles.css' } });
    return {
      elements: (html.match(/<(div|span)\b/g) || []).length,
      generate: time(() => m.scenehtml.generateHtml(scene, { project: { width: 1920, height: 1080, stylesheet: 'styles.css' } })),
      import: time(() => m.scenehtml.importHtml(html, { name: 'Big', projectStylesheet: 'styles.css' })),
    };
  });
  console.log('500 elements:', JSON.stringify(pure));

  // A saved 3000-element scene with 40000 characters of CSS.
  await page.evaluate(async () => {
    const { state } = m.state;
    await m.documents.loadProject();
    const doc = m.project.newScene('Huge');
    doc.css = Array.from({ length: 1500 }, (_, i) => `.c${i} { color: rgb(${i % 255}, 0, 0); }`).join('\n');
    doc.body = Array.from({ length: 1000 }, (_, i) => ({
      tag: 'div', name: `Box${i}`, classes: [`c${i % 1500}`], style: { position: 'absolute', left: `${i % 1900}px`, top: `${(i * 7) % 1000}px` },
      attrs: { 'data-bind': `Items.${i}` },
      children: [{ tag: 'span', classes: [], style: {}, attrs: {}, children: [{ tag: 'b', classes: [], style: {}, attrs: {}, children: [{ text: `Item ${i}` }] }] }],
    }));
    state.scenes.set('Huge', { doc, path: 'designer/scenes/Huge.json', saved: null, oldPath: null });
    await m.documents.save();
  });
  const viewer = await env.browser.newPage();
  await viewer.addInitScript(() => {
    window.__gaps = [];
    let last = performance.now();
    const frame = (t) => { window.__gaps.push(t - last); last = t; if (!window.__stop) requestAnimationFrame(frame); };
    requestAnimationFrame(frame);
  });
  const t0 = Date.now();
  await viewer.goto(`${env.base}/lumora/main/layouts/Huge.html`);
  const built = await viewer.evaluate(async () => {
    await window.tesselScene.ready;
    window.__stop = true;
    const gaps = window.__gaps.slice(1);
    const frameMs = 1000 / 60;
    return {
      error: window.tesselScene.error, elements: document.body.querySelectorAll('*').length,
      longestFrameGapMs: +Math.max(...gaps).toFixed(1),
      framesLost: gaps.reduce((n, g) => n + Math.max(0, Math.round(g / frameMs) - 1), 0),
      frames: gaps.length,
    };
  });
  console.log('scene page, 3000 elements:', JSON.stringify({ ...built, buildMs: Date.now() - t0 }));
  await viewer.close();

  const client = await clientOf(env.clientPort);
  const t1 = Date.now();
  client.send('LoadAndShowLayoutPacket', { Filename: 'Huge.html', LayoutName: 'Huge', ShouldBeOnlyLayout: true });
  await client.waitFor((p) => /LayoutStateChangedPacket/.test(p.$type) && p.LayoutName === 'Huge' && p.State === 'Shown', 'Huge shown', 60000);
  const status = (await env.json('/api/channels/main')).body;
  console.log('on the 1080p50 channel:', JSON.stringify({ shownAfterMs: Date.now() - t1, stats: status?.status?.stats ?? status?.status?.statistics ?? null }));
  client.close();
  await page.context().close();
} finally {
  await env.close();
}
