// Data-source values as layouts see them (sources.js), in the page (Europe/Berlin).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './harness.mjs';

let env, page;
before(async () => {
  env = await setup();
  page = await env.open('/fixtures/sources.html');
});
after(async () => env?.teardown());

const AT = Date.UTC(2025, 2, 1, 13, 5, 9, 42);

test('a file source: members, order, parsing and the kept value', async () => {
  const r = await page.evaluate((at) => {
    const S = window.tesselSources;
    const first = S.build({ type: 'file', ok: true, error: '', updatedAt: at, durationMs: 1.5, format: 'json', text: '{"a":1}' }, null);
    const broken = S.build({ type: 'file', ok: true, updatedAt: at, durationMs: 2, format: 'json', text: '{"a":' }, first);
    const failed = S.build({ type: 'file', ok: false, error: 'file is locked', updatedAt: at, format: 'json' }, broken);
    const back = S.build({ type: 'file', ok: true, updatedAt: at, format: 'json', text: '{"a":1}' }, failed);
    const fresh = S.build({ type: 'file', ok: true, updatedAt: at, format: 'json', text: '{"a":2}' }, back);
    return {
      keys: Object.keys(first),
      json: JSON.parse(JSON.stringify(first)),
      broken: [broken.IsSuccess, broken.ErrorText, broken.StatusText, broken.Value, broken.ValueText],
      failed: [failed.IsSuccess, failed.ErrorText, failed.Value, failed.StatusText],
      back: [back.IsSuccess, back.Value, back.ValueText, back.ErrorText],
      fresh: fresh.Value,
    };
  }, AT);
  assert.deepEqual(r.keys, ['IsSuccess', 'Exception', 'ErrorText', 'ValueText', 'UpdatedAt', 'Duration', 'Value', 'StatusText', 'FileContent']);
  assert.deepEqual(r.json, {
    IsSuccess: true, Exception: null, ErrorText: null, ValueText: '7 bytes parsed',
    UpdatedAt: '2025-03-01T14:05:09.042+01:00', Duration: '00:00:00.0015000', Value: { a: 1 },
    StatusText: '7 bytes parsed', FileContent: '{"a":1}',
  });
  assert.equal(r.broken[0], false);
  assert.match(r.broken[1], /^Error parsing file content: /);
  assert.equal(r.broken[2], r.broken[1]);
  assert.deepEqual(r.broken[3], { a: 1 }, 'an unreadable content keeps the old value');
  assert.equal(r.broken[4], null);
  assert.deepEqual(r.failed, [false, 'file is locked', { a: 1 }, 'file is locked']);
  assert.deepEqual(r.back, [true, { a: 1 }, '7 bytes parsed', null]);
  assert.deepEqual(r.fresh, { a: 2 });
});

test('http sources: status names and data errors', async () => {
  const r = await page.evaluate(() => {
    const S = window.tesselSources;
    const codes = [200, 204, 404, 418, 503, undefined].map((c) => S.build({ type: 'http', ok: true, httpCode: c, text: '' }, null).HttpCode);
    const bad = S.build({ type: 'raceresult', ok: true, httpCode: 200, format: 'json', text: 'nope' }, null);
    const z = S.build({ type: 'zeitscore', ok: true, httpCode: 201, format: 'json', text: '[1,2]' }, null);
    return { codes, bad: [bad.IsSuccess, bad.ErrorText.startsWith('Error parsing data: '), bad.ResponseString], keys: Object.keys(z), z: z.Value };
  });
  assert.deepEqual(r.codes, ['OK', 'NoContent', 'NotFound', 418, 'ServiceUnavailable', null]);
  assert.deepEqual(r.bad, [false, true, 'nope']);
  assert.deepEqual(r.keys.slice(-2), ['HttpCode', 'ResponseString']);
  assert.deepEqual(r.z, [1, 2]);
});

test('XML content becomes objects as the older server made them', async () => {
  const r = await page.evaluate(() => {
    const S = window.tesselSources;
    return {
      three: S.fromXml('<Results xmlns:x="urn:x" Race="Final"><Row Rank="1"/><Row Rank="2"><Name>A</Name></Row><Row Rank="3">text</Row></Results>'),
      one: S.fromXml('<Results><Row Rank="1"/></Results>'),
      mixed: S.fromXml('<Event Id="7"><Title lang="en">Final</Title><Venue><City>Oslo</City></Venue><Title>Last wins</Title><Empty/></Event>'),
      error: (() => { try { S.fromXml('<a><b></a>'); return null; } catch (e) { return e.message; } })(),
      notXml: (() => { try { S.fromXml(''); return null; } catch (e) { return e.message; } })(),
      built: S.build({ type: 'http', ok: true, format: 'xml', text: '<R><Row A="1"/></R>' }, null).Value,
    };
  });
  assert.deepEqual(r.three, { Race: 'Final', Row: [{ Rank: '1' }, { Rank: '2', Name: [{}] }, { Rank: '3' }] });
  assert.deepEqual(r.one, { Row: [{ Rank: '1' }] });
  assert.deepEqual(r.mixed, { Id: '7', Title: 'Last wins', Venue: { City: [{}] }, Empty: '' });
  assert.ok(r.error && !r.error.includes('\n'), r.error);
  assert.ok(r.notXml && r.notXml.length > 0);
  assert.deepEqual(r.built, { Row: [{ A: '1' }] });
});

test('port sources: lines, mappings and JSON lines', async () => {
  const r = await page.evaluate(() => {
    const S = window.tesselSources;
    const maps = [{ name: 'Name', offset: 0, length: 5, trim: true }, { name: 'Num', offset: 5, length: 2 }, { name: 'Past', offset: 40, length: 3 }];
    const text = S.build({ type: 'port', ok: true, format: 'text', line: 'ABC  12', mappings: maps, queued: 2 }, null);
    const json = S.build({ type: 'port', ok: true, format: 'json', line: '{"t":5}' }, null);
    const badLine = S.build({ type: 'port', ok: true, format: 'json', line: 'x{' }, json);
    const noLine = S.build({ type: 'port', ok: true, format: 'json' }, json);
    return {
      keys: Object.keys(text), mappings: text.Mappings, queued: text.Queued, valueText: text.ValueText, value: text.Value,
      json: json.Value,
      bad: [badLine.IsSuccess, badLine.ErrorText.startsWith('Error parsing the line: '), badLine.Value],
      noLine: [noLine.IsSuccess, noLine.Line, noLine.Queued, noLine.Value],
      direct: S.mappings('ABC  12', [{ name: 'Name', offset: 0, length: 5, trim: false }]),
    };
  });
  assert.deepEqual(r.keys, ['IsSuccess', 'Exception', 'ErrorText', 'ValueText', 'UpdatedAt', 'Duration', 'Value', 'StatusText', 'Line', 'Mappings', 'Queued']);
  assert.deepEqual(r.mappings, { Name: 'ABC', Num: '12', Past: '' });
  assert.equal(r.queued, 2);
  assert.equal(r.valueText, '7 bytes parsed');
  assert.equal(r.value, null);
  assert.deepEqual(r.json, { t: 5 });
  assert.deepEqual(r.bad, [false, true, { t: 5 }]);
  assert.deepEqual(r.noLine, [true, '', 0, { t: 5 }]);
  assert.deepEqual(r.direct, { Name: 'ABC  ' });
});

test('durations and update times', async () => {
  const r = await page.evaluate((at) => {
    const S = window.tesselSources;
    const d = (ms) => S.build({ type: 'file', durationMs: ms }, null).Duration;
    const now = Date.now();
    const missing = Date.parse(S.build({ type: 'file' }, null).UpdatedAt);
    return {
      durations: [d(1.5), d(0), d(undefined), d(3723004.5), d(90000000)],
      summer: S.build({ type: 'file', updatedAt: at + 122 * 86400000 }, null).UpdatedAt,
      missingIsNow: Math.abs(missing - now) < 5000,
    };
  }, AT);
  assert.deepEqual(r.durations, ['00:00:00.0015000', '00:00:00.0000000', '00:00:00.0000000', '01:02:03.0045000', '25:00:00.0000000']);
  assert.equal(r.summer, '2025-07-01T15:05:09.042+02:00');
  assert.ok(r.missingIsNow);
});
