// The RACE RESULT and Scory source forms (ui/raceresult.js, ui/zeitscore.js)
// in Chromium, against a loopback server with mocks of the program's routes.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, webDir } from './harness.mjs';

const FILES = {
  '/': 'ui/index.html',
  '/app.js': 'ui/app.js',
  '/app.css': 'ui/app.css',
  '/datasources.js': 'ui/datasources.js',
  '/raceresult.js': 'ui/raceresult.js',
  '/zeitscore.js': 'ui/zeitscore.js',
  '/lumora/sources.js': 'lumora/sources.js',
};

const api = { sources: [], calls: [], rrSchema: null, zs: null };
const RR_SCHEMA = {
  event: { EventName: 'Cup', EventDate: '2025-05-01' },
  contests: [{ ID: 4, Name: '10K', StartTimeText: '10:00:00' }, { ID: 5, Name: '5K' }],
  rankings: [{ Name: 'OverallRank' }],
  lists: ['Online|Results', 'Online|Starters'],
  errors: { results: '403: no right' },
};

function handleApi(req, res, body) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const send = (status, value) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(value === undefined ? '' : JSON.stringify(value));
  };
  const parsed = body ? JSON.parse(body) : null;
  api.calls.push({ method: req.method, path: url.pathname, body: parsed });
  if (url.pathname === '/api/sources' && req.method === 'GET') return send(200, { sources: api.sources, serialPorts: [] });
  if (url.pathname === '/api/sources' && req.method === 'PUT') {
    api.sources = parsed.sources.map((s) => ({ ...s, state: 'waiting', message: '' }));
    return send(200, { sources: api.sources, serialPorts: [] });
  }
  if (url.pathname === '/api/raceresult/schema') return send(200, api.rrSchema ?? RR_SCHEMA);
  if (url.pathname === '/api/raceresult/webhook') return send(200, { id: 17 });
  if (url.pathname === '/api/zeitscore/schema') {
    const z = api.zs;
    if (z.fail) return send(502, { error: z.fail });
    if (z.slowMs) return setTimeout(() => send(200, parsed.zeitScore.eventId ? { event: z.event } : { events: z.events }), z.slowMs);
    return send(200, parsed.zeitScore.eventId ? { event: z.event } : { events: z.events });
  }
  return send(404, { error: 'not found' });
}

let server, base, browser;
before(async () => {
  server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const urlPath = new URL(req.url, 'http://127.0.0.1').pathname;
      if (urlPath.startsWith('/api/')) return handleApi(req, res, body);
      const file = FILES[urlPath];
      if (!file) { res.writeHead(404); res.end(); return; }
      res.writeHead(200, { 'Content-Type': file.endsWith('.css') ? 'text/css' : file.endsWith('.js') ? 'text/javascript' : 'text/html' });
      res.end(fs.readFileSync(path.join(webDir, file)));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${server.address().port}`;
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await new Promise((r) => server?.close(r));
});
beforeEach(() => {
  api.sources = [{ name: 'Tcp', type: 'port', enabled: true, port: { layer: 'tcpServer', port: 4001 }, state: 'ok', message: '' }];
  api.calls = [];
  api.rrSchema = null;
  api.zs = { events: [{ eventId: 'E1', name: 'Cup', date: '2025-05-01' }], event: { name: 'Cup', competitions: [{ id: 3, name: 'Men' }], lists: [{ id: 12, name: 'Results', folder: 'Final' }] } };
});

async function openEditor(answer = '192.168.1.30') {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  const errors = [];
  const prompts = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('dialog', (d) => { prompts.push(d.message()); if (answer === null) d.dismiss(); else d.accept(answer); });
  await page.goto(base + '/', { waitUntil: 'load' });
  await page.click('#btn-sources');
  await page.waitForSelector('#sources-list');
  return { page, errors, prompts, close: () => context.close() };
}
const calls = (p) => api.calls.filter((c) => c.path === p);

test('RACE RESULT: load from event, presets, the webhook and the saved settings', async () => {
  const { page, errors, prompts, close } = await openEditor();
  assert.equal(await page.isDisabled('button.add-source[data-type="raceresult"]'), false);
  await page.click('button.add-source[data-type="raceresult"]');
  assert.equal(await page.getAttribute('input[name="rrApiKey"]', 'type'), 'password');
  assert.equal(await page.textContent('.rr-schema-note'), 'Asks RACE RESULT for the contests, rankings, results and lists of the event.');
  await page.fill('input[name="rrEvent"]', ' 123 ');
  await page.fill('input[name="rrApiKey"]', 'key');
  await page.click('button.rr-load');
  await page.waitForFunction(() => document.querySelector('.rr-schema-note').textContent.startsWith('Cup'));
  assert.equal(await page.textContent('.rr-schema-note'), 'Cup, 2025-05-01: 2 contests, 1 rankings, 0 results, 2 lists (not: results)');
  assert.deepEqual(calls('/api/raceresult/schema')[0].body,
    { raceResult: { online: true, host: 'localhost', port: 80, eventId: '123', apiKey: 'key' }, source: '' });

  for (const label of ['+ Results list', '+ Results list', '+ Output list']) await page.click(`button.rr-preset:text-is("${label}")`);
  assert.deepEqual(await page.$$eval('input[name="rr-name"]', (l) => l.map((i) => i.value)), ['Top', 'Top2', 'List']);

  // Opened on 127.0.0.1: the address is asked for.
  assert.match(await page.inputValue('input[name="rrWebhookUrl"]'), /^http:\/\/<address of this computer>:\d+\/api\/sources\/RR\/refresh$/);
  await page.fill('input[name="name"]', 'Race 1');
  await page.click('button.rr-webhook');
  await page.waitForFunction(() => document.querySelector('#toast').textContent.startsWith('Webhook 17'));
  const port = new URL(base).port;
  const url = `http://192.168.1.30:${port}/api/sources/Race%201/refresh`;
  assert.deepEqual(prompts, ['The address RACE RESULT reaches this computer at (e.g. 192.168.1.30):']);
  assert.deepEqual(calls('/api/raceresult/webhook')[0].body,
    { raceResult: { online: true, host: 'localhost', port: 80, eventId: '123', apiKey: 'key' }, source: '', name: 'Lumora Race 1', url, type: 2 });
  assert.equal(await page.textContent('#toast'), `Webhook 17 made in RACE RESULT: it calls ${url}`);

  await page.check('input[name="rrRefreshOn"][value="Tcp"]');
  await page.click('#sources-actions button.save');
  await page.waitForFunction(() => document.querySelector('#toast').textContent === 'Source saved');
  const saved = calls('/api/sources').filter((c) => c.method === 'PUT').at(-1).body.sources.find((s) => s.type === 'raceresult');
  assert.equal(saved.name, 'Race 1');
  assert.equal(saved.interval, 5);
  assert.deepEqual(saved.raceResult.refreshOn, ['Tcp']);
  assert.deepEqual(saved.raceResult.queries.map((q) => [q.name, q.kind, q.contest]), [['Top', 'data', 4], ['Top2', 'data', 4], ['List', 'list', 4]]);
  assert.equal(saved.raceResult.queries[2].list, 'Online|Results');
  assert.deepEqual(saved.raceResult.queries[0].fields[0], { name: 'Rank', expression: 'OverallRankp' });
  await close();
  assert.deepEqual(errors, []);
});

test('RACE RESULT: a local server, the fields text and a cancelled address', async () => {
  const { page, errors, prompts, close } = await openEditor(null);
  await page.click('button.add-source[data-type="raceresult"]');
  await page.selectOption('select[name="rrMode"]', 'server');
  assert.equal(await page.isVisible('input[name="rrApiKey"]'), false);
  await page.fill('input[name="rrHost"]', ' 10.0.0.9 ');
  await page.fill('input[name="rrPort"]', '');
  await page.fill('input[name="rrEvent"]', 'E1');
  await page.click('button.rr-preset:text-is("+ Empty")');
  await page.fill('textarea[name="rr-fields"]', 'Bib\n\n Name : DisplayName \n[Contest]+1\n');
  await page.selectOption('select[name="rr-add-field"]', 'Club');
  await page.click('button.rr-webhook'); // cancelled prompt: nothing is sent
  assert.equal(prompts.length, 1);
  await page.fill('input[name="rrInterval"]', '0.2');
  await page.click('#sources-actions button.save');
  await page.waitForFunction(() => document.querySelector('#toast').textContent === 'Source saved');
  const saved = calls('/api/sources').filter((c) => c.method === 'PUT').at(-1).body.sources.find((s) => s.type === 'raceresult');
  assert.deepEqual(calls('/api/raceresult/webhook'), []);
  assert.equal(saved.interval, 0.5);
  assert.deepEqual([saved.raceResult.online, saved.raceResult.host, saved.raceResult.port], [false, '10.0.0.9', 80]);
  assert.deepEqual(saved.raceResult.queries[0].fields, [
    { name: '', expression: 'Bib' }, { name: 'Name', expression: 'DisplayName' }, { name: '', expression: '[Contest]+1' }, { name: '', expression: 'Club' }]);
  await close();
  assert.deepEqual(errors, []);
});

test('Scory: the online server, events asked once at a time, details, presets and intervals', async () => {
  api.sources.push({ name: 'ZS', type: 'zeitscore', enabled: true, interval: 10,
    zeitScore: { server: 'HTTPS://SCORY-ONLINE.INVALID/', eventId: '', language: '', queries: [], refreshOn: [] }, state: 'waiting', message: '' });
  api.zs.slowMs = 300;
  const { page, errors, close } = await openEditor();
  await page.click('.source-row[data-name="ZS"] button.edit');
  assert.equal(await page.isChecked('input[name="zsWhere"][value="online"]'), true);
  assert.equal(await page.isDisabled('input[name="zsServer"]'), true);
  await page.dispatchEvent('select[name="zsEvent"]', 'mousedown');
  await page.dispatchEvent('select[name="zsEvent"]', 'mousedown'); // while the first question runs
  await page.waitForFunction(() => document.querySelector('.zs-note').textContent.includes('public events'));
  assert.equal(calls('/api/zeitscore/schema').length, 1);
  assert.equal(await page.textContent('.zs-note'), '1 public events on https://scory-online.invalid: pick one');
  assert.deepEqual(await page.$$eval('select[name="zsEvent"] option', (o) => o.map((x) => x.textContent)),
    ['Pick an event of the server…', 'Cup · 2025-05-01']);
  await page.selectOption('select[name="zsEvent"]', 'E1');
  await page.waitForFunction(() => document.querySelector('.zs-note').textContent.includes('public lists'));
  assert.equal(await page.textContent('.zs-note'), 'Cup: 1 competitions, 1 public lists - changes come at once');
  await page.click('button.zs-preset:text-is("+ Results top 10")');
  await page.click('button.zs-preset:text-is("+ Results top 10")');
  assert.deepEqual(await page.$$eval('input[name="zs-name"]', (l) => l.map((i) => i.value)), ['Results', 'Results2']);
  assert.equal(await page.inputValue('input[name="zs-list"] >> nth=0'), '12');
  await page.fill('input[name="zsInterval"]', '');
  await page.click('#sources-actions button.save');
  await page.waitForFunction(() => document.querySelector('#toast').textContent === 'Source saved');
  const saved = calls('/api/sources').filter((c) => c.method === 'PUT').at(-1).body.sources.find((s) => s.name === 'ZS');
  assert.equal(saved.interval, 10);
  assert.equal(saved.zeitScore.server, 'https://scory-online.invalid');
  assert.equal(saved.zeitScore.eventId, 'E1');
  assert.deepEqual(saved.zeitScore.queries.map((q) => [q.name, q.kind, q.list, q.limit]), [['Results', 'list', 12, 10], ['Results2', 'list', 12, 10]]);
  await close();
  assert.deepEqual(errors, []);
});

test('Scory: a server that cannot be asked keeps the typed event', async () => {
  api.sources.push({ name: 'ZS', type: 'zeitscore', enabled: true, interval: 5,
    zeitScore: { server: 'http://10.0.0.2:5080', eventId: 'E9', language: 'de', queries: [], refreshOn: [] }, state: 'waiting', message: '' });
  api.zs.fail = 'http://10.0.0.2:5080: the connection was refused';
  const { page, errors, close } = await openEditor();
  await page.click('.source-row[data-name="ZS"] button.edit');
  assert.equal(await page.isChecked('input[name="zsWhere"][value="local"]'), true);
  assert.equal(await page.inputValue('input[name="zsServer"]'), 'http://10.0.0.2:5080');
  await page.dispatchEvent('select[name="zsEvent"]', 'mousedown');
  await page.waitForFunction(() => document.querySelector('.zs-note').classList.contains('warn'));
  assert.equal(await page.textContent('.zs-note'), 'http://10.0.0.2:5080: the connection was refused');
  assert.deepEqual(await page.$$eval('select[name="zsEvent"] option', (o) => o.map((x) => x.textContent)),
    ["The server can't be asked", 'E9']);
  assert.equal(await page.inputValue('select[name="zsEvent"]'), 'E9');
  await page.fill('input[name="zsInterval"]', '0.2');
  await page.click('#sources-actions button.save');
  await page.waitForFunction(() => document.querySelector('#toast').textContent === 'Source saved');
  const saved = calls('/api/sources').filter((c) => c.method === 'PUT').at(-1).body.sources.find((s) => s.name === 'ZS');
  assert.equal(saved.interval, 0.5);
  assert.deepEqual([saved.zeitScore.eventId, saved.zeitScore.language], ['E9', 'de']);
  await close();
  assert.deepEqual(errors, []);
});
