// WPF's measure and arrange of the XAML elements, and how they are drawn:
// boxes from the element tree, places from the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './harness.mjs';
import { openXaml, rects, update } from './xaml-support.mjs';

let env, page;
before(async () => {
  env = await setup();
  ({ page } = await openXaml(env, 'layout.xaml', { viewport: { width: 1000, height: 800 } }));
});
after(async () => env?.teardown());

// [x, y, w, h] of each named element's box, offset in its parent.
const boxes = (names) => page.evaluate((l) => l.map((n) => {
  const b = window.tesselXaml.names.get(n).box;
  return [b.x, b.y, b.w, b.h].map((v) => Math.round(v * 100) / 100);
}), names);

test('boxes of the panels, as WPF places them', async () => {
  const cases = [
    // Grid: Auto, *, 2* in 300 px with a 60 px child in the Auto column
    ['G1a', [0, 0, 60, 20]], ['G1b', [60, 0, 80, 20]], ['G1c', [140, 0, 160, 20]],
    // a star with MaxWidth 50 leaves the sharing, the other star takes the rest
    ['G2a', [0, 0, 50, 20]], ['G2b', [50, 0, 350, 20]],
    // an Auto row grows to a child spanning both columns; a star column keeps its MinWidth; cells are clamped
    ['G3span', [0, 30, 350, 25]], ['G3star', [100, 55, 250, 45]], ['G3out', [100, 55, 250, 45]],
    // unconstrained stars size to their content, then share what they get
    ['G4', [0, 170, 70, 10]], ['G4a', [0, 0, 40, 10]], ['G4b', [28.75, 0, 30, 10]],
    // Canvas.Right and Canvas.Bottom from the far edges
    ['CR', [450, 0, 40, 20]], ['CB', [7, 75, 40, 20]],
    // StackPanel: margins, cross alignment, collapsed children take no room
    ['SP', [650, 200, 75, 40]], ['SP2', [35, 15, 20, 10]], ['SP3', [60, 0, 0, 0]], ['SP4', [60, 0, 15, 40]],
    // DockPanel in order: left, top, right, then the last child fills
    ['DL', [0, 0, 30, 100]], ['DT', [30, 0, 170, 20]], ['DR', [160, 20, 40, 80]], ['DF', [30, 20, 130, 80]],
    // WrapPanel: a line exactly full does not wrap; items sit centred in their line
    ['W1', [0, 5, 40, 10]], ['W2', [40, 0, 60, 20]], ['W3', [0, 20, 40, 10]], ['WP', [650, 380, 100, 30]],
    // UniformGrid of three: two columns, two rows
    ['U1', [0, 0, 150, 150]], ['U2', [150, 0, 150, 150]], ['U3', [0, 150, 150, 150]],
    // alignment inside the margin; a stretched child wider than its slot starts at the left
    ['ALr', [140, 40, 50, 20]], ['ALbig', [0, 0, 300, 20]],
  ];
  const got = await boxes(cases.map((c) => c[0]));
  assert.deepEqual(Object.fromEntries(cases.map((c, i) => [c[0], got[i]])), Object.fromEntries(cases));
});

test('a Viewbox scales its child by 0.5 and centres it', async () => {
  const [v, child] = await rects(page, ['V', 'VB']);
  assert.deepEqual(v, [400, 0, 200, 200]);
  assert.deepEqual(child, [400, 75, 200, 50]);
});

test('a Border\'s child sits inside the border, not under it', async () => {
  assert.deepEqual(await rects(page, ['BD', 'BC']), [[20, 320, 50, 50], [22, 322, 10, 10]]);
});

test('a TransformGroup is written in reverse order, centres kept, the origin from RenderTransformOrigin', async () => {
  const css = await page.evaluate(() => { const s = document.getElementById('TR').style; return [s.transform, s.transformOrigin]; });
  assert.deepEqual(css, ['translate(1px, 2px) rotate(45deg) translate(-1px, -2px) translate(5px, 0px) scale(2, 3)', '5px 5px']);
});

test('a layout clip cuts what exceeds the slot', async () => {
  const clip = await page.evaluate(() => document.getElementById('ALbig').style.clipPath);
  assert.equal(clip, 'inset(0px 100px 0px 0px)');
});

test('sizes from text are within 1 px of the browser\'s own layout', async () => {
  const r = await page.evaluate(() => ['TW', 'TN'].map((id) => {
    const el = window.tesselXaml.names.get(id);
    const node = el.node;
    const range = document.createRange();
    range.selectNodeContents(node);
    const lines = [...range.getClientRects()];
    const widest = Math.max(...lines.map((l) => l.width));
    const cs = getComputedStyle(node);
    const padX = parseFloat(cs.paddingLeft) + parseFloat(cs.paddingRight), padY = parseFloat(cs.paddingTop) + parseFloat(cs.paddingBottom);
    const tops = new Set(lines.map((l) => Math.round(l.top)));
    return { w: el.desired.w, h: el.desired.h, widest: widest + padX, lines: tops.size, textH: Math.max(...lines.map((l) => l.bottom)) - Math.min(...lines.map((l) => l.top)) + padY, scrollW: node.scrollWidth, boxW: el.box.w };
  }));
  const [wrapped, single] = r;
  assert.ok(wrapped.lines > 1, 'the text wraps');
  assert.ok(wrapped.w <= 200);
  assert.ok(Math.abs(wrapped.w - wrapped.widest) <= 1, `wrapped width ${wrapped.w} vs ${wrapped.widest}`);
  assert.ok(Math.abs(wrapped.h - wrapped.textH) <= 1, `wrapped height ${wrapped.h} vs ${wrapped.textH}`);
  assert.equal(single.lines, 1);
  assert.ok(Math.abs(single.w - single.widest) <= 1, `width ${single.w} vs ${single.widest}`);
  assert.ok(single.scrollW <= Math.ceil(single.boxW), 'the drawn text fits its box');
});

test('CSS is written only when it changes', async () => {
  const writes = await page.evaluate(async () => {
    const X = window.xamlNS;
    const before = X.stats.cssWrites;
    X.schedule('update');
    await new Promise((r) => requestAnimationFrame(() => r()));
    return X.stats.cssWrites - before;
  });
  assert.equal(writes, 0);
});

test('a data change lays out again what it moves', async () => {
  const { page: p } = await openXaml(env, 'relayout.xaml', { data: { local: { Name: 'a' } } });
  const read = () => p.evaluate(() => ['Name', 'Rest', 'Below', 'Last'].map((n) => {
    const b = window.tesselXaml.names.get(n).box;
    return [Math.round(b.x), Math.round(b.y), Math.round(b.w), Math.round(b.h)];
  }));
  const first = await read();
  await update(p, { local: { Name: 'a much longer name' } });
  const wider = await read();
  assert.ok(wider[0][2] > first[0][2] + 50, 'the Auto column grows with its text');
  assert.equal(wider[1][0], wider[0][2], 'the star column starts after it');
  assert.equal(wider[1][2], 400 - wider[0][2]);
  await update(p, { local: { Name: 'a much longer name', Size: 30 } });
  const bigger = await read();
  assert.ok(bigger[0][3] > wider[0][3] + 10, 'an inherited font size reaches the text');
  assert.equal(bigger[2][1], bigger[0][3], 'the next row moves down');
  await update(p, { local: { Name: 'a much longer name', Size: 30, Hide: 'Collapsed' } });
  const hidden = await read();
  assert.equal(hidden[3][1], bigger[0][3], 'a collapsed row gives its room to the next');
  await update(p, { local: { Name: 'a' } });
  assert.deepEqual(await read(), first);
  const [left, x] = await p.evaluate(() => [parseFloat(document.getElementById('Rest').style.left), window.tesselXaml.names.get('Rest').box.x]);
  assert.ok(Math.abs(left - x) < 0.001, `the node follows its box: ${left} vs ${x}`);
});

test('pictures: a Windows path loads the file next to the layout, stretch by WPF, a missing picture hidden and taking no room', async () => {
  const { page: p } = await openXaml(env, 'image.xaml');
  await p.waitForFunction(() => ['Natural', 'Uniform', 'Fill'].every((id) => document.getElementById(id).complete));
  await p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const r = await p.evaluate(() => Object.fromEntries(['Natural', 'Uniform', 'Fill', 'Missing', 'After'].map((id) => {
    const el = window.tesselXaml.names.get(id);
    const n = el.node;
    return [id, { src: n.getAttribute('src'), box: [el.box.x, el.box.y, el.box.w, el.box.h], hidden: n.style.visibility, fit: n.style.objectFit, pix: n.style.imageRendering }];
  })));
  assert.match(r.Natural.src, /\/fixtures\/xaml\/logo\.png$/);
  assert.deepEqual(r.Natural.box, [0, 0, 40, 20]);
  assert.equal(r.Natural.hidden, '');
  assert.match(r.Uniform.src, /\/fixtures\/xaml\/logo\.png$/);
  assert.deepEqual([r.Uniform.box, r.Uniform.fit], [[0, 75, 100, 50], 'contain'], 'centred in its 100 x 100 box');
  assert.deepEqual([r.Fill.box, r.Fill.fit, r.Fill.pix], [[150, 50, 100, 100], 'fill', 'pixelated']);
  assert.deepEqual([r.Missing.box.slice(2), r.Missing.hidden], [[0, 0], 'hidden']);
  assert.equal(r.After.box[0], 0, 'a missing picture takes no room');
});

test('shapes: SVG geometry kept in place or stretched, HTML boxes for rectangles and ellipses', async () => {
  const { page: p } = await openXaml(env, 'shapes.xaml');
  const r = await p.evaluate(() => Object.fromEntries(['Free', 'Fit', 'Tri', 'Ln', 'Sq', 'El'].map((id) => {
    const el = window.tesselXaml.names.get(id);
    const path = el.node.querySelector('path');
    const s = el.node.style;
    return [id, { box: [el.box.w, el.box.h].map((v) => Math.round(v * 100) / 100),
      d: path && path.getAttribute('d'), fill: path && path.getAttribute('fill'), rule: path && path.getAttribute('fill-rule'),
      transform: path && path.getAttribute('transform'), dash: path && path.getAttribute('stroke-dasharray'),
      radius: s.borderRadius, border: s.borderWidth, bg: s.backgroundImage || s.backgroundColor }];
  })));
  assert.deepEqual(r.Free.box, [41, 21], 'Stretch None: the far corner plus half the stroke');
  assert.equal(r.Free.d, 'M 10 10 L 40 20');
  assert.equal(r.Free.transform, null);
  assert.deepEqual([r.Fit.box, r.Fit.rule, r.Fit.transform], [[100, 50], 'nonzero', 'translate(0 0) scale(10 5)']);
  assert.deepEqual([r.Tri.d, r.Tri.rule, r.Tri.dash], ['M 0 0 L 30 0 L 15 20 Z', 'evenodd', '2 1']);
  assert.deepEqual(r.Ln.box, [52, 2]);
  assert.deepEqual([r.Sq.box, r.Sq.radius, r.Sq.border], [[40, 40], '4px', '2px'], 'Uniform makes a square of the smaller side');
  assert.deepEqual([r.El.radius, r.El.bg], ['50%', 'linear-gradient(90deg, rgb(255, 0, 0) 0%, rgb(0, 0, 255) 100%)']);
});
