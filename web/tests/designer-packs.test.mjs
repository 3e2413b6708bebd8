// Animation packs and easings in the Animation section of Properties, used
// through the designer page over a temporary project of the real program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, sceneFile, projectFile, box, text, until } from './fixtures/designer-page/page.mjs';

let t;
before(async () => { t = await pageEnv(); });
after(async () => t?.close());

const STYLES = ':root { --accent: #ff0000; }\n';
const props = '.dz-panel-properties';
const bar = (parts = 3) => box('bar', 'Bar', { position: 'absolute', left: '100px', top: '100px', width: '900px', height: '120px', background: '#345' },
  Array.from({ length: parts }, (_, i) => box(`p${i}`, `Part${i}`, {}, [text(`p${i}t`, `Part ${i}`)])));

let last = null;
async function open(body) {
  await last?.context().close().catch(() => {});
  t.reset({
    'designer/project.json': projectFile(), 'styles.css': STYLES, 'designer/drafts/styles.css': STYLES,
    'designer/scenes/Card.json': sceneFile('Card', body),
  });
  const page = await t.designer({ storage: { 'dz-props-view': 'all' } });
  last = page;
  await t.drawn(page);
  return page;
}
const selectId = (page, id) => page.evaluate((i) => m.state.select(i), id);
const undoCount = (page) => page.evaluate(() => m.state.state.undo.length);
const timing = (page, ids) => page.evaluate((list) => list.map((id) => {
  const n = m.state.findNode(id).node;
  return [n.attrs['data-in'] ?? null, n.style['--in-delay'] ?? null, n.attrs['data-out'] ?? null, n.style['--out-delay'] ?? null];
}), ids);
async function openAnimation(page) {
  const sec = page.locator(`${props} details.dz-sec[data-title="Animation"]`);
  if (!(await sec.evaluate((d) => d.open))) await sec.locator(':scope > summary').click();
}
async function choose(page, selector, label) {
  await page.locator(selector).evaluate((el) => el.scrollIntoView({ block: 'start' }));
  await page.locator(selector).click();
  await page.locator('.combo-box .combo-item').filter({ hasText: label }).first().click();
}
async function typeInto(locator, value) {
  await locator.click();
  await locator.press('Control+a');
  await locator.pressSequentially(value);
}

test('the packs are labelled with their presets; one plays its In on the canvas; the stagger alone is one undo step', async () => {
  const page = await open([bar(3)]);
  await selectId(page, 'bar');
  await openAnimation(page);
  const labels = await page.locator(`${props} select.dz-pack option`).allTextContents();
  assert.deepEqual(labels.slice(1), [
    'The bar wipes in, then its texts slide in (Wipe → + Slide left)', 'The bar wipes in, then its texts fade in (Wipe → + Fade)',
    'The box wipes down, then its parts rise (Wipe ↓ + Slide up)', 'The parts rise one after another (Slide up)',
    'The parts slide in one after another (Slide left)', 'The parts pop in one after another (Pop)', 'The box fades in, then its parts (Fade + Fade)',
    'None (no In / Out for the box and its parts)',
  ]);
  const stagger = page.locator(`${props} input.dz-pack-stagger`);
  assert.equal(await stagger.inputValue(), '3', 'no parts with presets yet');

  await choose(page, `${props} select.dz-pack`, 'The bar wipes in, then its texts slide in');
  assert.deepEqual(await timing(page, ['bar', 'p0', 'p1', 'p2']), [
    ['wipe-right', null, 'wipe-right', '0.12s'],
    ['slide-left', '0.12s', 'slide-left', '0.08s'], ['slide-left', '0.18s', 'slide-left', '0.04s'], ['slide-left', '0.24s', 'slide-left', null],
  ]);
  assert.equal(await page.evaluate(() => m.state.statusLine.text), 'The bar wipes in, then its texts slide in - ▶ In / Out plays it, Undo takes it back');
  await until(() => page.evaluate(() => m.canvas.isPlaying() && m.canvas.frameWindow()?.document.documentElement.classList.contains('lu-in')),
    'the canvas playing the In', 3000);
  const played = await page.evaluate(() => m.canvas.frameWindow().document.getAnimations().map((a) => a.animationName).sort());
  assert.ok(played.includes('dz-in-wipe-right') && played.includes('dz-in-slide-left'), played.join());

  const steps = await undoCount(page);
  await typeInto(stagger, '10');
  assert.deepEqual(await timing(page, ['bar', 'p0', 'p1', 'p2']), [
    ['wipe-right', null, 'wipe-right', '0.12s'],
    ['slide-left', '0.12s', 'slide-left', '0.08s'], ['slide-left', '0.32s', 'slide-left', '0.04s'], ['slide-left', '0.52s', 'slide-left', null],
  ], 'the first part keeps its delay, presets and outs stay');
  assert.equal(await undoCount(page), steps + 1, 'typing "10" is one undo step');
  assert.equal(await stagger.evaluate((el) => el === document.activeElement), true, 'the field keeps the focus');
  await page.evaluate(() => m.state.undo());
  assert.deepEqual((await timing(page, ['p0', 'p1', 'p2'])).map((x) => x[1]), ['0.12s', '0.18s', '0.24s']);
  await openAnimation(page);
  assert.equal(await page.locator(`${props} input.dz-pack-stagger`).inputValue(), '3', 'the frames between the first two parts');

  await choose(page, `${props} select.dz-pack`, 'None (no In / Out');
  assert.deepEqual(await timing(page, ['bar', 'p0', 'p1', 'p2']), Array(4).fill([null, null, null, null]));
  assert.deepEqual(page.errors, []);
});

test('the easing fields offer the preset easings; the default shows as the placeholder', async () => {
  const el = { ...box('a', 'Title', { position: 'absolute', left: '100px', top: '100px', '--in-ease': 'ease-in' }, [text('at', 'Hi')]) };
  el.attrs = { 'data-in': 'pop', 'data-out': 'fade', 'data-on-flash': 'flash' };
  const page = await open([el]);
  await selectId(page, 'a');
  await openAnimation(page);
  const field = (p) => page.locator(`${props} input.dz-ease[data-prop="${p}"]`);
  assert.deepEqual(await Promise.all(['--in-ease', '--out-ease', '--on-flash-ease'].map((p) => field(p).getAttribute('placeholder'))),
    ['overshoot (default)', 'ease-in (default)', 'ease-in-out (default)']);
  await field('--in-ease').evaluate((el) => el.scrollIntoView({ block: 'start' }));
  await field('--in-ease').click();
  await field('--in-ease').press('Control+a');
  await field('--in-ease').press('Backspace');
  const offered = await page.locator('.combo-box .combo-item').allTextContents();
  assert.deepEqual(offered, ['cubic-bezier(0.2, 0.8, 0.2, 1) — smooth', 'ease-out', 'ease-in', 'ease-in-out', 'linear', 'cubic-bezier(0.34, 1.56, 0.64, 1) — overshoot']);
  await page.locator('.combo-box .combo-item', { hasText: 'smooth' }).click();
  assert.equal(await page.evaluate(() => m.state.findNode('a').node.style['--in-ease']), 'cubic-bezier(0.2, 0.8, 0.2, 1)');
  await field('--out-ease').evaluate((el) => el.scrollIntoView({ block: 'start' }));
  await field('--out-ease').click();
  await field('--out-ease').press('ArrowDown');
  await page.locator('.combo-box .combo-item', { hasText: 'overshoot' }).click();
  assert.equal(await page.evaluate(() => m.state.findNode('a').node.style['--out-ease']), 'cubic-bezier(0.34, 1.56, 0.64, 1)');
  await t.drawn(page);
  assert.deepEqual(page.errors, []);
});
