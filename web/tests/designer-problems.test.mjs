// The Problems and Assets tabs of the designer page over a temporary project of
// the real program: design rules that ask a name, missing fonts, the tab's
// count, element descriptions at load, assets dropped on the canvas.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, sceneFile, projectFile, box, text, until } from './fixtures/designer-page/page.mjs';

let t;
before(async () => { t = await pageEnv(); });
after(async () => t?.close());

const STYLES = ':root { --accent: #ff0000; }\n.title { font-size: 48px; color: #eeeeee; }\n';
const abs = (left, top, more = {}) => ({ position: 'absolute', left, top, ...more });

async function open(body, { files = {}, styles = STYLES } = {}) {
  t.reset({
    'designer/project.json': projectFile(), 'styles.css': styles, 'designer/drafts/styles.css': styles,
    'designer/scenes/Card.json': sceneFile('Card', body), ...files,
  });
  const page = await t.designer();
  await page.evaluate(async () => {
    for (const n of ['problems', 'problemspanel', 'assets', 'catalog']) m[n] = await import(`/designer/js/${n}.js`);
  });
  await t.drawn(page);
  return page;
}

test('design rules that ask a name: a colour made a variable, a font size saved as a text style, Use .title', async () => {
  const page = await open([
    box('a', 'Note', abs('200px', '200px', { color: '#123456', 'font-size': '30px', 'font-weight': '700' }), [text('at', 'A')]),
    box('b', 'Head', abs('200px', '400px', { 'font-size': '48px', color: '#eeeeee', background: 'transparent' }), [text('bt', 'B')]),
    box('c', 'Fancy', abs('200px', '600px', { background: 'linear-gradient(red, blue)', color: 'var(--accent)' }), [text('ct', 'C')]),
  ]);
  const r = await page.evaluate(() => {
    const { state } = m.state;
    const rules = () => m.problemspanel.openProblems().filter((p) => p.level === 'design' && !/small|safe area|contrast|composite/.test(p.text));
    const before = rules().map((p) => [p.id, p.text, p.fixLabel, p.ask?.message, p.ask?.value]);
    const find = (id, label) => rules().find((p) => p.id === id && p.fixLabel === label);
    const styleA = () => ({ ...m.state.findNode('a').node.style });
    const steps = state.undo.length;
    const fixedNone = m.state.edit(() => m.problems.applyFixes(rules()));
    const used = { style: { ...m.state.findNode('b').node.style }, classes: m.state.findNode('b').node.classes };
    m.state.edit(() => find('a', 'Make variable…').fix('brand colour'));
    const made = { sheet: state.stylesheet.text, style: styleA() };
    let taken = null;
    try { m.state.findNode('a').node.style.color = '#654321'; find('a', 'Make variable…').fix('accent'); } catch (e) { taken = e.message; }
    m.state.edit(() => find('a', 'Save as text style…').fix('Big Note'));
    const saved = { sheet: state.stylesheet.text, style: styleA(), classes: m.state.findNode('a').node.classes };
    return { before, fixedNone, made, taken, saved, used, steps: state.undo.length - steps };
  });
  assert.deepEqual(r.before, [
    ['a', 'Note: color #123456 is in no colour variable', 'Make variable…',
      'Name of the colour variable for #123456 (as --name; the same colour elsewhere can use it then):', 'color'],
    ['a', 'Note: font-size 30px is in no text style', 'Save as text style…', 'Name of the text style (a class of the shared stylesheet):', 'note'],
    ['b', 'Head: color #eeeeee is in no colour variable', 'Make variable…',
      'Name of the colour variable for #eeeeee (as --name; the same colour elsewhere can use it then):', 'color'],
    ['b', 'Head: font-size 48px is the size of the text style .title', 'Use .title', undefined, undefined],
  ], 'transparent, a gradient and a var() are no colours to make variables of');
  assert.equal(r.fixedNone, 1, 'Fix all takes only the fix that needs no name: Use .title');
  assert.match(r.made.sheet, /--brand-colour: #123456;/);
  assert.equal(r.made.style.color, 'var(--brand-colour)');
  assert.equal(r.taken, 'There is a variable --accent already', 'a taken name would recolour its other uses');
  assert.match(r.saved.sheet, /\.Big-Note \{ color: #654321; font-size: 30px; font-weight: 700; \}/);
  assert.deepEqual(r.saved.classes, ['Big-Note']);
  assert.deepEqual(r.saved.style, { position: 'absolute', left: '200px', top: '200px' });
  assert.deepEqual(r.used.classes, ['title']);
  assert.deepEqual(r.used.style, { position: 'absolute', left: '200px', top: '400px', background: 'transparent' }, 'equal text properties go with the class');
  assert.equal(r.steps, 3);
});

test('a font neither in the browser nor an @font-face is an info, once per place', async () => {
  const styles = '@font-face { font-family: "Brand Face"; src: url("fonts/b.woff2") format("woff2"); }\n:root { --f: serif; }\n';
  const page = await open([
    box('a', 'One', abs('100px', '100px', { 'font-family': '"No Such Font 4711", sans-serif' })),
    box('b', 'Two', abs('100px', '200px', { 'font-family': '"Brand Face", var(--f), monospace' })),
  ], { styles });
  const infos = await page.evaluate(() => {
    const e = m.state.currentEntry();
    e.doc.css = '.x { font-family: Nowhere Grotesk, serif !important; } .y { font-family: Nowhere Grotesk; }';
    return m.problems.problemsOf(e.doc, m.problemspanel.problemsContext()).filter((p) => p.level === 'info').map((p) => [p.text, p.id]);
  });
  assert.deepEqual(infos, [
    ['One: the font "No Such Font 4711" isn\'t in this browser (nor an @font-face): a fallback shows', 'a'],
    ['CSS: the font Nowhere Grotesk isn\'t in this browser (nor an @font-face): a fallback shows', null],
  ]);
});

test('the Problems tab: drawn rules, its count, a fix asking a name as one undo step', async () => {
  const page = await open([
    box('t', 'Note', abs('200px', '200px', { 'font-size': '16px', color: '#123456' }), [text('tt', 'small')]),
    { id: 'i', tag: 'img', name: 'Logo', classes: [], attrs: { src: 'images/none.png', alt: '' }, style: abs('300px', '300px', { width: '10px', height: '10px' }), children: [] },
    box('h', 'Hidden', { display: 'none' }, [text('ht', 'x')]),
    box('o', 'Away', abs('2400px', '100px', { width: '50px', height: '50px' })),
  ]);
  // The count comes 300 ms after the canvas load, also while the tab is behind.
  const badge = page.locator('.dz-tab[data-panel="problems"] .dz-tab-count');
  await until(() => badge.count(), 'the count on the tab');
  assert.deepEqual([await badge.textContent(), await badge.getAttribute('class')], ['2', 'dz-tab-count errors']);
  await page.evaluate(() => window.dzDock.show('problems'));
  const rows = page.locator('.dz-panel-problems .dz-problem');
  await until(async () => (await rows.count()) > 0, 'the rows');
  const texts = await rows.allTextContents();
  assert.equal(texts[0], 'Logo: images/none.png is not in the layout folder');
  assert.equal(texts[1], 'Away is outside the frame');
  assert.ok(texts.includes('Note: text of 16 px is small for 1080 lines (at least 18 px reads on air)'), texts.join('|'));
  assert.ok(!texts.some((x) => x.startsWith('Hidden')), 'an element not drawn is not judged');
  await page.locator('.dz-problem', { hasText: 'is in no colour variable' }).getByRole('button', { name: 'Make variable…' }).click();
  const field = page.locator('dialog.dz-ask .dz-ask-input');
  assert.equal(await field.inputValue(), 'color');
  await field.fill('ink');
  await page.keyboard.press('Enter');
  await until(() => page.evaluate(() => m.state.findNode('t').node.style.color === 'var(--ink)'), 'the variable used');
  assert.match(await page.evaluate(() => m.state.state.stylesheet.text), /--ink: #123456;/);
  await until(async () => !(await rows.allTextContents()).some((x) => x.includes('is in no colour variable')), 'the panel drawn again');
  await page.evaluate(() => m.state.undo());
  assert.deepEqual(await page.evaluate(() => [m.state.findNode('t').node.style.color, /--ink/.test(m.state.state.stylesheet.text)]), ['#123456', false]);
});

test('element descriptions load with the project: the project redescribes lu-items; a missing runtime file says so', async () => {
  const elements = JSON.stringify({ elements: [{ tag: 'lu-items', label: 'Our list', description: 'rows of ours' }] });
  const page = await open([], { files: { 'designer/elements.json': elements } });
  const r = await page.evaluate(() => ({ label: m.catalog.elementByTag('lu-items')?.label, from: m.catalog.elementByTag('lu-items')?.from, clock: !!m.catalog.elementByTag('lu-clock') }));
  assert.deepEqual(r, { label: 'Our list', from: 'project', clock: true });
  await page.route('**/lumora/elements.json', (route) => route.fulfill({ status: 404, body: 'no' }));
  const missing = await page.evaluate(async () => {
    await m.documents.loadProject();
    return { status: { ...m.state.statusLine }, clock: !!m.catalog.elementByTag('lu-clock'), own: m.catalog.elementByTag('lu-items')?.label };
  });
  assert.deepEqual(missing, {
    status: { text: 'The app has no element descriptions (/lumora/elements.json): only the basic elements can be added', kind: 'error' },
    clock: false, own: 'Our list',
  });
});

// Screen points are whole pixels: a frame point can land up to one screen
// pixel off, which is 1 / zoom frame pixels.
let pixelInFrame = 1.5;
const near = (px, want, what) => assert.ok(Math.abs(parseFloat(px) - want) <= pixelInFrame, `${what || ''} ${px} is not about ${want}px`);
const SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="1600" height="400"><rect width="1600" height="400" fill="#0a0"/></svg>';
test('assets: the tab lists the folder and keeps its filter; dropped on the canvas, into a box, onto an img', async () => {
  const page = await open([
    box('p', 'Panel', abs('500px', '300px', { width: '600px', height: '400px', border: '10px solid #333' })),
    { id: 'g', tag: 'img', name: 'Pic', classes: [], attrs: { src: 'images/wide.svg', 'data-bind': 'Pic', alt: '' }, style: abs('1300px', '100px', { width: '100px', height: '100px' }), children: [] },
  ], { files: { 'images/wide.svg': SVG, 'images/other.svg': SVG, 'fonts/Brand_Face.woff2': 'x' } });
  await page.evaluate(() => window.dzDock.show('assets'));
  const items = page.locator('.dz-panel-assets .dz-asset');
  await until(async () => (await items.count()) === 3, 'the assets');
  await page.locator('.dz-assets-filter').fill('wide');
  assert.deepEqual(await items.allTextContents(), ['wide.svg']);
  await page.evaluate(() => m.state.edit(() => {}));
  await until(async () => (await items.count()) === 1 && (await page.locator('.dz-assets-filter').inputValue()) === 'wide', 'the filter kept after a change');

  // A drop as the Assets tab's drag gives it, at frame points.
  const drop = (asset, x, y) => page.evaluate(async ([a, fx, fy]) => {
    const before = m.state.state.undo.length;
    const overlay = document.querySelector('.dz-overlay');
    const r = document.querySelector('.dz-stage').getBoundingClientRect();
    const z = m.canvas.currentZoom();
    const dt = new DataTransfer();
    dt.setData('application/x-dz-asset', JSON.stringify(a));
    overlay.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, clientX: r.left + fx * z, clientY: r.top + fy * z, bubbles: true, cancelable: true }));
    const until = Date.now() + 10000;
    while (m.state.state.undo.length === before && Date.now() < until) await new Promise((res) => setTimeout(res, 20));
    return m.state.state.undo.length - before;
  }, [asset, x, y]);
  const wide = { path: 'images/wide.svg', kind: 'image' };
  pixelInFrame = Math.max(1.5, 1 / (await page.evaluate(() => m.canvas.currentZoom())) + 0.01);
  assert.equal(await drop(wide, 100, 700), 1);
  const added = await page.evaluate(() => { const n = m.state.selectedNode(); return { name: n.name, src: n.attrs.src, style: n.style, top: m.state.state.scenes.get('Card').doc.body.includes(n) }; });
  near(added.style.left, 100);
  near(added.style.top, 700);
  assert.deepEqual({ ...added, style: { ...added.style, left: 0, top: 0 } },
    { name: 'wide', src: 'images/wide.svg', style: { position: 'absolute', left: 0, top: 0, width: '800px', height: '200px' }, top: true });
  await t.drawn(page);
  assert.equal(await drop(wide, 560, 350), 1);
  const inside = await page.evaluate(() => { const n = m.state.selectedNode(); return { name: n.name, parent: m.state.findNode(n.id).parent?.id, left: n.style.left, top: n.style.top }; });
  assert.deepEqual([inside.name, inside.parent], ['wide2', 'p']);
  near(inside.left, 50, 'placed from the box inside its border');
  near(inside.top, 40);
  await t.drawn(page);
  assert.equal(await drop({ path: 'images/other.svg', kind: 'image' }, 1350, 150), 1);
  const img = await page.evaluate(() => ({ attrs: m.state.findNode('g').node.attrs, style: m.state.findNode('g').node.style.width, status: m.state.statusLine.text }));
  assert.deepEqual(img, { attrs: { src: 'images/other.svg', alt: '' }, style: '100px', status: 'Pic shows images/other.svg' });

  // Elements and data fields dropped into the box are placed from it too.
  const dropData = (type, value, x, y) => page.evaluate(async ([tp, v, fx, fy]) => {
    const before = m.state.state.undo.length;
    const r = document.querySelector('.dz-stage').getBoundingClientRect();
    const z = m.canvas.currentZoom();
    const dt = new DataTransfer();
    dt.setData(tp, v);
    document.querySelector('.dz-overlay').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, clientX: r.left + fx * z, clientY: r.top + fy * z, bubbles: true, cancelable: true }));
    const until = Date.now() + 10000;
    while (m.state.state.undo.length === before && Date.now() < until) await new Promise((res) => setTimeout(res, 20));
    const n = m.state.selectedNode();
    return { parent: m.state.findNode(n.id).parent?.id, left: n.style.left, top: n.style.top };
  }, [type, value, x, y]);
  await t.drawn(page);
  const el = await dropData('application/x-dz-element', 'div', 700, 650);
  assert.equal(el.parent, 'p');
  // One screen pixel is a few frame pixels at this zoom.
  const about = (px, want, what) => assert.ok(Math.abs(parseFloat(px) - want) <= 4, `${what || ''} ${px} is not about ${want}px`);
  about(el.left, 190, 'an element from the box inside its border');
  about(el.top, 340);
  await t.drawn(page);
  const list = await dropData('application/x-dz-field', JSON.stringify({ path: 'Rows', kind: 'list' }), 1000, 600);
  assert.equal(list.parent, 'p');
  about(list.left, 490, 'a list from the box inside its border');
  about(list.top, 290);
});
