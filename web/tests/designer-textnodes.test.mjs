// Texts and comments between elements in Chromium over a temporary project of
// the real program: selected in the Elements tree, edited in Properties.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, sceneFile, projectFile, box, text, until } from './fixtures/designer-page/page.mjs';

let t;
before(async () => { t = await pageEnv(); });
after(async () => t?.close());

const abs = { position: 'absolute', left: '100px', top: '100px', width: '400px', height: '200px' };
// A box holding a text, an element, a text and a comment, in that order.
const BODY = [box('g', 'Panel', abs, [
  text('t1', 'Before '), box('a', 'Inner', {}, [text('at', 'inner')]), text('t2', ' After'), { id: 'c1', comment: ' note ' },
])];

let last = null;
async function open() {
  await last?.context().close().catch(() => {});
  t.reset({ 'designer/project.json': projectFile(), 'styles.css': '', 'designer/scenes/Card.json': sceneFile('Card', BODY) });
  const page = await t.designer();
  last = page;
  await t.drawn(page);
  await page.evaluate(() => window.dzDock.show('objects'));
  return page;
}
const tree = '.dz-panel-objects';
const props = '.dz-panel-properties';
const row = (page, id) => page.locator(`${tree} .dz-layer[data-id="${id}"]`);
const leafOf = (page, id) => page.evaluate((i) => m.state.findAnyNode(i)?.node ?? null, id);
const undoSteps = (page) => page.evaluate(() => m.state.state.undo.length);
const savedPanel = async (test) => until(() => {
  const s = t.env.read('designer/scenes/Card.json');
  const doc = s && JSON.parse(s);
  return doc && test(doc.body[0].children) && doc.body[0].children;
}, 'the saved scene');
const blurAndUndo = async (page) => {
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('Control+z');
};

test('the tree shows texts and comments muted in their place; a click selects one', async () => {
  const page = await open();
  const rows = await page.locator(`${tree} .dz-layer`).evaluateAll((els) => els.map((e) => [e.dataset.id, e.classList.contains('dz-layer-muted')]));
  assert.deepEqual(rows, [['g', false], ['t1', true], ['a', false], ['t2', true], ['c1', true]], 'in document order; a text alone in its element has no row');
  await row(page, 't2').click({ modifiers: ['Shift'] });
  assert.deepEqual(await page.evaluate(() => m.state.state.selection), { main: 't2', ids: ['t2'] }, 'a text is selected alone');
  assert.equal(await row(page, 't2').evaluate((e) => e.classList.contains('selected')), true);
  assert.equal(await page.evaluate(() => m.state.findNode('t2')), null, 'element lookups still find only elements');
  assert.deepEqual(page.errors, []);
});

test('a text edited in Properties: one undo step, the canvas follows, Ctrl+S saves it, Ctrl+Z takes it back', async () => {
  const page = await open();
  await row(page, 't2').click();
  assert.equal(await page.locator(`${props} .dz-sec-title`).first().textContent(), 'Text');
  const area = page.locator(`${props} textarea.dz-text`);
  assert.equal(await area.inputValue(), ' After');
  const steps = await undoSteps(page);
  await area.fill('');
  assert.equal(await row(page, 't2').count(), 1, 'an emptied text keeps its row while selected');
  await area.pressSequentially(' Later');
  assert.equal((await leafOf(page, 't2')).text, ' Later');
  assert.equal(await undoSteps(page), steps + 1, 'the keys merge into one step');
  assert.equal(await area.evaluate((el) => el.isConnected && document.activeElement === el), true, 'typing keeps the field');
  await t.drawn(page);
  assert.equal(await page.evaluate(() => m.canvas.elementOf('g').textContent), 'Before inner Later');

  await page.keyboard.press('Control+s');
  const kids = await savedPanel((k) => k[2]?.text === ' Later');
  assert.deepEqual(kids.map((c) => c.id), ['t1', 'a', 't2', 'c1'], 'the text stays in its place');

  await blurAndUndo(page);
  assert.equal((await leafOf(page, 't2')).text, ' After');
  assert.equal(await page.locator(`${props} textarea.dz-text`).inputValue(), ' After', 'Properties shows the text again');
  await t.drawn(page);
  assert.equal(await page.evaluate(() => m.canvas.elementOf('g').textContent), 'Before inner After');
  assert.deepEqual(page.errors, []);
});

test('a comment edited in Properties cannot end itself early; saved and undone like a text', async () => {
  const page = await open();
  await row(page, 'c1').click();
  assert.equal(await page.locator(`${props} .dz-sec-title`).first().textContent(), 'Comment');
  const area = page.locator(`${props} textarea.dz-comment`);
  assert.equal(await area.inputValue(), ' note ');
  const steps = await undoSteps(page);
  await area.fill('');
  await area.pressSequentially('cue --> shown');
  assert.equal((await leafOf(page, 'c1')).comment, 'cue - -> shown');
  assert.equal(await area.inputValue(), 'cue - -> shown', 'the field shows what is kept');
  assert.equal(await undoSteps(page), steps + 1);
  await t.drawn(page);
  const canvas = await page.evaluate(() => {
    const g = m.canvas.elementOf('g');
    return { text: g.textContent, comments: [...g.childNodes].filter((c) => c.nodeType === 8).map((c) => c.data) };
  });
  assert.equal(canvas.text, 'Before inner After', 'nothing of the comment is drawn');
  assert.deepEqual(canvas.comments, ['cue - -> shown']);

  for (const [typed, kept] of [['>x', ' >x'], ['->x', ' ->x'], ['a--!>b', 'a- -!>b'], ['a -- b', 'a -- b']]) {
    await area.fill(typed);
    assert.equal((await leafOf(page, 'c1')).comment, kept, typed);
  }
  await area.fill('cue');
  await page.keyboard.press('Control+s');
  await savedPanel((k) => k[3]?.comment === 'cue');
  // The fills above are steps of their own when more than a second apart
  // (a loaded machine): every step since the start is taken back.
  await page.evaluate(() => document.activeElement?.blur());
  for (let n = (await undoSteps(page)) - steps; n > 0; n--) await page.keyboard.press('Control+z');
  assert.equal((await leafOf(page, 'c1')).comment, ' note ');
  assert.deepEqual(page.errors, []);
});

test('element commands leave a selected text alone; its own Delete removes it in one step', async () => {
  const page = await open();
  await row(page, 't1').click();
  const before = await page.evaluate(() => JSON.stringify(m.state.currentDoc().body));
  for (const key of ['Delete', 'Control+d', 'ArrowRight', 'Alt+ArrowDown']) await page.keyboard.press(key);
  await page.evaluate(async () => {
    m.commands.wrapSelection(false);
    m.commands.moveSelection(1);
    m.canvas.groupSelection({ panel: true });
    m.canvas.ungroupSelection();
    m.canvas.makeStack();
    m.canvas.align('left');
    await m.commands.makeComponent('Part');
  });
  await row(page, 't1').click({ button: 'right' });
  assert.equal(await page.evaluate(() => JSON.stringify(m.state.currentDoc().body)), before, 'nothing changed');
  assert.equal(await page.evaluate(() => m.state.state.selection.main), 't1');
  assert.equal(await page.locator(`${props} textarea.dz-text`).inputValue(), 'Before ');

  const steps = await undoSteps(page);
  await page.locator(`${props} button.dz-leaf-delete`).click();
  assert.equal(await leafOf(page, 't1'), null);
  assert.equal(await undoSteps(page), steps + 1);
  assert.equal(await page.evaluate(() => m.state.state.selection.main), 'g', 'its element is selected');
  await page.keyboard.press('Control+z');
  assert.equal((await leafOf(page, 't1')).text, 'Before ');
  assert.deepEqual(page.errors, []);
});
