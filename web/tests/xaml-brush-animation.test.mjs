// Colour animations of brushes: attribute and element brushes, From / To / By,
// straight per-channel blending where the alpha changes, BeginTime,
// FillBehavior, AutoReverse with repeats, and the other brush properties.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './harness.mjs';
import { openXaml } from './xaml-support.mjs';

let env, page;
before(async () => {
  env = await setup();
  ({ page } = await openXaml(env, 'brushes.xaml', { viewport: { width: 800, height: 600 } }));
});
after(async () => env?.teardown());

// Begins a storyboard of the root paused at 0; at() moves it and reads the page.
const begin = (name) => page.evaluate((n) => {
  const root = window.tesselXaml.root;
  const run = window.xamlNS.animation.begin(root.scope.find(n), root);
  run.animations.forEach((a) => a.pause());
  window.lastRun = run;
  return run.animations.length;
}, name);
const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
async function at(ms, read) {
  await page.evaluate((t) => window.lastRun.animations.forEach((a) => { a.currentTime = t; }), ms);
  await frames();
  return page.evaluate(read);
}
async function atEnd(read) {
  await page.evaluate(() => window.lastRun.animations.forEach((a) => a.finish()));
  await frames();
  return page.evaluate(read);
}
const bg = (id) => `getComputedStyle(document.getElementById(${JSON.stringify(id)})).backgroundColor`;
const css = (expr) => new Function(`return ${expr};`);

test('a brush written as a colour and a brush element both animate, and end at To', async () => {
  const cases = [
    // storyboard, element, [ms, colour]...
    ['Attribute', 'A', [0, 'rgb(255, 0, 0)'], [500, 'rgb(128, 0, 128)'], [1000, 'rgb(0, 0, 255)']],
    ['Element', 'E', [0, 'rgb(0, 255, 0)'], [500, 'rgb(0, 128, 128)'], [1000, 'rgb(0, 0, 255)']],
  ];
  for (const [sb, id, ...points] of cases) {
    assert.equal(await begin(sb), 1, sb);
    for (const [ms, want] of points) assert.equal(await at(ms, css(bg(id))), want, `${sb} at ${ms} ms`);
    assert.equal(await atEnd(css(bg(id))), 'rgb(0, 0, 255)', `${sb} holds its end`);
  }
});

test('where the alpha changes, each channel and the alpha move on their own straight line', async () => {
  await begin('Alpha');
  assert.equal(await at(250, css(bg('H'))), 'rgba(191, 0, 64, 0.25)');
  assert.equal(await at(500, css(bg('H'))), 'rgba(128, 0, 128, 0.5)');
  assert.equal(await atEnd(css(bg('H'))), 'rgb(0, 0, 255)');
});

test('By adds to the colour the brush has, each channel at most 255', async () => {
  await begin('By');
  assert.equal(await at(500, css(bg('B'))), 'rgb(144, 128, 96)');
  assert.equal(await atEnd(css(bg('B'))), 'rgb(255, 192, 96)');
});

test('BeginTime keeps the brush until the animation begins; FillBehavior Stop, of the animation or the storyboard, gives it back at the end', async () => {
  await begin('Later');
  assert.equal(await at(250, css(bg('R'))), 'rgb(255, 0, 0)');
  assert.equal(await at(1000, css(bg('R'))), 'rgb(128, 0, 128)');
  assert.equal(await atEnd(css(bg('R'))), 'rgb(255, 0, 0)');
  // the storyboard's own Stop, played as one group of 1 s
  await begin('Group');
  assert.equal(await at(750, css(bg('Q'))), 'rgb(0, 0, 255)');
  assert.equal(await atEnd(css(bg('Q'))), 'rgb(255, 0, 0)');
});

test('AutoReverse with 2x on a Foreground: there and back twice, ending at From', async () => {
  await begin('Reverse');
  const fg = css('getComputedStyle(document.getElementById("T")).color');
  const seen = [];
  for (const ms of [500, 1000, 1500, 2500]) seen.push(await at(ms, fg));
  assert.deepEqual(seen, ['rgb(128, 128, 128)', 'rgb(255, 255, 255)', 'rgb(128, 128, 128)', 'rgb(128, 128, 128)']);
  assert.equal(await atEnd(fg), 'rgb(0, 0, 0)');
});

test('BorderBrush, a gradient stop, a Path Fill, a Stroke and a named brush animate the same way', async () => {
  assert.equal(await begin('Targets'), 5);
  const read = css(`[getComputedStyle(document.getElementById('F')).borderTopColor,
    getComputedStyle(document.getElementById('G')).backgroundImage,
    getComputedStyle(document.querySelector('#P path')).fill,
    getComputedStyle(document.getElementById('S')).borderTopColor,
    getComputedStyle(document.getElementById('N')).backgroundColor]`);
  const mid = await at(500, read);
  assert.equal(mid[0], 'rgb(128, 128, 0)');
  assert.match(mid[1], /rgb\(255, 0, 0\).*rgb\(0, 128, 128\)/);
  assert.deepEqual(mid.slice(2), ['rgb(128, 128, 0)', 'rgb(128, 128, 0)', 'rgb(128, 128, 0)']);
  const end = await atEnd(read);
  assert.equal(end[0], 'rgb(0, 255, 0)');
  assert.match(end[1], /rgb\(255, 0, 0\).*rgb\(0, 255, 0\)/);
  assert.deepEqual(end.slice(2), ['rgb(0, 255, 0)', 'rgb(0, 255, 0)', 'rgb(0, 255, 0)']);
});

test('a held colour gives way to a brush set anew', async () => {
  await begin('Attribute');
  assert.equal(await atEnd(css(bg('A'))), 'rgb(0, 0, 255)');
  await page.evaluate(() => window.tessel._setProperty(document.getElementById('A'), 'Background', '#FF00FF00'));
  await frames();
  assert.equal(await page.evaluate(css(bg('A'))), 'rgb(0, 255, 0)');
});
