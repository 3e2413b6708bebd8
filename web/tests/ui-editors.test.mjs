// The outputs editor, the settings form and the application dialogs against
// the recording stand-in server: request bodies, refusals, the update bar,
// the media-cache limits and edits that overlap.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness.mjs';
import { startMock, channelDoc, statusDoc } from './fixtures/ui/mock-backend.mjs';

let browser, mock, doc;
const errors = [];
before(async () => {
  mock = await startMock();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await mock?.close();
  if (errors.length) throw new Error('errors in the page: ' + errors.map((e) => e.message).join('; '));
});

// A channel whose PATCH merges like the program's and gives new outputs ids.
let nextId = 1;
function resetChannel(outputs = [], config = {}) {
  doc = channelDoc({ config: { outputs, ...config } });
  mock.handlers['PATCH /api/channels/main'] = (r) => {
    const body = { ...(r.body || {}) };
    if (body.outputs) body.outputs = body.outputs.map((o) => ({ ...o, id: o.id || 'n' + nextId++ }));
    doc = { ...doc, config: { ...doc.config, ...body, lumora: { ...doc.config.lumora, ...(body.lumora || {}) } } };
    return { json: doc };
  };
  mock.pushStatus(statusDoc(doc));
}
beforeEach(() => {
  for (const k of Object.keys(mock.handlers)) delete mock.handlers[k];
  mock.requests.length = 0;
  resetChannel();
});

async function waitFor(check, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    last = await check();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error('timed out waiting for ' + what + ': ' + JSON.stringify(last));
}

async function openPage(base = mock.base) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  page.on('pageerror', (e) => errors.push(e));
  page.on('dialog', (d) => d.accept());
  await page.goto(base + '/');
  await page.waitForSelector('.card');
  return page;
}

const patches = () => mock.find('PATCH', '/api/channels/main').map((r) => r.body);
const toastText = async (page) => {
  await page.waitForSelector('#toast:not([hidden])');
  return page.textContent('#toast');
};

test('the add buttons send their outputs; NDI names count up; a second local audio only toasts', async () => {
  const page = await openPage();
  assert.equal(await page.textContent('.empty-outputs'), 'No outputs yet. The layouts still show here: add NDI, SDI or a window above.');
  const steps = [
    ['.add-ndi', { type: 'ndi', name: 'Lumora Native', alpha: true }],
    ['.add-ndi', { type: 'ndi', name: 'Lumora Native 2', alpha: true }],
    ['.add-record', { type: 'record', name: 'Lumora', codec: 'prores', segmentMinutes: 10, audio: true }],
    ['.add-audio', { type: 'audio', device: '', volume: 1 }],
  ];
  for (const [i, [button, added]] of steps.entries()) {
    await page.click(button);
    await waitFor(() => patches().length === i + 1, button);
    const outputs = patches()[i].outputs;
    assert.deepEqual(outputs.at(-1), added);
    assert.equal(outputs.length, i + 1, 'the earlier outputs are sent along');
    await page.waitForSelector(`.output-row:nth-child(${i + 1})`);
  }
  await page.click('.add-audio');
  assert.equal(await toastText(page), 'The layouts already play on a local sound device');
  assert.equal(patches().length, 4);
  await page.click('.output-row[data-type="record"] .remove');
  await waitFor(() => patches().length === 5, 'the removal');
  assert.deepEqual(patches()[4].outputs.map((o) => o.type), ['ndi', 'ndi', 'audio']);
  await page.context().close();
});

test('+ Window: another monitor, or a small window with one', async () => {
  const cases = [
    [[{ name: 'A', x: 0, y: 0, width: 1920, height: 1080, primary: true }, { name: 'B', x: 1920, y: 0, width: 1280, height: 720, primary: false }],
      { type: 'window', x: 1920, y: 0, width: 1280, height: 720, topmost: true, hideCursor: true, background: '#000000' }, null],
    [[{ name: 'A', x: 0, y: 0, width: 1920, height: 1080, primary: true }],
      { type: 'window', x: 100, y: 100, width: 960, height: 540, topmost: false, hideCursor: false, background: '#000000' },
      'One monitor only: the window starts small; set its position and size on the output'],
  ];
  for (const [displays, added, message] of cases) {
    resetChannel();
    mock.requests.length = 0;
    mock.handlers['GET /api/displays'] = () => ({ json: displays });
    const page = await openPage();
    await page.click('.add-window');
    await waitFor(() => patches().length === 1, 'the window');
    assert.deepEqual(patches()[0].outputs, [added]);
    if (message) assert.equal(await toastText(page), message);
    // The new row's monitor select names the monitor it covers.
    await page.waitForSelector('.output-row[data-type="window"] select.monitor');
    const chosen = await page.$eval('.output-row select.monitor', (s) => s.selectedOptions[0].textContent);
    assert.equal(chosen, displays.length > 1 ? 'B (1280×720)' : 'Custom position');
    await page.context().close();
  }
});

test('+ SDI picks a free card, and the device list marks missing and busy cards', async () => {
  const decklink = [
    { index: 0, persistentId: 'p0', name: 'Duo 1', canOutput: true, internalKeying: true, externalKeying: false, status: '' },
    { index: 1, persistentId: 'p1', name: 'Duo 2', canOutput: false, status: 'used by another program' },
    { index: 2, persistentId: 'p2', name: 'Duo 3', canOutput: true, internalKeying: false, externalKeying: false, status: '' },
  ];
  mock.handlers['GET /api/devices'] = () => ({ json: { decklink, audioOutputs: [] } });
  resetChannel([{ id: 's1', type: 'decklink', device: 0, persistentId: 'p0', keying: 'none' },
    { id: 's2', type: 'decklink', device: 5, persistentId: 'gone', keying: 'none' }]);
  const page = await openPage();
  await page.click('.add-sdi');
  await waitFor(() => patches().length === 1, 'the SDI output');
  assert.deepEqual(patches()[0].outputs.at(-1), { type: 'decklink', device: 2, persistentId: 'p2', keying: 'none' });
  await page.waitForSelector('.output-row:nth-child(3)');
  const rows = await page.$$eval('.output-row select.device', (list) => list.map((s) => ({
    chosen: s.selectedOptions[0].textContent,
    options: Array.from(s.options, (o) => o.textContent + (o.disabled ? ' (disabled)' : '')),
  })));
  assert.equal(rows[0].chosen, '1: Duo 1');
  assert.equal(rows[1].chosen, 'Device 6 (not found)');
  assert.equal(rows[2].chosen, '3: Duo 3');
  assert.deepEqual(rows[0].options, ['1: Duo 1', '2: Duo 2 — used by another program (disabled)', '3: Duo 3']);
  const keying = await page.$eval('.output-row:nth-child(3) select.keying', (s) => Array.from(s.options, (o) => o.disabled));
  assert.deepEqual(keying, [false, true, true]);
  // Every card used: the next one goes on the first card.
  await page.click('.add-sdi');
  await waitFor(() => patches().length === 2, 'another SDI output');
  assert.deepEqual(patches()[1].outputs.at(-1), { type: 'decklink', device: 0, persistentId: 'p0', keying: 'none' });
  // Choosing a card sets its index and persistent id.
  await page.selectOption('.output-row:nth-child(2) select.device', '2');
  await waitFor(() => patches().length === 3, 'the choice');
  assert.deepEqual(patches()[2].outputs[1], { id: 's2', type: 'decklink', device: 2, persistentId: 'p2', keying: 'none' });
  await page.context().close();
});

test('+ SDI without a card that can output says why', async () => {
  const cases = [
    [{ decklink: [] }, 'No DeckLink devices found (driver installed, but no cards detected)'],
    [{ decklink: [{ index: 0, name: 'Duo', canOutput: false, status: 'busy' }, { index: 1, name: 'Mini', canOutput: false, status: 'input only' }] },
      'No DeckLink device can output: Duo: busy; Mini: input only'],
    [{ decklink: [], decklinkError: 'the DeckLink driver is not installed' }, 'the DeckLink driver is not installed'],
  ];
  const page = await openPage();
  for (const [devices, message] of cases) {
    mock.handlers['GET /api/devices'] = () => ({ json: devices });
    await page.click('.add-sdi');
    await waitFor(async () => (await page.textContent('#toast')) === message, message);
  }
  assert.equal(patches().length, 0);
  await page.context().close();
});

test('local audio devices, the unavailable one, and the interlace rule', async () => {
  mock.handlers['GET /api/devices'] = () => ({ json: { decklink: [], audioOutputs: [{ id: 'sink1', name: 'Speakers', default: true }, { id: 'sink2', name: 'HDMI' }] } });
  for (const [format, interlace] of [['1080p50', true], ['720p50', false], ['1080p25', false]]) {
    resetChannel([{ id: 'a1', type: 'audio', device: 'old-sink', volume: 0.5 }, { id: 'n1', type: 'ndi', name: 'X', interlaced: true }], { format });
    const page = await openPage();
    await page.waitForSelector('.output-row[data-type="audio"] select.device');
    const options = await page.$eval('.output-row[data-type="audio"] select.device', (s) => [Array.from(s.options, (o) => o.textContent), s.selectedOptions[0].textContent]);
    assert.deepEqual(options, [['System default', 'Speakers (default)', 'HDMI', 'Unavailable device'], 'Unavailable device']);
    assert.equal(await page.$eval('.output-row[data-type="audio"] .volume', (r) => r.value), '50');
    assert.equal(await page.isVisible('.output-row[data-type="ndi"] .interlaced'), interlace, format);
    if (interlace) assert.equal(await page.$eval('.output-row[data-type="ndi"] select.flicker', (s) => s.value), '0.125');
    await page.context().close();
  }
});

test('a second quick edit waits for the first PATCH and is built on its answer', async () => {
  resetChannel([{ id: 'n1', type: 'ndi', name: 'One' }, { id: 'n2', type: 'ndi', name: 'Two' }]);
  const merge = mock.handlers['PATCH /api/channels/main'];
  let release;
  const held = new Promise((r) => { release = r; });
  let calls = 0;
  mock.handlers['PATCH /api/channels/main'] = async (r) => {
    if (calls++ === 0) await held;
    return merge(r);
  };
  const page = await openPage();
  await page.fill('.output-row[data-id="n1"] input.name', 'First');
  await page.press('.output-row[data-id="n1"] input.name', 'Enter');
  await page.locator('.output-row[data-id="n1"] input.name').blur();
  await waitFor(() => mock.find('PATCH', '/api/channels/main').length === 1, 'the first PATCH');
  await page.check('.output-row[data-id="n2"] .alpha input');
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(mock.find('PATCH', '/api/channels/main').length, 1, 'sent while the first was out');
  release();
  await waitFor(() => patches().length === 2, 'the second PATCH');
  assert.deepEqual(patches()[1].outputs, [{ id: 'n1', type: 'ndi', name: 'First' }, { id: 'n2', type: 'ndi', name: 'Two', alpha: true }]);
  await page.context().close();
});

test('a refused change shows its text and the row comes back to the stored settings', async () => {
  resetChannel([{ id: 'n1', type: 'ndi', name: 'One', picture: 'program' }]);
  mock.handlers['PATCH /api/channels/main'] = () => ({ status: 409, json: { error: 'Lumora port 8091 is the port of this application\'s control server' } });
  const page = await openPage();
  await page.selectOption('.output-row[data-id="n1"] select.picture', 'preview');
  assert.equal(await toastText(page), 'Lumora port 8091 is the port of this application\'s control server');
  await page.click('.card-name');
  mock.pushStatus(statusDoc(doc));
  await waitFor(async () => (await page.inputValue('.output-row[data-id="n1"] select.picture')) === 'program', 'the stored picture');
  await page.context().close();
});

test('a row being typed in is not rebuilt by a status', async () => {
  resetChannel([{ id: 'n1', type: 'ndi', name: 'One' }, { id: 'r1', type: 'record', name: 'Rec' }]);
  const page = await openPage();
  await page.click('.output-row[data-id="n1"] input.name');
  await page.keyboard.type(' typed');
  const changed = { ...doc, config: { ...doc.config, outputs: [{ id: 'n1', type: 'ndi', name: 'One' }, { id: 'r1', type: 'record', name: 'Other' }] },
    status: { ...doc.status, outputs: [{ id: 'n1', type: 'ndi', state: 'running', framesOut: 77 }] } };
  mock.pushStatus(statusDoc(changed));
  await waitFor(async () => (await page.textContent('.output-row[data-id="n1"] .output-status')).includes('77 frames'), 'the status line');
  assert.equal(await page.inputValue('.output-row[data-id="n1"] input.name'), 'One typed');
  assert.equal(await page.inputValue('.output-row[data-id="r1"] input.name'), 'Rec', 'rebuilt while typing');
  await page.locator('.output-row[data-id="n1"] input.name').blur();
  await waitFor(() => patches().length === 1, 'the edit sent');
  assert.equal(patches()[0].outputs[0].name, 'One typed');
  await page.context().close();
});

test('settings: "custom" sends its size and rate, another format does not', async () => {
  for (const [format, extra] of [['custom', { width: 1280, height: 544, rateNum: 30000, rateDen: 1001 }], ['1080p50', {}]]) {
    mock.requests.length = 0;
    const page = await openPage();
    await page.click('#btn-settings');
    await page.selectOption('#settings-body select[name=format]', format);
    assert.equal(await page.isVisible('#settings-body input[name=width]'), format === 'custom');
    if (format === 'custom') {
      for (const [k, v] of Object.entries(extra)) await page.fill(`#settings-body input[name=${k}]`, String(v));
    }
    await page.fill('#settings-body input[name=name]', '  ');
    await page.fill('#settings-body input[name=port]', '0');
    await page.fill('#settings-body input[name=frameAlarm]', '-5');
    await page.fill('#settings-body textarea[name=startLayouts]', ' A.html \n\n B.html');
    await page.click('.save-settings');
    assert.equal(await toastText(page), 'Settings saved');
    assert.equal(await page.evaluate(() => document.querySelector('#settings-dialog').open), false);
    const body = patches()[0];
    assert.equal(body.format, format);
    assert.equal(body.name, 'Mock', 'an empty name keeps the old one');
    assert.equal(body.lumora.port, 6610);
    assert.equal(body.lumora.frameAlarm, 0);
    assert.deepEqual(body.lumora.startLayouts, ['A.html', 'B.html']);
    assert.deepEqual(body.lumora.transition, { type: 'none', duration: 0, distance: 128, layoutAnimations: false, area: { x: 0, y: 0, width: 0, height: 0 } });
    for (const k of ['width', 'height', 'rateNum', 'rateDen']) assert.equal(body[k], extra[k], k);
    await page.context().close();
  }
});

test('the update bar: Later, busy phases, failures and the remote caller', async () => {
  const offer = (version) => ({ version, changelogUrl: 'https://example.invalid/notes' });
  const u = (phase, version, more = {}) => ({ supported: true, phase, lastCheck: 0, automatic: true, offer: version ? offer(version) : null, current: '26.11.4', ...more });
  const page = await openPage();
  const remote = await openPage(mock.remoteBase);
  const read = (p) => p.evaluate(() => ({
    bar: !document.querySelector('#update-bar').hidden, footer: !document.querySelector('#update-footer').hidden,
    text: document.querySelector('#update-text').textContent, install: !document.querySelector('#update-install').hidden,
    installText: document.querySelector('#update-install').textContent, later: !document.querySelector('#update-later').hidden,
  }));
  const show = async (update) => {
    mock.pushStatus(statusDoc(doc, { update }));
    const want = JSON.stringify(update);
    for (const p of [page, remote]) await waitFor(() => p.evaluate((w) => JSON.stringify(updateState) === w, want), 'the update state');
  };
  await show({ supported: false });
  assert.deepEqual(await read(page), { bar: false, footer: false, text: '', install: true, installText: 'Install update', later: true });
  await show(u('available', '27.1.0'));
  let s = await read(page);
  assert.equal(s.bar, true);
  assert.equal(s.text, 'Varnel Lumora Native 27.1.0 is available (installed: 26.11.4).');
  assert.equal(s.install && s.later, true);
  const r = await read(remote);
  assert.equal(r.text, 'Varnel Lumora Native 27.1.0 is available (installed: 26.11.4). Install it on the computer that runs Lumora Native.');
  assert.equal(r.install, false);
  await page.click('#update-later');
  assert.equal((await read(page)).bar, false);
  await show(u('upToDate', '27.1.0', { lastCheck: 1 }));
  assert.equal((await read(page)).bar, false, 'put off with Later');
  const table = [
    [u('downloading', '27.1.0', { received: 5e6, total: 2e7 }), true, 'Downloading Lumora Native 27.1.0… 25 %', false, false],
    [u('downloading', '27.1.0', { received: 5e6, total: 0 }), true, 'Downloading Lumora Native 27.1.0… 5 MB', false, false],
    [u('verifying', '27.1.0'), true, 'Checking the signature of the setup…', false, false],
    [u('failed', '27.1.0', { error: 'bad signature' }), true, 'Update to 27.1.0: bad signature', true, true],
    [u('available', '27.2.0'), true, 'Varnel Lumora Native 27.2.0 is available (installed: 26.11.4).', true, true],
  ];
  for (const [update, bar, text, install, later] of table) {
    await show(update);
    s = await read(page);
    assert.deepEqual([s.bar, s.text, s.install, s.later], [bar, text, install, later], update.phase);
    if (update.phase === 'failed') assert.equal(s.installText, 'Try again');
  }
  assert.equal(await page.evaluate(() => localStorage.getItem('updateLater')), '27.1.0');
  await page.click('#update-install');
  await waitFor(() => mock.find('POST', '/api/update/install').length === 1, 'the install');
  await page.context().close();
  await remote.context().close();
});

test('media cache limits: GB × 1024, negatives as 0, an untouched disk limit left alone', async () => {
  let answer;
  let readable = false;
  mock.handlers['GET /api/media-cache'] = () => {
    if (!readable) return { status: 503, json: { error: 'busy' } };
    return { json: { bytes: 0, maxDiskMB: 20480, root: '/cache', masks: [], videos: [], skipped: [], working: [], queued: 0 } };
  };
  mock.handlers['PATCH /api/media-cache'] = (r) => { answer = r.body; return { json: {} }; };
  const page = await openPage();
  const save = async () => {
    const n = mock.find('PATCH', '/api/channels/main').length;
    await page.click('.cache-save');
    await waitFor(() => mock.find('PATCH', '/api/channels/main').length === n + 1, 'the channel PATCH');
    return [answer, mock.find('PATCH', '/api/channels/main').at(-1).body];
  };
  // Before an answer with the limit, untouched: no change.
  await page.click('#btn-more');
  await page.click('#menu-cache');
  await page.waitForSelector('.cache-disk .error-text:text("The cache can\'t be read.")');
  let [disk, channel] = await save();
  assert.deepEqual(disk, { maxDiskMB: null });
  assert.deepEqual(channel, { lumora: { maskMemoryMB: 3072, maskClipMB: 1024 } });
  readable = true;
  await waitFor(async () => (await page.inputValue('.disk-limit')) === '20', 'the disk limit read');
  [disk] = await save();
  assert.deepEqual(disk, { maxDiskMB: 20480 });
  const cases = [['1.5', '-10', '2.6', 1536, 0, 3], ['', '100', '7', 0, 100, 7], ['-2', '0', '0', 0, 0, 0]];
  for (const [gb, memory, clip, maxDiskMB, maskMemoryMB, maskClipMB] of cases) {
    await page.fill('.disk-limit', gb);
    await page.fill('.mask-memory', memory);
    await page.fill('.mask-clip', clip);
    [disk, channel] = await save();
    assert.deepEqual(disk, { maxDiskMB }, gb);
    assert.deepEqual(channel, { lumora: { maskMemoryMB, maskClipMB } });
  }
  assert.equal(await toastText(page), 'Limits saved');
  await page.context().close();
});

test('the OGraf graphics dialog shows the settings and status and saves them', async () => {
  mock.handlers['GET /api/graphics'] = () => ({ json: { folder: '/gfx', amcp: { enabled: true, bindAddress: '127.0.0.1' },
    status: { folder: '/gfx', amcp: { listening: true, error: '', clients: 2 } } } });
  mock.handlers['GET /ograf/v1/graphics'] = () => ({ json: { graphics: [{ id: 'a', name: 'Lower' }, { id: 'b', name: 'Score' }] } });
  mock.handlers['PATCH /api/graphics'] = () => ({ json: { status: { folder: '/other', amcp: { listening: false, error: '', clients: 0 } } } });
  const page = await openPage();
  await page.click('#btn-more');
  await page.click('#menu-ograf');
  await waitFor(async () => (await page.textContent('.ograf-count')) === '2 graphic(s): Lower, Score', 'the count');
  assert.equal(await page.textContent('.ograf-address'), mock.base + '/ograf/v1');
  assert.equal(await page.inputValue('.ograf-folder'), '/gfx');
  assert.equal(await page.inputValue('.amcp-port'), '5250');
  assert.equal(await page.textContent('.ograf-status'), 'AMCP is listening, 2 client(s) connected. AMCP channel 1 is this app\'s channel.');
  await page.fill('.ograf-folder', '  /other  ');
  await page.fill('.amcp-bind', ' ');
  await page.fill('.amcp-port', '');
  await page.click('.ograf-save');
  assert.equal(await toastText(page), 'Graphics settings saved');
  assert.deepEqual(mock.find('PATCH', '/api/graphics')[0].body, { folder: '/other', amcp: { enabled: true, bindAddress: '0.0.0.0', port: 5250 } });
  assert.equal(await page.textContent('.ograf-status'), 'AMCP is off.');
  await page.context().close();
});

test('Empty the cache asks first and tells the freed size', async () => {
  mock.handlers['GET /api/media-cache'] = () => ({ json: { bytes: 3 * 1048576, maxDiskMB: 0, root: '/cache',
    masks: [{ key: 'k1', source: 'intro.mov', frames: 50, bytes: 3 * 1048576, lastUsed: Date.now(), recent: true }], videos: [], skipped: [], working: [], queued: 0 } });
  mock.handlers['DELETE /api/media-cache'] = () => ({ json: { freed: 1536 * 1048576 } });
  const page = await openPage();
  await page.click('#btn-more');
  await page.click('#menu-cache');
  await page.waitForSelector('.cache-disk table');
  assert.match(await page.textContent('.cache-disk'), /Cache: 3 MB of no limit/);
  await page.click('.cache-delete');
  await waitFor(() => mock.find('DELETE', '/api/media-cache').some((r) => r.query.key === 'k1'), 'the delete of one key');
  await page.click('.cache-empty');
  assert.equal(await toastText(page), '1.5 GB freed');
  assert.ok(mock.find('DELETE', '/api/media-cache').some((r) => r.query.key === undefined));
  await page.context().close();
});

test('Browse… beside the recording and graphics folders: the chosen folder saves as typed, errors are toasts', async () => {
  resetChannel([{ id: 'r1', type: 'record', name: 'Lumora', codec: 'prores', segmentMinutes: 10, folder: '/rec' }]);
  mock.handlers['GET /api/graphics'] = () => ({ json: { folder: '/gfx', amcp: {}, status: { folder: '/gfx', amcp: {} } } });
  mock.handlers['GET /ograf/v1/graphics'] = () => ({ json: { graphics: [] } });
  mock.handlers['PATCH /api/graphics'] = () => ({ json: { status: { folder: '/picked/gfx', amcp: {} } } });
  let answer = { json: { folder: '/picked/rec' } };
  let release;
  mock.handlers['POST /api/ui/pick-folder'] = async () => {
    await new Promise((r) => { release = r; });
    return answer;
  };
  const page = await openPage();
  const browse = '.output-row[data-id="r1"] button.browse';
  await page.click(browse);
  await waitFor(() => release, 'the pick request');
  assert.equal(await page.isDisabled(browse), true, 'disabled while the dialog is open');
  assert.deepEqual(mock.find('POST', '/api/ui/pick-folder')[0].body, { title: 'The recording folder', folder: '/rec' });
  release();
  await waitFor(() => patches().length === 1, 'the PATCH of the picked folder');
  assert.equal(patches()[0].outputs[0].folder, '/picked/rec');
  assert.equal(await page.isDisabled(browse), false);

  // No display on the program's computer: the page shows why.
  release = null;
  answer = { status: 503, json: { error: 'no display here: the folder dialog cannot open on this computer; type the path' } };
  await page.click(browse);
  await waitFor(() => release, 'the second pick request');
  release();
  const noDisplay = 'no display here: the folder dialog cannot open on this computer; type the path';
  await waitFor(async () => (await page.textContent('#toast')) === noDisplay && (await page.isVisible('#toast')), 'the error toast');
  assert.equal(await page.isDisabled(browse), false);
  assert.equal(patches().length, 1);
  assert.equal(await page.inputValue('.output-row[data-id="r1"] input.folder'), '/picked/rec');

  await page.click('#btn-more');
  await page.click('#menu-ograf');
  await waitFor(async () => (await page.inputValue('.ograf-folder')) === '/gfx', 'the graphics folder');
  release = null;
  answer = { json: { folder: '/picked/gfx' } };
  const typed = page.evaluate(() => new Promise((resolve) => {
    const seen = [];
    const field = document.querySelector('.ograf-folder');
    for (const type of ['input', 'change']) field.addEventListener(type, () => { seen.push(type); if (seen.length === 2) resolve(seen); });
  }));
  await page.click('#ograf-dialog button.browse');
  await waitFor(() => release, 'the graphics pick request');
  assert.deepEqual(mock.find('POST', '/api/ui/pick-folder').at(-1).body, { title: 'The graphics folder', folder: '/gfx' });
  release();
  assert.deepEqual(await typed, ['input', 'change']);
  assert.equal(await page.inputValue('.ograf-folder'), '/picked/gfx');
  await page.click('.ograf-save');
  await waitFor(() => mock.find('PATCH', '/api/graphics').length === 1, 'the graphics save');
  assert.equal(mock.find('PATCH', '/api/graphics')[0].body.folder, '/picked/gfx');
  await page.context().close();
});

test('the media cache dialog with empty and with filled data', async () => {
  const now = Date.now();
  const filled = {
    status: { lumora: { ...channelDoc().status.lumora,
      masks: { budgetMB: 2048, clipMB: 0, usedMB: 300.4, preload: true,
        clips: [{ file: 'intro.mov', variant: 'half', width: 960, height: 540, frames: 50, mb: 300.4, layouts: ['Intro', 'Lower'] }],
        ready: ['Intro.html'], sources: { files: ['a.png', 'b.mov', 'c.webm'], web: ['https://example.invalid/'] } },
      media: { feeds: [{ source: 'clip.mov', state: 'running', message: '', layers: 2, pinned: true }],
        waiting: [{ source: 'old.mov', secondsLeft: 12 }] } } },
    cache: { bytes: 2048 * 1048576, maxDiskMB: 10240, root: '/cache', hap: true,
      masks: [{ key: 'm1', source: '/show/intro.mov', exists: true, frames: 50, bytes: 5 * 1048576, lastUsed: now - 3 * 3600000, recent: false }],
      videos: [{ key: 'v1', source: '/show/clip.mov', exists: true, codec: 'hap', bytes: 1048576, lastUsed: now, recent: true }],
      skipped: [{ source: '/show/big.mp4', reason: 'too large' }], working: [{ key: 'w', frames: 3 }], queued: 2 },
    memory: 'Mask memory: 300 MB of 2.0 GB · one clip at most no limit',
    clips: [['intro.mov', 'half size 960×540', '50', '300 MB', 'Intro, Lower']],
    preload: 'Ready: Intro.html · files read ahead: 3 · pages loaded: 1',
    feeds: [['clip.mov', 'running · pinned', '2'], ['old.mov', 'paused, 12 s left', '']],
    disk: 'Cache: 2.0 GB of 10.0 GB · 1 mask clips · 1 HAP copies · working on 1, 2 queued',
    tables: 5,
  };
  // What a program shows before its layouts page has reported anything.
  const empty = {
    status: { lumora: { ...channelDoc().status.lumora, masks: { budgetMB: 3072, clipMB: 1024, usedMB: 0, clips: [], ready: [],
      preload: true, sources: { files: [], web: [] } }, media: { feeds: [], waiting: [] } } },
    cache: { bytes: 0, maxDiskMB: 0, root: '/cache', masks: [], videos: [], skipped: [], working: [], queued: 0, hap: false },
    memory: 'Mask memory: 0 MB of 3.0 GB · one clip at most 1.0 GB',
    clips: 'No layout with a mask clip is loaded.',
    preload: 'Ready: none · files read ahead: 0 · pages loaded: 0',
    feeds: [],
    disk: 'Cache: 0 MB of no limit · 0 mask clips · 0 HAP copies',
    tables: 0,
  };
  const unreported = { ...empty, status: { lumora: { ...channelDoc().status.lumora, masks: {} } }, cache: { bytes: 0 } };
  for (const [name, c] of Object.entries({ filled, empty, unreported })) {
    resetChannel([], { lumora: { maskMemoryMB: 3072, maskClipMB: 1024 } });
    doc = { ...doc, status: { ...doc.status, ...c.status } };
    mock.pushStatus(statusDoc(doc));
    mock.handlers['GET /api/media-cache'] = () => ({ json: c.cache });
    const page = await openPage();
    await page.click('#btn-more');
    await page.click('#menu-cache');
    await page.waitForSelector('.cache-disk p');
    const seen = await page.evaluate(() => {
      const rows = (part) => Array.from(document.querySelectorAll(part + ' tbody tr'), (tr) => Array.from(tr.cells, (td) => td.textContent));
      return {
        text: document.querySelector('#cache-dialog').textContent,
        memory: document.querySelector('.cache-memory p').textContent,
        clips: rows('.cache-memory').length ? rows('.cache-memory') : document.querySelector('.cache-memory .note')?.textContent,
        preload: document.querySelector('.cache-preload p').textContent,
        feeds: rows('.cache-preload'),
        disk: document.querySelector('.cache-disk p').textContent,
        tables: document.querySelectorAll('#cache-dialog table').length,
        diskRows: rows('.cache-disk'),
      };
    });
    for (const bad of ['null', 'undefined', 'NaN', '[object']) assert.ok(!seen.text.includes(bad), `${name}: "${bad}" in ${seen.text}`);
    assert.equal(seen.memory, c.memory, name);
    assert.deepEqual(seen.clips, c.clips, name);
    assert.equal(seen.preload, c.preload, name);
    assert.deepEqual(seen.feeds, c.feeds, name);
    assert.equal(seen.disk, c.disk, name);
    assert.equal(seen.tables, c.tables, name);
    if (name === 'filled') {
      assert.deepEqual(seen.diskRows, [['/show/intro.mov', '50', '5 MB', '3 h ago', 'Delete'], ['/show/clip.mov', 'hap', '1 MB', 'in the last 10 min', 'Delete'],
        ['/show/big.mp4', 'too large']]);
    }
    await page.context().close();
  }
});
