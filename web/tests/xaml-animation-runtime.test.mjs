// XAML storyboards in the runtime page: the layout's In storyboard is waited
// for before the layout counts as shown; named storyboards start on packets.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { runtimeEnv, pk } from './fixtures/runtime/env.mjs';

const NS = 'xmlns="http://schemas.microsoft.com/winfx/2006/xaml/presentation" xmlns:x="http://schemas.microsoft.com/winfx/2006/xaml"';
const xamlPage = (file) => '<!doctype html>\n<html><head><meta charset="utf-8">\n<script src="/lumora/layout.js"></script>\n' +
  ['values', 'reader', 'elements', 'controls', 'animation'].map((p) => `<script src="/lumora/xaml/${p}.js"></script>\n`).join('') +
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

let env;
before(async () => {
  env = await runtimeEnv();
  fs.writeFileSync(path.join(env.folder, 'Fade.xaml'), LAYOUT);
  fs.writeFileSync(path.join(env.folder, 'Fade.html'), xamlPage('Fade.xaml'));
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
