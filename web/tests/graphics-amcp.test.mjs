// AMCP against the running program: a raw TCP client and a controller on the
// public AMCP client library drive the fixture graphics on the channel's own
// page, read back from preview.jpg.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { launchBrowser } from './harness.mjs';
import { connectController } from './fixtures/amcp-controller.mjs';
import { startProgram, waitFor } from './fixtures/ograf-program.mjs';

let program;
let browser;
let pixelPage;
let amcpPort;

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

before(async () => {
  amcpPort = await freePort();
  program = await startProgram({ amcp: { enabled: true, bindAddress: '127.0.0.1', port: amcpPort } });
  browser = await launchBrowser();
  pixelPage = await browser.newPage();
  await pixelPage.goto(program.base + '/lumora/graphic.html');
});
after(async () => {
  await browser?.close();
  await program?.stop();
});

// One AMCP connection: send a line, read until the answer is complete.
function connect() {
  const socket = net.createConnection({ host: '127.0.0.1', port: amcpPort });
  let buffer = '';
  let closed = false;
  const waiters = new Set();
  socket.setEncoding('latin1');
  socket.on('data', (d) => { buffer += d; for (const w of Array.from(waiters)) w(); });
  socket.on('close', () => { closed = true; for (const w of Array.from(waiters)) w(); });
  socket.on('error', () => {});
  const until = (pred, what, ms = 40000) => new Promise((resolve, reject) => {
    const check = () => { if (pred()) { waiters.delete(check); clearTimeout(t); resolve(); } };
    const t = setTimeout(() => { waiters.delete(check); reject(new Error('timed out: ' + what)); }, ms);
    waiters.add(check);
    check();
  });
  return {
    // Multi-line answers end with an empty line; others after `lines` lines.
    async ask(line, lines = 1) {
      const start = buffer.length;
      socket.write(line + '\r\n');
      const end = () => {
        if (lines === 'blank') { const at = buffer.indexOf('\r\n\r\n', start); return at < 0 ? -1 : at + 4; }
        let at = start;
        for (let n = 0; n < lines; ++n) { const i = buffer.indexOf('\r\n', at); if (i < 0) return -1; at = i + 2; }
        return at;
      };
      await until(() => end() >= 0 || closed, line);
      return buffer.slice(start, end() >= 0 ? end() : buffer.length);
    },
    closed: () => until(() => closed, 'close', 10000),
    end: () => socket.destroy(),
  };
}

async function onAir() {
  const r = await fetch(program.base + '/api/channels/main/preview.jpg?width=64&bg=black');
  const b64 = Buffer.from(await r.arrayBuffer()).toString('base64');
  return pixelPage.evaluate(async (s) => {
    const bitmap = await createImageBitmap(new Blob([Uint8Array.from(atob(s), (c) => c.charCodeAt(0))]));
    const g = new OffscreenCanvas(bitmap.width, bitmap.height).getContext('2d');
    g.drawImage(bitmap, 0, 0);
    return Array.from(g.getImageData(bitmap.width >> 1, bitmap.height >> 1, 1, 1).data.slice(0, 3));
  }, b64);
}
const showsOnAir = (want, what) =>
  waitFor(async () => (await onAir()).every((v, i) => Math.abs(v - want[i]) < 40), what, 15000);
const targets = async () => (await (await fetch(program.base + '/ograf/v1/renderers/main')).json()).renderer.renderTargets
  .map((t) => [t.renderTarget.layer, t.graphicInstances.map((g) => g.graphic.id)]);

test('version, channel mode and template list', async () => {
  const c = connect();
  assert.equal(await c.ask('VERSION', 2), '201 VERSION OK\r\n2.3.3 Varnel Lumora Native 26.11.4\r\n');
  assert.equal(await c.ask('INFO', 'blank'), '200 INFO OK\r\n1 1080p5000 PLAYING\r\n\r\n');
  const tls = await c.ask('TLS', 'blank');
  assert.match(tls, /^200 TLS OK\r\n("failing\/failing" \d+ \d{14}\r\n)("lower\/lower" \d+ \d{14}\r\n)("nodefault\/nodefault" \d+ \d{14}\r\n)("stubborn\/stubborn" \d+ \d{14}\r\n)\r\n$/);
  assert.equal(await c.ask('TLS LOW', 'blank').then((t) => t.split('\r\n').length), 4);
  c.end();
});

test('CG ADD, UPDATE, INVOKE, STOP, PLAY, REMOVE and CLEAR drive the graphic on air', async () => {
  const c = connect();
  assert.equal(await c.ask('CG 1-10 ADD 1 "LOWER/LOWER" 1 "{\\"color\\":\\"rgb(0,255,0)\\"}"'), '202 CG OK\r\n');
  await showsOnAir([0, 255, 0], 'green on air');
  assert.deepEqual(await targets(), [[10, ['lower-third']]]);
  assert.equal(await c.ask('CG 1-10 UPDATE 1 "<templateData><componentData id=\\"color\\"><data id=\\"text\\" value=\\"rgb(0,0,255)\\"/></componentData></templateData>"'),
    '202 CG OK\r\n');
  await showsOnAir([0, 0, 255], 'blue after UPDATE');
  assert.equal(await c.ask('CG 1-10 INVOKE 1 "highlight(1, 2)"'), '202 CG OK\r\n');
  assert.equal(await c.ask('CG 1-10 STOP 1'), '202 CG OK\r\n');
  await showsOnAir([0, 0, 0], 'nothing after STOP');
  assert.equal(await c.ask('CG 1-10 NEXT 1'), '202 CG OK\r\n');
  await showsOnAir([0, 0, 255], 'blue after NEXT');
  assert.equal(await c.ask('CG 1-10 REMOVE 1'), '202 CG OK\r\n');
  await showsOnAir([0, 0, 0], 'nothing after REMOVE');
  assert.equal(await c.ask('CG 1-10 PLAY 1'), '404 CG ERROR\r\n');

  assert.equal(await c.ask('CG 1-10 ADD 2 lower/lower 1'), '202 CG OK\r\n');
  await showsOnAir([255, 0, 0], 'red after a second ADD');
  assert.equal(await c.ask('CLEAR 1'), '202 CLEAR OK\r\n');
  await showsOnAir([0, 0, 0], 'nothing after CLEAR');
  c.end();
});

test('a failing load answers 502 and plays nothing; "true" loads without playing; no layer is 9999', async () => {
  const c = connect();
  assert.equal(await c.ask('CG 1-10 ADD 1 failing/failing 1'), '502 CG FAILED\r\n');
  assert.match(program.log(), /AMCP: CG 1-10 ADD 1 failing\/failing 1: load\(\) failed: no data source/);
  assert.deepEqual(await targets(), []);
  assert.equal(await c.ask('CG 1-10 ADD 1 lower-third true'), '202 CG OK\r\n');
  assert.equal(await c.ask('CG 1 ADD 0 stubborn 1'), '202 CG OK\r\n');
  assert.deepEqual(await targets(), [[10, ['lower-third']], [9999, ['stubborn']]]);
  // Loaded but not played: its colour field stays hidden.
  await new Promise((r) => setTimeout(r, 500));
  assert.ok((await onAir()).every((v) => v < 40));
  assert.equal(await c.ask('CG 1-10 CLEAR'), '202 CG OK\r\n');
  assert.deepEqual(await targets(), [[9999, ['stubborn']]]);
  assert.equal(await c.ask('CLEAR 1'), '202 CLEAR OK\r\n');
  c.end();
});

test('a web page that posts to the AMCP port runs no command', async () => {
  const c = connect();
  assert.equal(await c.ask('CG 1-3 ADD 1 lower/lower 1'), '202 CG OK\r\n');
  const page = await browser.newPage();
  await page.goto(program.base + '/lumora/graphic.html');
  await page.evaluate(async (port) => {
    try {
      await fetch(`http://127.0.0.1:${port}/`, { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' },
        body: 'CLEAR 1\r\nCG 1-3 REMOVE 1\r\n' });
    } catch (e) { /* the server closes the connection */ }
  }, amcpPort);
  await page.close();
  await waitFor(() => /AMCP: client \d+ sent an HTTP request, disconnecting/.test(program.log()), 'the refusal');
  assert.deepEqual(await targets(), [[3, ['lower-third']]]);
  assert.equal(await c.ask('CLEAR 1'), '202 CLEAR OK\r\n');
  c.end();
});

// What a playout controller built on the public client library sees: every
// command carries a request id and resolves only on its own answer.
test('the AMCP client library drives a graphic through its whole life', async () => {
  const client = await connectController({ port: amcpPort });
  const answer = async (method, params, command = 'CG') => {
    const r = await client.call(method, params);
    assert.match(r.reqId, /^\S+$/);
    assert.equal(r.type, 'OK', `${method} answered ${r.responseCode}`);
    assert.equal(r.command, command);
    return r;
  };
  try {
    const version = await answer('version', undefined, 'VERSION');
    assert.equal(version.responseCode, 201);
    assert.deepEqual(version.data, { version: 20300, fullVersion: '2.3.3 Varnel Lumora Native 26.11.4' });
    const info = await answer('info', {}, 'INFO');
    assert.equal(info.responseCode, 200);
    assert.deepEqual(info.data, [{ channel: 1, format: '1080p5000', channelRate: 50, frameRate: 50, interlaced: false, status: 'PLAYING' }]);

    const at = { channel: 1, layer: 10, cgLayer: 1 };
    const added = await answer('cgAdd', { ...at, template: 'lower/lower', playOnLoad: false, data: { color: 'rgb(0,255,0)' } });
    assert.equal(added.responseCode, 202);
    assert.deepEqual(await targets(), [[10, ['lower-third']]]);
    await answer('cgPlay', at);
    await showsOnAir([0, 255, 0], 'green after PLAY');
    await answer('cgUpdate', { ...at, data: { color: 'rgb(0,0,255)' } });
    await showsOnAir([0, 0, 255], 'blue after UPDATE');
    await answer('cgInvoke', { ...at, method: 'highlight' });
    await answer('cgStop', at);
    await showsOnAir([0, 0, 0], 'nothing after STOP');
    await answer('cgPlay', at);
    await showsOnAir([0, 0, 255], 'blue when played again');
    await answer('clear', { channel: 1, layer: 10 }, 'CLEAR');
    await showsOnAir([0, 0, 0], 'nothing after CLEAR of the layer');
    assert.deepEqual(await targets(), []);

    await answer('cgAdd', { channel: 1, layer: 20, cgLayer: 1, template: 'lower/lower', playOnLoad: true });
    await showsOnAir([255, 0, 0], 'red played on load');
    await answer('clear', { channel: 1 }, 'CLEAR');
    await showsOnAir([0, 0, 0], 'nothing after CLEAR');
    assert.deepEqual(await targets(), []);

    const ping = await answer('ping', undefined, 'PING');
    assert.equal(ping.responseCode, 202);
    assert.deepEqual(client.errors, []);
  } finally {
    await client.close();
  }
});

test('SIGTERM while an ADD waits for a load that never settles still exits 0 in time', async () => {
  const dir = path.join(program.graphics, 'hang');
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'hang.ograf.json'), JSON.stringify({ $schema: 'ograf', id: 'hang', name: 'Hang', main: 'hang.mjs' }));
  fs.writeFileSync(path.join(dir, 'hang.mjs'),
    'export default class Hang extends HTMLElement { load() { return new Promise(() => {}); } }\n');
  await new Promise((r) => setTimeout(r, 1100)); // the library looks again after a second
  const c = connect();
  c.ask('CG 1-1 ADD 1 hang 1').catch(() => {});
  await waitFor(async () => JSON.stringify(await targets()) === '[[1,["hang"]]]', 'the loading graphic');
  const started = Date.now();
  program.signal('SIGTERM');
  const code = await Promise.race([program.exited, new Promise((r) => setTimeout(() => r('late'), 10000))]);
  assert.equal(code, 0);
  assert.ok(Date.now() - started < 4500, `exited after ${Date.now() - started} ms`);
  c.end();
});
