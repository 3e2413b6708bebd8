// The OGraf API of the running program against its own channel page with
// fixture graphics: answers in the published shapes, problems, and what goes
// on air (read back from preview.jpg).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser } from './harness.mjs';
import { startProgram, waitFor } from './fixtures/ograf-program.mjs';

let program;
let browser;
let pixelPage;
before(async () => {
  program = await startProgram();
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
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.body = typeof body === 'string' ? body : JSON.stringify(body);
    init.headers['Content-Type'] = 'application/json';
  }
  const r = await fetch(program.base + url, init);
  const text = await r.text();
  let json = null;
  try { json = JSON.parse(text); } catch (e) { /* a picture */ }
  return { status: r.status, type: r.headers.get('content-type'), json, text };
}

// Required members and their types, written out; nested objects and arrays
// of objects are checked member by member.
function assertShape(value, shape, where = 'answer') {
  if (Array.isArray(shape)) {
    assert.ok(Array.isArray(value), `${where} is an array`);
    value.forEach((v, i) => assertShape(v, shape[0], `${where}[${i}]`));
    return;
  }
  if (typeof shape === 'string') {
    const kind = Array.isArray(value) ? 'array' : value === null ? 'null' : typeof value;
    assert.ok(shape.split('|').includes(kind), `${where} is ${shape}, not ${kind}`);
    return;
  }
  assert.ok(value && typeof value === 'object' && !Array.isArray(value), `${where} is an object`);
  for (const [k, s] of Object.entries(shape)) {
    assert.ok(Object.prototype.hasOwnProperty.call(value, k), `${where} has ${k}`);
    assertShape(value[k], s, `${where}.${k}`);
  }
}

const SUMMARY = { id: 'string', name: 'string' };
const PROBLEM = { type: 'string', title: 'string', status: 'number', detail: 'string', instance: 'string' };
const TARGET = { renderTarget: { layer: 'number' }, name: 'string',
  graphicInstances: [{ graphicInstanceId: 'string', graphic: SUMMARY }] };
const RENDERER = { id: 'string', name: 'string', description: 'string', customActions: 'array',
  renderCharacteristics: 'object', renderTargetSchema: 'object', status: { status: 'string' }, renderTargets: [TARGET] };
const LOADED = { graphicInstanceId: 'string', statusCode: 'number' };
const ACTED = { graphicInstanceId: 'string', statusCode: 'number' };
const CLEARED = { graphicInstances: [{ renderTarget: { layer: 'number' }, graphicInstanceId: 'string' }] };

function assertProblem(got, status, title, detail, instance) {
  assert.equal(got.status, status, got.text);
  assert.equal(got.type, 'application/problem+json; charset=utf-8');
  assertShape(got.json, PROBLEM);
  assert.deepEqual(Object.keys(got.json), ['type', 'title', 'status', 'detail', 'instance']);
  assert.equal(got.json.type, 'about:blank');
  assert.equal(got.json.title, title);
  assert.equal(got.json.status, status);
  if (detail instanceof RegExp) assert.match(got.json.detail, detail);
  else assert.equal(got.json.detail, detail);
  if (instance) assert.equal(got.json.instance, instance);
}

// The colour in the middle of what the channel has on air.
async function onAir() {
  const r = await fetch(program.base + '/api/channels/main/preview.jpg?width=64&bg=black');
  const bytes = Buffer.from(await r.arrayBuffer()).toString('base64');
  return pixelPage.evaluate(async (b64) => {
    const data = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([data], { type: 'image/jpeg' }));
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const g = canvas.getContext('2d');
    g.drawImage(bitmap, 0, 0);
    const [r, gr, b] = g.getImageData(bitmap.width >> 1, bitmap.height >> 1, 1, 1).data;
    return [r, gr, b];
  }, bytes);
}
const near = (want) => (rgb) => rgb.every((v, i) => Math.abs(v - want[i]) < 40);
const showsOnAir = (want, what) => waitFor(async () => near(want)(await onAir()), what, 15000);

test('server info, graphics and renderers in their shapes', async () => {
  const info = await call('GET', '/ograf/v1');
  assert.equal(info.status, 200);
  assertShape(info.json, { name: 'string', description: 'string', author: { name: 'string', url: 'string' }, version: 'string' });
  assert.equal(info.json.name, 'Varnel Lumora Native');

  const list = await call('GET', '/ograf/v1/graphics');
  assertShape(list.json, { graphics: [SUMMARY] });
  assert.deepEqual(list.json.graphics.map((g) => g.id), ['failing', 'lower-third', 'nodefault', 'stubborn']);
  const lower = list.json.graphics[1];
  assert.equal(lower.description, 'A full-frame colour field');
  assert.deepEqual(lower.thumbnails, [{ file: './pic.png' }]);
  assert.ok(!('description' in list.json.graphics[0]));

  const one = await call('GET', '/ograf/v1/graphics/lower-third');
  assertShape(one.json, { graphic: { id: 'string', name: 'string', main: 'string' },
    metadata: { createdAt: 'string', updatedAt: 'string' } });
  assert.equal(one.json.graphic.$schema, 'https://ograf.ebu.io/v1/specification/json-schemas/graphics/schema.json');
  assert.match(one.json.metadata.createdAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);

  const thumb = await call('GET', '/ograf/v1/graphics/lower-third/thumbnail');
  assert.equal(thumb.status, 200);
  assert.equal(thumb.type, 'image/png');
  assert.equal(thumb.text.length > 0, true);

  const renderers = await call('GET', '/ograf/v1/renderers');
  assertShape(renderers.json, { renderers: [{ id: 'string', name: 'string' }] });
  assert.deepEqual(renderers.json.renderers.map((r) => r.id), ['main']);

  const renderer = await call('GET', R);
  assertShape(renderer.json, { renderer: RENDERER });
  assert.deepEqual(renderer.json.renderer.status, { status: 'OK', message: 'Running' });
  assert.deepEqual(renderer.json.renderer.renderCharacteristics,
    { resolution: { width: 1920, height: 1080 }, frameRate: 50, accessToPublicInternet: true });
});

test('problems of the routes that need no page', async () => {
  const cases = [
    ['GET', '/ograf/v1/graphics/none', undefined, 404, 'Not Found', 'No graphic with this id'],
    ['DELETE', '/ograf/v1/graphics/lower-third', undefined, 501, 'Not Implemented',
      'Graphics are files in the graphics folder: delete them there'],
    ['DELETE', '/ograf/v1/graphics/any', undefined, 501, 'Not Implemented',
      'Graphics are files in the graphics folder: delete them there'],
    ['GET', '/ograf/v1/graphics/none/thumbnail', undefined, 404, 'Not Found', 'No graphic with this id'],
    ['GET', '/ograf/v1/graphics/failing/thumbnail', undefined, 404, 'Not Found', 'The graphic has no thumbnail'],
    ['GET', '/ograf/v1/graphics/nodefault/thumbnail', undefined, 404, 'Not Found', 'The graphic has no thumbnail'],
    ['GET', '/ograf/v1/graphics/stubborn/thumbnail', undefined, 404, 'Not Found', 'The thumbnail file is missing'],
    ['GET', '/ograf/v1/renderers/other', undefined, 404, 'Not Found', 'No renderer with this id'],
    ['GET', R + '/target', undefined, 404, 'Not Found', 'renderTarget must be {"layer": 0..9999}'],
    ['GET', R + '/target?renderTarget=nope', undefined, 404, 'Not Found', 'renderTarget must be {"layer": 0..9999}'],
    ['GET', R + '/target?renderTarget=' + encodeURIComponent('{"layer":10000}'), undefined, 404, 'Not Found',
      'renderTarget must be {"layer": 0..9999}'],
    ['GET', R + '/target?renderTarget=' + encodeURIComponent('{"layer":-1}'), undefined, 404, 'Not Found',
      'renderTarget must be {"layer": 0..9999}'],
    ['GET', R + '/target?renderTarget=' + encodeURIComponent('{"layer":"1a"}'), undefined, 404, 'Not Found',
      'renderTarget must be {"layer": 0..9999}'],
    ['POST', R + '/customActions/x', undefined, 404, 'Not Found', 'The renderer has no custom actions'],
    ['POST', '/ograf/v1/renderers/other/customActions/x', undefined, 404, 'Not Found', 'No renderer with this id'],
    ['PUT', '/ograf/v1/renderers/other/target/graphicInstance/clear', '{', 404, 'Not Found', 'No renderer with this id'],
    ['PUT', I + '/clear', '{', 400, 'Bad Request', /offset/],
    ['PUT', I + '/clear', { filters: [{ renderTarget: { layer: 'x' } }] }, 404, 'Not Found',
      'renderTarget must be {"layer": 0..9999}'],
    ['POST', I + '/load', '[1,', 400, 'Bad Request', /offset/],
    ['POST', I + '/load', { graphicId: 'lower-third' }, 404, 'Not Found', 'renderTarget must be {"layer": 0..9999}'],
    ['POST', I + '/load', { renderTarget: { layer: 1 }, graphicId: 'none' }, 404, 'Not Found', 'No graphic with this id'],
    ['POST', I + '/playAction', { renderTarget: { layer: 1 } }, 404, 'Not Found', 'graphicInstanceId is missing'],
    ['POST', I + '/updateAction', { renderTarget: { layer: 1 }, graphicInstanceId: '' }, 404, 'Not Found',
      'graphicInstanceId is missing'],
    ['POST', I + '/stopAction', { graphicInstanceId: 'x' }, 404, 'Not Found', 'renderTarget must be {"layer": 0..9999}'],
    ['POST', I + '/customActions/x', 'nope', 400, 'Bad Request', /offset/],
  ];
  for (const [method, url, body, status, title, detail] of cases) {
    const got = await call(method, url, body);
    assertProblem(got, status, title, detail, decodeURIComponent(url.split('?')[0]));
  }
  // A layer given as digits is read as that layer.
  const digits = await call('GET', R + '/target?renderTarget=' + encodeURIComponent('{"layer":"12"}'));
  assert.equal(digits.status, 200);
  assert.deepEqual(digits.json, { renderTarget: { layer: 12 }, name: 'Layer 12', graphicInstances: [] });
});

test('load, play, update, custom action, stop and clear put a graphic on and off air', async () => {
  const loaded = await call('POST', I + '/load', { renderTarget: { layer: 5 }, graphicId: 'lower-third', params: { data: {} } });
  assert.equal(loaded.status, 200, loaded.text);
  assertShape(loaded.json, LOADED);
  assert.deepEqual(loaded.json, { graphicInstanceId: loaded.json.graphicInstanceId, statusCode: 200, statusMessage: 'ready' });
  const id = loaded.json.graphicInstanceId;
  const target = { layer: 5 };

  const played = await call('POST', I + '/playAction', { renderTarget: target, graphicInstanceId: id, params: { goto: 2 } });
  assertShape(played.json, ACTED);
  assert.equal(played.json.currentStep, 2);
  await showsOnAir([255, 0, 0], 'red on air');

  const updated = await call('POST', I + '/updateAction',
    { renderTarget: target, graphicInstanceId: id, params: { data: { color: 'rgb(0,0,255)' } } });
  assert.deepEqual(updated.json, { graphicInstanceId: id, statusCode: 200, result: { color: 'rgb(0,0,255)' } });
  await showsOnAir([0, 0, 255], 'blue on air');

  const custom = await call('POST', I + '/customActions/highlight',
    { renderTarget: target, graphicInstanceId: id, params: { id: 'x', payload: { a: 1 } } });
  assert.deepEqual(custom.json.result, { id: 'highlight', payload: { a: 1 } });

  const wrongLayer = await call('POST', I + '/playAction', { renderTarget: { layer: 6 }, graphicInstanceId: id });
  assertProblem(wrongLayer, 404, 'Not Found', 'No such graphic instance on this render target');

  const listed = await call('GET', R + '/target?renderTarget=' + encodeURIComponent(JSON.stringify(target)));
  assertShape(listed.json, TARGET);
  assert.deepEqual(listed.json.graphicInstances,
    [{ graphicInstanceId: id, graphic: { id: 'lower-third', name: 'Lower third', description: 'A full-frame colour field',
      thumbnails: [{ file: './pic.png' }] } }]);

  const stopped = await call('POST', I + '/stopAction', { renderTarget: target, graphicInstanceId: id });
  assert.equal(stopped.json.statusMessage, 'stopped');
  await showsOnAir([0, 0, 0], 'nothing on air');

  await call('POST', I + '/playAction', { renderTarget: target, graphicInstanceId: id });
  await showsOnAir([0, 0, 255], 'blue again');
  const cleared = await call('PUT', I + '/clear', '');
  assertShape(cleared.json, CLEARED);
  assert.deepEqual(cleared.json, { graphicInstances: [{ renderTarget: { layer: 5 }, graphicInstanceId: id }] });
  await showsOnAir([0, 0, 0], 'off air after clear');
  const gone = await call('POST', I + '/playAction', { renderTarget: target, graphicInstanceId: id });
  assertProblem(gone, 404, 'Not Found', 'No such graphic instance on this render target');
});

test('graphics that fail to load answer 550 and stay off the list', async () => {
  const failing = await call('POST', I + '/load', { renderTarget: { layer: 1 }, graphicId: 'failing' });
  assertProblem(failing, 550, 'Graphic Error', 'load() failed: no data source');
  const nodefault = await call('POST', I + '/load', { renderTarget: { layer: 1 }, graphicId: 'nodefault' });
  assertProblem(nodefault, 550, 'Graphic Error', /^load\(\) failed: .*\/graphics\/nodefault\/nodefault\.mjs has no default export$/);
  const renderer = await call('GET', R);
  assert.deepEqual(renderer.json.renderer.renderTargets, []);
  assert.match(program.log(), /OGraf: failing: load\(\) failed: no data source/);
});

test('render targets are listed by layer and cleared by filter', async () => {
  const load = async (layer, graphicId = 'lower-third') =>
    (await call('POST', I + '/load', { renderTarget: { layer }, graphicId })).json.graphicInstanceId;
  const a = await load(20);
  const b = await load(5);
  const c = await load(5, 'stubborn');
  const renderer = (await call('GET', R)).json.renderer;
  assert.deepEqual(renderer.renderTargets.map((t) => [t.name, t.graphicInstances.map((g) => g.graphicInstanceId)]),
    [['Layer 5', [b, c]], ['Layer 20', [a]]]);

  const one = await call('PUT', I + '/clear', { filters: [{ renderTarget: { layer: 5 }, graphicId: 'stubborn' }] });
  assert.deepEqual(one.json.graphicInstances, [{ renderTarget: { layer: 5 }, graphicInstanceId: c }]);
  const byId = await call('PUT', I + '/clear', { filters: [{ graphicInstanceId: a }] });
  assert.deepEqual(byId.json.graphicInstances, [{ renderTarget: { layer: 20 }, graphicInstanceId: a }]);
  // A filter that is not an object matches everything.
  const rest = await call('PUT', I + '/clear', { filters: [7] });
  assert.deepEqual(rest.json.graphicInstances, [{ renderTarget: { layer: 5 }, graphicInstanceId: b }]);
});

test('a graphic reaches its own files but not the page, the bridge or the API', async () => {
  const id = (await call('POST', I + '/load', { renderTarget: { layer: 3 }, graphicId: 'lower-third' })).json.graphicInstanceId;
  const act = async (name) => (await call('POST', I + '/customActions/' + name,
    { renderTarget: { layer: 3 }, graphicInstanceId: id })).json.result;
  assert.deepEqual(await act('probe'), {
    origin: 'null', parentDocument: 'blocked', topBridge: 'blocked', cookie: 'blocked', storage: 'blocked', api: 'blocked',
  });
  assert.deepEqual(await act('assets'), { greeting: "from the graphic's folder", font: 'loaded', picture: 4 });
  await call('PUT', I + '/clear', '');
});

test('a folder change through /api/graphics is listed at once', async () => {
  const other = path.join(program.home, 'other');
  fs.mkdirSync(path.join(other, 'x'), { recursive: true });
  fs.writeFileSync(path.join(other, 'x', 'x.ograf.json'), JSON.stringify({ id: 'x', name: 'X', main: 'x.mjs' }));
  const patched = await call('PATCH', '/api/graphics', { folder: other });
  assert.equal(patched.status, 200);
  assert.equal(patched.json.status.folder, other);
  assert.deepEqual((await call('GET', '/ograf/v1/graphics')).json.graphics.map((g) => g.id), ['x']);
  const back = await call('PATCH', '/api/graphics', { folder: program.graphics });
  assert.equal(back.json.folder, program.graphics);
  assert.equal((await call('GET', '/ograf/v1/graphics')).json.graphics.length, 4);
});
