// XAML storyboards as Web Animations: sampled easing, pumped layout values,
// group playback, key times, hand-off and discrete values.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './harness.mjs';
import { openXaml } from './xaml-support.mjs';

let env, page, warnings;
before(async () => {
  env = await setup();
  ({ page, warnings } = await openXaml(env, 'animation.xaml', { viewport: { width: 800, height: 600 } }));
});
after(async () => env?.teardown());

// Begins a storyboard of the root, paused at 0, and returns how many animations it made.
const begin = (name) => page.evaluate((n) => {
  const X = window.xamlNS, root = window.tesselXaml.root;
  const run = X.animation.begin(root.scope.find(n), root);
  run.animations.forEach((a) => a.pause());
  window.lastRun = run;
  return run.animations.length;
}, name);
const frames = (k = 2) => page.evaluate((n) => new Promise((r) => { let i = 0; const f = () => (++i >= n ? r() : requestAnimationFrame(f)); requestAnimationFrame(f); }), k);
// Moves every animation of the last run to a time (ms), lets the page read them back, and reads what it asks for.
async function at(ms, read) {
  await page.evaluate((t) => window.lastRun.animations.forEach((a) => { a.currentTime = t; }), ms);
  await frames();
  return page.evaluate(read);
}
const box = (n) => { const b = window.tesselXaml.names.get(n).box; return [Math.round(b.x * 100) / 100, Math.round(b.y * 100) / 100]; };

test('CubicEase EaseOut from 0 to 1 in 0.5 s: 60 linear steps, and the run is waited for', async () => {
  assert.equal(await begin('Fade'), 1);
  const t = await page.evaluate(() => {
    const a = window.lastRun.animations[0];
    const k = a.effect.getKeyframes();
    return { n: k.length, duration: a.effect.getTiming().duration, easing: a.effect.getTiming().easing, mid: Number(k[30].opacity), first: Number(k[1].opacity) };
  });
  assert.deepEqual({ n: t.n, duration: t.duration, easing: t.easing }, { n: 61, duration: 500, easing: 'linear' });
  assert.ok(Math.abs(t.mid - 0.875) < 1e-9, `half way is 1 - 0.5^3, got ${t.mid}`);
  assert.ok(Math.abs(t.first - (1 - (59 / 60) ** 3)) < 1e-6, `first step ${t.first}`);
  const settled = await page.evaluate(async () => {
    let done = false;
    window.lastRun.finished.then(() => { done = true; });
    await new Promise((r) => setTimeout(r, 20));
    const early = done;
    window.lastRun.animations.forEach((a) => a.play());
    await window.lastRun.finished;
    return [early, Number(getComputedStyle(document.getElementById('A')).opacity)];
  });
  assert.deepEqual(settled, [false, 1]);
});

test('By 100 on Canvas.Left moves from where the element is, laid out again each frame', async () => {
  await begin('By');
  assert.deepEqual(await at(0, () => window.tesselXaml.names.get('B').box.x), 20);
  assert.deepEqual(await at(500, () => window.tesselXaml.names.get('B').box.x), 70);
  assert.deepEqual(await at(1000, () => [window.tesselXaml.names.get('B').box.x, document.getElementById('B').getBoundingClientRect().x]), [120, 120]);
});

test('during its BeginTime an animation leaves the element where it is', async () => {
  await begin('Delayed');
  assert.equal(await at(500, () => window.tesselXaml.names.get('K').box.x), 20);
  assert.equal(await at(1500, () => window.tesselXaml.names.get('K').box.x), 160);
});

test('AutoReverse with 2x on the storyboard: four passes of 1 s, alternating', async () => {
  await begin('Reverse');
  const timing = await page.evaluate(() => { const t = window.lastRun.animations[0].effect.getComputedTiming(); return [t.duration, t.iterations, t.direction, t.endTime]; });
  assert.deepEqual(timing, [1000, 4, 'alternate', 4000]);
  const tops = [];
  for (const ms of [500, 1000, 1500, 2250, 3750]) tops.push(await at(ms, () => window.tesselXaml.names.get('C').box.y));
  assert.deepEqual(tops.map((v) => Math.round(v * 100) / 100), [50, 100, 50, 25, 25]);
});

test('a Uniform key time between 0 and 2 s is placed at 1 s', async () => {
  await begin('Uniform');
  const offsets = await page.evaluate(() => window.lastRun.animations[0].effect.getKeyframes().map((k) => k.computedOffset));
  assert.ok(offsets.includes(0.5), `offsets ${offsets}`);
  assert.equal(await at(1000, () => window.tesselXaml.names.get('D').box.x), 50);
  assert.equal(await at(1500, () => window.tesselXaml.names.get('D').box.x), 125);
});

test('hand-off: a second storyboard with BeginTime 1 s keeps the first one\'s value until it begins', async () => {
  await begin('Scale1');
  await at(500, () => null);
  await page.evaluate(() => { window.firstRun = window.lastRun; });
  await begin('Scale2');
  const state = () => page.evaluate(() => window.firstRun.animations[0].playState);
  assert.equal(await at(500, () => document.getElementById('E').style.transform), 'scale(1.5, 1)');
  assert.equal(await state(), 'paused');
  assert.equal(await at(1500, () => document.getElementById('E').style.transform), 'scale(3.5, 1)');
  assert.equal(await state(), 'idle', 'the first one is cancelled once the second begins');
});

test('discrete key frames switch Visibility and the Text of a TextBlock at their time', async () => {
  await begin('Discrete');
  const read = () => [window.tesselXaml.names.get('F').get('Visibility'), window.tesselXaml.names.get('T').get('Text'),
    document.getElementById('F').style.visibility];
  assert.deepEqual(await at(999, read), ['visible', 'before', '']);
  assert.deepEqual(await at(1000, read), ['hidden', 'after', 'hidden']);
});

test('a dotted path is refused with a warning and the rest of the storyboard runs; a missing target warns', async () => {
  assert.equal(await begin('Dotted'), 1);
  const w = warnings();
  assert.ok(w.some((l) => l.endsWith('animating Width.Something is not supported')), w.join('\n'));
  assert.ok(w.some((l) => l.endsWith('storyboard target Nobody not found')));
  assert.equal(await at(1000, () => Number(getComputedStyle(document.getElementById('G')).opacity)), 0.5);
});

test('an eased animation of two days is sampled at most 7200 times, evenly', async () => {
  await begin('Long');
  const k = await page.evaluate(() => window.lastRun.animations[0].effect.getKeyframes().map((f) => f.computedOffset));
  assert.equal(k.length, 7201);
  assert.ok(Math.abs(k[3600] - 0.5) < 1e-9);
});

test('property paths are normalised', async () => {
  const cases = [
    ['(UIElement.RenderTransform).(TransformGroup.Children)[0].(ScaleTransform.ScaleX)', 'RenderTransform.Children[0].ScaleX'],
    ['(Canvas.Left)', 'Canvas.Left'], ['Canvas.Top', 'Canvas.Top'], ['(Grid.Row)', 'Grid.Row'],
    ['(Border.Background).(SolidColorBrush.Color)', 'Background.Color'], ['Opacity', 'Opacity'],
    ['(UIElement.Opacity)', 'Opacity'],
  ];
  const got = await page.evaluate((l) => l.map(([p]) => window.xamlNS.animation.normalizePath(p)), cases);
  assert.deepEqual(got, cases.map((c) => c[1]));
});

test('a Loaded trigger begins its storyboard; trigger actions pause, resume and stop it by name', async () => {
  const state = () => page.evaluate(() => document.getElementById('L').getAnimations().map((a) => a.playState));
  assert.deepEqual(await state(), ['running']);
  const act = (type) => page.evaluate((t) => {
    window.xamlNS.animation.runActions(window.tesselXaml.names.get('L'), [{ type: t, props: { BeginStoryboardName: 'Pulse' } }]);
  }, type);
  await act('PauseStoryboard');
  assert.deepEqual(await state(), ['paused']);
  await act('ResumeStoryboard');
  assert.deepEqual(await state(), ['running']);
  await act('StopStoryboard');
  assert.deepEqual(await state(), []);
  await act('SeekStoryboard');
  assert.ok(warnings().some((l) => l.endsWith('trigger action SeekStoryboard is not supported')));
});
