// The designer's Properties tab in Chromium over a temporary project of the
// real program: fields edit the selected element and the canvas follows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, sceneFile, projectFile, box, text, until } from './fixtures/designer-page/page.mjs';

let t;
before(async () => { t = await pageEnv(); });
after(async () => t?.close());

const STYLES = ':root { --accent: #ff0000; }\n.title { color: rgb(12, 34, 56); }\n';
const abs = (left, top, more = {}) => ({ position: 'absolute', left, top, width: '200px', height: '100px', ...more });

// The page of the test before is closed first: its lock beat and saves write
// into the folder that is being replaced.
let last = null;
async function open(body, { storage = {}, files = {} } = {}) {
  await last?.context().close().catch(() => {});
  t.reset({
    'designer/project.json': projectFile(), 'styles.css': STYLES, 'designer/drafts/styles.css': STYLES,
    'designer/scenes/Card.json': sceneFile('Card', body), ...files,
  });
  const page = await t.designer({ storage });
  last = page;
  await t.drawn(page);
  return page;
}
const props = '.dz-panel-properties';
async function selectIds(page, ids) {
  await page.evaluate((list) => {
    m.state.select(list[0]);
    for (const id of list.slice(1)) m.state.toggleSelect(id);
  }, ids);
}
const styleOf = (page, id) => page.evaluate((i) => ({ ...m.state.findNode(i).node.style }), id);
const canvasStyle = (page, id, prop) => page.evaluate(([i, p]) => m.canvas.computedOf(i)?.getPropertyValue(p), [id, prop]);
const fieldInput = (page, prop) => page.locator(`${props} .dz-field[data-prop="${prop}"] input.dz-style-input`).first();

test('the Properties tab edits name, text and style; the canvas follows and Ctrl+S saves it', async () => {
  const page = await open([box('a', 'Score', abs('100px', '100px', { 'font-size': '20px' }), [text('at', 'Old')])], { storage: { 'dz-props-view': 'all' } });
  await selectIds(page, ['a']);
  const name = page.locator(`${props} input.dz-name`);
  await name.fill('');
  await name.pressSequentially('Home Score');
  assert.equal(await page.evaluate(() => m.state.findNode('a').node.name), 'HomeScore', 'white space is removed from a name');

  await page.locator(`${props} textarea.dz-text`).fill('New text');
  await fieldInput(page, 'font-size').fill('40px');
  await t.drawn(page);
  assert.equal(await page.evaluate(() => m.canvas.elementOf('a')?.textContent), 'New text');
  assert.equal(await canvasStyle(page, 'a', 'font-size'), '40px');
  assert.equal(await name.evaluate((el) => el.isConnected), true, 'typing does not rebuild the panel away');

  await fieldInput(page, 'font-size').focus();
  await page.keyboard.press('Control+s');
  await until(() => /"HomeScore"/.test(t.env.read('designer/scenes/Card.json') || ''), 'the saved scene');
  const saved = JSON.parse(t.env.read('designer/scenes/Card.json'));
  assert.equal(saved.body[0].style['font-size'], '40px');
  assert.deepEqual(saved.body[0].children.map((c) => c.text), ['New text']);
  assert.deepEqual(page.errors, []);
});

test('a colour field without an own colour shows the computed colour as a placeholder and stays empty', async () => {
  const page = await open([{ ...box('a', 'Title', abs('100px', '100px'), [text('at', 'T')]), classes: ['title'] }], { storage: { 'dz-props-view': 'all' } });
  await selectIds(page, ['a']);
  const color = fieldInput(page, 'color');
  assert.equal(await color.getAttribute('placeholder'), 'rgb(12, 34, 56)');
  assert.equal(await color.inputValue(), '');
  assert.match(await page.locator(`${props} .dz-field[data-prop="color"]`).textContent(), /◇ \.title/, 'the class it comes from');
  // Drawn again (another edit), it is still empty and nothing of its own was written.
  await page.evaluate(() => m.state.edit(() => { m.state.findNode('a').node.style.top = '120px'; }));
  assert.equal(await fieldInput(page, 'color').inputValue(), '');
  assert.equal('color' in await styleOf(page, 'a'), false);
});

test('Fill along a stack takes the room left: flex 1 1 0, min size 0 and no fixed size', async () => {
  for (const [direction, size] of [['row', 'width'], ['column', 'height']]) {
    const page = await open([box('s', 'Stack', abs('100px', '100px', { display: 'flex', 'flex-direction': direction, width: '600px', height: '300px' }), [
      box('c', 'Cell', { [size]: '120px' }, [text('ct', 'A')]), box('d', 'Other', {}, [text('dt', 'B')]),
    ])], { storage: { 'dz-props-view': 'all' } });
    await selectIds(page, ['c']);
    await page.locator(`${props} .dz-sec[data-title="In the stack"]`).evaluate((d) => { d.open = true; });
    await page.locator(`${props} .dz-sec[data-title="In the stack"] button[data-value="fill"]`).first().click();
    const s = await styleOf(page, 'c');
    assert.equal(s.flex, '1 1 0', direction);
    assert.equal(s[`min-${size}`], '0', direction);
    assert.equal(size in s, false, `${direction}: the ${size} is removed`);
    await t.drawn(page);
    const w = await page.evaluate(([sz]) => m.canvas.frameRect('c')[sz], [size]);
    assert.ok(w > 150, `${direction}: it grew to the room left (${w})`);
  }
});

test('two selected with different font sizes show mixed; 40px sets both in one undo step', async () => {
  const page = await open([
    box('a', 'A', abs('100px', '100px', { 'font-size': '20px' }), [text('at', 'A')]),
    box('b', 'B', abs('400px', '100px', { 'font-size': '30px' }), [text('bt', 'B')]),
  ]);
  await selectIds(page, ['a', 'b']);
  const size = page.locator(`${props} .dz-field[data-prop="font-size"] input`);
  assert.equal(await size.getAttribute('placeholder'), '(mixed)');
  assert.equal(await size.inputValue(), '');
  const steps = await page.evaluate(() => m.state.state.undo.length);
  await size.pressSequentially('40px');
  assert.deepEqual([(await styleOf(page, 'a'))['font-size'], (await styleOf(page, 'b'))['font-size']], ['40px', '40px']);
  assert.equal(await page.evaluate(() => m.state.state.undo.length), steps + 1, 'one undo step for all keys and both elements');
  await page.evaluate(() => m.state.undo());
  assert.deepEqual([(await styleOf(page, 'a'))['font-size'], (await styleOf(page, 'b'))['font-size']], ['20px', '30px']);
});

test('+ Attribute refuses a name with a quote or a blank and says why; a good one is stored lower case', async () => {
  const page = await open([box('a', 'Box', abs('100px', '100px'), [text('at', 'A')])], { storage: { 'dz-props-view': 'all' } });
  for (const [typed, stored] of [['bad"name', null], ['data role', null], ['1st', null], ['Data-Role', 'data-role']]) {
    await selectIds(page, ['a']);
    await page.locator(`${props} .dz-sec[data-title="Attributes"]`).evaluate((d) => { d.open = true; });
    await page.locator(`${props} button.dz-add-attr`).click();
    await page.locator('.dz-ask-input').fill(typed);
    await page.locator('.dz-ask-ok').click();
    const r = await page.evaluate(() => ({ attrs: Object.keys(m.state.findNode('a').node.attrs || {}), status: m.state.statusLine }));
    if (stored) assert.deepEqual(r.attrs, [stored], typed);
    else {
      assert.deepEqual(r.attrs, [], typed);
      assert.equal(r.status.kind, 'error', typed);
      assert.match(r.status.text, /is no attribute name/, typed);
    }
  }
  await t.drawn(page);
  assert.equal(await page.evaluate(() => m.canvas.elementOf('a').hasAttribute('data-role')), true);
});

test('Simple view hides the fields of All, keeps own values and searching finds every field', async () => {
  const page = await open([box('a', 'Box', abs('100px', '100px', { 'letter-spacing': '2px' }), [text('at', 'A')])]);
  await selectIds(page, ['a']);
  const visible = (prop) => page.locator(`${props} .dz-field[data-prop="${prop}"]`).first().isVisible();
  const openAll = () => page.locator(`${props} details.dz-sec`).evaluateAll((ds) => ds.forEach((d) => { d.open = true; }));
  await openAll();
  assert.equal(await visible('font-size'), true, 'a Simple field');
  assert.equal(await visible('letter-spacing'), true, 'a field with an own value');
  assert.equal(await visible('text-transform'), false, 'only in All');
  await page.locator(`${props} .dz-panel-search`).fill('transform');
  assert.equal(await visible('text-transform'), true, 'the search shows all fields');
  await page.locator(`${props} .dz-panel-search`).fill('');
  await page.locator(`${props} button[data-view="all"]`).click();
  assert.equal(await page.evaluate(() => localStorage.getItem('dz-props-view')), 'all');
  await openAll();
  assert.equal(await visible('text-transform'), true);
});

test('the data binding: the format preview goes through the layout\'s format function', async () => {
  const page = await open([{ ...box('a', 'Pct', abs('100px', '100px'), [text('at', 'x')]), attrs: { 'data-bind': 'Share', 'data-format': '0%' } }]);
  await page.evaluate(() => m.state.edit(() => { m.state.currentDoc().sample = { local: { Share: 0.25 } }; }));
  await t.drawn(page);
  await selectIds(page, ['a']);
  await page.locator(`${props} .dz-sec[data-title="Data binding"]`).evaluate((d) => { d.open = true; });
  assert.equal(await page.locator(`${props} .dz-format-preview`).textContent(), '0.25 → 25%');
  await page.locator(`${props} input.dz-format`).fill('0.0');
  const want = await page.evaluate(() => m.canvas.frameWindow().tessel.format(0.25, '0.0'));
  assert.notEqual(want, '0.25');
  assert.equal(await page.locator(`${props} .dz-format-preview`).textContent(), `0.25 → ${want}`);
});

test('the quick bar: font size steps of 1 and 10 kept within 4 to 999 px; below the element near the frame\'s top; gone for several', async () => {
  const page = await open([
    box('a', 'Big', abs('100px', '400px', { 'font-size': '995px' }), [text('at', 'A')]),
    box('b', 'Top', abs('100px', '0px', { 'font-size': '5px' }), [text('bt', 'B')]),
  ]);
  const bar = page.locator('.dz-quickbar');
  const step = async (id, label, shift) => {
    await bar.locator(`button[title^="${label}"]`).click({ modifiers: shift ? ['Shift'] : [] });
    return (await styleOf(page, id))['font-size'];
  };
  await selectIds(page, ['a']);
  assert.equal(await bar.isVisible(), true);
  assert.equal(await bar.locator('.dz-quick-name').textContent(), 'Big');
  assert.equal(await step('a', 'Larger', false), '996px');
  assert.equal(await step('a', 'Larger', true), '999px');
  const above = await page.evaluate(() => {
    const q = document.querySelector('.dz-quickbar').getBoundingClientRect();
    return q.bottom <= document.querySelector('.dz-sel').getBoundingClientRect().top;
  });
  assert.equal(above, true, 'above the selection');
  await selectIds(page, ['b']);
  assert.equal(await step('b', 'Smaller', true), '4px');
  const below = await page.evaluate(() => {
    const q = document.querySelector('.dz-quickbar').getBoundingClientRect();
    return q.top >= document.querySelector('.dz-sel').getBoundingClientRect().bottom;
  });
  assert.equal(below, true, 'below an element at the frame\'s top');
  await selectIds(page, ['a', 'b']);
  assert.equal(await bar.isVisible(), false);
});

test('Animation: a preset\'s timing in seconds, (none) removes preset and timing, Stays moves in over data-keep seconds', async () => {
  const page = await open([box('a', 'Box', abs('100px', '100px'), [text('at', 'A')])], { storage: { 'dz-props-view': 'all' } });
  await selectIds(page, ['a']);
  const sec = page.locator(`${props} .dz-sec[data-title="Animation"]`);
  await sec.evaluate((d) => { d.open = true; });
  const input = (label) => sec.locator(`.dz-field[data-label="${label}"] input`).first();
  await sec.locator('.dz-field[data-label="In"] select').selectOption('slide-up');
  await input('In duration').fill('0.8');
  await input('In delay').fill('-1');
  let n = await page.evaluate(() => m.state.findNode('a').node);
  assert.equal(n.attrs['data-in'], 'slide-up');
  assert.equal(n.style['--in-dur'], '0.8s');
  assert.equal('--in-delay' in n.style, false, 'a negative delay is not taken');
  await sec.locator('.dz-field[data-label="In"] select').selectOption('');
  n = await page.evaluate(() => m.state.findNode('a').node);
  assert.equal('data-in' in n.attrs, false);
  assert.equal('--in-dur' in n.style, false, 'the timing goes with the preset');

  await page.locator(`${props} .dz-sec[data-title="Animation"] .dz-field[data-label="Stays"] input`).check();
  await page.locator(`${props} .dz-sec[data-title="Animation"] .dz-field[data-label="moves in"] input`).fill('1.5');
  n = await page.evaluate(() => m.state.findNode('a').node);
  assert.equal(n.attrs['data-keep'], '1.5');
});

test('the data-path picker: paths relative to a list row, filtered by typing, picked with the arrows and Enter', async () => {
  const row = box('r', 'RowName', {}, [text('rt', 'N')]);
  const page = await open([
    box('title', 'Title', abs('100px', '100px'), [text('tt', 'T')]),
    { id: 'l', tag: 'lu-items', name: 'List', classes: [], attrs: { items: 'Rows' }, style: {}, children: [
      { id: 'tp', tag: 'template', classes: [], attrs: {}, style: {}, children: [row] }] },
  ]);
  await page.evaluate(() => m.state.edit(() => { m.state.currentDoc().sample = { local: { Heading: 'Results', Rows: [{ Name: 'Ann', Rank: 1 }] } }; }));
  const pathsOf = async (id) => {
    await selectIds(page, [id]);
    const input = page.locator(`${props} .dz-field[data-label="Text / source"] input.dz-path`);
    await input.focus();
    return { input, paths: await page.locator(`${props} .dz-path-item`).evaluateAll((l) => l.map((e) => e.dataset.path)) };
  };
  const top = await pathsOf('title');
  assert.deepEqual(top.paths.sort(), ['Heading', 'Rows'], 'a row\'s fields are out of reach outside the list');
  const inRow = await pathsOf('r');
  assert.deepEqual(inRow.paths.slice(0, 2).sort(), ['Name', 'Rank'], 'the row\'s item first, relative to it');
  assert.ok(inRow.paths.includes('Local.Heading'), 'the local data from inside a row');
  const listed = () => page.locator(`${props} .dz-path-item`).evaluateAll((l) => l.map((e) => e.dataset.path));
  await inRow.input.pressSequentially('ann');
  assert.deepEqual(await listed(), ['Name'], 'matches the sample value too');
  await inRow.input.fill('');
  assert.deepEqual(await listed(), inRow.paths);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => m.state.findNode('r').node.attrs['data-bind']), 'Rank');
  assert.equal(await page.locator(`${props} .dz-path-list`).count(), 0, 'the list closes on a pick');
});

test('Ctrl+F in the panel goes to its search; a section\'s title shows it whole', async () => {
  const page = await open([box('a', 'Box', abs('100px', '100px'), [text('at', 'A')])]);
  await selectIds(page, ['a']);
  await page.locator(`${props} input.dz-name`).focus();
  await page.keyboard.press('Control+f');
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('dz-panel-search')), true);
  await page.keyboard.type('fill & border');
  const shown = await page.locator(`${props} .dz-sec[data-title="Fill & border"] .dz-field`).evaluateAll((l) => l.map((f) => f.offsetParent !== null));
  assert.ok(shown.length >= 4 && shown.every(Boolean), 'every field of the section');
  assert.equal(await page.locator(`${props} .dz-sec[data-title="Position & size"]`).isVisible(), false);
});

test('a data field dropped onto a style field: through its resource, or a new resource with the current value', async () => {
  const page = await open([
    box('a', 'Tag', abs('100px', '100px', { background: 'var(--accent)' }), [text('at', 'A')]),
    box('b', 'Box', abs('400px', '100px', { color: 'rgb(1, 2, 3)' }), [text('bt', 'B')]),
  ], { storage: { 'dz-props-view': 'all' } });
  const drop = (id, prop, path) => page.evaluate(async ([i, p, f]) => {
    m.state.select(i);
    const dt = new DataTransfer();
    dt.setData('application/x-dz-field', JSON.stringify({ path: f, kind: 'value' }));
    document.querySelector(`.dz-panel-properties .dz-field[data-prop="${p}"]`).dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    const n = m.state.findNode(i).node;
    return { style: n.style[p], attrs: n.attrs, sheet: m.state.state.stylesheet.text };
  }, [id, prop, path]);
  const a = await drop('a', 'background', 'TeamColour');
  assert.equal(a.style, 'var(--accent)');
  assert.equal(a.attrs['data-var-accent'], 'TeamColour');
  const b = await drop('b', 'color', 'Ink');
  assert.equal(b.style, 'var(--box-color)');
  assert.equal(b.attrs['data-var-box-color'], 'Ink');
  assert.match(b.sheet, /--box-color:\s*rgb\(1, 2, 3\)/);
});

test('a script element: its code applied when the editor is left, and none of the sections of drawn elements', async () => {
  const page = await open([{ id: 'sc', tag: 'script', classes: [], attrs: {}, style: {}, children: [text('sct', 'let a = 1;')] }], { storage: { 'dz-props-view': 'all' } });
  await selectIds(page, ['sc']);
  const sections = await page.locator(`${props} details.dz-sec`).evaluateAll((l) => l.map((d) => d.dataset.key));
  assert.deepEqual(sections, ['Element', 'Attributes', 'Actions']);
  const code = page.locator(`${props} .dz-field[data-label="Code"] textarea`);
  await code.fill('let a = 2;');
  assert.equal(await page.evaluate(() => m.state.findNode('sc').node.children[0].text), 'let a = 1;', 'not while typing');
  await code.blur();
  assert.equal(await page.evaluate(() => m.state.findNode('sc').node.children.map((c) => c.text).join('')), 'let a = 2;');
});

test('Tag: a plain element takes another plain tag keeping its content; a dash is refused and says why', async () => {
  const page = await open([box('a', 'Box', abs('100px', '100px', { color: 'red' }), [text('at', 'A')])], { storage: { 'dz-props-view': 'all' } });
  for (const [typed, tag, error] of [['H1', 'h1', false], ['my-el', 'h1', true], ['1p', 'h1', true]]) {
    await selectIds(page, ['a']);
    const input = page.locator(`${props} input.dz-tag`);
    await input.fill(typed);
    await input.press('Enter');
    const n = await page.evaluate(() => m.state.findNode('a').node);
    assert.equal(n.tag, tag, typed);
    assert.deepEqual([n.style.color, n.children[0].text], ['red', 'A'], typed);
    if (error) assert.match(await page.locator(`${props} .dz-field[data-label="Tag"] .dz-error`).textContent(), /A tag of plain HTML/, typed);
  }
});

test('Overrides of an instance: per named part, empty values removed and empty overrides dropped', async () => {
  const comp = JSON.stringify({ format: 'lumora-designer-component', version: 1, name: 'Card', sample: { local: {} }, root: {
    id: 'cr', tag: 'div', classes: [], attrs: {}, style: {}, children: [
      { id: 'cn', tag: 'div', name: 'Label', classes: [], attrs: {}, style: {}, children: [{ id: 'cnt', text: 'Name' }] }] } });
  const page = await open([{ id: 'i', component: 'Card', name: 'Use', style: { position: 'absolute', left: '10px', top: '10px' } }],
    { files: { 'designer/components/Card.json': comp } });
  await selectIds(page, ['i']);
  const textField = page.locator(`${props} .dz-override[data-part="Label"] .dz-field[data-label="Label text"] input`);
  assert.equal(await textField.getAttribute('placeholder'), 'Name', 'the component\'s text');
  await textField.fill('Anna');
  const colour = page.locator(`${props} .dz-override[data-part="Label"] .dz-field[data-label="Label color"] input`);
  await colour.fill('var(--accent)');
  assert.deepEqual(await page.evaluate(() => m.state.findNode('i').node.overrides), { Label: { text: 'Anna', style: { color: 'var(--accent)' } } });
  await textField.fill('');
  await colour.fill('');
  assert.equal(await page.evaluate(() => 'overrides' in m.state.findNode('i').node), false);
});
