// Renames, themes, pasted nodes and file names written into CSS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { designerEnv } from './fixtures/designer/env.mjs';

let env;
let page;
before(async () => {
  env = await designerEnv();
  page = await env.open();
  await page.evaluate(async () => {
    window.tr = await import('/designer/js/transfer.js');
    window.assets = await import('/designer/js/assets.js');
  });
});
after(async () => env?.close());

test('a resource renamed as a whole word; names made unique after their digits', async () => {
  const r = await page.evaluate(() => {
    const to = tr.resourceName(' brand colour');
    return {
      to, text: tr.renameInText(':root { --accent: red; --accent-2: blue; }\n.a { color: var(--accent); border-color: var(--accent-2); }', '--accent', to),
      names: [['Title3', ['Title']], ['Title3', []], ['Box', ['Box', 'Box2']], ['42', []]].map(([n, t]) => tr.uniqueName(n, new Set(t))),
    };
  });
  assert.equal(r.to, '--brand-colour');
  assert.equal(r.text, ':root { --brand-colour: red; --accent-2: blue; }\n.a { color: var(--brand-colour); border-color: var(--accent-2); }');
  assert.deepEqual(r.names, ['Title2', 'Title', 'Box3', 'Element']);
});

test('find and replace in CSS changes values only', async () => {
  const r = await page.evaluate(() => [
    tr.replaceInCss('#fff { color: #fff; background: #FFF url("#fff.png"); }\n@media (x: 1) { #fff:hover { border: 1px solid #fff } }', '#fff', '#000'),
    tr.replaceInCss('/* #fff */ .a:hover { --ink: #fff; }', '#fff', 'white'),
  ]);
  assert.deepEqual(r[0], { css: '#fff { color: #000; background: #000 url("#000.png"); }\n@media (x: 1) { #fff:hover { border: 1px solid #000 } }', count: 4 });
  assert.deepEqual(r[1], { css: '/* #fff */ .a:hover { --ink: white; }', count: 1 });
});

test('pasted and imported nodes: names by the strict rule, new ids, the rest left out and counted', async () => {
  const r = await page.evaluate(() => tr.checkedNodes([
    {
      id: 'same', tag: 'div', name: 'Title3', classes: ['ok', 'bad class', 7], style: { color: 'red', 'background': 'x;y', 'b"ad': '1' },
      attrs: { 'data-bind': 'Name', 'onload="x"': '', 'x y': '1', obj: { a: 1 } },
      children: [{ id: 'same', tag: 'img src=x onerror=alert(1)' }, { id: 'same', text: '<b>as text</b>' }, { tag: 'SPAN' }],
    },
    { id: 'same', component: 'Bar', name: 'Left', overrides: { Firstname: { text: 'A', attrs: { 'on click': 'x' } } } },
  ]));
  const [div, inst] = r.nodes;
  assert.equal(r.left, 10);
  assert.deepEqual([div.tag, div.name, div.classes, div.style, div.attrs], ['div', 'Title3', ['ok'], { color: 'red' }, { 'data-bind': 'Name' }]);
  assert.deepEqual(div.children.map((c) => c.text ?? c.tag), ['<b>as text</b>']);
  assert.deepEqual(inst.overrides, { Firstname: { text: 'A', attrs: {} } });
  const ids = [div.id, inst.id, div.children[0].id];
  assert.equal(new Set(ids).size, 3);
  assert.ok(!ids.includes('same'));
});

test('a theme file: good variables and themes written, the rest left out and counted', async () => {
  const r = await page.evaluate(() => {
    const checked = tr.checkedTheme({
      format: tr.THEME_FORMAT, version: 1,
      resources: { '--accent': '#f00', '--bad name': 'x', accent: 'y', '--esc': 'red}</style><script>x()</script>', '--semi': 'a;b', '--n': 4 },
      themes: { dark: { '--accent': '#111', '--x': '{' }, 'a b': { '--accent': '#222' } },
    });
    return { checked, text: tr.applyTheme(':root {\n  --accent: blue;\n}\n', checked) };
  });
  assert.deepEqual(r.checked, { resources: { '--accent': '#f00', '--n': '4' }, themes: { dark: { '--accent': '#111' } }, left: 6 });
  assert.equal(r.text, ':root {\n  --accent: #f00;\n  --n: 4;\n}\n\nhtml.theme-dark { --accent: #111; }\n');
});

test('a font family or url() from a file name is an escaped CSS string', async () => {
  const r = await page.evaluate(() => {
    const rule = assets.fontFaceRule(assets.familyOf('fonts/My "Best" Font\\x.ttf'), 'fonts/My "Best" Font\\x.ttf', 'ttf');
    const style = document.createElement('style');
    style.textContent = rule + '\n.after { color: red; }';
    document.head.append(style);
    const rules = [...style.sheet.cssRules];
    return { rule, count: rules.length, family: rules[0].style.getPropertyValue('font-family'), next: rules[1]?.selectorText };
  });
  assert.equal(r.rule, '@font-face { font-family: "My \\"Best\\" Font\\\\x"; src: url("fonts/My \\"Best\\" Font\\\\x.ttf") format("truetype"); font-display: block; }');
  assert.equal(r.count, 2, 'the stylesheet goes on after the rule');
  assert.equal(r.family, '"My \\"Best\\" Font\\\\x"');
  assert.equal(r.next, '.after');
});

test('paste into the open scene: Title3 beside Title becomes Title2, components added with checked nodes', async () => {
  const r = await page.evaluate(async () => {
    const st = await import('/designer/js/state.js');
    const pr = await import('/designer/js/project.js');
    const doc = pr.newScene('P');
    doc.body = [{ id: 'a', tag: 'div', name: 'Title', classes: [], style: {}, attrs: {}, children: [] }];
    st.state.scenes.set('P', { doc, path: 'designer/scenes/P.json', saved: null, oldPath: null });
    st.state.open = { kind: 'scene', name: 'P' };
    st.select('a');
    const pasted = await tr.paste({
      format: tr.CLIPBOARD_FORMAT, version: 1,
      nodes: [{ id: 'x', tag: 'div', name: 'Title3', attrs: { 'bad name': '1' }, children: [] }, { id: 'y', component: 'Bar', name: 'Guest' }],
      components: [{ format: 'lumora-designer-component', name: 'Bar', css: '', root: { id: 'r', tag: 'section', attrs: { 'x"y': '1' }, children: [] } }, { format: 'x', name: 'No' }],
    });
    return {
      names: doc.body.map((n) => n.name), status: st.statusLine.text, comps: [...st.state.components.keys()],
      root: st.state.components.get('Bar').doc.root, selected: st.state.selection.main === pasted[1].id, undo: st.state.undo.length,
    };
  });
  assert.deepEqual(r.names, ['Title', 'Title2', 'Guest']);
  assert.equal(r.status, 'Pasted 2 element(s); the components Bar are in this project now (1 name(s) or value(s) left out)');
  assert.deepEqual(r.comps, ['Bar']);
  assert.equal(r.root.tag, 'section');
  assert.deepEqual(r.root.attrs, {});
  assert.notEqual(r.root.id, 'r');
  assert.equal(r.selected, true);
  assert.equal(r.undo, 1);
});

test('renaming a resource and a component over every document, each one undo step', async () => {
  const r = await page.evaluate(async () => {
    const st = await import('/designer/js/state.js');
    const docs = await import('/designer/js/documents.js');
    const { state } = st;
    state.scenes.clear();
    state.components.clear();
    state.stylesheet.text = ':root { --accent: red; --accent-2: blue; }\nhtml.theme-dark { --accent: #111; }';
    state.project = { name: 'P' };
    const card = { format: 'lumora-designer-component', version: 1, name: 'Card', css: '.c { color: var(--accent); }', root: { id: 'r', tag: 'div', name: 'Label', style: { color: 'var(--accent-2)' }, children: [] }, sample: { local: {} } };
    state.components.set('Card', { doc: card, path: 'designer/components/Card.json', saved: 'x', oldPath: null });
    const body = [
      { id: 'a', tag: 'div', name: 'A', style: { background: 'var(--accent)', '--accent': 'green' }, attrs: { 'data-var-accent': 'Colour' }, children: [] },
      { id: 'b', component: 'Card', name: 'B', overrides: { Label: { style: { color: 'var(--accent, red)' } } } },
      { id: 'c', tag: 'div', name: 'C', style: { color: 'var(--accent-2)' }, children: [] },
    ];
    state.scenes.set('S', { doc: { name: 'S', css: 'html.lu-in .x { color: var(--accent) }', body }, path: null, saved: null, oldPath: null });
    state.open = { kind: 'scene', name: 'S' };
    const taken = tr.renameResource('--accent', '--accent-2');
    const takenStatus = st.statusLine.text;
    const to = tr.renameResource('--accent', 'brand colour');
    const renamed = { status: st.statusLine.text, sheet: state.stylesheet.text, css: state.scenes.get('S').doc.css, a: JSON.parse(JSON.stringify(state.scenes.get('S').doc.body[0])), b: state.scenes.get('S').doc.body[1].overrides, card: state.components.get('Card').doc.css };
    st.undo();
    const undone = state.stylesheet.text;
    const comp = tr.renameComponent('Card', 'Big Card!', docs.moveDocument);
    const compState = { status: st.statusLine.text, names: [...state.components.keys()], use: state.scenes.get('S').doc.body[1].component, path: state.components.get('BigCard').path, oldPath: state.components.get('BigCard').oldPath };
    const file = tr.componentsFile('BigCard');
    return { taken, takenStatus, to, renamed, undone, comp, compState, file: file.data.components.map((c) => c.name) };
  });
  assert.equal(r.taken, null);
  assert.equal(r.takenStatus, 'There is a variable --accent-2 already');
  assert.equal(r.to, '--brand-colour');
  assert.equal(r.renamed.sheet, ':root { --brand-colour: red; --accent-2: blue; }\nhtml.theme-dark { --brand-colour: #111; }');
  assert.equal(r.renamed.css, 'html.lu-in .x { color: var(--brand-colour) }');
  assert.equal(r.renamed.card, '.c { color: var(--brand-colour); }');
  assert.deepEqual(r.renamed.a.style, { background: 'var(--brand-colour)', '--brand-colour': 'green' });
  assert.deepEqual(r.renamed.a.attrs, { 'data-var-brand-colour': 'Colour' });
  assert.deepEqual(r.renamed.b, { Label: { style: { color: 'var(--brand-colour, red)' } } });
  assert.equal(r.renamed.status, '--accent is --brand-colour now: in the stylesheet, its themes and 2 element(s). Undo takes it back.');
  assert.match(r.undone, /--accent: red/);
  assert.equal(r.comp, 'BigCard');
  assert.deepEqual(r.compState, { status: 'Component Card is BigCard now (1 use(s)). Save, then Publish the scenes that use it.', names: ['BigCard'], use: 'BigCard', path: 'designer/components/BigCard.json', oldPath: 'designer/components/Card.json' });
  assert.deepEqual(r.file, ['BigCard']);
});

test('components from a file: checked, new ids, replacing asks, one undo step', async () => {
  const r = await page.evaluate(async () => {
    const st = await import('/designer/js/state.js');
    const { state } = st;
    state.components.clear();
    const none = await tr.importComponentsData({ format: 'other' }, 'x.json');
    const noneStatus = st.statusLine.text;
    const added = await tr.importComponentsData({
      format: tr.COMPONENTS_FORMAT, version: 1, components: [
        { format: 'lumora-designer-component', name: 'Bar', root: { id: 'same', tag: 'div', name: 'Bar', attrs: { 'on click': 'x()', 'data-bind': 'Name' }, children: [] } },
        { format: 'lumora-designer-component', name: '../evil', root: { id: 'e', tag: 'div' } },
      ],
    }, 'bars.lucomponent.json');
    const bar = state.components.get('Bar');
    const status = st.statusLine.text;
    st.undo();
    return { none, noneStatus, added, status, root: bar.doc.root, saved: bar.saved, gone: state.components.has('Bar') };
  });
  assert.deepEqual(r.none, []);
  assert.equal(r.noneStatus, 'x.json has no components');
  assert.deepEqual(r.added, ['Bar']);
  assert.equal(r.status, 'Imported: Bar (Save keeps them)');
  assert.notEqual(r.root.id, 'same');
  assert.deepEqual(r.root.attrs, { 'data-bind': 'Name' });
  assert.equal(r.saved, null);
  assert.equal(r.gone, false);
});
