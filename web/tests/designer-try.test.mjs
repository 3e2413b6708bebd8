// The designer on the channel: the Try panel on a channel with its preview on,
// the clients update of a Lumora Client configuration, the data sources' Store.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, sceneFile, projectFile, box, text, until } from './fixtures/designer-page/page.mjs';

let t;
before(async () => { t = await pageEnv(); });
after(async () => t?.close());

const STYLES = 'html, body { margin: 0; }\n';
const base = (more = {}) => ({ 'designer/project.json': projectFile(), 'styles.css': STYLES, 'designer/drafts/styles.css': STYLES, ...more });
const title = (attrs = { 'data-bind': 'Title' }) => ({ ...box('t', 'Title', { position: 'absolute', left: '0', top: '0' }, [text('tt', 'T')]), attrs });

// The channel compares names without blanks and case ("Card Designer" is CardDesigner).
const key = (n) => String(n).normalize('NFD').replace(/\p{M}/gu, '').replace(/[^\p{L}\p{Nd}]/gu, '').toLowerCase();
async function layoutOnChannel(name) {
  const r = await t.env.json('/api/channels/main/lumora/inspect');
  return (r.body?.layouts || []).find((l) => key(l.name) === key(name)) || null;
}

async function tryPanel(files) {
  t.reset(files);
  const page = await t.designer();
  await page.evaluate(async () => {
    m.documents.openDocument('scene', 'Card');
    window.dzDock.show('try');
    window.m.trypanel = await import('/designer/js/trypanel.js');
  });
  await page.waitForSelector('.dz-try .dz-try-take');
  return page;
}

// Packets as the page posts them, with the time they left.
async function recordPackets(page) {
  const sent = [];
  await page.route('**/lumora/packet', (route) => {
    sent.push({ at: Date.now(), packet: route.request().postDataJSON() });
    route.continue();
  });
  return sent;
}
const short = (p) => p.$type.replace(/^Tessel\.Packets\.|, Tessel\.Packets$/g, '');

test('the Try panel loads, takes and takes out the open scene on the channel', async () => {
  const page = await tryPanel(base({ 'designer/scenes/Card.json': sceneFile('Card', [title()], { sample: { local: { Title: 'Hello' } } }) }));
  await page.click('.dz-try-load');
  await until(async () => (await layoutOnChannel('Card Designer'))?.state === 'Loaded', 'the preview copy loaded');
  assert.equal(t.env.read('Card.html'), null, 'the published layout is not written');
  assert.ok(t.env.read('designer/preview/Card.html').includes('Title'));

  await page.click('.dz-try-take');
  await until(async () => (await layoutOnChannel('Card Designer'))?.state === 'Shown', 'the scene on air');
  await until(() => page.evaluate(() => m.state.statusLine.text === 'Card Designer is on air on the test channel'), 'the take status');
  const onAir = await layoutOnChannel('Card Designer');
  assert.deepEqual(onAir.dataContext, { Title: 'Hello' }, 'taken with the sample data');

  // The picture of the channel comes in on its own.
  await until(() => page.evaluate(() => document.querySelector('.dz-try-picture').naturalWidth > 0), 'a channel picture');

  await page.click('.dz-try-out');
  await until(async () => {
    const l = await layoutOnChannel('Card Designer');
    return !l || l.state === 'Unloaded' || l.state === 'Hiding';
  }, 'the scene taken out');
  await page.context().close();
});

test('steps are kept with the scene, undone one by one and run in order with their pause', async () => {
  const page = await tryPanel(base({ 'designer/scenes/Card.json': sceneFile('Card', [title()]) }));
  // A set step without an element, a pause of 2 s, a set step on Title.
  await page.fill('.dz-try-set-property', 'Opacity');
  await page.fill('.dz-try-set-value', '0.5');
  await page.click('.dz-try-send[data-kind="Set a property"] .dz-try-add');
  await page.fill('.dz-try-wait-seconds', '2');
  await page.click('.dz-try-wait');
  await page.fill('.dz-try-set-element', 'Title');
  await page.fill('.dz-try-set-property', '');
  await page.fill('.dz-try-set-value', 'Second');
  await page.click('.dz-try-send[data-kind="Set a property"] .dz-try-add');
  await page.fill('.dz-try-call-method', 'Reset');
  await page.fill('.dz-try-call-args', 'x');
  await page.click('.dz-try-send[data-kind="Call a method"] .dz-try-add');
  const listed = () => page.evaluate(() => [...document.querySelectorAll('.dz-try-step-text')].map((e) => e.textContent));
  assert.deepEqual(await listed(), ['(layout).Opacity = 0.5', 'wait 2 s', 'Title.Text = Second', '(layout).Reset(x)']);
  assert.equal(await page.textContent('.dz-try-steps-title'), 'Steps (4)');
  await page.click('.dz-try-step:nth-child(3) .dz-try-step-up');
  assert.deepEqual(await listed(), ['(layout).Opacity = 0.5', 'Title.Text = Second', 'wait 2 s', '(layout).Reset(x)']);
  await page.evaluate(() => m.state.undo());

  // Each step is one undo step of the scene.
  await page.evaluate(() => m.state.undo());
  assert.deepEqual((await page.evaluate(() => m.state.currentDoc().tryout.steps)).map((s) => s.type), ['set', 'wait', 'set']);

  await page.evaluate(() => m.trypanel.take());
  await until(async () => (await layoutOnChannel('Card Designer'))?.state === 'Shown', 'the scene on air');
  const sent = await recordPackets(page);
  const running = page.click('.dz-try-run');
  await until(() => page.evaluate(() => document.querySelector('.dz-try-run').textContent === 'Running…' && document.querySelector('.dz-try-run').disabled), 'the run button while running');
  await running;
  await until(() => page.evaluate(() => document.querySelector('.dz-try-run').textContent === 'Run'), 'the run done', 15000);
  const sets = sent.filter((s) => short(s.packet) === 'SetPropertyPacket');
  assert.equal(sets.length, 2);
  assert.deepEqual(sets[0].packet, { $type: 'Tessel.Packets.SetPropertyPacket, Tessel.Packets', LayoutName: 'Card Designer', ElementName: null, PropertyName: 'Opacity', Value: '0.5' });
  assert.deepEqual([sets[1].packet.ElementName, sets[1].packet.PropertyName, sets[1].packet.Value], ['Title', 'Text', 'Second']);
  const gap = sets[1].at - sets[0].at;
  assert.ok(gap >= 1950 && gap < 8000, `the pause between the two steps: ${gap} ms`);
  await until(async () => (await layoutOnChannel('Card Designer'))?.properties?.some((p) => p.element === 'Title' && p.value === 'Second'), 'the last step on the channel');

  // Data that is no JSON is not sent.
  await page.fill('.dz-try-data textarea', '{ no json');
  await page.click('.dz-try-send[data-kind="Data context"] .dz-try-send-go');
  await until(() => page.evaluate(() => m.state.statusLine.text === 'The data is no JSON'), 'the JSON error');
  await page.context().close();
});

test('the clients update keeps entries with a property name and drops the others', async () => {
  const cfg = {
    Name: 'Show',
    Layouts: [
      { Filename: 'Other', LayoutName: 'Other', Properties: [{ ElementName: 'X', PropertyName: null, Value: 'x' }], Methods: [] },
      {
        Filename: 'old/Card', LayoutName: 'CARD', IsForegroundLayout: true, Methods: [{ MethodName: 'Go' }],
        Properties: [
          { ElementName: 'Title', PropertyName: null, Value: 'typed by the user', LayoutName: null, BypassHistory: false },
          { ElementName: 'Old', PropertyName: 'Foreground', Value: '#ff0000', LayoutName: null, BypassHistory: false },
          { ElementName: 'Gone', PropertyName: null, Value: 'gone', LayoutName: null, BypassHistory: false },
        ],
      },
    ],
  };
  const guest = { ...box('g', 'Guest', {}, [{ ...box('gn', 'Name', {}, [text('gnt', 'N')]), attrs: { 'data-bind': 'Name' } }]), attrs: { 'data-context': 'Guest' } };
  const list = { id: 'l', tag: 'lu-items', name: 'Rows', classes: [], style: {}, attrs: { items: 'Rows' }, children: [
    { id: 'tp', tag: 'template', classes: [], style: {}, attrs: {}, children: [{ ...box('rn', 'RowName', {}, []), attrs: { 'data-bind': 'Name' } }] }] };
  const unnamed = { id: 'u', tag: 'div', classes: [], style: {}, attrs: { 'data-bind': 'Title' }, children: [] };
  const scene = sceneFile('Card', [title(), guest, list, unnamed], { output: 'shows/Card.html', sample: { local: { Title: 'Hello', Guest: { Name: 7 } } } });
  const page = await tryPanel(base({
    'designer/scenes/Card.json': scene,
    'Show.LumoraClientConfig': '\uFEFF' + JSON.stringify(cfg),
    'Empty.LumoraClientConfig': '{"Layouts": []}',
  }));
  const r = await page.evaluate(async () => {
    const clients = await import('/designer/js/clients.js');
    const { section } = await import('/designer/js/properties.js');
    const doc = m.state.currentDoc();
    const sec = section('Clients');
    document.body.append(sec);
    clients.clientsSection(sec, doc);
    const fields = clients.sceneFields(doc);
    sec.querySelector('.dz-client-config').value = 'Show.LumoraClientConfig';
    sec.querySelector('.dz-client-add').click();
    window.m.clients = clients;
    return { fields };
  });
  r.updated = await until(() => page.evaluate(() => m.state.statusLine.text.includes('Show.') && m.state.statusLine.text), 'the update');
  Object.assign(r, await page.evaluate(async () => {
    const doc = m.state.currentDoc();
    await m.clients.addToConfig('Empty.LumoraClientConfig', doc);
    const added = m.state.statusLine.text;
    const missing = await m.clients.addToConfig('Nothing.LumoraClientConfig', doc).then(() => null, (e) => e.message);
    // A clipboard that refuses: the line is shown to copy.
    navigator.clipboard.writeText = () => Promise.reject(new Error('refused'));
    document.querySelector('.dz-client-packet').click();
    return { added, missing };
  }));
  await page.waitForSelector('dialog.dz-ask');
  assert.equal(await page.textContent('dialog.dz-ask .dz-ask-text'),
    '{"$type":"Tessel.Packets.SetDataContextPropertyPacket, Tessel.Packets","LayoutName":"Card","DataContext":{"Title":"Hello","Guest":{"Name":7}}}');
  await page.click('dialog.dz-ask .dz-ask-ok');
  assert.deepEqual(r.fields, [{ name: 'Title', path: 'Title', value: 'Hello' }, { name: 'Name', path: 'Guest.Name', value: '7' }]);
  assert.equal(r.updated, 'Card updated in Show.LumoraClientConfig with 2 field(s): open it in Lumora Client');
  assert.equal(r.added, 'Card added to Empty.LumoraClientConfig with 2 field(s): open it in Lumora Client');
  assert.equal(r.missing, 'Nothing.LumoraClientConfig is not there');

  const written = t.env.read('Show.LumoraClientConfig');
  const back = JSON.parse(written.replace(/^\uFEFF/, ''));
  assert.ok(written.includes('\n  "Layouts": ['), 'two-space indentation');
  assert.deepEqual(back.Layouts[0], cfg.Layouts[0], 'another layout stays as it was');
  const card = back.Layouts[1];
  assert.equal(card.Filename, 'shows/Card');
  assert.equal(card.LayoutName, 'CARD');
  assert.deepEqual(card.Methods, [{ MethodName: 'Go' }]);
  assert.deepEqual(card.Properties, [
    { ElementName: 'Title', PropertyName: null, Value: 'typed by the user', LayoutName: null, BypassHistory: false },
    { ElementName: 'Name', PropertyName: null, Value: '7', LayoutName: null, BypassHistory: false },
    { ElementName: 'Old', PropertyName: 'Foreground', Value: '#ff0000', LayoutName: null, BypassHistory: false },
  ]);
  assert.deepEqual(JSON.parse(t.env.read('Empty.LumoraClientConfig')).Layouts, [{
    Filename: 'shows/Card', Properties: [
      { ElementName: 'Title', PropertyName: null, Value: 'Hello', LayoutName: null, BypassHistory: false },
      { ElementName: 'Name', PropertyName: null, Value: '7', LayoutName: null, BypassHistory: false }],
    Methods: [], IsForegroundLayout: false, IsBackgroundLayout: false, LayoutName: 'Card', BypassHistory: false,
  }]);
  await page.context().close();
});

test('Store writes the sources as they are now with only its own source changed', async () => {
  const put = (sources) => t.env.json('/api/sources?channel=main', { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ sources }) });
  const folder = t.env.layouts;
  assert.equal((await put([
    { name: 'Results', type: 'file', enabled: true, filename: `${folder}/old.json`, format: 'json' },
    { name: 'Web', type: 'http', enabled: false, url: 'http://127.0.0.1:9/a.json', interval: 5 },
  ])).status, 200);
  const page = await tryPanel(base({ 'designer/scenes/Card.json': sceneFile('Card', [title()]) }));
  // The Data tab's own sources section: the form lives in one place only.
  await page.evaluate(() => {
    window.dzDock.show('data');
    document.querySelector('.dz-panel-data details.dz-sec[data-title="Data sources"]').open = true;
  });
  await page.waitForSelector('.dz-panel-data .dz-src[data-source="Web"]');
  assert.equal(await page.textContent('.dz-src[data-source="Results"] .dz-src-target'), 'old.json', 'shown relative to the layout folder');
  assert.equal(await page.textContent('.dz-src[data-source="Web"] .dz-src-target'), 'http://127.0.0.1:9/a.json · 5 s');

  // A new file source, while the list changes elsewhere.
  await page.click('.dz-src-add-file');
  assert.equal(await page.inputValue('.dz-src-name-input'), 'File');
  await page.fill('.dz-src-name-input', 'Results');
  await page.fill('.dz-src-file', 'data\\standings.xml');
  assert.equal(await page.inputValue('.dz-src-format'), 'xml', 'the format follows the typed extension');
  await page.click('.dz-src-store');
  await until(() => page.evaluate(() => m.state.statusLine.text === 'There is a data source Results already'), 'the name taken');
  await page.fill('.dz-src-name-input', 'Stand-ings');
  assert.equal(await page.inputValue('.dz-src-name-input'), 'Standings', 'word characters only');
  const undoBefore = await page.evaluate(() => m.state.state.undo.length);
  assert.equal((await put([
    { name: 'Results', type: 'file', enabled: true, filename: `${folder}/old.json`, format: 'json' },
    { name: 'Web', type: 'http', enabled: true, url: 'http://127.0.0.1:9/changed.json', interval: 3 },
    { name: 'Other', type: 'file', enabled: false, filename: '/srv/other.json', format: 'json' },
  ])).status, 200);
  await page.click('.dz-src-store');
  await until(() => page.evaluate(() => m.state.statusLine.text === 'Data source Standings stored: it is read now (Sources.Standings)'), 'stored');
  const settings = ({ name, type, enabled, filename, format, url, interval }) => ({ name, type, enabled, filename, format, url, interval });
  let now = (await t.env.json('/api/sources?channel=main')).body.sources.map(settings);
  assert.deepEqual(now.map((s) => s.name), ['Results', 'Web', 'Other', 'Standings']);
  assert.equal(now[1].url, 'http://127.0.0.1:9/changed.json', 'the edit made meanwhile stays');
  assert.deepEqual([now[3].filename, now[3].format], [`${folder}/data/standings.xml`, 'xml']);
  assert.equal(await page.evaluate(() => m.state.state.undo.length), undoBefore, 'Store is no undo step');

  // Edit keeps the source in its place; a path beginning with "/" stays.
  await page.waitForSelector('.dz-src[data-source="Other"]');
  await page.click('.dz-src[data-source="Results"] .dz-src-edit');
  assert.equal(await page.inputValue('.dz-src-file'), 'old.json');
  await page.fill('.dz-src-file', '/srv/results.json');
  await page.click('.dz-src-store');
  await until(async () => (await t.env.json('/api/sources?channel=main')).body.sources[0].filename === '/srv/results.json', 'the edit stored');
  now = (await t.env.json('/api/sources?channel=main')).body.sources.map(settings);
  assert.deepEqual(now.map((s) => s.name), ['Results', 'Web', 'Other', 'Standings']);
  await put([]);
  await page.context().close();
});

test('live data follows the layout on the channel and passes on only changes', async () => {
  const page = await tryPanel(base({ 'designer/scenes/Card.json': sceneFile('Card', [title()], { sample: { local: { Title: 'Sample' } } }) }));
  await page.evaluate(async () => {
    m.live = await import('/designer/js/live.js');
    window.liveEvents = 0;
    m.state.on('live', () => { window.liveEvents += 1; });
    m.live.setLive(true, '');
  });
  await until(() => page.evaluate(() => m.state.state.live.error === 'Card is not loaded on the channel'), 'the error while not loaded');
  const packet = (name, members) => fetch(`${t.env.base}/api/channels/main/lumora/packet`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ $type: `Tessel.Packets.${name}, Tessel.Packets`, ...members }),
  });
  await packet('LoadLayoutPacket', { LayoutName: 'Card', Filename: 'Card.html' });
  await packet('SetDataContextPropertyPacket', { LayoutName: 'Card', DataContext: { Title: 'Live' } });
  await until(() => page.evaluate(() => m.state.designData().local?.Title === 'Live'), 'the canvas data from the channel');
  const live = await page.evaluate(() => ({ error: m.state.state.live.error, loaded: m.state.state.live.loaded, data: m.live.liveData(), events: window.liveEvents }));
  assert.equal(live.error, null);
  assert.ok(live.loaded.includes('Card'), live.loaded.join());
  assert.deepEqual(live.data.local, { Title: 'Live' });
  // Further rounds with nothing new tell nobody.
  await new Promise((r) => setTimeout(r, 2500));
  assert.equal(await page.evaluate(() => window.liveEvents), live.events);
  await page.evaluate(() => m.live.setLive(false));
  assert.equal(await page.evaluate(() => m.state.designData().local.Title), 'Sample');
  await packet('UnloadLayoutPacket', { LayoutName: 'Card' });
  await page.context().close();
});

test('in "media=page" mode the Try panel shows the runtime page in a 16:9 frame', async () => {
  t.reset(base({ 'designer/scenes/Card.json': sceneFile('Card', [title()]) }));
  const page = await t.designer({ query: '?channel=main&media=page' });
  await page.evaluate(() => { m.documents.openDocument('scene', 'Card'); window.dzDock.show('try'); });
  await page.waitForSelector('.dz-try-page');
  const src = () => page.evaluate(() => new URL(document.querySelector('.dz-try-page').src).search);
  assert.equal(await src(), '?channel=main&media=page&preview=1');
  await page.click('.dz-try-which[data-which="program"]');
  assert.equal(await src(), '?channel=main&media=page');
  const box = await page.evaluate(() => { const r = document.querySelector('.dz-try-screen').getBoundingClientRect(); return r.width / r.height; });
  assert.ok(Math.abs(box - 16 / 9) < 0.02, String(box));
  assert.equal(await page.$('.dz-try-picture'), null, 'no pictures are asked for');
  await page.context().close();
});
