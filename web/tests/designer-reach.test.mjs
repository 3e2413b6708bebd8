// The designer's operations reached as a user reaches them, over a temporary
// project of the real program: the palette, the keys, the object menu, the
// Project list's files, the page's address and the window title.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pageEnv, sceneFile, projectFile, box, text, until } from './fixtures/designer-page/page.mjs';
import { insert, group } from './fixtures/rundown/env.mjs';

const configDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qn-reach-'));
let t;
before(async () => {
  t = await pageEnv({ config: { configuration: { file: path.join(configDir, 'Election Night.lumora') } } });
});
after(async () => {
  await t?.close();
  fs.rmSync(configDir, { recursive: true, force: true });
});

const STYLES = ':root { --accent: #ff0000; }\n';
const abs = (left, top) => ({ position: 'absolute', left, top, width: '200px', height: '100px' });
const HAND = '<!doctype html><html><head><title>Hand</title></head><body><p id="Line">From the folder</p></body></html>';
const component = (name) => ({
  format: 'lumora-designer-component', version: 1, name, description: '', css: '.x { color: red; }',
  root: { id: 'c1', tag: 'div', classes: [], style: {}, attrs: {}, children: [{ id: 'c2', tag: 'span', name: 'Label', classes: [], style: {}, attrs: {}, children: [text('c3', 'L')] }] },
  sample: { local: {} },
});

async function open(body, { page: options = {}, files = {} } = {}) {
  t.reset({
    'designer/project.json': projectFile(), 'styles.css': STYLES, 'designer/drafts/styles.css': STYLES,
    'designer/scenes/Card.json': sceneFile('Card', body), ...files,
  });
  const page = await t.designer(options);
  await t.drawn(page);
  return page;
}
const names = (page) => page.evaluate(() => m.state.currentDoc().body.map((n) => n.name || n.component || n.tag));
const statusText = (page) => page.locator('.dz-status-text').textContent();
// A file is read after the chooser closes: its answer comes a moment later.
const statusSays = async (page, text) => {
  await until(async () => (await statusText(page)) === text, `the status "${text}"`).catch(() => {});
  assert.equal(await statusText(page), text);
};
const blur = (page) => page.evaluate(() => document.activeElement?.blur());
async function palette(page, typed) {
  await blur(page);
  await page.keyboard.press('Control+p');
  await page.locator('.dz-palette-input').fill(typed);
  return page.locator('.dz-palette-row .label').allTextContents();
}
const focused = (page) => page.evaluate(() => document.activeElement?.className || '');

test('palette: Add rows with Enter, packs, Make component, Properties Simple/All, Find and replace, the preview', async () => {
  const page = await open([box('b', 'Bar', abs('100px', '100px'), [box('p1', 'First', {}, [text('t1', 'A')]), box('p2', 'Second', {}, [text('t2', 'B')])])]);
  const rows = await palette(page, 'add text');
  assert.equal(rows[0], 'Add Text');
  await page.keyboard.press('Enter');
  const added = await page.evaluate(() => { const n = m.state.selectedNode(); return { id: n.id, tag: n.tag, text: n.children[0].text, last: m.state.currentDoc().body.at(-1).id === n.id }; });
  assert.deepEqual({ ...added, id: 0 }, { id: 0, tag: 'div', text: 'Text', last: true });
  const adds = await palette(page, 'add');
  for (const label of ['Add Box', 'Add Row (stack)', 'Add Image']) assert.ok(adds.includes(label), label);
  await page.keyboard.press('Escape');

  // A pack needs a selection, then sets the presets of the box and its parts.
  await page.evaluate(() => m.state.select(null));
  const pack = await page.evaluate(async () => Object.values((await import('/designer/js/packs.js')).PACKS)[0].label);
  assert.equal((await palette(page, pack))[0], pack);
  await page.keyboard.press('Enter');
  assert.equal(await statusText(page), 'Select an element first');
  await page.evaluate(() => m.state.select('b'));
  await palette(page, pack);
  await page.keyboard.press('Enter');
  const presets = await page.evaluate(() => ['b', 'p1', 'p2'].map((id) => m.state.findNode(id).node.attrs['data-in']));
  assert.ok(presets.every(Boolean), presets.join());

  // Make component… asks the name.
  await palette(page, 'make component');
  await page.keyboard.press('Enter');
  await page.locator('dialog.dz-ask .dz-ask-input').fill('BarPart');
  await page.keyboard.press('Enter');
  await until(() => page.evaluate(() => m.state.state.components.has('BarPart')), 'the new component');
  assert.equal(await page.evaluate(() => m.state.selectedNode().component), 'BarPart');

  // Properties All and back to Simple; the label says what it switches to.
  await page.evaluate((id) => m.state.select(id), added.id);
  const before = await page.evaluate(() => localStorage.getItem('dz-props-view'));
  assert.notEqual(before, 'all');
  assert.ok((await palette(page, 'properties')).includes('Properties All'));
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => localStorage.getItem('dz-props-view')), 'all');
  assert.equal(await page.locator('.dz-panel-properties [data-view="all"].on').count(), 1, 'Properties shows All now');
  assert.ok((await palette(page, 'properties')).includes('Properties Simple'));
  await page.keyboard.press('Escape');

  await palette(page, 'find and replace');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('dialog.dz-find[open] h3').textContent(), 'Find and replace');
  await page.keyboard.press('Escape');
  // The dialog goes once its close has run.
  await until(async () => (await page.locator('dialog.dz-find').count()) === 0, 'the dialog gone').catch(() => {});
  assert.equal(await page.locator('dialog.dz-find').count(), 0);

  // The scene as it is here goes into the channel's preview.
  await palette(page, 'preview');
  await page.keyboard.press('Enter');
  await until(() => /data-kf|Bar/.test(t.env.read('designer/preview/Card.html') || ''), 'the preview copy');
  // The channel compares names without blanks and case.
  const seen = await until(async () => {
    const r = await t.env.json('/api/channels/main/lumora/inspect');
    return (r.body?.layouts || []).find((l) => l.name.replace(/\s/g, '').toLowerCase() === 'carddesigner');
  }, 'the preview layout on the channel');
  assert.equal(String(seen.file).replace(/\\/g, '/'), 'designer/preview/Card.html');
  assert.deepEqual(page.errors, []);
});

test('Ctrl+F: the search under the mouse, else the layers, pressed again the other one; Ctrl+Shift+F finds and replaces', async () => {
  const page = await open([box('a', 'Title', abs('100px', '100px'), [text('t', 'Hello world')])]);
  await page.evaluate(() => m.state.select('a'));
  await page.mouse.move(700, 400); // the canvas: no search there
  await page.keyboard.press('Control+f');
  assert.match(await focused(page), /dz-tree-search/);
  await page.keyboard.press('Control+f');
  assert.match(await focused(page), /dz-panel-search/);
  assert.ok(await page.evaluate(() => document.activeElement.closest('.dz-panel-properties') !== null));
  await page.keyboard.press('Control+f');
  assert.match(await focused(page), /dz-tree-search/);
  const project = await page.locator('.dz-panel-project .dz-project-head').boundingBox();
  await blur(page);
  await page.mouse.move(project.x + 10, project.y + 5);
  await page.keyboard.press('Control+f');
  assert.match(await focused(page), /dz-project-search/);

  await blur(page);
  await page.keyboard.press('Control+Shift+f');
  const find = page.locator('dialog.dz-find[open]');
  await find.locator('.dz-fr-find').fill('world');
  assert.match(await find.locator('.dz-fr-summary').textContent(), /^1 time\(s\) in 1 place\(s\)/);
  await find.locator('.dz-fr-replace').fill('there');
  await find.locator('.dz-fr-all').click();
  assert.equal(await page.evaluate(() => m.state.findAnyNode('t').node.text), 'Hello there');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Control+z');
  assert.equal(await page.evaluate(() => m.state.findAnyNode('t').node.text), 'Hello world', 'one undo step');
});

test('copy and paste: Ctrl+C/V through the system clipboard, the object menu, into another designer', async () => {
  const page = await open([
    box('a', 'Title', abs('100px', '100px'), [text('ta', 'T')]),
    box('b', 'Title3', abs('100px', '300px'), [{ id: 'i1', component: 'Tag', name: 'Tag', classes: [], style: {}, attrs: {} }]),
  ], { files: { 'designer/components/Tag.json': JSON.stringify(component('Tag')) } });
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await blur(page);
  await page.evaluate(() => m.state.select('b'));
  await page.keyboard.press('Control+c');
  assert.equal(await statusText(page), 'Copied 1 element(s) (with the components Tag): paste them here, in another scene or in another project\'s designer');
  const clip = JSON.parse(await page.evaluate(() => navigator.clipboard.readText()));
  assert.equal(clip.format, 'lumora-designer-clipboard');
  assert.deepEqual(clip.components.map((c) => c.name), ['Tag']);
  await page.keyboard.press('Control+v');
  assert.deepEqual(await names(page), ['Title', 'Title3', 'Title2']);
  assert.equal(await page.evaluate(() => m.state.selectedNode().name), 'Title2', 'the pasted element is selected');

  // The object menu's Copy and Paste, right-clicking the layer, are there and work.
  const layer = page.locator('.dz-panel-objects .dz-layer[data-id="a"]');
  const items = page.locator('.dz-object-menu .dz-menu-item');
  await layer.click({ button: 'right' });
  assert.equal(await page.locator('.dz-object-menu .dz-menu-item.disabled', { hasText: /^(Copy|Paste)$/ }).count(), 0);
  await items.filter({ hasText: /^Copy$/ }).click();
  await layer.click({ button: 'right' });
  await items.filter({ hasText: /^Paste$/ }).click();
  await until(async () => (await names(page)).length === 4, 'the pasted copy');
  assert.deepEqual(await names(page), ['Title', 'Title4', 'Title3', 'Title2'], 'after the selected element');

  // A field keeps its own copy and paste.
  await page.locator('.dz-tree-search').fill('abc');
  await page.locator('.dz-tree-search').press('Control+a');
  await page.locator('.dz-tree-search').press('Control+c');
  await page.locator('.dz-tree-search').press('Control+v');
  assert.equal((await names(page)).length, 4);

  // Another designer of a project without the component gets both.
  await blur(page);
  await page.evaluate(() => m.state.select('b'));
  await page.keyboard.press('Control+c');
  const other = await t.designer();
  await other.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await other.evaluate((data) => navigator.clipboard.writeText(data), await page.evaluate(() => navigator.clipboard.readText()));
  await other.evaluate(() => m.state.edit(() => { m.state.state.components.delete('Tag'); }));
  await blur(other);
  await other.keyboard.press('Control+v');
  await until(() => other.evaluate(() => m.state.state.components.has('Tag')), 'the component with the paste');
  assert.match(await statusText(other), /^Pasted 1 element\(s\); the components Tag are in this project now/);
});

test('Project list: components exported and imported, the project zip out and back in', async () => {
  const page = await open([], { files: { 'designer/components/Tag.json': JSON.stringify(component('Tag')), 'Hand.html': HAND } });
  const row = page.locator('.dz-panel-project .dz-row[data-component="Tag"]');
  const [download] = await Promise.all([page.waitForEvent('download'), row.locator('button', { hasText: '⇩' }).click()]);
  assert.equal(download.suggestedFilename(), 'Tag.lucomponent.json');
  const file = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
  assert.equal(file.format, 'lumora-designer-components');
  assert.deepEqual(file.components.map((c) => c.name), ['Tag']);

  // Imported under another name it is added unsaved; the same name asks first.
  const renamed = { ...file, components: [{ ...file.components[0], name: 'Badge' }] };
  const importFile = async (name, data) => {
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.locator('.dz-panel-project button.dz-import').click()]);
    await chooser.setFiles({ name, mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(data)) });
  };
  await importFile('Badge.lucomponent.json', renamed);
  await until(() => page.locator('.dz-panel-project .dz-row[data-component="Badge"]').count(), 'the imported component');
  assert.equal(await statusText(page), 'Imported: Badge (Save keeps them)');
  await importFile('Tag.lucomponent.json', file);
  assert.equal(await page.locator('dialog.dz-ask .dz-ask-title').textContent(), 'There is a component Tag already. Replace it with the one of Tag.lucomponent.json?');
  await page.locator('dialog.dz-ask .dz-ask-cancel').click();
  await statusSays(page, 'Nothing imported');
  await importFile('notes.json', { hello: 1 });
  await statusSays(page, 'notes.json has no components');

  // The project as one zip, without the lock file.
  t.env.write('designer/lock.json', '{}');
  await page.evaluate(() => m.documents.checkDisk());
  const [zipped] = await Promise.all([page.waitForEvent('download'), page.locator('.dz-panel-project .dz-export-project').click()]);
  assert.equal(zipped.suggestedFilename(), 'Show.luproject.zip');
  const bytes = fs.readFileSync(await zipped.path());
  const entries = await page.evaluate(async (b64) => {
    const pkg = await import('/designer/js/package.js');
    const u8 = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    return (await pkg.readZip(u8)).map((e) => e.name).sort();
  }, bytes.toString('base64'));
  assert.ok(entries.includes('Hand.html') && entries.includes('designer/components/Tag.json'), entries.join());
  assert.ok(!entries.includes('designer/lock.json'));
  assert.match(await statusText(page), /^Show\.luproject\.zip: \d+ files, \d+\.\d MB$/);

  // Back in, with a new scene in it, while something here is unsaved: the page
  // reloads without asking and has the scene.
  const zip = await page.evaluate(async () => {
    const pkg = await import('/designer/js/package.js');
    const scene = { format: 'lumora-designer-scene', version: 1, name: 'Zipped', output: 'Zipped.html', title: 'Zipped', lang: 'en', stylesheets: null, head: [], htmlAttrs: { lang: 'en' }, bodyAttrs: {}, css: '', body: [], sample: { local: {} } };
    const blob = await pkg.makeZip([{ name: 'designer/scenes/Zipped.json', bytes: JSON.stringify(scene) }, { name: 'Hand.html', bytes: '<p>replaced</p>' }]);
    const u8 = new Uint8Array(await blob.arrayBuffer());
    let s = '';
    for (const b of u8) s += String.fromCharCode(b);
    return btoa(s);
  });
  await page.evaluate(() => m.state.edit(() => { m.state.state.project.width = 1280; }));
  const asked = [];
  page.on('dialog', (d) => { asked.push(d.type()); d.accept(); });
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.locator('.dz-panel-project .dz-import-project').click()]);
  await chooser.setFiles({ name: 'show.luproject.zip', mimeType: 'application/zip', buffer: Buffer.from(zip, 'base64') });
  assert.match(await page.locator('dialog.dz-ask .dz-ask-title').textContent(), /^show\.luproject\.zip: 2 files into the layout folder .*Show Layouts\.$/);
  const reloaded = page.waitForEvent('framenavigated', (f) => f === page.mainFrame()); // not the canvas's frame
  await page.locator('dialog.dz-ask .dz-ask-ok').click();
  await reloaded;
  await page.waitForFunction(() => document.body.classList.contains('dz-ready'));
  assert.deepEqual(asked, [], 'no question on leaving');
  assert.equal(t.env.read('Hand.html'), '<p>replaced</p>');
  assert.equal(await page.locator('.dz-panel-project .dz-row[data-scene="Zipped"]').count(), 1);
});

test('the address and the rundown hand the designer a layout that no scene writes: it is imported', async () => {
  const rundown = { format: 'lumora-native-rundown', version: 1, root: group('r', 'Root', [group('g', 'G', [
    insert('n', 'News', 'sub\\News.html'), insert('h', 'Hand', 'hand.html'), insert('x', 'Gone', 'Gone.html')])]) };
  const files = { 'Hand.html': HAND, 'sub/News.html': HAND.replace('Hand', 'News'), 'Rundown.json': JSON.stringify(rundown) };
  const page = await open([], { files, page: { query: '?channel=main&layout=Hand.html' } });
  assert.equal(await page.evaluate(() => m.state.state.open?.name), 'Hand');
  assert.equal(await page.evaluate(() => m.state.currentDoc().output), 'Hand.html');
  assert.match(await statusText(page), /^Hand\.html imported\. Saving writes it again from the scene\./);

  // The rundown's Design button, with this designer open: it answers and opens
  // the layout, no second designer opens.
  const rd = await page.context().newPage();
  await rd.goto(`${t.env.base}/rundown/index.html?channel=main`);
  await rd.waitForSelector('body[data-ready="true"]');
  const design = async (id) => { await rd.click(`.rd-insert[data-id="${id}"]`); await rd.click('#design'); };
  await page.evaluate(() => m.documents.openDocument('scene', 'Card'));
  await design('n');
  await until(() => page.evaluate(() => m.state.state.open?.name === 'News'), 'the rundown\'s layout opened');
  assert.equal(await page.evaluate(() => m.state.currentDoc().output), 'sub/News.html');
  // Asked again, the scene that writes it opens: no second import.
  await page.evaluate(() => m.documents.openDocument('scene', 'Card'));
  await design('h');
  await until(() => page.evaluate(() => m.state.state.open?.name === 'Hand'), 'the imported scene opened again');
  assert.deepEqual(await page.evaluate(() => [...m.state.state.scenes.keys()].sort()), ['Card', 'Hand', 'News']);
  await design('x');
  await until(async () => (await statusText(page)) === 'Gone.html is not there', 'the missing layout said');
  assert.equal(page.context().pages().length, 2, 'no designer of its own');
  await rd.close();
});

test('storage keys, the automatic save on by default, the title with the configuration\'s name', async () => {
  const page = await open([], { page: { tips: true, autosave: true } });
  assert.equal(await page.locator('dialog.dz-tips h3').textContent(), 'Scenes are layouts');
  await page.locator('dialog.dz-tips .dz-tips-off').click();
  assert.equal(await page.evaluate(() => localStorage.getItem('dz-tips-seen')), '1');
  assert.equal(await page.locator('.dz-autosave input').isChecked(), true, 'on without a setting');
  assert.equal(await page.evaluate(() => m.state.state.autoSave), true);
  await until(async () => (await page.title()) === 'Designer - Election Night', 'the title');
  await page.evaluate(() => m.state.edit(() => { m.state.state.project.width = 1280; }));
  assert.equal(await page.title(), '● Designer - Election Night');
  await page.locator('.dz-autosave input').uncheck();
  assert.equal(await page.evaluate(() => localStorage.getItem('dz-autosave')), '0');
  await page.reload();
  await page.waitForFunction(() => document.body.classList.contains('dz-ready'));
  assert.equal(await page.locator('dialog.dz-tips').count(), 0, 'the tips stay away');
  assert.equal(await page.locator('.dz-autosave input').isChecked(), false, 'off with "0"');
});

test('/designer/ answers the designer of the channel', async () => {
  t.reset({ 'designer/project.json': projectFile(), 'styles.css': STYLES });
  const r = await fetch(`${t.env.base}/designer/`);
  assert.equal(r.status, 200);
  assert.equal(await r.text(), fs.readFileSync(new URL('../designer/index.html', import.meta.url), 'utf8'));
  const context = await t.env.browser.newContext();
  const page = await context.newPage();
  await page.goto(`${t.env.base}/designer/`);
  await page.waitForFunction(() => document.body.classList.contains('dz-ready'));
  assert.equal(await page.locator('.dz-wordmark').textContent(), 'Lumora Native Designer');
  await context.close();
});
