// The designer's New scene: the starter cards from every entry point, the
// name question and its refusals, the picture builder's card; and the Data
// tab following one of the layouts loaded on the channel.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, sceneFile, projectFile, box, text, until } from './fixtures/designer-page/page.mjs';
import { mockClaude, toolUse } from './fixtures/designer-page/claude.mjs';

let t;
let mock;
before(async () => {
  mock = await mockClaude();
  t = await pageEnv({ config: { ai: { endpoint: mock.endpoint } } });
});
after(async () => { await t?.close(); await mock?.close(); });

const STYLES = 'html, body { margin: 0; }\n';
const base = (more = {}) => ({ 'designer/project.json': projectFile(), 'styles.css': STYLES, 'designer/drafts/styles.css': STYLES, ...more });
const LAYOUT = '<!doctype html>\n<html><head><meta charset="utf-8"></head><body><div id="x">x</div></body></html>\n';
const statusText = (page) => page.evaluate(() => m.state.statusLine.text);
const cards = (page) => page.locator('dialog.dz-newscene');
const nameAsk = (page) => page.locator('dialog.dz-ask:not(.dz-newscene):not(.dz-ai-picture)');

// The three ways to the cards.
const ENTRY = {
  canvas: (page) => page.click('.dz-empty-state button'),
  project: (page) => page.click('.dz-panel-project button[title="New scene"]'),
  palette: async (page) => {
    await page.keyboard.press('Control+p');
    await page.locator('.dz-palette-input').fill('New scene');
    await page.keyboard.press('Enter');
  },
};

// Picks a card and answers the name question; returns the name asked with.
async function makeScene(page, entry, id, name) {
  await ENTRY[entry](page);
  await cards(page).locator(`.dz-newscene-card[data-template="${id}"]`).click();
  await nameAsk(page).waitFor();
  const offered = await nameAsk(page).locator('input').inputValue();
  if (name !== undefined) await nameAsk(page).locator('input').fill(name);
  await nameAsk(page).locator('.dz-ask-ok').click();
  return offered;
}

const STARTERS = [
  // id, entry point, default name, label, names of its top-level elements
  ['empty', 'canvas', 'Scene', 'Empty', []],
  ['lower-third', 'project', 'Lowerthird', 'Lower third', ['LowerThird']],
  ['score-bug', 'palette', 'Scorebug', 'Score bug', ['ScoreBug']],
  ['results', 'project', 'Resultslist', 'Results list', ['Results']],
  ['countdown', 'palette', 'Countdown', 'Countdown', ['Countdown']],
  ['title', 'project', 'Fullscreentitle', 'Full-screen title', ['Title', 'Subtitle']],
];

test('every starter card makes a named scene, opened unsaved, from each entry point', async () => {
  t.reset(base());
  const page = await t.designer();
  await ENTRY.canvas(page);
  assert.deepEqual(await cards(page).locator('.dz-newscene-card strong').allTextContents(),
    ['Empty', 'Lower third', 'Score bug', 'Results list', 'Countdown', 'Full-screen title', '✦ From a picture or description']);
  await page.keyboard.press('Escape');
  assert.equal(await cards(page).count(), 0);
  assert.equal(await page.evaluate(() => m.state.state.scenes.size), 0, 'Escape makes nothing');

  for (const [id, entry, name, label, tops] of STARTERS) {
    assert.equal(await makeScene(page, entry, id), name, `the name offered for ${id}`);
    const r = await page.evaluate(async (tid) => {
      const tpl = (await import('/designer/js/templates.js')).templateScene(tid);
      const e = m.state.currentEntry();
      const names = (list) => list.flatMap((n) => (n.tag ? [n.name || n.tag, ...names(n.children || [])] : []));
      return {
        open: m.state.state.open, saved: e.saved, dirty: m.state.isDirty(e), output: e.doc.output,
        tops: e.doc.body.map((n) => n.name), all: names(e.doc.body), want: names(tpl.body),
        css: e.doc.css, wantCss: tpl.css, sample: e.doc.sample.local, wantSample: tpl.sample.local,
        status: m.state.statusLine.text,
      };
    }, id);
    assert.deepEqual(r.open, { kind: 'scene', name }, id);
    assert.equal(r.saved, null, id);
    assert.ok(r.dirty, id);
    assert.equal(r.output, `${name}.html`);
    assert.deepEqual(r.tops, tops, id);
    assert.deepEqual(r.all, r.want, id);
    assert.equal(r.css, r.wantCss, id);
    assert.deepEqual(r.sample, r.wantSample, id);
    assert.equal(r.status, `${name}: ${label} - adapt it, Save keeps it, Publish… writes the layout`);
  }
  // Nothing is written until Save.
  assert.deepEqual(t.env.list('designer/scenes'), []);
  assert.deepEqual(t.env.list('').filter((f) => f.endsWith('.html')), []);
  // The canvas draws the starter with its sample data.
  await page.evaluate(() => m.documents.openDocument('scene', 'Lowerthird'));
  await t.drawn(page);
  assert.equal(await page.evaluate(() => m.canvas.frameWindow().document.querySelector('[data-bind="Lastname"]')?.textContent), 'Example');
  await page.context().close();
});

test('the name question: a free default, white space removed, the taken names refused', async () => {
  t.reset(base({
    'designer/scenes/Lowerthird.json': sceneFile('Lowerthird', []),
    'designer/scenes/Card.json': sceneFile('Card', [], { output: 'shows/Card.html' }),
    'news.html': LAYOUT,
  }));
  const page = await t.designer();
  await page.evaluate(() => m.documents.openDocument('scene', 'Card'));
  const refusals = [
    // typed, error
    ['Card', 'There is a scene "Card" already'],
    ['News', 'There is a layout News.html already: another name'],
    ['low er third', 'There is a layout lowerthird.html already: another name'],
  ];
  for (const [typed, error] of refusals) {
    assert.equal(await makeScene(page, 'project', 'lower-third', typed), 'Lowerthird2');
    await until(async () => (await statusText(page)) === error, `the refusal of ${typed}`);
    assert.equal(await page.evaluate(() => m.state.statusLine.kind), 'error');
    assert.deepEqual(await page.evaluate(() => [[...m.state.state.scenes.keys()].sort(), m.state.state.open.name]), [['Card', 'Lowerthird'], 'Card'], typed);
  }
  // Cancelling the name question makes nothing either.
  await ENTRY.project(page);
  await cards(page).locator('.dz-newscene-card[data-template="countdown"]').click();
  await nameAsk(page).locator('.dz-ask-cancel').click();
  assert.equal(await page.evaluate(() => m.state.state.scenes.size), 2);

  await makeScene(page, 'palette', 'countdown', ' Start \t Clock ');
  assert.deepEqual(await page.evaluate(() => m.state.state.open), { kind: 'scene', name: 'StartClock' });
  assert.equal(await statusText(page), 'StartClock: Countdown - adapt it, Save keeps it, Publish… writes the layout');
  await page.context().close();
});

test('the picture card builds a new scene with Claude, even with a scene open', async () => {
  t.reset(base({ 'designer/scenes/Card.json': sceneFile('Card', [box('b', 'Box', {}, [text('bt', 'B')])]) }));
  const page = await t.designer();
  await page.evaluate(async () => {
    await fetch('/api/ai?channel=main', { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ apiKey: 'sk-ant-test-0123456789' }) });
    await (await import('/designer/js/ai.js')).refresh();
    m.documents.openDocument('scene', 'Card');
  });
  mock.reset();
  await ENTRY.project(page);
  await cards(page).locator('.dz-newscene-card[data-template="ai"]').click();
  const picture = page.locator('dialog.dz-ai-picture');
  await picture.waitFor();
  assert.equal(await picture.locator('input[value="new"]').isChecked(), true);
  await picture.locator('textarea').fill('a clock for the start');
  mock.answer(toolUse('create_elements', {
    summary: 'A start clock.', name: 'StartClock', sample_data_json: '{"Label": "Start"}',
    elements: [{ key: 'l', parent: '', tag: 'div', name: 'Label', text: 'Start', classes: [], style: [{ name: 'position', value: 'absolute' }], attrs: [{ name: 'data-bind', value: 'Label' }] }],
  }));
  await picture.locator('.dz-ai-make').click();
  await nameAsk(page).waitFor();
  assert.equal(await nameAsk(page).locator('input').inputValue(), 'StartClock');
  await nameAsk(page).locator('.dz-ask-ok').click();
  await until(async () => (await statusText(page)).startsWith('A start clock.'), 'the scene built');
  const r = await page.evaluate(() => ({ open: m.state.state.open, body: m.state.currentDoc().body.map((n) => n.name), card: m.state.state.scenes.get('Card').doc.body.length }));
  assert.deepEqual(r, { open: { kind: 'scene', name: 'StartClock' }, body: ['Label'], card: 1 });
  assert.equal(mock.bodies.length, 1);
  await page.context().close();
});

// Packets to the channel as a client sends them.
const packet = (name, members) => fetch(`${t.env.base}/api/channels/main/lumora/packet`, {
  method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ $type: `Tessel.Packets.${name}, Tessel.Packets`, ...members }),
});

test('live data: the choice among the loaded layouts, its hint and error, and Keep as sample data', async () => {
  t.reset(base({
    'designer/scenes/Card.json': sceneFile('Card', [{ ...box('t', 'Title', { position: 'absolute' }, [text('tt', 'T')]), attrs: { 'data-bind': 'Title' } }],
      { sample: { local: { Title: 'Sample' } } }),
    'Card.html': LAYOUT, 'Other.html': LAYOUT,
  }));
  for (const n of ['Card', 'Other']) assert.ok((await packet('LoadLayoutPacket', { LayoutName: n, Filename: `${n}.html` })).ok);
  await packet('SetDataContextPropertyPacket', { LayoutName: 'Card', DataContext: { Title: 'From Card' } });
  await packet('SetDataContextPropertyPacket', { LayoutName: 'Other', DataContext: { Title: 'From Other', Rows: [{ Name: 'Ann' }] } });
  const page = await t.designer();
  await page.evaluate(() => { m.documents.openDocument('scene', 'Card'); window.dzDock.show('data'); });
  const data = '.dz-panel-data';
  const hint = () => page.locator(`${data} .dz-live-hint`).textContent();
  const local = () => page.evaluate(() => m.state.designData().local);
  // The section starts closed while live data is off.
  await page.click(`${data} details[data-title="Live from the channel"] > summary`);
  assert.equal(await hint(), 'Shows the data clients (Caldrin, Lumora Client...) sent to this layout on the channel.');

  await page.check(`${data} .dz-live-on`);
  await until(async () => (await local()).Title === 'From Card', 'the open scene followed by its name');
  assert.match(await hint(), /^The data of Card on the channel, updated at \d{1,2}:\d\d:\d\d.*\. The canvas shows it instead of the sample data\.$/);
  await until(async () => (await page.locator(`${data} .dz-live-layout option`).allTextContents()).includes('Other'), 'the loaded layouts');
  assert.deepEqual(await page.locator(`${data} .dz-live-layout option`).evaluateAll((o) => o.map((x) => x.value)), ['', 'Card', 'Other']);
  assert.equal(await page.locator(`${data} .dz-live-layout option`).first().textContent(), 'This scene (Card)');

  await page.selectOption(`${data} .dz-live-layout`, 'Other');
  await until(async () => (await local()).Title === 'From Other', 'the other layout followed');
  assert.match(await hint(), /^The data of Other on the channel, updated at /);
  assert.equal(await page.inputValue(`${data} .dz-live-layout`), 'Other');

  // Keep as sample data: the live data context becomes the scene's sample data, one undo step.
  await page.click(`${data} .dz-live-keep`);
  assert.equal(await statusText(page), "The channel's data is the sample data of the scene now");
  assert.deepEqual(await page.evaluate(() => m.state.currentDoc().sample.local), { Title: 'From Other', Rows: [{ Name: 'Ann' }] });
  await page.evaluate(() => m.state.undo());
  assert.deepEqual(await page.evaluate(() => m.state.currentDoc().sample.local), { Title: 'Sample' });

  // The followed layout goes: its error, no data, nothing to keep.
  await packet('UnloadLayoutPacket', { LayoutName: 'Other' });
  await until(async () => (await hint()) === 'Other is not loaded on the channel', 'the live error');
  assert.equal(await page.locator(`${data} .dz-live-keep`).count(), 0);
  assert.equal((await local()).Title, 'Sample');

  // Off: the sample data again; the choice is kept for the next time.
  await page.uncheck(`${data} .dz-live-on`);
  await until(async () => (await hint()).startsWith('Shows the data clients'), 'live off');
  assert.equal((await local()).Title, 'Sample');
  assert.equal(await page.evaluate(() => m.state.state.live.layout), 'Other');
  await packet('UnloadLayoutPacket', { LayoutName: 'Card' });
  await page.context().close();
});
