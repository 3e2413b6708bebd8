// The designer's project on disk through the program's own file routes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { designerEnv, load, until } from './fixtures/designer/env.mjs';

let env;
before(async () => { env = await designerEnv({ format: '720p50' }); });
after(async () => env?.close());

const clear = () => { for (const f of fs.readdirSync(env.layouts)) fs.rmSync(env.file(f), { recursive: true, force: true }); };
async function designer() {
  const page = await env.open();
  await load(page);
  return page;
}
const sceneFile = (name, body, more = {}) => JSON.stringify({
  format: 'lumora-designer-scene', version: 1, name, output: `${name}.html`, title: name, lang: 'en', stylesheets: null,
  head: [], htmlAttrs: { lang: 'en' }, bodyAttrs: {}, css: '', body, sample: { local: {} }, ...more,
}, null, 2) + '\n';
// Answers the next plain question of the page.
async function answer(page, text) {
  const dialog = page.locator('dialog.dz-ask');
  await dialog.waitFor();
  if (text === false) await dialog.locator('.dz-ask-cancel').click();
  else {
    if (typeof text === 'string') await dialog.locator('.dz-ask-input').fill(text);
    await dialog.locator('.dz-ask-ok').click();
  }
}

test('a folder without a project opens a new one; Save writes it', async () => {
  clear();
  const page = await designer();
  const r = await page.evaluate(async () => {
    await m.documents.loadProject();
    const s = m.state.state;
    return { project: s.project, saved: s.projectSaved, text: s.stylesheet.text, published: s.stylesheet.published };
  });
  assert.deepEqual(r.project, {
    format: 'lumora-designer-project', version: 1, name: 'Show Layouts', width: 1280, height: 720,
    stylesheet: 'styles.css', sample: { globals: {} },
  });
  assert.equal(r.saved, null);
  assert.match(r.text, /^\/\* The shared styles of the project's layouts: every scene links this file. \*\//);
  assert.equal(r.published, null);
  assert.equal(env.read('designer/project.json'), null);
  assert.equal(await page.evaluate(() => m.documents.save()), true);
  assert.equal(env.read('designer/project.json'), JSON.stringify(r.project, null, 2) + '\n');
  await page.context().close();
});

test('frame size from the channel information', async () => {
  const sizes = await (await designer()).evaluate(() => [
    { width: 1000, height: 500, format: '1080p50' }, { config: { format: '1080i50' } }, { format: '576i50' }, { format: '2160P25' },
    { format: '480p' }, { format: '1440p60' }, { format: '600p25' }, { format: 'weird' }, null,
  ].map(m.project.frameSize).map((s) => `${s.width}x${s.height}`));
  assert.deepEqual(sizes, ['1000x500', '1920x1080', '1024x576', '3840x2160', '720x480', '2560x1440', '1067x600', '1920x1080', '1920x1080']);
});

test('file-safe names', async () => {
  const names = await (await designer()).evaluate(() => ['  News  ', 'a/b\\c', 'x:*?"<>|y', 'end...', '', '...', 'Ünïcode ok']
    .map(m.project.fileSafe));
  assert.deepEqual(names, ['News', 'a_b_c', 'x_y', 'end', 'Untitled', 'Untitled', 'Ünïcode ok']);
});

test('ids are kept; missing and repeated ones are made anew', async () => {
  clear();
  env.write('designer/scenes/Ids.json', sceneFile('Ids', [
    { id: 'keep1', tag: 'div', children: [{ tag: 'span', children: [] }, { id: 'keep1', text: 'x' }] },
    { id: 'keep2', tag: 'b', children: [] },
  ]));
  env.write('designer/scenes/Other.json', JSON.stringify({ format: 'something-else', name: 'Other' }));
  env.write('designer/scenes/Broken.json', '{ nope');
  const page = await designer();
  const r = await page.evaluate(async () => {
    await m.documents.loadProject();
    const s = m.state.state;
    return { names: [...s.scenes.keys()], body: s.scenes.get('Ids').doc.body, status: m.state.statusLine };
  });
  assert.deepEqual(r.names, ['Ids']);
  const [div, b] = r.body;
  assert.equal(div.id, 'keep1');
  assert.equal(b.id, 'keep2');
  assert.match(div.children[0].id, /^n[0-9a-z]+[0-9a-z]{4}$/);
  assert.notEqual(div.children[1].id, 'keep1', 'the repeated id is replaced in its second place');
  assert.match(r.status.text, /^designer\/scenes\/Broken\.json: /);
  assert.equal(r.status.kind, 'error');
  await page.context().close();
});

test('history: nothing before the first save, one file after two, the newest 20 kept, two in one second both kept', async () => {
  clear();
  const page = await designer();
  const r = await page.evaluate(async () => {
    const { state } = m.state;
    await m.documents.loadProject();
    state.scenes.set('Hist', { doc: m.project.newScene('Hist'), path: 'designer/scenes/Hist.json', saved: null, oldPath: null });
    state.open = { kind: 'scene', name: 'Hist' };
    const doc = () => state.scenes.get('Hist').doc;
    await m.documents.save();
    doc().title = 'v2';
    await m.documents.save();
    doc().title = 'v3';
    await m.documents.save();
    return state.files.filter((p) => p.startsWith('designer/history/'));
  });
  const folder = 'designer/history/scenes/Hist';
  const files = env.list(folder);
  assert.equal(files.length, 2, files.join());
  assert.deepEqual(r.sort(), files.map((f) => `${folder}/${f}`).sort());
  // Two saves within one second: the second name gets "_2".
  const sameSecond = files.length === 2 && files[1].replace('_2', '') === files[0];
  if (sameSecond) assert.match(files[1], /^\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_2\.json$/);
  const kept = files.map((f) => JSON.parse(env.read(`${folder}/${f}`)).title).sort();
  assert.deepEqual(kept, ['Hist', 'v2'], 'each save keeps the version before it');

  // Twenty versions there: the next one removes the oldest.
  const taken = await page.evaluate(async (folder) => {
    const { state } = m.state;
    for (const p of state.files.filter((f) => f.startsWith(folder + '/'))) await m.api.api.remove(p);
    state.files = state.files.filter((f) => !f.startsWith(folder + '/'));
    for (let i = 0; i < 20; i++) {
      const p = `${folder}/2020-01-01_00-00-${String(i).padStart(2, '0')}.json`;
      await m.api.api.write(p, `{"i": ${i}}\n`);
      state.files.push(p);
    }
    await m.documents.keepHistory('scenes', 'Hist', '{"i": 20}\n', 'json');
    return state.files.filter((f) => f.startsWith(folder + '/')).length;
  }, folder);
  const after20 = env.list(folder);
  assert.equal(taken, 20);
  assert.equal(after20.length, 20);
  assert.ok(!after20.includes('2020-01-01_00-00-00.json'), 'the oldest went');
  assert.ok(after20.includes('2020-01-01_00-00-01.json'));
  await page.context().close();
});

test('a taken history name gets a count and both versions stay', async () => {
  clear();
  const page = await designer();
  const names = await page.evaluate(async () => {
    await m.documents.loadProject();
    // One clock second for both.
    const real = Date.prototype.toISOString;
    Date.prototype.toISOString = function () { return '2026-12-15T07:16:04.000Z'; };
    try {
      await m.documents.keepHistory('scenes', 'Twice', 'first\n', 'json');
      await m.documents.keepHistory('scenes', 'Twice', 'second\n', 'json');
      await m.documents.keepHistory('scenes', 'Twice', 'third\n', 'json');
    } finally { Date.prototype.toISOString = real; }
    return m.state.state.files.filter((p) => p.includes('/Twice/'));
  });
  assert.deepEqual(names, ['designer/history/scenes/Twice/2026-12-15_07-16-04.json',
    'designer/history/scenes/Twice/2026-12-15_07-16-04_2.json', 'designer/history/scenes/Twice/2026-12-15_07-16-04_3.json']);
  assert.equal(env.read('designer/history/scenes/Twice/2026-12-15_07-16-04.json'), 'first\n');
  assert.equal(env.read('designer/history/scenes/Twice/2026-12-15_07-16-04_3.json'), 'third\n');
  await page.context().close();
});

test('the stylesheet: draft saved, published file kept until Publish', async () => {
  clear();
  env.write('styles.css', ':root { --accent: red; }\n');
  const page = await designer();
  const r = await page.evaluate(async () => {
    const { state } = m.state;
    await m.documents.loadProject();
    const first = { ...state.stylesheet, unpublished: m.documents.stylesheetUnpublished() };
    state.stylesheet.text = ':root { --accent: blue; }\n';
    await m.documents.save();
    const items = await m.documents.publishItems();
    const mid = { unpublished: m.documents.stylesheetUnpublished(), items: items.map((i) => [i.kind, i.path, i.onAir, i.note]) };
    await m.documents.publish(items);
    return { first, mid, status: m.state.statusLine.text, last: m.documents.stylesheetUnpublished() };
  });
  assert.equal(r.first.text, ':root { --accent: red; }\n');
  assert.equal(r.first.saved, r.first.published);
  assert.equal(r.first.unpublished, false);
  assert.equal(r.mid.unpublished, true);
  assert.deepEqual(r.mid.items, [['stylesheet', 'styles.css', false, 'every layout that links it reloads']]);
  assert.equal(env.read('designer/drafts/styles.css'), ':root { --accent: blue; }\n');
  assert.equal(env.read('styles.css'), ':root { --accent: blue; }\n');
  assert.equal(r.status, 'Published: styles.css');
  assert.equal(r.last, false);
  const kept = env.list('designer/history/styles/styles.css');
  assert.equal(kept.length, 1, 'the text saved before: the published one');
  assert.equal(env.read(`designer/history/styles/styles.css/${kept[0]}`), ':root { --accent: red; }\n');
  await page.context().close();
});

test('a published layout with CR LF line ends does not count as changed', async () => {
  clear();
  const page = await designer();
  const r = await page.evaluate(async () => {
    const { state } = m.state;
    await m.documents.loadProject();
    const doc = m.project.newScene('Crlf');
    doc.body = [{ id: 'a', tag: 'div', classes: [], style: {}, attrs: {}, children: [{ id: 'b', text: 'x' }] }];
    const entry = { doc, path: 'designer/scenes/Crlf.json', saved: null, oldPath: null };
    state.scenes.set('Crlf', entry);
    const text = m.scenehtml.generateHtml(doc, { project: state.project, components: {}, sceneFile: entry.path });
    state.published.set('Crlf.html', text.replace(/\n/g, '\r\n'));
    const crlf = m.documents.sceneUnpublished(entry);
    state.published.set('Crlf.html', text.replace('>x<', '>y<'));
    const other = m.documents.sceneUnpublished(entry);
    state.published.set('Crlf.html', null);
    return { crlf, other, missing: m.documents.sceneUnpublished(entry) };
  });
  assert.deepEqual(r, { crlf: false, other: true, missing: true });
  await page.context().close();
});

test('whether a scene is published follows each thing its layout is made of, asked again and again', async () => {
  clear();
  const page = await designer();
  const r = await page.evaluate(async () => {
    const { state } = m.state;
    await m.documents.loadProject();
    const doc = m.project.newScene('Card');
    doc.body = [{ id: 'a', tag: 'div', classes: [], style: {}, attrs: {}, children: [{ id: 'b', text: 'x' }] },
      { id: 'u', component: 'Tag', name: 'T', classes: [], attrs: {}, style: {} }];
    const comp = { format: 'lumora-designer-component', version: 1, name: 'Tag', description: '', css: '', root: { id: 'r', tag: 'span', classes: [], style: {}, attrs: {}, children: [{ id: 'rt', text: 'tag' }] }, sample: { local: {} } };
    state.components.set('Tag', { doc: comp, path: 'designer/components/Tag.json', saved: null, oldPath: null });
    const entry = { doc, path: 'designer/scenes/Card.json', saved: null, oldPath: null };
    state.scenes.set('Card', entry);
    const width = state.project.width;
    const publish = () => state.published.set('Card.html', m.scenehtml.generateHtml(doc, { project: state.project, components: m.state.componentsObject(), sceneFile: entry.path }));
    const steps = [
      ['published', publish],
      ['its text changed', () => { doc.body[0].children[0].text = 'y'; }],
      ['published again', publish],
      ['a component it uses changed', () => { comp.root.children[0].text = 'label'; }],
      ['published again', publish],
      ['the frame size changed', () => { state.project.width = width + 100; }],
      ['the frame size back', () => { state.project.width = width; }],
      ['the layout written elsewhere', () => state.published.set('Card.html', 'hand-written')],
    ];
    return steps.map(([what, change]) => { change(); return [what, m.documents.sceneUnpublished(entry), m.documents.sceneUnpublished(entry)]; });
  });
  assert.deepEqual(r, [
    ['published', false, false], ['its text changed', true, true], ['published again', false, false],
    ['a component it uses changed', true, true], ['published again', false, false],
    ['the frame size changed', true, true], ['the frame size back', false, false], ['the layout written elsewhere', true, true],
  ]);
  await page.context().close();
});

test('the lock bar: another beat 29 s old shows it, 31 s old does not', async () => {
  clear();
  const now = Date.UTC(2026, 11, 15, 7, 16, 4);
  for (const [age, shown] of [[29000, true], [31000, false]]) {
    env.write('designer/lock.json', JSON.stringify({ id: 'otherpg1', since: now - 60000, beat: now - age, agent: 'Firefox on Linux' }) + '\n');
    const page = await designer();
    const r = await page.evaluate(async (now) => {
      m.lock.lock.now = () => now;
      await m.lock.lockBeat();
      const bar = document.querySelector('.dz-lockbar');
      return { bar: bar && bar.textContent, id: m.lock.lock.id };
    }, now);
    if (shown) assert.match(r.bar, /^⚠ This project is open in another designer \(Firefox on Linux, open since .+\)\. Changes saved there and here can overwrite each other: Save asks first\.OK$/);
    else assert.equal(r.bar, null, `${age} ms`);
    const held = JSON.parse(env.read('designer/lock.json'));
    assert.equal(held.id, r.id, 'a beat older than 5 s is not waited for');
    assert.equal(held.beat, now);
    assert.match(held.agent, /^Chrome on Linux$/);
    await page.context().close();
  }
});

test('the lock beat waits its turn behind a fresh one, and a closed page deletes its lock', async () => {
  clear();
  const now = Date.now();
  env.write('designer/lock.json', JSON.stringify({ id: 'otherpg2', since: now - 1000, beat: now - 1000 }) + '\n');
  const page = await designer();
  await page.evaluate(async (now) => { m.lock.lock.now = () => now; await m.lock.lockBeat(); }, now);
  assert.equal(JSON.parse(env.read('designer/lock.json')).id, 'otherpg2', 'the other page keeps the file this turn');
  await page.evaluate(async () => { await m.lock.lockBeat(); });
  // Dismissed for that id, the bar stays away.
  await page.locator('.dz-lockbar button').click();
  await page.evaluate(async () => { m.lock.lock.now = () => Date.now() + 6000; await m.lock.lockBeat(); });
  assert.equal(await page.locator('.dz-lockbar').count(), 0);
  assert.notEqual(JSON.parse(env.read('designer/lock.json')).id, 'otherpg2');
  // A beat still on its way when the page goes would write the file again.
  await page.evaluate(() => m.lock.startLock());
  await page.context().close();
  await until(() => env.read('designer/lock.json') === null, 'the lock file deleted');
});

test('new scene: "News" refused beside news.html, free default names', async () => {
  clear();
  env.write('news.html', '<!doctype html><title>n</title>');
  const page = await designer();
  await page.evaluate(() => m.documents.loadProject());
  const made = page.evaluate(() => m.documents.newSceneFrom({ label: 'Lower third', body: [], css: '', sample: { local: {} } }));
  await expectQuestion(page, 'Name of the new scene (its layout is <Name>.html):', 'Lowerthird');
  await answer(page, 'News');
  assert.equal(await made, null);
  assert.equal(await page.evaluate(() => m.state.statusLine.text), 'There is a layout News.html already: another name');
  const second = page.evaluate(() => m.documents.newSceneFrom());
  await expectQuestion(page, 'Name of the new scene (its layout is <Name>.html):', 'Scene');
  await answer(page, ' My  Scene ');
  assert.equal(await second, 'MyScene');
  const third = page.evaluate(() => m.documents.newSceneFrom());
  await expectQuestion(page, 'Name of the new scene (its layout is <Name>.html):', 'Scene');
  await answer(page, 'MyScene');
  assert.equal(await third, null);
  assert.equal(await page.evaluate(() => m.state.statusLine.text), 'There is a scene "MyScene" already');
  await page.context().close();
});

async function expectQuestion(page, text, value) {
  const dialog = page.locator('dialog.dz-ask');
  await dialog.waitFor();
  assert.equal(await dialog.locator('.dz-ask-text').textContent(), text);
  if (value !== undefined) assert.equal(await dialog.locator('.dz-ask-input').inputValue(), value);
}

test('a rename whose new file cannot be written keeps the old file and its path', async () => {
  clear();
  env.write('designer/scenes/Old.json', sceneFile('Old', []));
  // A folder where the new file would go: the write cannot replace it.
  fs.mkdirSync(env.file('designer/scenes/Blocked.json'));
  const page = await designer();
  const r = await page.evaluate(async () => {
    const { state } = m.state;
    await m.documents.loadProject();
    m.documents.renameDocument('scene', 'Old', 'Blocked');
    const failed = await m.documents.save();
    const entry = state.scenes.get('Blocked');
    const mid = { failed, oldPath: entry.oldPath, status: m.state.statusLine.text, old: JSON.parse(await m.api.api.read('designer/scenes/Old.json')).name };
    m.documents.renameDocument('scene', 'Blocked', 'Good');
    const ok = await m.documents.save();
    return { mid, ok, oldPath: state.scenes.get('Good').oldPath };
  });
  assert.equal(r.mid.failed, false);
  assert.equal(r.mid.oldPath, 'designer/scenes/Old.json');
  assert.match(r.mid.status, /^Saving designer\/scenes\/Blocked\.json: the file could not be /);
  assert.equal(r.mid.old, 'Old', 'the old file stays');
  assert.equal(r.ok, true);
  assert.equal(r.oldPath, null);
  assert.deepEqual(env.list('designer/scenes'), ['Blocked.json', 'Good.json']);
  assert.equal(JSON.parse(env.read('designer/scenes/Good.json')).name, 'Good');
  await page.context().close();
});

test('saving asks about files changed on disk; a publish whose save is declined stops there', async () => {
  clear();
  env.write('designer/scenes/Conf.json', sceneFile('Conf', []));
  const page = await designer();
  await page.evaluate(() => m.documents.loadProject());
  // Another hand changes the file; the listing's stamp moves on.
  await new Promise((r) => setTimeout(r, 20));
  env.write('designer/scenes/Conf.json', sceneFile('Conf', [], { title: 'by hand' }));
  await page.evaluate(() => { m.state.state.scenes.get('Conf').doc.title = 'here'; });
  const auto = await page.evaluate(async () => [await m.documents.save({ auto: true }), m.state.statusLine.text]);
  assert.deepEqual(auto, [false, 'Not saved automatically: designer/scenes/Conf.json changed on disk - Save asks what to do']);
  const pub = page.evaluate(() => m.documents.publishDialog());
  await expectQuestion(page, 'Changed in the layout folder since the designer read them (by hand or another designer):\n\ndesigner/scenes/Conf.json\n\nOverwrite them with what is here?');
  await answer(page, false);
  assert.equal(await pub, false);
  assert.equal(await page.locator('dialog.dz-publish').count(), 0, 'no publish dialog');
  assert.equal(await page.evaluate(() => m.state.statusLine.text), 'Not saved: the files changed on disk stay as they are');
  assert.equal(env.read('Conf.html'), null);
  assert.equal(JSON.parse(env.read('designer/scenes/Conf.json')).title, 'by hand');
  // Yes overwrites, and the publish dialog follows.
  const again = page.evaluate(() => m.documents.publishDialog());
  await answer(page, true);
  await page.locator('dialog.dz-publish').waitFor();
  await page.locator('.dz-publish-ok').click();
  assert.equal(await again, true);
  assert.equal(JSON.parse(env.read('designer/scenes/Conf.json')).title, 'here');
  assert.match(env.read('Conf.html'), /<title>here<\/title>/);
  // Esc on the publish dialog is Cancel: the call ends and nothing is written.
  await page.evaluate(() => { m.state.state.scenes.get('Conf').doc.title = 'later'; });
  const escaped = page.evaluate(() => m.documents.publishDialog());
  await page.locator('dialog.dz-publish').waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await escaped, false);
  assert.equal(await page.locator('dialog.dz-publish').count(), 0);
  assert.match(env.read('Conf.html'), /<title>here<\/title>/);
  await page.context().close();
});

test('the disk check reads again what changed and warns where there are changes here', async () => {
  clear();
  env.write('designer/scenes/A.json', sceneFile('A', []));
  env.write('designer/scenes/B.json', sceneFile('B', []));
  const page = await designer();
  await page.evaluate(() => m.documents.loadProject());
  await new Promise((r) => setTimeout(r, 20));
  env.write('designer/scenes/A.json', sceneFile('A', [], { title: 'A2' }));
  env.write('designer/scenes/B.json', sceneFile('B', [], { title: 'B2' }));
  const r = await page.evaluate(async () => {
    const { state } = m.state;
    state.scenes.get('B').doc.title = 'mine';
    const seen = [];
    m.state.on('status', (s) => seen.push(s.text));
    await m.documents.checkDisk();
    return { a: state.scenes.get('A').doc.title, b: state.scenes.get('B').doc.title, seen };
  });
  assert.equal(r.a, 'A2');
  assert.equal(r.b, 'mine');
  assert.deepEqual(r.seen, ['Read again (changed on disk): designer/scenes/A.json',
    'Changed on disk while you have changes here: designer/scenes/B.json. Saving asks before it overwrites them.']);
  await page.context().close();
});

test('the preview copy: "<scene> Designer" from designer/preview with the base of its output', async () => {
  clear();
  const page = await designer();
  const r = await page.evaluate(async () => {
    const { state } = m.state;
    await m.documents.loadProject();
    const doc = m.project.newScene('Final');
    doc.output = 'results/final.html';
    doc.body = [{ id: 'p', tag: 'img', classes: [], style: {}, attrs: { src: 'img/x.png' }, children: [] }];
    state.scenes.set('Final', { doc, path: 'designer/scenes/Final.json', saved: null, oldPath: null });
    state.open = { kind: 'scene', name: 'Final' };
    await m.api.showPreview();
    return m.state.statusLine.text;
  });
  assert.equal(r, "Final Designer is in the channel's preview (as it is here, not published): take it on air in the app to see it there");
  const text = env.read('designer/preview/Final.html');
  assert.match(text, /<base href="\.\.\/\.\.\/results\/">/);
  assert.match(text, /<style data-dz-shared>\n\/\* The shared styles/);
  assert.ok(!text.includes('<link'), 'the shared stylesheet is written in');
  // The picture resolves from the published place.
  const abs = new URL('img/x.png', new URL('../../results/', `${env.base}/lumora/main/layouts/designer/preview/Final.html`)).pathname;
  assert.equal(abs, '/lumora/main/layouts/results/img/x.png');
  assert.equal(env.read('results/final.html'), null, 'nothing published');
  const inspect = await until(async () => {
    const v = (await env.json('/api/channels/main/lumora/inspect')).body;
    return v && (v.layouts || []).find((l) => l.name === 'FinalDesigner' || l.name === 'Final Designer');
  }, 'the preview layout on the channel');
  assert.ok(inspect);
  await page.context().close();
});

test('Publish names a scene never published as new, and the errors the Problems check finds in it', async () => {
  clear();
  env.write('designer/scenes/Broken.json', sceneFile('Broken', [{ id: 'n1', tag: 'img', name: 'Logo', attrs: { src: 'missing.png' }, style: {}, children: [] }]));
  env.write('designer/scenes/Fine.json', sceneFile('Fine', []));
  const page = await designer();
  const notes = await page.evaluate(async () => {
    await m.documents.loadProject();
    return Object.fromEntries((await m.documents.publishItems()).map((i) => [i.path, i.note]));
  });
  assert.deepEqual(notes, { 'Broken.html': 'new · ✖ 1 problem(s): see Problems', 'Fine.html': 'new' });
  await page.context().close();
});
