// A page of another site (127.0.0.2, same port) in Chromium tries to move
// the channel's layout folder, stop the channel, write a layout file and
// read the status of the control server on 127.0.0.1. Every step fails.
// Usage: node origin-attack.test.mjs <origin_attack_peer program>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import { launchBrowser } from '../../web/tests/harness.mjs';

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

test('a page of another origin changes nothing and reads nothing', async () => {
  const program = process.argv[2];
  assert.ok(program, 'the peer program is the first argument');
  const peer = startPeer(program);
  const browser = await launchBrowser();
  try {
    const portLine = await peer.first;
    assert.match(portLine, /^port \d+$/);
    const port = portLine.split(' ')[1];
    const before = await peer.ask('state');
    assert.match(before, / stops 0$/);

    const page = await browser.newPage();
    await page.goto(`http://127.0.0.2:${port}/`, { waitUntil: 'load' });
    const result = await page.evaluate(() => window.attack);
    assert.deepEqual(result, { patch: 'blocked', stop: 'sent', put: 'blocked', read: 'blocked' });
    // The blind POST reached the server and was refused there.
    assert.equal(await peer.ask('state'), before);
    assert.ok(!before.includes('"folder":"/"'));

    // The control UI on the server's own origin still works.
    const own = await browser.newPage();
    await own.goto(`http://127.0.0.1:${port}/index.html`, { waitUntil: 'load' });
    const patched = await own.evaluate(async () => {
      const r = await fetch('/api/channels/main', {
        method: 'PATCH', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: 'Own' }) });
      return r.status;
    });
    assert.equal(patched, 200);
    assert.match(await peer.ask('state'), /"name":"Own"/);
  } finally {
    await browser.close();
    await peer.stop();
  }
});
