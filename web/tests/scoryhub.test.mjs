// The Scory hub stub of the C++ tests (libs/channel/tests/zeitscore_stub.py)
// against Microsoft's own SignalR client on its long-polling transport: what
// the stub speaks, and so what the Scory source is tested against, is real
// SignalR.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { createRequire } from 'node:module';
import { webDir } from './harness.mjs';

const require = createRequire(import.meta.url);
const signalR = require('@microsoft/signalr');

let stub, base;
before(async () => {
  stub = spawn('/usr/bin/python3', [path.join(webDir, '..', 'libs', 'channel', 'tests', 'zeitscore_stub.py')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the stub did not start')), 10000);
    stub.stdout.once('data', (d) => { clearTimeout(timer); resolve(Number(String(d).trim())); });
  });
  base = `http://127.0.0.1:${port}`;
});
after(() => { stub?.stdin.end(); stub?.kill(); });

const post = (p, body) => fetch(base + p, { method: 'POST', body: typeof body === 'string' ? body : JSON.stringify(body) });

test('the SignalR client negotiates, joins over long polling and gets "Changed"', async () => {
  const connection = new signalR.HubConnectionBuilder()
    .withUrl(base + '/hubs/live', { transport: signalR.HttpTransportType.LongPolling })
    .configureLogging(signalR.LogLevel.None)
    .build();
  const changed = new Promise((resolve) => connection.on('Changed', resolve));
  await connection.start();
  await connection.invoke('Join', 'E1'); // the stub completes it
  await post('/_ctl/push', '{"type":1,"target":"Changed","arguments":[{"structure":false,"lists":[12],"desk":true}]}\x1e');
  const argument = await Promise.race([changed, new Promise((_, reject) => setTimeout(() => reject(new Error('no Changed')), 10000))]);
  assert.deepEqual(argument, { structure: false, lists: [12], desk: true });
  await connection.stop();

  const log = await (await fetch(base + '/_ctl/log')).json();
  const hub = log.filter((r) => r.path.startsWith('/hubs/live'));
  assert.equal(hub[0].method, 'POST');
  assert.match(hub[0].path, /^\/hubs\/live\/negotiate\?negotiateVersion=1/);
  assert.equal(hub[1].method, 'GET'); // the first poll
  assert.ok(hub[1].path.startsWith('/hubs/live?id=tok%201'), hub[1].path); // the token, URL-encoded
  const sent = hub.filter((r) => r.method === 'POST').map((r) => r.body);
  assert.ok(sent.includes('{"protocol":"json","version":1}\x1e'), JSON.stringify(sent));
  const join = sent.map((b) => b.split('\x1e')[0]).map((m) => { try { return JSON.parse(m); } catch { return null; } })
    .find((m) => m && m.target === 'Join');
  assert.deepEqual([join.type, join.arguments], [1, ['E1']]);
});
