// The outputs editor, the settings form and About on the real program: what
// is saved reaches config.json and the configuration document in use.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser } from './harness.mjs';
import { startProgram, waitFor } from './fixtures/ui/program.mjs';

let program, browser, page;
const errors = [];
before(async () => {
  program = await startProgram({ channel: { format: '720p50' } });
  browser = await launchBrowser();
  page = await openPage(program);
});
after(async () => {
  await browser?.close();
  await program?.stop();
  program?.cleanup();
  if (errors.length) throw new Error('errors in the page: ' + errors.map((e) => e.message).join('; '));
});

async function openPage(p) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const pg = await context.newPage();
  pg.setDefaultTimeout(20000);
  pg.on('pageerror', (e) => errors.push(e));
  pg.on('dialog', (d) => d.accept());
  await pg.goto(p.base + '/');
  await pg.waitForSelector('.card');
  return pg;
}

const outputs = async () => (await program.channel()).config.outputs;
const toastText = async (pg, text) => waitFor(async () => (await pg.textContent('#toast')) === text && !(await pg.isHidden('#toast')), 'the toast ' + text);

test('NDI outputs are named in turn, removed, and a second local audio output is refused', async () => {
  await page.click('.add-ndi');
  await waitFor(async () => (await outputs()).length === 1, 'one output');
  await page.waitForSelector('.output-row[data-type="ndi"]');
  await page.click('.add-ndi');
  await waitFor(async () => (await outputs()).length === 2, 'two outputs');
  assert.deepEqual((await outputs()).map((o) => o.name), ['Lumora Native', 'Lumora Native 2']);
  await page.waitForSelector('.output-row:nth-child(2)');
  assert.equal(await page.isVisible('.output-row[data-type="ndi"] .interlaced'), false, 'no interlaced mode at 720p50');
  await page.click('.output-row:nth-child(1) .remove');
  await waitFor(async () => (await outputs()).length === 1, 'the removal');
  assert.equal((await outputs())[0].name, 'Lumora Native 2');
  await page.click('.add-audio');
  await waitFor(async () => (await outputs()).some((o) => o.type === 'audio'), 'the audio output');
  await page.waitForSelector('.output-row[data-type="audio"]');
  await page.click('.add-audio');
  await toastText(page, 'The layouts already play on a local sound device');
  assert.equal((await outputs()).filter((o) => o.type === 'audio').length, 1);
});

test('a recording output records from its row and its status line follows', async () => {
  const folder = path.join(program.root, 'recordings');
  fs.mkdirSync(folder);
  await page.click('.add-record');
  await page.waitForSelector('.output-row[data-type="record"]');
  await page.selectOption('.output-row[data-type="record"] select.codec', 'h264');
  await waitFor(async () => (await outputs()).find((o) => o.type === 'record')?.codec === 'h264', 'the codec');
  await page.fill('.output-row[data-type="record"] input.folder', folder);
  await page.locator('.output-row[data-type="record"] input.folder').blur();
  await waitFor(async () => (await outputs()).find((o) => o.type === 'record')?.folder === folder, 'the folder');
  const button = '.output-row[data-type="record"] button.record';
  await page.waitForSelector(button + ':not([disabled])', { timeout: 30000 });
  await page.click(button);
  await toastText(page, 'Recording');
  await waitFor(async () => /recording · \d\d:\d\d:\d\d · \d+\.\d GB/.test(await page.textContent('.output-row[data-type="record"] .output-status')),
    'the recording status line');
  assert.equal(await page.textContent(button), '■ Stop');
  await page.click(button);
  await toastText(page, 'Recording stopped');
  await waitFor(async () => (await page.textContent(button)) === '● Record', 'the button back');
  assert.ok(fs.readdirSync(folder).length > 0, 'a file was written');
  await page.click('.output-row[data-type="record"] .remove');
  await waitFor(async () => !(await outputs()).some((o) => o.type === 'record'), 'the recording output removed');
});

test('settings saved in the form reach config.json and the configuration document', async () => {
  const status = (await program.json('GET', '/api/status')).body;
  const docFile = status.configuration.file;
  assert.ok(docFile, 'a configuration document is in use');
  await page.click('#btn-settings');
  await page.fill('#settings-body input[name=name]', 'Evening Show');
  await page.selectOption('#settings-body select[name=transitionType]', 'fade');
  await page.selectOption('#settings-body select[name=format]', '1080p50');
  await page.click('.save-settings');
  await toastText(page, 'Settings saved');
  assert.equal(await page.evaluate(() => document.querySelector('#settings-dialog').open), false);
  const config = (await program.channel()).config;
  assert.equal(config.name, 'Evening Show');
  assert.equal(config.lumora.transition.type, 'fade');
  const configJson = path.join(program.env.XDG_DATA_HOME, 'Varnel', 'LumoraNative', 'config.json');
  for (const file of [configJson, docFile]) {
    await waitFor(() => {
      const text = fs.readFileSync(file, 'utf8');
      return text.includes('"Evening Show"') && /"type":\s*"fade"/.test(text);
    }, 'the settings in ' + file);
  }
  assert.equal(await page.textContent('.card-name'), 'Evening Show');
  // 1080p50 has 1080i50: the NDI row offers interlacing now.
  await page.waitForSelector('.output-row[data-type="ndi"] .interlaced');
  // The form is drawn from the settings each time it opens.
  await page.click('#btn-settings');
  assert.equal(await page.inputValue('#settings-body input[name=name]'), 'Evening Show');
  await page.fill('#settings-body input[name=name]', 'Dropped');
  await page.keyboard.press('Escape');
  await page.click('#btn-settings');
  assert.equal(await page.inputValue('#settings-body input[name=name]'), 'Evening Show');
  await page.keyboard.press('Escape');
});

test('About shows the program facts', async () => {
  const app = (await program.json('GET', '/api/status')).body.app;
  await page.click('#btn-more');
  await page.click('#menu-about');
  const rows = await page.$$eval('.about-rows > *', (els) => els.map((e) => e.textContent));
  const facts = Object.fromEntries(rows.reduce((acc, t, i) => (i % 2 ? acc : [...acc, [t, rows[i + 1]]]), []));
  assert.equal(await page.textContent('.about-version'), 'Version ' + app.version);
  assert.equal(facts.Built, app.buildTime);
  assert.equal(facts.DeckLink, app.decklink || 'not installed');
  assert.equal(facts.NDI, app.ndi ? app.ndi.split(' ').pop() : (app.ndiError ? 'unavailable: ' + app.ndiError : '–'));
  assert.equal(facts.GPU, app.gpu || 'n/a');
  await page.keyboard.press('Escape');
});

test('a port clash is refused with its text and changes nothing', async () => {
  const before = (await program.channel()).config;
  await page.click('#btn-settings');
  await page.fill('#settings-body input[name=port]', String(program.apiPort));
  await page.fill('#settings-body input[name=name]', 'Clashing');
  await page.click('.save-settings');
  await toastText(page, `Lumora port ${program.apiPort} is the port of this application's control server`);
  assert.equal(await page.evaluate(() => document.querySelector('#settings-dialog').open), true);
  const after = (await program.channel()).config;
  assert.equal(after.name, before.name);
  assert.equal(after.lumora.port, before.lumora.port);
  await page.keyboard.press('Escape');
});
