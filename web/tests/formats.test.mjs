// Value and time formats of the layout script, checked in the page (Europe/Berlin).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './harness.mjs';

let env, page;
before(async () => {
  env = await setup();
  page = await env.open('/fixtures/blank.html');
});
after(async () => env?.teardown());

// [value, format, expected]
const FORMAT_CASES = [
  // numbers: decimals, trailing zeros, grouping, percent
  [12.5, '0.00', '12.50'],
  [12.5, '0.0#', '12.5'],
  [12.346, '0.0#', '12.35'],
  [1234567, '#,##0', '1,234,567'],
  [1234567.891, '#,##0.00', '1,234,567.89'],
  [999.5, '#,##0', '1,000'],
  [0.125, '0%', '13%'],
  [12.5, "0.0'%'", '12.5%'],
  [0.5, '#.0', '.5'],
  [0.5, '0.0', '0.5'],
  [5, '000', '005'],
  [0, '#', ''],
  [1.005, '0.00', '1.01'],
  [2.5, '0', '3'],
  [-2.5, '0', '-3'],
  ['12,5', '0.00', '12.50'],
  [' 7 ', '0.0', '7.0'],
  ['abc', '0.0', 'abc'],
  ['', '0.0', ''],
  [null, '0.0', ''],
  [-0.04, '0.0', '0.0'],
  [-1.5, '0.0', '-1.5'],
  [-1.5, "0.0 'pts'", '-1.5 pts'],
  [3, "'Rank '0", 'Rank 3'],
  // sections: positive; negative; zero
  [0, '+0.0;-0.0;0', '0'],
  [-1.25, '+0.0;-0.0;0', '-1.3'],
  [2, '+0.0;-0.0;0', '+2.0'],
  [-2, '+0.0', '-2.0'],
  [-3, '0;(0)', '(3)'],
  [0, "0;-0;'none'", 'none'],
  [-5, '0;;zero', '-5'],
  [7, "0 'pts;x'", '7 pts;x'],
  // text formats
  ['hello world', 'upper', 'HELLO WORLD'],
  ['HeLLo', 'lower', 'hello'],
  ['  pad  ', 'trim', 'pad'],
  ['jean-luc picard élan', 'capitalize', 'Jean-Luc Picard Élan'],
  ['[img:flags/NOR.png] Norway', 'match:\\[img:([^\\]]+)\\]', 'flags/NOR.png'],
  ['abc123', 'match:\\d+', '123'],
  ['abc', 'match:\\d+', ''],
  ['abc', 'match:(', 'abc'],
  ['hello world', 'upper|match:^(\\w+)', 'HELLO'],
  [12.345, '0.0|upper', '12.3'],
  ['Bo', 'Name: {0}!', 'Name: Bo!'],
  ['x', "'{0}' and {0}", 'x and x'],
  // counts
  [[{ Rank: 1 }, { Rank: 2 }, { Name: 'c' }], 'count:Rank', '2'],
  [{ $values: [1, 2, 3, 4] }, 'count', '4'],
  [[{ P: 5 }, { P: 12 }, { P: 20 }], 'count:P > 10', '2'],
  [null, 'count', '0'],
  ['single', 'count', '1'],
  // durations
  [59 * 60, 'time:[h:]mm:ss', '59:00'],
  [3725, 'time:[h:]mm:ss', '1:02:05'],
  [83.456, 'time:mm:ss.ff', '01:23.45'],
  [83.456, 'time:m:ss.fff', '1:23.456'],
  [125, 'time:ss', '125'],
  [3725, 'time:mm:ss', '62:05'],
  [-65, 'time:m:ss', '-1:05'],
  ['00:01:23.4', 'time:mm:ss.f', '01:23.4'],
  ['1.02:03:04', 'time:hh:mm:ss', '26:03:04'],
  ['-00:00:05', 'time:ss', '-05'],
  [3725, "time:h' h 'mm' min'", '1 h 02 min'],
  [45, 'time:[m:]ss', '45'],
  [75, 'time:[m:]ss', '1:15'],
  ['00:01:23.4', 'mm:ss.f', '01:23.4'],
  // dates (local time of the page)
  ['2025-03-01T13:05:09.042Z', 'date:dd.MM.yyyy HH:mm', '01.03.2025 14:05'],
  ['2025-07-01T13:05:09.042Z', 'date:d.M.yy H:m:s.fff', '1.7.25 15:5:9.042'],
  ['2025-03-01T00:30:00Z', 'date:hh:mm tt', '01:30 AM'],
  ['2025-03-01T11:30:00Z', 'date:h:mm tt', '12:30 PM'],
  ['2025-03-01T11:30:00Z', "date:'Day' dd", 'Day 01'],
  ['not a date', 'date:dd.MM.yyyy', 'not a date'],
  ['2025-03-01T13:05:09Z', 'dd.MM. HH:mm', '01.03. 14:05'],
];

test('data-format table', async () => {
  const results = await page.evaluate((cases) => cases.map(([v, f]) => window.tessel.format(v, f)), FORMAT_CASES);
  const wrong = FORMAT_CASES.map((c, i) => ({ value: c[0], format: c[1], expected: c[2], got: results[i] }))
    .filter((r) => r.got !== r.expected);
  assert.deepEqual(wrong, []);
});

// [milliseconds, house format, expected]
const VARNEL_CASES = [
  [5 * 60000 + 3000, 'hh:MM:SS', '05:03'],
  [83400, 'mM:SS.f', '1:23.4'],
  [83400, 'HH:MM:SS', '00:01:23'],
  [5 * 60000, 'hh:MM', '05'],
  [-5000, '+MM:SS', '-00:05'],
  [5000, '+MM:SS', '+00:05'],
  [0, '+MM:SS', '+00:00'],
  [-5000, 'MM:SS', '-00:05'],
  [3 * 3600000 + 4 * 60000 + 5000, 'hh:mm:ss', '3:04:05'],
  [4 * 60000 + 5000, 'hh:mm:ss', '4:05'],
  [5000, 'hh:mm:ss', '5'],
  [5000, 'hh:mm:sS', '5'],
  [5000, 'MM:sS', '00:05'],
  [0, 'hH:MM', '0:00'],
  [83456, 'mM:SS.ff', '1:23.45'],
  [83456, 'mM:SS.kk', '1:23.45'],
  [83456, 'SS.ffff', '23.4560'],
  [13 * 3600000 + 5 * 60000, 'GG:MM A', ' 1:05 PM'],
  [9 * 3600000 + 5 * 60000, 'gg:MM a', '9:05 am'],
  [12 * 3600000, 'gg:MM a', '12:00 pm'],
  [83400, 'MM\\mSS', '01m23'],
  [83400, 'H:MM', ':01'],
  [2999.9999999, 'SS', '03'],
];

test('house time letters', async () => {
  const results = await page.evaluate((cases) => cases.map(([ms, f]) => window.tessel.time.formatVarnel(ms, f)), VARNEL_CASES);
  const wrong = VARNEL_CASES.map((c, i) => ({ ms: c[0], format: c[1], expected: c[2], got: results[i] }))
    .filter((r) => r.got !== r.expected);
  assert.deepEqual(wrong, []);
});

test('plain time form', async () => {
  const cases = [[8400, 1, '8.4'], [83400, 1, '1:23.4'], [3723400, 1, '1:02:03.4'], [83456, 2, '1:23.45'],
    [83456, 0, '1:23'], [-8400, 1, '-8.4'], [-0.4, 1, '0.0'], [600000, 0, '10:00']];
  const got = await page.evaluate((c) => c.map(([ms, d]) => window.tessel.time.formatPlain(ms, d)), cases);
  assert.deepEqual(got, cases.map((c) => c[2]));
});

test('TimeSpan texts and seconds', async () => {
  const cases = [
    [null, 0], ['', 0], [12, 12000], ['12', 12000], ['-1.5', -1500], ['00:01:23.4', 83400],
    ['01:02', 3720000], ['1.02:03:04.5678', 93784567], ['-00:00:05', -5000], ['00:00:00.0015000', 1],
    ['soon', 0], [{}, 0], ['12:30:15', 45015000],
  ];
  const got = await page.evaluate((c) => c.map(([v]) => window.tessel.time.parseTimeSpan(v)), cases);
  assert.deepEqual(got, cases.map((c) => c[1]));
});

test('date and target parsing', async () => {
  const r = await page.evaluate(() => {
    const t = window.tessel.time;
    const now = Date.now();
    const today = new Date(t.parseDateTime('14:30:05.25'));
    return {
      iso: t.parseDateTime('2025-03-01T13:05:09.042Z'),
      number: t.parseDateTime(1234),
      date: t.parseDateTime(new Date(5000)),
      empty: Number.isNaN(t.parseDateTime('')),
      bad: Number.isNaN(t.parseDateTime('no date')),
      todayParts: [today.getHours(), today.getMinutes(), today.getSeconds(), today.getMilliseconds()],
      sameDay: today.toDateString() === new Date(now).toDateString(),
      fromNow: t.parseTarget('+00:00:30') - now,
      fromNowSeconds: t.parseTarget('+90') - now,
      plainTarget: t.parseTarget('2025-03-01T13:05:09.042Z'),
    };
  });
  assert.equal(r.iso, Date.UTC(2025, 2, 1, 13, 5, 9, 42));
  assert.equal(r.number, 1234);
  assert.equal(r.date, 5000);
  assert.ok(r.empty && r.bad);
  assert.deepEqual(r.todayParts, [14, 30, 5, 250]);
  assert.ok(r.sameDay);
  assert.ok(r.fromNow >= 29000 && r.fromNow <= 31000, `+00:00:30 is ${r.fromNow} ms away`);
  assert.ok(r.fromNowSeconds >= 89000 && r.fromNowSeconds <= 91000);
  assert.equal(r.plainTarget, Date.UTC(2025, 2, 1, 13, 5, 9, 42));
});

test('clock and duration letters directly', async () => {
  const r = await page.evaluate(() => {
    const t = window.tessel.time;
    const at = new Date(2025, 0, 2, 0, 7, 8, 9).getTime();
    return [
      t.formatClock(at, 'yyyy-MM-dd HH:mm:ss.fff'),
      t.formatClock(at, 'h tt'),
      t.formatClock(NaN, 'HH'),
      t.formatDuration(3725999, 'h:mm:ss.ff'),
      t.formatDuration(-0.5, 'ss'),
    ];
  });
  assert.deepEqual(r, ['2025-01-02 00:07:08.009', '12 AM', '', '1:02:05.99', '00']);
});

// Custom numeric formats against the values .NET (Mono) gives for the same
// formats (fixtures/number-format.json, made by fixtures/dotnet/NumberFormats.cs).
// The layouts' sign rule differs on purpose: the minus goes before the digits, or
// takes the place of a "+" in the text before them.
const SIGN_RULE = new Map([
  ["'Rank '0", (v) => 'Rank -' + Math.round(-v)],
  ["'+'0.0", (v) => '-' + (-v).toFixed(1)],
]);

test('number formats match .NET', async () => {
  const { readFile } = await import('node:fs/promises');
  const cases = JSON.parse(await readFile(new URL('./fixtures/number-format.json', import.meta.url), 'utf8'));
  assert.ok(cases.length > 500);
  const results = await page.evaluate((c) => c.map(([v, f]) => window.tessel.format(v, f)), cases);
  const wrong = [];
  cases.forEach(([v, f, dotnet], i) => {
    const expected = dotnet.startsWith('-') && SIGN_RULE.has(f) ? SIGN_RULE.get(f)(v) : dotnet;
    if (results[i] !== expected) wrong.push({ value: v, format: f, expected, got: results[i] });
  });
  assert.deepEqual(wrong, []);
});
