// Resources, themes, smooth changes, text styles, the catalogue, starter
// scenes, assets and test data.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { designerEnv } from './fixtures/designer/env.mjs';

let env;
let page;
before(async () => {
  env = await designerEnv();
  page = await env.open();
  await page.evaluate(async () => {
    window.d = {};
    for (const n of ['resources', 'textstyles', 'catalog', 'templates', 'testdata', 'assets', 'state', 'scenehtml', 'project']) window.d[n] = await import(`/designer/js/${n}.js`);
  });
});
after(async () => env?.close());

test('resource kinds by value, through var() and by name', async () => {
  const r = await page.evaluate(() => {
    const vars = { '--a': '#00c2ff', '--self': 'var(--self)' };
    return [
      ['--x', 'var(--a)'], ['--self', 'var(--self)'], ['--x', 'var(--nowhere)'], ['--bg', 'url("a.png")'], ['--w', 'calc(2 * 4px)'],
      ['--t', 'calc("a")'], ['--w', '12rem'], ['--n', '1.5'], ['--font-main', '"Inter"'], ['--label', '"Hello"'], ['--c', 'rgb(1, 2, 3)'],
      ['--family', 'Inter'], ['--f', 'Inter, sans-serif'], ['--x', 'solid'],
    ].map(([n, v]) => d.resources.kindOf(n, v, vars));
  });
  assert.deepEqual(r, ['color', 'other', 'other', 'image', 'size', 'other', 'size', 'number', 'font', 'text', 'color', 'font', 'font', 'other']);
});

test('themes and smooth changes rewrite only their rules', async () => {
  const r = await page.evaluate(() => {
    const R = d.resources;
    const base = '/* keep */\n:root {\n  --accent: #00c2ff;\n  --w: 10px;\n  --v: var(--accent);\n}\n@keyframes k { to { opacity: 0 } }\n';
    let t = R.setThemeValue(base, 'dark', '--accent', '#111');
    const themes = R.listThemes(t);
    const list = R.listResources(t);
    const smoothable = list.map((x) => R.canBeSmooth(x));
    let s = R.setSmooth(t, list[0], 0.5);
    s = R.setSmooth(s, list[1], 1);
    const smooth = R.listResources(s).map((x) => x.smooth);
    const moved = R.updateSmoothInitial(s.replace('#00c2ff;', '#ff0000;'), { ...list[0], value: '#ff0000' });
    let off = R.setSmooth(moved, list[0], 0);
    off = R.setSmooth(off, list[1], 0);
    let badTheme = null;
    try { R.addTheme(base, 'a b'); } catch (e) { badTheme = e.message; }
    return { themes, smoothable, s, smooth, moved, off, t, badTheme, emptied: R.setThemeValue(t, 'dark', '--accent', '') };
  });
  assert.deepEqual(r.themes, [{ name: 'dark', values: { '--accent': '#111' } }]);
  assert.deepEqual(r.smoothable, [true, true, false]);
  assert.match(r.s, /@property --accent \{ syntax: '<color>'; inherits: true; initial-value: #00c2ff; \}/);
  assert.match(r.s, /transition: --accent 0\.5s, --w 1s;/);
  assert.deepEqual(r.smooth, [0.5, 1, 0]);
  assert.match(r.moved, /initial-value: #ff0000;/);
  assert.doesNotMatch(r.moved, /initial-value: #00c2ff/);
  // Ending both removes the @property rules and the transition, the rest stays as written.
  assert.equal(r.off, r.t.replace('#00c2ff;', '#ff0000;'));
  assert.ok(r.t.startsWith('/* keep */\n:root {') && r.t.includes('@keyframes k { to { opacity: 0 } }'));
  assert.ok(r.badTheme);
  assert.match(r.emptied, /html\.theme-dark \{\s*\}/);
});

test('names, property kinds and uses of a resource', async () => {
  const r = await page.evaluate(() => {
    const R = d.resources;
    return {
      names: [R.suggestName('color', 'background-color', new Set()), R.suggestName('color', 'color', new Set(['--color', '--color2'])), R.suggestName('other', '', new Set())],
      kinds: ['border-color', 'font-family', 'opacity', 'padding-left', 'display'].map(R.kindsFor),
      resolved: R.resolveVar('var(--a)', { '--a': 'var(--b, 4px)' }),
      uses: R.usesIn({ stylesheet: ':root { --a: red; } .x { color: var(--a); border-color: var(--a-2); }', css: ['.y { fill: var( --a) }'], styles: ['var(--a, blue)'], attrs: [{ 'data-var-a': 'X' }, {}] }, '--a'),
    };
  });
  assert.deepEqual(r.names, ['--background', '--color3', '--value']);
  assert.deepEqual(r.kinds, [['color'], ['font'], ['number', 'size'], ['size'], null]);
  assert.equal(r.resolved, '4px');
  assert.deepEqual(r.uses, { count: 3, data: 1 });
});

test('text styles: only text and custom properties; saving moves the element\'s own', async () => {
  const r = await page.evaluate(() => {
    const T = d.textstyles;
    const sheet = '.title { font-size: 40px; --x: 1; }\n.panel { background: red; font-size: 2px; }\n.empty { }\n.sub { color: red; }\n';
    const node = { id: 'a', tag: 'div', classes: ['sub', 'panel'], style: { 'font-size': '60px', color: 'blue', left: '4px' } };
    return { styles: T.textStyles(sheet).map((c) => c.name), saved: T.applyTextStyle(sheet, node, T.textStyleName('.My title')), name: T.textStyleName('.My title') };
  });
  assert.deepEqual(r.styles, ['title', 'sub']);
  assert.equal(r.name, 'My-title');
  assert.match(r.saved.text, /\.My-title \{ font-size: 60px; color: blue; \}/);
  assert.deepEqual(r.saved.style, { left: '4px' });
  assert.deepEqual(r.saved.classes, ['panel', 'My-title']);
});

test('the catalogue: basic elements, the runtime\'s, then the project\'s redescribing lu-items', async () => {
  env.write('designer/elements.json', JSON.stringify({ elements: [{ tag: 'lu-items', label: 'Our list', description: 'rows of ours' }, { tag: 'x-logo' }, { label: 'no tag' }] }));
  const r = await page.evaluate(async () => {
    const api = (await import('/designer/js/api.js')).api;
    const C = d.catalog;
    const loaded = await C.loadElements('designer/elements.json', { read: api.read });
    const items = C.elementByTag('lu-items');
    const logo = [loaded.runtimeMissing, C.elementByTag('x-logo')?.icon];
    const missing = await C.loadElements('designer/none.json', { read: api.read, fetchRuntime: async () => ({ ok: false }) });
    const text = C.createNode(C.ELEMENTS.find((e) => e.type === 'row').create);
    return {
      loaded: [...loaded], items: [items.label, items.from, items.group], logo,
      missing: [...missing, missing.runtimeMissing, C.ELEMENTS.length],
      tips: [C.describeTag('x-thing'), C.describeTag('img'), C.describeTag('qq')],
      binding: ['data-bind', 'data-class-x', 'data-on-score', 'items', 'data-foo', 'class'].map(C.isBindingAttr),
      row: [text.tag, text.style.gap, text.children.map((c) => c.children[0].text), new Set([text.id, text.children[0].id, text.children[1].id]).size],
    };
  });
  assert.equal(r.loaded.length, 2);
  assert.match(r.loaded[0], /^runtime: \d+$/);
  assert.equal(r.loaded[1], 'project: 3');
  assert.deepEqual(r.items, ['Our list', 'project', 'Project']);
  assert.deepEqual(r.logo, [false, '◇']);
  assert.deepEqual(r.missing, [true, 6]);
  assert.deepEqual(r.tips, ['x-thing: a custom element (of the layout\'s scripts)', 'img: a picture', 'qq']);
  assert.deepEqual(r.binding, [true, true, true, true, false, false]);
  assert.deepEqual(r.row, ['div', '24px', ['First', 'Second'], 3]);
});

test('the six starter scenes generate layouts whose bindings find their sample data', async () => {
  const r = await page.evaluate(() => d.templates.TEMPLATES.map((t) => {
    const tpl = d.templates.templateScene(t.id);
    const scene = { ...d.project.newScene(t.id), body: tpl.body, css: tpl.css, sample: tpl.sample };
    const html = d.scenehtml.generateHtml(scene, { project: d.project.newProject('x', {}), components: {} });
    const binds = [...html.matchAll(/data-bind="([^"]+)"/g)].map((m) => m[1]);
    const data = tpl.sample.local;
    const missing = binds.filter((b) => b.split('.').reduce((v, k) => (v && typeof v === 'object' ? v[k] : undefined), data) === undefined
      && !(data.Rows && b in data.Rows[0]));
    const again = d.templates.templateScene(t.id);
    return { id: t.id, label: t.label, binds: binds.length, missing, newIds: !tpl.body.length || tpl.body[0].id !== again.body[0].id, ins: [...new Set([...html.matchAll(/data-in="([^"]+)"/g)].map((m) => m[1]))] };
  }));
  assert.deepEqual(r.map((x) => x.id), ['empty', 'lower-third', 'score-bug', 'results', 'countdown', 'title']);
  for (const t of r) {
    assert.deepEqual(t.missing, [], t.id);
    assert.ok(t.newIds, t.id);
    if (t.id !== 'empty') assert.ok(t.binds > 0 && t.ins.length > 0, t.id);
  }
  assert.deepEqual(r.find((x) => x.id === 'lower-third').ins, ['wipe-right', 'slide-up']);
});

test('test data: Fill of 3 rows, long texts, empty values, flag codes of the folder', async () => {
  const r = await page.evaluate(() => {
    const D = d.testdata;
    const fill = D.fillRows([{ Rank: 1, Name: 'Anna', Diff: 0.5 }], 3);
    const more = D.fillRows([{ Pos: '1', Nation: 'XYZ', Time: '1:23.41', Points: 100, Team: 'Team 1', Count: 5, Label: 'Heat 1' }], 3, ['images/flags/AUT.svg', 'images/flags/NOR.png', 'images/flags/x.png']);
    const data = { Title: 'Final', Code: 'AUT', Rows: [{ Name: 'A', Rank: 1, Time: '1:02.5' }] };
    const long = D.longTexts(data);
    return { fill, more, clamped: [D.fillRows([], 0).length, D.fillRows([], 9999).length], defaultRow: D.fillRows(null, 1), data, long,
      empty: D.emptyValues([{ Rank: 1, A: 'x' }, { Rank: 2, A: 'y' }, { Rank: 3, A: 'z' }, { Rank: 4, A: 'w' }, { Rank: 5, A: 'v' }]),
      lists: D.listsOf({ Rows: [{ a: 1 }], Left: { Rows: [{ b: 1 }] }, Codes: ['a'] }).map((x) => x.path), count: D.rowCount([1, 2]) };
  });
  assert.deepEqual(r.fill.map((x) => x.Rank), [1, 2, 3]);
  assert.deepEqual(r.fill.map((x) => x.Diff), [null, 0.37, 0.74]);
  assert.equal(new Set(r.fill.map((x) => x.Name)).size, 3);
  assert.ok(!r.fill.some((x) => x.Name === 'Anna'));
  assert.deepEqual(r.more.map((x) => [x.Pos, x.Nation, x.Time, x.Points, x.Count, x.Label]), [
    ['1', 'AUT', '1:23.41', 100, 5, 'Heat 1'], ['2', 'NOR', '1:23.78', 80, 6, 'Heat 2'], ['3', 'AUT', '1:24.15', 60, 7, 'Heat 3']]);
  assert.deepEqual(r.clamped, [1, 500]);
  assert.deepEqual(Object.keys(r.defaultRow[0]), ['Name']);
  assert.equal(r.long, 2);
  assert.equal(r.data.Title, 'Final – a much longer text than expected here');
  assert.equal(r.data.Code, 'AUT');
  assert.ok(r.data.Rows[0].Name.length > 20);
  assert.deepEqual(r.empty.map((x) => x.A), ['x', '', 'z', 'w', '']);
  assert.deepEqual(r.empty.map((x) => x.Rank), [1, 2, 3, 4, 5]);
  assert.deepEqual(r.lists, ['Rows', 'Left.Rows']);
  assert.equal(r.count, 20);
});

test('assets: kinds, upload paths and limits, fonts into the stylesheet once', async () => {
  const r = await page.evaluate(async () => {
    const A = d.assets;
    const written = [];
    const st = d.state.state;
    st.files = [];
    const big = { name: 'huge.mp4', size: 16 * 1024 * 1024 + 1 };
    const paths = await A.uploadFiles([{ name: 'a:b*?.PNG', size: 3 }, { name: 'notes.txt', size: 1 }, big], { write: async (p) => written.push(p) });
    await A.uploadFiles([big], { write: async (p) => written.push(p) });
    const status = d.state.statusLine.text;
    const one = A.withFontFace(':root { --a: 1; }\n', 'fonts/Open_Sans-Bold.woff2', 'styles.css');
    const two = A.withFontFace(one.text, 'fonts/Open_Sans-Bold.woff2', 'styles.css');
    return {
      kinds: ['x/a.JPG', 'v.mxf?x=1', 'f.otf', 's.m4a', 'a.txt', 'noext'].map(A.kindOf), paths, written, status,
      one, same: two.text === one.text, faces: A.fontFaces(one.text), fit: [A.fitSize(1600, 900), A.fitSize(400, 300), A.fitSize(700, 1400)],
    };
  });
  assert.deepEqual(r.kinds, ['image', 'video', 'font', 'audio', null, null]);
  assert.deepEqual(r.paths, ['images/a_b_.PNG']);
  assert.deepEqual(r.written, ['images/a_b_.PNG']);
  assert.equal(r.status, 'huge.mp4 is larger than 16 MB: copy it into the layout folder (videos/) yourself');
  assert.equal(r.one.family, 'Open Sans Bold');
  assert.ok(r.one.text.startsWith('@font-face { font-family: "Open Sans Bold"; src: url("fonts/Open_Sans-Bold.woff2") format("woff2"); font-display: block; }\n:root'));
  assert.ok(r.same);
  assert.deepEqual(r.faces, { 'Open Sans Bold': 'fonts/Open_Sans-Bold.woff2' });
  assert.deepEqual(r.fit, [{ width: 800, height: 450 }, { width: 400, height: 300 }, { width: 300, height: 600 }]);
});

test('the test-data section fills a list of the open scene as one undo step', async () => {
  const r = await page.evaluate(() => {
    const st = d.state;
    const doc = { name: 'T', body: [], sample: { local: { Title: 'X', Rows: [{ Rank: 1, Name: 'Anna', Diff: 0.5 }] } } };
    st.state.scenes.set('T', { doc, path: null, saved: null, oldPath: null });
    st.state.open = { kind: 'scene', name: 'T' };
    const section = document.createElement('section');
    document.body.append(section);
    d.testdata.testDataSection(section, { doc, edit: st.edit, status: st.status });
    const row = section.querySelector('.dz-testdata-list[data-path="Rows"]');
    const shown = row.querySelector('input').value;
    row.querySelector('input').value = '3';
    [...row.querySelectorAll('button')].find((b) => b.textContent === 'Fill').click();
    const filled = st.currentDoc().sample.local.Rows.map((x) => x.Diff);
    const status = st.statusLine.text;
    st.undo();
    return { shown, filled, status, undone: st.currentDoc().sample.local.Rows.length };
  });
  assert.equal(r.shown, '20');
  assert.deepEqual(r.filled, [null, 0.37, 0.74]);
  assert.equal(r.status, 'Rows: 3 rows of test data');
  assert.equal(r.undone, 1);
});

test('an image dropped on an img changes only its src; on the canvas it is a new image of at most 800 x 600', async () => {
  const r = await page.evaluate(() => {
    const st = d.state;
    const img = { id: 'i1', tag: 'img', name: 'Logo', classes: [], style: { width: '10px' }, attrs: { src: 'old.png', 'data-bind': 'Pic', alt: 'x' }, children: [] };
    const doc = { name: 'A', output: 'shows/A.html', body: [img] };
    st.state.scenes.set('A', { doc, path: null, saved: null, oldPath: null });
    st.state.open = { kind: 'scene', name: 'A' };
    d.assets.useAsset({ path: 'images/ä b.png', kind: 'image' }, 'i1');
    const onImg = JSON.parse(JSON.stringify(st.currentDoc().body[0]));
    const added = d.assets.useAsset({ path: 'images/Logo.png', kind: 'image' }, null, { x: 300.4, y: 200 }, { size: { width: 3200, height: 1200 } });
    const sound = d.assets.useAsset({ path: 'sounds/x.mp3', kind: 'audio' }, null);
    const panel = document.createElement('div');
    d.assets.renderAssets(panel, { files: ['images/a.png', 'fonts/F.woff2', 'designer/x.png', 'notes.txt'], onUse: () => {} });
    return { onImg, added, sound, status: st.statusLine.text, heads: [...panel.querySelectorAll('h4')].map((h) => h.textContent), undo: st.state.undo.length };
  });
  assert.deepEqual(r.onImg, { id: 'i1', tag: 'img', name: 'Logo', classes: [], style: { width: '10px' }, attrs: { src: '../images/%C3%A4%20b.png', alt: 'x' }, children: [] });
  assert.equal(r.added.name, 'Logo2');
  assert.deepEqual(r.added.style, { position: 'absolute', left: '300px', top: '200px', width: '800px', height: '300px' });
  assert.equal(r.added.attrs.src, '../images/Logo.png');
  assert.equal(r.sound, null);
  assert.equal(r.status, "Sounds go with a video element or the layout's scripts");
  assert.deepEqual(r.heads, ['Images (1)', 'Fonts (1)']);
});
