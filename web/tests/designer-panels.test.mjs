// The designer's Elements tree and side panels (Data, Variables, Classes,
// Scene) in Chromium over a temporary project of the real program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, sceneFile, projectFile, box, text, until } from './fixtures/designer-page/page.mjs';

let t;
before(async () => { t = await pageEnv(); });
after(async () => t?.close());

const STYLES = ':root { --accent: #ff0000; --gap: 8px; }\n@keyframes pulse { from { opacity: 0.5; } to { opacity: 1; } }\n.pulsing { animation: pulse 2s infinite; }\n.card { color: #ffffff; padding: 8px; }\n';
const abs = (left, top, more = {}) => ({ position: 'absolute', left, top, width: '200px', height: '100px', ...more });
const panel = (key) => `.dz-panel-${key}`;

async function open(body, { more = {}, files = {}, storage = {}, project = {} } = {}) {
  t.reset({
    'designer/project.json': projectFile(project), 'styles.css': STYLES, 'designer/drafts/styles.css': STYLES,
    'designer/scenes/Card.json': sceneFile('Card', body, more), ...files,
  });
  const page = await t.designer({ storage });
  await t.drawn(page);
  return page;
}
const show = (page, key) => page.evaluate((k) => window.dzDock.show(k), key);
const statusText = (page) => page.evaluate(() => m.state.statusLine.text);
const saved = async (page, test) => {
  await page.keyboard.press('Control+s');
  return until(() => { const s = t.env.read('designer/scenes/Card.json'); const doc = s && JSON.parse(s); return doc && test(doc) && doc; }, 'the saved scene');
};
const layerRow = (page, id) => page.locator(`${panel('objects')} .dz-layer[data-id="${id}"]`);
const layerName = (page, id) => layerRow(page, id).locator(".dz-layer-name");

// A drop onto a row at a fraction of its height.
async function dropOn(page, fromId, toId, fraction) {
  const to = layerRow(page, toId);
  const b = await to.boundingBox();
  await layerRow(page, fromId).dragTo(to, { targetPosition: { x: b.width / 2, y: b.height * fraction } });
}
const order = (page) => page.evaluate(() => {
  const out = [];
  m.state.walkNodes((n, parent) => out.push(`${parent ? parent.id + '/' : ''}${n.id}`));
  return out;
});

test('Elements: click and Shift-click select, rows dragged before, into and after, saved on Ctrl+S', async () => {
  const page = await open([
    box('a', 'First', abs('10px', '10px'), [text('at', 'one')]),
    box('b', 'Group', abs('10px', '200px')),
    box('c', 'Last', abs('10px', '400px'), [text('ct', 'three')]),
  ]);
  await show(page, 'objects');
  await layerName(page, 'a').click();
  await layerName(page, 'c').click({ modifiers: ['Shift'] });
  assert.deepEqual(await page.evaluate(() => m.state.selectionIds()), ['a', 'c']);
  await layerName(page, 'b').click();
  assert.deepEqual(await page.evaluate(() => m.state.selectionIds()), ['b']);

  await dropOn(page, 'c', 'a', 0.1);
  assert.deepEqual(await order(page), ['c', 'a', 'b'], 'the upper part of a row is before it');
  await dropOn(page, 'a', 'b', 0.5);
  assert.deepEqual(await order(page), ['c', 'b', 'b/a'], 'the middle of a container is into it');
  await dropOn(page, 'b', 'c', 0.5);
  assert.deepEqual(await order(page), ['c', 'b', 'b/a'], 'the middle of a text element is after it');
  await dropOn(page, 'c', 'b', 0.9);
  assert.deepEqual(await order(page), ['b', 'b/a', 'c'], 'the lower part is after it');
  await layerName(page, 'c').click({ button: 'right' });
  assert.deepEqual(await page.evaluate(() => m.state.selectionIds()), ['c'], 'a right click selects the row');
  assert.match(await page.locator('.dz-object-menu').textContent(), /Duplicate.*Hide.*Lock.*Delete/s);
  await page.evaluate(() => document.body.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true })));
  assert.equal(await page.locator('.dz-object-menu').count(), 0);
  await layerRow(page, 'b').locator('.dz-layer-eye').click();
  const doc = await saved(page, (d) => d.body[0].id === 'b' && d.body[0].dz?.hidden);
  assert.deepEqual(doc.body.map((n) => n.id), ['b', 'c']);
  assert.equal(doc.body[0].children[0].id, 'a');
  assert.deepEqual(page.errors, []);
});

test('Elements: kinds kept in storage, search with the groups around, Animated from a class of the shared stylesheet', async () => {
  const page = await open([
    box('g', 'Panel', abs('10px', '10px'), [
      box('p', 'Pulse', { width: '50px', height: '50px' }),
      { ...box('n', 'Score', {}, [text('nt', '0')]), attrs: { 'data-bind': 'Home.Score' } },
    ]),
    { id: 'i', tag: 'img', name: 'Logo', classes: [], attrs: { src: 'logo.png' }, style: abs('300px', '10px'), children: [] },
    { ...box('k', 'Keyed', abs('600px', '10px')), attrs: { 'data-in': 'fade' } },
  ], { storage: { 'dz-layer-kind': 'images' } });
  await show(page, 'objects');
  const rows = () => page.locator(`${panel('objects')} .dz-layer[data-id]`).evaluateAll((els) => els.map((e) => e.dataset.id));
  assert.deepEqual(await rows(), ['i'], 'the stored kind is used');
  await page.selectOption(`${panel('objects')} .dz-tree-kind`, 'bound');
  assert.deepEqual(await rows(), ['g', 'n'], 'a hit shows with the group it is in');
  assert.equal(await page.evaluate(() => localStorage.getItem('dz-layer-kind')), 'bound');

  // A class of the shared stylesheet given on the canvas animates the element.
  await page.evaluate(() => m.state.edit(() => { m.state.findNode('p').node.classes = ['pulsing']; }));
  await t.drawn(page);
  await page.selectOption(`${panel('objects')} .dz-tree-kind`, 'animated');
  assert.deepEqual(await rows(), ['g', 'p', 'k']);

  await page.selectOption(`${panel('objects')} .dz-tree-kind`, 'all');
  await page.fill(`${panel('objects')} .dz-tree-search`, 'home.score');
  assert.deepEqual(await rows(), ['g', 'n'], 'a binding is found');
  await page.fill(`${panel('objects')} .dz-tree-search`, 'image');
  assert.deepEqual(await rows(), ['i'], 'the type is found');
  await page.fill(`${panel('objects')} .dz-tree-search`, 'nothing like it');
  assert.match(await page.textContent(`${panel('objects')} .dz-tree-list`), /No element with "nothing like it"/);
});

test('Elements: a row follows what it shows through edits of style alone and undo', async () => {
  const page = await open([box('a', 'First', abs('10px', '10px'), [text('at', 'one')]), box('b', 'Second', abs('10px', '200px'))]);
  await show(page, 'objects');
  const shown = () => page.locator(`${panel('objects')} .dz-layer[data-id]`).evaluateAll((els) => els.map((e) => [
    e.dataset.id, e.querySelector('.dz-layer-name').textContent, e.querySelector('.dz-layer-tag').textContent.trim(), e.classList.contains('selected'),
  ]));
  const steps = [
    ['a style that moves it', (n) => { n.style.left = '40px'; }, [['a', 'First', 'Text', false], ['b', 'Second', 'Box', false]]],
    ['a flex box', (n) => { n.style.display = 'flex'; }, [['a', 'First', 'Row', false], ['b', 'Second', 'Box', false]]],
    ['a column', (n) => { n.style['flex-direction'] = 'column'; }, [['a', 'First', 'Column', false], ['b', 'Second', 'Box', false]]],
    ['renamed', (n) => { n.name = 'Top'; }, [['a', 'Top', 'Column', false], ['b', 'Second', 'Box', false]]],
  ];
  for (const [what, change, rows] of steps) {
    await page.evaluate((src) => m.state.edit(() => (0, eval)(src)(m.state.findNode('a').node)), change.toString());
    await t.drawn(page);
    assert.deepEqual(await shown(), rows, what);
  }
  await page.evaluate(() => { m.state.undo(); m.state.undo(); });
  await t.drawn(page);
  assert.deepEqual(await shown(), [['a', 'First', 'Row', false], ['b', 'Second', 'Box', false]], 'two steps taken back');
  // The rows act on the elements as they are after the undo.
  await layerRow(page, 'a').locator('.dz-layer-eye').click();
  assert.equal(await page.evaluate(() => m.state.findNode('a').node.dz?.hidden), true);
  await layerName(page, 'b').click();
  assert.deepEqual((await shown()).map((r) => r[3]), [false, true]);
  assert.deepEqual(page.errors, []);
});

test('Elements: + Add lists the catalogue and the components, none yet says how to make one', async () => {
  const page = await open([box('a', 'First', abs('10px', '10px'))]);
  await show(page, 'objects');
  await page.click(`${panel('objects')} .dz-tree-add`);
  const menu = page.locator('.dz-add-menu');
  assert.match(await menu.textContent(), /Basic.*Text.*Components.*None yet: select an element, then Make component/s);
  await menu.locator('.dz-menu-item', { hasText: 'Text' }).first().click();
  const added = await page.evaluate(() => ({ tag: m.state.selectedNode()?.tag, count: m.state.currentDoc().body.length }));
  assert.deepEqual(added, { tag: 'div', count: 2 });
});

test('Scene tab: the layout file, the CSS editor and the body attributes change the scene, refusals say why', async () => {
  const page = await open([box('a', 'First', abs('10px', '10px'), [text('at', 'one')])]);
  await show(page, 'scene');
  const fileField = page.locator(`${panel('scene')} .dz-field[data-label="Layout file"] input`);
  const cases = [
    ['sub\\news.html', 'sub/news.html', null],
    ['news.txt', 'sub/news.html', /news\.txt is not taken: the layout file ends in \.html or \.htm/],
    ['../up.html', 'sub/news.html', /is not taken: the layout file is in the layout folder/],
    ['Other.HTM', 'Other.HTM', null],
  ];
  for (const [typed, stored, message] of cases) {
    await fileField.fill(typed);
    await fileField.press('Enter');
    assert.equal(await page.evaluate(() => m.state.currentDoc().output), stored, typed);
    if (message) assert.match(await statusText(page), message, typed);
  }
  await fileField.fill('sub\\news.html');
  await fileField.press('Enter');

  const css = page.locator(`${panel('scene')} .dz-sec[data-title="Scene CSS"] textarea`);
  await css.fill('#First { color: rgb(0, 128, 0); }');
  await t.drawn(page);
  assert.equal(await page.evaluate(() => m.canvas.computedOf('a').color), 'rgb(0, 128, 0)', 'the canvas follows the CSS');

  const attrs = page.locator(`${panel('scene')} .dz-body-attrs`);
  await attrs.fill('class="night" bad"name="x" data-mood=\'calm\' on load="1"');
  await attrs.press('Enter');
  assert.deepEqual(await page.evaluate(() => m.state.currentDoc().bodyAttrs), { class: 'night', 'data-mood': 'calm', on: '', load: '1' });
  assert.match(await statusText(page), /Not taken: "bad\\"name" - an attribute name has letters/);

  const doc = await saved(page, (d) => d.output === 'sub/news.html' && d.bodyAttrs.class === 'night');
  assert.equal(doc.css, '#First { color: rgb(0, 128, 0); }');
  assert.ok(!Object.keys(doc.bodyAttrs).some((k) => /["\s]/.test(k)));

  await page.click(`${panel('scene')} button:text("Move scene CSS onto the elements")`);
  assert.equal(await statusText(page), 'Scene CSS moved onto the elements (33 → 0 characters of CSS left)');
  assert.deepEqual(await page.evaluate(() => [m.state.currentDoc().css, m.state.currentDoc().body.find((n) => n.name === 'First').style.color, m.state.currentDoc().bodyAttrs]),
    ['', 'rgb(0, 128, 0)', { class: 'night', 'data-mood': 'calm', on: '', load: '1' }]);
  await page.click(`${panel('scene')} button:text("Move scene CSS onto the elements")`);
  assert.equal(await statusText(page), 'The scene has no CSS of its own');
});

test('A tab behind another shows the changes made meanwhile once it comes to the front', async () => {
  const page = await open([box('a', 'First', abs('10px', '10px'))]);
  const fileField = page.locator(`${panel('scene')} .dz-field[data-label="Layout file"] input`);
  const css = page.locator(`${panel('scene')} .dz-sec[data-title="Scene CSS"] textarea`);
  await show(page, 'scene');
  assert.equal(await fileField.inputValue(), 'Card.html');
  await show(page, 'properties');
  await page.evaluate(() => m.state.edit((doc) => { doc.output = 'Later.html'; }));
  await page.locator('.dz-tab[data-panel="scene"]').click();
  assert.equal(await fileField.inputValue(), 'Later.html', 'drawn on a click on its tab');
  await show(page, 'properties');
  await page.evaluate(() => m.state.edit((doc) => { doc.css = '#First { color: red; }'; }));
  await show(page, 'scene');
  assert.equal(await css.inputValue(), '#First { color: red; }', 'drawn when shown from the menu');
});

test('Scene tab: head split into elements, scripts, history newest first with Restore', async () => {
  const old = sceneFile('Card', [box('x', 'Old', abs('0px', '0px'))]);
  const page = await open([box('a', 'First', abs('10px', '10px'))], {
    files: {
      'designer/history/scenes/Card/2026-12-15_07-16-04.json': old,
      'designer/history/scenes/Card/2026-12-16_08-00-00.json': old,
    },
  });
  const split = await page.evaluate(async () => {
    const s = await import('/designer/js/scenepanel.js');
    return [
      s.splitHead('<meta name="a" content="b">\n<!-- note -->\n<script>if (a < b) x("</div>");</script><link rel="x" href="y">'),
      s.splitHead('<div><div>in</div></div>\n<style>p > a { x: 1 }</style>'),
    ];
  });
  assert.deepEqual(split[0], ['<meta name="a" content="b">', '<!-- note -->', '<script>if (a < b) x("</div>");</script>', '<link rel="x" href="y">']);
  assert.deepEqual(split[1], ['<div><div>in</div></div>', '<style>p > a { x: 1 }</style>']);

  await show(page, 'scene');
  const head = page.locator(`${panel('scene')} .dz-sec[data-title="Head"] textarea`);
  await head.fill('<script src="x.js"></script>\n<!-- a -->');
  await head.evaluate((e) => e.dispatchEvent(new Event('change')));
  assert.deepEqual(await page.evaluate(() => m.state.currentDoc().head), ['<script src="x.js"></script>', '<!-- a -->']);

  await page.click(`${panel('scene')} button:text("+ Script")`);
  assert.match(await page.textContent(`${panel('scene')} .dz-script-row`), /What this script does/);
  const labels = await page.locator(`${panel('scene')} .dz-history-row span`).allTextContents();
  assert.deepEqual(labels, ['2026-12-16 08:00:00', '2026-12-15 07:16:04']);
  await page.click(`${panel('scene')} .dz-sec[data-title="History"] > summary`);
  await page.locator(`${panel('scene')} .dz-history-row button`).first().click();
  await until(() => page.evaluate(() => m.state.currentDoc().body[0]?.id === 'x'), 'the restored version');
});

test('Data tab: sample data that is not JSON changes nothing and says why; Apply, Fill from bindings, click to bind', async () => {
  const page = await open([
    { ...box('n', 'Name', abs('10px', '10px'), [text('nt', 'x')]), attrs: { 'data-bind': 'Name' } },
    { ...box('r', 'Rank', abs('10px', '100px'), [text('rt', 'x')]), attrs: { 'data-bind': 'Rank' } },
  ], { more: { sample: { local: { Name: 'Anna', Rows: [{ Pos: 1 }, { Pos: 2 }] } } } });
  await show(page, 'data');
  const local = page.locator(`${panel('data')} .dz-sample-local`);
  const steps = () => page.evaluate(() => m.state.state.undo.length);
  const before = await steps();
  for (const bad of ['{"Name": "Bob",}', '[1, 2]']) {
    await local.fill(bad);
    await page.click(`${panel('data')} .dz-sample-apply`);
    assert.match(await statusText(page), /^Not JSON: /, bad);
    assert.equal(await steps(), before, 'nothing changed');
    assert.deepEqual(await page.evaluate(() => m.state.currentDoc().sample.local.Name), 'Anna');
  }
  await page.fill(`${panel('data')} .dz-sample-local`, '{"Name": "Bob"}');
  await page.fill(`${panel('data')} .dz-sample-globals`, '{"Clock": "12:00"}');
  await page.click(`${panel('data')} .dz-sample-apply`);
  assert.equal(await statusText(page), 'Sample data applied');
  assert.equal(await steps(), before + 1, 'both in one undo step');
  assert.deepEqual(await page.evaluate(() => [m.state.currentDoc().sample.local, m.state.state.project.sample.globals]), [{ Name: 'Bob' }, { Clock: '12:00' }]);

  await page.click(`${panel('data')} button:text("Fill from bindings")`);
  const filled = await page.evaluate(() => m.state.currentDoc().sample.local);
  assert.equal(filled.Name, 'Bob', 'a value there is kept');
  assert.ok('Rank' in filled, 'a bound path gets a value');

  // The tree: the globals show, a click binds the selected element.
  await page.evaluate(() => m.state.select(null));
  await page.click(`${panel('data')} .dz-data-row[data-path="Globals.Clock"]`);
  assert.equal(await statusText(page), 'Select an element first, or drag the field onto the canvas');
  await page.evaluate(() => m.state.select('r'));
  await page.click(`${panel('data')} .dz-data-row[data-path="Globals.Clock"]`);
  assert.equal(await page.evaluate(() => m.state.findNode('r').node.attrs['data-bind']), 'Globals.Clock');
  // A data source starts closed; opened, it stays open while the page is.
  // The channel's source list, as the program's routes give it.
  await page.route(/\/api\/sources\?/, (r) => r.fulfill({ json: { sources: [{ name: 'Results', enabled: true, result: { ok: true, updatedAt: 1 } }] } }));
  await page.route(/\/api\/sources\/Results\?/, (r) => r.fulfill({ json: { result: { ok: true, updatedAt: 1, value: { Leader: 'Ann' } } } }));
  const paths = () => page.locator(`${panel('data')} .dz-data-row`).evaluateAll((els) => els.map((e) => e.dataset.path));
  const inside = async () => (await paths()).filter((p) => p.startsWith('Sources.Results.'));
  await until(async () => (await paths()).includes('Sources.Results'), 'the data source');
  assert.deepEqual(await inside(), []);
  await page.click(`${panel('data')} .dz-data-row[data-path="Sources.Results"] .dz-data-fold`);
  assert.ok((await inside()).length > 0);
  await page.evaluate(() => m.state.emit('change', {}));
  assert.ok((await inside()).length > 0, 'kept over a redraw');
  await page.fill(`${panel('data')} .dz-data-search`, 'zzz');
  await page.evaluate(() => m.state.emit('sources', {}));
  assert.equal(await page.evaluate(() => document.activeElement.value), 'zzz', 'a redraw keeps the search being typed');
  assert.match(await page.textContent(`${panel('data')} .dz-data-tree`), /Nothing in the data with "zzz"/);
  await page.fill(`${panel('data')} .dz-data-search`, '12:00');
  await until(async () => JSON.stringify(await paths()) === '["Globals.Clock"]', 'the field with the value');
  await saved(page, (d) => d.sample.local.Name === 'Bob');
  await until(() => /"Clock": "12:00"/.test(t.env.read('designer/project.json') || ''), 'the saved project');
});

// Answers the open dialog: text for a question, true/false for a yes or no; returns its message.
async function answer(page, value) {
  const d = page.locator('dialog.dz-ask');
  await d.waitFor();
  const message = await d.locator('.dz-ask-text').textContent();
  if (typeof value === 'string') await d.locator('.dz-ask-input').fill(value);
  await d.locator(value === false ? '.dz-ask-cancel' : '.dz-ask-ok').click();
  return message;
}
const sheet = (page) => page.evaluate(() => m.state.state.stylesheet.text);

test('Variables: uses, values kept as one declaration, new, rename, remove, spacing scale, themes on the canvas', async () => {
  const page = await open([
    { ...box('a', 'Card', abs('10px', '10px', { color: 'var(--accent)', gap: '16px', padding: '8px 24px' })), attrs: { 'data-var-accent': 'Colour' } },
  ]);
  await show(page, 'styles');
  const row = (name) => page.locator(`${panel('styles')} .dz-res-row[data-resource="${name}"]`);
  assert.equal(await row('--accent').locator('.dz-res-uses').textContent(), 'used 1 times, set from data 1 times');
  assert.equal(await page.getAttribute(`${panel('styles')} .dz-res-kind[data-kind="color"] + .dz-res-row`, 'data-resource'), '--accent');

  const value = row('--accent').locator('.dz-res-value');
  await value.fill('#00ff00');
  await value.press('Enter');
  assert.equal(await sheet(page), STYLES.replace('--accent: #ff0000;', '--accent: #00ff00;'), 'only that value changes');
  await row('--accent').locator('.dz-res-value').fill('red; } body { display: none');
  await row('--accent').locator('.dz-res-value').press('Enter');
  assert.match(await statusText(page), /is not taken: a value holds no ";"/);
  assert.ok((await sheet(page)).includes('--accent: #00ff00;'));

  await page.click(`${panel('styles')} .dz-res-kind[data-kind="size"] button`);
  assert.equal(await answer(page, 'my space'), 'Name of the variable (as --name):');
  assert.match(await sheet(page), /--my-space: 16px;/);

  await row('--accent').locator('.dz-res-name').click();
  assert.equal(await answer(page, '--brand'), 'New name of --accent (everywhere it is used):');
  assert.deepEqual(await page.evaluate(() => [m.state.findNode('a').node.style.color, Object.keys(m.state.findNode('a').node.attrs)]), ['var(--brand)', ['data-var-brand']]);
  await row('--brand').locator('button[title="Remove"]').click();
  assert.equal(await answer(page, false), '--brand is used 2×. Remove it anyway (they get their fallback)?');
  assert.ok((await sheet(page)).includes('--brand'), 'No keeps it');
  await row('--brand').locator('button[title="Remove"]').click();
  await answer(page, true);
  assert.ok(!(await sheet(page)).includes('--brand:'));

  await page.click(`${panel('styles')} .dz-sec[data-title="Spacing & layout grid"] > summary`);
  assert.match(await page.textContent(`${panel('styles')} .dz-suggested-unit`), /Suggested unit: 8px for the project's 4 spacing\(s\); fits 8px 100 %/);
  await page.click(`${panel('styles')} .dz-buttons button:text-is("4px")`);
  assert.match(await sheet(page), /--space-unit: 4px;[\s\S]*--space-16: calc\(var\(--space-unit\) \* 16\);/);

  await page.click(`${panel('styles')} .dz-sec[data-title="Themes"] > summary`);
  await page.click(`${panel('styles')} button:text("+ Theme")`);
  assert.equal(await answer(page, 'night'), 'Name of the theme (e.g. night, away):');
  const night = page.locator(`${panel('styles')} .dz-sec[data-title="Themes"] .dz-field[data-label="--gap"] input`);
  await night.fill('12px');
  await night.press('Enter');
  assert.match(await sheet(page), /html\.theme-night \{ --gap: 12px; \}/);
  await page.click(`${panel('styles')} .dz-theme-row[data-theme="night"] button:text("Preview")`);
  await until(() => page.evaluate(() => m.canvas.frameWindow()?.document?.documentElement?.classList.contains('theme-night')), 'the theme on the canvas');
});

test('Classes: rows of a class, refusals, a dropped variable, copy, delete, new class, the source applied', async () => {
  const page = await open([{ ...box('a', 'Card', abs('10px', '10px')), classes: ['card'] }]);
  await show(page, 'classes');
  const card = page.locator(`${panel('classes')} .dz-class[data-class="card"]`);
  assert.match(await card.locator('.dz-class-head').textContent(), /\.card1 element\(s\)/);
  const add = async (prop, value) => {
    await card.locator('.dz-add-prop').fill(prop);
    await card.locator('.dz-add-value').fill(value);
    await card.locator('button:text("Add")').click();
  };
  await add('colr', 'red');
  assert.equal(await statusText(page), 'colr is no CSS property');
  await add('padding', '4px');
  assert.equal(await statusText(page), '.card has padding already');
  await add('opacity', '0.5');
  assert.match(await sheet(page), /\.card \{ color: #ffffff; padding: 8px; opacity: 0\.5; \}/);

  // A variable of the Variables tab dropped onto a declaration.
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.setData('application/x-dz-resource', '--accent');
    document.querySelector('.dz-panel-classes .dz-class[data-class="card"] .dz-decl-row[data-prop="color"]').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  assert.match(await sheet(page), /\.card \{ color: var\(--accent\);/);
  await card.locator('.dz-decl-row[data-prop="padding"] button').click();
  assert.ok(!(/\.card \{[^}]*padding/.test(await sheet(page))));

  await card.locator('button[title="Copy under another name"]').click();
  assert.equal(await answer(page, 'card-2'), 'Name of the copy of .card:');
  assert.match(await sheet(page), /\.card-2 \{ color: var\(--accent\); opacity: 0\.5; \}/);
  await page.click(`${panel('classes')} button:text("+ Class")`);
  assert.equal(await answer(page, '.card'), 'Class name:');
  assert.equal(await statusText(page), '.card is there already');
  await page.click(`${panel('classes')} button:text("+ Class")`);
  await answer(page, ' .big title! ');
  assert.match(await sheet(page), /\.big-title- \{ {2}\}/);

  // A class dropped onto the element on the canvas gives it the class; onto
  // the empty frame it says where it goes.
  const dropClass = (name, at) => page.evaluate(([c, p]) => {
    const r = document.querySelector('.dz-stage').getBoundingClientRect();
    const z = m.canvas.currentZoom();
    const dt = new DataTransfer();
    dt.setData('application/x-dz-class', c);
    document.querySelector('.dz-overlay').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, clientX: r.left + p.x * z, clientY: r.top + p.y * z, bubbles: true, cancelable: true }));
    return { classes: m.state.findNode('a').node.classes, status: m.state.statusLine.text };
  }, [name, at]);
  const inside = await page.evaluate(() => { const b = m.canvas.elementOf('a').getBoundingClientRect(); return { x: b.left + b.width / 2, y: b.top + b.height / 2 }; });
  assert.deepEqual((await dropClass('card-2', inside)).classes, ['card', 'card-2']);
  assert.deepEqual(await dropClass('card-2', { x: 1800, y: 1000 }), { classes: ['card', 'card-2'], status: 'Drop the class onto an element' });
  await page.evaluate(() => m.state.undo());

  await card.locator('button[title="Delete"]').click();
  assert.equal(await answer(page, true), 'Delete the class .card? 1 element(s) have it - they keep the class name, without its look.');
  assert.ok(!/^\.card \{/m.test(await sheet(page)));

  await page.click(`${panel('classes')} .dz-sec[data-title="Stylesheet source"] > summary`);
  await page.fill(`${panel('classes')} .dz-stylesheet-source`, '.only { color: blue; }\n');
  await page.click(`${panel('classes')} .dz-stylesheet-apply`);
  assert.equal(await sheet(page), '.only { color: blue; }\n');
  await page.keyboard.press('Control+s');
  await until(() => t.env.read('designer/drafts/styles.css') === '.only { color: blue; }\n', 'the saved stylesheet');
});

test('Scene tab of a component: the name read only, its CSS moved onto its elements', async () => {
  const comp = {
    format: 'lumora-designer-component', version: 1, name: 'NameBar', description: 'A bar', css: '#First { color: rgb(1, 2, 3); }',
    root: box('r', 'Bar', { display: 'flex' }, [box('f', 'First', {}, [text('ft', 'Anna')])]), sample: { local: {} },
  };
  const page = await open([], { files: { 'designer/components/NameBar.json': JSON.stringify(comp, null, 2) + '\n' } });
  await page.evaluate(() => m.documents.openDocument('component', 'NameBar'));
  await show(page, 'scene');
  assert.equal(await page.locator(`${panel('scene')} .dz-field[data-label="Name"] input`).evaluate((e) => [e.value, e.readOnly].join()), 'NameBar,true');
  await page.click(`${panel('scene')} button:text("Move component CSS onto its elements")`);
  assert.equal(await statusText(page), 'Component CSS moved onto its elements (31 → 0 characters of CSS left)');
  const root = await page.evaluate(() => m.state.currentDoc().root);
  assert.equal(root.name, 'Bar');
  assert.equal(root.children.find((n) => n.name === 'First').style.color, 'rgb(1, 2, 3)');
  assert.ok(!JSON.stringify(root).includes('data-part'));
});
