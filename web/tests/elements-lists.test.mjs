// The list element: paging, change modes, shaping and queue mode, under a fake clock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { elementsEnv, stage, finished } from './elements-support.mjs';

let env, page;
before(async () => {
  env = await elementsEnv();
  page = await env.clockPage();
});
after(async () => env?.teardown());

const names = (n, prefix = 'N') => Array.from({ length: n }, (_, i) => ({ Name: prefix + i }));
const LIST = (attrs) => `<lu-items id="list" ${attrs}><template><div class="row"><span data-bind="Name"></span></div></template></lu-items>`;

// The rows shown: their texts, or with detail their classes, index and delay.
const rows = (detail = false) => page.evaluate((d) => Array.from(document.querySelectorAll('#list > .lu-row'), (r) => (d
  ? { text: r.textContent, index: r.getAttribute('data-index'), cls: r.className, delay: r.style.getPropertyValue('--lu-delay') }
  : r.textContent)), detail);
const range = (a, b, prefix = 'N') => Array.from({ length: b - a }, (_, i) => prefix + (a + i));
const setItems = (v) => page.evaluate((x) => { document.getElementById('list').Items = x; }, v);
const bindRows = (v) => page.evaluate((x) => tessel._update({ local: { Rows: x } }), v);
const state = (s) => page.evaluate((x) => tessel._setState(x), s);
const reset = () => page.evaluate(() => { window.finishedNames.length = 0; tessel._setState('None'); });
// Marks the rows shown now, to tell kept rows from new ones afterwards.
const markRows = () => page.evaluate(() => document.querySelectorAll('#list > .lu-row').forEach((r, i) => { r.mark = i; }));
// Rows that leave wait for their animations, which run in real time: polled for
// at most 5 s.
async function eventually(expected) {
  const end = Date.now() + 5000;
  let got;
  for (let k = 0; k < 100; k++) {
    got = await rows();
    if (JSON.stringify(got) === JSON.stringify(expected) || Date.now() > end) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.deepEqual(got, expected);
}
const marks = () => page.evaluate(() => Array.from(document.querySelectorAll('#list > .lu-row'), (r) => r.mark ?? null));

test('20 items at 8 a page: 8, 8, 4, then finished and page 0 again', async () => {
  await reset();
  await stage(page, LIST('items="Rows" items-visible="8" change-interval="2" per-item-delay="0.05"'));
  await bindRows(names(20));
  await state('Preview');
  assert.deepEqual(await rows(), range(0, 8));
  assert.ok((await rows(true)).every((r) => r.cls.includes('lu-row-static')));
  await state('OnAir');
  await page.clock.runFor(2010);
  assert.deepEqual(await rows(), range(8, 16));
  await page.clock.runFor(2000);
  const third = await rows(true);
  assert.deepEqual(third.map((r) => r.text), range(16, 20));
  assert.deepEqual(third.map((r) => [r.index, r.cls, r.delay]), [
    ['16', 'row lu-row lu-even lu-row-in', '0.000s'], ['17', 'row lu-row lu-odd lu-row-in', '0.050s'],
    ['18', 'row lu-row lu-even lu-row-in', '0.100s'], ['19', 'row lu-row lu-odd lu-row-in', '0.150s']]);
  assert.deepEqual(await finished(page), []);
  await page.clock.runFor(2000);
  assert.deepEqual(await finished(page), ['list']);
  assert.deepEqual(await rows(), range(0, 8));
  const inspect = await page.evaluate(() => { const l = document.getElementById('list'); return [l.itemCount, l.page, l.pages, l.setByClient]; });
  assert.deepEqual(inspect, [20, 0, 3, false]);
});

test('a single page finishes after its interval and stays idle; new items then show at once', async () => {
  await reset();
  await stage(page, LIST('items-visible="8" change-interval="1" data-content-changed-delay-mode="AfterCurrentPage"'));
  await setItems(names(3));
  await state('OnAir');
  await page.clock.runFor(1010);
  assert.deepEqual(await finished(page), ['list']);
  await page.clock.runFor(5000);
  assert.deepEqual(await finished(page), ['list']);
  await setItems(names(2, 'M'));
  assert.deepEqual(await rows(), ['M0', 'M1']);
});

// Change modes on air: [name, attributes, first items, second items, rows at once, rows after the pages ran, kept marks]
const CHANGES = [
  ['defaults: different items replace every row at once', '', names(4), names(4, 'M'), range(0, 2, 'M'), null, [null, null]],
  ['defaults: the same items again do nothing', '', names(4), names(4), range(0, 2), null, [0, 1]],
  ['AfterLastPage: different items wait for the end of the list', 'data-content-changed-delay-mode="AfterLastPage"',
    names(4), names(4, 'M'), range(0, 2), [range(2, 4), range(0, 2, 'M')], null],
  ['AfterCurrentPage: they wait for the next page change, from page 0', 'data-content-changed-delay-mode="aftercurrentpage"',
    names(4), names(4, 'M'), range(0, 2), [range(0, 2, 'M')], null],
  ['KeepPosition: only changed rows play out and in', 'data-content-changed-mode="KeepPosition"',
    names(4), [{ Name: 'N0' }, { Name: 'X' }], ['N0', 'X'], null, [0, null]],
];

test('change modes', async (t) => {
  for (const [name, attrs, first, second, atOnce, later, kept] of CHANGES) {
    await t.test(name, async () => {
      await reset();
      await stage(page, LIST(`items-visible="2" change-interval="1" ${attrs}`));
      await setItems(first);
      await state('OnAir');
      await markRows();
      await setItems(second);
      assert.deepEqual(await rows(), atOnce);
      if (kept) assert.deepEqual(await marks(), kept);
      for (const expected of later ?? []) {
        await page.clock.runFor(1010);
        assert.deepEqual(await rows(), expected);
      }
    });
  }
  await t.test('the same list object from a binding again does nothing, even with StartFromBeginning', async () => {
    await reset();
    await stage(page, LIST('items="Rows" items-visible="2" change-interval="1" data-changed-mode="StartFromBeginning" data-changed-delay-mode="Now"'));
    await bindRows(names(4));
    await state('OnAir');
    await page.clock.runFor(1010);
    assert.deepEqual(await rows(), range(2, 4));
    await page.evaluate(() => tessel._update({ globals: { Other: 1 } }));
    assert.deepEqual(await rows(), range(2, 4));
    await bindRows(names(4));
    assert.deepEqual(await rows(), range(0, 2));
  });
});

// Shaping: [attributes, items, names shown]
const SHAPES = [
  ['items-sort="Points desc, Name"', [{ Name: 'b', Points: 5 }, { Name: 'x' }, { Name: 'a', Points: 5 }, { Name: 'c', Points: '12' }, { Name: 'y', Points: '' }],
    ['c', 'a', 'b', 'x', 'y']],
  ['items-sort="Rank"', [{ Name: 'ten', Rank: '10' }, { Name: 'two', Rank: '2' }, { Name: 'none' }, { Name: 'one', Rank: 1 }], ['one', 'two', 'ten', 'none']],
  ['items-sort="Name"', [{ Name: 'Lap 10' }, { Name: 'Lap 9' }, { Name: 'lap 1' }], ['lap 1', 'Lap 9', 'Lap 10']],
  ['items-sort="Group"', [{ Name: 'a', Group: 1 }, { Name: 'b', Group: 0 }, { Name: 'c', Group: 1 }, { Name: 'd', Group: 0 }], ['b', 'd', 'a', 'c']],
  ['items-filter="Status != \'DNF\'" items-skip="1" items-max="2"',
    [{ Name: 'a', Status: '' }, { Name: 'b', Status: 'DNF' }, { Name: 'c', Status: 'OK' }, { Name: 'd', Status: 'OK' }, { Name: 'e', Status: 'OK' }, { Name: 'f' }],
    ['c', 'd']],
];

test('shaping: filter, stable sort with empty last and numbers, skip and max', async (t) => {
  for (const [attrs, items, expected] of SHAPES) {
    await t.test(attrs, async () => {
      await reset();
      await stage(page, LIST(attrs));
      await setItems(items);
      assert.deepEqual(await rows(), expected);
    });
  }
});

test('a client value wins over the binding for good; text that is no JSON is one item per line', async () => {
  await reset();
  await stage(page, LIST('items="Rows"'));
  await bindRows(names(2));
  assert.deepEqual(await rows(), ['N0', 'N1']);
  await setItems(JSON.stringify({ $values: [{ Name: 'Client' }] }));
  await bindRows(names(3));
  assert.deepEqual(await rows(), ['Client']);
  await page.evaluate(() => { document.getElementById('list').innerHTML = '<template><div data-bind=""></div></template>'; });
  await setItems('one\ntwo');
  assert.deepEqual(await rows(), ['one', 'two']);
  assert.equal(await page.evaluate(() => document.getElementById('list').setByClient), true);
});

test('queue mode with pins: the first three keep their places, finishers come into three places', async () => {
  await reset();
  await stage(page, LIST('items-mode="queue" items-key="Name" items-visible="6" items-pin="3"'));
  const list = (n) => names(n);
  await setItems(list(10));
  await state('Preview');
  assert.deepEqual(await rows(), range(0, 6));
  await state('OnAir');
  // Pinned rows at once; the last three places' items come in one every 0.5 s.
  assert.deepEqual(await rows(), ['N0', 'N1', 'N2']);
  await page.clock.runFor(1600);
  assert.deepEqual(await rows(), ['N0', 'N1', 'N2', 'N7', 'N8', 'N9']);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#list > .lu-pinned').length), 3);
  // A new finisher waits until the oldest has been shown 5 s.
  await setItems(list(11));
  await page.clock.runFor(2000);
  assert.deepEqual(await rows(), ['N0', 'N1', 'N2', 'N7', 'N8', 'N9']);
  await page.clock.runFor(2000);
  await eventually(['N0', 'N1', 'N2', 'N8', 'N9', 'N10']);
  // A new leader: new values in the first places; its queue row leaves.
  await setItems([{ Name: 'N9' }, ...list(9), { Name: 'N10' }]);
  await page.clock.runFor(200);
  await eventually(['N9', 'N0', 'N1', 'N8', 'N10']);
  // An empty list makes every row leave.
  await setItems([]);
  await page.clock.runFor(200);
  await eventually([]);
  await state('Preview');
});

test('leaving rows play their out before the next page comes', async () => {
  await reset();
  await page.evaluate(() => {
    const style = document.createElement('style');
    style.id = 'outs';
    style.textContent = '@keyframes go { to { opacity: 0 } } #list > .lu-row-out { animation: go 300ms linear }';
    document.head.appendChild(style);
  });
  await stage(page, LIST('items-visible="2" change-interval="1"'));
  await setItems(names(4));
  await state('OnAir');
  await page.clock.runFor(1010);
  const during = await rows(true);
  assert.deepEqual(during.map((r) => [r.text, r.cls.includes('lu-row-out')]), [['N0', true], ['N1', true]]);
  await eventually(range(2, 4));
  await page.evaluate(() => document.getElementById('outs').remove());
});
