// Binding paths of HTML and XAML layouts (bindings.js) on fixture files.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './harness.mjs';

let env, page;
before(async () => {
  env = await setup();
  page = await env.open('/fixtures/sources.html');
});
after(async () => env?.teardown());

async function paths(file, kind) {
  return page.evaluate(async ([f, k]) => {
    const text = await (await fetch(f)).text();
    const doc = new DOMParser().parseFromString(text, k === 'xaml' ? 'application/xml' : 'text/html');
    return k === 'xaml' ? window.tesselBindings.fromXaml(doc) : window.tesselBindings.fromHtml(doc);
  }, [file, kind]);
}

const fromHtml = (html) => page.evaluate((h) =>
  window.tesselBindings.fromHtml(new DOMParser().parseFromString(h, 'text/html')), html);
const fromXaml = (xml) => page.evaluate((x) =>
  window.tesselBindings.fromXaml(new DOMParser().parseFromString(x, 'application/xml')), xml);

test('HTML layout fixture', async () => {
  assert.deepEqual(await paths('/fixtures/paths-layout.html', 'html'), [
    'Title.Sub', 'Match.Team.Name', 'Match.IsFinished', 'Match.Diff', 'Match.Rank', 'Venue',
    'Nation', 'Color', 'Routes[0].Name', 'Target', 'First', 'Last', 'Rows[].Rank', 'Rows[].Name', 'Names[]',
  ]);
});

test('XAML layout fixture', async () => {
  assert.deepEqual(await paths('/fixtures/paths-layout.xaml', 'xaml'), [
    'Title', 'ShowPoints', 'Rows[].Rank', 'Rows[].Name', 'Heats[].Lane',
    'Match.Home.Name', 'Match.Away.Name', 'Match.Score', 'Player', 'Names[]', 'Shape',
  ]);
});

test('HTML edge cases', async () => {
  const cases = [
    ['<div data-context="Local.Match"><b data-bind="Team.Name"></b></div>', ['Match.Team.Name']],
    ['<b data-show=" !IsFinished"></b><b data-show="Diff&lt;0"></b>', ['IsFinished', 'Diff']],
    ['<b data-bind="Globals.Score"></b><b data-bind="Sources.Results.Value"></b>', []],
    ['<b data-bind="Title"></b><b data-bind="Title.Sub"></b>', ['Title.Sub']],
    ['<b data-bind="Rows"></b><b data-bind="Rows[0].Name"></b>', ['Rows[0].Name']],
    ['<b data-bind="Local"></b><b data-bind="local.A"></b>', ['A']],
    ['<lu-items items="."><template><b data-bind="X"></b></template></lu-items>', ['[].X']],
    ['<div data-context="Team"><lu-items items="Players"><template><b data-bind="Name"></b></template><i data-bind="Coach"></i></lu-items></div>',
      ['Team.Players[].Name', 'Team.Coach']],
    ['<b data-src="{A}/{B|000}.png"></b>', ['A', 'B']],
  ];
  for (const [html, expected] of cases) assert.deepEqual(await fromHtml(html), expected, html);
});

test('XAML edge cases', async () => {
  const ns = 'xmlns="http://schemas.microsoft.com/winfx/2006/xaml/presentation" xmlns:x="http://schemas.microsoft.com/winfx/2006/xaml"';
  const cases = [
    [`<Grid ${ns}><TextBlock Text="{Binding Local.Title}"/></Grid>`, ['Title']],
    [`<Grid ${ns}><TextBlock Text="{Binding (Local.Title)}"/></Grid>`, []],
    [`<Grid ${ns}><TextBlock Text="{Binding Title}"/></Grid>`, []],
    [`<Grid ${ns} x:Name="R"><TextBlock Text="{Binding ElementName=R, Path=DataContext.Local.ShowPoints}"/></Grid>`, ['ShowPoints']],
    [`<Grid ${ns}><TextBlock Text="{Binding RelativeSource={RelativeSource AncestorType=Grid}, Path=DataContext.Local.A}"/></Grid>`, ['A']],
    [`<Grid ${ns}><TextBlock Text="{Binding Path='Local.Q', StringFormat='{}{0:0.0}'}"/></Grid>`, ['Q']],
    [`<Grid ${ns} DataContext="{Binding Local}"><TextBlock Text="{Binding A.B}"/><TextBlock Text="{Binding A}"/></Grid>`, ['A.B']],
    [`<Grid ${ns}><Grid.DataContext><Binding Path="Local.X"/></Grid.DataContext><TextBlock Text="{Binding Local.Y}"/></Grid>`, ['Y']],
    [`<Grid ${ns}><Grid.Resources><DataTemplate x:Key="T"><TextBlock Text="{Binding V}"/><ContentControl ContentTemplate="{StaticResource T}" Content="{Binding Child}"/></DataTemplate></Grid.Resources>` +
      `<ItemsControl ItemsSource="{Binding Local.L}" ItemTemplate="{StaticResource T}"/></Grid>`, ['L[].V', 'L[].Child']],
  ];
  for (const [xml, expected] of cases) assert.deepEqual(await fromXaml(xml), expected, xml);
});
