// Editing the rundown: the file on disk, undo, import, fetch, capture, the
// designer hand-over, and a page opened by the machine's host name.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import os from 'node:os';
import { chromium } from 'playwright-core';
import { rundownEnv, insert, group, node, until } from './fixtures/rundown/env.mjs';

let env;
before(async () => { env = await rundownEnv(); });
after(async () => {
  await env?.close();
  if (env?.pageErrors.length) throw new Error(env.pageErrors.map((e) => e.message).join('; '));
});

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const onDisk = () => JSON.parse(env.read('Rundown.json'));
const answerDialog = async (page, ok = true) => page.locator(ok ? 'dialog.dz-ask .dz-ask-ok' : 'dialog.dz-ask .dz-ask-cancel').click();

test('a new rundown is saved 600 ms after a change, in its form; a file it could not read is kept aside', async () => {
  env.write('Rundown.json', '{"format": "lumora-native-rundown", "root": ');
  const page = await env.rundown();
  // A broken file is no rundown: the page starts a new one and says why.
  await page.waitForSelector('.rd-toast:has-text("The file is no Lumora Native rundown (not JSON)")');
  await page.click('.rd-group-name');
  await page.click('#add-insert');
  const text = await until(() => { const t = env.read('Rundown.json'); return t && t.startsWith('{\n') ? t : null; }, 'the saved file');
  const doc = JSON.parse(text);
  assert.equal(text, JSON.stringify(doc, null, 2) + '\n');
  assert.deepEqual(Object.keys(doc), ['format', 'version', 'name', 'root', 'sequences', 'templates', 'colors', 'settings']);
  assert.deepEqual([doc.format, doc.version, doc.name, doc.settings], ['lumora-native-rundown', 1, 'Rundown', { fadeShown: false, hideDisabled: false }]);
  assert.equal(doc.root.name, 'Root');
  const [g] = doc.root.children;
  assert.equal(g.name, 'New group');
  const [i] = g.children;
  assert.match(i.id, UUID);
  assert.deepEqual({ ...i, id: null }, { type: 'insert', id: null, name: 'New insert', set: '', color: '', enabled: true, shown: false,
    key: '', alt: false, toggle: false, nodes: [], preview: 0 });
  assert.match(await page.textContent('#status'), /^Saved \d/);
  assert.equal(env.read('rundown/Rundown.refused.json'), '{"format": "lumora-native-rundown", "root": ');
  // Typing saves only once the typing has stopped.
  await page.fill('.rd-editor input[data-field="name"]', 'Typed');
  await until(() => onDisk().root.children[0].children[0].name === 'Typed', 'the typed name');
  await env.done(page);
});

test('a change on leaving the page is saved', async () => {
  env.rundownFile({ root: group('r', 'Root', [group('g', 'G', [])]) });
  const page = await env.rundown();
  await page.evaluate(() => { rd.addInsert(); });
  await page.goto('about:blank');
  await until(() => onDisk().root.children[0].children.length === 1, 'the file written on leaving');
  await env.done(page);
});

test('101 changes keep 100 undo steps; redo goes forward again', async () => {
  env.rundownFile({ name: 'Start', root: group('r', 'Root', [group('g', 'G', [])]) });
  const page = await env.rundown();
  const r = await page.evaluate(() => {
    for (let n = 1; n <= 101; n++) rd.edit((d) => { d.name = `N${n}`; });
    const steps = rd.rundown.undo.length;
    while (rd.undo());
    const first = rd.rundown.doc.name;
    rd.redo();
    return { steps, first, redone: rd.rundown.doc.name, redo: rd.rundown.redo.length };
  });
  assert.deepEqual(r, { steps: 100, first: 'N1', redone: 'N2', redo: 99 });
  await env.done(page);
});

test('an import in another format is refused and the rundown stays; a rundown replaces it after asking', async () => {
  env.rundownFile({ name: 'Kept', root: group('r', 'Root', [group('g', 'G', [insert('a', 'A', 'Score.html')])]) });
  const page = await env.rundown();
  const refused = await page.evaluate(() => rd.importText(JSON.stringify({ format: 'caldrin-inserts', root: { type: 'group', children: [] } })));
  assert.equal(refused, false);
  await page.waitForSelector('.rd-toast:has-text("Not imported: The file is no Lumora Native rundown")');
  assert.equal(await page.evaluate(() => rd.rundown.doc.name), 'Kept');
  const other = JSON.stringify({ format: 'lumora-native-rundown', name: 'Other', root: group('r2', 'Root', [group('g2', 'G2', [])]) });
  const declined = page.evaluate((t) => rd.importText(t), other);
  await answerDialog(page, false);
  assert.equal(await declined, false);
  const done = page.evaluate((t) => rd.importText(t), other);
  await answerDialog(page);
  assert.equal(await done, true);
  assert.equal(await page.evaluate(() => rd.rundown.doc.name), 'Other');
  assert.equal(await page.evaluate(() => { rd.undo(); return rd.rundown.doc.name; }), 'Kept');
  await env.done(page);
});

test('duplicate, delete after asking, and moving in the tree', async () => {
  env.rundownFile({ root: group('r', 'Root', [group('g', 'G', [insert('a', 'A', 'Score.html', { shown: true, preview: 5 })]), group('h', 'H', [])]) });
  const page = await env.rundown();
  const r = await page.evaluate(() => {
    const copy = rd.duplicate('a');
    const moved = rd.move(copy.id, 'h', 'into');
    const intoItself = rd.move('g', 'g', 'into');
    const tree = rd.rundown.doc.root.children.map((g) => [g.name, g.children.map((i) => i.name)]);
    return { copy: [copy.name, copy.shown, copy.preview, copy.id !== 'a'], moved, intoItself, tree };
  });
  assert.deepEqual(r, { copy: ['A - Copy', false, 0, true], moved: true, intoItself: false, tree: [['G', ['A']], ['H', ['A - Copy']]] });
  const asked = page.evaluate(() => rd.remove('a'));
  await answerDialog(page);
  assert.equal(await asked, true);
  assert.deepEqual(await page.evaluate(() => P.inserts(rd.rundown.doc).map((i) => i.name)), ['A - Copy']);
  await env.done(page);
});

test('templates, colours, fading of aired inserts and search', async () => {
  env.rundownFile({ colors: [{ name: 'Red', color: '#80FF0000' }], root: group('r', 'Root', [group('g', 'G', [
    insert('a', 'Alpha', 'Score.html', { shown: true, nodes: [node('', 'Title', 'Kick-off')] }), insert('b', 'Beta', 'Other.html'),
  ])]) });
  const page = await env.rundown();
  await page.click('.rd-insert[data-id="a"]');
  const made = page.click('#make-template');
  await page.locator('dialog.dz-ask .dz-ask-input').fill('Scores');
  await answerDialog(page);
  await made;
  await page.selectOption('#templates', { label: 'Scores' });
  const fromTemplate = await page.evaluate(() => P.inserts(rd.rundown.doc).at(-1));
  assert.deepEqual([fromTemplate.name, fromTemplate.set, fromTemplate.nodes.map((n) => n.value)], ['New insert', 'Score.html', ['Kick-off']]);
  await page.click('.rd-insert[data-id="b"]');
  await page.selectOption('.rd-editor select[data-field="color"]', { label: 'Red' });
  assert.equal(await page.locator('.rd-insert[data-id="b"]').evaluate((e) => e.style.getPropertyValue('--rd-color')), '#FF000080');
  assert.equal(await page.locator('.rd-insert.rd-faded').count(), 0);
  await page.check('#fade');
  assert.deepEqual(await page.locator('.rd-insert.rd-faded').evaluateAll((l) => l.map((e) => e.dataset.id)), ['a']);
  // Search by the value summary; Enter selects the first found, then loads it.
  await page.keyboard.press('F3');
  await page.keyboard.type('kick');
  assert.deepEqual(await page.locator('.rd-insert:not([hidden])').evaluateAll((l) => l.map((e) => e.dataset.id)), ['a', fromTemplate.id]);
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => rd.rundown.selected), 'a');
  page.sent.length = 0;
  await page.keyboard.press('Enter');
  await until(() => page.sent.length, 'the load');
  assert.equal(page.sent[0].Packets.at(-2).LayoutName, 'Rundown_Alpha');
  await env.waitState('Rundown_Alpha', 'Loaded');
  await page.waitForFunction(() => rd.layoutView('Rundown_Alpha').state === 'preview');
  await page.evaluate(() => rd.clear());
  await env.waitState('Rundown_Alpha', null);
  await until(() => onDisk().settings?.fadeShown === true && onDisk().templates?.length === 1, 'the settings on disk');
  await env.done(page);
});

test('fetch adds the paths the layout binds to, once', async () => {
  env.rundownFile({ root: group('r', 'Root', [group('g', 'G', [
    insert('a', 'A', 'Score', { nodes: [node('', 'Rows[0].Name', 'x')] }), insert('b', 'B', ''), insert('c', 'C', 'Missing.html'),
  ])]) });
  const page = await env.rundown();
  const added = await page.evaluate(async () => {
    const [a, b, c] = P.inserts(rd.rundown.doc);
    const first = await rd.fetchNodes(a);
    const again = await rd.fetchNodes(a);
    await rd.fetchNodes(b);
    await rd.fetchNodes(c);
    return { first, again, paths: a.nodes.map((n) => n.property) };
  });
  assert.deepEqual(added, { first: 3, again: 0, paths: ['Rows[0].Name', 'Title', 'Rows[].Rank', 'Team.Name'] });
  await page.waitForSelector('.rd-toast:has-text("Enter the layout first")');
  await page.waitForSelector('.rd-toast:has-text("Missing.html is not in the layout folder")');
  await env.done(page);
});

test('capture from the channel makes an insert of the loaded layout', async () => {
  env.rundownFile({ root: group('r', 'Root', [group('g', 'G', [])]) });
  const page = await env.rundown();
  await page.evaluate(() => fetch('/api/channels/main/lumora/packet', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ $type: 'Tessel.Packets.BatchPacket, Tessel.Packets', Packets: [
      { $type: 'Tessel.Packets.LoadLayoutPacket, Tessel.Packets', LayoutName: 'Rundown_Caught', Filename: 'Score.html' },
      { $type: 'Tessel.Packets.SetDataContextPropertyPacket, Tessel.Packets', LayoutName: 'Rundown_Caught', DataContext: '{"Title":"T","Rows":[{"Name":"a"}]}' },
      { $type: 'Tessel.Packets.CallMethodPacket, Tessel.Packets', LayoutName: 'Rundown_Caught', ElementName: 'Title', MethodName: 'Go', Values: [1, 'x'] },
    ] }) }));
  await env.waitState('Rundown_Caught', 'Loaded');
  await until(async () => (await env.inspect('Rundown_Caught'))?.calls?.length, 'the call on the layout');
  const made = await page.evaluate(() => rd.captureFromChannel().then((i) => i && { name: i.name, set: i.set, nodes: i.nodes.map((n) => [n.node, n.property, n.value]) }));
  assert.equal(made.set, 'Score.html');
  assert.equal(made.name, 'Caught');
  assert.deepEqual(made.nodes, [['', 'Title', 'T'], ['', 'Rows[0].Name', 'a'], ['Title', 'Go()', '1|x']]);
  await env.done(page);
});

test('design asks an open designer over the broadcast channel first', async () => {
  env.rundownFile({ root: group('r', 'Root', [group('g', 'G', [insert('a', 'A', 'Score.html')])]) });
  const page = await env.rundown();
  const r = await page.evaluate(async () => {
    const seen = [];
    const designer = new BroadcastChannel('lu-designer-main');
    designer.onmessage = (e) => { seen.push(e.data); designer.postMessage({ type: 'opened', id: e.data.id }); };
    let opened = 0;
    window.open = () => { opened++; return null; };
    await rd.design(P.inserts(rd.rundown.doc)[0]);
    designer.close();
    const answered = opened;
    await rd.design(P.inserts(rd.rundown.doc)[0]);
    return { seen: seen.map((m) => [m.type, m.layout]), answered, unanswered: opened };
  });
  assert.deepEqual(r, { seen: [['open', 'Score.html']], answered: 0, unanswered: 1 });
  await env.done(page);
});

test('opened by the host name: no secure context, new inserts still get UUIDs, the node clipboard uses a text field', async () => {
  env.rundownFile({ root: group('r', 'Root', [group('g', 'G', [insert('a', 'A', 'Score.html', { nodes: [node('X', 'Text', 'v')] })])]) });
  const host = os.hostname().toLowerCase();
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: [...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), `--host-resolver-rules=MAP ${host} 127.0.0.1`] });
  try {
    const saved = env.browser;
    env.browser = browser;
    const page = await env.rundown({ host }).finally(() => { env.browser = saved; });
    const facts = await page.evaluate(() => ({ secure: isSecureContext, randomUUID: typeof crypto.randomUUID, clipboard: typeof navigator.clipboard }));
    assert.deepEqual(facts, { secure: false, randomUUID: 'undefined', clipboard: 'undefined' });
    await page.click('.rd-group-name');
    await page.click('#add-insert');
    const id = await until(() => onDisk().root.children[0].children[1]?.id, 'the new insert on disk');
    assert.match(id, UUID);
    await page.click('.rd-insert >> nth=0');
    await page.click('#copy-nodes');
    const copied = await page.locator('dialog.dz-ask .dz-ask-input').inputValue();
    assert.deepEqual(JSON.parse(copied), [{ Description: '', Node: 'X', Property: 'Text', Value: 'v', IsVisible: true }]);
    await answerDialog(page);
    await page.click('.rd-insert >> nth=1');
    await page.click('#paste-nodes');
    await page.locator('dialog.dz-ask .dz-ask-input').fill(copied);
    await answerDialog(page);
    await until(() => onDisk().root.children[0].children[1].nodes.length === 1, 'the pasted node on disk');
  } finally {
    await browser.close();
  }
});
