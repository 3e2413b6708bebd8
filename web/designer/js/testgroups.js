// The checks page's self-check groups: the designer's functions on fixed
// inputs, each result compared with the JSON it must give.
import { stepNumber } from './numberwheel.js';
import { parseDeclarations, scanRules, setVariable, removeVariable, variableMap, specificity } from './css.js';
import { kindOf, listResources, setThemeValue, listThemes, resolveVar } from './resources.js';
import { spacingScale, makeScale, nearestStep, spacingValue, toPx, suggestUnit } from './spacing.js';
import { parseAnimation, simplify, easeCss, kindsOf } from './keyframes.js';
import { isMaskAttr, isVideoClip, withClip, luMaskFrames } from './masks.js';
import { generateHtml, importHtml, usedComponents, sampleFromBindings, MAX_DEPTH } from './scenehtml.js';
import { arrangement, unionOf } from './placing.js';
import { patternOf, findIn, replaceIn } from './findreplace.js';
import { rankItems } from './palette.js';
import { renumber, repeatSelection } from './commands.js';
import { compositeExcess, contrast, designRules, minTextPx } from './problems.js';
import { animClass, nameKey, animationCss, namedCss, EFFECTS } from './animations.js';
import { PACKS, partsOf, applyPack } from './packs.js';
import { state, edit, undo, redo, select } from './state.js';
import { makeZip, readZip, importable, crc32 } from './package.js';
import { fitSize } from './assets.js';

const el = (tag, name, more = {}) => ({ id: `${tag}-${name}`, tag, name, classes: [], attrs: {}, style: {}, children: [], ...more });
const txt = (id, text) => ({ id, text });
const scene = (body, more = {}) => ({
  format: 'lumora-designer-scene', version: 1, name: 'T', output: 'T.html', title: 'T', lang: 'en', stylesheets: null,
  head: [], htmlAttrs: {}, bodyAttrs: {}, css: '', body, sample: { local: {} }, ...more,
});
const bodyOf = (html) => new DOMParser().parseFromString(html, 'text/html').body;
const tessel = () => window.tessel;

// Whether a module has grown past its stand-in: every named export is there.
async function moduleWith(path, names) {
  try {
    const m = await import(path);
    return names.every((n) => n in m) ? m : null;
  } catch { return null; }
}

// A scene of one document in the designer's state, for commands that edit it.
function openScene(body) {
  state.project = { format: 'lumora-designer-project', version: 1, name: 'T', width: 1920, height: 1080, fps: 50, stylesheet: 'styles.css' };
  state.stylesheet = { path: 'styles.css', text: '', saved: '', published: '' };
  state.scenes = new Map([['T', { doc: scene(body), path: 'designer/scenes/T.json', saved: null, oldPath: null }]]);
  state.components = new Map();
  state.open = { kind: 'scene', name: 'T' };
  state.undo = [];
  state.redo = [];
  state.lastEdit = null;
  return state.scenes.get('T');
}

export const GROUPS = [
  {
    name: 'number wheel',
    run(check) {
      check('tenths after the point', stepNumber('0.15', 2, 1), { value: '0.25', caret: 2 });
      check('tens inside a unit', stepNumber('120px', 1, 1), { value: '130px', caret: 1 });
      check('last digit at the end, down', stepNumber('10', 2, -1), { value: '9', caret: 1 });
      check('the number at the cursor, not the first', stepNumber('10px 20px', 6, 1), { value: '10px 21px', caret: 6 });
      check('a step that makes the number longer keeps the distance to its end', stepNumber('99px', 1, 1), { value: '100px', caret: 2 });
      check('below zero keeps the sign', stepNumber('-0.5', 4, 1), { value: '-0.4', caret: 4 });
      check('no number', stepNumber('auto', 2, 1), null);
    },
  },
  {
    name: 'formats',
    run(check) {
      const f = tessel().format;
      const t = tessel().time;
      check('no format', f(12.5, ''), '12.5');
      check('parts in turn', [f('anna maria-lu', 'capitalize'), f(' x ', 'trim|upper'), f('[img:flags/AUT.png]', 'match:\\[img:([^\\]]+)\\]')],
        ['Anna Maria-Lu', 'X', 'flags/AUT.png']);
      check('numbers', [f(1234.5, '#,##0.00'), f(-2, '+0.0'), f(2, '+0.0'), f('0,25', '0%'), f(0.5, '#.#'), f(-3, '0;(0)'), f('x', '0.0')],
        ['1,234.50', '-2.0', '+2.0', '25%', '.5', '(3)', 'x']);
      check('count of a list and with a condition', [f([{ A: 1 }, { A: 2 }], 'count'), f({ $values: [{ A: 1 }, { A: 2 }] }, 'count:A > 1'), f(null, 'count')],
        ['2', '1', '0']);
      check('house time letters', [t.formatVarnel(303000, 'hh:MM:SS'), t.formatVarnel(83400, 'mM:SS.f'), t.formatVarnel(83400, 'HH:MM:SS')],
        ['05:03', '1:23.4', '00:01:23']);
      check('duration letters', [f(3723.5, 'time:[h:]mm:ss'), f(59.9, 'time:[h:]mm:ss'), f(-61, 'time:m:ss')], ['1:02:03', '00:59', '-1:01']);
      check('clock letters', f('2026-01-01T12:05:09Z', 'date:yyyy-MM-dd'), '2026-01-01');
      check('a text template', f('Anna', '"Hello {0}!"'), 'Hello Anna!');
    },
  },
  {
    name: 'stylesheet',
    run(check) {
      check('declarations, the later wins', parseDeclarations('color: red; COLOR: blue; --Accent: #fff; bad'), { color: 'blue', '--Accent': '#fff' });
      check('a semicolon inside url() stays', parseDeclarations('background: url("a;b.png"); top: 0'), { background: 'url("a;b.png")', top: '0' });
      const css = ':root { --a: 1px; }\n.title { color: red; }\n';
      check('rules in order', scanRules(css).map((r) => r.selector), [':root', '.title']);
      check('a variable set', variableMap(setVariable(css, '--b', '2px')), { '--a': '1px', '--b': '2px' });
      check('a variable removed', variableMap(removeVariable(css, '--a')), {});
      check('specificity', [specificity('#x .y div'), specificity(':where(#x) p'), specificity('a:not(.b)')], [1001001, 1, 1001]);
    },
  },
  {
    name: 'resources',
    run(check) {
      const vars = { '--accent': '#ff0000', '--pad': '12px', '--brand': 'var(--accent)' };
      check('kinds', ['--accent', '--pad', '--brand'].map((n) => kindOf(n, vars[n], vars)), ['color', 'size', 'color']);
      check('fonts and pictures', [kindOf('--font-title', '"Inter", sans-serif'), kindOf('--logo', 'url(logo.png)'), kindOf('--n', '2')], ['font', 'image', 'number']);
      check('a loop of variables', kindOf('--a', 'var(--b)', { '--a': 'var(--b)', '--b': 'var(--a)' }), 'other');
      check('the resources of :root', listResources(':root { --a: 4px; --b: red; }').map((r) => [r.name, r.kind]), [['--a', 'size'], ['--b', 'color']]);
      const themed = setThemeValue(':root { --bg: black; }\n', 'night', '--bg', 'navy');
      check('a theme value', listThemes(themed).map((t) => t.name), ['night']);
      check('a variable resolved', resolveVar('var(--brand)', vars), '#ff0000');
    },
  },
  {
    name: 'spacing',
    run(check) {
      const scale = spacingScale(makeScale(':root { }\n', 8));
      check('the scale', scale.steps.map((s) => [s.name, s.px]), [['--space-1', 8], ['--space-2', 16], ['--space-3', 24], ['--space-4', 32],
        ['--space-6', 48], ['--space-8', 64], ['--space-12', 96], ['--space-16', 128]]);
      check('the nearest step', nearestStep(scale, 30).name, '--space-4');
      check('near a step: the variable', spacingValue(scale, 17), 'var(--space-2)');
      check('off the scale: px', spacingValue(scale, 40), '40px');
      check('px of calc()', toPx('calc(var(--u) * 3)', { '--u': '4px' }), 12);
      check('the unit most spacings fit', suggestUnit({ 16: 3, 24: 2, 10: 1 }), 8);
    },
  },
  {
    name: 'cascade',
    run(check) {
      const html = '<!doctype html><html><head><style>.card { color: red; } #Box.card { color: blue; } div { padding: 4px; }</style></head>' +
        '<body><div id="Box" class="card" style="padding: 8px">x</div></body></html>';
      const { scene: s } = importHtml(html, { name: 'T', output: 'T.html' });
      const box = s.body.find((n) => n.tag === 'div');
      check('the winning rule and the element\'s own style', { color: box.style.color, padding: box.style.padding }, { color: 'blue', padding: '8px' });
      // A class the layout's own script sets is a state: what its rule changes stays CSS.
      for (const script of ["bar.classList.add('in')", 'bar.classList.toggle("in", on)', "bar.className += ' in'", "$(bar).addClass('wide in')", "bar.setAttribute('class', bar.className + ' in')"]) {
        const { scene: lt } = importHtml('<!doctype html><html><head><style>.bar { left: 10px; transform: translateX(-140%); } .bar.in { transform: none; }</style></head>' +
          `<body><div id="bar" class="bar">x</div><script>${script}</script></body></html>`, { name: 'T', output: 'T.html' });
        check(`a run-time class: ${script}`, [lt.body[0].style, lt.css], [{ left: '10px' }, '.bar { transform: translateX(-140%); } .bar.in { transform: none; }']);
      }
    },
  },
  {
    name: 'keyframes',
    run(check) {
      check('an animation shorthand', parseAnimation('slide 0.5s ease-out 200ms both'), { name: 'slide', dur: 0.5, delay: 0.2, ease: 'ease-out', once: true });
      check('endless is not once', parseAnimation('spin 2s linear infinite').once, false);
      check('two names are no animation', parseAnimation('a b 1s'), null);
      check('repeats at the ends dropped', simplify([{ t: 0, v: 0 }, { t: 5, v: 0 }, { t: 10, v: 1 }, { t: 15, v: 1 }]), [{ t: 5, v: 0 }, { t: 10, v: 1 }]);
      check('kinds with keys', kindsOf({ in: [{ p: 'opacity', keys: [{ t: 0, v: 0 }] }], out: [], 'on-flash': [{ p: 'x', keys: [{ t: 0, v: 1 }] }] }), ['in', 'on-flash']);
      check('linear stays linear', easeCss('linear'), 'linear');
    },
  },
  {
    name: 'masks',
    run(check) {
      check('mask attributes', [isMaskAttr('data-mask'), isMaskAttr('data-bind')], [true, false]);
      check('a video clip', [isVideoClip('clips/wipe.webm?x=1'), isVideoClip('wipe.png')], [true, false]);
      check('a clip chosen', withClip({ id: 'x' }, 'clips/w.webm'), { id: 'x', 'data-mask': 'clips/w.webm', 'data-mask-play': 'in out' });
      check('no clip removes them', withClip({ 'data-mask': 'a', 'data-mask-play': 'in', title: 't' }, ''), { title: 't' });
      const seq = luMaskFrames({ src: 'w/%04d.png', frames: '10', first: '1' });
      check('a picture sequence', [seq.frames, seq.sequence(0), seq.sequence(9)], [10, 'w/0001.png', 'w/0010.png']);
      check('a sprite sheet', (({ frames, columns, rows, cells }) => ({ frames, columns, rows, cells }))(luMaskFrames({ src: 's.png', frames: 12, columns: 5 })),
        { frames: 12, columns: 5, rows: 3, cells: 12 });
    },
  },
  {
    name: 'components',
    run(check) {
      const comp = {
        format: 'lumora-designer-component', version: 1, name: 'Card', css: '.card { color: red; }',
        root: el('div', 'Card', { classes: ['card'], children: [el('span', 'Title', { children: [txt('t1', 'Name')] })] }),
      };
      const inst = { id: 'i1', component: 'Card', name: 'Left', overrides: { Title: { text: 'Anna' } } };
      const out = generateHtml(scene([inst]), { components: { Card: comp } });
      const b = bodyOf(out);
      check('an instance written', [b.firstElementChild.getAttribute('data-component'), b.firstElementChild.id, b.querySelector('span').id, b.querySelector('span').textContent],
        ['Card', 'Left', 'Left_Title', 'Anna']);
      check('its component CSS goes along', out.includes('<style data-designer="components">'), true);
      check('used components', [...usedComponents([inst], { Card: comp })], ['Card']);
      const back = importHtml(out, { name: 'T', output: 'T.html', components: { Card: comp } });
      check('read back as the instance', back.scene.body.filter((n) => n.component).map((n) => ({ component: n.component, name: n.name, overrides: n.overrides })),
        [{ component: 'Card', name: 'Left', overrides: { Title: { text: 'Anna' } } }]);
      const fresh = importHtml(out, { name: 'T', output: 'T.html', components: {} });
      check('an unknown component is made', fresh.created.map((c) => c.name), ['Card']);
      const two = importHtml('<body><div id="A" data-component="P"><span id="A_T">One</span></div><div id="B" data-component="P"><span id="B_T">Two</span></div></body>',
        { name: 'T', output: 'T.html', components: {} });
      check('a later instance of a component made by the import keeps its own text', two.scene.body.filter((n) => n.component).map((n) => n.overrides ?? null),
        [null, { T: { text: 'Two' } }]);
      const loop = { name: 'Loop', root: el('div', 'Loop', { children: [{ id: 'i3', component: 'Loop', name: 'Inner' }] }) };
      const nested = bodyOf(generateHtml(scene([{ id: 'i2', component: 'Loop', name: 'Outer' }]), { components: { Loop: loop } })).querySelectorAll('[data-component]').length;
      check('a component holding itself is written only so deep', nested >= 1 && nested <= MAX_DEPTH + 1, true);
    },
  },
  {
    name: 'layers',
    async run(check) {
      const tree = await moduleWith('./tree.js', ['renderTree', 'searchTextOf', 'LAYER_KINDS']);
      if (!tree) return { unavailable: 'the layer tree (tree.js)' };
      const node = el('div', 'Score', { classes: ['panel'], attrs: { 'data-bind': 'Home.Score', 'data-context': 'Match' }, children: [txt('t', 'Goals')] });
      const text = String(tree.searchTextOf(node)).toLowerCase();
      check('a layer is found by its name, tag, class, binding, context and text',
        ['score', 'div', 'panel', 'home.score', 'match', 'goals'].filter((w) => !text.includes(w)), []);
      check('the filter kinds', tree.LAYER_KINDS.map((k) => k.label ?? k),
        ['All', 'Text', 'Images', 'Videos', 'Bound to data', 'Animated', 'Components', 'Hidden or locked']);
      return null;
    },
  },
  {
    name: 'stacks',
    run(check) {
      const r = (x, y, w, h) => ({ x, y, width: w, height: h });
      check('side by side: a row', arrangement([r(0, 0, 100, 50), r(120, 10, 100, 50), r(240, 0, 100, 50)]), { row: true, gap: 20, align: 'flex-start' });
      check('one below the other: a column', arrangement([r(0, 0, 200, 40), r(50, 60, 100, 40)]), { row: false, gap: 20, align: 'center' });
      check('overlapping boxes: no gap below 0', arrangement([r(0, 0, 100, 100), r(50, 120, 100, 100)]).gap, 20);
      check('the union', unionOf([r(10, 10, 10, 10), r(30, 5, 10, 10)]), { x: 10, y: 5, width: 30, height: 15 });
    },
  },
  {
    name: 'search',
    run(check) {
      check('whole words only', 'gap gap-2 agap'.match(patternOf('gap', true)), ['gap']);
      check('no case and no pattern characters', 'A.b a.B axb'.match(patternOf('a.b')), ['A.b', 'a.B']);
      const project = {
        documents: [{ kind: 'scene', name: 'S', doc: scene([el('div', 'Box', { style: { color: '#ff0000' }, children: [txt('t', 'Red #FF0000')] })], { css: '.x { color: #ff0000; }' }) }],
        stylesheet: { path: 'styles.css', text: ':root { --red: #ff0000; }' },
      };
      const found = findIn(project, '#ff0000');
      check('every place with a count', [found.total, found.hits.map((h) => `${h.where} | ${h.what}`)],
        [4, ['Scene S | Box › color', 'Scene S | Box', 'Scene S | CSS', 'styles.css | CSS']]);
    },
  },
  {
    name: 'scenes',
    run(check) {
      const out = generateHtml(scene([el('div', 'Box', { style: { left: '10px' }, children: [txt('t', 'A & B')] })], { title: 'Card <1>' }),
        { project: { width: 1920, height: 1080, stylesheet: 'styles.css' }, sceneFile: 'designer/scenes/T.json' });
      const doc = new DOMParser().parseFromString(out, 'text/html');
      check('the head', [doc.title, doc.querySelector('meta[name="lumora-size"]').content, doc.querySelector('link[rel="stylesheet"]').getAttribute('href'),
        !!doc.querySelector('script[src="/lumora/layout.js"]')], ['Card <1>', '1920x1080', 'styles.css', true]);
      check('the body', doc.body.innerHTML.trim(), '<div id="Box" style="left: 10px;">A &amp; B</div>');
      check('the source named in a comment', /<!-- .*made from designer\/scenes\/T\.json/.test(out), true);
      const again = importHtml(out, { name: 'T', output: 'T.html', projectStylesheet: 'styles.css' });
      check('generated again it is the same', generateHtml(again.scene, { project: { width: 1920, height: 1080, stylesheet: 'styles.css' }, sceneFile: 'designer/scenes/T.json' }), out);
    },
  },
  {
    name: 'palette',
    run(check) {
      const items = [
        { label: 'Add Text', group: 'Elements' }, { label: 'Save', action: true }, { label: 'Open Lower third', hint: 'scene' },
        { label: 'Text style', hint: 'Properties', action: true },
      ];
      check('all words in the label first', rankItems(items, 'text').map((i) => i.label), ['Text style', 'Add Text']);
      check('words in the hint count', rankItems(items, 'scene').map((i) => i.label), ['Open Lower third']);
      check('nothing typed: the first 40', rankItems(Array.from({ length: 50 }, (_, i) => ({ label: `x${i}` })), '').length, 40);
    },
  },
  {
    name: 'lists',
    run(check) {
      const list = el('lu-items', 'Results', {
        attrs: { items: 'Results' },
        children: [el('template', 'Row', { children: [
          el('span', 'Rank', { attrs: { 'data-bind': 'Rank' } }), el('span', 'Name', { attrs: { 'data-bind': 'Name' }, children: [txt('n', 'Anna')] }),
          el('span', 'Nation', { attrs: { 'data-bind': 'Nation' } }),
        ] })],
      });
      const rows = sampleFromBindings([list], {}).Results;
      check('four rows varied', rows, [
        { Rank: '1', Name: 'Anna 1', Nation: 'Nation' }, { Rank: '2', Name: 'Anna 2', Nation: 'Nation' },
        { Rank: '3', Name: 'Anna 3', Nation: 'Nation' }, { Rank: '4', Name: 'Anna 4', Nation: 'Nation' },
      ]);
      check('show and hide set true', sampleFromBindings([el('div', 'X', { attrs: { 'data-show': 'Diff < 0', 'data-hide': '!Done' } })], {}), { Diff: true, Done: true });
    },
  },
  {
    name: 'ticker',
    run(check) {
      const t = el('lu-ticker', 'News', { attrs: { items: 'News.Items' } });
      check('three texts without a row', sampleFromBindings([t], {}), { News: { Items: ['The first news of the ticker', 'A second, longer one, to see how it runs', 'The third'] } });
    },
  },
  {
    name: 'timeline',
    async run(check) {
      const tl = await moduleWith('./timeline.js', ['initTimeline', 'timelineKind', 'animatedIds', 'animates', 'classDelayAfter']);
      if (!tl) return { unavailable: 'the timeline (timeline.js)' };
      check('a class delay moved', [tl.classDelayAfter(0.1, 0.2), tl.classDelayAfter(0.2, -0.5), tl.classDelayAfter(0.3333, 0.0001)], [0.3, 0, 0.333]);
      const kf = await moduleWith('./kfpanel.js', ['keyframesSection', 'BEZIERS', 'bezierOf', 'bezierText']);
      if (kf) {
        check('an easing as its curve and back', kf.bezierText(kf.bezierOf('cubic-bezier(0.25, 0.1, 0.25, 1)')), 'cubic-bezier(0.25, 0.1, 0.25, 1)');
        check('a hold has no curve', kf.bezierOf('hold'), null);
      }
      return null;
    },
  },
  {
    name: 'finisher queue',
    async run(check) {
      const list = el('lu-items', 'Finish', {
        attrs: { items: 'Finishers', 'items-mode': 'queue', 'items-visible': '6', 'items-pin': '3' },
        children: [el('template', 'Row', { children: [el('span', 'Name', { attrs: { 'data-bind': 'Name' } })] })],
      });
      const rows = sampleFromBindings([list], {}).Finishers;
      check('queue rows sampled like any list', rows.map((r) => r.Name), ['Name 1', 'Name 2', 'Name 3', 'Name 4']);
      const out = generateHtml(scene([list]), {});
      const b = bodyOf(out).querySelector('lu-items');
      check('its queue settings written', ['items-mode', 'items-visible', 'items-pin'].map((a) => b.getAttribute(a)), ['queue', '6', '3']);
    },
  },
  {
    name: 'slots',
    async run(check) {
      check('the slot number replaced', [renumber('Passing0Panel', 0, 3), renumber('Row1', 1, 12), renumber('Row10', 1, 2), renumber('Title', 0, 2)],
        ['Passing3Panel', 'Row12', null, null]);
      const entry = openScene([el('div', 'Passing0Panel', { style: { position: 'absolute', left: '100px', top: '50px', width: '200px', height: '40px' } })]);
      select('div-Passing0Panel');
      await repeatSelection({ count: 3, row: false, gap: 8, numbered: true });
      const holder = entry.doc.body[0];
      check('numbered copies in a new column where the element was', [holder.name, holder.style.position, holder.style.left, holder.style.gap,
        (holder.children || []).map((n) => n.name)], ['Column', 'absolute', '100px', '8px', ['Passing0Panel', 'Passing1Panel', 'Passing2Panel']]);
      check('the copies are placed by the column', holder.children.map((n) => n.style.position ?? null), [null, null, null]);
    },
  },
  {
    name: 'broadcast',
    run(check) {
      check('composite-safe colours', [compositeExcess([255, 255, 255]), compositeExcess([128, 128, 128]), compositeExcess([255, 255, 0]), compositeExcess([0, 0, 255])],
        [null, null, 133, -33]);
      check('contrast of black on white', Math.round(contrast([0, 0, 0], [255, 255, 255]) * 10) / 10, 21);
      check('the smallest text for 1080 lines', minTextPx(1080), 18);
    },
  },
  {
    name: 'animations',
    run(check) {
      const css = animationCss({ in: new Set(['fade']), out: new Set(['fade']), named: new Map() });
      check('in CSS under html.lu-in with its timing', /html\.lu-in[^{]*\[data-in="?fade"?\]/.test(css) && css.includes('var(--in-dur, 0.5s)'), true);
      check('out CSS under html.lu-out', /html\.lu-out[^{]*\[data-out="?fade"?\]/.test(css) && css.includes('var(--out-dur, 0.3s)'), true);
    },
  },
  {
    name: 'named animations',
    run(check) {
      check('the class of a name', [animClass('Flash'), animClass('Score Up!'), animClass('Tor')], ['lu-anim-flash', 'lu-anim-score-up-', 'lu-anim-tor']);
      check('the attribute key', [nameKey('Flash'), nameKey('Größe 2')], ['flash', 'gr-e-2']);
      const effect = Object.keys(EFFECTS)[0];
      const css = namedCss(new Map([['flash', effect]]));
      check('the effect rule is doubled and its keyframes follow', [css.includes('.lu-anim-flash.lu-anim-flash'), css.includes(`@keyframes dz-fx-${effect}`)], [true, true]);
    },
  },
  {
    name: 'animation packs',
    run(check) {
      const box = el('div', 'Bar', { children: [el('span', 'A'), el('span', 'B'), el('span', 'C')] });
      check('the parts of a box', partsOf(box).map((p) => p.name), ['A', 'B', 'C']);
      check('one child with children stands for them', partsOf(el('div', 'Out', { children: [box] })).map((p) => p.name), ['A', 'B', 'C']);
      const entry = openScene([box]);
      applyPack('div-Bar', 'bar-texts');
      const bar = entry.doc.body[0];
      const timing = (n) => [n.attrs['data-in'] ?? null, n.style['--in-delay'] ?? null, n.attrs['data-out'] ?? null, n.style['--out-delay'] ?? null];
      check('the bar first, its texts after it and out in reverse (50 fps)', [timing(bar), ...bar.children.map(timing)], [
        ['wipe-right', null, 'wipe-right', '0.12s'],
        ['slide-left', '0.12s', 'slide-left', '0.08s'], ['slide-left', '0.18s', 'slide-left', '0.04s'], ['slide-left', '0.24s', 'slide-left', null],
      ]);
      check('one undo step', undo() && [state.scenes.get('T').doc.body[0], ...state.scenes.get('T').doc.body[0].children].map((p) => p.attrs['data-in'] ?? null),
        [null, null, null, null]);
    },
  },
  {
    name: 'conditions',
    run(check) {
      const c = tessel().condition;
      const data = { Diff: -2, Rank: 1, Status: 'DNF', IsFinished: false, Name: '' };
      check('comparisons', [c('Diff < 0', data), c('Rank == 1', data), c("Status != 'DNF'", data), c('!IsFinished', data)], [true, true, false, true]);
      check('numbers as text compare as numbers', c('Rank >= 1', { Rank: '10' }), true);
      check('empty', [c('Name == empty', data), c('!Name', data)], [true, true]);
    },
  },
  {
    name: 'fit text',
    run(check) {
      const box = document.createElement('div');
      box.style.cssText = 'position: fixed; left: -4000px; top: 0; max-width: 200px; font: 32px sans-serif;';
      box.setAttribute('data-fit', 'size');
      document.body.append(box);
      try {
        tessel().setText(box, 'A very long name that never fits in two hundred pixels');
        const inner = box.querySelector('.lu-fit');
        check('a long text gets a smaller font that fits', [parseFloat(getComputedStyle(inner).fontSize) < 32, inner.getBoundingClientRect().width <= 201], [true, true]);
        tessel().setText(box, 'Short');
        check('a short text keeps its size', parseFloat(getComputedStyle(box.querySelector('.lu-fit')).fontSize), 32);
        box.setAttribute('data-fit', '');
        tessel().setText(box, 'Another very long name that never fits in two hundred pixels');
        check('condensed: narrower, same font', [box.querySelector('.lu-fit').getBoundingClientRect().width <= 201,
          parseFloat(getComputedStyle(box.querySelector('.lu-fit')).fontSize)], [true, 32]);
      } finally {
        box.remove();
      }
      check('a picture fitted into a box', fitSize(4000, 2000, 1000, 1000), { width: 1000, height: 500 });
    },
  },
  {
    name: 'find and replace',
    run(check) {
      const doc = scene([el('div', 'Box', { style: { color: '#FF0000', background: '#ff00001a' }, children: [txt('t', 'red')] })], { css: '.x { color: #ff0000; } /* #ff0000 */' });
      const project = { documents: [{ kind: 'scene', name: 'S', doc }], stylesheet: { path: 'styles.css', text: ':root { --red: #ff0000; }' } };
      const n = replaceIn(project, '#ff0000', 'var(--red)', { wholeWord: true });
      check('whole-word replacements', n, 3);
      check('values changed, a longer colour kept', [doc.body[0].style.color, doc.body[0].style.background], ['var(--red)', '#ff00001a']);
      check('the scene CSS: values only, comments stay', doc.css, '.x { color: var(--red); } /* #ff0000 */');
    },
  },
  {
    name: 'design rules',
    run(check) {
      const scale = spacingScale(makeScale(':root { }\n', 8));
      const nodes = [el('div', 'Box', { style: { padding: '15px', color: '#ff0000', margin: '40px' } })];
      const found = designRules(nodes, { vars: { '--red': '#ff0000' }, scale });
      check('off the scale and a variable\'s colour', found.map((f) => f.text),
        ['Box: padding 15px is off the spacing scale', 'Box: color #ff0000 is the colour of --red']);
      for (const f of found) f.fix();
      check('fixed', nodes[0].style, { padding: 'var(--space-2)', color: 'var(--red)', margin: '40px' });
    },
  },
  {
    name: 'undo history',
    run(check) {
      const entry = openScene([el('div', 'Box', { style: { left: '0px' } })]);
      edit((d) => { d.body[0].style.left = '10px'; });
      edit((d) => { d.body[0].style.left = '11px'; }, { merge: 'left' });
      edit((d) => { d.body[0].style.left = '12px'; }, { merge: 'left' });
      check('typing merged into one step', state.undo.length, 2);
      undo();
      check('undo', state.scenes.get('T').doc.body[0].style.left, '10px');
      redo();
      check('redo', state.scenes.get('T').doc.body[0].style.left, '12px');
      undo();
      edit((d) => { d.body[0].style.left = '20px'; });
      check('a new edit drops redo', [state.redo.length, redo()], [0, false]);
      void entry;
    },
  },
  {
    name: 'project package',
    async run(check) {
      const files = [{ name: 'a.txt', bytes: 'Hello' }, { name: 'designer/ä.json', bytes: '{}' }];
      const zip = await makeZip(files, { now: new Date(Date.UTC(2026, 0, 1, 12)) });
      const back = await readZip(await zip.arrayBuffer());
      check('a stored zip read back', back.map((e) => [e.name, new TextDecoder().decode(e.bytes)]), [['a.txt', 'Hello'], ['designer/ä.json', '{}']]);
      check('CRC-32', crc32(new TextEncoder().encode('123456789')) >>> 0, 0xcbf43926);
      check('what an import leaves out', importable(['designer/history/x', 'designer/lock.json', '../x', '/etc/x', 'C:/x', 'a/b.html', 'designer/preview/p.html']
        .map((name) => ({ name }))).map((e) => e.name), ['a/b.html']);
      let error = null;
      try { await readZip(new Uint8Array(30).buffer); } catch (e) { error = e.message; }
      check('not a zip', error, 'not a zip file');
    },
  },
  {
    name: 'import',
    run(check) {
      const html = '<!doctype html><html lang="de"><head><title>Card</title><link rel="stylesheet" href="styles.css">' +
        '<script src="/lumora/layout.js"></script></head><body><div id="Box" x<y="1" data-bind="Name">Anna</div><!-- note --></body></html>';
      const { scene: s, left } = importHtml(html, { name: 'T', output: 'T.html', projectStylesheet: 'styles.css' });
      check('title, language and the project stylesheet', [s.title, s.lang, s.stylesheets], ['Card', 'de', null]);
      check('a name that cannot be written again is left out and named', left, ['the attribute "x<y" of <div>']);
      check('the element and its comment', s.body.map((n) => n.tag || (n.comment !== undefined ? 'comment' : 'text')), ['div', 'comment']);
      check('sample data from the binding', s.sample, { local: { Name: 'Anna' } });
      check('a path outside the folder stays as written', importHtml('<link rel="stylesheet" href="../x.css"><body></body>', { output: 'a/T.html', projectStylesheet: 'styles.css' }).scene.stylesheets, ['../x.css']);
    },
  },
];
