// The XAML reader and element model, one fixture per case, checked through
// the element tree, its property values and the page's log.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './harness.mjs';
import { openXaml, update, props } from './xaml-support.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => env?.teardown());

const DATA = {
  local: { Rows: [{ Name: 'a' }, { Name: 'b' }, { Name: 'c' }], Person: { lastName: 'Doe' }, Score: 1.5, Nothing: null, Live: true, Level: 1, Five: 5 },
  globals: { Score: 42 },
};

test('attribute names, ignorable namespaces, resources, styles and unsupported types', async () => {
  const { page, ok, warnings } = await openXaml(env, 'reader.xaml');
  assert.equal(ok, true);
  const dump = await page.evaluate(() => window.tesselXaml.dump());
  assert.ok(!dump.includes('DesignOnly'), 'design-time content is skipped');
  const root = await page.evaluate(() => {
    const r = window.tesselXaml.root;
    return { attrs: r.desc.attrs, fontSize: r.get('FontSize'), z: r.get('Panel.ZIndex'), opacity: r.get('Opacity'), width: r.get('Width') };
  });
  assert.deepEqual(Object.keys(root.attrs).sort(), ['FontSize', 'Grid.Row', 'Height', 'Opacity', 'Panel.ZIndex', 'Width'].sort());
  assert.deepEqual([root.fontSize, root.z, root.opacity, root.width], [20, 3, 0.5, 400]);
  const keys = await page.evaluate(() => [...window.tesselXaml.root.scope.entries.keys()]);
  assert.ok(keys.includes('type:ContentControl'), 'an implicit style is keyed by its type');
  assert.deepEqual(await props(page, [
    ['Format', 'Text'], ['Format', 'FontSize'], ['Static', 'Text'], ['Static', 'Tag'], ['Styled', 'FontSize'], ['Styled', 'Foreground'],
    ['Missing', 'Text'], ['Missing', 'Tag'], ['Plain', 'Tag'], ['Derived2', 'Tag'],
  ]), ['{0:0.00}', 48, 'White', 'Black', 30, 'Green', undefined, undefined, 'implicit', undefined]);
  const mixed = await page.evaluate(() => document.getElementById('Mixed').innerHTML);
  assert.equal(mixed, 'Hello <span style="font-weight:700">big</span> <span style="color:rgba(255, 0, 0, 1)">world</span> &lt;b&gt;');
  const w = warnings();
  for (const line of ['reader.xaml: resource Nowhere not found', 'reader.xaml: markup extension {Unknown} is not supported',
    'reader.xaml: InkCanvas is not supported, it is left empty', 'reader.xaml: Button is not supported, it is left empty']) {
    assert.equal(w.filter((x) => x === line).length, 1, line);
  }
});

test('merged dictionaries: lookups into the merging scope, the last merged winning, a cycle cut', async () => {
  const { page, ok, warnings } = await openXaml(env, 'merged.xaml');
  assert.equal(ok, true, 'a cycle of merged dictionaries still finishes loading');
  const brush = (name, prop) => page.evaluate(([n, p]) => {
    const v = window.tesselXaml.names.get(n).get(p);
    return v && v.props ? v.props.Color : v;
  }, [name, prop]);
  assert.equal(await brush('B', 'Background'), '#FF0000FF', 'a style in B finds a resource of the dictionary that merges B');
  assert.equal(await brush('S', 'Background'), '#FFFF0000', 'the merging dictionary\'s own entry comes before its merged ones');
  assert.equal(await brush('S', 'BorderBrush'), '#FF00FF00');
  assert.deepEqual([await brush('C', 'Background'), await brush('C', 'BorderBrush')], ['Red', 'Blue']);
  const w = warnings();
  assert.ok(w.includes('merged.xaml: resource dictionary cycle-a.xaml merges a dictionary that merges it, the cycle is cut'), w.join('\n'));
  assert.ok(w.includes('merged.xaml: resource dictionary no-such-file.xaml could not be loaded: 404 Not Found'), w.join('\n'));
});

test('bindings: paths, any-case keys, sources, fallbacks and formats', async () => {
  const { page } = await openXaml(env, 'bindings.xaml', { data: DATA });
  const texts = await page.evaluate(() => Object.fromEntries(['Global', 'Count', 'Case', 'Fmt', 'Null', 'Gone', 'Index', 'ByName', 'Ancestor',
    'Self', 'NoElement'].map((id) => [id, document.getElementById(id).textContent])));
  assert.deepEqual(texts, { Global: '42', Count: '3', Case: 'Doe', Fmt: '1.50 s', Null: 'empty', Gone: 'fallback', Index: 'b',
    ByName: 'panel-tag', Ancestor: 'panel-tag', Self: 'me', NoElement: 'nobody' });
});

test('triggers follow the data: booleans and numbers as WPF compares them, conditions together', async () => {
  const { page } = await openXaml(env, 'bindings.xaml', { data: DATA });
  const read = () => props(page, [['Trig', 'Foreground'], ['Trig', 'FontSize'], ['Trig', 'Tag']]);
  assert.deepEqual(await read(), ['Red', 40, undefined]);
  await update(page, { local: { ...DATA.local, Live: false, Level: 2 } });
  assert.deepEqual(await read(), ['Black', 12, undefined]);
  await update(page, { local: { ...DATA.local, Person: null } });
  assert.deepEqual(await read(), ['Red', 40, 'live-no-person']);
});

test('content and items: data as text aligned by the content alignment, alternation, no needless regeneration', async () => {
  const { page } = await openXaml(env, 'bindings.xaml', { data: DATA });
  const five = await page.evaluate(() => {
    const el = window.tesselXaml.names.get('Five');
    const t = el.children[0];
    return { type: t.type, text: t.node.textContent, x: t.box.x, w: t.box.w, right: t.box.x + t.box.w };
  });
  assert.equal(five.type, 'TextBlock');
  assert.equal(five.text, '5');
  assert.equal(Math.round(five.right), 100, 'right aligned in the 100 px control');
  assert.ok(five.w < 50);
  const items = () => page.evaluate(() => {
    const panel = window.tesselXaml.names.get('Items').children[0];
    return panel.children.map((c) => ({ index: c.get('ItemsControl.AlternationIndex'), text: c.node.textContent, id: c.id }));
  });
  const first = await items();
  assert.deepEqual(first.map((i) => [i.index, i.text]), [[0, 'a'], [1, 'b'], [0, 'c']]);
  await update(page, { local: JSON.parse(JSON.stringify(DATA.local)) });
  assert.deepEqual((await items()).map((i) => i.id), first.map((i) => i.id), 'an equal list keeps its containers');
  await update(page, { local: { ...DATA.local, Rows: [{ Name: 'z' }] } });
  assert.deepEqual((await items()).map((i) => i.text), ['z']);
});

test('templates: template bindings, a ContentPresenter showing the owner\'s content, template triggers on named parts', async () => {
  const { page } = await openXaml(env, 'templates.xaml', { data: { local: { Title: 'hello', Person: { Name: 'Ada' }, Alert: false } } });
  const read = () => page.evaluate(() => ['One', 'Two'].map((n) => {
    const el = window.tesselXaml.names.get(n);
    const frame = el.children[0];
    return { type: frame.type, text: el.node.textContent, bg: frame.node.style.backgroundColor, pad: frame.get('Padding').l,
      border: frame.get('BorderThickness').l, inner: frame.children[0].type };
  }));
  assert.deepEqual(await read(), [
    { type: 'Border', text: 'hello', bg: 'rgb(255, 0, 0)', pad: 5, border: 0, inner: 'ContentPresenter' },
    { type: 'Border', text: 'Ada', bg: 'rgb(0, 0, 255)', pad: 1, border: 0, inner: 'ContentPresenter' },
  ]);
  const named = await page.evaluate(() => window.tesselXaml.names.get('Frame'));
  assert.equal(named, undefined, 'names inside a template stay in the template');
  await update(page, { local: { Title: 'again', Person: { Name: 'Bea' }, Alert: true } });
  const after = await read();
  assert.deepEqual(after.map((x) => [x.text, x.border]), [['again', 3], ['Bea', 3]]);
});

test('visual brushes copy live, and copies that show each other stop', async () => {
  const { page, warnings } = await openXaml(env, 'visual.xaml', { viewport: { width: 600, height: 300 }, data: { local: { Title: 'hello', Pic: 'javascript:alert(2)' } } });
  const copyText = () => page.evaluate(() => document.getElementById('Mirror').textContent);
  assert.equal(await copyText(), 'hello');
  await update(page, { local: { Title: 'again' } });
  assert.equal(await copyText(), 'again');
  const nested = await page.evaluate(() => ['#A [id="B"]', '#A [id="B"] [id="A"]', '#B [id="A"]', '#B [id="A"] [id="B"]']
    .map((q) => document.querySelectorAll(q).length));
  assert.deepEqual(nested, [1, 0, 1, 0], 'each border shows a copy of the other, and that copy shows no copy back');
  assert.ok(warnings().some((w) => /VisualBrush: copies of [AB] show each other, stopped at the second level/.test(w)), warnings().join('\n'));
});

test('script addresses never reach a picture, a frame or a CSS url()', async () => {
  const { page } = await openXaml(env, 'visual.xaml', { viewport: { width: 600, height: 300 }, data: { local: { Pic: ' javascript:alert(2)' } } });
  const r = await page.evaluate(() => ({
    bad: document.getElementById('BadPic').getAttribute('src'),
    data: document.getElementById('DataPic').getAttribute('src'),
    frame: document.getElementById('BadFrame').getAttribute('src'),
    brush: document.getElementById('BadBrush').style.backgroundImage,
  }));
  assert.deepEqual({ ...r, brush: /url\(/.test(r.brush) }, { bad: null, data: null, frame: null, brush: false });
});

test('a file that is not well-formed shows the error box and logs once', async () => {
  const { page, ok, warnings } = await openXaml(env, 'broken.xaml');
  assert.equal(ok, false);
  const box = await page.evaluate(() => document.getElementById('xaml-error')?.textContent);
  assert.match(box, /^broken\.xaml\n\S*broken\.xaml: error on line 2 at column \d+: .+$/);
  assert.ok(!/This page contains|rendering of the page/.test(box), box);
  assert.equal(warnings().filter((w) => w.startsWith('broken.xaml: the layout could not be loaded: ')).length, 1);
});

test('a resource dictionary is no layout', async () => {
  const { page, ok } = await openXaml(env, 'dictionary-root.xaml');
  assert.equal(ok, false);
  assert.equal(await page.evaluate(() => document.getElementById('xaml-error').textContent),
    'dictionary-root.xaml\nthis is a resource dictionary, not a layout');
});
