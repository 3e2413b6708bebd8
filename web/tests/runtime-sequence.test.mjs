// Sequences of the runtime page, on the page's fake clock: steps follow each
// other by time or by finished counts, wrap around, and stop on a load.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { runtimeEnv, pk } from './fixtures/runtime/env.mjs';

let env;
before(async () => { env = await runtimeEnv(); });
after(async () => env?.close());

const shownNames = (rt) => rt.states().filter((s) => s.State === 'Shown').map((s) => s.LayoutName);

test('two steps of SecondsElapsed 5 alternate until a load stops the sequence', async () => {
  const rt = await env.open('', { clock: true });
  const clock = rt.page.clock;
  await rt.receive(pk('SequencePacket', { SequenceName: 'Loop', Layouts: { $type: 'L', $values: [
    { LayoutName: 'A', Filename: 'Lower', SecondsElapsed: 5, DataContext: '{"Name":"from step"}',
      Properties: [{ ElementName: 'Title', Value: 'step A' }] },
    { LayoutName: 'B', Filename: 'Second', SecondsElapsed: 5 },
  ] } }));
  await rt.idle();
  assert.ok(rt.logs('info').includes('Sequence Loop started'));
  await clock.runFor(100);
  await rt.until(() => shownNames(rt).length === 1, 'step A shown');
  const a = await rt.page.evaluate(() => {
    const d = document.querySelector('#onair iframe').contentDocument;
    return [d.getElementById('Title').textContent, d.getElementById('Name').textContent];
  });
  assert.deepEqual(a, ['step A', 'from step']);

  await clock.runFor(4800);
  await rt.idle();
  assert.deepEqual(shownNames(rt), ['A'], 'not before 5 s');
  await clock.runFor(400);
  await rt.until(() => shownNames(rt).length === 2, 'step B shown');
  const gone = await rt.until(() => rt.states().find((s) => s.LayoutName === 'A' && s.State === 'Unloaded'), 'A gone');
  assert.deepEqual([gone.Reason, gone.ReplacedBy], ['Sequence', 'B']);

  await clock.runFor(5200);
  await rt.until(() => shownNames(rt).length === 3, 'step A again');
  assert.deepEqual(shownNames(rt), ['A', 'B', 'A']);

  await rt.receive(pk('LoadLayoutPacket', { Filename: 'Plain', LayoutName: 'P' }));
  await rt.idle();
  assert.ok(rt.logs('info').includes('Sequence Loop stopped'));
  await clock.runFor(20000);
  await rt.idle();
  assert.deepEqual(shownNames(rt), ['A', 'B', 'A'], 'a stopped sequence shows nothing more');
  await rt.close();
});

test('a step with CountFinished moves on when its layout has finished that often', async () => {
  const rt = await env.open('', { clock: true });
  const clock = rt.page.clock;
  await rt.receive(pk('SequencePacket', { SequenceName: 'Count', Layouts: [
    { LayoutName: 'C', Filename: 'Plain', CountFinished: 2 },
    { LayoutName: 'D', Filename: 'Second', SecondsElapsed: 60 },
  ] }));
  await clock.runFor(100);
  await rt.until(() => shownNames(rt).length === 1, 'step C shown');
  const finish = () => rt.page.evaluate(() => document.querySelector('#onair iframe').contentWindow.tessel.finished());
  await finish();
  await clock.runFor(300);
  await rt.idle();
  assert.deepEqual(shownNames(rt), ['C']);
  await finish();
  await clock.runFor(100);
  await rt.until(() => shownNames(rt).length === 2, 'step D shown');
  assert.deepEqual(shownNames(rt), ['C', 'D']);

  // A new sequence replaces the running one at once.
  await rt.receive(pk('SequencePacket', { SequenceName: 'Other', Layouts: [{ LayoutName: 'E', Filename: 'Plain', SecondsElapsed: 1 }] }));
  await clock.runFor(100);
  await rt.until(() => shownNames(rt).length === 3, 'step E shown');
  const gone = await rt.until(() => rt.states().find((s) => s.LayoutName === 'D' && s.State === 'Unloaded'), 'D gone');
  assert.equal(gone.Reason, 'Sequence');
  await rt.close();
});
