// CSS text changed in place, and a layout's CSS moved onto its elements.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { designerEnv } from './fixtures/designer/env.mjs';

let env;
let page;
before(async () => {
  env = await designerEnv();
  page = await env.open();
  await page.evaluate(async () => { window.css = await import('/designer/js/css.js'); window.sh = await import('/designer/js/scenehtml.js'); });
});
after(async () => env?.close());

const SHEET = `/* brand */
:root {
  --accent: #00c2ff; /* the blue */
  --text: #fff
}

@keyframes pulse { from { opacity: 0; } to { opacity: 1; } }
.title { font-size: 40px; }
`;

test('variables and rules change in place, every other byte as written', async () => {
  const r = await page.evaluate((sheet) => ({
    accent: css.setVariable(sheet, '--accent', '#ff0000'),
    added: css.setVariable(sheet, '--accent-2', 'red'),
    noRoot: css.setVariable('.a { color: red; }\n', '--accent', 'blue'),
    removed: css.removeVariable(sheet, '--accent'),
    rule: css.setRule(sheet, '.title', { 'font-size': '48px', color: 'var(--accent)' }),
    newRule: css.setRule(sheet, '.sub', { color: 'red' }),
    dropped: css.setRule(sheet, '.title', null),
    vars: css.variableMap(sheet),
    described: css.describeStylesheet(sheet + '.panel .x, .lu-in .y {}\n'),
    decls: css.parseDeclarations('color: red; background: url("a;b.png"); /* x */ COLOR: blue; --Mine: 1; empty: ;'),
    split: css.splitTop('a, b(c, d), "e, f", g', ','),
  }), SHEET);
  assert.equal(r.accent, SHEET.replace('--accent: #00c2ff;', '--accent: #ff0000;'));
  assert.equal(r.added, SHEET.replace('--text: #fff\n', '--text: #fff;\n  --accent-2: red;\n'));
  assert.equal(r.noRoot, ':root {\n  --accent: blue;\n}\n\n.a { color: red; }\n');
  assert.equal(r.removed, SHEET.replace('\n  --accent: #00c2ff;', ''));
  assert.equal(r.rule, SHEET.replace('.title { font-size: 40px; }', '.title { font-size: 48px; color: var(--accent); }'));
  assert.equal(r.newRule, SHEET.trimEnd() + '\n\n.sub { color: red; }\n');
  assert.equal(r.dropped, SHEET.replace('.title { font-size: 40px; }\n', ''));
  assert.deepEqual(r.vars, { '--accent': '#00c2ff', '--text': '#fff' });
  assert.deepEqual(r.described.classes, [{ name: 'title', declarations: { 'font-size': '40px' } }]);
  assert.deepEqual(r.described.otherClasses, ['panel', 'x', 'y']);
  assert.deepEqual(r.decls, { background: 'url("a;b.png")', color: 'blue', '--Mine': '1' });
  assert.deepEqual(r.split, ['a', ' b(c, d)', ' "e, f"', ' g']);
});

test('specificity', async () => {
  const r = await page.evaluate(() => ['#a', '.a.b', 'div p', '[x] a:hover', ':where(#a) b', ':not(#a, .b) i', ':is(.a, #b)', '*', 'p::before']
    .map(css.specificity));
  assert.deepEqual(r, [1000000, 2000, 2, 2001, 1, 1000001, 1000000, 0, 2]);
});

test('a layout\'s CSS moves onto its elements as the cascade applies it', async () => {
  const layout = `<!doctype html><html><head><style>
/* the title */
.title { color: red; }
.title:hover { text-decoration: underline; }
html.lu-in .title { opacity: 1; }
.tip { color: red; }
.tip:hover { color: pink; }
.own { color: red; }
.strong { color: green !important; }
.both, body { margin: 0; }
.later { top: 1px; }
#Name.later { top: 2px; }
.flag { color: red; background: blue; }
.flag.on { color: green; }
@media (max-width: 10px) { .title { color: black; } }
</style></head><body>
<div class="title">T</div>
<div class="tip">P</div>
<div class="own" style="color: blue">O</div>
<div class="strong" style="color: blue">S</div>
<div class="both">B</div>
<p id="Name" class="later">L</p>
<span class="flag" data-class-on="x"></span><span class="on"></span>
<lu-items items="Rows"><template><div class="title">R</div></template></lu-items>
</body></html>`;
  const r = await page.evaluate((layout) => {
    const { scene } = sh.importHtml(layout, { name: 'X' });
    const styles = [];
    const walk = (nodes) => { for (const n of nodes) if (n.tag) { styles.push([n.tag, n.classes.join(' '), n.style]); walk(n.children); } };
    walk(scene.body);
    return { css: scene.css, styles };
  }, layout);
  assert.deepEqual(r.styles, [
    ['div', 'title', { color: 'red' }],
    ['div', 'tip', {}],
    ['div', 'own', { color: 'blue' }],
    ['div', 'strong', { color: 'green !important' }],
    ['div', 'both', { margin: '0' }],
    ['p', 'later', { top: '2px' }],
    ['span', 'flag', { background: 'blue' }],
    ['span', 'on', {}],
    ['lu-items', '', {}],
    ['template', '', {}],
    ['div', 'title', { color: 'red' }],
  ]);
  assert.equal(r.css, `.title:hover { text-decoration: underline; }
html.lu-in .title { opacity: 1; }
.tip { color: red; }
.tip:hover { color: pink; }
body { margin: 0; }
.flag { color: red; }
.flag.on { color: green; }
@media (max-width: 10px) { .title { color: black; } }`);
});

test('with the shared stylesheet first, a stronger shared rule keeps its element', async () => {
  const r = await page.evaluate(() => {
    const { scene } = sh.importHtml('<html><head><style>.a { color: red; } .b { color: red; }</style></head><body><i class="a b"></i><u class="b"></u></body></html>',
      { name: 'X', sharedCss: '.a.b { color: blue; }' });
    return { css: scene.css, styles: scene.body.map((n) => n.style) };
  });
  assert.deepEqual(r.styles, [{}, { color: 'red' }]);
  assert.equal(r.css, '');
});

test('the spacing scale: 9px, 13px and 20px on a 4px unit', async () => {
  const r = await page.evaluate(async () => {
    const sp = await import('/designer/js/spacing.js');
    const text = sp.makeScale('/* mine */\n.a { color: red; }\n', 4);
    const scale = sp.spacingScale(text);
    return {
      text, steps: scale.steps.map((s) => `${s.name}=${s.px}`),
      values: [9, 13, 20, 4, 64, 0.4].map((px) => sp.spacingValue(scale, px)),
      px: ['12px', 'var(--x, 6px)', 'calc(var(--space-unit) * 3)', 'calc(2px + 3px)', '1em', 'var(--nope)'].map((v) => sp.toPx(v, { '--space-unit': '4px' })),
      removed: sp.removeScale(text),
      suggest: [sp.suggestUnit({ 8: 5, 16: 2, 4: 3 }), sp.suggestUnit({ 6: 3, 12: 1, 5: 1 }), sp.suggestUnit({ 10: 2, 3: 1 })],
    };
  });
  assert.equal(r.text.split('\n')[1], '  --space-unit: 4px;');
  assert.ok(r.text.endsWith('/* mine */\n.a { color: red; }\n'));
  assert.deepEqual(r.steps, ['--space-1=4', '--space-2=8', '--space-3=12', '--space-4=16', '--space-6=24', '--space-8=32', '--space-12=48', '--space-16=64']);
  assert.deepEqual(r.values, ['var(--space-2)', 'var(--space-3)', '20px', 'var(--space-1)', 'var(--space-16)', '0px']);
  assert.deepEqual(r.px.map((v) => (Number.isNaN(v) ? 'NaN' : v)), [12, 6, 12, 5, 'NaN', 'NaN']);
  assert.equal(r.removed, ':root {\n}\n\n/* mine */\n.a { color: red; }\n');
  assert.deepEqual(r.suggest, [8, 6, 5]);
});

test('styled text: unsafe schemes in any case or spelling, on* attributes and the listed elements go; the rest stays', async () => {
  const r = await page.evaluate(async () => {
    const rt = await import('/designer/js/richtext.js');
    const urls = ['javascript:alert(1)', 'JaVaScRiPt:x', ' java\u0000script:x', 'java\tscript:x', '\u0001data:text/html,x', 'VBScript:x', 'https://x/y', 'img/a.png', 'datafile.png']
      .map(rt.unsafeUrl);
    const dirty = '<span data-bind="Name" onclick="x()" class="hi">N</span><a href=" JAVASCRIPT:x">a</a><img src="data:image/png,x" onerror="y()">'
      + '<script>bad()</script><svg><a href="x"></a></svg><b style="color: red">B</b>';
    const cleaned = rt.safeHtml(dirty);
    const nodes = rt.nodesFromRich(dirty + '<font color="#f00">F</font><span>plain</span><i id="x">I</i>');
    const brief = (n) => (n.text !== undefined ? n.text : [n.tag, n.classes, n.style, n.attrs, n.children.map(brief)]);
    return {
      urls, cleaned, nodes: nodes.map(brief),
      candidates: [
        { tag: 'div', children: [{ text: 'a' }, { tag: 'b', children: [{ text: 'b' }] }] },
        { tag: 'div', children: [{ tag: 'script', children: [] }] },
        { tag: 'lu-clock', children: [] },
        { tag: 'p', children: [{ tag: 'div', children: [] }] },
      ].map(rt.isRichCandidate),
    };
  });
  assert.deepEqual(r.urls, [true, true, true, true, true, true, false, false, false]);
  assert.equal(r.cleaned, '<span data-bind="Name" class="hi">N</span><a>a</a><img><b style="color: red">B</b>');
  assert.deepEqual(r.nodes, [
    ['span', ['hi'], {}, { 'data-bind': 'Name' }, ['N']],
    ['a', [], {}, {}, ['a']],
    ['img', [], {}, {}, []],
    ['b', [], { color: 'red' }, {}, ['B']],
    ['span', [], { color: '#f00' }, {}, ['F']],
    'plain',
    ['i', [], {}, {}, ['I']],
  ]);
  assert.deepEqual(r.candidates, [true, false, false, false]);
});

test('broadcast rules: composite-safe colours, contrast and small text', async () => {
  const r = await page.evaluate(async () => {
    const p = await import('/designer/js/problems.js');
    return {
      ire: [[255, 255, 255], [0, 0, 0], [255, 255, 0], [0, 0, 255], [255, 0, 0], [128, 128, 128]].map(p.compositeExcess),
      contrast: [[[255, 255, 255], [0, 0, 0]], [[255, 255, 255], [255, 255, 255]], [[0, 194, 255], [10, 18, 36]]].map(([a, b]) => +p.contrast(a, b).toFixed(2)),
      small: [p.smallText('Title', 16, 1080), p.smallText('Title', 18, 1080), p.smallText('Name', 11.6, 720)],
    };
  });
  assert.deepEqual(r.ire, [null, null, 133, -33, -33, null]);
  assert.deepEqual(r.contrast, [21, 1, 9.03]);
  assert.deepEqual(r.small, ['Title: text of 16 px is small for 1080 lines (at least 18 px reads on air)', null,
    'Name: text of 12 px is small for 720 lines (at least 12 px reads on air)']);
});

test('effects: soft wipe, filter functions at rest, flips', async () => {
  const r = await page.evaluate(async () => {
    const fx = await import('/designer/js/effects.js');
    const wipe = fx.softWipe('right', 20, 50);
    return {
      wipe, back: fx.readSoftWipe(wipe),
      cases: [['left', 20, 50], ['up', 0, 100], ['down', 50, 30]].map(([d, s, v]) => [fx.softWipe(d, s, v)['mask-position'], fx.readSoftWipe(fx.softWipe(d, s, v))]),
      rest: fx.setFilterFunction('blur(2px) brightness(140%) drop-shadow(0px 6px 12px rgba(0, 0, 0, 0.6))', 'brightness', 100),
      set: fx.setFilterFunction('drop-shadow(0px 0px 16px red)', 'saturate', 150),
      fraction: fx.filterValue('brightness(1.2) contrast(80%)', 'brightness'),
      flips: [fx.flip('1.5', 'x'), fx.flip('150% 150%', 'x'), fx.flip('-1.5 1.5', 'x'), fx.flip('', 'y')],
    };
  });
  assert.deepEqual(r.wipe, {
    'mask-image': 'linear-gradient(to right, #000 40%, transparent 60%)', 'mask-size': '200% 100%',
    'mask-repeat': 'no-repeat', 'mask-position': '50% 0%',
  });
  assert.deepEqual(r.back, { direction: 'right', soft: 20, reveal: 50 });
  assert.deepEqual(r.cases, [
    ['50% 0%', { direction: 'left', soft: 20, reveal: 50 }],
    ['0% 100%', { direction: 'up', soft: 0, reveal: 100 }],
    ['0% 90%', { direction: 'down', soft: 50, reveal: 30 }],
  ]);
  assert.equal(r.rest, 'blur(2px) drop-shadow(0px 6px 12px rgba(0, 0, 0, 0.6))');
  assert.equal(r.set, 'drop-shadow(0px 0px 16px red) saturate(150%)');
  assert.equal(r.fraction, 120);
  assert.deepEqual(r.flips, ['-1.5 1.5', '-1.5 1.5', '1.5 1.5', '1 -1']);
});

test('a scene\'s in preset and named effect, played in the page by the classes the runtime sets', async () => {
  const r = await page.evaluate(async () => {
    const html = sh.generateHtml({
      name: 'A', output: 'A.html', stylesheets: [], body: [
        { id: 'a', tag: 'div', name: 'T', classes: [], style: {}, attrs: { 'data-in': 'slide-up', 'data-on-go': 'pulse', 'data-out': 'nope' }, children: [{ id: 'b', text: 'x' }] },
      ],
    }, {});
    const block = /<style data-designer="animations">\n([\s\S]*?)\n<\/style>/.exec(html)[1];
    const frame = document.createElement('iframe');
    document.body.append(frame);
    frame.srcdoc = html.replace('<script src="/lumora/layout.js"></script>', '');
    await new Promise((res) => { frame.onload = res; });
    const d = frame.contentDocument;
    const t = d.getElementById('T');
    const before = { opacity: getComputedStyle(t).opacity, transform: getComputedStyle(t).transform };
    d.documentElement.classList.add('lu-in');
    const anims = t.getAnimations().map((a) => [a.animationName, a.effect.getTiming().duration, getComputedStyle(t).animationTimingFunction]);
    d.documentElement.classList.add('lu-anim-go');
    const named = t.getAnimations().map((a) => a.animationName);
    frame.remove();
    return { block, before, anims, named };
  });
  assert.deepEqual(r.block.split('\n'), [
    'html:not(.lu-in):not(.lu-out) [data-in="slide-up"] { opacity: 0; transform: translateY(40px); }',
    'html.lu-in [data-in="slide-up"] { animation: dz-in-slide-up var(--in-dur, 0.5s) var(--in-ease, cubic-bezier(0.2, 0.8, 0.2, 1)) var(--in-delay, 0s) both; }',
    '@keyframes dz-in-slide-up { from { opacity: 0; transform: translateY(40px); } }',
    '[data-on-go="pulse"].lu-anim-go.lu-anim-go, :root.lu-anim-go [data-on-go="pulse"] { animation: dz-fx-pulse var(--on-go-dur, 0.6s) var(--on-go-ease, ease-in-out) var(--on-go-delay, 0s) both; }',
    '@keyframes dz-fx-pulse { 50% { transform: scale(1.08); } }',
  ]);
  assert.deepEqual(r.before, { opacity: '0', transform: 'matrix(1, 0, 0, 1, 0, 40)' });
  assert.deepEqual(r.anims, [['dz-in-slide-up', 500, 'cubic-bezier(0.2, 0.8, 0.2, 1)']]);
  assert.deepEqual(r.named, ['dz-fx-pulse']);
});

test('keyframe tracks: registered properties, a single key held, a row starting with its row', async () => {
  const r = await page.evaluate(async () => {
    const kf = await import('/designer/js/keyframes.js');
    const one = { in: [{ p: 'opacity', keys: [{ t: 0.4, v: 0.5 }] }] };
    const moves = { in: [{ p: 'x', keys: [{ t: 0, v: -60, e: 'overshoot' }, { t: 0.5, v: 0, e: 'hold' }] }], 'on-change': [{ p: 'scale', keys: [{ t: 0, v: 1 }, { t: 0.2, v: 1.2 }] }] };
    const css = kf.keyframesCss([{ key: 'n1', anim: one, row: false }, { key: 'n2', anim: moves, row: true }]);
    // Played in a page: the single key holds from its time on.
    const html = sh.generateHtml({ name: 'A', output: 'A.html', stylesheets: [], body: [
      { id: 'k1', tag: 'div', name: 'T', classes: [], style: {}, attrs: {}, anim: one, children: [{ id: 't', text: 'x' }] },
    ] }, {});
    const frame = document.createElement('iframe');
    document.body.append(frame);
    frame.srcdoc = html.replace('<script src="/lumora/layout.js"></script>', '');
    await new Promise((res) => { frame.onload = res; });
    const d = frame.contentDocument;
    d.documentElement.classList.add('lu-in');
    const [a] = d.getElementById('T').getAnimations();
    a.pause();
    a.currentTime = 1000;
    const held = getComputedStyle(d.getElementById('T')).opacity;
    frame.remove();
    return { css: css.split('\n'), held, kf: html.includes('data-kf="k1"') };
  });
  assert.deepEqual(r.css, [
    "@property --kf-x { syntax: '<length>'; inherits: false; initial-value: 0px; }",
    "@property --kf-scale { syntax: '<number>'; inherits: false; initial-value: 1; }",
    '@keyframes kf-n1-in-0 { 0% { opacity: 0.5; animation-timing-function: cubic-bezier(0.2, 0.8, 0.2, 1); } 100% { opacity: 0.5; animation-timing-function: cubic-bezier(0.2, 0.8, 0.2, 1); } }',
    'html.lu-in [data-kf="n1"] { animation: kf-n1-in-0 0.001s linear 0.4s both; }',
    'html:not(.lu-in):not(.lu-out) [data-kf="n1"] { opacity: 0.5; }',
    '[data-kf="n2"] { transform: translate(var(--kf-x, 0px), var(--kf-y, 0px)) scale(var(--kf-scale, 1)); }',
    '@keyframes kf-n2-in-0 { 0% { --kf-x: -60px; animation-timing-function: cubic-bezier(0.34, 1.56, 0.64, 1); } 100% { --kf-x: 0px; animation-timing-function: step-end; } }',
    '.lu-row-in[data-kf="n2"], .lu-row-in [data-kf="n2"] { animation: kf-n2-in-0 0.5s linear calc(0s + var(--lu-delay, 0s)) both; }',
    '@keyframes kf-n2-on_change-0 { 0% { --kf-scale: 1; animation-timing-function: cubic-bezier(0.2, 0.8, 0.2, 1); } 100% { --kf-scale: 1.2; animation-timing-function: cubic-bezier(0.2, 0.8, 0.2, 1); } }',
    'html.lu-anim-change [data-kf="n2"], html [data-kf="n2"].lu-anim-change { animation: kf-n2-on_change-0 0.2s linear 0s both; }',
  ]);
  assert.equal(r.held, '0.5');
  assert.equal(r.kf, true);
});

test('the bar-texts pack at 50 fps on a box with three parts', async () => {
  const r = await page.evaluate(async () => {
    const st = await import('/designer/js/state.js');
    const packs = await import('/designer/js/packs.js');
    const el = (id, children = []) => ({ id, tag: 'div', classes: [], style: {}, attrs: {}, children });
    const box = el('box', [el('p1'), el('p2'), el('p3'), { id: 's', tag: 'script', children: [] }]);
    st.state.project = { fps: 50 };
    st.state.scenes.set('Packs', { doc: { name: 'Packs', body: [box] }, path: null, saved: null, oldPath: null });
    st.state.open = { kind: 'scene', name: 'Packs' };
    packs.applyPack('box', 'bar-texts');
    const doc = st.currentDoc();
    const b = doc.body[0];
    return {
      box: [b.attrs['data-in'], b.style['--in-delay'], b.attrs['data-out'], b.style['--out-delay']],
      parts: b.children.slice(0, 3).map((p) => [p.attrs['data-in'], p.style['--in-delay'], p.attrs['data-out'], p.style['--out-delay'] ?? null]),
      status: st.statusLine.text,
    };
  });
  assert.deepEqual(r.box, ['wipe-right', undefined, 'wipe-right', '0.12s']);
  assert.deepEqual(r.parts, [
    ['slide-left', '0.12s', 'slide-left', '0.08s'],
    ['slide-left', '0.18s', 'slide-left', '0.04s'],
    ['slide-left', '0.24s', 'slide-left', null],
  ]);
  assert.equal(r.status, 'The bar wipes in, then its texts slide in - ▶ In / Out plays it, Undo takes it back');
});

test('an imported layout\'s in and out animations become keyframe tracks; the rest stays CSS', async () => {
  const layout = `<html><head><style>
#Bar { clip-path: inset(0 0 0 0); color: red; }
html.lu-in #Bar { animation: bar-in 0.5s ease 0.2s both, glow 2s infinite; }
html.lu-in #Name { animation: name-in 400ms cubic-bezier(0.2,0.8,0.2,1) both; opacity: 1; }
html.lu-out #Name { animation: name-out 0.3s ease-in both; }
html.lu-in #Logo { animation: logo 1s linear both; }
@keyframes bar-in { from { clip-path: inset(0 100% 0 0); } to { clip-path: inset(0 0 0 0); } }
@keyframes name-in { 0% { opacity: 0; translate: -60px; letter-spacing: 4px; } 50% { opacity: 0; translate: -30px 10px; letter-spacing: 0.05em; animation-timing-function: step-end; } 100% { opacity: 1; translate: 0; letter-spacing: 0em; } }
@keyframes name-out { to { opacity: 0; } }
@keyframes glow { 50% { filter: brightness(1.4); } }
@keyframes logo { from { transform: rotate(0); } to { transform: rotate(90deg); } }
</style></head><body><div id="Bar" style="clip-path: inset(0 0 0 0)">B</div><span id="Name">N</span><img id="Logo" src="x.png"></body></html>`;
  const r = await page.evaluate((layout) => {
    const { scene } = sh.importHtml(layout, { name: 'X' });
    const by = Object.fromEntries(scene.body.map((n) => [n.name, n]));
    return { css: scene.css, bar: by.Bar.anim, barStyle: by.Bar.style, name: by.Name.anim, logo: by.Logo.anim || null };
  }, layout);
  assert.deepEqual(r.bar, {
    in: [{ p: 'wipe', dir: 'right', keys: [{ t: 0.2, v: 0, e: 'ease-in-out' }, { t: 0.7, v: 100, e: 'ease-in-out' }] }],
    inCss: ['glow 2s infinite'],
  });
  assert.equal(r.barStyle['clip-path'], undefined, 'the wipe replaces the element\'s own clip-path');
  assert.equal(r.barStyle.color, 'red');
  assert.deepEqual(r.name.in, [
    { p: 'opacity', keys: [{ t: 0.2, v: 0, e: 'hold' }, { t: 0.4, v: 1, e: 'smooth' }] },
    { p: 'x', keys: [{ t: 0, v: -60, e: 'smooth' }, { t: 0.2, v: -30, e: 'hold' }, { t: 0.4, v: 0, e: 'smooth' }] },
    { p: 'y', keys: [{ t: 0, v: 0, e: 'smooth' }, { t: 0.2, v: 10, e: 'hold' }, { t: 0.4, v: 0, e: 'smooth' }] },
    { p: 'spacing', keys: [{ t: 0, v: 0.1, e: 'smooth' }, { t: 0.2, v: 0.05, e: 'hold' }, { t: 0.4, v: 0, e: 'smooth' }] },
  ]);
  // A keyframes with one end only keeps its CSS form in its own rule.
  assert.equal(r.name.out, undefined);
  assert.equal(r.name.outCss, undefined);
  assert.equal(r.logo, null);
  assert.doesNotMatch(r.css, /bar-in|name-in|html\.lu-in #Name/);
  assert.match(r.css, /html\.lu-in #Logo \{ animation: logo 1s linear both; \}/);
  assert.match(r.css, /@keyframes glow/);
  assert.match(r.css, /@keyframes name-out/);
  assert.match(r.css, /html\.lu-out #Name/);
});
