// The elements in a layout of the runtime page: finished reports reach the
// clients as ElementFinishedPacket, and the inspect answer reads the list.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { runtimeEnv, pk } from './fixtures/runtime/env.mjs';

let env;
before(async () => {
  env = await runtimeEnv();
  fs.copyFileSync(new URL('./fixtures/elements/Elements.html', import.meta.url), `${env.folder}/Elements.html`);
});
after(async () => env?.close());

test('stopwatch, countdown, list and flag running in a shown layout', async () => {
  const rt = await env.open();
  const rows = Array.from({ length: 20 }, (_, i) => ({ Pos: i + 1, Name: `Runner ${i + 1}` }));
  await rt.receive(pk('LoadAndShowLayoutPacket', { Filename: 'Elements', LayoutName: 'E' }));
  await rt.receive(pk('SetDataContextPropertyPacket', { LayoutName: 'E', DataContext: { Rows: rows } }));
  await rt.idle();
  const finished = () => rt.sent('ElementFinishedPacket').map((s) => [s.packet.LayoutName, s.packet.ElementName]);
  await rt.until(() => finished().some(([, n]) => n === 'List'), 'the list to finish', 15000);
  await rt.until(() => finished().some(([, n]) => n === 'Countdown'), 'the countdown to finish', 15000);
  assert.deepEqual(finished().filter(([, n]) => n === 'Countdown'), [['E', 'Countdown']]);

  const layout = (await rt.ask('inspect', 'E')).value.layouts[0];
  const el = Object.fromEntries(layout.elements.map((e) => [e.name, e]));
  assert.deepEqual([el.List.items, el.List.pages, el.List.setByClient, el.List.binding], [20, 3, false, 'Rows']);
  // Pages of 8, 8 and 4 rows turn every second.
  assert.equal(el.List.rows, el.List.page === 2 ? 4 : 8, JSON.stringify(el.List));
  assert.ok(el.Watch.text && el.Watch.text !== '-', el.Watch.text);
  assert.match(el.Countdown.text, /^\d+$/);
  assert.equal(el.Flag.visible, true);
  await rt.close();
});
