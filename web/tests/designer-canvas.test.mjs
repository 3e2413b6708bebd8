// The canvas's editing handles and marks in Chromium over a temporary project of
// the real program: padding, gap, grid track, corner and font-size drags, Alt
// distances, the insert line while reordering, list rows, the size label.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, sceneFile, projectFile, box, text, until } from './fixtures/designer-page/page.mjs';

let t;
before(async () => { t = await pageEnv(); });
after(async () => t?.close());

const STEPS = [1, 2, 3, 4, 6, 8, 12, 16];
const STYLES = `:root {\n  --space-unit: 4px;\n${STEPS.map((f) => `  --space-${f}: calc(var(--space-unit) * ${f});`).join('\n')}\n}\n.wide { width: 700px; }\n`;
const abs = (left, top, more = {}) => ({ position: 'absolute', left, top, ...more });

async function open(body, more = {}) {
  t.reset({
    'designer/project.json': projectFile(), 'styles.css': STYLES, 'designer/drafts/styles.css': STYLES,
    'designer/scenes/Card.json': sceneFile('Card', body, more),
  });
  const page = await t.designer();
  await page.evaluate(async () => { for (const n of ['handles', 'placing']) m[n] = await import(`/designer/js/${n}.js`); });
  await t.drawn(page);
  return page;
}
const styleOf = (page, id) => page.evaluate((i) => ({ ...m.state.findNode(i).node.style }), id);
const near = (px, want, tol, what) => assert.ok(Math.abs(parseFloat(px) - want) <= tol, `${what || ''}: ${px} is not about ${want}`);
// Selects an element and waits for its handles.
async function selectDrawn(page, id) {
  await page.evaluate((i) => m.state.select(i), id);
  await until(() => page.evaluate(() => !!document.querySelector('.dz-sel')), 'the selection box');
}
// Drags an overlay element by frame px (screen px = frame px × zoom).
async function dragBy(page, selector, dx, dy, { keys = [], screenPx = false } = {}) {
  // The overlay is drawn again after loads (fonts, pictures): take the box as it is then.
  const b = await until(() => page.locator(selector).first().boundingBox().catch(() => null), selector);
  const z = screenPx ? 1 : await page.evaluate(() => m.canvas.currentZoom());
  const x = b.x + b.width / 2;
  const y = b.y + b.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  for (const k of keys) await page.keyboard.down(k);
  await page.mouse.move(x + dx * z, y + dy * z, { steps: 6 });
  for (const k of keys) await page.keyboard.up(k);
  await page.mouse.up();
}

test('the pure parts: spacing and font snapping, sides of a shorthand, tracks, distances, where a size comes from', async () => {
  const page = await open([]);
  const r = await page.evaluate(() => {
    const H = m.handles;
    const P = m.placing;
    const scale = { unit: 4, steps: [1, 2, 3, 4, 6, 8].map((f) => ({ name: `--space-${f}`, px: 4 * f })) };
    return {
      spacing: [[9], [3], [1.5], [9, { free: true }], [9, { grid: false }], [-5]].map(([px, o]) => H.spacingFor(scale, px, o).text),
      noScale: H.spacingFor(null, 9.4).text,
      fonts: [H.fontSizeFor(31), H.fontSizeFor(31, true), H.fontSizeFor(1)],
      sides: [
        H.withSide({ padding: '8px 16px' }, 'padding', 'left', '4px').padding,
        H.withSide({ padding: '8px' }, 'padding', 'top', 'var(--space-2)').padding,
        H.withSide({ padding: '8px 16px 8px 4px' }, 'padding', 'left', '16px').padding,
        H.withSide({ color: 'red' }, 'padding', 'right', '4px'),
      ],
      tracks: [H.withTrack('100px 1fr', [100, 300], 1, 150), H.withTrack('repeat(3, 1fr)', [100, 100, 100], 1, 150.456)],
      distances: [
        P.distanceLines({ x: 0, y: 0, width: 100, height: 50 }, { x: 130, y: 20, width: 50, height: 50 }),
        P.distanceLines({ x: 20, y: 20, width: 10, height: 10 }, { x: 0, y: 0, width: 100, height: 30 }),
      ],
      sources: [
        { own: '200px' }, { own: '50%' }, { sides: 'both' }, { rule: true }, { stack: true }, { flow: true }, {},
      ].map((x) => P.sizeSource(x)),
    };
  });
  assert.deepEqual(r.spacing, ['var(--space-2)', 'var(--space-1)', '2px', '9px', '9px', '0px']);
  assert.equal(r.noScale, '9px');
  assert.deepEqual(r.fonts, [32, 31, 4]);
  assert.deepEqual(r.sides, ['8px 16px 8px 4px', 'var(--space-2) 8px 8px', '8px 16px', { color: 'red', 'padding-right': '4px' }]);
  assert.deepEqual(r.tracks, ['100px 150px', '100px 150.46px 100px']);
  assert.deepEqual(r.distances[0], [
    { axis: 'x', from: 100, to: 130, at: 35, value: 30 }, { axis: 'y', from: 0, to: 20, at: 50, value: 20 }, { axis: 'y', from: 50, to: 70, at: 50, value: 20 },
  ], 'apart across; overlapping downwards: both edges');
  assert.deepEqual(r.distances[1].map((l) => [l.axis, l.value]), [['x', 20], ['x', 70], ['y', 20]], 'inside: each side, equal bottoms left out');
  assert.deepEqual(r.sources, [null, 'a percentage', 'both sides anchored', 'a shared style', 'the stack', null, 'its content']);
});

test('padding handles: one side on the scale, Alt all sides, Shift free px; one undo step each', async () => {
  const page = await open([
    box('p', 'Panel', abs('200px', '200px', { width: '800px', height: '500px', padding: '16px 32px', background: '#223' }), [box('k', 'Kid', { height: '40px' })]),
  ]);
  await selectDrawn(page, 'p');
  assert.equal(await page.locator('.dz-pad-handle').count(), 4);
  const steps = await page.evaluate(() => m.state.state.undo.length);
  await dragBy(page, '.dz-pad-handle.top', 0, 8);
  assert.equal((await styleOf(page, 'p')).padding, 'var(--space-6) 32px 16px', '16 + 8 px is the 24 px step');
  await t.drawn(page);
  await selectDrawn(page, 'p');
  await dragBy(page, '.dz-pad-handle.left', -8, 0, { keys: ['Alt'] });
  assert.equal((await styleOf(page, 'p')).padding, 'var(--space-6)', 'Alt: all sides from the left one (32 - 8)');
  await t.drawn(page);
  await selectDrawn(page, 'p');
  await dragBy(page, '.dz-pad-handle.bottom', 0, -30, { keys: ['Shift'] });
  const free = /^var\(--space-6\) var\(--space-6\) (\d+)px$/.exec((await styleOf(page, 'p')).padding);
  assert.ok(free, 'the shorthand keeps the other sides');
  near(free[1], 54, 3, 'Shift: free px moving the bottom side up');
  assert.equal(await page.evaluate(() => m.state.state.undo.length) - steps, 3);
});

test('gap, grid track, corner and font-size handles', async () => {
  const page = await open([
    box('s', 'Row', abs('100px', '100px', { display: 'flex', gap: '24px', padding: '10px', background: '#234' }), [
      box('s1', 'A', { width: '200px', height: '100px', background: '#a00' }), box('s2', 'B', { width: '200px', height: '100px', background: '#0a0' })]),
    box('g', 'Grid', abs('100px', '500px', { display: 'grid', 'grid-template-columns': '100px 200px', 'column-gap': '10px', width: '600px', height: '200px' }), [
      box('g1', 'G1', { height: '50px' }), box('g2', 'G2', { height: '50px' })]),
    box('c', 'Card', abs('1000px', '100px', { width: '400px', height: '300px', background: '#345' })),
    box('x', 'Title', abs('1000px', '600px', { 'font-size': '48px', color: '#fff' }), [text('xt', 'Hello')]),
  ]);
  await selectDrawn(page, 's');
  assert.equal(await page.locator('.dz-gap-handle').count(), 1);
  assert.equal(await page.locator('.dz-gap-label').first().textContent(), '24');
  await dragBy(page, '.dz-gap-handle', 8, 0);
  assert.equal((await styleOf(page, 's')).gap, 'var(--space-8)');
  await t.drawn(page);
  await selectDrawn(page, 's');
  assert.equal(await page.locator('.dz-gap-handle .dz-gap-label').textContent(), '32 · space-8');

  await selectDrawn(page, 'g');
  assert.deepEqual(await page.locator('.dz-track-handle.x .dz-gap-label').allTextContents(), ['100', '200']);
  await dragBy(page, '.dz-track-handle.x >> nth=0', 50, 0);
  assert.equal((await styleOf(page, 'g'))['grid-template-columns'], '150px 200px', 'the first track 50 px wider, on the grid');

  await selectDrawn(page, 'c');
  assert.equal(await page.locator('.dz-pad-handle').count(), 0, 'no elements and no padding: no padding handles');
  await dragBy(page, '.dz-corner-handle', 20, 20);
  near((await styleOf(page, 'c'))['border-radius'], 20, 3, 'dragged inward');

  await selectDrawn(page, 'x');
  await dragBy(page, '.dz-font-handle', 0, -20, { screenPx: true });
  assert.equal((await styleOf(page, 'x'))['font-size'], '58px', '20 screen px up: 10 px larger, even');
  await t.drawn(page);
  await selectDrawn(page, 'x');
  await dragBy(page, '.dz-font-handle', 0, 200, { screenPx: true });
  assert.equal((await styleOf(page, 'x'))['font-size'], '4px', 'at least 4 px');
});

test('Alt over another element shows the distances; the insert line while reordering; every list row outlined', async () => {
  const page = await open([
    box('a', 'A', abs('100px', '100px', { width: '200px', height: '100px', background: '#a00' })),
    box('b', 'B', abs('400px', '150px', { width: '200px', height: '100px', background: '#0a0' })),
    box('s', 'Stack', abs('100px', '500px', { display: 'flex', gap: '20px' }), [
      box('s1', 'S1', { width: '100px', height: '80px', background: '#a00' }), box('s2', 'S2', { width: '100px', height: '80px', background: '#0a0' }),
      box('s3', 'S3', { width: '100px', height: '80px', background: '#00a' })]),
    { id: 'l', tag: 'lu-items', name: 'List', classes: [], attrs: { items: 'Rows' }, style: abs('1000px', '100px', { width: '600px' }), children: [
      { id: 'tp', tag: 'template', classes: [], attrs: {}, style: {}, children: [box('row', 'RowName', { height: '40px' }, [text('rn', 'N')])] }] },
  ], { sample: { local: { Rows: [{ Name: 'A' }, { Name: 'B' }, { Name: 'C' }] } } });
  const screen = (x, y) => page.evaluate(([fx, fy]) => {
    const r = document.querySelector('.dz-stage').getBoundingClientRect();
    const z = m.canvas.currentZoom();
    return { x: r.left + fx * z, y: r.top + fy * z };
  }, [x, y]);

  await selectDrawn(page, 'a');
  let p = await screen(500, 200);
  await page.keyboard.down('Alt');
  await page.mouse.move(p.x, p.y);
  await page.mouse.move(p.x + 1, p.y);
  const labels = await page.locator('.dz-distance-label').allTextContents();
  await page.keyboard.up('Alt');
  assert.deepEqual(labels, ['100', '50', '50'], 'A to B: 100 across, and the tops and bottoms 50 apart');
  assert.equal(await page.locator('.dz-distance').count(), 0, 'gone with Alt');

  // S1 dragged past S2's middle: the line shows before S3 and S1 goes there.
  p = await screen(150, 540);
  const to = await screen(280, 540);
  await page.mouse.move(p.x, p.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y, { steps: 6 });
  const line = await page.evaluate(() => {
    const l = document.querySelector('.dz-insert-line');
    return l && !l.hidden ? parseFloat(l.style.left) / m.canvas.currentZoom() : null;
  });
  await page.mouse.up();
  near(line, 340, 1, 'the insert line at S3\'s left edge');
  assert.deepEqual(await page.evaluate(() => m.state.findNode('s').node.children.map((n) => n.id)), ['s2', 's1', 's3']);
  assert.equal(await page.locator('.dz-insert-line').count(), 0);

  await t.drawn(page);
  await until(() => page.evaluate(() => m.canvas.frameWindow().document.querySelectorAll('[data-dz-id="row"]').length === 3), 'the rows drawn');
  await selectDrawn(page, 'row');
  assert.equal(await page.locator('.dz-sel-row').count(), 2, 'the other two rows show the selected element too');
});

test('the size label says where a size comes from', async () => {
  const page = await open([
    box('t', 'Text', abs('100px', '100px', { 'font-size': '40px' }), [text('tt', 'Hi')]),
    box('b', 'Both', abs('100px', '300px', { right: '1000px', height: '50px', background: '#333' })),
    box('w', 'Wide', abs('100px', '400px', { height: '50px', background: '#333' })),
    box('p', 'Half', abs('100px', '500px', { width: '50%', height: '50px', background: '#333' })),
    box('s', 'Stack', abs('100px', '700px', { display: 'flex', height: '120px' }), [box('s1', 'S1', { width: '100px', background: '#a00' })]),
  ]);
  await page.evaluate(() => m.state.edit(() => { m.state.findNode('w').node.classes = ['wide']; }));
  await t.drawn(page);
  const label = async (id) => { await selectDrawn(page, id); return page.locator('.dz-size').textContent(); };
  assert.match(await label('t'), /^\d+ × \d+ \(size from its content\)$/);
  assert.equal(await label('b'), '820 × 50 (width from both sides anchored)');
  assert.equal(await label('w'), '700 × 50 (width from a shared style)');
  assert.equal(await label('p'), '960 × 50 (width from a percentage)');
  assert.equal(await label('s1'), '100 × 120 (height from the stack)');
});

test('while a change loads the canvas keeps the last drawn layout; the replaced one is dropped', async () => {
  const page = await open([box('a', 'A', abs('100px', '100px', { width: '100px', height: '50px', background: '#a00' }))]);
  const r = await page.evaluate(async () => {
    const c = m.canvas;
    const loaded = new Promise((res) => window.addEventListener('dz:frame-loaded', res, { once: true }));
    m.state.edit(() => { m.state.findNode('a').node.style.left = '300px'; });
    c.scheduleRender(true);
    const during = { drawn: c.hasFrame(), rect: c.frameRect('a'), played: c.play('in') };
    await loaded;
    c.settle();
    // The blank page replaces it in the spare frame a moment later.
    const spare = document.querySelector('.dz-frame.dz-spare');
    const end = Date.now() + 5000;
    while (spare.contentDocument?.querySelector('[data-dz-id]') && Date.now() < end) await new Promise((res) => setTimeout(res, 20));
    return { during, after: c.frameRect('a'), spareEmpty: !spare.contentDocument?.querySelector('[data-dz-id]'), shown: document.querySelectorAll('.dz-frame:not(.dz-spare)').length };
  });
  assert.deepEqual(r.during, { drawn: true, rect: { x: 100, y: 100, width: 100, height: 50 }, played: true }, 'the last layout stays drawn and playable');
  assert.deepEqual(r.after, { x: 300, y: 100, width: 100, height: 50 });
  assert.equal(r.spareEmpty, true, 'the replaced document is gone');
  assert.equal(r.shown, 1);
});
