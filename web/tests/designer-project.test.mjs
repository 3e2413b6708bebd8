// Find and replace over the project, and the project as a zip through the
// real folder: exported, then unpacked into another folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { designerEnv } from './fixtures/designer/env.mjs';

let env;
let page;
before(async () => {
  env = await designerEnv();
  page = await env.open();
  await page.evaluate(async () => {
    window.fr = await import('/designer/js/findreplace.js');
    window.pkg = await import('/designer/js/package.js');
    window.st = await import('/designer/js/state.js');
    window.api = (await import('/designer/js/api.js')).api;
  });
});
after(async () => env?.close());

const PROJECT = () => ({
  documents: [
    {
      kind: 'scene', name: 'Bar', doc: {
        css: '#fff { color: #fff; } .a { border: 1px solid #FFF; }',
        body: [{ id: 'a', tag: 'div', name: 'Box', style: { color: '#fff', background: '#ffff00' }, attrs: { 'data-bind': 'Fff', 'data-dz-x': '#fff' },
          children: [{ id: 't', text: 'white #fff' }, { id: 'i', component: 'Card', name: 'C', overrides: { Label: { text: '#fff!', style: { color: '#fff' } } } }] }],
      },
    },
    { kind: 'component', name: 'Card', doc: { css: '', root: { id: 'r', tag: 'span', name: 'Label', style: { 'font-family': 'Inter' }, children: [] } } },
  ],
  stylesheet: { path: 'styles.css', text: ':root { --ink: #fff; }\nbody { font-family: Inter; }' },
});

test('find and replace: every place, CSS values only, whole word, case-blind', async () => {
  const r = await page.evaluate((make) => {
    const project = (0, eval)(`(${make})`)();
    const found = fr.findIn(project, '#fff');
    const whole = fr.findIn(project, '#fff', { wholeWord: true });
    const n = fr.replaceIn(project, '#FFF', '#000', { wholeWord: true });
    const used = fr.usedValues((0, eval)(`(${make})`)());
    return {
      total: found.total, places: found.hits.map((h) => `${h.where} › ${h.what} › ${h.value}`), wholeTotal: whole.total, n, project,
      used, vars: fr.variablesWith(':root { --ink: #FFF; --x: 1; }', '#fff'), none: fr.findIn(project, ''),
    };
  }, PROJECT.toString());
  assert.deepEqual(r.places, [
    'Scene Bar › Box › color › #fff', 'Scene Bar › Box › background › #ffff00', 'Scene Bar › Box › white #fff',
    'Scene Bar › C › Label › text › #fff!', 'Scene Bar › C › Label › color › #fff', 'Scene Bar › CSS › 2 in the CSS', 'styles.css › CSS › 1 in the CSS',
  ]);
  assert.equal(r.total, 8);
  assert.equal(r.wholeTotal, 7, '#ffff00 is no whole word');
  assert.equal(r.n, 7);
  const bar = r.project.documents[0].doc;
  assert.equal(bar.css, '#fff { color: #000; } .a { border: 1px solid #000; }');
  assert.deepEqual(bar.body[0].style, { color: '#000', background: '#ffff00' });
  assert.equal(bar.body[0].attrs['data-dz-x'], '#fff');
  assert.equal(bar.body[0].children[1].overrides.Label.text, '#000!');
  assert.equal(r.project.stylesheet.text, ':root { --ink: #000; }\nbody { font-family: Inter; }');
  assert.deepEqual(r.used.colours[0], { value: '#fff', count: 5 });
  assert.deepEqual(r.used.fonts, [{ value: 'Inter', count: 2 }]);
  assert.deepEqual(r.vars, [{ name: '--ink' }]);
  assert.deepEqual(r.none, { hits: [], total: 0 });
});

test('Replace all over the open project is one undo step', async () => {
  const r = await page.evaluate((make) => {
    const p = (0, eval)(`(${make})`)();
    const { state } = st;
    for (const d of p.documents) (d.kind === 'scene' ? state.scenes : state.components).set(d.name, { doc: d.doc, path: null, saved: null, oldPath: null });
    state.project = { name: 'P' };
    state.stylesheet.text = p.stylesheet.text;
    state.open = { kind: 'scene', name: 'Bar' };
    const n = fr.replaceAll('inter', 'Roboto');
    const after = [state.components.get('Card').doc.root.style['font-family'], state.stylesheet.text];
    st.undo();
    return { n, after, status: st.statusLine.text, undone: [state.components.get('Card').doc.root.style['font-family'], state.stylesheet.text] };
  }, PROJECT.toString());
  assert.equal(r.n, 2);
  assert.deepEqual(r.after, ['Roboto', ':root { --ink: #fff; }\nbody { font-family: Roboto; }']);
  assert.equal(r.status, 'Replaced 2 time(s) - Undo takes it back');
  assert.deepEqual(r.undone, ['Inter', ':root { --ink: #fff; }\nbody { font-family: Inter; }']);
});

test('export packs the folder without history, preview and lock; import unpacks what is safe', async () => {
  env.write('scene.html', '<p>hi</p>');
  env.write('images/ä logo.png', 'PNG');
  env.write('designer/history/x.json', '{}');
  env.write('designer/preview/p.html', 'x');
  env.write('designer/lock.json', '{}');
  env.write('designer/project.json', '{"name":"P"}');
  const r = await page.evaluate(async () => {
    const { files } = await api.listing();
    const out = await pkg.exportProject({ files: [...files.map((f) => f.path ?? f), 'gone.txt'], fetchFile: (p) => fetch(api.fileUrl(p)), projectName: 'My/Show', download: false });
    const back = await pkg.readZip(await out.zip.arrayBuffer());
    // The same zip with a few entries that must not be written, and one replaced.
    const extra = await pkg.makeZip([...back.map((e) => ({ name: e.name, bytes: e.name === 'scene.html' ? '<p>new</p>' : e.bytes })),
      { name: '../x.txt', bytes: 'x' }, { name: 'designer/history/y.json', bytes: 'y' }, { name: 'C:/win.txt', bytes: 'w' }, { name: 'big.bin', bytes: new Uint8Array(16 * 1024 * 1024 + 1) }]);
    const file = new File([extra], 'show.luproject.zip');
    const asked = [];
    const written = [];
    const messages = [];
    let reloaded = false;
    const plan = await pkg.importProject(file, {
      folder: 'Show Layouts', existing: ['scene.html'], confirm: async (q) => { asked.push(q); return true; },
      write: async (p, b) => { written.push(p); await api.write(p, b); }, status: (t) => messages.push(t), reload: () => { reloaded = true; },
    });
    await new Promise((res) => setTimeout(res, 800));
    const bad = await pkg.importProject(new File([new Uint8Array([1, 2, 3])], 'junk.zip'), { folder: '', existing: [], confirm: async () => true, write: async () => {}, status: (t) => messages.push(t) });
    return { names: out.list.map((e) => e.name).sort(), fileName: out.fileName, asked, written: written.sort(), messages, reloaded, big: plan.big.map((e) => e.name), bad };
  });
  assert.deepEqual(r.names, ['designer/project.json', 'images/ä logo.png', 'scene.html']);
  assert.equal(r.fileName, 'My_Show.luproject.zip');
  assert.deepEqual(r.written, r.names);
  assert.deepEqual(r.big, ['big.bin']);
  assert.match(r.asked[0], /^show\.luproject\.zip: 3 files into the layout folder Show Layouts\.\n1 file\(s\) are replaced: scene\.html\nLeft out \(larger than 16 MB\): big\.bin\nUnsaved changes/);
  assert.equal(env.read('scene.html'), '<p>new</p>');
  assert.equal(env.read('x.txt'), null);
  assert.ok(r.reloaded);
  assert.ok(r.messages.includes('3 files unpacked: loading the project again'));
  assert.equal(r.messages.at(-1), 'junk.zip: not a zip file');
  assert.equal(r.bad, null);
});

test('Problems: missing parts as errors, unknown variables as warnings, design fixes, sorted', async () => {
  const r = await page.evaluate(async () => {
    const pr = await import('/designer/js/problems.js');
    const doc = {
      output: 'shows/bar.html', css: '.a { background: url("../images/none.png") } .b { color: var(--nothing) }', head: ['<script src="../js/app.js"></script>', '<link href="../x.css">'],
      stylesheets: ['@project', '../other.css'],
      body: [
        { id: 'a', tag: 'img', name: 'Logo', attrs: { src: '../images/LOGO.png' }, style: { padding: '9px 13px', margin: '-8px', color: '#00c2ff' } },
        { id: 'b', tag: 'img', name: 'Logo', attrs: { src: 'missing.png', 'data-bind': 'Sources.Live.Name' }, style: { background: 'url(https://x/y.png)' } },
        { id: 'c', component: 'Card', name: 'Card' },
        { id: 'd', tag: 'lu-items', attrs: { items: 'Sources.Results.Rows' }, children: [{ id: 'e', tag: 'template', children: [{ id: 'f', tag: 'span', name: 'Row' }, { id: 'g', tag: 'span', name: 'Row' }] }] },
        { id: 'h', tag: 'lu-mask', attrs: { src: '../masks/m%04d.png' } },
        { id: 'i', tag: 'div', name: 'Flag', attrs: { 'data-src': '../flags/{Nation}.svg', 'data-var-accent': 'Colour', 'data-var-nope': 'X' } },
        { id: 'j', tag: 'lu-slideshow', name: 'Show', attrs: { folder: '../slides/' } },
      ],
    };
    const context = {
      kind: 'scene', files: ['images/logo.png', 'js/app.js', 'slides/1.png'], components: [], sources: ['Results'],
      stylesheet: { path: 'styles.css', text: ':root { --accent: #00c2ff; --space-unit: 4px; --space-2: calc(var(--space-unit) * 2); --space-3: calc(var(--space-unit) * 3); }' },
    };
    const list = pr.problemsOf(doc, context);
    const counts = pr.countProblems(doc, context);
    const fixed = pr.applyFixes(list);
    return { list: list.map((p) => [p.level, p.text, p.id]), counts, fixed, style: doc.body[0].style };
  });
  assert.deepEqual(r.list, [
    ['error', 'The name Logo is used twice: SetProperty / CallMethod reach the first only', 'b'],
    ['error', 'Logo: the data source Live is not in the app', 'b'],
    ['error', 'Logo: missing.png is not in the layout folder', 'b'],
    ['error', 'The component "Card" is missing', 'c'],
    ['error', 'CSS: ../images/none.png is not in the layout folder', null],
    ['error', 'Head: ../x.css is not in the layout folder', null],
    ['error', 'The stylesheet ../other.css is not in the layout folder', null],
    ['warning', 'Flag: --nope set from the data is no variable of the shared stylesheet', 'i'],
    ['warning', 'Flag: the folder of ../flags/{Nation}.svg is not in the layout folder', 'i'],
    ['warning', 'CSS: var(--nothing) is no variable of the shared stylesheet (no value, no fallback)', null],
    ['design', 'Logo: padding 9px 13px is off the spacing scale', 'a'],
    ['design', 'Logo: margin -8px is off the spacing scale', 'a'],
    ['design', 'Logo: color #00c2ff is the colour of --accent', 'a'],
  ]);
  assert.deepEqual(r.counts, { errors: 7, warnings: 3, all: 10 });
  assert.equal(r.fixed, 3);
  assert.deepEqual(r.style, { padding: 'var(--space-2) var(--space-3)', margin: 'calc(var(--space-2) * -1)', color: 'var(--accent)' });
});

test('rules of the scene as drawn: small text, contrast, safe area, composite-safe colours, outside the frame', async () => {
  const r = await page.evaluate(async () => {
    const pr = await import('/designer/js/problems.js');
    document.body.innerHTML = `<div style="position:absolute;left:0;top:0;width:1920px;height:1080px;background:#000">
      <div id="a" style="position:absolute;left:200px;top:200px;font-size:16px;color:#333">small dark</div>
      <div id="b" style="position:absolute;left:10px;top:500px;font-size:40px;color:#fff;background:rgb(255,255,0)">edge</div>
      <div id="c" style="position:absolute;left:300px;top:300px;font-size:40px;color:#fff;background:#123">fine</div>
      <div id="d" style="position:absolute;left:2000px;top:10px">out</div></div>`;
    const frame = { width: 1920, height: 1080 };
    return ['a', 'b', 'c', 'd'].map((id) => pr.broadcastRules({ id, name: id.toUpperCase() }, document.getElementById(id), frame).map((p) => p.text));
  });
  assert.deepEqual(r[0], ['A: text of 16 px is small for 1080 lines (at least 18 px reads on air)', 'A: the text and its background have a contrast of 1.7:1 (at least 3:1 reads on air)']);
  assert.ok(r[1].includes('B: text outside the graphics safe area'), r[1].join('|'));
  assert.ok(r[1].some((t) => /^B: the background colour rgb\(255, 255, 0\) is beyond composite-safe \(\d+ IRE\)$/.test(t)), r[1].join('|'));
  assert.ok(r[1].some((t) => /contrast of 1\.1:1/.test(t)), r[1].join('|'));
  assert.deepEqual(r[2], []);
  assert.deepEqual(r[3], ['D is outside the frame']);
});

test('a font counts as present when generic, a variable, a face of the stylesheet or really there', async () => {
  const r = await page.evaluate(async () => {
    const pr = await import('/designer/js/problems.js');
    return ['sans-serif', 'var(--font)', '"Brand Face"', 'No Such Font 4711'].map((f) => pr.fontPresent(f, ['brand face']));
  });
  assert.deepEqual(r, [true, true, true, false]);
});
