// The designer's timeline and Keyframes section in Chromium over a temporary
// project of the real program: rows of every kind, key drags in frames, the
// playhead's hold and steps, copy and paste of keys, the class-delay drag.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, sceneFile, projectFile, box, text } from './fixtures/designer-page/page.mjs';

let t;
before(async () => { t = await pageEnv(); });
after(async () => t?.close());

const abs = (left, top, more = {}) => ({ position: 'absolute', left, top, width: '200px', height: '80px', background: 'rgb(40, 60, 90)', ...more });
const opacity = (...keys) => ({ p: 'opacity', keys: keys.map(([tt, v]) => ({ t: tt, v, e: 'smooth' })) });
// 10 screen pixels per frame, so that a drag of 73 px is 7.3 frames.
const ZOOMED = { 'dz-timeline': JSON.stringify({ open: true, zoom: 10 }) };

async function open(body, { css = '', styles = '', more = {}, storage = ZOOMED } = {}) {
  t.reset({
    'designer/project.json': projectFile({ fps: 25 }), 'styles.css': styles, 'designer/drafts/styles.css': styles,
    'designer/scenes/Card.json': sceneFile('Card', body, { css, ...more }),
  });
  const page = await t.designer({ storage });
  await page.evaluate(async () => {
    m.timeline = await import('/designer/js/timeline.js');
    m.kf = await import('/designer/js/kfpanel.js');
  });
  await t.drawn(page);
  return page;
}
const nodeOf = (page, id) => page.evaluate((i) => JSON.parse(JSON.stringify(m.state.findNode(i).node)), id);
const keyTimes = async (page, id, kind = 'in') => (await nodeOf(page, id)).anim?.[kind]?.map((tr) => [tr.p, tr.keys.map((k) => k.t)]);

// Drags from the centre of the element (or from x px into it) by dx screen pixels.
async function dragBy(locator, dx, { alt = false, x } = {}) {
  const b = await locator.boundingBox();
  const page = locator.page();
  const x0 = b.x + (x ?? b.width / 2);
  await page.mouse.move(x0, b.y + b.height / 2);
  if (alt) await page.keyboard.down('Alt');
  await page.mouse.down();
  await page.mouse.move(x0 + dx, b.y + b.height / 2, { steps: 6 });
  await page.mouse.up();
  if (alt) await page.keyboard.up('Alt');
}
// A click on the ruler at a frame (at 10 px per frame).
async function rulerAt(page, frame) {
  const r = await page.locator('.dz-tl-ruler').boundingBox();
  await page.mouse.click(r.x + frame * 10, r.y + r.height / 2);
}

test('the timeline shows the scene\'s In rows: presets, tracks with list ghosts, the scene\'s CSS; ▶ Flash in the head', async () => {
  const css = 'html.lu-in #Sub { animation: rise 0.4s ease 0.1s both; }\n@keyframes rise { from { opacity: 0 } 50% { opacity: 0.5 } to { opacity: 1 } }';
  const row = { ...box('rw', 'RowText', {}, [text('rwt', 'R')]), anim: { in: [opacity([0, 0], [0.2, 1])] } };
  const page = await open([
    { ...box('ti', 'Title', abs('100px', '100px', { '--in-delay': '0.2s' })), attrs: { 'data-in': 'slide-up' } },
    { ...box('bar', 'Bar', abs('100px', '300px')), anim: { in: [opacity([0.1, 0], [0.5, 1]), { p: 'x', keys: [{ t: 0.1, v: -60, e: 'hold' }, { t: 0.3, v: 0, e: 'smooth' }] }], 'on-flash': [opacity([0, 1], [0.2, 0.5])] } },
    box('sub', 'Sub', abs('100px', '500px')),
    { ...box('fl', 'Flashy', abs('600px', '100px')), attrs: { 'data-on-flash': 'flash' } },
    { id: 'ls', tag: 'lu-items', name: 'List', classes: [], attrs: { items: 'Rows', 'per-item-delay': '0.12', 'items-visible': '3' }, style: abs('600px', '400px'), children: [
      { id: 'tp', tag: 'template', classes: [], attrs: {}, style: {}, children: [row] }] },
  ], { css, more: { sample: { local: { Rows: [{}, {}, {}, {}, {}] } } } });

  const rows = await page.$$eval('.dz-tl-line:not(.dz-tl-ruler-line)', (els) => els.map((el) => ({
    kind: [...el.classList].find((c) => c.startsWith('row-')), label: el.querySelector('.dz-tl-label').textContent,
    bars: el.querySelectorAll('.dz-tl-bar:not(.seg)').length, keys: el.querySelectorAll('.dz-tl-key').length,
    holds: el.querySelectorAll('.dz-tl-bar.seg.hold').length, ticks: el.querySelectorAll('.dz-tl-offset').length,
    text: el.querySelector('.dz-tl-bar')?.textContent || '',
  })));
  const of = (kind) => rows.filter((r) => r.kind === kind);
  assert.deepEqual(of('row-preset').map((r) => r.text), ['Slide up: from frame 5 for 13 frames'], '0.2 s and 0.5 s at 25 fps');
  assert.deepEqual(of('row-span').map((r) => r.label), ['Bar', 'RowText']);
  assert.deepEqual(of('row-track').map((r) => [r.label, r.keys, r.holds]), [['Opacity', 2, 0], ['Move x', 2, 1], ['Opacity', 2, 0]]);
  assert.deepEqual(of('row-ghost').map((r) => [r.label, r.bars]), [['· rows +3f', 2]], 'three rows shown: two ghosts 0.12 s apart');
  assert.deepEqual(of('row-css').map((r) => [r.label, r.ticks]), [['#Sub', 3]]);
  assert.equal(of('row-sheet').length, 0, 'neither the scene\'s own rule nor the designer\'s preset rules come again from the canvas');
  const head = await page.$$eval('.dz-tl-kind', (els) => els.map((e) => e.textContent));
  assert.deepEqual(head, ['In', 'Out', '▶ Flash']);
  assert.match(await page.textContent('.dz-tl-hint'), /^4 animated · Space: play \/ stop · , \. step a frame · Home \/ End: start \/ end$/);

  await page.click('.dz-tl-kind[data-kind="on-flash"]');
  assert.equal(await page.evaluate(() => m.timeline.timelineKind()), 'on-flash');
  assert.deepEqual(await page.$$eval('.row-preset .dz-tl-bar', (els) => els.map((e) => e.textContent)), ['Flash: from frame 0 for 15 frames']);
  assert.deepEqual(await page.$$eval('.row-span .dz-tl-label', (els) => els.map((e) => e.textContent)), ['Bar'], 'the tracks "on-flash" under the same ▶ Flash');
  const animated = await page.evaluate(() => [...m.timeline.animatedIds()].sort());
  assert.deepEqual(animated, ['bar', 'fl', 'rw', 'sub', 'ti']);
});

test('a key dragged 7.3 frames at 25 fps lands on frame 7 (0.28 s), with Alt on 0.292 s; the playhead steps by frames', async () => {
  const page = await open([{ ...box('a', 'A', abs('100px', '100px')), anim: { in: [opacity([0, 0], [0.4, 1])] } }]);
  const first = page.locator('.row-track .dz-tl-key').first();
  const steps = await page.evaluate(() => m.state.state.undo.length);
  await dragBy(first, 73);
  assert.deepEqual(await keyTimes(page, 'a'), [['opacity', [0.28, 0.4]]]);
  assert.equal(await page.evaluate(() => m.state.state.undo.length), steps + 1, 'one undo step');
  assert.equal(await page.evaluate(() => m.canvas.scrubTime()), 0.28, 'the canvas holds at the key');

  // Stepping the held playhead: "." one frame on, Shift+"," ten back but never before 0.
  await page.keyboard.press('Period');
  assert.equal(await page.evaluate(() => m.canvas.scrubTime()), 0.32);
  await page.keyboard.press('Shift+Comma');
  assert.equal(await page.evaluate(() => m.canvas.scrubTime()), 0);

  await page.evaluate(() => m.state.undo());
  await t.drawn(page);
  await dragBy(page.locator('.row-track .dz-tl-key').first(), 73, { alt: true });
  assert.deepEqual(await keyTimes(page, 'a'), [['opacity', [0.292, 0.4]]]);
  await t.drawn(page);

  // Never before 0: the selected key stays at 0.292 - 0.292 at most.
  await dragBy(page.locator('.row-track .dz-tl-key').first(), -300);
  assert.deepEqual(await keyTimes(page, 'a'), [['opacity', [0, 0.4]]]);
});

test('a preset bar drags its delay, its end the duration (at least a frame); a double click adds a key with the value there', async () => {
  const page = await open([
    { ...box('a', 'A', abs('100px', '100px', { '--in-delay': '0.2s' })), attrs: { 'data-in': 'fade' } },
    { ...box('b', 'B', abs('100px', '300px')), anim: { in: [opacity([0, 0], [0.4, 1])] } },
  ]);
  await dragBy(page.locator('.row-preset .dz-tl-bar'), 50, { x: 2 });
  assert.equal((await nodeOf(page, 'a')).style['--in-delay'], '0.4s', 'five frames later');
  await t.drawn(page);
  await dragBy(page.locator('.row-preset .dz-tl-bar-end'), -400);
  assert.equal((await nodeOf(page, 'a')).style['--in-dur'], '0.04s', 'one frame at 25 fps');
  await t.drawn(page);
  await dragBy(page.locator('.row-preset .dz-tl-bar'), -400, { x: 2 });
  assert.equal((await nodeOf(page, 'a')).style['--in-delay'], undefined, 'a delay of 0 is no delay');

  await t.drawn(page);
  const lane = await page.locator('.row-track .dz-tl-lane').boundingBox();
  await page.mouse.dblclick(lane.x + 5 * 10 + 2, lane.y + lane.height / 2);
  const keys = (await nodeOf(page, 'b')).anim.in[0].keys;
  assert.deepEqual(keys.map((k) => [k.t, k.v, k.e]), [[0, 0, 'smooth'], [0.2, 0.5, 'smooth'], [0.4, 1, 'smooth']], 'frame 5: halfway');
});

test('copied opacity keys pasted onto an element without such a track start at the playhead; Delete removes selected keys', async () => {
  const page = await open([
    { ...box('a', 'A', abs('100px', '100px')), anim: { in: [opacity([0.1, 0], [0.3, 1])] } },
    { ...box('b', 'B', abs('100px', '300px')), anim: { in: [{ p: 'x', keys: [{ t: 0, v: -60, e: 'smooth' }, { t: 0.2, v: 0, e: 'smooth' }] }] } },
  ]);
  await page.evaluate(() => m.state.select('a'));
  await rulerAt(page, 10);
  assert.equal(await page.evaluate(() => m.canvas.scrubTime()), 0.4, 'the ruler holds the canvas at frame 10');
  await page.keyboard.press('Control+c');
  assert.equal(await page.evaluate(() => m.state.statusLine.text), '2 key(s) copied: Ctrl+V puts them on the selected elements, from the playhead');
  await page.evaluate(() => m.state.select('b'));
  await page.keyboard.press('Control+v');
  assert.deepEqual(await keyTimes(page, 'b'), [['x', [0, 0.2]], ['opacity', [0.4, 0.6]]]);
  assert.deepEqual((await nodeOf(page, 'b')).anim.in[1].keys.map((k) => k.v), [0, 1]);
  assert.equal(await page.evaluate(() => m.state.currentDoc().body.length), 2, 'the elements themselves are not pasted');

  // Pasted again over the same times: replaced, not doubled.
  await page.keyboard.press('Control+v');
  assert.deepEqual(await keyTimes(page, 'b'), [['x', [0, 0.2]], ['opacity', [0.4, 0.6]]]);
  await t.drawn(page);

  // Shift+click selects both x keys; Delete takes the keys, not the element; the emptied track goes.
  const xKeys = page.locator('.row-track').nth(1).locator('.dz-tl-key');
  await xKeys.nth(0).click();
  await xKeys.nth(1).click({ modifiers: ['Shift'] });
  await page.keyboard.press('Delete');
  assert.deepEqual(await keyTimes(page, 'b'), [['opacity', [0.4, 0.6]]]);
  assert.ok(await page.evaluate(() => !!m.state.findNode('b')), 'the element stays');
});

test('a stylesheet animation with the class delay --d: its bar drags --d in frames, never before 0; list rows one after another', async () => {
  const styles = '.late { --d: 0.2s; }\nhtml.lu-in .late { animation: rise var(--dur, 0.5s) ease var(--d, 0s) both; }\n@keyframes rise { from { opacity: 0; } to { opacity: 1; } }\n'
    + '.lu-row-in { animation: rise 0.3s ease 0.04s both; }\n';
  const page = await open([
    { ...box('a', 'A', abs('100px', '100px')), classes: ['late'] },
    { id: 'ls', tag: 'lu-items', name: 'List', classes: [], attrs: { items: 'Rows', 'per-item-delay': '0.1', 'items-visible': '3' }, style: abs('600px', '400px'), children: [
      { id: 'tp', tag: 'template', classes: [], attrs: {}, style: {}, children: [box('rw', 'RowText', {}, [text('rwt', 'R')])] }] },
  ], { styles, more: { sample: { local: { Rows: [{}, {}] } } } });
  const rowBars = await page.$$eval('.row-list .dz-tl-bar', (els) => els.map((e) => [e.style.left, e.style.width]));
  assert.deepEqual(rowBars, [['10px', '75px'], ['35px', '75px'], ['60px', '75px']], 'three rows 0.1 s apart, each 0.04 s late for 0.3 s');
  const bar = page.locator('.row-sheet .dz-tl-bar.sheet');
  assert.equal(await bar.count(), 1);
  assert.deepEqual(await bar.evaluate((el) => [el.style.left, el.style.width]), ['50px', '125px'], '0.2 s after the start for 0.5 s, through var()');
  await dragBy(bar, 50);
  assert.equal((await nodeOf(page, 'a')).style['--d'], '0.4s', 'five frames later');
  await t.drawn(page);
  await dragBy(page.locator('.row-sheet .dz-tl-bar.sheet'), -400);
  assert.equal((await nodeOf(page, 'a')).style['--d'], '0s', 'held at the start');
  assert.deepEqual(await page.evaluate(() => [m.timeline.classDelayAfter(0.2, -0.5), m.timeline.classDelayAfter(0.1, 0.12345)]), [0, 0.223]);
});

test('the Keyframes section: a preset turned into tracks, a dragged curve, an emptied kind removed, mask tracks only with a mask', async () => {
  const page = await open([
    { ...box('a', 'A', abs('100px', '100px', { '--in-delay': '0.2s', '--in-dur': '0.4s' })), attrs: { 'data-in': 'slide-up' } },
    { ...box('mk', 'Masked', abs('100px', '400px')), attrs: { 'data-mask': 'wipe.png', 'data-mask-play': 'in out' } },
  ]);
  await page.evaluate(() => {
    m.state.select('a');
    const sec = m.kf.keyframesSection(m.state.selectedNode());
    sec.id = 'kf-under-test';
    document.body.append(sec);
    Object.assign(sec.style, { position: 'fixed', left: '0', top: '0', zIndex: '99', background: '#000', width: '360px' });
  });
  const sec = page.locator('#kf-under-test');
  await sec.locator('.dz-kf-from-preset').click();
  const n = await nodeOf(page, 'a');
  assert.deepEqual(n.anim.in.map((tr) => [tr.p, tr.keys.map((k) => [k.t, k.v])]), [['opacity', [[0.2, 0], [0.6, 1]]], ['y', [[0.2, 40], [0.6, 0]]]]);
  assert.equal(n.attrs['data-in'], undefined);
  assert.equal(n.style['--in-delay'], undefined);

  // The first key selected: its curve editor writes what is dragged with two decimals.
  await sec.locator('.dz-kf-track').first().locator('.dz-kf-key').first().locator('.dz-kf-value').click();
  assert.equal(await page.evaluate(() => document.activeElement.className), 'dz-kf-value', 'the clicked field keeps the focus');
  const handle = sec.locator('.dz-kf-curve-handle[data-handle="1"]');
  await dragBy(handle, 17);
  const e = (await nodeOf(page, 'a')).anim.in[0].keys[0].e;
  assert.match(e, /^cubic-bezier\((\d(\.\d{1,2})?, ){3}-?\d(\.\d{1,2})?\)$/);
  assert.notEqual(e, 'smooth');

  for (let i = 0; i < 2; i++) await sec.locator('.dz-kf-remove-track').first().click();
  assert.equal((await nodeOf(page, 'a')).anim, undefined, 'no tracks left: no anim');
  const adds = async (id) => page.evaluate((i) => [...m.kf.keyframesSection(m.state.findNode(i).node).querySelectorAll('.dz-kf-add option')].map((o) => o.value), id);
  assert.ok(!(await adds('a')).includes('maskframe'));
  assert.ok((await adds('mk')).includes('maskframe'));
  await page.evaluate(() => {
    m.state.select('mk');
    const sec = m.kf.keyframesSection(m.state.selectedNode());
    const add = sec.querySelector('.dz-kf-add');
    add.value = 'maskframe';
    add.dispatchEvent(new Event('change'));
  });
  const mk = await nodeOf(page, 'mk');
  assert.deepEqual([mk.attrs['data-mask-play'], mk.anim.in[0].keys.map((k) => [k.t, k.v, k.e])], ['none', [[0, 0, 'linear'], [0.3, 30, 'linear']]], 'the keys drive the mask');
  assert.deepEqual(await page.evaluate(() => [m.kf.bezierOf('overshoot'), m.kf.bezierOf('hold'), m.kf.bezierOf('cubic-bezier(0.1, 0.2, 0.3, 1.4)'), m.kf.bezierText([0.123, 1.456, 0.5, 1])]),
    [[0.34, 1.56, 0.64, 1], null, [0.1, 0.2, 0.3, 1.4], 'cubic-bezier(0.12, 1.46, 0.5, 1)']);
});
