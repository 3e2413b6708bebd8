// XAML layouts in the runtime page: scaling, fonts of the layout folder,
// client packets on XAML elements, and failures shown in the error box.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { runtimeEnv, pk } from './fixtures/runtime/env.mjs';

const NS = 'xmlns="http://schemas.microsoft.com/winfx/2006/xaml/presentation" xmlns:x="http://schemas.microsoft.com/winfx/2006/xaml"';
const FONTS = JSON.parse(fs.readFileSync(new URL('./fixtures/xaml/fonts.json', import.meta.url), 'utf8'));

// The page the host generates for a .xaml file without an HTML file of its name.
const xamlPage = (file) => '<!doctype html>\n<html><head><meta charset="utf-8">\n<script src="/lumora/layout.js"></script>\n' +
  ['values', 'reader', 'elements', 'styles', 'panels', 'text', 'templates', 'shapes', 'controls', 'animation'].map((p) => `<script src="/lumora/xaml/${p}.js"></script>\n`).join('') +
  `<script src="/lumora/xaml/xaml.js" data-xaml="${file}"></script>\n</head><body></body></html>\n`;

const LAYOUTS = {
  Scaled: `<Canvas ${NS} Width="1280" Height="720"><Border x:Name="Box" Canvas.Left="100" Canvas.Top="100" Width="200" Height="100" Background="Red"/></Canvas>`,
  Tall: `<Grid ${NS} x:Name="Root" Width="1280"><Border x:Name="Box" Height="100" VerticalAlignment="Bottom"/></Grid>`,
  Dict: `<ResourceDictionary ${NS}><SolidColorBrush x:Key="A" Color="Red"/></ResourceDictionary>`,
  Broken: `<Grid ${NS}><Border></Grid>`,
  Bound: `<Grid ${NS}><TextBlock x:Name="Name" Text="{Binding Local.Name}"/><TextBlock x:Name="Score" Text="{Binding Globals.Score, StringFormat=N1}"/></Grid>`,
  Mirror: `<Canvas ${NS}>
    <Border x:Name="Src" Width="100" Height="40"><TextBlock x:Name="SrcText" Text="first"/></Border>
    <Rectangle x:Name="Copy" Canvas.Left="200" Width="200" Height="80"><Rectangle.Fill><VisualBrush Visual="{Binding ElementName=Src}"/></Rectangle.Fill></Rectangle>
  </Canvas>`,
  Fonts: `<StackPanel ${NS}>
    <TextBlock x:Name="Brand" FontFamily="Liberation Serif" FontSize="40" Text="Brand text"/>
    <TextBlock x:Name="Woff" FontFamily="MyWoff" FontSize="40" Text="Brand text"/>
    <TextBlock x:Name="Fallback" FontSize="40" Text="Brand text"/>
  </StackPanel>`,
};

let env;
before(async () => {
  env = await runtimeEnv();
  const dir = env.folder;
  for (const [name, xaml] of Object.entries(LAYOUTS)) {
    fs.writeFileSync(path.join(dir, `${name}.xaml`), xaml);
    fs.writeFileSync(path.join(dir, `${name}.html`), xamlPage(`${name}.xaml`));
  }
  // The application's resources, in the folder's root, for a layout in a sub-folder.
  fs.writeFileSync(path.join(dir, 'Styles.xaml'), `<ResourceDictionary ${NS}><SolidColorBrush x:Key="AppAccent" Color="#FF00FF00"/>` +
    '<Style TargetType="Ellipse"><Setter Property="Fill" Value="Yellow"/></Style></ResourceDictionary>');
  fs.mkdirSync(path.join(dir, 'apps'));
  fs.writeFileSync(path.join(dir, 'apps', 'App.xaml'), `<Canvas ${NS}><Border x:Name="Accent" Width="10" Height="10" Background="{StaticResource AppAccent}"/>` +
    '<Ellipse x:Name="Dot" Width="10" Height="10"/></Canvas>');
  fs.writeFileSync(path.join(dir, 'apps', 'App.html'), xamlPage('App.xaml'));
  fs.mkdirSync(path.join(dir, 'fonts'));
  // A file name that says nothing of the family inside.
  fs.copyFileSync('/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf', path.join(dir, 'fonts', 'odd name.ttf'));
  FONTS.forEach((f, i) => fs.copyFileSync(f.file, path.join(dir, 'fonts', `table-${i}.ttf`)));
  const mono = path.join(dir, 'MyWoff.ttf');
  fs.copyFileSync('/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf', mono);
  execFileSync('woff2_compress', [mono], { stdio: 'ignore' });
  fs.rmSync(mono);
  fs.writeFileSync(path.join(dir, 'fonts', 'Cut.ttf'), fs.readFileSync('/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf').subarray(0, 40));
  const files = [];
  const walk = (d, rel = '') => { for (const e of fs.readdirSync(d, { withFileTypes: true })) { if (e.isDirectory()) walk(path.join(d, e.name), rel + e.name + '/'); else files.push({ path: rel + e.name }); } };
  walk(dir);
  env.settings.extra = { files };
});
after(async () => env?.close());

const frame = (rt, fn, arg) => rt.page.evaluate(([src, a]) => {
  const w = document.querySelector('#onair iframe').contentWindow;
  return new Function('w', 'd', 'a', 'return (' + src + ')(w, d, a)')(w, w.document, a);
}, [fn.toString(), arg]);

async function show(file, members = {}, viewport = { width: 1920, height: 1080 }) {
  const rt = await env.open('');
  await rt.page.setViewportSize(viewport);
  await rt.receive(pk('LoadAndShowLayoutPacket', { Filename: file, LayoutName: 'L', ...members }));
  await rt.until(() => rt.states().some((s) => s.LayoutName === 'L' && s.State === 'Shown'), `${file} shown`);
  await frame(rt, (w) => w.tesselXaml.ready);
  return rt;
}

test('a 1280 x 720 layout on a 1920 x 1080 channel is laid out at its size and scaled by 1.5', async () => {
  const rt = await show('Scaled');
  const r = await frame(rt, (w, d) => {
    const b = d.getElementById('Box').getBoundingClientRect();
    return { scale: w.xamlNS.scale, box: [b.x, b.y, b.width, b.height], root: w.tesselXaml.root.box };
  });
  assert.equal(r.scale, 1.5);
  assert.deepEqual(r.box, [150, 150, 300, 150]);
  assert.deepEqual(r.root, { x: 0, y: 0, w: 1280, h: 720 });
  await rt.close();
});

test('a root without Height takes it from the window\'s aspect ratio', async () => {
  const rt = await show('Tall');
  const r = await frame(rt, (w) => ({ root: w.tesselXaml.root.box, box: w.tesselXaml.names.get('Box').box, scale: w.xamlNS.scale }));
  assert.deepEqual([r.root.w, r.root.h, r.scale], [1280, 720, 1.5]);
  assert.equal(r.box.y, 620);
  await rt.close();
});

test('data reaches bound text through Local and Globals', async () => {
  const rt = await show('Bound');
  await rt.receive(pk('SetDataContextPropertyPacket', { LayoutName: 'L', DataContext: '{"Name":"from client"}' }));
  await rt.receive(pk('SetGlobalPacket', { Key: 'Score', Value: '12.345' }));
  await rt.idle();
  const texts = await frame(rt, (w, d) => new Promise((r) => w.requestAnimationFrame(() => r([d.getElementById('Name').textContent, d.getElementById('Score').textContent]))));
  assert.deepEqual(texts, ['from client', '12.3']);
  await rt.close();
});

test('a SetPropertyPacket on an element that a VisualBrush copies changes both', async () => {
  const rt = await show('Mirror');
  await rt.receive(pk('SetPropertyPacket', { LayoutName: 'L', ElementName: 'SrcText', PropertyName: 'Text', Value: 'second' }));
  await rt.idle();
  const texts = await frame(rt, (w, d) => new Promise((r) => w.requestAnimationFrame(() => r([...d.querySelectorAll('[id="SrcText"]')].map((n) => n.textContent)))));
  assert.deepEqual(texts, ['second', 'second']);
  await rt.close();
});

test('fonts of the folder: by their family name, a WOFF2 by its file name, a cut file logged', async () => {
  const rt = await show('Fonts');
  const r = await frame(rt, (w, d) => ({
    brand: d.fonts.check('40px "Liberation Serif"') && [...d.fonts].some((f) => f.family.replace(/"/g, '') === 'Liberation Serif' && f.status === 'loaded'),
    woff: [...d.fonts].some((f) => f.family.replace(/"/g, '') === 'MyWoff' && f.status === 'loaded'),
    widths: ['Brand', 'Woff', 'Fallback'].map((id) => w.tesselXaml.names.get(id).desired.w),
    family: getComputedStyle(d.getElementById('Brand')).fontFamily,
  }));
  assert.equal(r.brand, true);
  assert.equal(r.woff, true);
  assert.equal(new Set(r.widths.map(Math.round)).size, 3, `three fonts give three widths: ${r.widths}`);
  assert.equal(r.family, '"Liberation Serif", "Segoe UI", sans-serif');
  assert.ok(rt.logs('warn').some((l) => /^L: Fonts\.xaml: font fonts\/Cut\.ttf: .+/.test(l)), rt.logs('warn').join('\n'));
  await rt.close();
});

test('the names and OS/2 values read from font files match fontTools', async () => {
  const rt = await show('Fonts');
  const got = await frame(rt, async (w, d, n) => {
    const out = [];
    for (let i = 0; i < n; i++) {
      const buf = await (await w.fetch(`fonts/table-${i}.ttf`)).arrayBuffer();
      out.push(w.xamlNS.sfntInfo(buf));
    }
    return out;
  }, FONTS.length);
  const WIDTHS = ['50%', '62.5%', '75%', '87.5%', '100%', '112.5%', '125%', '150%', '200%'];
  assert.deepEqual(got, FONTS.map((f) => ({ names: f.names, weight: f.weight, stretch: WIDTHS[f.widthClass - 1], italic: f.italic })));
  await rt.close();
});

test('Styles.xaml of the folder\'s root gives a layout in a sub-folder its resources and implicit styles', async () => {
  const rt = await show('apps/App');
  const r = await frame(rt, (w, d) => [getComputedStyle(d.getElementById('Accent')).backgroundColor, getComputedStyle(d.getElementById('Dot')).backgroundColor]);
  assert.deepEqual(r, ['rgb(0, 255, 0)', 'rgb(255, 255, 0)']);
  await rt.close();
});

test('a resource dictionary as the layout and a broken file show the error box and log once', async () => {
  for (const [file, text] of [['Dict', 'this is a resource dictionary, not a layout'], ['Broken', null]]) {
    const rt = await show(file);
    const box = await frame(rt, (w, d) => d.getElementById('xaml-error')?.textContent);
    if (text) assert.equal(box, `${file}.xaml\n${text}`);
    else assert.match(box, new RegExp(`^${file}\\.xaml\\n.+`, 's'));
    const lines = rt.logs('error').filter((l) => l.startsWith(`L: ${file}.xaml: the layout could not be loaded: `));
    assert.equal(lines.length, 1, rt.logs().join('\n'));
    await rt.close();
  }
});
