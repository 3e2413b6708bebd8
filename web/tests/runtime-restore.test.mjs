// The runtime page loaded again (a crashed renderer, a new engine): the host
// hands back the last layouts report and the page brings those layouts back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { runtimeEnv, pk } from './fixtures/runtime/env.mjs';

let env;
before(async () => { env = await runtimeEnv(); });
after(async () => env?.close());

const brief = (s) => [s.LayoutName, s.State, s.PreviousState, s.Reason];
const lastReport = (rt) => JSON.parse(rt.messages.filter((m) => m.startsWith('layouts:')).at(-1).slice('layouts:'.length));
const restore = (rt, list) => rt.page.evaluate((l) => window.__lumora.restore(l), list);

// Shows Anim (which has an in animation) and Bg, loads Plain, as a client would.
async function onAir(rt) {
  await rt.receive(pk('LoadAndShowLayoutPacket', { Filename: 'Anim', LayoutName: 'Anim' }));
  await rt.receive(pk('LoadAndShowLayoutPacket', { Filename: 'Plain', LayoutName: 'Bg', IsBackgroundLayout: true }));
  await rt.receive(pk('LoadLayoutPacket', { Filename: 'Second', LayoutName: 'Ready' }));
  await rt.idle();
  await rt.until(() => lastReport(rt).find((l) => l.name === 'Anim')?.state === 'Shown', 'Anim shown');
  await rt.until(() => lastReport(rt).length === 3, 'the report of three layouts');
  return lastReport(rt);
}

test('what was on air comes back shown, without its in, keeping its instance id', async () => {
  const before = await env.open();
  const report = await onAir(before);
  const ids = Object.fromEntries(before.states().map((s) => [s.LayoutName, s.InstanceId]));
  await before.close();
  assert.deepEqual(report.map((l) => [l.name, l.state, l.filename, l.background]),
    [['Anim', 'Shown', 'Anim.html', false], ['Bg', 'Shown', 'Plain.html', true], ['Ready', 'Loaded', 'Second.html', false]]);
  assert.match(report[0].instanceId, /^[0-9a-f]{32}$/);

  const rt = await env.open();
  await restore(rt, report);
  await rt.receive(pk('SetPropertyPacket', { LayoutName: 'Anim', ElementName: 'Title', Value: 'after' }));
  await rt.idle();
  assert.deepEqual(rt.states().map(brief), [
    ['Anim', 'Loaded', 'None', null], ['Anim', 'Shown', 'Loaded', null],
    ['Bg', 'Loaded', 'None', null], ['Bg', 'Shown', 'Loaded', null],
    ['Ready', 'Loaded', 'None', null],
  ]);
  for (const s of rt.states()) assert.equal(s.InstanceId, ids[s.LayoutName], s.LayoutName);
  assert.equal(rt.states()[2].IsBackgroundLayout, true);
  const page = await rt.page.evaluate(() => Array.from(document.querySelectorAll('iframe')).map((f) => {
    const d = f.contentDocument;
    return {
      layer: f.parentElement.id, shown: f.classList.contains('shown'), in: d.documentElement.classList.contains('lu-in'),
      running: d.getAnimations().filter((a) => a.playState === 'running').length, title: d.getElementById('Title')?.textContent,
    };
  }));
  assert.deepEqual(page, [
    { layer: 'background', shown: true, in: true, running: 0, title: 'plain' },
    { layer: 'onair', shown: true, in: true, running: 0, title: 'after' },
    { layer: 'onair', shown: false, in: false, running: 0, title: 'plain' },
  ]);
  assert.ok(rt.logs('warn').includes('The page was loaded again: restoring 3 layout(s) (their data, properties and the globals are lost)'));
  await rt.until(() => lastReport(rt).map((l) => l.state).join() === 'Shown,Shown,Loaded', 'the report of the restored layouts');
  await rt.close();
});

test('what cannot come back is announced unloaded, with the reason in the log', async () => {
  const rt = await env.open();
  const id = (n) => String(n).repeat(32);
  await restore(rt, [
    { name: 'Gone', filename: 'Nowhere.html', state: 'Shown', background: false, foreground: true, instanceId: id(1) },
    { name: 'Leaving', filename: 'Plain.html', state: 'Hiding', background: false, foreground: false, instanceId: id(2) },
    // A toggle's superseded copy, going out behind its new copy: only the new one counts.
    { name: 'Tog', filename: 'Plain.html', state: 'Hiding', instanceId: id(3) },
    { name: 'Tog', filename: 'Plain.html', state: 'Shown', instanceId: id(3) },
    { name: 'NoFile', state: 'Loaded', instanceId: 'not an id' },
    { name: '', filename: 'Plain.html', state: 'Shown' },
    'junk', null,
  ]);
  await rt.idle();
  assert.deepEqual(rt.states().map((s) => [...brief(s), s.InstanceId]), [
    ['Gone', 'Unloaded', 'Shown', 'Unloaded', id(1)],
    ['Leaving', 'Unloaded', 'Hiding', 'Unloaded', id(2)],
    ['Tog', 'Loaded', 'None', null, id(3)],
    ['Tog', 'Shown', 'Loaded', null, id(3)],
    ['NoFile', 'Unloaded', 'Loaded', 'Unloaded', null],
  ]);
  assert.equal(rt.states()[0].IsForegroundLayout, true);
  assert.deepEqual(rt.states().map((s) => s.SequenceNumber), [1, 2, 3, 4, 5]);
  const warnings = rt.logs('warn');
  assert.ok(warnings.includes('Layout Gone could not be restored after the page was loaded again: Nowhere.html could not be loaded'));
  assert.ok(warnings.includes('Layout NoFile could not be restored after the page was loaded again: it has no file'));
  // Warnings reach the clients too.
  assert.ok(rt.sent('ServerLogPacket').some((s) => s.packet.Message.startsWith('Layout Gone could not be restored')));
  await rt.close();
});

test('a page that went away again soon after its restore only announces the layouts gone', async () => {
  const rt = await env.open();
  const id = 'ab'.repeat(16);
  await rt.page.evaluate(([i]) => window.__lumora.restore([
    { name: 'Red', filename: 'Plain.html', state: 'Shown', instanceId: i },
    { name: 'Red', filename: 'Plain.html', state: 'Hiding', instanceId: i },
    { name: 'Next', filename: 'Second.html', state: 'Loaded' },
  ], false), [id]);
  await rt.idle();
  assert.deepEqual(rt.states().map((s) => [...brief(s), s.InstanceId]), [
    ['Red', 'Unloaded', 'Shown', 'Unloaded', id], ['Next', 'Unloaded', 'Loaded', 'Unloaded', null],
  ]);
  assert.ok(rt.logs('warn').includes(
    'Layout Red could not be restored after the page was loaded again: it went away again with the page twice, each time within a minute of coming back'));
  assert.equal(await rt.page.evaluate(() => document.querySelectorAll('iframe').length), 0);
  await rt.close();
});

test('packets that waited for the page run after the restore; an empty list changes nothing', async () => {
  const rt = await env.open();
  await restore(rt, []);
  await restore(rt, [{ name: 'Anim', filename: 'Anim.html', state: 'Shown' }]);
  await rt.receive(pk('UnloadLayoutPacket', { LayoutName: 'Anim' }));
  await rt.idle();
  const states = rt.states().map(brief);
  assert.deepEqual(states.slice(0, 3), [['Anim', 'Loaded', 'None', null], ['Anim', 'Shown', 'Loaded', null],
    ['Anim', 'Hiding', 'Shown', 'Unloaded']]);
  assert.equal(rt.logs('warn').filter((w) => w.startsWith('The page was loaded again')).length, 1);
  await rt.close();
});

test('a preview page shows the restored loaded layouts and says nothing', async () => {
  const rt = await env.open('&preview=1');
  await restore(rt, [
    { name: 'A', filename: 'Plain.html', state: 'Loaded' },
    { name: 'B', filename: 'Second.html', state: 'Shown' },
    { name: 'C', filename: 'Nowhere.html', state: 'Shown' },
  ]);
  await rt.page.waitForFunction(() => window.__lumora.layouts.map((l) => l.state).join() === 'Loaded,Shown');
  const visible = await rt.page.evaluate(() => Array.from(document.querySelectorAll('iframe'))
    .map((f) => getComputedStyle(f).visibility));
  assert.deepEqual(visible, ['visible', 'hidden']);
  assert.deepEqual(rt.sent(), []);
  await rt.close();
});

test("the operator's reset announces what the old page had as unloaded, brings nothing back and warns of nothing", async () => {
  const rt = await env.open();
  const id = 'cd'.repeat(16);
  await rt.page.evaluate(([i]) => window.__lumora.unloaded([
    { name: 'Red', filename: 'Plain.html', state: 'Shown', foreground: true, instanceId: i },
    { name: 'Red', filename: 'Plain.html', state: 'Hiding', instanceId: i },
    { name: 'Next', filename: 'Second.html', state: 'Loaded' },
    { name: 'Out', filename: 'Plain.html', state: 'Hiding' },
    { name: 'Done', filename: 'Plain.html', state: 'Unloaded' },
    { name: '', state: 'Shown' }, 'junk',
  ]), [id]);
  await rt.receive(pk('LoadLayoutPacket', { Filename: 'Plain', LayoutName: 'Start' }));
  await rt.idle();
  assert.deepEqual(rt.states().map((s) => [...brief(s), s.InstanceId]), [
    ['Red', 'Unloaded', 'Shown', 'Unloaded', id], ['Next', 'Unloaded', 'Loaded', 'Unloaded', null],
    ['Out', 'Unloaded', 'Hiding', 'Unloaded', null], ['Start', 'Loaded', 'None', null, rt.states()[3].InstanceId],
  ]);
  assert.equal(rt.states()[0].IsForegroundLayout, true);
  assert.deepEqual(rt.logs('warn'), []);
  assert.deepEqual(rt.sent('ServerLogPacket'), []);
  assert.deepEqual(await rt.page.evaluate(() => window.__lumora.layouts.map((l) => l.name)), ['Start']);
  await rt.close();
});
