// The checks page's self-checks: the designer's own functions on fixed inputs,
// each result compared with the JSON it must give. A group is
// [name, async (check) => ...] with check(name, got, expected).
import { stepNumber } from './numberwheel.js';
import { setVariable, removeVariable, describeStylesheet, specificity } from './css.js';
import { kindOf, listThemes, addTheme } from './resources.js';
import { toPx, makeScale, spacingScale, spacingValue } from './spacing.js';
import { parseAnimation, easeKey } from './keyframes.js';
import { luMaskFrames, withClip } from './masks.js';
import { usedComponents, generateHtml, importHtml, sampleFromBindings } from './scenehtml.js';
import { arrangement, movedStyle } from './placing.js';
import { rankItems } from './palette.js';
import { findIn, replaceIn } from './findreplace.js';
import { minTextPx, contrast, smallText, designRules } from './problems.js';
import { renumber } from './commands.js';
import { TRACKS, simplify } from './keyframes.js';
import { animClass, nameKey } from './animations.js';
import { PACKS, partsOf } from './packs.js';
import { crc32, makeZip, readZip } from './package.js';
import { state, edit, undo, redo, joinPath, relativePath } from './state.js';
import { completionsAt } from './completions.js';
import { toggleComments } from './codeeditor.js';

const tessel = () => {
  if (!window.tessel || typeof window.tessel.format !== 'function') throw new Error('the layout script (/lumora/layout.js) is not loaded');
  return window.tessel;
};
// Runtime elements in a box of this page, with the layout script's data; the
// box goes again afterwards.
async function withElements(html, local, fn) {
  const box = document.createElement('div');
  box.style.cssText = 'position: fixed; left: -5000px; top: 0; width: 1920px; height: 1080px';
  box.innerHTML = html;
  document.body.append(box);
  try {
    tessel()._update({ local });
    return await fn(box);
  } finally {
    box.remove();
  }
}
// The value once it is there, waiting at most 2 s.
async function settled(read, ready) {
  const end = performance.now() + 2000;
  for (;;) {
    const v = read();
    if (ready(v) || performance.now() > end) return v;
    await new Promise((r) => setTimeout(r, 20));
  }
}
const el = (id, name, extra = {}) => ({ id, tag: 'div', name, classes: [], attrs: {}, style: {}, children: [], ...extra });

export const SELF_CHECKS = [
  ['number wheel', (check) => {
    check('1.95 up at the last digit', stepNumber('1.95', 4, 1), { value: '1.96', caret: 4 });
    check('99px up at the units', stepNumber('99px', 2, 1), { value: '100px', caret: 3 });
    check('no number', stepNumber('auto', 2, 1), null);
  }],
  ['formats', (check) => {
    const t = tessel();
    check('0.00 on 12.5', t.format(12.5, '0.00'), '12.50');
    check('0.0# on 12.346', t.format(12.346, '0.0#'), '12.35');
    check('#,##0 on 1234567', t.format(1234567, '#,##0'), '1,234,567');
    check('0% on 0.125', t.format(0.125, '0%'), '13%');
    check('+0.0;-0.0;0 on -1.25', t.format(-1.25, '+0.0;-0.0;0'), '-1.3');
    check('time:[h:]mm:ss on 3725 s', t.format(3725, 'time:[h:]mm:ss'), '1:02:05');
  }],
  ['stylesheet', (check) => {
    const sheet = ':root {\n  --accent: #00c2ff;\n}\n.title { font-size: 40px; }\n';
    check('a variable set in place', setVariable(sheet, '--accent', '#ff0000'), ':root {\n  --accent: #ff0000;\n}\n.title { font-size: 40px; }\n');
    check('a variable removed', removeVariable(sheet, '--accent').includes('--accent'), false);
    check('classes and variables', (() => { const d = describeStylesheet(sheet); return { v: d.variables, c: d.classes.map((c) => c.name) }; })(),
      { v: [{ name: '--accent', value: '#00c2ff' }], c: ['title'] });
  }],
  ['resources', (check) => {
    check('kinds', ['#fff', '24px', '0.5', '"Inter", sans-serif', 'url(a.png)'].map((v, i) => kindOf(i === 3 ? '--font' : '--x', v)),
      ['color', 'size', 'number', 'font', 'image']);
    check('a theme', listThemes(addTheme(':root { --a: 1; }\n', 'night')).map((t) => t.name), ['night']);
  }],
  ['spacing', (check) => {
    const sheet = makeScale(':root {\n}\n', 8, [1, 2, 4]);
    const scale = spacingScale(sheet);
    check('the scale', scale.steps.map((s) => [s.name, s.px]), [['--space-1', 8], ['--space-2', 16], ['--space-4', 32]]);
    check('a value near a step', spacingValue(scale, 17), 'var(--space-2)');
    check('calc of a variable', toPx('calc(var(--u) * 3)', { '--u': '4px' }), 12);
  }],
  ['cascade', (check) => {
    check('specificity', ['#a', '.b.c', 'div p', ':where(#a) .b', ':is(#a, .b) p'].map(specificity), [1000000, 2000, 2, 1000, 1000001]);
    const { scene } = importHtml('<!doctype html><html><head><style>#Box { color: red; }\n.x { margin: 0; }</style></head><body><div id="Box">x</div></body></html>', { name: 'T', output: 'T.html' });
    const box = scene.body.find((n) => n.tag);
    check('a #name rule moved onto its element', [box.style.color, scene.css.includes('#Box')], ['red', false]);
  }],
  ['keyframes', (check) => {
    check('an animation item', parseAnimation('slide 0.5s ease-out 200ms both'), { name: 'slide', dur: 0.5, delay: 0.2, ease: 'ease-out', once: true });
    check('endless', parseAnimation('pulse 1s infinite')?.once, false);
    check('ease of a key', easeKey('ease'), 'ease-in-out');
  }],
  ['masks', (check) => {
    const f = luMaskFrames({ frames: '32', columns: '5', src: 'masks/wipe.png' });
    check('a sprite sheet', { frames: f.frames, columns: f.columns, rows: f.rows, fps: f.fps }, { frames: 32, columns: 5, rows: 7, fps: 50 });
    check('a picture sequence', luMaskFrames({ frames: '3', src: 'm/f%03d.png', first: '1' }).sequence(2), 'm/f003.png');
    check('a clip set and taken off', [withClip({}, 'masks/a.png')['data-mask'], 'data-mask' in withClip({ 'data-mask': 'x' }, '')], ['masks/a.png', false]);
  }],
  ['components', (check) => {
    const card = { name: 'Card', root: el('r', 'Card', { children: [el('t', 'Title', { children: [{ id: 'x', text: 'Name' }] })] }) };
    const inst = { id: 'i', component: 'Card', name: 'Home', overrides: { Title: { text: 'Anna' } } };
    check('the components used', usedComponents([inst], { Card: card }), ['Card']);
    const html = generateHtml({ name: 'S', output: 'S.html', body: [inst], css: '' }, { components: { Card: card } });
    check('an instance written with its override', [html.includes('Anna'), html.includes('data-component="Card"')], [true, true]);
  }],
  ['layers', (check) => {
    check('a path from a context', [joinPath('Rows[]', 'Name'), joinPath('Match', 'Globals.Round'), joinPath('', 'Local.Title')], ['Rows[].Name', 'Globals.Round', 'Title']);
    check('a field from a context', [relativePath('Rows[].Name', 'Rows[]'), relativePath('Title', 'Rows[]'), relativePath('Rows[].Name', '')], ['Name', 'Local.Title', null]);
  }],
  ['stacks', (check) => {
    check('two side by side are a row', arrangement([{ x: 0, y: 0, width: 100, height: 50 }, { x: 120, y: 0, width: 100, height: 50 }]), { row: true, gap: 20, align: 'flex-start' });
    check('two on top of each other a column', arrangement([{ x: 0, y: 0, width: 300, height: 50 }, { x: 0, y: 70, width: 300, height: 50 }]).row, false);
    check('a move of a free element', movedStyle({ position: 'absolute', left: '10px', top: '20px' }, 5, -5), { left: '15px', top: '15px' });
  }],
  ['search', (check) => {
    const project = { documents: [{ kind: 'scene', name: 'S', doc: { body: [el('a', 'Box', { style: { color: '#ff0000' }, children: [{ id: 't', text: 'Red team' }] })], css: '.x { color: #ff0000; }' } }] };
    check('hits', findIn(project, '#ff0000').total ?? findIn(project, '#ff0000').length, 2);
    check('replaced everywhere', [replaceIn(project, 'red', 'Blue', { wholeWord: true }), project.documents[0].doc.body[0].children[0].text], [1, 'Blue team']);
  }],
  ['scenes', (check) => {
    const html = generateHtml({ name: 'S', output: 'S.html', title: 'S', lang: 'en', body: [el('a', 'Score', { children: [{ id: 't', text: '<1>' }] })], css: '' }, { project: { width: 1920, height: 1080 } });
    check('the text escaped', html.includes('<div id="Score">&lt;1&gt;</div>'), true);
    check('the frame size declared', html.includes('<meta name="lumora-size" content="1920x1080">'), true);
  }],
  ['palette', (check) => {
    const items = [{ label: 'Play Out' }, { label: 'Show Properties', action: true }, { label: 'Properties of Box' }];
    check('ranking', rankItems(items, 'prop').map((i) => i.label), ['Show Properties', 'Properties of Box']);
  }],
  ['lists', async (check) => {
    const rows = await withElements('<lu-items items="Rows" items-visible="2"><template><div><span data-bind="Name"></span></div></template></lu-items>',
      { Rows: [{ Name: 'A' }, { Name: 'B' }, { Name: 'C' }] },
      (box) => settled(() => [...box.querySelectorAll('.lu-row')].map((r) => r.textContent.trim()), (v) => v.length >= 2));
    check('the first page of two rows', rows, ['A', 'B']);
    check('sample rows from a list binding', sampleFromBindings([{ id: 'l', tag: 'lu-items', classes: [], style: {}, attrs: { items: 'Rows' }, children: [
      { id: 'tp', tag: 'template', classes: [], style: {}, attrs: {}, children: [el('r', 'Row', { attrs: { 'data-bind': 'Name' } })] }] }], {}).Rows?.length > 0, true);
  }],
  ['finisher queue', async (check) => {
    const t = tessel();
    const rows = await withElements('<lu-items items="Rows" items-mode="queue" items-visible="3" items-pin="1" item-interval="0.05"><template><div><span data-bind="Name"></span></div></template></lu-items>',
      { Rows: [{ Name: 'A' }, { Name: 'B' }, { Name: 'C' }, { Name: 'D' }] },
      async (box) => {
        t._setState('OnAir');
        try {
          return await settled(() => [...box.querySelectorAll('.lu-row')].map((r) => `${r.textContent.trim()}${r.classList.contains('lu-pinned') ? ' pinned' : ''}`), (v) => v.length >= 3);
        } finally { t._setState('None'); }
      });
    check('on air: the leader pinned, the last places coming in, the rest seen', rows, ['A pinned', 'C', 'D']);
  }],
  ['ticker', async (check) => {
    const texts = await withElements('<lu-ticker items="News" separator="•"><template><span data-bind="."></span></template></lu-ticker>',
      { News: ['one', 'two'] },
      (box) => settled(() => box.querySelector('.lu-ticker-seq')?.textContent.replace(/\s+/g, ' ').trim() || '', (v) => v.includes('two')));
    check('the items in a run with their separator', /one.*•.*two/.test(texts), true);
  }],
  ['fit text', async (check) => {
    const size = await withElements('<div data-fit="lines" style="width: 40px; height: 20px; font-size: 40px; line-height: 1">x</div>', {}, (box) => {
      tessel().setText(box.firstChild, 'A long text that cannot fit in this box at any size');
      return settled(() => getComputedStyle(box.firstChild).fontSize, (v) => v !== '40px');
    });
    check('shrunk over lines to at most 30 %', size, '12px');
  }],
  ['animations', (check) => {
    check('the class of a named animation', animClass('Go Now!'), 'lu-anim-go-now-');
    check('a name as a key', nameKey('Go Now'), 'go-now');
  }],
  ['named animations', (check) => {
    check('letters, digits, _ and - kept', animClass('Score_2-b'), 'lu-anim-score_2-b');
  }],
  ['animation packs', (check) => {
    check('the packs', Object.keys(PACKS), ['bar-texts', 'bar-fade', 'drop', 'rise', 'slide', 'pop', 'fade']);
    const one = el('w', 'Wrap', { children: [el('a', 'A'), el('b', 'B')] });
    check('one child with children stands for them', partsOf(el('box', 'Box', { children: [one] })).map((n) => n.name), ['A', 'B']);
  }],
  ['conditions', (check) => {
    const t = tessel();
    check('Diff < 0 with the text -1,5', t.condition('Diff < 0', { Diff: '-1,5' }), true);
    check("Status != 'DNF' with DNF", t.condition("Status != 'DNF'", { Status: 'DNF' }), false);
    check('a missing path', t.condition('Missing > 1', {}), undefined);
  }],
  ['broadcast', (check) => {
    check('the smallest text on 1080 lines', minTextPx(1080), 18);
    check('small text', smallText('Name', 12, 1080), 'Name: text of 12 px is small for 1080 lines (at least 18 px reads on air)');
    check('contrast of black on white', Math.round(contrast([0, 0, 0], [255, 255, 255])), 21);
  }],
  ['timeline', (check) => {
    check('a track\'s frames as CSS', [TRACKS.opacity.decl(0.5), TRACKS.x.decl(-60), TRACKS.wipe.decl(140)], ['opacity: 0.5;', '--kf-x: -60px;', '--kf-wipe: 100%;']);
    check('the default ends of a slide', [TRACKS.y.from, TRACKS.y.to], [40, 0]);
    check('repeated ends dropped, a last hold made smooth', simplify([{ t: 0, v: 0 }, { t: 2, v: 0 }, { t: 5, v: 1, e: 'hold' }, { t: 9, v: 1 }]),
      [{ t: 2, v: 0 }, { t: 5, v: 1, e: 'smooth' }]);
  }],
  ['slots', (check) => {
    check('a copy\'s name numbered', [renumber('Rank0Text', 0, 3), renumber('Row12', 12, 13), renumber('Name', 0, 1), renumber('A10', 1, 2)], ['Rank3Text', 'Row13', null, null]);
  }],
  ['design rules', (check) => {
    const nodes = [el('a', 'Box', { style: { color: '#00c2ff', padding: '17px' } })];
    const sheet = makeScale(':root {\n  --accent: #00c2ff;\n}\n', 8, [1, 2, 4]);
    const found = designRules(nodes, { vars: { '--accent': '#00c2ff' }, scale: spacingScale(sheet) });
    check('off the scale and a colour of a variable', found.map((p) => p.text), ['Box: padding 17px is off the spacing scale', 'Box: color #00c2ff is the colour of --accent']);
    found.forEach((p) => p.fix());
    check('fixed', nodes[0].style, { color: 'var(--accent)', padding: 'var(--space-2)' });
  }],
  ['find and replace', (check) => {
    const project = { documents: [{ kind: 'scene', name: 'S', doc: { body: [el('a', 'Box', { style: { 'font-family': 'Inter' } })], css: '' } }], stylesheet: { path: 'styles.css', text: '.a { font-family: Inter; }' } };
    check('count over scenes and the stylesheet', replaceIn(project, 'Inter', 'Roboto'), 2);
    check('the stylesheet changed', project.stylesheet.text, '.a { font-family: Roboto; }');
  }],
  ['undo history', (check) => {
    const saved = { scenes: state.scenes, open: state.open, undo: state.undo, redo: state.redo, project: state.project, sheet: state.stylesheet };
    try {
      state.scenes = new Map([['U', { doc: { name: 'U', body: [el('a', 'A')] } }]]);
      state.open = { kind: 'scene', name: 'U' };
      state.undo = [];
      state.redo = [];
      state.project = {};
      state.stylesheet = { ...saved.sheet };
      edit((doc) => { doc.body[0].name = 'B'; });
      edit((doc) => { doc.body[0].name = 'C'; });
      const names = [state.scenes.get('U').doc.body[0].name];
      undo();
      names.push(state.scenes.get('U').doc.body[0].name);
      undo();
      names.push(state.scenes.get('U').doc.body[0].name);
      redo();
      names.push(state.scenes.get('U').doc.body[0].name);
      check('edits, undo and redo', names, ['C', 'B', 'A', 'B']);
    } finally {
      Object.assign(state, { scenes: saved.scenes, open: saved.open, undo: saved.undo, redo: saved.redo, project: saved.project, stylesheet: saved.sheet });
    }
  }],
  ['project package', async (check) => {
    check('crc32 of 123456789', crc32(new TextEncoder().encode('123456789')) >>> 0, 0xCBF43926);
    const zip = await makeZip([{ name: 'a/b.txt', bytes: new TextEncoder().encode('hello') }], { now: new Date(Date.UTC(2026, 0, 1)) });
    const entries = await readZip(zip instanceof Blob ? await zip.arrayBuffer() : zip);
    check('a zip read back', entries.map((e) => [e.name, new TextDecoder().decode(e.bytes)]), [['a/b.txt', 'hello']]);
  }],
  ['import', (check) => {
    const { scene } = importHtml('<!doctype html><html lang="en"><head><title>Card</title></head><body><div id="Name" class="big" data-bind="Name">Anna</div></body></html>', { name: 'T', output: 'Card.html' });
    const n = scene.body.find((x) => x.tag);
    check('an element read back', { tag: n.tag, name: n.name, classes: n.classes, bind: n.attrs['data-bind'] }, { tag: 'div', name: 'Name', classes: ['big'], bind: 'Name' });
    check('the title and its sample data', [scene.title, scene.sample.local], ['Card', { Name: 'Anna' }]);
  }],
  ['code editor', (check) => {
    check('CSS lines commented and back', [toggleComments('a: 1;\nb: 2;', 'css'), toggleComments('/* a: 1; */\n/* b: 2; */', 'css')], ['/* a: 1; */\n/* b: 2; */', 'a: 1;\nb: 2;']);
    check('nothing inside a comment', completionsAt('js', '// tessel.', 10), null);
    check('the layout API after tessel.', completionsAt('js', 'tessel.fin', 10)?.items.map((i) => i.label), ['finished']);
  }],
];
