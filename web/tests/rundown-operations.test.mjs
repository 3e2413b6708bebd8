// The rundown page driving the real channel: what the channel got, through its
// status and the inspect route.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { nameKey } from '../rundown/packets.js';
import { rundownEnv, insert, group, node, until } from './fixtures/rundown/env.mjs';

let env;
before(async () => { env = await rundownEnv(); });
after(async () => {
  await env?.close();
  if (env?.pageErrors.length) throw new Error(env.pageErrors.map((e) => e.message).join('; '));
});

const short = (p) => p.$type.replace(/^Tessel\.Packets\.|, Tessel\.Packets$/g, '');
// Everything off the channel between tests.
let left = [];
async function reset(page) {
  await env.done(page);
  await until(async () => {
    left = Object.values(await env.layouts()).filter((l) => l.state !== 'Unloaded');
    if (!left.length) return true;
    await fetch(`${env.base}/api/channels/main/lumora/packet`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ $type: 'Tessel.Packets.BatchPacket, Tessel.Packets',
        Packets: left.map((l) => ({ $type: 'Tessel.Packets.UnloadLayoutPacket, Tessel.Packets', LayoutName: l.name })) }) });
    await new Promise((r) => setTimeout(r, 400));
    return false;
  }, 'an empty channel').catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(left)}`); });
}
const reported = (page, name) => page.waitForFunction((n) => rd.rundown.report.some((l) => P.sameLayout(l.name, n)), name);
// The batch a key or a click made, by its place in what the page sent. The
// record comes from the browser's request events, which can come in after the
// channel already reports what the batch did.
const batch = (page, at) => until(() => page.sent[at], `batch ${at + 1} on record`);

test('an insert shown with its hotkey, taken off with Esc and saved as aired', async () => {
  env.rundownFile({ name: 'Match', root: group('r', 'Root', [group('g', 'Show', [
    insert('11111111-1111-4111-8111-111111111111', 'Score', 'Score.html', { key: 'F2', nodes: [node('', 'Title', 'Hello'), node('', 'Team.Name', 'Reds')] }),
  ])]) });
  const page = await env.rundown();
  assert.deepEqual(await page.locator('.rd-insert .rd-name').allTextContents(), ['Score']);
  assert.match(await page.title(), /^Rundown - ./);
  await page.waitForFunction(() => rd.rundown.running);
  await page.keyboard.press('F2');
  await env.waitState('Rundown_Score', 'Shown');
  const shown = await env.inspect('Rundown_Score');
  assert.deepEqual(shown.dataContext, { Title: 'Hello', Team: { Name: 'Reds' } });
  assert.equal(shown.file, 'Score.html');
  await page.waitForSelector('.rd-insert.rd-air');
  await page.keyboard.press('Escape');
  await env.waitState('Rundown_Score', null);
  const saved = await until(() => {
    const doc = JSON.parse(env.read('Rundown.json'));
    return doc.root.children[0].children[0].shown ? doc : null;
  }, 'the aired mark on disk');
  assert.equal(saved.name, 'Match');
  await reset(page);
});

test('names starting with a digit, and one batch that swaps the preview', async () => {
  env.rundownFile({ root: group('r', 'Root', [group('g', 'G', [insert('a', '2Goals', 'Score.html'), insert('b', 'Other', 'Other.html')])]) });
  const page = await env.rundown();
  await page.waitForFunction(() => rd.rundown.running);
  await page.evaluate(() => rd.load(P.inserts(rd.rundown.doc)[0]));
  await env.waitState('Rundown_X2Goals', 'Loaded');
  await reported(page, 'Rundown_X2Goals');
  page.sent.length = 0;
  await page.evaluate(() => rd.load(P.inserts(rd.rundown.doc)[1]));
  assert.equal(page.sent.length, 1);
  assert.deepEqual(page.sent[0].Packets.map((p) => [short(p), nameKey(p.LayoutName)]),
    [['UnloadLayoutPacket', 'rundownx2goals'], ['LoadLayoutPacket', 'rundownother']]);
  await env.waitState('Rundown_Other', 'Loaded');
  await env.waitState('Rundown_X2Goals', null);
  // Loading into the preview keeps a thumbnail of it.
  const preview = await until(() => page.evaluate(() => P.inserts(rd.rundown.doc)[1].preview), 'the thumbnail time');
  assert.ok(preview > 0);
  assert.ok(env.list('rundown/previews').includes('b.jpg'));
  await reset(page);
});

test('a pinned layout stays through Out and Clear', async () => {
  env.rundownFile({ root: group('r', 'Root', [group('g', 'G', [insert('p', 'Pinned', 'Score.html'), insert('t', 'Taken', 'Other.html'),
    insert('v', 'Viewed', 'Other.html')])]) });
  const page = await env.rundown();
  await page.waitForFunction(() => rd.rundown.running);
  const [pinned, taken, viewed] = ['Rundown_Pinned', 'Rundown_Taken', 'Rundown_Viewed'];
  await page.evaluate(() => rd.load(P.inserts(rd.rundown.doc)[0], { mode: 'pin' }));
  await env.waitState(pinned, 'Shown');
  assert.equal((await env.layouts()).rundownpinned.background, true);
  await page.evaluate(() => rd.load(P.inserts(rd.rundown.doc)[1], { mode: 'air' }));
  await env.waitState(taken, 'Shown');
  await reported(page, taken);
  await page.waitForFunction(() => rd.layoutView('Rundown_Taken').state === 'air' && rd.layoutView('Rundown_Pinned').pinned);
  await page.click('#out');
  await env.waitState(taken, null);
  await page.evaluate(() => rd.load(P.inserts(rd.rundown.doc)[2]));
  await env.waitState(viewed, 'Loaded');
  await reported(page, viewed);
  await page.click('#clear');
  await env.waitState(viewed, null);
  // Nothing in the preview: Clear acts as Out, and the pin still stays.
  await page.waitForFunction(() => rd.layoutView('Rundown_Viewed').state === '');
  await page.click('#clear');
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(await env.stateOf(pinned), 'Shown');
  await reset(page);
});

test('rows, method values and the right version reach the layout', async () => {
  env.rundownFile({ root: group('r', 'Root', [group('g', 'G', [insert('n', 'Nodes', 'Score.html', { nodes: [
    node('', 'Rows[].Name', 'a'), node('', 'Rows[].Rank', '1'), node('', 'Rows[].Name', 'b'),
    node('Title', 'Start()', '10|20'), node('Left', 'Text', 'side'),
  ] })])]) });
  const page = await env.rundown();
  await page.waitForFunction(() => rd.rundown.running);
  await page.click('.rd-insert');
  await page.keyboard.press('Shift+Enter');
  await env.waitState('Rundown_Nodes', 'Loaded');
  const got = await until(async () => {
    const l = await env.inspect('Rundown_Nodes');
    return l && l.calls.length && l.properties.length ? l : null;
  }, 'the data on the layout');
  assert.deepEqual(got.dataContext, { Rows: [{ Name: 'a', Rank: '1' }, { Name: 'b' }] });
  assert.deepEqual(got.calls.map((c) => [c.element, c.method, c.values]), [['Title', 'Start', ['10', '20']]]);
  assert.deepEqual(got.properties.map((p) => [p.element, p.property, p.value]), [['Right', 'Text', 'side']]);
  await reset(page);
});

test('a hotkey does nothing while a text field has the focus', async () => {
  env.rundownFile({ root: group('r', 'Root', [group('g', 'G', [insert('k', 'Keyed', 'Score.html', { key: 'F4' })])]) });
  const page = await env.rundown();
  await page.waitForFunction(() => rd.rundown.running);
  await page.focus('#search');
  await page.keyboard.press('F4');
  await page.click('.rd-insert');
  await page.focus('.rd-editor input[data-field="name"]');
  await page.keyboard.press('F4');
  await new Promise((r) => setTimeout(r, 800));
  assert.deepEqual(page.sent, []);
  await page.click('.rd-tree');
  await page.keyboard.press('F4');
  await env.waitState('Rundown_Keyed', 'Shown');
  await reset(page);
});

test('a sequence started and stopped; one without existing steps is refused', async () => {
  env.rundownFile({ root: group('r', 'Root', [group('g', 'G', [insert('s1', 'One', 'Score.html'), insert('s2', 'Two', 'Other.html')])]),
    sequences: [{ id: 'q', name: 'Loop', steps: [{ insertId: 's1', mode: 'duration', seconds: 30, times: 1 }, { insertId: 'nothing', mode: 'duration', seconds: 1 }] },
      { id: 'e', name: 'Empty', steps: [{ insertId: 'nothing', mode: 'finished', times: 1 }] }] });
  const page = await env.rundown();
  await page.waitForFunction(() => rd.rundown.running);
  await page.locator('.rd-sequence[data-id="e"] .rd-seq-play').click();
  await page.waitForSelector('.rd-toast:has-text("Empty has no step with an insert that is there")');
  const playAt = page.sent.length;
  await page.locator('.rd-sequence[data-id="q"] .rd-seq-play').click();
  await env.waitState('Rundown_One', 'Shown');
  const played = (await batch(page, playAt)).Packets.at(-1);
  assert.equal(played.SequenceName, 'Loop');
  assert.deepEqual(played.Layouts.map((l) => [l.LayoutName, l.SecondsElapsed, l.CountFinished]), [['Rundown_One', 30, null]]);
  const stopAt = page.sent.length;
  await page.locator('.rd-sequence[data-id="q"] .rd-seq-stop').click();
  await env.waitState('Rundown_One', null);
  const stopped = (await batch(page, stopAt)).Packets;
  assert.deepEqual(stopped.map(short), ['SequencePacket', 'UnloadLayoutPacket']);
  assert.deepEqual(stopped[0].Layouts, []);
  await reset(page);
});

test('refusals: a stopped channel is told, an insert without a layout too', async () => {
  env.rundownFile({ root: group('r', 'Root', [group('g', 'G', [insert('x', 'Nothing', '')])]) });
  const page = await env.rundown();
  await page.waitForFunction(() => rd.rundown.running);
  await page.evaluate(() => rd.load(P.inserts(rd.rundown.doc)[0]));
  await page.waitForSelector('.rd-toast:has-text("Nothing: no layout set")');
  await page.evaluate(() => { rd.rundown.running = false; return rd.load(P.inserts(rd.rundown.doc)[0]); });
  await page.waitForSelector('.rd-toast:has-text("The channel is stopped")');
  assert.deepEqual(page.sent, []);
  await reset(page);
});

test('the Control key alone takes the preview on air; Capture all keeps a thumbnail of each insert', async () => {
  env.rundownFile({ root: group('r', 'Root', [group('g', 'G', [insert('c1', 'Cap One', 'Score.html'), insert('c2', 'Cap Two', 'Other.html'),
    insert('c3', 'No layout', '')])]) });
  const page = await env.rundown();
  await page.waitForFunction(() => rd.rundown.running);
  await page.evaluate(() => rd.load(P.inserts(rd.rundown.doc)[0]));
  await env.waitState('Rundown_Cap One', 'Loaded');
  await reported(page, 'Rundown_Cap One');
  // Control with another key is no take.
  await page.keyboard.press('Control+KeyB');
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await env.stateOf('Rundown_Cap One'), 'Loaded');
  const takeAt = page.sent.length;
  await page.keyboard.press('Control');
  await env.waitState('Rundown_Cap One', 'Shown');
  const shown = (await batch(page, takeAt)).Packets;
  assert.deepEqual(shown.map((p) => [p.$type, p.ShouldBeOnlyLayout]), [['Tessel.Packets.ShowLayoutPacket, Tessel.Packets', true]]);
  await page.click('#out');
  await env.waitState('Rundown_Cap One', null);

  page.sent.length = 0;
  const finished = await page.evaluate(() => rd.captureAll());
  assert.equal(finished, true);
  const loads = page.sent.flatMap((b) => b.Packets).filter((p) => p.$type.startsWith('Tessel.Packets.LoadLayoutPacket,')).map((p) => p.LayoutName);
  assert.deepEqual(loads, ['Rundown_Cap One', 'Rundown_Cap Two']);
  await until(() => ['c1.jpg', 'c2.jpg'].every((f) => env.list('rundown/previews').includes(f)), 'both thumbnails');
  await env.waitState('Rundown_Cap Two', null);
  await reset(page);
});
