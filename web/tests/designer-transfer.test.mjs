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
