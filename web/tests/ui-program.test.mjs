// The control UI page on the real program: the card of a running Lumora
// channel, its layout actions, the Lumora log, the log panel, native monitors
// without native views, and the offline notice when the program goes away.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness.mjs';
import { startProgram, restartProgram, waitFor } from './fixtures/ui/program.mjs';

let program, browser, page;
const errors = [];
const jpegs = [];
before(async () => {
  // Without a display the program has no native views: its monitors route answers 404.
  program = await startProgram({ channel: { format: '720p50' }, display: false });
  browser = await launchBrowser();
  page = await openPage('/');
  page.on('request', (r) => { if (r.url().includes('/preview.jpg')) jpegs.push(new URL(r.url())); });
});
after(async () => {
  await browser?.close();
  await program?.stop();
  program?.cleanup();
  if (errors.length) throw new Error('errors in the page: ' + errors.map((e) => e.message).join('; '));
});

async function openPage(path) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, deviceScaleFactor: 1 });
  const p = await context.newPage();
  p.setDefaultTimeout(20000);
  p.on('pageerror', (e) => errors.push(e));
  p.on('dialog', (d) => d.accept());
  await p.goto(program.base + path);
  return p;
}

const layoutStates = async () => ((await program.channel()).status.lumora.layouts || []).map((l) => `${l.name}:${l.state}`);
const sendPacket = (name, members) => program.json('POST', '/api/channels/main/lumora/packet',
  { $type: `Tessel.Packets.${name}, Tessel.Packets`, ...members });

test('the card of the running channel with its pictures at the frame width', async () => {
  await page.waitForSelector('.card .pill.live', { timeout: 60000 });
  assert.equal(await page.textContent('.card-name'), 'Sample 1920x1080');
  assert.equal(await page.textContent('.resolution'), '1280×720');
  await waitFor(async () => /^0 clients on port \d+ · on air: LowerThird$/.test(await page.textContent('.card-line')), 'the line under the pictures');
  assert.equal(await page.textContent('.card-line'), `0 clients on port ${program.lumoraPort} · on air: LowerThird`);
  assert.match(await page.textContent('.server-line'), new RegExp(`^Listening on 127\\.0\\.0\\.1, TCP port ${program.lumoraPort}`));
  await waitFor(() => page.evaluate(() => document.querySelector('.screen.program').classList.contains('has-picture')), 'a program picture');
  const frameWidth = await page.evaluate(() => document.querySelector('.screen.program').getBoundingClientRect().width);
  const width = Math.min(1280, Math.max(256, Math.ceil(frameWidth / 128) * 128));
  const program0 = await waitFor(() => jpegs.find((u) => u.pathname === '/api/channels/main/preview.jpg'), 'a program JPEG request');
  assert.equal(Number(program0.searchParams.get('width')), width);
  const size = await page.evaluate(() => { const i = document.querySelector('.screen.program img.pic'); return [i.naturalWidth, i.naturalHeight]; });
  assert.deepEqual(size, [width, width * 9 / 16]);
  assert.equal(await page.isVisible('.frame:has(.screen.preview)'), true, 'the sample has the Lumora preview on');
});

test('Out, Take and Clear on air reach the channel', async () => {
  await page.waitForSelector('.layout-row[data-name="LowerThird"] .state-tag:text("ON AIR")');
  await page.click('.layout-row[data-name="LowerThird"] .out');
  await waitFor(async () => !(await layoutStates()).some((s) => s.startsWith('LowerThird:')), 'the layout unloaded');
  await page.waitForSelector('.layout-row[data-name="LowerThird"]', { state: 'detached' });
  await sendPacket('LoadLayoutPacket', { Filename: 'LowerThird.html', LayoutName: 'LowerThird' });
  await page.waitForSelector('.layout-row[data-name="LowerThird"] .take');
  assert.equal(await page.textContent('.layout-row[data-name="LowerThird"] .state-tag'), 'PREVIEW');
  await page.click('.layout-row[data-name="LowerThird"] .take');
  await waitFor(async () => (await layoutStates()).includes('LowerThird:Shown'), 'the layout on air');
  await page.waitForSelector('.layout-row[data-name="LowerThird"] .state-tag:text("ON AIR")');
  await page.click('.clear-air');
  await waitFor(async () => (await layoutStates()).length === 0, 'nothing loaded');
  await waitFor(async () => (await page.textContent('.card-line')).endsWith('nothing on air'), 'the line');
});

test('the Lumora log shows each entry once and starts empty after Clear', async () => {
  await page.click('.lumora-log-part summary');
  const rows = () => page.evaluate(() => Array.from(document.querySelectorAll('.lumora-log .entry'), (e) => e.lastChild.textContent));
  await waitFor(async () => (await rows()).length > 0, 'log rows');
  await sendPacket('LoadAndShowLayoutPacket', { Filename: 'LowerThird.html', LayoutName: 'LowerThird' });
  await waitFor(async () => (await layoutStates()).includes('LowerThird:Shown'), 'shown again');
  const server = () => program.json('GET', '/api/channels/main/lumora/log?after=0').then((r) => r.body.map((e) => e.message));
  await waitFor(async () => JSON.stringify(await rows()) === JSON.stringify(await server()), 'the page matching the log');
  await new Promise((r) => setTimeout(r, 1700));
  assert.deepEqual(await rows(), await server(), 'rows repeated after another round');
  await page.click('.log-clear');
  await waitFor(async () => (await rows()).length === 0 && (await server()).length === 0, 'an empty log');
  await sendPacket('UnloadAllLayoutsPacket', {});
  // The unload logs in steps; the page shows them as its next reads find them.
  await waitFor(async () => (await server()).includes('Layout LowerThird unloaded'), 'the unload logged');
  await waitFor(async () => JSON.stringify(await rows()) === JSON.stringify(await server()), 'the new rows once each');
});

test('the log panel lists the program log', async () => {
  await page.click('#btn-log');
  await waitFor(() => page.evaluate(() => document.querySelectorAll('#log-list .entry').length > 0), 'log entries');
  assert.match(await page.textContent('#log-list'), /Lumora: /);
  await page.click('#log-close');
  assert.equal(await page.isHidden('#log-panel'), true);
});

test('without native views the first monitor report ends native monitors', async () => {
  const p = await openPage('/?native=1');
  const reports = [];
  p.on('response', (r) => { if (r.url().endsWith('/api/ui/monitors')) reports.push(r.status()); });
  await p.waitForSelector('.card .pill.live', { timeout: 60000 });
  await waitFor(() => p.evaluate(() => !document.body.classList.contains('native-monitors') && !nativeMonitors.on), 'monitors off');
  await waitFor(() => p.evaluate(() => document.querySelector('.screen.program').classList.contains('has-picture')), 'a JPEG');
  await p.setViewportSize({ width: 1000, height: 800 });
  await new Promise((r) => setTimeout(r, 700));
  assert.ok(reports.length <= 1 && reports.every((s) => s === 404), JSON.stringify(reports));
  await p.context().close();
});

test('without a display the program offers no file or folder dialog and says why', async () => {
  const status = await program.json('GET', '/api/status');
  assert.equal(status.body.app.dialogs, false);
  const pick = await program.json('POST', '/api/ui/pick-folder', { title: 'The layout folder' });
  assert.deepEqual([pick.status, pick.body], [503, { error: 'no display here: the folder dialog cannot open on this computer; type the path' }]);
  const open = await program.json('POST', '/api/config/open', {});
  assert.equal(open.status, 503);
  assert.match(open.body.error, /^no display here: /);
  await page.click('#btn-config');
  const shown = await page.evaluate(() => Array.from(document.querySelectorAll('#config-menu button'))
    .filter((b) => b.offsetParent !== null).map((b) => b.textContent.trim()));
  assert.equal(shown[0], 'Open configuration folder');
  assert.ok(!shown.some((t) => /^(New|Open|Save) configuration/.test(t) && t.endsWith('…')), JSON.stringify(shown));
  await page.keyboard.press('Escape');
  await page.click('#btn-settings');
  assert.equal(await page.locator('#settings-body button.browse:visible').count(), 0);
  await page.click('#settings-dialog [data-close]');
});

test('the offline notice: lost after 3 s, hidden by a restart, closed at once on quit', async () => {
  await program.stop('SIGKILL');
  const killed = Date.now();
  await page.waitForSelector('#conn-badge:text("reconnecting")');
  await page.waitForSelector('#offline', { state: 'visible' });
  assert.ok(Date.now() - killed >= 2900, 'shown too early');
  assert.equal(await page.textContent('#offline-title'), 'Connection to Varnel Lumora Native lost');
  assert.match(await page.textContent('#offline-since'), /^\(since .+\)$/);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'offline-dismiss');
  await restartProgram(program);
  await page.waitForSelector('#offline', { state: 'hidden', timeout: 30000 });
  assert.equal(await page.isHidden('#conn-badge'), true);
  await program.stop('SIGTERM');
  await page.waitForSelector('#offline', { state: 'visible', timeout: 10000 });
  assert.equal(await page.textContent('#offline-title'), 'Varnel Lumora Native was closed');
  assert.equal(await page.textContent('#conn-badge'), 'app closed');
});
