// The control UI's data-source editor (ui/datasources.js) in Chromium, against
// a loopback server that serves the page files and keeps a source list the
// way the program's "/api/sources" routes answer it.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, webDir } from './harness.mjs';

const FILES = {
  '/': 'ui/index.html',
  '/index.html': 'ui/index.html',
  '/app.js': 'ui/app.js',
  '/app.css': 'ui/app.css',
  '/datasources.js': 'ui/datasources.js',
  '/lumora/sources.js': 'lumora/sources.js',
};
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css' };

// What the program keeps: settings plus state, message and result.
const api = { sources: [], values: {}, puts: [], gets: 0, refuse: null };

function answerSources() {
  return { sources: api.sources.map((s) => {
    const copy = { ...s };
    if (copy.result) { copy.result = { ...copy.result }; delete copy.result.text; }
    return copy;
  }), serialPorts: ['/dev/ttyS0'] };
}

function handleApi(req, res, body) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const send = (status, value) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(value === undefined ? '' : JSON.stringify(value));
  };
  if (url.pathname === '/api/sources' && req.method === 'GET') {
    api.gets++;
    return send(200, answerSources());
  }
  if (url.pathname === '/api/sources' && req.method === 'PUT') {
    const parsed = JSON.parse(body || '{}');
    api.puts.push(parsed);
    const list = Array.isArray(parsed) ? parsed : parsed.sources;
    if (api.refuse) return send(400, { error: api.refuse });
    const bad = list.find((s) => /[.[\]{}]/.test(s.name));
    if (bad) return send(400, { error: `source '${bad.name}': the name is part of the binding path (Sources.${bad.name}), it can't have . [ ] { }` });
    api.sources = list.map((s) => {
      const old = api.sources.find((o) => o.name === s.name);
      return { ...s, state: s.enabled === false ? 'disabled' : old?.state ?? 'waiting', message: '', ...(old?.result ? { result: old.result } : {}) };
    });
    return send(200, answerSources());
  }
  const one = /^\/api\/sources\/([^/]+)(\/restart)?$/.exec(url.pathname);
  if (one) {
    const name = decodeURIComponent(one[1]);
    const s = api.sources.find((x) => x.name === name);
    if (!s) return send(404, { error: 'no such source' });
    if (one[2]) return send(204);
    return send(200, { name, result: s.result ?? null });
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
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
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
  api.sources = [];
  api.puts = [];
  api.gets = 0;
  api.refuse = null;
});

async function openEditor() {
  const context = await browser.newContext({ timezoneId: 'Europe/Berlin' });
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('dialog', (d) => d.accept());
  await page.goto(base + '/', { waitUntil: 'load' });
  await page.click('#btn-sources');
  await page.waitForSelector('#sources-list');
  return { page, errors, close: () => context.close() };
}

const fileSource = (name, extra = {}) => ({ name, type: 'file', enabled: true, filename: '/data/' + name + '.json', format: 'json', state: 'waiting', message: '', ...extra });

test('an empty list, then a new file source saved with a unique name', async () => {
  api.sources = [fileSource('File')];
  const { page, errors, close } = await openEditor();
  await page.click('button.add-source[data-type="file"]');
  assert.equal(await page.textContent('#sources-title'), 'New file source');
  assert.equal(await page.inputValue('input[name="name"]'), 'File2');
  await page.fill('input[name="filename"]', ' /data/scores.XML ');
  assert.equal(await page.inputValue('select[name="format"]'), 'xml');
  await page.fill('input[name="filename"]', '/data/scores.json ');
  assert.equal(await page.inputValue('select[name="format"]'), 'json');
  await page.click('#sources-actions button.save');
  await page.waitForSelector('.source-row[data-name="File2"].selected');
  assert.deepEqual(api.puts.at(-1).sources.map((s) => [s.name, s.filename, s.format]),
    [['File', '/data/File.json', 'json'], ['File2', '/data/scores.json', 'json']]);
  assert.ok(!('state' in api.puts.at(-1).sources[0]), 'only settings go back');
  assert.equal(await page.textContent('#toast'), 'Source saved');
  // Everything deleted: the empty note.
  await page.click('.source-row[data-name="File"] button.delete');
  await page.waitForFunction(() => document.querySelectorAll('.source-row').length === 1);
  await page.click('.source-row[data-name="File2"] button.delete');
  await page.waitForFunction(() => document.querySelector('#sources-list').textContent === 'No data sources yet.');
  await close();
  assert.deepEqual(errors, []);
});

test('a refused save keeps the form; a refused delete keeps the list', async () => {
  api.sources = [fileSource('A'), fileSource('B')];
  const { page, errors, close } = await openEditor();
  await page.click('.source-row[data-name="A"] button.edit');
  assert.equal(await page.textContent('#sources-title'), 'Source A');
  await page.fill('input[name="name"]', 'A.1');
  await page.click('#sources-actions button.save');
  await page.waitForFunction(() => document.querySelector('#toast').textContent.includes('binding path'));
  assert.equal(await page.textContent('#sources-title'), 'Source A');
  await page.click('#sources-actions button.back');
  await page.waitForSelector('.source-row[data-name="A"]');

  api.refuse = 'the disk is full';
  await page.click('.source-row[data-name="A"] button.delete');
  await page.waitForFunction(() => document.querySelector('#toast').textContent === 'the disk is full');
  assert.deepEqual(api.puts.at(-1).sources.map((s) => s.name), ['B']);
  assert.equal(await page.locator('.source-row').count(), 2);
  await close();
  assert.deepEqual(errors, []);
});

test('port form: line ends, defaults and mappings', async () => {
  const { page, errors, close } = await openEditor();
  await page.click('button.add-source[data-type="port"]');
  assert.equal(await page.inputValue('input[name="name"]'), 'Port');
  await page.selectOption('select[name="layer"]', 'tcpClient');
  await page.fill('input[name="host"]', ' 127.0.0.1 ');
  await page.fill('input[name="port"]', '');
  await page.fill('input[name="lineEnd"]', '13, 10');
  await page.click('button.add-mapping');
  await page.fill('input[name="mappingName"]', 'Bib');
  await page.click('button.add-mapping'); // a row without a name is dropped
  assert.equal(await page.textContent('.mapping-preview'), 'The last line shows here once one has come in.');
  await page.click('#sources-actions button.save');
  await page.waitForSelector('.source-row[data-name="Port"]');
  const sent = api.puts.at(-1).sources[0];
  assert.deepEqual(sent.port.lineEnd, [13, 10]);
  assert.equal(sent.port.host, '127.0.0.1');
  assert.equal(sent.port.port, 4001);
  assert.equal(sent.port.hold, 0);
  assert.deepEqual(sent.mappings, [{ name: 'Bib', offset: 0, length: 1, trim: true }]);
  assert.equal(await page.textContent('.source-row[data-name="Port"] .source-status'), 'waiting… · TCP 127.0.0.1:4001');

  await page.click('.source-row[data-name="Port"] button.edit');
  await page.fill('input[name="lineEnd"]', '  ');
  await page.check('input[name="paced"]');
  await page.click('#sources-actions button.save');
  await page.waitForSelector('.source-row[data-name="Port"]');
  assert.deepEqual(api.puts.at(-1).sources[0].port.lineEnd, [13]);
  assert.equal(api.puts.at(-1).sources[0].port.hold, 5);
  await close();
  assert.deepEqual(errors, []);
});

test('rows stay while polling; status, restart and detail follow the answers', async () => {
  const at = Date.UTC(2026, 0, 2, 10, 0, 0);
  api.sources = [fileSource('F'), fileSource('Off', { enabled: false, state: 'disabled' })];
  const { page, errors, close } = await openEditor();
  assert.equal(await page.isDisabled('.source-row[data-name="Off"] button.restart'), true);
  assert.equal(await page.isDisabled('.source-row[data-name="F"] button.restart'), false);
  assert.equal(await page.textContent('.source-row[data-name="Off"] .source-status'), 'off · /data/Off.json');

  await page.click('.source-row[data-name="F"] .source-name');
  await page.waitForFunction(() => document.querySelector('#sources-detail').textContent === 'Sources.F: nothing read yet.');
  await page.evaluate(() => { document.querySelector('.source-row[data-name="F"]').dataset.mark = 'kept'; });

  api.sources[0] = { ...api.sources[0], state: 'ok', result: { type: 'file', ok: true, error: '', updatedAt: at, durationMs: 1, format: 'json', count: 3, text: '{"team":{"name":"Blue","players":[1,2]}}' } };
  await page.waitForFunction(() => document.querySelector('.source-row[data-name="F"] .source-status').textContent.includes('3×'));
  assert.equal(await page.getAttribute('.source-row[data-name="F"]', 'data-mark'), 'kept', 'the row was not rebuilt');
  const time = await page.evaluate((ms) => new Date(ms).toLocaleTimeString(), at);
  assert.equal(await page.textContent('.source-row[data-name="F"] .source-status'), `read at ${time} · 3× · /data/F.json`);
  await page.waitForSelector('#sources-detail .source-tree');
  const tree = await page.textContent('#sources-detail .source-tree');
  assert.match(tree, /\.name "Blue"/);
  assert.match(tree, /\[1\] 2/);
  await page.click('#sources-detail .key:text-is(".name")');
  await page.waitForFunction(() => document.querySelector('#toast').textContent.includes('{Binding Sources.F.Value.team.name}'));

  // A change of settings rebuilds the rows.
  api.sources[0] = { ...api.sources[0], filename: '/data/other.json' };
  await page.waitForFunction(() => !document.querySelector('.source-row[data-name="F"]').dataset.mark);
  await page.click('.source-row[data-name="F"] button.restart');

  // Closing the dialog ends the polling.
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('#sources-dialog').open);
  const gets = api.gets;
  await page.waitForTimeout(1500);
  assert.ok(api.gets <= gets + 1, 'no polling after close');
  await close();
  assert.deepEqual(errors, []);
});
