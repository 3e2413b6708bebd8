// Output frames and transitions of the runtime page, frame by frame: the
// browser draws only on the test's begin frames, at frame times it chooses.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { runtimeEnv, pk } from './fixtures/runtime/env.mjs';
import { startFrameBrowser } from './beginframe.mjs';

let env;
let browser;
before(async () => {
  env = await runtimeEnv({ browser: false });
  browser = await startFrameBrowser();
});
after(async () => {
  await browser?.close();
  await env?.close();
});

async function open(query = '&fps=50') {
  const p = await browser.newPage(`${env.base}/lumora/runtime.html?channel=main${query}`);
  await p.until(() => p.messages.includes('ready'), 'ready');
  p.receive = (packet) => p.evaluate((t) => window.__lumora.receive(0, t), JSON.stringify(packet));
  p.states = () => p.messages.filter((m) => m.startsWith('send:0:')).map((m) => JSON.parse(m.slice(7)))
    .filter((x) => x.$type.includes('LayoutStateChangedPacket'));
  p.shown = (name) => p.until(() => p.states().some((s) => s.LayoutName === name && s.State === 'Shown'), name + ' shown');
  p.timing = () => JSON.parse(p.messages.filter((m) => m.startsWith('timing:')).pop().slice(7));
  // Opacity and transform of each layout frame of the main layer, by file.
  p.frames = () => p.evaluate(() => Object.fromEntries(Array.from(document.querySelectorAll('#onair iframe')).map((f) => {
    const cs = getComputedStyle(f);
    return [f.src.split('/').pop().replace(/\.html.*/, ''), { opacity: Number(cs.opacity), transform: cs.transform,
      mask: f.style.getPropertyValue('mask-image'), animations: f.getAnimations().length }];
  })));
  await p.frame();
  return p;
}

const loadAndShow = (p, Filename, more = {}) => p.receive(pk('LoadAndShowLayoutPacket', { Filename, LayoutName: Filename, ...more }));
const MINUTE = Date.UTC(2026, 2, 1, 12, 0, 0);
const setMinute = (p, n) => p.evaluate((ms) => window.__setNow(ms), MINUTE + n * 60000 + 1000);
const frames = async (p, n, ms = 20) => { for (let i = 0; i < n; i++) await p.frame(ms); };

test('output frames: late stamps, missed frames, gaps, the alarm and the report', async () => {
  const p = await open();
  const minuteOf = async (n) => {
    await p.evaluate(() => window.__lumora.setFrameAlarm(3));
    return p.timing().minutes.find((m) => m.t === MINUTE + n * 60000);
  };
  // Nothing on air: frames 10, 11, 14 count 4 and miss nothing.
  await setMinute(p, 0);
  await p.frame(200);
  await p.frame(20);
  await p.frame(60);
  assert.deepEqual(await minuteOf(0), { t: MINUTE, frames: 4, missed: 0, onAir: [] });

  await loadAndShow(p, 'Red');
  await p.shown('Red');
  await setMinute(p, 1);
  await p.frame(20);
  await p.frame(20);
  await p.frame(60);
  assert.deepEqual(await minuteOf(1), { t: MINUTE + 60000, frames: 4, missed: 2, onAir: ['Red'] });

  // 600 frames at once: 500 counted, none missed.
  await setMinute(p, 2);
  await p.frame(20);
  await p.frame(600 * 20);
  assert.deepEqual(await minuteOf(2), { t: MINUTE + 120000, frames: 500, missed: 0, onAir: ['Red'] });

  // 4 ms late is the same output frame; 25 ms late is the next one.
  await setMinute(p, 3);
  await p.frame(20);
  await p.frame(24);
  assert.equal((await minuteOf(3)).missed, 0);
  await p.frame(41);
  assert.deepEqual(await minuteOf(3), { t: MINUTE + 180000, frames: 3, missed: 1, onAir: ['Red'] });

  // The alarm at 3: one warning at the third missed frame of a minute.
  await setMinute(p, 4);
  await p.frame(20);
  const alarms = () => p.messages.filter((m) => m.startsWith('log:warn:Frame timing:'));
  await p.frame(40);
  await p.frame(40);
  assert.equal(alarms().length, 0);
  await p.frame(40);
  await p.frame(40);
  assert.deepEqual(alarms(), ['log:warn:Frame timing: 3 output frames missed this minute (on air: Red)']);
  const report = p.timing();
  assert.equal(report.alarm, 3);
  assert.deepEqual(Object.keys(report.minutes[0]), ['t', 'frames', 'missed', 'onAir']);
  await p.close();
});

test('animations of layouts on air start on the output frame grid, a quarter frame early', async () => {
  const p = await open();
  await loadAndShow(p, 'Spin');
  await p.shown('Spin');
  await frames(p, 3);
  await frames(p, 1, 27);
  await frames(p, 3);
  const r = await p.evaluate(() => {
    const d = document.querySelector('#onair iframe').contentDocument;
    return d.getAnimations().map((a) => ({ start: a.startTime, now: d.timeline.currentTime }));
  });
  assert.equal(r.length, 1);
  const phase = (((r[0].start + 5 - r[0].now) % 20) + 20) % 20;
  assert.ok(phase < 0.3 || phase > 19.7, `start ${r[0].start} at ${r[0].now}: phase ${phase}`);
  await p.close();
});

test('fade with duration 0 lasts 0.5 s and moves on whole output frames', async () => {
  const p = await open();
  await p.evaluate(() => window.__lumora.setTransition({ type: 'fade', duration: 0 }));
  await loadAndShow(p, 'Red');
  await p.shown('Red');
  await p.frame();
  assert.equal((await p.frames()).Red.opacity, 0);
  await frames(p, 10);
  assert.ok(Math.abs((await p.frames()).Red.opacity - 0.4) < 0.01);
  await frames(p, 14);
  assert.ok((await p.frames()).Red.opacity < 1);
  await p.frame();
  assert.deepEqual((await p.frames()).Red, { opacity: 1, transform: 'none', mask: '', animations: 0 });
  await p.close();
});

test('a sequential fade waits for the leaving layout; a plain fade does not', async () => {
  for (const [type, blueAtHalf] of [['fadeInOut', 0], ['fade', 0.5]]) {
    const p = await open();
    await p.evaluate((t) => window.__lumora.setTransition({ type: t, duration: 0.2 }), type);
    await loadAndShow(p, 'Red');
    await p.shown('Red');
    await frames(p, 12);
    await loadAndShow(p, 'Blue');
    await p.shown('Blue');
    await frames(p, 6);
    const f = await p.frames();
    assert.ok(Math.abs(f.Red.opacity - 0.5) < 0.01, `${type}: red ${f.Red.opacity}`);
    assert.ok(Math.abs(f.Blue.opacity - blueAtHalf) < 0.01, `${type}: blue ${f.Blue.opacity}`);
    await p.close();
  }
});

test('moveDown: the coming layout drops in from above, the leaving one goes down', async () => {
  const p = await open();
  await p.evaluate(() => window.__lumora.setTransition({ type: 'moveDown', duration: 0.2, distance: 100 }));
  await loadAndShow(p, 'Red');
  await p.shown('Red');
  await p.frame();
  const y = (t) => Number(/matrix\(([^)]*)\)/.exec(t)[1].split(',')[5]);
  let f = (await p.frames()).Red;
  assert.equal(f.opacity, 0);
  assert.equal(y(f.transform), -100);
  await frames(p, 5);
  f = (await p.frames()).Red;
  assert.ok(y(f.transform) > -100 && y(f.transform) < 0 && f.opacity > 0 && f.opacity < 1, JSON.stringify(f));
  await frames(p, 6);
  await p.receive(pk('UnloadLayoutPacket', { LayoutName: 'Red' }));
  await p.until(() => p.states().some((s) => s.State === 'Hiding'), 'hiding');
  await frames(p, 6);
  f = (await p.frames()).Red;
  assert.ok(y(f.transform) > 0 && y(f.transform) < 100 && f.opacity < 1, JSON.stringify(f));
  await p.close();
});

test('arrow: masked at the start, wiping from the top, all shown at the end', async () => {
  const p = await open();
  await p.evaluate(() => window.__lumora.setTransition({ type: 'arrow', duration: 0 }));
  await loadAndShow(p, 'Red');
  await p.shown('Red');
  const red = (shot, x, y) => {
    const i = (y * shot.width + x) * 4;
    return shot.rgba[i] > 200 && shot.rgba[i + 1] < 60 && shot.rgba[i + 2] < 60;
  };
  const share = (shot) => {
    let n = 0;
    for (let y = 0; y < shot.height; y += 8) for (let x = 0; x < shot.width; x += 8) if (red(shot, x, y)) n++;
    return n / (Math.ceil(shot.height / 8) * Math.ceil(shot.width / 8));
  };
  assert.equal(share(await p.frame(20, { screenshot: true })), 0);
  await frames(p, 26);
  const middle = await p.frame(20, { screenshot: true });
  assert.ok(red(middle, 320, 8) && !red(middle, 320, 352), 'the top is wiped in first');
  await frames(p, 36);
  assert.ok((await p.frames()).Red.mask !== '', 'still wiping before 1.28 s');
  assert.equal(share(await p.frame(20, { screenshot: true })), 1);
  assert.equal((await p.frames()).Red.mask, '');
  await p.close();
});

test('no transitions on preview pages or for background layouts', async () => {
  const p = await open('&fps=50');
  await p.evaluate(() => window.__lumora.setTransition({ type: 'fade', duration: 1 }));
  await p.receive(pk('LoadAndShowLayoutPacket', { Filename: 'Red', LayoutName: 'Red', IsBackgroundLayout: true }));
  await p.shown('Red');
  await frames(p, 2);
  assert.equal(await p.evaluate(() => document.querySelector('#background iframe').getAnimations().length), 0);
  await p.close();

  const q = await open('&preview=1');
  await q.evaluate(() => window.__lumora.setTransition({ type: 'arrow', duration: 1 }));
  await loadAndShow(q, 'Red');
  for (let i = 0; i < 200 && !(await q.evaluate(() => !!document.querySelector('#onair iframe.shown'))); i++) {
    await new Promise((r) => setTimeout(r, 50));
  }
  await frames(q, 2);
  assert.deepEqual((await q.frames()).Red, { opacity: 1, transform: 'none', mask: '', animations: 0 });
  await q.close();
});

test('an arrow coming in places native layers as the arrow\'s shape-masked parts', async () => {
  const p = await open();
  await p.evaluate(() => window.__lumora.setTransition({ type: 'arrow', duration: 0 }));
  await loadAndShow(p, 'media/Video');
  await p.shown('mediaVideo');
  await p.frame();
  const layers = JSON.parse(p.messages.filter((m) => m.startsWith('layers:')).pop().slice(7));
  const D = 2 * (640 + 360 + 360 + 320);
  const tipAt0 = [320, -2 * D, 320 + D, -D, 320, 0, 320 - D, -D];
  assert.deepEqual(layers[0].masks, [
    { shape: true, inside: 1, outside: 0, quad: tipAt0 }, { shape: true, inside: 1, outside: 0.5, quad: tipAt0 }]);
  assert.equal(layers[0].opacity, 0.5);
  assert.deepEqual(layers[1], { page: true });
  await p.close();
});

test('the arrow tip path and the 3 × 3 coverage of a quad', async () => {
  const p = await open('');
  const r = await p.evaluate(() => {
    const R = window.__lumoraRuntime;
    const left = (x) => (x < 50 ? 1 : 0);
    return {
      tips: [[0, 0], [1, 0], [0.5, 0], [14.5 / 31, 0], [2 / 31, 2], [1, 2], [-1, 0]].map(([pr, d]) => R.tip(pr, d)),
      coverage: [
        R.coverage(() => 1, [0, 0, 100, 0, 100, 100, 0, 100]),
        R.coverage((x) => left(x), [0, 0, 100, 0, 100, 100, 0, 100]),
        // A quad drawn mirrored: its top edge runs right to left.
        R.coverage((x, y) => (y < 50 ? left(x) : 0), [100, 0, 0, 0, 0, 100, 100, 100]),
      ],
    };
  });
  const near = (a, b) => Math.abs(a - b) < 1e-9;
  const expected = [0, 1, (1025.4 + (1127.8 - 1025.4) * 0.5) / 2040, (923.0 + 1025.4) / 2 / 2040, 0, 1, 0];
  r.tips.forEach((t, i) => assert.ok(near(t, expected[i]), `tip ${i}: ${t} != ${expected[i]}`));
  assert.deepEqual(r.coverage.map((c) => Math.round(c * 9)), [9, 3, 1]);
  await p.close();
});
