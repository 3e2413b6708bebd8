// Scenes written as layouts and layouts read back into scenes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { designerEnv, load } from './fixtures/designer/env.mjs';

let env;
let page;
before(async () => {
  env = await designerEnv();
  page = await env.open();
  await load(page);
});
after(async () => env?.close());

const run = (fn, arg) => page.evaluate(fn, arg);

const el = (tag, more = {}) => ({ id: more.id || `e${Math.random().toString(36).slice(2, 8)}`, tag, classes: [], style: {}, attrs: {}, children: [], ...more });
const txt = (text) => ({ id: `t${Math.random().toString(36).slice(2, 8)}`, text });
const scene = (body, more = {}) => ({
  format: 'lumora-designer-scene', version: 1, name: 'Lower', output: 'Lower.html', title: 'Lower', lang: 'en',
  stylesheets: null, head: [], htmlAttrs: { lang: 'en' }, bodyAttrs: {}, css: '', body, sample: { local: {} }, ...more,
});
const project = { format: 'lumora-designer-project', version: 1, name: 'P', width: 1920, height: 1080, stylesheet: 'styles.css' };

test('a hand-written layout keeps its comments, unknown tags and scripts through import and generation', async () => {
  const layout = `<!doctype html>\r\n<html lang="de" class="dark">\r\n<head>\r\n<meta charset="utf-8">\r\n<title>Score</title>\r\n<!-- head note -->\r\n<link rel="stylesheet" href="styles.css">\r\n<script src="/lumora/layout.js"></script>\r\n<script>window.ticks = 0;</script>\r\n<style>\r\n  .x { color: red; }\r\n</style>\r\n</head>\r\n<body class="b">\r\n  <!-- body note -->\r\n  <x-gauge data-bind="Score" level="3"><i>3</i></x-gauge>\r\n  <div id="Box"><script>window.ticks++;</script></div>\r\n</body>\r\n</html>\r\n`;
  const r = await run(({ layout, project }) => {
    const { scene, created } = m.scenehtml.importHtml(layout, { name: 'Score', output: 'Score.html', projectStylesheet: 'styles.css' });
    const out = m.scenehtml.generateHtml(scene, { project, sceneFile: 'designer/scenes/Score.json' });
    const again = m.scenehtml.importHtml(out, { name: 'Score', output: 'Score.html', projectStylesheet: 'styles.css' }).scene;
    return { scene, created: created.length, out, again: m.scenehtml.generateHtml(again, { project, sceneFile: 'designer/scenes/Score.json' }) };
  }, { layout, project });
  assert.equal(r.scene.stylesheets, null, 'the only link is the shared stylesheet');
  assert.deepEqual(r.scene.htmlClasses, ['dark']);
  assert.equal(r.scene.lang, 'de');
  assert.equal(r.scene.title, 'Score');
  assert.equal(r.scene.css, '.x { color: red; }');
  assert.deepEqual(r.scene.head, ['<!-- head note -->', '<script>window.ticks = 0;</script>']);
  assert.equal(r.created, 0);
  for (const part of ['<!-- head note -->', '<!-- body note -->', '<x-gauge data-bind="Score" level="3"><i>3</i></x-gauge>',
    '<script>window.ticks = 0;</script>', '<div id="Box">', '<script>window.ticks++;</script>', '<link rel="stylesheet" href="styles.css">',
    '<meta name="generator" content="Lumora Native Designer">', '<meta name="lumora-size" content="1920x1080">',
    '<!-- Lumora Native Designer: made from designer/scenes/Score.json. Edit it there; saving the scene writes this file again. -->',
    '<html class="dark" lang="de">', '<body class="b">', '<style>\n  .x { color: red; }\n</style>']) {
    assert.ok(r.out.includes(part), `${part} in\n${r.out}`);
  }
  assert.ok(!r.out.includes('\r'));
  assert.equal(r.again, r.out, 'a second round changes nothing');
});

test('inline and indented children, escaping, raw text and void elements', async () => {
  const body = [
    el('span', { children: [txt('Hi & <you>'), el('b', { children: [txt('there')] })] }),
    el('div', { name: 'Outer', children: [el('div', { classes: ['a', 'b'] }), el('div', { style: { left: '10px', top: '' } })] }),
    el('script', { children: [txt('if (a < b && c) x();')] }),
    el('img', { attrs: { src: 'a "b".png', alt: '' } }),
    el('input', { attrs: { disabled: true, hidden: false } }),
  ];
  const out = await run(({ s }) => m.scenehtml.generateHtml(s, {}), { s: scene(body) });
  const lines = out.split('\n');
  const start = lines.indexOf('<body>');
  assert.deepEqual(lines.slice(start, start + 10), [
    '<body>',
    '  <span>Hi &amp; &lt;you&gt;<b>there</b></span>',
    '  <div id="Outer">',
    '    <div class="a b"></div>',
    '    <div style="left: 10px;"></div>',
    '  </div>',
    '  <script>if (a < b && c) x();</script>',
    '  <img src="a &quot;b&quot;.png" alt>',
    '  <input disabled>',
    '</body>',
  ]);
  assert.ok(out.endsWith('</html>\n'));
});

test('stylesheet links and the shared stylesheet read back as null', async () => {
  const r = await run(({ project, base }) => {
    const g = (s, o = {}) => m.scenehtml.generateHtml({ ...base, ...s }, { project, ...o });
    const links = (t) => [...t.matchAll(/<link[^>]*>|<style data-dz-shared>/g)].map((x) => x[0]);
    const back = (t, output) => m.scenehtml.importHtml(t, { name: 'X', output, projectStylesheet: 'styles.css' }).scene.stylesheets;
    const nested = g({ output: 'results/final.html' });
    const two = g({ stylesheets: ['@project', 'https://cdn.example/x.css'] });
    return {
      nested: links(nested), nestedBack: back(nested, 'results/final.html'),
      two: links(two), twoBack: back(two, 'Lower.html'),
      none: links(g({ stylesheets: [] })), noneBack: back(g({ stylesheets: [] }), 'Lower.html'),
      noProject: links(m.scenehtml.generateHtml(base, { project: {} })),
      inline: links(g({}, { inlineStylesheet: true, stylesheetText: 'a{}' })),
      rootRel: back('<link rel="stylesheet" href="/styles.css">', 'Lower.html'),
    };
  }, { project, base: scene([]) });
  assert.deepEqual(r.nested, ['<link rel="stylesheet" href="../styles.css">']);
  assert.equal(r.nestedBack, null);
  assert.deepEqual(r.two, ['<link rel="stylesheet" href="styles.css">', '<link rel="stylesheet" href="https://cdn.example/x.css">']);
  assert.deepEqual(r.twoBack, ['@project', 'https://cdn.example/x.css']);
  assert.deepEqual(r.none, []);
  assert.deepEqual(r.noneBack, []);
  assert.deepEqual(r.noProject, []);
  assert.deepEqual(r.inline, ['<style data-dz-shared>']);
  assert.deepEqual(r.rootRel, ['/styles.css'], 'an address from the root never is the shared one');
});

test('instances: Left_Firstname and Right_Firstname, read back as two instances', async () => {
  const comp = {
    format: 'lumora-designer-component', version: 1, name: 'NameBar', description: '', css: '[data-part="Firstname"] { color: red; }',
    root: el('div', { classes: ['panel'], children: [el('span', { name: 'Firstname', attrs: { 'data-bind': 'Firstname' }, children: [txt('Firstname')] })] }),
    sample: { local: {} },
  };
  const body = [
    { id: 'i1', component: 'NameBar', name: 'Left', style: { left: '10px' } },
    { id: 'i2', component: 'NameBar', name: 'Right', overrides: { Firstname: { text: 'Bob' } } },
    { id: 'i3', component: 'Gone', name: 'Lost' },
  ];
  const r = await run(({ s, comp }) => {
    const components = { NameBar: comp };
    const out = m.scenehtml.generateHtml(s, { components });
    const known = m.scenehtml.importHtml(out, { name: 'X', components: { NameBar: comp } });
    const fresh = m.scenehtml.importHtml(out, { name: 'X', components: {} });
    return { out, known: known.scene, knownCreated: known.created.length, fresh: fresh.scene, created: fresh.created };
  }, { s: scene(body), comp });
  assert.ok(r.out.includes('<div id="Left" class="panel" style="left: 10px;" data-component="NameBar">'), r.out);
  assert.ok(r.out.includes('<span id="Left_Firstname" data-bind="Firstname" data-part="Firstname">Firstname</span>'), r.out);
  assert.ok(r.out.includes('<span id="Right_Firstname" data-bind="Firstname" data-part="Firstname">Bob</span>'), r.out);
  assert.ok(r.out.includes('<!-- component "Gone" is missing -->'));
  assert.ok(r.out.includes('<style data-designer="components">\n/* NameBar */\n[data-part="Firstname"] { color: red; }\n</style>'));
  const inst = r.known.body.filter((n) => n.component);
  assert.deepEqual(inst.map((n) => [n.component, n.name, n.style, n.overrides]), [
    ['NameBar', 'Left', { left: '10px' }, undefined],
    ['NameBar', 'Right', undefined, { Firstname: { text: 'Bob' } }],
  ]);
  assert.equal(r.knownCreated, 0);
  assert.equal(r.known.css, '', 'the component CSS of a known component is not scene CSS');
  assert.deepEqual(r.created.map((c) => c.name), ['NameBar']);
  assert.equal(r.created[0].root.children[0].name, 'Firstname');
  assert.equal(r.created[0].root.style.left, undefined, 'a made component has no place');
  assert.equal(r.fresh.css, '', 'the CSS a layout brings moves onto its elements');
  assert.equal(r.created[0].root.children[0].style.color, 'red');
});

test('components nest at most 8 deep', async () => {
  const out = await run(() => {
    const loop = { name: 'Loop', css: '', root: { id: 'r', tag: 'div', classes: [], style: {}, attrs: {}, children: [{ id: 'x', component: 'Loop' }] } };
    return m.scenehtml.generateHtml({ body: [{ id: 'a', component: 'Loop' }], output: 'a.html' }, { components: { Loop: loop } });
  });
  assert.equal((out.match(/data-component="Loop"/g) || []).length, 8);
  assert.equal((out.match(/<!-- component "Loop" is missing -->/g) || []).length, 1);
});

test('the hold box: placed like the element, a hidden sizer and the moving copy', async () => {
  const node = el('div', {
    name: 'Title', style: { left: '100px', width: '300px', color: 'red' },
    attrs: { 'data-hold-size': '', 'data-bind': 'Title', 'data-in': 'fade', 'data-show': 'Visible' },
    anim: { in: [{ p: 'opacity', keys: [{ t: 0, v: '0' }, { t: 1, v: '1' }] }] },
    children: [txt('Title')],
  });
  const r = await run(({ s }) => {
    const out = m.scenehtml.generateHtml(s, {});
    const back = m.scenehtml.importHtml(out, { name: 'X' }).scene.body;
    return { out, back };
  }, { s: scene([node]) });
  const line = r.out.split('\n').find((l) => l.includes('lu-hold'));
  assert.equal(line, `  <div class="lu-hold" style="display: block; position: relative; left: 100px; width: 300px;" data-show="Visible">`
    + '<div style="color: red; position: static; visibility: hidden; width: 100%; height: 100%; box-sizing: border-box;" data-bind="Title" aria-hidden="true" data-lu-sizer>Title</div>'
    + `<div id="Title" style="color: red; position: absolute; left: 0; top: 0; width: 100%; height: 100%; box-sizing: border-box;" data-bind="Title" data-in="fade" data-kf="${node.id}">Title</div></div>`);
  assert.equal(r.back.length, 1, 'joined back into one element');
  assert.equal(r.back[0].name, 'Title');
  assert.deepEqual(r.back[0].style, { left: '100px', width: '300px', color: 'red' });
  assert.deepEqual(Object.keys(r.back[0].attrs).sort(), ['data-bind', 'data-hold-size', 'data-in', 'data-kf', 'data-show']);
});

test('names that would change the markup are left out; the strict rule for typed names', async () => {
  const bad = ['a b', 'x"y', "q'r", 'on<x', 'g>h', 'p/q', 'k=v', 'tab\tname', 'nul\u0001'];
  const r = await run(({ bad, s }) => {
    const node = s.body[0];
    for (const n of bad) node.attrs[n] = 'v';
    node.attrs['data-ok'] = 'yes';
    s.body.push({ id: 'z', tag: 'img src=x onerror=alert(1)', classes: [], style: {}, attrs: {}, children: [] });
    const out = m.scenehtml.generateHtml(s, {});
    const doc = new DOMParser().parseFromString(out, 'text/html');
    const div = doc.body.querySelector('div');
    const imported = m.scenehtml.importHtml('<html><body><div a"b="1" c<d="2" ok="3"></div></body></html>', { name: 'X' });
    const h = m.html;
    return {
      attrs: [...div.attributes].map((a) => a.name), elements: doc.body.querySelectorAll('*').length,
      importedAttrs: imported.scene.body[0].attrs, left: imported.left,
      attrRule: ['data-x', '_a', 'xlink:href', 'v.1', '1a', 'a b', '-a', 'é'].map(h.isAttributeName),
      tagRule: ['lu-items', 'h1', 'my-el2', 'Div', '1x', 'a_b', 'x-'].map(h.isTagName),
    };
  }, { bad, s: scene([el('div')]) });
  assert.deepEqual(r.attrs, ['data-ok']);
  assert.equal(r.elements, 1, 'no element came in through a name');
  assert.deepEqual(r.importedAttrs, { ok: '3' });
  assert.deepEqual(r.left, ['the attribute "a\\"b" of <div>', 'the attribute "c<d" of <div>']);
  assert.deepEqual(r.attrRule, [true, true, true, true, false, false, false, false]);
  assert.deepEqual(r.tagRule, [true, true, true, false, false, false, true]);
});

test('text runs: white space kept beside text, dropped between elements; template content', async () => {
  const r = await run(() => m.scenehtml.importHtml(`<body><p>Hello <b>big</b> world</p>
    <div>
      <span>a</span>
    </div><lu-items items="Rows"><template><div data-bind="Name">N</div></template></lu-items><textarea>  x  </textarea></body>`, { name: 'X' }).scene);
  const [p, div, items, area] = r.body;
  assert.deepEqual(p.children.map((c) => c.text ?? c.tag), ['Hello ', 'b', ' world']);
  assert.deepEqual(div.children.map((c) => c.tag), ['span']);
  assert.equal(items.children[0].tag, 'template');
  assert.equal(items.children[0].children[0].attrs['data-bind'], 'Name');
  assert.deepEqual(area.children.map((c) => c.text), ['  x  ']);
  assert.deepEqual(r.sample.local, { Rows: [{ Name: 'N 1' }, { Name: 'N 2' }, { Name: 'N 3' }, { Name: 'N 4' }] });
});

test('sample data from the bindings', async () => {
  const r = await run(() => m.scenehtml.importHtml(`<body>
    <div data-context="Team"><span data-bind="Name">Eagles</span><span data-show="Leading == true"></span></div>
    <span data-bind="Local.Title"></span><span data-bind="Globals.Clock">x</span>
    <img data-src="flags/{Nation[.svg]}"><span data-class-hot="Temp == 'high'"></span>
    <lu-ticker items="News"></lu-ticker></body>`, { name: 'X', files: [{ path: 'flags/AUT.png' }, { path: 'flags/BEL.svg' }, { path: 'flags/GER.svg' }] }).scene.sample.local);
  assert.deepEqual(r, {
    Team: { Name: 'Eagles', Leading: true }, Title: 'Title', Nation: 'BEL', Temp: 'high',
    News: ['The first news of the ticker', 'A second, longer one, to see how it runs', 'The third'],
  });
});

test('relative addresses between files of the folder', async () => {
  const r = await run(() => ({
    rel: [['results/final.html', 'styles.css'], ['a.html', 'styles.css'], ['a/b/c.html', 'a/x/s.css'], ['x.html', 'my folder/s.css']]
      .map(([a, b]) => m.resolve.relativeUrl(a, b)),
    res: [['results/final.html', '../styles.css'], ['a.html', './img/x.png'], ['a.html', '../up.css'], ['a.html', 'http://x/y'], ['a/b.html', 'my%20f/x.css?v=1']]
      .map(([a, b]) => m.resolve.resolveRelative(a, b)),
  }));
  assert.deepEqual(r.rel, ['../styles.css', 'styles.css', '../x/s.css', 'my%20folder/s.css']);
  assert.deepEqual(r.res, ['styles.css', 'img/x.png', null, null, 'a/my f/x.css']);
});
