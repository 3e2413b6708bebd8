// The control UI page against a recording stand-in of the control server:
// native-monitor areas, picture requests, meters and forms, the OGraf form and
// the inspector, and what a caller from another computer is offered.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness.mjs';
import { startMock, channelDoc, statusDoc } from './fixtures/ui/mock-backend.mjs';

let browser, mock;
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

async function openPage({ path = '/', dpr = 1, viewport = { width: 1280, height: 720 }, base = mock.base, clock, css } = {}) {
  const context = await browser.newContext({ viewport, deviceScaleFactor: dpr, timezoneId: 'Europe/Berlin' });
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  // What this page asked for, apart from other pages of the same server.
  page.sent = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    let body;
    try { body = r.postData() ? JSON.parse(r.postData()) : undefined; } catch { body = r.postData(); }
    page.sent.push({ method: r.method(), path: url.pathname, query: Object.fromEntries(url.searchParams), body });
  });
  page.on('pageerror', (e) => errors.push(e));
  page.on('dialog', (d) => d.accept());
  if (clock) await page.clock.install({ time: new Date('2026-12-01T10:00:00Z') });
  if (css) await page.addInitScript((text) => {
    document.addEventListener('DOMContentLoaded', () => document.head.append(Object.assign(document.createElement('style'), { textContent: text })));
  }, css);
  await page.goto(base + path);
  await page.waitForSelector('.card');
  return page;
}

test('native monitor areas: clipping by the window and the top bar, scrolling and pixel ratios', async () => {
  // The program screen placed on the page at a known spot; the top bar 40 px high.
  const place = (left, top, width, height) => `#topbar { height: 40px; padding: 0 !important; box-sizing: border-box; }
    body { min-height: 3000px; border: 0 !important; } .frame, .card, main, body { position: static !important; }
    .screen.program { position: absolute !important; left: ${left}px; top: ${top}px; width: ${width}px; height: ${height}px; aspect-ratio: auto; }`;
  const cases = [
    { name: 'cut left and under the bar', dpr: 1, viewport: { width: 1000, height: 600 }, rect: [-10, 20, 640, 360], scroll: 0,
      program: { areaWidth: 640, areaHeight: 360, cropX: 10, cropY: 20, x: 0, y: 40, width: 630, height: 340 } },
    { name: 'ratio 1.25, cut at the bottom', dpr: 1.25, viewport: { width: 800, height: 500 }, rect: [101, 301, 500, 281], scroll: 0,
      program: { areaWidth: 625, areaHeight: 351, cropX: 0, cropY: 0, x: 126, y: 376, width: 625, height: 249 } },
    { name: 'ratio 2, scrolled under the bar', dpr: 2, viewport: { width: 1000, height: 600 }, rect: [50, 500, 400, 225], scroll: 480,
      program: { areaWidth: 800, areaHeight: 450, cropX: 0, cropY: 40, x: 100, y: 80, width: 800, height: 410 } },
    { name: 'wholly under the bar', dpr: 1, viewport: { width: 1000, height: 600 }, rect: [50, 0, 400, 39], scroll: 0, program: null },
    { name: 'right of the window', dpr: 2, viewport: { width: 1000, height: 600 }, rect: [999, 100, 400, 225], scroll: 0, program: null },
  ];
  mock.handlers['POST /api/ui/monitors'] = () => ({ status: 204 });
  for (const c of cases) {
    const page = await openPage({ path: '/?native=1', dpr: c.dpr, viewport: c.viewport, css: place(...c.rect) });
    const reports = () => page.sent.filter((r) => r.path === '/api/ui/monitors');
    if (c.scroll) await page.evaluate((y) => window.scrollTo(0, y), c.scroll);
    const expected = { views: { program: c.program, preview: null }, checkerboard: true };
    await waitFor(() => {
      const sent = reports();
      return sent.length && JSON.stringify(sent[sent.length - 1].body) === JSON.stringify(expected);
    }, c.name);
    const sent = reports().map((r) => JSON.stringify(r.body));
    for (let i = 1; i < sent.length; i++) assert.notEqual(sent[i], sent[i - 1], c.name + ': a layout sent twice in a row');
    // Marked once the answer is in.
    await waitFor(() => page.evaluate((want) => document.querySelector('.screen.program').classList.contains('native') === want,
      c.program !== null), c.name + ': the screen drawn natively or not');
    await page.context().close();
  }
  delete mock.handlers['POST /api/ui/monitors'];
});

test('native monitors: one report in flight, the newest waits; a dialog hides the pictures', async (t) => {
  let inflight = 0;
  let most = 0;
  const releases = [];
  mock.handlers['POST /api/ui/monitors'] = () => {
    inflight++;
    most = Math.max(most, inflight);
    return new Promise((resolve) => releases.push(() => { inflight--; resolve({ status: 204 }); }));
  };
  t.after(() => { delete mock.handlers['POST /api/ui/monitors']; while (releases.length) releases.shift()(); });
  const page = await openPage({ path: '/?native=1', viewport: { width: 1000, height: 700 } });
  const reports = () => page.sent.filter((r) => r.path === '/api/ui/monitors');
  await waitFor(() => releases.length === 1, 'the first report');
  for (const width of [900, 800, 700]) {
    await page.setViewportSize({ width, height: 700 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  }
  assert.equal(reports().length, 1, 'sent while one was out');
  releases.shift()();
  await waitFor(() => releases.length === 1, 'the waiting report');
  const last = reports().at(-1).body;
  assert.equal(last.views.program.areaWidth, await page.evaluate(() => Math.round(document.querySelector('.screen.program').getBoundingClientRect().width)));
  // A modal dialog takes the native pictures away and the JPEGs come back.
  releases.shift()();
  await page.evaluate(() => document.querySelector('#about-dialog').showModal());
  await waitFor(() => {
    while (releases.length) releases.shift()();
    return reports().at(-1).body.views.program === null;
  }, 'the report for the dialog');
  assert.deepEqual(reports().at(-1).body.views, { program: null, preview: null });
  assert.equal(await page.evaluate(() => document.querySelector('.screen.program').classList.contains('native')), false);
  while (releases.length) releases.shift()();
  assert.equal(most, 1);
  await page.context().close();
  delete mock.handlers['POST /api/ui/monitors'];
});

test('native monitors: the JPEG stays until the program has taken the area, and again after a failure', async (t) => {
  let answer = { status: 409, json: { error: 'the native views are not attached yet' } };
  mock.handlers['POST /api/ui/monitors'] = () => answer;
  t.after(() => { delete mock.handlers['POST /api/ui/monitors']; });
  const page = await openPage({ path: '/?native=1', viewport: { width: 1000, height: 700 } });
  const reports = () => page.sent.filter((r) => r.path === '/api/ui/monitors');
  const jpegs = () => page.sent.filter((r) => r.path === '/api/channels/main/preview.jpg').length;
  const native = () => page.evaluate(() => document.querySelector('.screen.program').classList.contains('native'));
  // Refused: the same layout is sent again by the timer, and the JPEGs keep coming.
  await waitFor(() => reports().length >= 3, 'the refused layout sent again');
  const sent = reports().map((r) => JSON.stringify(r.body));
  assert.ok(sent[0].includes('"program":{'), 'the program has an area');
  assert.ok(sent.every((b) => b === sent[0]), 'the same layout each time');
  assert.equal(await native(), false);
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.screen.program img.pic')).visibility), 'visible');
  const before = jpegs();
  await waitFor(() => jpegs() > before + 1, 'program JPEGs while refused');
  // Taken: drawn natively, the JPEGs stop.
  answer = { status: 204 };
  await waitFor(native, 'the screen drawn natively');
  const taken = reports().length;
  await new Promise((r) => setTimeout(r, 300));
  const stopped = jpegs();
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(jpegs(), stopped, 'no JPEGs while drawn natively');
  assert.equal(reports().length, taken, 'an accepted layout is not sent again');
  // A failure brings the JPEG back and the layout goes again.
  answer = { status: 500, json: { error: 'boom' } };
  await page.setViewportSize({ width: 990, height: 700 });
  await waitFor(async () => !(await native()), 'the JPEG back after a failure');
  await waitFor(() => jpegs() > stopped, 'a program JPEG after the failure');
  answer = { status: 204 };
  await waitFor(native, 'drawn natively after the next check');
  await page.context().close();
});

test('native monitors: a new viewport size is reported even when the areas stay', async (t) => {
  mock.handlers['POST /api/ui/monitors'] = () => ({ status: 204 });
  t.after(() => { delete mock.handlers['POST /api/ui/monitors']; });
  // A program screen at a fixed place that the window's height does not cut.
  const css = '.screen.program { position: fixed !important; left: 10px; top: 100px; width: 320px; height: 180px; aspect-ratio: auto; }';
  const page = await openPage({ path: '/?native=1', viewport: { width: 1000, height: 700 }, css });
  const reports = () => page.sent.filter((r) => r.path === '/api/ui/monitors');
  await waitFor(() => page.evaluate(() => document.querySelector('.screen.program').classList.contains('native')), 'drawn natively');
  const first = reports().length;
  await page.setViewportSize({ width: 1000, height: 650 });
  await waitFor(() => reports().length > first, 'reported after the resize');
  assert.deepEqual(reports().at(-1).body, reports()[first - 1].body, 'the same areas');
  await page.context().close();
});

test('native monitors end for good on a 404 and the JPEGs come back', async () => {
  const page = await openPage({ path: '/?native=1', viewport: { width: 1000, height: 700 } });
  await waitFor(() => page.evaluate(() => !document.body.classList.contains('native-monitors')), 'the class removed');
  const count = (p) => page.sent.filter((r) => r.path === p).length;
  const jpegs = count('/api/channels/main/preview.jpg');
  await page.setViewportSize({ width: 900, height: 700 });
  await waitFor(() => count('/api/channels/main/preview.jpg') > jpegs, 'a program JPEG');
  assert.equal(count('/api/ui/monitors'), 1);
  await page.context().close();
});

test('JPEG widths follow the frame in 128-pixel steps within 256 and the format', async () => {
  const cases = [
    [700, 1, 1280, 768],
    [100, 1, 1280, 256],
    [1500, 1, 1280, 1280],
    [500, 2, 1920, 1024],
    [1000, 2, 1920, 1920],
  ];
  for (const [css, dpr, formatWidth, expected] of cases) {
    mock.pushStatus(statusDoc(channelDoc({ status: { format: { label: 'f', width: formatWidth, height: 720 } } })));
    const page = await openPage({ dpr, viewport: { width: 1800, height: 900 },
      css: `.screen.program { width: ${css}px !important; }` });
    const r = await waitFor(() => page.sent.find((q) => q.path === '/api/channels/main/preview.jpg'), 'a JPEG request');
    assert.equal(Number(r.query.width), expected, `${css} px at ${dpr}`);
    assert.equal(r.query.bg, 'checker');
    await page.context().close();
  }
  mock.pushStatus(statusDoc());
});

test('after "pictures" both JPEGs are asked for at once, then fast for 1.5 s, then each second', async () => {
  mock.pushStatus(statusDoc(channelDoc({ config: { lumora: { preview: true } }, status: {
    lumora: { ...channelDoc().status.lumora, preview: true } } })));
  const page = await openPage({ clock: true });
  const busy = () => page.evaluate(() => state.card.previewBusy || state.card.pvwBusy);
  const step = async (ms) => {
    for (let i = 0; i < ms / 50; i++) {
      await page.clock.runFor(50);
      await waitFor(async () => !(await busy()), 'the pictures loading');
    }
  };
  await step(2000);
  const t0 = await page.evaluate(() => Date.now());
  mock.send('pictures', [{ channel: 'main' }]);
  await waitFor(() => page.evaluate(() => state.card.fastUntil > 0), 'the event');
  const since = await page.evaluate(() => state.card.fastUntil - 1500);
  await step(3000);
  const times = (p) => page.sent.filter((r) => r.method === 'GET' && r.path === p).map((r) => Number(r.query.t)).filter((t) => t >= since);
  const pgm = times('/api/channels/main/preview.jpg');
  const pvw = times('/api/channels/main/lumora/preview.jpg');
  assert.ok(pgm[0] - since >= 60 && pgm[0] - since <= 110 && pvw[0] - since >= 60 && pvw[0] - since <= 110, `first requests ${pgm[0] - since} / ${pvw[0] - since} ms after the event`);
  const gaps = (list, until) => list.slice(1).map((t, i) => [t - list[i], t]).filter(([, t]) => t <= until).map(([g]) => g);
  for (const g of gaps(pgm, since + 1500)) assert.ok(g >= 150 && g <= 200, 'program gap ' + g);
  for (const g of gaps(pvw, since + 1500)) assert.ok(g >= 200 && g <= 250, 'preview gap ' + g);
  assert.ok(pgm.filter((t) => t <= since + 1500).length >= 8, 'fast program requests: ' + pgm.length);
  const late = pgm.filter((t) => t > since + 1700);
  for (let i = 1; i < late.length; i++) assert.ok(late[i] - late[i - 1] >= 1000, 'slow again');
  assert.ok(t0 <= since);
  await page.context().close();
  mock.pushStatus(statusDoc());
});

test('meters and uptime', async () => {
  const page = await openPage();
  const meters = [
    [-60, 0, '-60.0', ''], [-30, 50, '-30.0', ''], [-6, 90, '-6.0', 'warm'], [-2.5, 95.83, '-2.5', 'hot'],
    [3, 100, '3.0', 'hot'], [-99, 0, '–∞', ''], [-120, 0, '–∞', ''],
  ];
  const uptimes = [[0, '0m00s'], [59, '0m59s'], [3599, '59m59s'], [3600, '1h00m'], [3725, '1h02m'], [90061, '25h01m']];
  for (let i = 0; i < meters.length; i++) {
    const [db, width, text, cls] = meters[i];
    const [uptime, uptimeText] = uptimes[i % uptimes.length];
    const doc = channelDoc({ status: { audio: { enabled: true, peakDb: [db, -99], bufferMs: 40 },
      stats: { ...channelDoc().status.stats, uptime } } });
    mock.pushStatus(statusDoc(doc));
    await waitFor(() => page.evaluate(([u]) => state.card.status.stats.uptime === u, [uptime]), 'status ' + i);
    const got = await page.evaluate(() => {
      const m = document.querySelector('.meter.left');
      return { width: parseFloat(m.querySelector('.fill').style.width), text: m.querySelector('.db').textContent,
        cls: ['hot', 'warm'].filter((c) => m.querySelector('.fill').classList.contains(c)).join(''),
        uptime: document.querySelector('.stat.uptime .value').textContent, line: document.querySelector('.audio-line').textContent };
    });
    assert.ok(Math.abs(got.width - width) < 0.01, `${db} dB: width ${got.width}`);
    assert.equal(got.text, text);
    assert.equal(got.cls, cls, `${db} dB`);
    assert.equal(got.uptime, uptimeText);
    assert.equal(got.line, 'buffer 40 ms');
  }
  mock.pushStatus(statusDoc(channelDoc({ status: { running: false, audio: { enabled: false, peakDb: [0, 0] } } })));
  await waitFor(() => page.evaluate(() => document.querySelector('.audio-line').textContent === 'muted'), 'muted');
  assert.equal(await page.evaluate(() => document.querySelector('.stat.uptime .value').textContent), '–');
  assert.equal(await page.textContent('.pill'), 'stopped');
  await page.context().close();
  mock.pushStatus(statusDoc());
});

test('OGraf load form: one field per schema kind, typed data, and bad JSON refused', async () => {
  const manifest = { name: 'Score', stepCount: 2, customActions: [{ id: 'flash', name: 'Flash' }], schema: { properties: {
    team: { enum: ['home', 2] }, shown: { type: 'boolean' }, ratio: { type: 'number' }, count: { type: 'integer' },
    title: { type: 'string' }, note: {}, extra: { type: 'object' } } } };
  mock.handlers['GET /ograf/v1/graphics'] = () => ({ json: { graphics: [{ id: 'score', name: 'Score', thumbnails: [] }] } });
  mock.handlers['GET /ograf/v1/graphics/score'] = () => ({ json: { graphic: manifest } });
  mock.handlers['POST /ograf/v1/renderers/main/target/graphicInstance/load'] = () => ({ json: { graphicInstanceId: 'g1' } });
  mock.handlers['POST /ograf/v1/renderers/main/target/graphicInstance/playAction'] = () => ({ json: {} });
  mock.pushStatus(statusDoc(channelDoc({ status: { graphics: { instances: [] } } })));
  const page = await openPage();
  await page.focus('.gfx-graphic');
  await waitFor(() => page.evaluate(() => document.querySelectorAll('.gfx-graphic option').length === 2), 'the list');
  await page.selectOption('.gfx-graphic', 'score');
  await page.waitForSelector('.gfx-fields [name=extra]');
  const kinds = await page.evaluate(() => Object.fromEntries(Array.from(document.querySelectorAll('.gfx-fields [name]'))
    .map((el) => [el.name, el.tagName.toLowerCase() + (el.type && el.tagName === 'INPUT' ? ':' + el.type : '')])));
  assert.deepEqual(kinds, { team: 'select', shown: 'input:checkbox', ratio: 'input:number', count: 'input:number',
    title: 'input:text', note: 'input:text', extra: 'textarea' });
  await page.selectOption('.gfx-fields [name=team]', JSON.stringify(2));
  await page.check('.gfx-fields [name=shown]');
  await page.fill('.gfx-fields [name=ratio]', '0.5');
  await page.fill('.gfx-fields [name=count]', '7');
  await page.fill('.gfx-fields [name=title]', '<b>x</b>');
  await page.fill('.gfx-fields [name=extra]', '{"a": [1]}');
  await page.fill('.gfx-layer', '12000');
  await page.click('.gfx-load-play');
  const load = await waitFor(() => mock.find('POST', /graphicInstance\/load$/)[0], 'the load');
  assert.deepEqual(load.body, { renderTarget: { layer: 9999 }, graphicId: 'score',
    params: { data: { team: 2, shown: true, ratio: 0.5, count: 7, title: '<b>x</b>', note: '', extra: { a: [1] } } } });
  const play = await waitFor(() => mock.find('POST', /graphicInstance\/playAction$/)[0], 'the play');
  assert.deepEqual(play.body, { renderTarget: { layer: 9999 }, graphicInstanceId: 'g1', params: { goto: 0 } });

  await page.fill('.gfx-fields [name=extra]', '{nope');
  await page.click('.gfx-load');
  await waitFor(() => page.evaluate(() => !document.querySelector('#toast').hidden), 'the toast');
  assert.match(await page.textContent('#toast'), /^The data is no JSON: /);
  assert.equal(mock.find('POST', /graphicInstance\/load$/).length, 1);
  await page.context().close();
  for (const k of Object.keys(mock.handlers)) if (k.includes('ograf')) delete mock.handlers[k];
  mock.pushStatus(statusDoc());
});

test('the inspector says when a layout is gone and keeps its scroll position', async () => {
  const layout = { name: 'Lower', file: 'Lower.html', state: 'Shown', layer: 'main', instanceId: 'i1', finished: true,
    dataContext: null, properties: [], calls: [], elements: Array.from({ length: 80 }, (_, i) => ({ name: 'e' + i, element: 'div', visible: true, text: '<i>t</i>' })) };
  let answer = { layouts: [layout], globals: {} };
  mock.handlers['GET /api/channels/main/lumora/inspect'] = () => ({ json: answer });
  mock.pushStatus(statusDoc(channelDoc({ status: { lumora: { ...channelDoc().status.lumora,
    layouts: [{ name: 'Lower', filename: 'Lower.html', state: 'Shown', problems: [] }] } } })));
  const page = await openPage({ viewport: { width: 1200, height: 600 } });
  await page.click('.layout-row[data-name="Lower"] .inspect');
  await page.waitForSelector('#inspect-body table');
  assert.equal(await page.evaluate(() => document.querySelector('#inspect-body td:nth-child(4)').textContent), '<i>t</i>');
  await page.evaluate(() => { document.querySelector('#inspect-body').scrollTop = 300; });
  const count = mock.find('GET', '/api/channels/main/lumora/inspect').length;
  await waitFor(() => mock.find('GET', '/api/channels/main/lumora/inspect').length >= count + 2, 'refreshes');
  assert.equal(await page.evaluate(() => document.querySelector('#inspect-body').scrollTop), 300);
  assert.equal(mock.find('GET', '/api/channels/main/lumora/inspect')[0].query.layout, 'Lower');
  answer = { layouts: [], globals: {} };
  await page.click('#inspect-refresh');
  await page.waitForSelector('#inspect-body .missing');
  assert.equal(await page.textContent('#inspect-body'), 'Lower is not loaded (any more).');
  await page.click('#inspect-dialog [data-close]');
  const after = mock.find('GET', '/api/channels/main/lumora/inspect').length;
  await new Promise((r) => setTimeout(r, 1300));
  assert.equal(mock.find('GET', '/api/channels/main/lumora/inspect').length, after, 'asked after closing');
  await page.context().close();
  delete mock.handlers['GET /api/channels/main/lumora/inspect'];
  mock.pushStatus(statusDoc());
});

test('texts from the program are shown as text', async () => {
  const evil = '<img src=x onerror="window.hit=1">';
  mock.pushStatus(statusDoc(channelDoc({ config: { name: evil }, status: { error: evil, lumora: { ...channelDoc().status.lumora,
    clients: [{ id: evil, remote: evil, connected: Date.now(), packets: 3 }],
    layouts: [{ name: evil, filename: evil, state: 'Loaded', problems: [{ level: 'error', text: evil }] }] } } })));
  mock.handlers['GET /api/log'] = () => ({ json: [{ time: Date.now(), level: 'warn', message: evil }] });
  const page = await openPage();
  await page.click('#btn-log');
  await page.waitForSelector('#log-list .entry');
  assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0);
  assert.ok((await page.textContent('.layers')).includes(evil));
  assert.ok((await page.textContent('#log-list')).includes(evil));
  assert.equal(await page.evaluate(() => window.hit), undefined);
  await page.context().close();
  delete mock.handlers['GET /api/log'];
  mock.pushStatus(statusDoc());
});

test('from another computer the configuration menu offers only the recent entries and no Browse…', async () => {
  for (const [base, picks] of [[mock.remoteBase, false], [mock.base, true]]) {
    const page = await openPage({ base });
    await page.click('#btn-config');
    const shown = await page.evaluate(() => Array.from(document.querySelectorAll('#config-menu button'))
      .filter((b) => b.offsetParent !== null).map((b) => b.textContent.trim()));
    assert.deepEqual(shown, picks
      ? ['New configuration…', 'Open configuration…', 'Save configuration as…', 'Open configuration folder', 'Old']
      : ['Old'], base);
    assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), shown[0]);
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), shown.at(-1), 'wraps');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.querySelector('#config-menu').hidden), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'btn-config');
    assert.equal(await page.title(), 'LumoraNative - Show');
    await page.click('#btn-settings');
    assert.equal(await page.locator('#settings-body button.browse').count(), picks ? 1 : 0, 'Browse…');
    await page.context().close();
  }
});

test('a dropped configuration opens in any letter case; anything else is refused', async () => {
  mock.handlers['POST /api/config/open'] = () => ({ json: statusDoc(channelDoc(), {
    configuration: { file: '/shows/Late.LumoraNativeConfig', name: 'Late', recent: [] } }) });
  const page = await openPage();
  const drop = (names) => page.evaluate((list) => {
    const data = new DataTransfer();
    for (const name of list) data.items.add(new File(['{}'], name));
    document.querySelector('main').dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  }, names);
  await drop(['photo.png']);
  await waitFor(() => page.evaluate(() => !document.querySelector('#toast').hidden), 'the toast');
  assert.equal(await page.textContent('#toast'), 'Only a Lumora Native configuration (.LumoraNativeConfig) can be dropped here');
  await drop(['notes.txt', 'Late.LUMORANATIVECONFIG']);
  const open = await waitFor(() => page.sent.find((r) => r.path === '/api/config/open'), 'the open request');
  assert.deepEqual(open.body, { dropped: 'Late.LUMORANATIVECONFIG' });
  await waitFor(async () => (await page.textContent('#toast')) === 'Configuration “Late” opened', 'the success toast');
  assert.equal(await page.title(), 'LumoraNative - Late');
  assert.equal(page.sent.filter((r) => r.path === '/api/config/open').length, 1);
  await page.context().close();
  delete mock.handlers['POST /api/config/open'];
});

test('on the program\'s computer without a display only the entries that open no dialog are offered', async () => {
  mock.handlers['GET /api/graphics'] = () => ({ json: { folder: '', amcp: {}, status: { amcp: {} } } });
  mock.handlers['GET /ograf/v1/graphics'] = () => ({ json: { graphics: [] } });
  const record = channelDoc({ config: { outputs: [{ id: 'r1', type: 'record', name: 'Lumora', codec: 'prores' }] } });
  const withDialogs = (dialogs) => {
    const doc = statusDoc(record);
    doc.app = { ...doc.app, dialogs };
    return doc;
  };
  const menu = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#config-menu button'))
    .filter((b) => b.offsetParent !== null).map((b) => b.textContent.trim()));
  const browses = (page) => page.evaluate(() => Array.from(document.querySelectorAll('button.browse'))
    .filter((b) => b.offsetParent !== null).map((b) => b.closest('dialog, .output-row').id || 'recording'));
  for (const dialogs of [false, true]) {
    mock.pushStatus(withDialogs(dialogs));
    const page = await openPage();
    await page.click('#btn-config');
    assert.deepEqual(await menu(page), dialogs
      ? ['New configuration…', 'Open configuration…', 'Save configuration as…', 'Open configuration folder', 'Old']
      : ['Open configuration folder', 'Old'], 'dialogs ' + dialogs);
    await page.keyboard.press('Escape');
    await page.click('#btn-settings');
    const settings = await browses(page);
    await page.click('#settings-dialog [data-close]');
    await page.click('#btn-more');
    await page.click('#menu-ograf');
    const graphics = await browses(page);
    await page.click('#ograf-dialog [data-close]');
    const expected = dialogs ? ['recording'] : [];
    assert.deepEqual(settings, dialogs ? ['recording', 'settings-dialog'] : [], 'settings, dialogs ' + dialogs);
    assert.deepEqual(graphics, dialogs ? ['recording', 'ograf-dialog'] : [], 'graphics, dialogs ' + dialogs);
    assert.deepEqual(await browses(page), expected);
    // A program started again with a display offers them from its first status on.
    mock.pushStatus(withDialogs(!dialogs));
    await waitFor(async () => (await browses(page)).length === (dialogs ? 0 : 1), 'the recording Browse… after the status');
    await page.click('#btn-config');
    assert.equal((await menu(page)).includes('Open configuration…'), !dialogs);
    await page.context().close();
  }
  mock.pushStatus(statusDoc());
  delete mock.handlers['GET /api/graphics'];
  delete mock.handlers['GET /ograf/v1/graphics'];
});
