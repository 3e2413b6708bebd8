// The document commands and the state core: edits, undo and redo.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { designerEnv, load } from './fixtures/designer/env.mjs';

let env;
before(async () => { env = await designerEnv(); });
after(async () => env?.close());

async function designer() {
  for (const f of fs.readdirSync(env.layouts)) fs.rmSync(env.file(f), { recursive: true, force: true });
  const page = await env.open();
  await load(page);
  return page;
}
async function answer(page, text) {
  const dialog = page.locator('dialog.dz-ask');
  await dialog.waitFor();
  if (typeof text === 'string') await dialog.locator('.dz-ask-input').fill(text);
  await dialog.locator(text === false ? '.dz-ask-cancel' : '.dz-ask-ok').click();
}

test('edits: typing merges into one step, 200 steps kept, undo and redo restore', async () => {
  const page = await designer();
  const r = await page.evaluate(async () => {
    const s = m.state;
    await m.documents.loadProject();
    s.state.scenes.set('A', { doc: m.project.newScene('A'), path: 'designer/scenes/A.json', saved: null, oldPath: null });
    s.state.open = { kind: 'scene', name: 'A' };
    let changes = 0;
    s.on('change', () => changes++);
    for (const ch of 'Hello') s.edit((doc) => { doc.title = (doc.title === 'A' ? '' : doc.title) + ch; }, { merge: 'title' });
    const typed = { steps: s.state.undo.length, title: s.currentDoc().title, changes };
    const sheet = s.state.stylesheet.text;
    s.edit((doc) => { doc.css = 'a {}'; s.state.stylesheet.text = 'edited'; });
    s.undo();
    const undone = { css: s.currentDoc().css, title: s.currentDoc().title, sheet: s.state.stylesheet.text === sheet, redo: s.state.redo.length };
    s.redo();
    const redone = [s.currentDoc().css, s.state.stylesheet.text];
    s.undo();
    s.undo();
    const first = s.currentDoc().title;
    for (let i = 0; i < 201; i++) s.edit((doc) => { doc.lang = `l${i}`; });
    return { typed, undone, redone, first, steps: s.state.undo.length, oldest: JSON.parse(s.state.undo[0].doc).lang };
  });
  assert.deepEqual(r.typed, { steps: 1, title: 'Hello', changes: 5 });
  assert.deepEqual(r.undone, { css: '', title: 'Hello', sheet: true, redo: 1 });
  assert.deepEqual(r.redone, ['a {}', 'edited']);
  assert.equal(r.first, 'A');
  assert.equal(r.steps, 200);
  assert.equal(r.oldest, 'l0', 'the 201st edit dropped the snapshot before the first of them');
  await page.context().close();
});

test('import a layout of the folder, copy and delete the scene', async () => {
  env.write('cards/Score Card.html', `<!doctype html><html><head><title>Card</title></head><body>
<div id="Left" data-component="NameBar" style="left: 10px"><span id="Left_Firstname" data-part="Firstname" data-bind="Firstname">F</span></div>
<div a"b="x">kept</div>
</body></html>`);
  const page = await env.open();
  await load(page);
  const r = await page.evaluate(async () => {
    await m.documents.loadProject();
    const name = await m.documents.importLayout('cards/Score Card.html');
    const { state } = m.state;
    const entry = state.scenes.get(name);
    return {
      name, status: m.state.statusLine.text, output: entry.doc.output, saved: entry.saved,
      comps: [...state.components.keys()], body: entry.doc.body.map((n) => n.component || n.tag),
    };
  });
  assert.equal(r.name, 'ScoreCard');
  assert.equal(r.output, 'cards/Score Card.html');
  assert.equal(r.saved, null);
  assert.deepEqual(r.comps, ['NameBar']);
  assert.deepEqual(r.body, ['NameBar', 'div']);
  assert.equal(r.status, 'cards/Score Card.html imported, with the components NameBar. Saving writes it again from the scene.'
    + ' Left out (not valid names): the attribute "a\\"b" of <div>.');
  const missing = await page.evaluate(async () => [await m.documents.importLayout('nope.html'), m.state.statusLine.text]);
  assert.deepEqual(missing, [null, 'nope.html is not there']);

  const copy = page.evaluate(() => m.documents.copyScene());
  await page.locator('dialog.dz-ask').waitFor();
  assert.equal(await page.locator('.dz-ask-input').inputValue(), 'ScoreCardCopy');
  await answer(page);
  assert.equal(await copy, 'ScoreCardCopy');
  const c = await page.evaluate(() => {
    const { state } = m.state;
    const a = state.scenes.get('ScoreCard').doc;
    const b = state.scenes.get('ScoreCardCopy').doc;
    return { output: b.output, title: b.title, sameIds: a.body[0].id === b.body[0].id, status: m.state.statusLine.text };
  });
  assert.deepEqual(c, { output: 'cards/ScoreCardCopy.html', title: 'Card', sameIds: false, status: 'ScoreCardCopy: a copy of ScoreCard - Save keeps it' });

  await page.evaluate(() => m.documents.save());
  assert.ok(env.read('designer/scenes/ScoreCardCopy.json'));
  const del = page.evaluate(() => m.documents.deleteDocument('scene', 'ScoreCardCopy'));
  await page.locator('dialog.dz-ask').waitFor();
  assert.equal(await page.locator('.dz-ask-text').textContent(), 'Delete the scene ScoreCardCopy (its layout cards/ScoreCardCopy.html stays)?');
  await answer(page);
  assert.equal(await del, true);
  assert.equal(env.read('designer/scenes/ScoreCardCopy.json'), null);
  const comp = page.evaluate(() => m.documents.deleteDocument('component', 'NameBar'));
  await page.locator('dialog.dz-ask').waitFor();
  assert.equal(await page.locator('.dz-ask-text').textContent(), 'ScoreCard use NameBar. Delete it anyway (they show nothing in its place)?');
  await answer(page, false);
  assert.equal(await comp, false);
  await page.context().close();
});

test('a new component and a restored version', async () => {
  const page = await designer();
  const made = page.evaluate(async () => { await m.documents.loadProject(); return m.documents.newComponent(); });
  await answer(page, 'Name Bar!');
  assert.equal(await made, 'NameBar');
  const r = await page.evaluate(async () => {
    const { state } = m.state;
    const doc = state.components.get('NameBar').doc;
    await m.documents.save();
    doc.description = 'changed';
    await m.documents.save();
    const path = state.files.find((p) => p.startsWith('designer/history/components/NameBar/'));
    await m.documents.restoreVersion({ path, kind: 'components' });
    const restored = { description: state.components.get('NameBar').doc.description, status: m.state.statusLine.text };
    m.state.undo();
    return { root: doc.root, sample: doc.sample, restored, undone: state.components.get('NameBar').doc.description };
  });
  assert.deepEqual(r.root.children.map((c) => [c.tag, c.name, c.attrs['data-bind'], c.children[0].text]),
    [['span', 'Firstname', 'Firstname', 'Firstname'], ['b', 'Lastname', 'Lastname', 'Lastname']]);
  assert.deepEqual(r.root.style, { display: 'flex', 'align-items': 'center', gap: '20px', padding: '16px 32px' });
  assert.deepEqual(r.sample, { local: { Firstname: 'Anna', Lastname: 'Example' } });
  assert.equal(r.restored.description, '');
  assert.match(r.restored.status, /^Restored the version of \d{4}-\d\d-\d\d_\d\d-\d\d-\d\d: Save keeps it, Undo takes it back$/);
  assert.equal(r.undone, 'changed');
  await page.context().close();
});

test('another page asking for a layout gets "opened" once the project is loaded; no parameters mean channel "main"', async () => {
  env.write('Hand.html', '<!doctype html><html><head><title>Hand</title></head><body><p>x</p></body></html>');
  const page = await env.open('');
  await load(page);
  const r = await page.evaluate(async () => {
    const opened = [];
    m.api.listenForPages((layout) => { opened.push(layout); return m.documents.importLayout(layout); });
    const other = new BroadcastChannel('lu-designer-main');
    const answers = [];
    other.onmessage = (e) => answers.push(e.data);
    const ask = async (id, ms) => {
      other.postMessage({ type: 'open', layout: 'Hand.html', id });
      const end = Date.now() + ms;
      while (!answers.some((a) => a.id === id) && Date.now() < end) await new Promise((res) => setTimeout(res, 50));
    };
    await ask(1, 500);
    const early = answers.length;
    await m.documents.loadProject();
    await ask(2, 5000);
    for (let i = 0; i < 40 && !m.state.state.scenes.has('Hand'); i++) await new Promise((res) => setTimeout(res, 50));
    return { channel: m.api.api.channel, early, answers, opened, scenes: [...m.state.state.scenes.keys()] };
  });
  assert.equal(r.channel, 'main');
  assert.equal(r.early, 0, 'ignored before the project is loaded');
  assert.deepEqual(r.answers, [{ type: 'opened', id: 2 }]);
  assert.deepEqual(r.opened, ['Hand.html']);
  assert.deepEqual(r.scenes, ['Hand']);
  await page.context().close();
});

test('the source watch builds the values layouts see and follows a change', async () => {
  env.write('data/score.json', '{"home": 1}');
  const put = await env.json('/api/sources?channel=main', {
    method: 'PUT', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ sources: [{ name: 'Score', type: 'file', filename: env.file('data/score.json'), format: 'json' }] }),
  });
  assert.ok(put.status < 300, JSON.stringify(put));
  const page = await env.open();
  await page.addScriptTag({ url: '/lumora/sources.js' });
  await load(page);
  const first = await page.evaluate(async () => {
    const events = [];
    m.state.on('sources', () => events.push(1));
    window.__events = events;
    for (let i = 0; i < 50; i++) {
      await m.api.watchSourcesOnce();
      const v = m.state.state.sources.Score;
      if (v && v.IsSuccess) return { value: v.Value, ok: v.IsSuccess, events: events.length };
      await new Promise((res) => setTimeout(res, 100));
    }
    return m.state.state.sources.Score || null;
  });
  assert.deepEqual(first, { value: { home: 1 }, ok: true, events: 1 });
  env.write('data/score.json', '{"home": 2}');
  const second = await page.evaluate(async () => {
    for (let i = 0; i < 100; i++) {
      await m.api.watchSourcesOnce();
      const v = m.state.state.sources.Score;
      if (v && v.Value && v.Value.home === 2) return { value: v.Value, events: window.__events.length };
      await new Promise((res) => setTimeout(res, 100));
    }
    return null;
  });
  assert.deepEqual(second, { value: { home: 2 }, events: 2 });
  await env.json('/api/sources?channel=main', { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ sources: [] }) });
  const gone = await page.evaluate(async () => { await m.api.watchSourcesOnce(); return Object.keys(m.state.state.sources); });
  assert.deepEqual(gone, []);
  await page.context().close();
});
