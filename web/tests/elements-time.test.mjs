// Clock, stopwatch and countdown elements under a fake clock (Europe/Berlin).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { elementsEnv, stage, textOf, finished, T0 } from './elements-support.mjs';

let env;
before(async () => { env = await elementsEnv(); });
after(async () => env?.teardown());

// Steps: ['call', method, ...args], ['set', property, value], ['run', ms], ['text', expected].
// The first run goes 20 ms further, so the frame last drawn (frames come every
// 16 ms) lies just past each point the steps name.
async function play(page, id, steps) {
  let lead = 20;
  for (const [kind, ...rest] of steps) {
    if (kind === 'run') { await page.clock.runFor(rest[0] + lead); lead = 0; }
    else if (kind === 'call') await page.evaluate(([i, m, a]) => document.getElementById(i)[m](...a), [id, rest[0], rest.slice(1)]);
    else if (kind === 'set') await page.evaluate(([i, p, v]) => { document.getElementById(i)[p] = v; }, [id, rest[0], rest[1]]);
    else if (kind === 'text') assert.equal(await textOf(page, id), rest[0], `${JSON.stringify(steps)}`);
    else if (kind === 'finished') assert.deepEqual(await finished(page), rest[0]);
  }
}

const STOPWATCH = [
  ['never started shows nothing', [['run', 500], ['text', '']]],
  ['Start shows 0.0, Stop the reached time with two decimals',
    [['call', 'Start'], ['text', '0.0'], ['run', 1230], ['text', '1.2'], ['call', 'Stop'], ['text', '1.25'], ['run', 2000], ['text', '1.25']]],
  ['Stop with a TimeSpan text', [['call', 'Stop', '00:01:23.4'], ['text', '1:23.40']]],
  ['Stop with other text shows it', [['call', 'Start'], ['call', 'Stop', 'ready'], ['text', 'ready']]],
  ['Stop with a number of seconds', [['call', 'Stop', 65.5], ['text', '1:05.50']]],
  ['Stop without argument while stopped shows nothing', [['call', 'Set', 12], ['call', 'Stop'], ['text', '']]],
  ['StartWithTime runs from the time given', [['call', 'StartWithTime', '00:01:00'], ['run', 500], ['text', '1:00.5']]],
  ['Pause shows its text for its seconds, the time running underneath',
    [['call', 'Start'], ['run', 1000], ['call', 'Pause', 'Hold', 3], ['text', 'Hold'], ['run', 2900], ['text', 'Hold'],
      ['run', 200], ['text', '4.1']]],
  ['Pause without seconds lasts until Resume',
    [['call', 'Start'], ['call', 'Pause', null], ['run', 5000], ['text', ''], ['call', 'Resume'], ['text', '5.0']]],
  ['Stop ends a pause', [['call', 'Start'], ['call', 'Pause', 'x', 0], ['call', 'Stop', 'done'], ['text', 'done']]],
  ['Set stops on a time, Reset on nothing', [['call', 'Start'], ['call', 'Set', '00:00:07'], ['text', '7.00'], ['run', 1000],
    ['text', '7.00'], ['call', 'Reset'], ['text', '']]],
  ['StartBackwards counts whole seconds to 0 and finishes once',
    [['call', 'StartBackwards', 3], ['text', '3'], ['run', 500], ['text', '3'], ['run', 600], ['text', '2'], ['run', 1000],
      ['text', '1'], ['run', 1000], ['text', '0'], ['finished', ['sw']], ['run', 3000], ['text', '0'], ['finished', ['sw']]]],
  ['StartBackwards past a minute uses the plain form', [['call', 'StartBackwards', 90], ['text', '1:30']]],
  ['StartedAt a time of day still to come shows "-" until then',
    [['call', 'StartedAt', '12:00:00'], ['text', '-'], ['run', 59000], ['text', '-'], ['run', 1500], ['text', '0.5']]],
  ['StartedAt "+" a time from now', [['call', 'StartedAt', '+00:00:02'], ['run', 1000], ['text', '-'], ['run', 1500], ['text', '0.5']]],
  ['StartedAt a time already past', [['call', 'StartedAt', '11:58:00'], ['text', '1:00.0']]],
  ['StartedAt an unreadable time does nothing', [['call', 'StartedAt', 'soon'], ['text', '']]],
  ['StartTime: the same value again restarts nothing, empty resets',
    [['set', 'StartTime', '+00:00:05'], ['text', '-'], ['run', 6000], ['text', '1.0'], ['set', 'StartTime', '+00:00:05'],
      ['text', '1.0'], ['set', 'StartTime', ''], ['text', '']]],
  ['a fixed Text replaces the running time until cleared',
    [['call', 'Start'], ['set', 'Text', 'Hello'], ['run', 1000], ['text', 'Hello'], ['set', 'Text', ''], ['text', '1.0']]],
];

test('stopwatch', async (t) => {
  const page = await env.clockPage();
  for (const [name, steps] of STOPWATCH) {
    await t.test(name, async () => {
      await page.clock.setSystemTime(T0);
      await page.evaluate(() => { window.finishedNames.length = 0; });
      await stage(page, '<lu-stopwatch id="sw"></lu-stopwatch>');
      await play(page, 'sw', steps);
    });
  }
  await t.test('formats: running, stopped, duration letters', async () => {
    await stage(page, '<lu-stopwatch id="sw" format="mM:SS.f" format-stopped="HH:MM:SS"></lu-stopwatch>' +
      '<lu-stopwatch id="d" format="mm:ss" format-style="duration"></lu-stopwatch>');
    await play(page, 'sw', [['call', 'StartWithTime', 83.4], ['text', '1:23.4'], ['call', 'Stop'], ['text', '00:01:23']]);
    await play(page, 'd', [['call', 'StartWithTime', 3725], ['text', '62:05']]);
  });
  await t.test('autostart starts on OnAir only when not running', async () => {
    await stage(page, '<lu-stopwatch id="a" autostart></lu-stopwatch><lu-stopwatch id="b"></lu-stopwatch>');
    await page.evaluate(() => tessel._setState('Preview'));
    await play(page, 'a', [['text', '']]);
    await page.evaluate(() => tessel._setState('OnAir'));
    await page.clock.runFor(2020);
    await page.evaluate(() => tessel._setState('OnAir'));
    await play(page, 'a', [['text', '2.0']]);
    await play(page, 'b', [['text', '']]);
  });
  await t.test('a disconnected stopwatch keeps running underneath', async () => {
    await stage(page, '<lu-stopwatch id="sw"></lu-stopwatch>');
    await page.evaluate(() => { const el = document.getElementById('sw'); el.Start(); window.kept = el; el.remove(); });
    await page.clock.runFor(1500);
    const text = await page.evaluate(() => { document.getElementById('stage').append(window.kept); return window.kept.textContent; });
    assert.equal(text, '1.5');
  });
});

// The countdown: [name, markup attributes, steps]
const COUNTDOWN = [
  ['"+00:00:30" counts down the running second and finishes once', 'target="+00:00:30"',
    [['text', '30'], ['run', 500], ['text', '30'], ['run', 29000], ['text', '1'], ['finished', []], ['run', 500], ['text', '0'],
      ['finished', ['cd']], ['run', 2300], ['text', '2'], ['set', 'TargetTime', '+00:00:30'], ['run', 1000], ['text', '3'],
      ['finished', ['cd']]]],
  ['counting up after the target shows whole seconds elapsed', 'target="11:58:57.700"',
    [['text', '2'], ['run', 700], ['text', '3'], ['finished', ['cd']]]],
  ['a new target clears the reached flag', 'target="+00:00:01"',
    [['run', 1000], ['finished', ['cd']], ['set', 'TargetTime', '+00:00:02'], ['text', '2'], ['run', 2020], ['finished', ['cd', 'cd']]]],
  ['a date already past finishes at the next tick', '',
    [['set', 'TargetTime', '2026-06-01T09:00:00Z'], ['run', 20], ['finished', ['cd']], ['text', '59:00']]],
  ['DownOnly shows zero past the target', 'mode="downonly" target="11:58:00"', [['text', '0'], ['finished', ['cd']]]],
  ['UpOnly shows zero before the target', 'mode="UpOnly" target="12:00:00"', [['text', '0'], ['run', 61000], ['text', '1']]],
  ['a format with a fraction is not rounded up', 'target="+00:00:02.5" format="s.f" format-style="duration"',
    [['text', '2.5'], ['run', 100], ['text', '2.3']]],
  ['house letters', 'target="+00:01:30" format="mM:SS"', [['text', '1:30'], ['run', 1], ['text', '1:30']]],
  ['no valid target shows nothing', 'target="whenever"', [['text', ''], ['finished', []]]],
];

test('countdown', async (t) => {
  const page = await env.clockPage();
  for (const [name, attrs, steps] of COUNTDOWN) {
    await t.test(name, async () => {
      await page.clock.setSystemTime(T0);
      await page.evaluate(() => { window.finishedNames.length = 0; });
      await stage(page, `<lu-targettime id="cd" ${attrs}></lu-targettime>`);
      await play(page, 'cd', steps);
    });
  }
  await t.test('the reached attribute is there exactly from the target on, in every mode', async () => {
    await stage(page, ['UpAndDown', 'UpOnly', 'DownOnly'].map((m) => `<lu-targettime mode="${m}" target="+00:00:01"></lu-targettime>`).join(''));
    const reached = () => page.evaluate(() => Array.from(document.querySelectorAll('lu-targettime'), (e) => e.hasAttribute('reached')));
    assert.deepEqual(await reached(), [false, false, false]);
    await page.clock.runFor(1020);
    assert.deepEqual(await reached(), [true, true, true]);
    await page.evaluate(() => document.querySelectorAll('lu-targettime').forEach((e) => { e.TargetTime = '+00:00:05'; }));
    assert.deepEqual(await reached(), [false, false, false]);
  });
});

test('clock', async (t) => {
  const noon = new Date('2026-06-01T12:00:00+02:00').getTime();
  const page = await env.clockPage(noon);
  await t.test('blink at noon: spaces on the even second', async () => {
    await stage(page, '<lu-clock id="c" blink></lu-clock>');
    assert.equal(await textOf(page, 'c'), '12 00 00');
    await page.clock.runFor(1020);
    assert.equal(await textOf(page, 'c'), '12:00:01');
  });
  await t.test('offset and clock letters', async () => {
    await page.clock.setSystemTime(noon);
    await stage(page, '<lu-clock id="c" offset="-3600" format="h:mm tt" format-style="clock"></lu-clock>');
    assert.equal(await textOf(page, 'c'), '11:00 AM');
    await page.evaluate(() => { document.getElementById('c').Offset = '01:30:00'; });
    await page.clock.runFor(20);
    assert.equal(await textOf(page, 'c'), '1:30 PM');
  });
  await t.test('digit-width auto gives every digit the box of the widest digit in the loaded font', async () => {
    await page.clock.setSystemTime(noon + 1000);
    await stage(page, '<lu-clock id="c" digit-width="auto" separator-width="auto" style="font-family: Serif; font-size: 40px"></lu-clock>');
    await page.evaluate(() => document.fonts.load('40px "Test Sans"'));
    // The font changes: boxes are measured for the new one.
    await page.evaluate(() => { document.getElementById('c').style.fontFamily = '"Test Sans"'; });
    await page.clock.runFor(300);
    const r = await page.evaluate(() => {
      const el = document.getElementById('c');
      const ctx = document.createElement('canvas').getContext('2d');
      ctx.font = '40px "Test Sans"';
      const widest = (s) => Math.ceil(Math.max(...Array.from(s, (c) => ctx.measureText(c).width)));
      const boxes = Array.from(el.children, (b) => [b.textContent, b.getBoundingClientRect().width]);
      return { boxes, digit: widest('0123456789'), sep: widest(':.,-'), numeric: el.style.fontVariantNumeric };
    });
    assert.equal(r.numeric, 'tabular-nums');
    assert.equal(r.boxes.map(([c]) => c).join(''), '12:00:01');
    for (const [c, w] of r.boxes) assert.equal(w, /\d/.test(c) ? r.digit : r.sep, c);
    assert.notEqual(r.digit, r.sep);
  });
  await t.test('boxes follow a running text, also when its length changes', async () => {
    await stage(page, '<lu-stopwatch id="c" digit-width="20" separator-width="10"></lu-stopwatch>');
    await page.evaluate(() => document.getElementById('c').StartWithTime(9.5));
    const boxes = () => page.evaluate(() => Array.from(document.getElementById('c').children, (b) => b.textContent + b.style.width).join(' '));
    assert.equal(await boxes(), '920px .10px 520px');
    await page.clock.runFor(220);
    assert.equal(await boxes(), '920px .10px 720px');
    await page.clock.runFor(400);
    assert.equal(await boxes(), '120px 020px .10px 120px');
  });
  await t.test('a width given for digits only leaves separators plain', async () => {
    await stage(page, '<lu-clock id="c" digit-width="30"></lu-clock>');
    const r = await page.evaluate(() => Array.from(document.getElementById('c').childNodes,
      (n) => (n.nodeType === 1 ? n.style.width : '#' + n.textContent)));
    assert.deepEqual(r, ['30px', '30px', '#:', '30px', '30px', '#:', '30px', '30px']);
  });
});
