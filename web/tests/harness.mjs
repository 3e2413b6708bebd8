// Shared pieces of the browser tests: a static file server on loopback and
// Debian's headless Chromium driven through playwright-core.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const webDir = path.resolve(here, '..');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.xaml': 'application/xml; charset=utf-8',
  '.xml': 'application/xml; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.ttf': 'font/ttf',
};

// URL prefixes and the folders they map to.
const MOUNTS = [
  ['/lumora/', path.join(webDir, 'lumora')],
  ['/fixtures/', path.join(here, 'fixtures')],
  ['/fonts/', '/usr/share/fonts/truetype/dejavu'],
];

// "/lumora/layout.js" is no file of the folder: the build joins it from the
// parts that lumora/layout/parts.txt names, in that order, and so do the tests.
const layoutScript = path.join(webDir, 'lumora', 'layout.js');

function joinLayoutScript() {
  const dir = path.join(webDir, 'lumora', 'layout');
  const parts = fs.readFileSync(path.join(dir, 'parts.txt'), 'utf8').split('\n').filter((l) => l && !l.startsWith('#'));
  return Buffer.concat(parts.map((p) => fs.readFileSync(path.join(dir, p))));
}

// fs.readFile for the files the program serves under "/lumora/".
export function readServedFile(file, callback) {
  if (file !== layoutScript) return fs.readFile(file, callback);
  let data;
  try { data = joinLayoutScript(); } catch (e) { return callback(e); }
  callback(null, data);
}

function resolveFile(urlPath) {
  for (const [prefix, dir] of MOUNTS) {
    if (!urlPath.startsWith(prefix)) continue;
    const rel = decodeURIComponent(urlPath.slice(prefix.length));
    const full = path.resolve(dir, rel);
    if (!full.startsWith(dir + path.sep)) return null;
    return full;
  }
  return null;
}

export function startServer() {
  const server = http.createServer((req, res) => {
    const urlPath = new URL(req.url, 'http://127.0.0.1').pathname;
    const file = resolveFile(urlPath);
    readServedFile(file ?? '', (err, data) => {
      if (err || !file) {
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        res.end('not found');
        return;
      }
      res.writeHead(200, {
        'Content-Type': TYPES[path.extname(file).toLowerCase()] ?? 'application/octet-stream',
        'Cache-Control': 'no-cache',
      });
      res.end(data);
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ server, base: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

export async function launchBrowser() {
  const args = [];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args, timeout: 60000 });
}

// One server and one browser for a test file; pages get a fixed time zone and
// size so that date and layout results do not depend on the machine.
export async function setup() {
  const srv = await startServer();
  const browser = await launchBrowser();
  const errors = [];
  async function open(file, options = {}) {
    const context = await browser.newContext({
      timezoneId: options.timezoneId ?? 'Europe/Berlin',
      viewport: options.viewport ?? { width: 1280, height: 720 },
      deviceScaleFactor: 1,
    });
    const page = await context.newPage();
    page.setDefaultTimeout(15000);
    page.on('pageerror', (e) => errors.push(e));
    page.on('console', (m) => {
      if (options.console) options.console.push({ type: m.type(), text: m.text() });
    });
    await page.goto(srv.base + file, { waitUntil: 'load' });
    return page;
  }
  // Uncaught errors in a page are faults of the page code.
  async function teardown() {
    await browser.close();
    await srv.close();
    if (errors.length) throw new Error('errors in the page: ' + errors.map((e) => e.message).join('; '));
  }
  return { base: srv.base, browser, open, teardown, errors };
}
