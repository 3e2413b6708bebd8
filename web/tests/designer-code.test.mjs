// The designer's code editor and its suggestions, in Chromium against the
// real program: suggestions as pure calls, colours, the editing keys and the
// editor on the designer page over a project.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, sceneFile, projectFile, box, text } from './fixtures/designer-page/page.mjs';

let t;
let page;
before(async () => {
  t = await pageEnv();
  page = await t.env.open();
  await page.evaluate(async () => {
    const link = Object.assign(document.createElement('link'), { rel: 'stylesheet', href: '/designer/designer.css' });
    await new Promise((resolve) => { link.onload = resolve; document.head.append(link); });
    window.m = {
      state: await import('/designer/js/state.js'),
      completions: await import('/designer/js/completions.js'),
      editor: await import('/designer/js/codeeditor.js'),
    };
    const { state } = m.state;
    const el = (id, tag, name, classes = []) => ({ id, tag, name, classes, attrs: {}, style: {}, children: [] });
    state.scenes.set('S', {
      doc: {
        name: 'S', css: '.big { font-size: 80px; }',
        body: [el('a', 'div', 'Title', ['panel']), el('b', 'div', 'Score'), el('c', 'lu-stopwatch', 'Clock'), { id: 'd', tag: 'div', classes: [], attrs: {}, style: {}, children: [] }],
        sample: { local: { Title: 'Final', Team: { Name: 'Red' }, Rows: [{ Rank: 1 }] } },
      },
    });
    state.open = { kind: 'scene', name: 'S' };
    state.project = { sample: { globals: { Round: 3 } } };
    state.stylesheet.text = ':root {\n  --accent: #ff0000;\n  --panel-soft: #222;\n}\n.title { color: var(--accent); }\n';
  });
});
after(async () => t?.close());

// "|" marks the caret.
const at = (lang, src, force = false) => page.evaluate(([l, s, f]) => {
  const caret = s.indexOf('|');
  const r = m.completions.completionsAt(l, s.replace('|', ''), caret, f);
  return r && { from: r.from, caret, labels: r.items.map((i) => i.label), inserts: r.items.map((i) => i.insert) };
}, [lang, src, force]);

const API = ['onData', 'onIn', 'onOut', 'onState', 'onSettle', 'get', 'finished', 'bind', 'setText', 'log', 'mediaUrl', 'format',
  'condition', 'local', 'globals', 'sources', 'state', 'time'];

test('script suggestions: the layout API, named elements, data paths, classes, aliases', async () => {
  const api = await at('js', 'tessel.|');
  assert.deepEqual([...api.labels].sort(), [...API].sort());
  assert.equal(api.from, api.caret);

  const on = await at('js', 'tessel.on|');
  assert.deepEqual(on.labels.slice(0, 5), ['onData', 'onIn', 'onOut', 'onSettle', 'onState'], 'those beginning with the typed part first');
  assert.ok(on.labels.indexOf('condition') > 4, 'a member holding the typed part comes after');

  const ids = await at('js', "document.getElementById('|");
  assert.deepEqual(ids.labels.sort(), ['Clock', 'Score', 'Title']);
  const sc = await at('js', "document.getElementById('Sc|");
  assert.equal(sc.labels[0], 'Score');
  assert.equal(sc.from, "document.getElementById('".length, 'the typed part is replaced');

  const cases = [
    ['tessel.time.|', ['formatClock', 'parseTimeSpan']],
    ["const clock = document.getElementById('Clock');\nclock.|", ['Start', 'StartWithTime', 'Text', 'textContent']],
    ["const { time } = tessel;\ntime.format|", ['formatClock', 'formatDuration', 'formatVarnel']],
    ['tessel.onData((t) => t.|', ['onData', 'local']],
    ['const a = `${tessel.|}`', ['onData']],
    ["tessel.get('|", ['Title', 'Team.Name', 'Rows[0].Rank', 'Globals.Round']],
    ['tessel.local.Team.|', ['Name']],
    ["el.classList.add('a', '|", ['panel', 'big', 'title']],
    ["document.querySelector('#|", ['Title', 'Score']],
    ["document.querySelector('.|", ['panel', 'big']],
    ['tess|', ['tessel']],
  ];
  for (const [src, want] of cases) {
    const r = await at('js', src);
    assert.ok(r, `${src}: suggestions`);
    for (const w of want) assert.ok(r.labels.includes(w), `${src}: ${w} in ${r.labels.join(' ')}`);
  }
  assert.equal((await at('js', 'tess|')).labels[0], 'tessel');
});

test('script suggestions: none inside comments or other strings, nor for a name fully typed', async () => {
  for (const src of ['// tessel.|', '/* tessel.| */', 'x; // document.getElementById(\'|', "const s = 'tessel.|", 'const s = `tessel.|', 'x = 1.|', 'f(|', 'tessel|']) {
    assert.equal(await at('js', src), null, src);
  }
  for (const src of ['// tessel.|', "const s = 'tessel.|"]) assert.equal(await at('js', src, true), null, `${src} (asked)`);
  assert.deepEqual((await at('js', 'tessel|', true)).labels, ['tessel'], 'asked for, the one equal to the typed name is offered');
  assert.equal(await at('html', '<div class="|'), null);
});

test('CSS suggestions: resources after var(, property names at a declaration, ids and classes in selectors', async () => {
  const v = await at('css', '.a { color: var(|');
  assert.deepEqual(v.labels, ['--accent', '--panel-soft']);
  assert.equal(v.inserts[0], '--accent)');
  assert.equal((await at('css', '.a { color: var(--p|) }')).inserts[0], '--panel-soft', 'no second parenthesis');

  const p = await at('css', '.a {\n  col|');
  assert.equal(p.labels[0], 'color', 'a property of the Properties groups first');
  assert.equal(p.inserts[0], 'color: ');
  assert.ok((await at('css', '.a { color: red;\n  grid-auto|')).labels.includes('grid-auto-flow'), 'a property the browser knows');
  assert.ok((await at('css', '@media screen { .x { wid|')).labels.includes('width'));
  assert.deepEqual((await at('css', '.a { color: red; }\n#|')).labels.sort(), ['Clock', 'Score', 'Title']);
  assert.ok((await at('css', '@media screen { .|')).labels.includes('big'));
  for (const src of ['/* .a { col| */', '.a { content: "col|', '.a { color: re|', '.a {\n  color: red;\n}\n/* #|']) {
    assert.equal(await at('css', src), null, src);
  }
});

test('colours: the text is escaped before it is coloured, only the lines in view are drawn', async () => {
  const r = await page.evaluate(() => {
    const html = '<script>alert(1)</script> & <b>x</b> <!-- <i> -->';
    const js = "const s = '<img src=x onerror=alert(1)>'; // <b>bold</b>\nlet n = 42; tessel.log(`a ${n}`);";
    const a = m.editor.codeEditor(html, { lang: 'html' });
    const b = m.editor.codeEditor(js, { lang: 'js' });
    document.body.append(a, b);
    const hl = (e) => e.querySelector('.dz-code-hl');
    const kinds = (e, k) => [...hl(e).querySelectorAll(`.dz-t-${k}`)].map((s) => s.textContent);
    const lines = Array.from({ length: 5000 }, (_, i) => `const v${i} = ${i}; /* line ${i + 1} */`).join('\n');
    const c = m.editor.codeEditor(lines, { lang: 'js', rows: 10 });
    document.body.append(c);
    const drawn = hl(c).children.length;
    c.textarea.scrollTop = c.textarea.scrollHeight;
    c.textarea.dispatchEvent(new Event('scroll'));
    const lastShown = [...c.querySelectorAll('.dz-code-nums div')].at(-1).textContent;
    return {
      htmlText: hl(a).textContent, htmlElements: hl(a).querySelectorAll('script, b, i').length,
      jsText: hl(b).textContent.replace(/\n/g, ''), jsElements: hl(b).querySelectorAll('img, b').length,
      strings: kinds(b, 's'), comments: kinds(b, 'c'), numbers: kinds(b, 'n'), api: kinds(b, 'a'), keywords: kinds(b, 'k'),
      tags: kinds(a, 'tag'), drawn, lastShown, lastText: hl(c).textContent.includes('line 5000'),
    };
  });
  assert.equal(r.htmlText, '<script>alert(1)</script> & <b>x</b> <!-- <i> -->');
  assert.equal(r.htmlElements, 0);
  assert.equal(r.jsText, "const s = '<img src=x onerror=alert(1)>'; // <b>bold</b>let n = 42; tessel.log(`a ${n}`);");
  assert.equal(r.jsElements, 0);
  assert.deepEqual(r.strings, ["'<img src=x onerror=alert(1)>'", '`', 'a ', '`']);
  assert.deepEqual(r.comments, ['// <b>bold</b>']);
  assert.deepEqual(r.numbers, ['42']);
  assert.deepEqual(r.api, ['tessel']);
  assert.deepEqual(r.keywords, ['const', 'let']);
  assert.ok(r.tags.includes('<script') && r.tags.includes('<b'), r.tags.join(' '));
  assert.ok(r.drawn < 60, `only the lines near the view are drawn (${r.drawn})`);
  assert.equal(r.lastShown, '5000');
  assert.ok(r.lastText);
});

// A fresh editor in the blank page, focused, with its calls recorded.
async function mount(src, lang) {
  await page.evaluate(([s, l]) => {
    document.querySelector('#ed')?.remove();
    window.calls = { input: [], commit: [] };
    const e = m.editor.codeEditor(s, { lang: l, rows: 6, onInput: (v) => calls.input.push(v), onCommit: (v) => calls.commit.push(v) });
    e.id = 'ed';
    document.body.prepend(e);
    e.focus();
  }, [src, lang]);
}
const value = () => page.evaluate(() => document.querySelector('#ed').value);
const selectAll = () => page.evaluate(() => document.querySelector('#ed').textarea.select());

test('editing keys: Ctrl+/ per language and back, Tab and Shift+Tab on lines, Enter keeps the indentation, undo', async () => {
  const css = '.a {\n  color: red;\n  margin: 0;\n}';
  await mount(css, 'css');
  await page.evaluate(() => { const a = document.querySelector('#ed').textarea; a.setSelectionRange(6, 28); });
  await page.keyboard.press('Control+Slash');
  assert.equal(await value(), '.a {\n  /* color: red; */\n  /* margin: 0; */\n}');
  await page.keyboard.press('Control+Slash');
  assert.equal(await value(), css, 'again: the comments go');
  await page.keyboard.press('Control+Slash');
  await page.keyboard.press('Control+z');
  assert.equal(await value(), css, 'the browser\'s own undo takes the step back');

  await mount('a();\n\nb();', 'js');
  await selectAll();
  await page.keyboard.press('Control+Slash');
  assert.equal(await value(), '// a();\n\n// b();', 'an empty line stays as it is');
  await mount('<b>x</b>', 'html');
  await page.keyboard.press('Control+Slash');
  assert.equal(await value(), '<!-- <b>x</b> -->');

  await mount('if (x) {\ny();\n}', 'js');
  await page.evaluate(() => document.querySelector('#ed').textarea.setSelectionRange(9, 13));
  await page.keyboard.press('Tab');
  assert.equal(await value(), 'if (x) {\n  y();\n}', 'Tab on a selected line indents it');
  await selectAll();
  await page.keyboard.press('Tab');
  assert.equal(await value(), '  if (x) {\n    y();\n  }');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await value(), 'if (x) {\ny();\n}', 'Shift+Tab takes indentation off, never more than there is');
  await mount('{\n    a();\n}', 'js');
  await page.evaluate(() => document.querySelector('#ed').textarea.setSelectionRange(10, 10));
  await page.keyboard.press('Enter');
  await page.keyboard.type('b');
  assert.equal(await value(), '{\n    a();\n    b\n}', 'Enter keeps the indentation of the line');

  await mount('', 'js');
  await page.keyboard.type('tessel.');
  await page.waitForSelector('#ed .dz-code-suggest:not([hidden])');
  await page.keyboard.type('setT');
  await page.keyboard.press('Enter');
  await page.keyboard.type('el');
  assert.equal(await value(), 'tessel.setText(el)', 'the caret goes where the insert says');
  await page.keyboard.press('End');
  await page.keyboard.type(' // tessel.');
  assert.equal(await page.evaluate(() => document.querySelector('#ed .dz-code-suggest').hidden), true, 'nothing inside a comment');
  const calls = await page.evaluate(() => { document.querySelector('#ed').textarea.blur(); return calls; });
  assert.equal(calls.input.at(-1), 'tessel.setText(el) // tessel.');
  assert.deepEqual(calls.commit, ['tessel.setText(el) // tessel.'], 'committed once, when left');
});

test('on the designer page: the scene\'s names offered, the large dialog with its keys', async () => {
  t.reset({
    'designer/project.json': projectFile(), 'styles.css': ':root { --accent: #00c2ff; }\n', 'designer/drafts/styles.css': ':root { --accent: #00c2ff; }\n',
    'designer/scenes/Card.json': sceneFile('Card', [box('a', 'HomeScore', { position: 'absolute' }, [text('t', '1')]), box('b', 'AwayScore', {})]),
  });
  const d = await t.designer();
  await d.evaluate(async () => {
    const { codeEditor } = await import('/designer/js/codeeditor.js');
    window.commits = [];
    const e = codeEditor('', { lang: 'js', title: 'Layout script', onCommit: (v) => commits.push(v) });
    e.id = 'ed';
    e.style.cssText = 'position: fixed; left: 20px; top: 20px; width: 500px; z-index: 50';
    document.body.append(e);
    e.focus();
  });
  await d.keyboard.type("document.getElementById('");
  await d.waitForSelector('#ed .dz-code-suggest:not([hidden])');
  const labels = await d.$$eval('#ed .dz-code-item .dz-code-label', (els) => els.map((e) => e.textContent));
  assert.deepEqual(labels.sort(), ['AwayScore', 'HomeScore']);
  await d.keyboard.type('Ho');
  await d.keyboard.press('Tab');
  await d.keyboard.type("')");
  assert.equal(await d.evaluate(() => document.querySelector('#ed').value), "document.getElementById('HomeScore')");

  await d.click('#ed .dz-code-big');
  await d.waitForSelector('dialog.dz-code-dialog[open]');
  assert.equal(await d.textContent('dialog .dz-code-keys'), 'Ctrl+Space: suggestions · Ctrl+Enter / Ctrl+S: OK · Tab indents · Ctrl+/ comments · Esc: close');
  await d.keyboard.press('End');
  await d.keyboard.type(';\ntessel.');
  await d.waitForSelector('dialog .dz-code-suggest:not([hidden])');
  await d.keyboard.press('Escape');
  assert.equal(await d.evaluate(() => !!document.querySelector('dialog.dz-code-dialog[open]')), true, 'Esc closes the suggestions first');
  await d.keyboard.type('log(1)');
  await d.keyboard.press('Control+s');
  await d.waitForFunction(() => !document.querySelector('dialog.dz-code-dialog'));
  const r = await d.evaluate(() => ({ value: document.querySelector('#ed').value, commits, status: m.state.statusLine.text }));
  assert.equal(r.value, "document.getElementById('HomeScore');\ntessel.log(1)");
  assert.equal(r.commits.at(-1), r.value, 'the dialog\'s text is committed');
  assert.ok(!/Saved/.test(r.status), 'Ctrl+S in the dialog is its OK, not the designer\'s save');
  assert.equal(t.env.read('designer/scenes/Card.json').includes('tessel'), false);

  await d.click('#ed .dz-code-big');
  await d.waitForSelector('dialog.dz-code-dialog[open]');
  await d.keyboard.type('x = 1;');
  await d.keyboard.press('Escape');
  await d.waitForFunction(() => !document.querySelector('dialog.dz-code-dialog'));
  assert.equal(await d.evaluate(() => document.querySelector('#ed').value), r.value, 'Esc leaves the text as it was');
  assert.deepEqual(d.errors, []);
});
