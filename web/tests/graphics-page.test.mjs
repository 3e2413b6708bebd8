// The graphics page script in Chromium: the runtime page of the program's
// control server, asked the graphics questions as the host asks them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness.mjs';
import { startProgram } from './fixtures/ograf-program.mjs';

const PREFIX = '__lumora__:';
let program;
let browser;
const pageErrors = [];
before(async () => {
  program = await startProgram();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await program?.stop();
  if (pageErrors.length) throw new Error('errors in the page: ' + pageErrors.map((e) => e.message).join('; '));
});

async function open(query = '') {
  const context = await browser.newContext({ viewport: { width: 640, height: 360 } });
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  page.on('pageerror', (e) => pageErrors.push(e));
  const messages = [];
  const waiters = new Set();
  page.on('console', (msg) => {
    const text = msg.text();
    if (!text.startsWith(PREFIX)) return;
    messages.push(text.slice(PREFIX.length));
    for (const w of Array.from(waiters)) w();
  });
  await page.goto(`${program.base}/lumora/runtime.html?channel=main${query}`);
  function until(pred, what, ms = 10000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        let v;
        try { v = pred(); } catch (e) { v = false; }
        if (v) { waiters.delete(check); clearTimeout(timer); resolve(v); }
      };
      const timer = setTimeout(() => { waiters.delete(check); reject(new Error(`timed out waiting for ${what}`)); }, ms);
      waiters.add(check);
      check();
    });
  }
  let questionId = 0;
  async function ask(question, argument = null) {
    const id = ++questionId;
    await page.evaluate(([i, q, a]) => window.__lumora.answer(i, q, a), [id, question, argument]);
    const m = await until(() => messages.find((x) => x.startsWith(`answer:${id}:`)), `answer ${id}`, 20000);
    return JSON.parse(m.slice(`answer:${id}:`.length));
  }
  const reports = () => messages.filter((m) => m.startsWith('graphics:')).map((m) => JSON.parse(m.slice(9)));
  const frames = () => page.evaluate(() => Array.from(document.querySelectorAll('#graphics > iframe'),
    (f) => ({ layer: Number(f.dataset.layer), shown: f.classList.contains('shown'), sandbox: f.getAttribute('sandbox') })));
  await until(() => messages.includes('ready'), 'ready');
  return { page, messages, until, ask, reports, frames, close: () => context.close() };
}

const moduleOf = { 'lower-third': '/graphics/lower/lower.mjs', stubborn: '/graphics/stubborn/stubborn.mjs',
  nodefault: '/graphics/nodefault/nodefault.mjs', failing: '/graphics/failing/failing.mjs' };
const loadArg = (graphicId, layer, slot, data) => ({ graphicId, moduleUrl: moduleOf[graphicId], layer,
  ...(slot === undefined ? {} : { slot }), data, renderCharacteristics: { resolution: { width: 640, height: 360 } } });

test('a load answers with its instance, reports it and logs it; a reloaded page reports none', async () => {
  const rt = await open();
  await rt.until(() => rt.reports().length === 1, 'the first report');
  assert.deepEqual(rt.reports()[0], []);
  const r = await rt.ask('graphics.load', loadArg('lower-third', '1', undefined, { color: 'red' }));
  assert.equal(r.ok, true);
  const v = r.value;
  assert.equal(v.status, 200);
  assert.match(v.graphicInstanceId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(v.statusCode, 200);
  assert.equal(v.statusMessage, 'ready');
  // What the graphic's load() got.
  assert.deepEqual(v.result.params, { data: { color: 'red' }, renderType: 'realtime',
    renderCharacteristics: { resolution: { width: 640, height: 360 } } });
  const entry = { graphicInstanceId: v.graphicInstanceId, graphicId: 'lower-third', layer: 1, slot: null, currentStep: null };
  assert.deepEqual(rt.reports().slice(1, 3), [[{ ...entry, loaded: false }], [{ ...entry, loaded: true }]]);
  assert.ok(rt.messages.includes('log:info:OGraf: lower-third loaded on layer 1'));
  assert.deepEqual((await rt.ask('graphics.list')).value, [{ ...entry, loaded: true }]);
  assert.deepEqual(await rt.frames(), [{ layer: 1, shown: true, sandbox: 'allow-scripts' }]);

  const played = await rt.ask('graphics.action', { graphicInstanceId: v.graphicInstanceId, layer: 1, action: 'playAction', params: { goto: 3 } });
  assert.equal(played.value.currentStep, 3);
  assert.equal(rt.reports().at(-1)[0].currentStep, 3);

  await rt.page.reload();
  const count = rt.reports().length;
  await rt.until(() => rt.reports().length > count, 'the report after the reload');
  assert.deepEqual(rt.reports().at(-1), []);
  await rt.close();
});

test('two loads into one layer and slot: the first goes at once, the second takes its place', async () => {
  const rt = await open();
  const first = (await rt.ask('graphics.load', loadArg('lower-third', 2, 4))).value;
  const second = (await rt.ask('graphics.load', loadArg('lower-third', 2, 4))).value;
  assert.notEqual(first.graphicInstanceId, second.graphicInstanceId);
  const list = (await rt.ask('graphics.list')).value;
  assert.deepEqual(list.map((i) => [i.graphicInstanceId, i.slot]), [[second.graphicInstanceId, 4]]);
  // The first frame is hidden at once and removed once disposed.
  await rt.page.waitForFunction(() => document.querySelectorAll('#graphics > iframe').length === 1);
  assert.deepEqual(await rt.frames(), [{ layer: 2, shown: true, sandbox: 'allow-scripts' }]);
  // AMCP-style actions find the instance by layer and slot.
  const byslot = await rt.ask('graphics.action', { layer: 2, slot: 4, action: 'playAction', params: { goto: 0 } });
  assert.equal(byslot.value.graphicInstanceId, second.graphicInstanceId);
  await rt.close();
});

test('frames stack by layer, the last loaded in front on one layer', async () => {
  const rt = await open();
  const load = async (layer) => (await rt.ask('graphics.load', loadArg('lower-third', layer))).value.graphicInstanceId;
  const a = await load(1);
  const b = await load(1);
  const c = await load(2);
  const d = await load(0);
  const order = await rt.page.evaluate(() => Array.from(document.querySelectorAll('#graphics > iframe'), (f) => f.dataset.layer));
  assert.deepEqual(order, ['0', '1', '1', '2']);
  const list = (await rt.ask('graphics.list')).value;
  assert.deepEqual(list.map((i) => i.graphicInstanceId), [a, b, c, d]); // load order
  assert.deepEqual(list.map((i) => i.slot), [null, null, null, null]);

  const cleared = (await rt.ask('graphics.clear', { filters: [{ layer: 1 }] })).value;
  assert.deepEqual(cleared, { status: 200, cleared: [{ layer: 1, graphicInstanceId: a }, { layer: 1, graphicInstanceId: b }] });
  assert.deepEqual((await rt.ask('graphics.list')).value.map((i) => i.layer), [2, 0]);
  await rt.close();
});

test('actions and loads that fail answer as specified', async () => {
  const rt = await open();
  const id = (await rt.ask('graphics.load', loadArg('stubborn', 1))).value.graphicInstanceId;
  const cases = [
    [{ graphicInstanceId: id, layer: 2, action: 'playAction' }, { status: 404, message: 'No such graphic instance on this render target' }],
    [{ graphicInstanceId: 'nope', layer: 1, action: 'playAction' }, { status: 404, message: 'No such graphic instance on this render target' }],
    [{ layer: 1, slot: 1, action: 'playAction' }, { status: 404, message: 'No such graphic instance on this render target' }],
    [{ graphicInstanceId: id, layer: 1, action: 'updateAction' }, { status: 550, message: 'The graphic has no updateAction()' }],
  ];
  for (const [arg, want] of cases) assert.deepEqual((await rt.ask('graphics.action', arg)).value, want, JSON.stringify(arg));

  const nodefault = (await rt.ask('graphics.load', loadArg('nodefault', 1))).value;
  assert.equal(nodefault.status, 550);
  assert.match(nodefault.message, /^load\(\) failed: http:\/\/127\.0\.0\.1:\d+\/graphics\/nodefault\/nodefault\.mjs has no default export$/);
  const failing = (await rt.ask('graphics.load', loadArg('failing', 1))).value;
  assert.deepEqual(failing, { status: 550, message: 'load() failed: no data source' });
  assert.ok(rt.messages.includes('log:error:OGraf: failing: load() failed: no data source'));
  assert.deepEqual((await rt.ask('graphics.list')).value.map((i) => i.graphicId), ['stubborn']);
  await rt.close();
});

test('a graphic whose dispose never settles is gone after 5 s', async () => {
  const rt = await open();
  const id = (await rt.ask('graphics.load', loadArg('stubborn', 1))).value.graphicInstanceId;
  const removedAt = Date.now();
  assert.deepEqual((await rt.ask('graphics.clear', { filters: [] })).value.cleared, [{ layer: 1, graphicInstanceId: id }]);
  assert.deepEqual((await rt.ask('graphics.list')).value, []);
  const now = await rt.frames();
  if (Date.now() - removedAt < 4500) assert.deepEqual(now, [{ layer: 1, shown: false, sandbox: 'allow-scripts' }]);
  await rt.page.waitForFunction(() => document.querySelectorAll('#graphics > iframe').length === 0, null, { timeout: 9000 });
  assert.ok(Date.now() - removedAt >= 4900, 'not before the limit');
  await rt.close();
});

test('a clear while a graphic loads makes its load answer 404', async () => {
  const rt = await open();
  const loading = rt.ask('graphics.load', loadArg('lower-third', 7, undefined, { holdMs: 3000 }));
  await rt.until(() => rt.reports().some((r) => r.length === 1 && !r[0].loaded), 'the loading instance');
  const cleared = (await rt.ask('graphics.clear', { filters: [{ layer: 7 }] })).value;
  assert.equal(cleared.cleared.length, 1);
  assert.deepEqual((await loading).value, { status: 404, message: 'The graphic was removed while it loaded' });
  await rt.close();
});

test('the preview page has no graphics', async () => {
  const rt = await open('&preview=1');
  assert.deepEqual(await rt.ask('graphics.list'), { ok: false, error: 'unknown question graphics.list' });
  assert.deepEqual(await rt.ask('graphics.load', loadArg('lower-third', 1)), { ok: false, error: 'unknown question graphics.load' });
  assert.equal(await rt.page.evaluate(() => typeof window.__graphics), 'undefined');
  assert.deepEqual(rt.reports(), []);
  await rt.close();
});

test('a graphic cannot reach the page that holds it', async () => {
  const rt = await open();
  const id = (await rt.ask('graphics.load', loadArg('lower-third', 1))).value.graphicInstanceId;
  const probe = (await rt.ask('graphics.action', { graphicInstanceId: id, layer: 1, action: 'customAction', params: { id: 'probe' } })).value;
  assert.deepEqual(probe.result, { origin: 'null', parentDocument: 'blocked', topBridge: 'blocked', cookie: 'blocked',
    storage: 'blocked', api: 'blocked' });
  await rt.close();
});

test('a package page that a page of another origin opens runs in an origin of its own, without the control API', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(e));
  const target = `${program.base}/graphics/lower/probe.html`;
  await page.route('http://elsewhere.invalid/**', (route) => route.fulfill({ contentType: 'text/html',
    body: `<!doctype html><script>location.href = ${JSON.stringify(target)};</script>` }));
  await page.goto('http://elsewhere.invalid/start');
  await page.waitForFunction(() => document.title.startsWith('probe:'), null, { timeout: 15000 });
  assert.equal(page.url(), target);
  const result = JSON.parse((await page.title()).slice('probe:'.length));
  assert.deepEqual(result, { origin: 'null', sources: 'blocked', change: 'blocked', module: 'function',
    data: "from the graphic's folder" });
  const channel = await (await fetch(`${program.base}/api/channels/main`)).json();
  assert.notEqual(channel.name, 'taken');
  await context.close();
  for (const file of ['probe.html', 'lower.mjs', 'pic.png']) {
    const answer = await fetch(`${program.base}/graphics/lower/${file}`);
    assert.equal(answer.headers.get('content-security-policy'), 'sandbox allow-scripts', file);
  }
});
