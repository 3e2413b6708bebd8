// XAML storyboards in the runtime page: the layout's In storyboard is waited
// for before the layout counts as shown; named storyboards start on packets.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { runtimeEnv, pk } from './fixtures/runtime/env.mjs';

const NS = 'xmlns="http://schemas.microsoft.com/winfx/2006/xaml/presentation" xmlns:x="http://schemas.microsoft.com/winfx/2006/xaml"';
const xamlPage = (file) => '<!doctype html>\n<html><head><meta charset="utf-8">\n<script src="/lumora/layout.js"></script>\n' +
  ['values', 'reader', 'elements', 'styles', 'panels', 'text', 'templates', 'shapes', 'controls', 'animation'].map((p) => `<script src="/lumora/xaml/${p}.js"></script>\n`).join('') +
  `<script src="/lumora/xaml/xaml.js" data-xaml="${file}"></script>\n</head><body></body></html>\n`;

const LAYOUT = `<Canvas ${NS} x:Name="Root" Width="1920" Height="1080">
  <Canvas.Resources>
    <Storyboard x:Key="In"><DoubleAnimation Storyboard.TargetName="Box" Storyboard.TargetProperty="Opacity" From="0" To="1" Duration="0:0:1.5"/></Storyboard>
  </Canvas.Resources>
  <Border x:Name="Box" Width="200" Height="100" Background="Red">
    <Border.Resources>
      <Storyboard x:Key="Move"><DoubleAnimation Storyboard.TargetProperty="(Canvas.Left)" To="300" Duration="0:0:0.2"/></Storyboard>
    </Border.Resources>
  </Border>
</Canvas>`;

// The same colour animations on a brush written as a colour and on a brush element.
const colours = (to, seconds) => ['Attr', 'Elem'].map((n) =>
  `<ColorAnimation Storyboard.TargetName="${n}" Storyboard.TargetProperty="(Border.Background).(SolidColorBrush.Color)" To="${to}" Duration="0:0:${seconds}"/>`).join('');
const COLOURS = `<Canvas ${NS} Width="640" Height="360">
  <Canvas.Resources>
    <Storyboard x:Key="StoryboardIn">${colours('#FF00FF00', 4)}</Storyboard>
    <Storyboard x:Key="Blue">${colours('#FF0000FF', 2)}</Storyboard>
  </Canvas.Resources>
  <Border x:Name="Attr" Width="200" Height="100" Background="#FFFF0000"/>
  <Border x:Name="Elem" Canvas.Left="300" Width="200" Height="100">
    <Border.Background><SolidColorBrush Color="#FFFF0000"/></Border.Background>
  </Border>
</Canvas>`;

let env;
before(async () => {
  env = await runtimeEnv();
  fs.writeFileSync(path.join(env.folder, 'Fade.xaml'), LAYOUT);
  fs.writeFileSync(path.join(env.folder, 'Fade.html'), xamlPage('Fade.xaml'));
  fs.writeFileSync(path.join(env.folder, 'Colours.xaml'), COLOURS);
  fs.writeFileSync(path.join(env.folder, 'Colours.html'), xamlPage('Colours.xaml'));
});
after(async () => env?.close());

const frame = (rt, fn) => rt.page.evaluate((src) => {
  const w = document.querySelector('#onair iframe').contentWindow;
  return new Function('w', 'd', 'return (' + src + ')(w, d)')(w, w.document);
}, fn.toString());

test('the In storyboard runs when shown: Showing first, Shown only after it has finished', async () => {
  const rt = await env.open('');
  await rt.receive(pk('LoadAndShowLayoutPacket', { Filename: 'Fade', LayoutName: 'L' }));
  const states = () => rt.states().filter((s) => s.LayoutName === 'L').map((s) => s.State);
  await rt.until(() => states().includes('Showing'), 'Showing');
  await rt.until(() => states().includes('Shown'), 'Shown');
  const seen = states();
  assert.ok(seen.indexOf('Showing') < seen.indexOf('Shown'), seen.join(', '));
  const anims = await frame(rt, (w, d) => d.getElementById('Box').getAnimations().map((a) => [a.playState, a.effect.getTiming().duration]));
  assert.deepEqual(anims, [['finished', 1500]]);

  // a storyboard of an element's resources, named by a packet
  await rt.receive(pk('AnimateStoryboardPacket', { LayoutName: 'L', StoryboardName: 'Move', ElementName: 'Box' }));
  await rt.idle();
  const left = await frame(rt, (w, d) => new Promise((r) => {
    const a = d.getElementById('Box').getAnimations().find((x) => x.effect.getTiming().duration === 200);
    if (!a) { r(null); return; }
    a.finished.then(() => w.requestAnimationFrame(() => w.requestAnimationFrame(() => r(w.tesselXaml.names.get('Box').box.x))));
  }));
  assert.equal(left, 300);
  await rt.close();
});

// The boxes' animations of the given length (once both have one), paused at a
// time; returns both boxes' colours after two frames, then lets them finish.
const boxesAt = (rt, durationMs, ms) => rt.page.evaluate(([d, t]) => new Promise((resolve) => {
  const find = () => {
    const doc = document.querySelector('#onair iframe')?.contentDocument;
    const boxes = doc ? ['Attr', 'Elem'].map((id) => doc.getElementById(id)) : [];
    const anims = boxes.map((b) => b && b.getAnimations().find((a) => a.effect.getTiming().duration === d));
    if (boxes.length < 2 || anims.some((a) => !a)) { setTimeout(find, 10); return; }
    anims.forEach((a) => { a.pause(); a.currentTime = t; });
    const w = doc.defaultView;
    w.requestAnimationFrame(() => w.requestAnimationFrame(() => {
      const seen = boxes.map((b) => w.getComputedStyle(b).backgroundColor);
      anims.forEach((a) => a.finish());
      resolve(seen);
    }));
  };
  find();
}), [durationMs, ms]);
const boxes = (rt) => frame(rt, (w, d) => new Promise((r) => w.requestAnimationFrame(() => w.requestAnimationFrame(() =>
  r(['Attr', 'Elem'].map((id) => w.getComputedStyle(d.getElementById(id)).backgroundColor))))));

test('brush colours animate from StoryboardIn and from AnimateStoryboardPacket, as attribute and as element', async () => {
  const rt = await env.open('');
  await rt.receive(pk('LoadAndShowLayoutPacket', { Filename: 'Colours', LayoutName: 'C' }));
  assert.deepEqual(await boxesAt(rt, 4000, 2000), ['rgb(128, 128, 0)', 'rgb(128, 128, 0)'], 'half way in');
  await rt.until(() => rt.states().some((s) => s.LayoutName === 'C' && s.State === 'Shown'), 'Shown');
  assert.deepEqual(await boxes(rt), ['rgb(0, 255, 0)', 'rgb(0, 255, 0)'], 'in');

  await rt.receive(pk('AnimateStoryboardPacket', { LayoutName: 'C', StoryboardName: 'Blue' }));
  assert.deepEqual(await boxesAt(rt, 2000, 1000), ['rgb(0, 128, 128)', 'rgb(0, 128, 128)'], 'half way to blue');
  assert.deepEqual(await boxes(rt), ['rgb(0, 0, 255)', 'rgb(0, 0, 255)'], 'blue');
  await rt.close();
});
