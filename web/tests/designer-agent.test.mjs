// The Claude panel against a stand-in Messages API on 127.0.0.1: the requests,
// the rounds of a turn, the tools over the real program's sources and scenes,
// masking, the Allow question and the Undo of a source step.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, sceneFile, projectFile, box, text, until } from './fixtures/designer-page/page.mjs';
import { mockClaude, tools, said, failure } from './fixtures/designer-page/claude.mjs';

let t;
let mock;
before(async () => {
  mock = await mockClaude();
  t = await pageEnv({ config: { ai: { endpoint: mock.endpoint } } });
});
after(async () => { await t?.close(); await mock?.close(); });

const TOKEN = 'a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6';
const STYLES = ':root { --accent: #ff0000; }\n';
const rows = Array.from({ length: 100 }, (_, i) => ({ Rank: i + 1, Name: `Runner ${i + 1}` }));

async function putSources(list) {
  const r = await fetch(`${t.env.base}/api/sources`, { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ sources: list }) });
  assert.equal(r.status, 200, await r.text());
}
const storedSources = async () => (await (await fetch(`${t.env.base}/api/sources`)).json()).sources;

async function open({ sources = [], key = true } = {}) {
  t.reset({
    'designer/project.json': projectFile(), 'styles.css': STYLES, 'designer/drafts/styles.css': STYLES,
    'designer/scenes/Card.json': sceneFile('Card', [box('a', 'Bar', { position: 'absolute', left: '100px', top: '800px' }, [box('n', 'Title', {}, [text('nt', 'Name')])])]),
  });
  await putSources(sources);
  const page = await t.designer();
  await page.evaluate(async (k) => {
    for (const n of ['ai', 'agent', 'agentsources', 'panels']) m[n] = await import(`/designer/js/${n}.js`);
    m.agentsources.timing.settleMs = 100;
    await fetch('/api/ai?channel=main', { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ apiKey: k }) });
    await m.ai.refresh();
    window.dzDock.show('claude');
  }, key ? 'sk-ant-test-0123456789' : '');
  mock.reset();
  return page;
}
const send = (page, words) => page.evaluate((w) => m.agent.sendMessage(w), words);
const log = (page) => page.evaluate(() => [...m.panels.panelElement('claude').querySelectorAll('.dz-agent-log > *')].map((e) => e.textContent));
const resultOf = (body, i = 0) => body.messages.at(-1).content.filter((b) => b.type === 'tool_result')[i];
const parsed = (block) => JSON.parse(block.content);

test('a turn: the request bodies, the project looked at, texts and steps shown', async () => {
  mock.serve('/rows', { Top: rows });
  const page = await open({ sources: [{ name: 'Results', type: 'http', url: `http://127.0.0.1:${mock.port}/rows?token=${TOKEN}&lang=en`, interval: 60 }] });
  mock.answer(tools(['get_project', {}]), said('You have one scene, Card.\n\nAnd one source.'));
  const input = page.locator('.dz-agent-input');
  await input.fill('What is there?');
  await input.press('Enter');
  await until(() => log(page).then((l) => l.some((x) => x.includes('And one source.'))), 'the answer shown');
  assert.deepEqual(await log(page), ['What is there?', '✓ Looked at the project', 'You have one scene, Card.And one source.']);
  assert.equal(await page.evaluate(() => m.panels.panelElement('claude').querySelectorAll('.dz-agent-msg.claude p').length), 2, 'paragraphs at blank lines');

  const [first, second] = mock.bodies;
  assert.equal(mock.bodies.length, 2);
  assert.equal(first.max_tokens, 32000);
  assert.deepEqual(first.output_config, { effort: 'medium' });
  assert.equal(first.system.length, 1);
  assert.equal(first.system[0].type, 'text');
  assert.deepEqual(first.tool_choice, { type: 'auto' });
  assert.deepEqual(first.tools.map((x) => x.name), ['get_project', 'get_source', 'load_raceresult_event', 'load_zeitscore_event', 'save_source',
    'remove_source', 'open_scene', 'create_scene', 'edit_scene', 'add_elements']);
  assert.deepEqual(first.tools.map((x) => !!x.cache_control), [false, false, false, false, false, false, false, false, false, true]);
  assert.deepEqual(first.messages, [{ role: 'user', content: [{ type: 'text', text: 'What is there?', cache_control: { type: 'ephemeral' } }] }]);

  assert.deepEqual(second.messages.map((x) => x.role), ['user', 'assistant', 'user']);
  assert.equal(second.messages[0].content[0].cache_control, undefined, 'only the last block is marked');
  const result = resultOf(second);
  assert.deepEqual(result.cache_control, { type: 'ephemeral' });
  assert.equal(result.tool_use_id, second.messages[1].content[0].id);
  const project = parsed(result);
  assert.equal(project.frame, '1920 x 1080');
  assert.equal(project.openScene, 'Card');
  assert.deepEqual(project.scenes, [{ name: 'Card', layout: 'Card.html', published: false }]);
  assert.deepEqual(project.variables, { '--accent': '#ff0000' });
  assert.equal(project.sources.length, 1);
  assert.equal(project.sources[0].url, `http://127.0.0.1:${mock.port}/rows?token=•••&lang=•••`);
  assert.ok(!JSON.stringify(second).includes(TOKEN), 'the token is never sent');
});

test('masking: query values, userinfo and long runs; a masked address saved back keeps the stored one', async () => {
  const page = await open();
  const r = await page.evaluate((token) => {
    const { maskAddress, unmaskAddress } = m.agentsources;
    const masks = [
      [`https://api.example.test/v1/results?token=${token}`, 'https://api.example.test/v1/results?token=•••'],
      ['https://api.example.test/x?a=1&b=&c=two', 'https://api.example.test/x?a=•••&b=&c=•••'],
      ['http://user:secret@127.0.0.1:8080/feed.json', 'http://•••@127.0.0.1:8080/feed.json'],
      [`https://h.test/keys/${token}/results.json`, 'https://h.test/keys/•••/results.json'],
      [`https://h.test/keys/${token}`, 'https://h.test/keys/•••'],
      [`https://h.test/a/${token}.json`, `https://h.test/a/${token}.json`],
      ['https://h.test/a/abcdefghij012345678', 'https://h.test/a/abcdefghij012345678'],
      ['https://h.test/feed', 'https://h.test/feed'],
    ].map(([url, want]) => ({ url, got: maskAddress(url), want }));
    const stored = `http://u:p@127.0.0.1:9/k/${token}/r.json?token=${token}&lang=en`;
    const attempt = (typed) => { try { return unmaskAddress(typed, stored); } catch (e) { return `error: ${e.message}`; } };
    return {
      masks,
      back: attempt(maskAddress(stored)),
      changed: attempt('http://•••@127.0.0.1:9/k/•••/r.json?token=•••&lang=de&limit=5'),
      unknown: attempt('http://127.0.0.1:9/k/•••/other.json?key=•••'),
      ftp: attempt('ftp://127.0.0.1/x'),
      fresh: unmaskAddress('https://h.test/feed?x=1', ''),
      stored,
    };
  }, TOKEN);
  for (const x of r.masks) assert.equal(x.got, x.want, x.url);
  assert.equal(r.back, r.stored);
  assert.equal(r.changed, `http://u:p@127.0.0.1:9/k/${TOKEN}/r.json?token=${TOKEN}&lang=de&limit=5`);
  assert.equal(r.unknown, 'error: an http:// or https:// address');
  assert.equal(r.ftp, 'error: an http:// or https:// address');
  assert.equal(r.fresh, 'https://h.test/feed?x=1');
});

test('save_source keeps the stored token, get_source shortens, and Undo changes only its own source', async () => {
  mock.serve('/rows', { Top: rows });
  const url = `http://127.0.0.1:${mock.port}/rows?token=${TOKEN}`;
  const page = await open({ sources: [{ name: 'Results', type: 'http', url, interval: 60 }] });
  await until(async () => (await storedSources()).find((x) => x.name === 'Results')?.result?.ok, 'the source read once');
  mock.answer(
    tools(['get_source', { name: 'Results', path: 'Top' }], ['save_source', { name: 'Results', type: 'http', url: `http://127.0.0.1:${mock.port}/rows?token=•••`, interval: 30 }]),
    said('Saved.'),
  );
  assert.equal(await send(page, 'read every 30 seconds'), true);
  const stored = (await storedSources()).find((x) => x.name === 'Results');
  assert.equal(stored.url, url, 'the real token stays');
  assert.equal(stored.interval, 30);
  const body = mock.bodies[1];
  const saved = parsed(resultOf(body, 1));
  assert.equal(saved.saved, 'Results');
  const data = parsed(resultOf(body, 0));
  assert.deepEqual(data['Value.Top'], [...rows.slice(0, 4), '… 100 items in all']);
  assert.equal(data.settings.url, `http://127.0.0.1:${mock.port}/rows?token=•••`);
  const lines = await log(page);
  assert.ok(lines.includes('✓ Saved the data source ResultsUndo'), lines.join(' | '));
  assert.ok(lines.includes('✓ Looked at the data of Results (Top)'));

  // Meanwhile another source is added: the Undo brings back only Results as it was.
  await putSources([...(await storedSources()).map(({ state, message, result, ...c }) => c), { name: 'Later', type: 'http', url: `http://127.0.0.1:${mock.port}/rows`, interval: 60 }]);
  await page.evaluate(() => m.panels.panelElement('claude').querySelector('.dz-agent-undo').click());
  await until(() => log(page).then((l) => l.includes('Undone: Results as it was')), 'the undo');
  const after = await storedSources();
  assert.deepEqual(after.map((x) => [x.name, x.interval, x.url]), [['Results', 60, url], ['Later', 60, `http://127.0.0.1:${mock.port}/rows`]]);
  assert.equal(await page.evaluate(() => m.panels.panelElement('claude').querySelector('.dz-agent-undo').textContent), 'Undone');
});

test('an address no source reads is asked for; declined, the tool fails and nothing is stored', async () => {
  const page = await open({ sources: [{ name: 'Results', type: 'http', url: `http://127.0.0.1:${mock.port}/rows`, interval: 60 }] });
  const far = `http://localhost:${mock.port}`;
  mock.answer(tools(['save_source', { name: 'Far', type: 'http', url: `${far}/rows` }]), said('The user said no.'));
  const turn = send(page, 'add the feed');
  const ask = page.locator('dialog.dz-ask');
  await ask.waitFor();
  assert.equal(await ask.locator('.dz-ask-text').textContent(), `Claude wants the data source Far to read ${far}. Allow?`);
  await ask.locator('.dz-ask-cancel').click();
  await turn;
  const result = resultOf(mock.bodies[1]);
  assert.equal(result.is_error, true);
  assert.equal(result.content, `the user did not allow ${far}`);
  assert.ok((await log(page)).includes(`✗ Saved the data source Far: the user did not allow ${far}`));
  assert.deepEqual((await storedSources()).map((x) => x.name), ['Results']);

  // The origin a source already reads needs no question.
  mock.answer(tools(['save_source', { name: 'Near', type: 'http', url: `http://127.0.0.1:${mock.port}/rows?x=1`, enabled: false }]), said('Done.'));
  assert.equal(await send(page, 'and this one'), true);
  assert.deepEqual((await storedSources()).map((x) => [x.name, x.enabled]), [['Results', true], ['Near', false]]);
});

test('Stop: the calls left fail as stopped by the user, no further round is asked, and a request in flight is dropped', async () => {
  const page = await open({ sources: [{ name: 'Results', type: 'http', url: `http://127.0.0.1:${mock.port}/rows`, interval: 60 }] });
  mock.answer(tools(['save_source', { name: 'Far', type: 'http', url: `http://localhost:${mock.port}/rows` }], ['get_project', {}]));
  const turn = send(page, 'add the feed');
  await page.locator('dialog.dz-ask').waitFor();
  await page.evaluate(() => m.agent.stopTurn());
  await page.locator('dialog.dz-ask .dz-ask-cancel').click();
  assert.equal(await turn, false);
  const lines = await log(page);
  assert.ok(lines.includes('✗ Looked at the project: stopped by the user'), lines.join(' | '));
  assert.equal(lines.at(-1), 'Stopped.');
  assert.equal(mock.bodies.length, 1);

  let release;
  mock.answer(() => new Promise((r) => { release = () => r(said('too late')); }));
  const second = send(page, 'slow one');
  await until(() => log(page).then((l) => l.at(-1) === 'Claude is working…'), 'the request on its way');
  // In flight: the service has it (under load the page says so first).
  await until(async () => typeof release === 'function', 'the request at the service');
  await page.evaluate(() => m.agent.stopTurn());
  assert.equal(await second, false);
  release();
  assert.equal((await log(page)).at(-1), 'Stopped.');
  assert.deepEqual(await page.evaluate(() => m.agent.agentState.conversation.map((x) => [x.role, x.content.map((b) => b.type)])),
    [['user', ['text']], ['assistant', ['tool_use', 'tool_use']], ['user', ['tool_result', 'tool_result', 'text']]],
    'every call keeps its result, and the conversation ends with one user message');
});

test('RACE RESULT: a new online source gets the key note, and an Undo bringing one back asks for its key', async () => {
  const timing = { name: 'Timing', type: 'raceresult', enabled: false, interval: 5, raceResult: { online: true, eventId: '123', apiKey: 'rr-key-1234', queries: [{ name: 'Top', kind: 'data', fields: [{ name: 'Name', expression: 'DisplayName' }] }] } };
  const page = await open({ sources: [timing] });
  mock.answer(
    tools(['remove_source', { name: 'Timing' }], ['save_source', { name: 'Online2', type: 'raceresult', enabled: false, raceresult: { online: true, event_id: '77', queries: [{ name: 'Count', kind: 'count', filter: '[Finished]=1' }, { kind: 'bogus' }] } }]),
    said('Done.'),
  );
  assert.equal(await send(page, 'replace Timing'), true);
  const second = parsed(resultOf(mock.bodies[1], 1));
  assert.equal(second.note, 'It needs a RACE RESULT API key: tell the user to enter it on the source\'s form.');
  const online2 = (await storedSources()).find((x) => x.name === 'Online2');
  assert.deepEqual(online2.raceResult.queries.map((q) => [q.name, q.kind, q.filter ?? null]), [['Count', 'count', '[Finished]=1'], ['Query', 'data', '']]);
  assert.ok((await log(page)).includes('✓ Saved the data source Online2 (2 queries)Undo'));

  await page.evaluate(() => m.panels.panelElement('claude').querySelector('.dz-agent-undo').click());
  await until(() => log(page).then((l) => l.some((x) => x.startsWith('Undone: Timing back'))), 'the undo');
  assert.ok((await log(page)).includes('Undone: Timing back. Timing\'s RACE RESULT key must be entered again on the source\'s form'));
  assert.deepEqual((await storedSources()).map((x) => x.name), ['Online2', 'Timing'], 'the later source stays');
});

test('scene tools: create_scene, edit_scene and add_elements apply only what passes the checks and save drafts', async () => {
  const page = await open();
  const el = (key, parent, tag, more = {}) => ({ key, parent, tag, ...more });
  mock.answer(
    tools(['create_scene', {
      name: 'Leader Board', summary: 'Leaders', css: '@import url(x.css); .row { color: red }', sample_data_json: '{"Title": "Leaders"}',
      elements: [el('b', '', 'div', { name: 'Board', style: [{ name: 'position', value: 'absolute' }] }), el('t', 'b', 'span', { text: 'Leaders', attrs: [{ name: 'data-bind', value: 'Title' }] }), el('x', 'b', 'iframe')],
    }]),
    tools(['open_scene', { name: 'Card' }], ['edit_scene', {
      scene: 'Card', operations: [
        { op: 'remove_element', id: 'n', name: '', value: '' }, { op: 'set_scene_css', id: '', name: '', value: '.a { color: red }' },
        { op: 'set_scene_css', id: '', name: '', value: '.a { background: url(https://127.0.0.1:9/x) }' }, { op: 'set_attribute', id: 'a', name: 'onclick', value: 'x' },
        { op: 'set_style', id: 'a', name: 'color', value: 'white' }],
    }], ['add_elements', { scene: 'Card', parent_id: 'a', elements: [el('r', '', 'span', { text: 'Rank' }), el('s', '', 'script')] }], ['open_scene', { name: 'Nope' }]),
    said('Done.'),
  );
  assert.equal(await send(page, 'make a leader board and tidy Card'), true);
  const made = parsed(resultOf(mock.bodies[1]));
  assert.deepEqual(made, { created: 'LeaderBoard', layout: 'LeaderBoard.html', elements: 2, left_out: 1, css_left_out: true, note: 'Scene LeaderBoard saved as a draft - Publish… writes LeaderBoard.html' });
  const draft = JSON.parse(t.env.read('designer/scenes/LeaderBoard.json'));
  assert.equal(draft.css, '');
  assert.deepEqual(draft.sample, { local: { Title: 'Leaders' } });
  assert.deepEqual(draft.body[0].children.map((c) => c.tag), ['span']);

  const body = mock.bodies[2];
  const opened = parsed(resultOf(body, 0));
  assert.equal(opened.elements[0].name, 'Bar');
  assert.deepEqual(parsed(resultOf(body, 1)), { scene: 'Card', done: 3, left_out: 2, note: 'Undo in the designer (Ctrl+Z) takes it back' });
  const added = parsed(resultOf(body, 2));
  assert.deepEqual([added.added, added.into, added.left_out, added.ids.length], [1, 'a', 1, 1]);
  assert.deepEqual(resultOf(body, 3), { type: 'tool_result', tool_use_id: body.messages.at(-2).content[3].id, content: 'no scene "Nope" (get_project lists them)', is_error: true, cache_control: { type: 'ephemeral' } });
  const card = JSON.parse(t.env.read('designer/scenes/Card.json'));
  assert.equal(card.css, '.a { color: red }');
  assert.deepEqual(card.body[0].style, { position: 'absolute', left: '100px', top: '800px', color: 'white' });
  assert.deepEqual(card.body[0].children.map((c) => c.tag), ['span']);
  assert.deepEqual(card.body[0].attrs, {});
  assert.deepEqual((await log(page)).filter((l) => /^[✓✗]/.test(l)), [
    '✓ Made the scene Leader Board', '✓ Opened Card', '✓ Changed Card (3 changes)', '✓ Added 2 element(s) to Card', '✗ Opened Nope: no scene "Nope" (get_project lists them)']);
});

test('the 24th round ends the turn; request errors keep the conversation usable; without a key nothing is sent', async () => {
  const page = await open();
  mock.always(tools(['get_project', {}]));
  assert.equal(await send(page, 'loop'), true);
  assert.equal(mock.bodies.length, 24);
  assert.ok(!(await log(page)).some((l) => l.startsWith('Claude:')), 'no error');
  assert.equal(await page.evaluate(() => m.panels.panelElement('claude').querySelector('.dz-agent-send').disabled), false);

  mock.reset();
  await page.evaluate(() => m.agent.newConversation());
  mock.answer(failure(500, 'Overloaded'));
  assert.equal(await send(page, 'first'), false);
  assert.ok((await log(page)).includes('Claude: Overloaded'));
  assert.deepEqual(await page.evaluate(() => m.agent.agentState.conversation), [], 'the failed message is dropped');
  mock.answer(tools(['get_project', {}]), failure(500, 'Overloaded'));
  assert.equal(await send(page, 'second'), false);
  assert.deepEqual(await page.evaluate(() => m.agent.agentState.conversation.map((x) => [x.role, x.content.map((b) => b.type)])),
    [['user', ['text']], ['assistant', ['tool_use']], ['user', ['tool_result']]]);
  mock.answer(said('Back.'));
  assert.equal(await send(page, 'third'), true);
  assert.deepEqual(mock.bodies.at(-1).messages.at(-1).content.map((b) => b.type), ['tool_result', 'text'], 'the new text joins the results');

  await page.evaluate(async () => {
    await fetch('/api/ai?channel=main', { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ apiKey: '' }) });
    await m.ai.refresh();
  });
  const sent = mock.bodies.length;
  assert.equal(await send(page, 'no key'), false);
  assert.equal(mock.bodies.length, sent);
  assert.equal((await log(page)).at(-1), 'Set a Claude API key first.');
  assert.equal(await page.evaluate(() => m.panels.panelElement('claude').querySelector('.dz-agent-key').textContent), 'Claude needs an API key: Set the key');
});
