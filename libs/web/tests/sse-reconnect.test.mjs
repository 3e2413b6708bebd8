// Chromium's EventSource against the control server's event stream: the
// initial events, a broadcast, and the reconnect after the server went away
// and came back, which brings the initial events again.
// Usage: node sse-reconnect.test.mjs <sse_peer program>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import { launchBrowser } from '../../../web/tests/harness.mjs';

function startPeer(program) {
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.(line));
  const next = () => new Promise((resolve) => waiting.push(resolve));
  const ask = (command) => {
    const reply = next();
    child.stdin.write(command + '\n');
    return reply;
  };
  const stop = () => {
    child.stdin.end();
    return new Promise((resolve) => child.once('exit', resolve));
  };
  return { first: next(), ask, stop };
}

async function until(what, check, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test('EventSource receives, reconnects and gets the initial events again', async () => {
  const program = process.argv[2];
  assert.ok(program, 'the peer program is the first argument');
  const peer = startPeer(program);
  const browser = await launchBrowser();
  try {
    const portLine = await peer.first;
    assert.match(portLine, /^port \d+$/);
    const base = `http://127.0.0.1:${portLine.split(' ')[1]}`;
    const page = await browser.newPage();
    await page.goto(base + '/', { waitUntil: 'load' });
    const events = () => page.evaluate(() => window.events);
    const named = async (type) => (await events()).filter((e) => e.type === type);

    await until('the first hello', async () => (await named('hello')).length === 1);
    assert.deepEqual((await named('hello')).map((e) => e.data), ['{"n":1}']);
    await until('the listener to be listed', async () => (await peer.ask('clients')) === '1');

    assert.equal(await peer.ask('broadcast status {"on":true}'), 'sent');
    await until('the broadcast', async () => (await named('status')).length === 1);
    assert.equal((await named('status'))[0].data, '{"on":true}');

    assert.equal(await peer.ask('restart'), 'restarted');
    await until('the second hello', async () => (await named('hello')).length === 2);
    const log = await events();
    const types = log.map((e) => e.type);
    assert.deepEqual(types, ['open', 'hello', 'status', 'error', 'open', 'hello']);
    assert.equal(log[5].data, '{"n":2}');
    // The stream asked for 2000 ms between the drop and the new attempt.
    const waited = log[4].at - log[3].at;
    assert.ok(waited >= 1500, `reconnected after ${waited} ms`);
    await until('the listener to be listed again', async () => (await peer.ask('clients')) === '1');
  } finally {
    await browser.close();
    await peer.stop();
  }
});
