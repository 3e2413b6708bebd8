// The XAML list controls: the scrolling window of a ListElement and the paged
// rows of an ItemsElement with their storyboards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './harness.mjs';
import { openXaml, update } from './xaml-support.mjs';

let env, page;
before(async () => {
  env = await setup();
  ({ page } = await openXaml(env, 'lists.xaml', { viewport: { width: 800, height: 600 } }));
  await page.clock.install();
  await page.evaluate(() => {
    window.finishedCalls = [];
    window.xamlNS.finished = (el, n) => window.finishedCalls.push([el.name, n]);
  });
});
after(async () => env?.teardown());

const listRows = () => page.evaluate(() => Array.from(document.getElementById('List').querySelectorAll('.x'))
  .map((n) => n.xamlElement).filter((e) => e.type === 'TextBlock').map((e) => e.get('Text')));
const ITEMS = Array.from({ length: 8 }, (_, i) => `item ${i + 1}`);

test('ListElement, 5 rows and 1 per change: the first rows stay three intervals, then the window moves, then finished', async () => {
  await update(page, { local: { Rows: ITEMS } });
  const windows = [await listRows()];
  const reports = [];
  for (let i = 0; i < 11; i++) {
    await page.clock.runFor(2000);
    windows.push(await listRows());
    reports.push((await page.evaluate(() => window.finishedCalls.length)));
  }
  const w = (a) => ITEMS.slice(a, a + 5);
  assert.deepEqual(windows, [w(0), w(0), w(0), w(1), w(2), w(3), w(4), w(5), w(6), w(7), w(0), w(1)]);
  // the step that would pass the last item finishes the list, reported at the next interval with the start again
  assert.deepEqual(reports, [0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1]);
  assert.deepEqual(await page.evaluate(() => window.finishedCalls), [['List', 1]]);
});

test('ListElement: state None stops the scrolling', async () => {
  await page.evaluate(() => window.tessel._setState('None'));
  const before = await listRows();
  await page.clock.runFor(6000);
  assert.deepEqual(await listRows(), before);
});

// Rows of the ItemsElement: text, computed opacity and the start delay of their animation.
const itemRows = () => page.evaluate(() => {
  const el = window.tesselXaml.names.get('Items');
  return el.slots.map((s) => {
    if (!s.row) return null;
    const a = s.row.node.getAnimations()[0];
    const tb = [...s.row.walk()].find((e) => e.type === 'TextBlock');
    return [tb && tb.get('Text'), Number(getComputedStyle(s.row.node).opacity), a ? a.effect.getTiming().delay : null];
  });
});

test('ItemsElement off air shows its first page at once in its final look', async () => {
  await page.evaluate(() => window.tessel._setState('Preview'));
  await update(page, { local: { Rows: ITEMS, Items: ITEMS } });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  const rows = await itemRows();
  assert.deepEqual(rows.map((r) => r && r.slice(0, 2)), [['item 1', 1], ['item 2', 1], ['item 3', 1]]);
});

test('ItemsElement on air: each row comes 0.5 s after the one above, hidden until then', async () => {
  await page.evaluate(() => window.tessel._setState('OnAir'));
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  const rows = await itemRows();
  assert.deepEqual(rows.map((r) => r[0]), ['item 1', 'item 2', 'item 3']);
  assert.deepEqual(rows.map((r) => r[2]), [0, 500, 1000]);
  // the default storyboard keeps a row at opacity 0 until 0.5 s, full at 1 s
  const at = await page.evaluate(() => {
    const el = window.tesselXaml.names.get('Items');
    const a = el.slots[0].row.node.getAnimations()[0];
    a.pause();
    const out = [];
    for (const t of [250, 750, 1000]) { a.currentTime = t; out.push(Number(getComputedStyle(el.slots[0].row.node).opacity)); }
    a.play();
    return out;
  });
  assert.deepEqual(at, [0, 0.5, 1]);
});
