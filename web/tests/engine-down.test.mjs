// The running program when its page's engine keeps ending: after three new
// engines within a minute the page stays down, and a client program, the
// OGraf API and the channel status all say that nothing is shown.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser } from './harness.mjs';
import { startProgram, waitFor } from './fixtures/ograf-program.mjs';
import { browserProcess, killBrowser, lumoraClient, onAir, near } from './fixtures/engine-loss.mjs';

let program;
let browser;
let pixelPage;
let client;
before(async () => {
  program = await startProgram();
  browser = await launchBrowser();
  pixelPage = await browser.newPage();
  await pixelPage.goto(program.base + '/lumora/graphic.html');
});
after(async () => {
  client?.close();
  await browser?.close();
  await program?.stop();
});

const R = '/ograf/v1/renderers/main';
const I = R + '/target/graphicInstance';

async function call(method, url, body) {
  const r = await fetch(program.base + url, {
    method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: r.status, json: await r.json().catch(() => null) };
}
const channelStatus = async () => (await call('GET', '/api/channels/main')).json.status;
const rendererStatus = async () => (await call('GET', R)).json.renderer.status;
const states = () => client.of('LayoutStateChangedPacket').map((p) => `${p.LayoutName} ${p.State} ${p.PreviousState}`);

async function showRedAndAGraphic() {
  client.send('LoadAndShowLayoutPacket', { Filename: 'Red', LayoutName: 'Red' });
  await waitFor(() => states().at(-1) === 'Red Shown Loaded', 'Red on air', 30000);
  const r = await call('POST', `${I}/load`, { renderTarget: { layer: 1 }, graphicId: 'lower-third', params: { data: { color: 'rgb(0,0,255)' } } });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  const id = r.json.graphicInstanceId;
  assert.equal((await call('POST', `${I}/playAction`, { renderTarget: { layer: 1 }, graphicInstanceId: id })).status, 200);
  await waitFor(async () => near([0, 0, 255])(await onAir(program, pixelPage)), 'the graphic on air', 15000);
  return id;
}

test('an engine that stays down unloads what the clients hold and says so everywhere', async () => {
  const folder = (await channelStatus()).lumora.folder;
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'Red.html'),
    '<!doctype html><style>html,body{margin:0;height:100%;background:rgb(255,0,0)}</style>');
  client = lumoraClient(program.lumoraPort);
  await client.connected;
  await showRedAndAGraphic();

  // Three new engines within a minute, each killed once its page is back:
  // the third time the page gives up bringing back what it had.
  for (let restart = 1; restart <= 3; ++restart) {
    const old = browserProcess(program.pid);
    killBrowser(program.pid);
    await waitFor(async () => {
      const now = browserProcess(program.pid);
      return now && now !== old && (await rendererStatus()).status === 'OK';
    }, `the page back after restart ${restart}`, 30000);
  }
  await waitFor(() => states().at(-1) === 'Red Unloaded Shown', 'Red given up', 15000);
  await waitFor(async () => (await channelStatus()).graphics.lost.length === 1, 'the graphic given up', 15000);
  assert.match((await channelStatus()).graphics.lost[0].reason, /^it went away again with the page twice/);
  const id = await showRedAndAGraphic();
  const numberBefore = client.of('LayoutStateChangedPacket').at(-1).SequenceNumber;

  killBrowser(program.pid);
  const why = 'its browser engine ended after 3 restarts within a minute';
  await waitFor(async () => (await channelStatus()).error === 'the page is down: ' + why, 'the page down', 30000);
  await waitFor(() => states().at(-1) === 'Red Unloaded Shown', 'Red announced unloaded', 5000);
  const gone = client.of('LayoutStateChangedPacket').at(-1);
  assert.equal(gone.SequenceNumber, numberBefore + 1);
  assert.equal(gone.Reason, 'Unloaded');
  const logs = client.of('ServerLogPacket').filter((p) => p.LogType === 'Error');
  assert.deepEqual(logs.map((p) => p.Message), [`The layout page is down (${why}): nothing is shown`]);

  const status = await channelStatus();
  assert.deepEqual(status.lumora.layouts, []);
  assert.equal(status.lumora.pageReady, false);
  assert.deepEqual(status.graphics.instances, []);
  assert.deepEqual(status.graphics.lost, [{ graphicInstanceId: id, graphicId: 'lower-third', layer: 1, reason: 'the page is down' }]);
  assert.deepEqual(await rendererStatus(), { status: 'ERROR', message: "The channel's page is down" });
  assert.deepEqual((await call('GET', R)).json.renderer.renderTargets, []);
  assert.ok(near([0, 0, 0])(await onAir(program, pixelPage)), 'nothing on air');
  assert.match(program.log(), /\[error\] \[main\] Lumora: The layout page is down \(.*\): nothing is shown, 1 layout\(s\) are announced unloaded/);

  // What the client sends now is never run: it hears so at once.
  client.send('LoadAndShowLayoutPacket', { Filename: 'Red', LayoutName: 'Red' });
  await waitFor(() => client.of('ServerLogPacket').at(-1).Message === 'The layout page is down: the packet was not executed',
    'the client told', 5000);
  const load = await call('POST', `${I}/load`, { renderTarget: { layer: 1 }, graphicId: 'lower-third', params: {} });
  assert.notEqual(load.status, 200);
});
