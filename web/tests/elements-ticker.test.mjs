// The ticker element: runs, seams, copies, once and its methods, under a fake clock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { elementsEnv, stage, finished } from './elements-support.mjs';

let env, page;
before(async () => {
  env = await elementsEnv();
  page = await env.clockPage();
});
after(async () => env?.teardown());

const reset = () => page.evaluate(() => { window.finishedNames.length = 0; });
const TICKER = (attrs, inner = '') => `<lu-ticker id="t" style="width: 400px; height: 40px" ${attrs}>${inner}</lu-ticker>`;
const view = () => page.evaluate(() => {
  const t = document.getElementById('t');
  const track = t.querySelector('.lu-ticker-track');
  const runs = Array.from(track.querySelectorAll('.lu-ticker-seq'));
  const x = Number((/translateX\((-?[\d.]+)px\)/.exec(track.style.transform) || [0, NaN])[1]);
  return {
    x, transform: track.style.transform, runs: runs.length, runWidth: runs[0] ? runs[0].offsetWidth : 0,
    first: runs[0] ? Array.from(runs[0].children, (c) => (c.classList.contains('lu-ticker-separator') ? '|' : c.textContent)) : [],
    padding: runs[0] ? runs[0].style.paddingRight : '',
  };
});
const setItems = (v) => page.evaluate((x) => { document.getElementById('t').Items = x; }, v);
const call = (m) => page.evaluate((x) => document.getElementById('t')[x](), m);

test('seams: a separator and the gap, or loop-gap without a separator', async (t) => {
  const CASES = [
    ['separator="•" gap="30"', ['A', '|', 'B', '|'], '30px'],
    ['separator="•" gap="30" loop-gap="200"', ['A', '|', 'B'], '200px'],
    ['gap="30"', ['A', 'B'], '30px'],
  ];
  for (const [attrs, first, padding] of CASES) {
    await t.test(attrs, async () => {
      await stage(page, TICKER(attrs));
      await setItems(['A', 'B']);
      const v = await view();
      assert.deepEqual([v.first, v.padding], [first, padding]);
    });
  }
});

test('the run and its copies fill the element once more and wrap without a jump', async () => {
  await stage(page, TICKER('speed="100" gap="20" separator="-"'));
  await setItems([{ Name: 'Alpha' }, { Title: 'Beta' }, 'Gamma']);
  let v = await view();
  assert.deepEqual(v.first, ['Alpha', '|', 'Beta', '|', 'Gamma', '|']);
  assert.equal(v.runs, 1 + Math.ceil(400 / v.runWidth));
  assert.equal(v.x, 400, v.transform);
  await page.clock.runFor(1000);
  v = await view();
  // Up to a frame is lost at the start (its time counts 0) and one at the end.
  assert.ok(Math.abs(v.x - 300) <= 4, `x ${v.x}`);
  // Past one run the offset goes back by the run's size.
  const runWidth = v.runWidth;
  await page.clock.runFor(Math.ceil(((400 + runWidth) / 100) * 1000));
  v = await view();
  assert.ok(v.x <= 0 && v.x > -runWidth, `x ${v.x} run ${runWidth}`);
});

test('up: a roll from the bottom in a column', async () => {
  await stage(page, '<lu-ticker id="t" style="width: 400px; height: 100px" direction="up" speed="50" gap="10"></lu-ticker>');
  await setItems(['One', 'Two']);
  const start = await page.evaluate(() => {
    const track = document.querySelector('#t .lu-ticker-track');
    return [track.style.transform, getComputedStyle(track.firstElementChild).flexDirection, track.firstElementChild.style.paddingBottom];
  });
  assert.deepEqual(start, ['translateY(100px)', 'column', '10px']);
  await page.clock.runFor(1020);
  const y = await page.evaluate(() => Number(/translateY\((-?[\d.]+)px\)/.exec(document.querySelector('#t .lu-ticker-track').style.transform)[1]));
  assert.ok(Math.abs(y - 50) <= 1, `y ${y}`);
});

test('once: finished once when its content has left; Start runs it again from the right edge', async () => {
  await reset();
  await stage(page, TICKER('once speed="400"'));
  await setItems(['Only']);
  let v = await view();
  assert.equal(v.runs, 1);
  await page.clock.runFor(Math.ceil(((400 + v.runWidth) / 400) * 1000) + 300);
  assert.deepEqual(await finished(page), ['t']);
  await page.clock.runFor(2000);
  assert.deepEqual(await finished(page), ['t']);
  await call('Start');
  await page.clock.runFor(20);
  v = await view();
  assert.ok(v.x >= 390, `x ${v.x}`);
});

test('Stop goes back to the start, Pause stays, Resume goes on', async () => {
  await stage(page, TICKER('speed="100"'));
  await setItems(['A long enough item']);
  await page.clock.runFor(500);
  await call('Pause');
  const paused = (await view()).x;
  await page.clock.runFor(1000);
  assert.equal((await view()).x, paused);
  await call('Resume');
  await page.clock.runFor(500);
  assert.ok((await view()).x < paused - 40);
  await call('Stop');
  assert.equal((await view()).x, 400);
});

test('new items while running wait for the seam', async () => {
  await stage(page, TICKER('speed="200" gap="10"'));
  await setItems(['First']);
  await page.clock.runFor(200);
  await setItems(['Second']);
  assert.equal((await view()).first[0], 'First');
  const v = await view();
  await page.clock.runFor(Math.ceil(((400 + v.runWidth) / 200) * 1000));
  assert.equal((await view()).first[0], 'Second');
});

test('a run without a size makes no copies and stands until it has one', async () => {
  await stage(page, TICKER('speed="100" gap="0"', '<template><span data-bind="Name" class="cell"></span></template>'));
  await page.evaluate(() => { document.getElementById('t').style.fontSize = '0'; });
  await setItems([{ Name: '' }]);
  await page.clock.runFor(500);
  let v = await view();
  assert.deepEqual([v.runs, v.x], [1, 400]);
  await page.evaluate(() => { document.getElementById('t').style.fontSize = '20px'; });
  await setItems([{ Name: 'Now there' }]);
  await page.clock.runFor(1000);
  v = await view();
  assert.ok(v.runs > 1 && v.x < 400, JSON.stringify(v));
});

test('own content runs when there are no items; a binding equal to the last does nothing', async () => {
  await stage(page, TICKER('items="News" paused', 'Breaking'));
  let v = await view();
  assert.deepEqual(v.first, ['Breaking']);
  await page.evaluate(() => tessel._update({ local: { News: ['One'] } }));
  v = await view();
  assert.deepEqual(v.first, ['One']);
  await page.evaluate(() => { document.querySelector('#t .lu-ticker-seq span').mark = 1; });
  await page.evaluate(() => tessel._update({ local: { News: ['One'] } }));
  assert.equal(await page.evaluate(() => document.querySelector('#t .lu-ticker-seq span').mark), 1);
});
