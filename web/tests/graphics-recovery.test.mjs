// OGraf graphics of the running program when its page's renderer and then
// its engine process are killed: nothing of the lost page stays on air, the
// graphics come back under their ids with their last data and step, and one
// that cannot come back is reported in the log and the graphics status.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser } from './harness.mjs';
import { startProgram, waitFor } from './fixtures/ograf-program.mjs';
import { killRenderers, killBrowser, onAir, near } from './fixtures/engine-loss.mjs';

let program;
let browser;
let pixelPage;
before(async () => {
  program = await startProgram();
  // A graphic whose module goes away while it is on air: it cannot load again.
  const fragile = path.join(program.graphics, 'fragile');
  fs.mkdirSync(fragile);
  fs.copyFileSync(path.join(program.graphics, 'lower', 'lower.mjs'), path.join(fragile, 'fragile.mjs'));
  fs.writeFileSync(path.join(fragile, 'fragile.ograf.json'), JSON.stringify({
    $schema: 'https://ograf.ebu.io/v1/specification/json-schemas/graphics/schema.json',
    id: 'fragile', name: 'Fragile', main: './fragile.mjs',
  }));
  // The library looks at its folder at most once a second.
  await waitFor(async () => (await fetch(program.base + '/ograf/v1/graphics/fragile')).ok, 'the fragile graphic listed', 10000);
  browser = await launchBrowser();
  pixelPage = await browser.newPage();
  await pixelPage.goto(program.base + '/lumora/graphic.html');
});
after(async () => {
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
const act = async (action, layer, id, params = {}) => {
  const r = await call('POST', `${I}/${action}`, { renderTarget: { layer }, graphicInstanceId: id, params });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  return r.json;
};
const graphicsStatus = async () => (await call('GET', '/api/channels/main')).json.status.graphics;
// Instance ids by layer, as the OGraf API lists them.
async function listed() {
  const r = await call('GET', R);
  const byLayer = {};
  for (const t of r.json.renderer.renderTargets) byLayer[t.renderTarget.layer] = t.graphicInstances.map((g) => g.graphicInstanceId);
  return { status: r.json.renderer.status.status, byLayer };
}

// Within the crash delay of 2 s, before the page is back.
async function blackAtOnce(what) {
  const end = Date.now() + 1500;
  let seen = null;
  while (Date.now() < end) {
    seen = await onAir(program, pixelPage);
    if (near([0, 0, 0])(seen)) return;
  }
  assert.fail(`${what}: the picture of the lost page stayed on air (${seen})`);
}

test('graphics come back after a renderer and an engine crash, and one that cannot is reported', async () => {
  const load = async (graphicId, layer, data) => {
    const r = await call('POST', `${I}/load`, { renderTarget: { layer }, graphicId, params: { data } });
    assert.equal(r.status, 200, JSON.stringify(r.json));
    return r.json.graphicInstanceId;
  };
  // Playing at step 2 with data that came after its load.
  const a = await load('lower-third', 1, { color: 'rgb(0,0,255)' });
  await act('playAction', 1, a);
  assert.equal((await act('playAction', 1, a, { delta: 2 })).currentStep, 2);
  await act('updateAction', 1, a, { data: { color: 'rgb(0,255,0)' } });
  // Played and stopped again: loaded, not on air.
  const b = await load('lower-third', 2, { color: 'rgb(255,0,0)' });
  await act('playAction', 2, b);
  await act('stopAction', 2, b);
  const f = await load('fragile', 3, { color: 'rgb(255,255,0)' });
  await act('playAction', 3, f);
  await waitFor(async () => near([255, 255, 0])(await onAir(program, pixelPage)), 'the fragile graphic on air', 15000);
  fs.rmSync(path.join(program.graphics, 'fragile', 'fragile.mjs'));

  const back = async (what) => {
    await waitFor(async () => {
      const l = await listed();
      return l.status === 'OK' && JSON.stringify(l.byLayer) === JSON.stringify({ 1: [a], 2: [b] });
    }, `${what}: the graphics listed again under their ids`, 30000);
    await waitFor(async () => near([0, 255, 0])(await onAir(program, pixelPage)), `${what}: the graphic with its last data on air`, 15000);
    const instances = (await graphicsStatus()).instances;
    assert.deepEqual(instances.map((i) => [i.graphicInstanceId, i.currentStep, i.loaded]), [[a, 2, true], [b, null, true]]);
  };

  killRenderers(program.pid);
  await blackAtOnce('renderer');
  await back('renderer');
  const lost = (await graphicsStatus()).lost;
  assert.equal(lost.length, 1, JSON.stringify(lost));
  assert.deepEqual([lost[0].graphicInstanceId, lost[0].graphicId, lost[0].layer], [f, 'fragile', 3]);
  assert.match(lost[0].reason, /^load\(\) failed: /);
  assert.match(program.log(), /\[error\] \[main\] Lumora: OGraf: fragile: could not be brought back after the page was loaded again: load\(\) failed: /);

  killBrowser(program.pid);
  await blackAtOnce('engine');
  await back('engine');
  assert.deepEqual((await graphicsStatus()).lost, []);

  // They are the graphics themselves, not pictures of them: they still act.
  await act('stopAction', 1, a);
  await waitFor(async () => near([0, 0, 0])(await onAir(program, pixelPage)), 'the graphic stopped', 15000);
});
