// The designer page against the real program, used as a designer would: the
// wipes animate, an imported out-wipe goes out, a component renamed with ✎
// keeps its uses, guides in the project's form, Repeat… asks, dropdowns open
// where they can be reached.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, sceneFile, projectFile, box, text, until } from './fixtures/designer-page/page.mjs';

let t;
before(async () => { t = await pageEnv(); });
after(async () => t?.close());

const STYLES = ':root { --accent: #ff0000; }\n';
const abs = (left, top, more = {}) => ({ position: 'absolute', left, top, width: '200px', height: '100px', background: 'rgb(255, 0, 0)', ...more });

async function open(body, { project = {}, files = {}, viewport } = {}) {
  t.reset({
    'designer/project.json': projectFile(project), 'styles.css': STYLES, 'designer/drafts/styles.css': STYLES,
    'designer/scenes/Card.json': sceneFile('Card', body), ...files,
  });
  const page = await t.designer(viewport ? { viewport } : {});
  await t.drawn(page);
  return page;
}
async function screen(page, x, y) {
  return page.evaluate(([fx, fy]) => {
    const r = document.querySelector('.dz-stage').getBoundingClientRect();
    const z = m.canvas.currentZoom();
    return { x: r.left + fx * z, y: r.top + fy * z };
  }, [x, y]);
}
async function answer(page, value) {
  const dialog = page.locator('dialog.dz-ask');
  await dialog.waitFor();
  if (value !== undefined) await dialog.locator('.dz-ask-input').fill(value);
  await dialog.locator('.dz-ask-ok').click();
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The part of each side an inset() cuts away, in %: [top, right, bottom, left].
const insetOf = (value) => {
  const m = /^inset\(([^)]*)\)$/.exec(value);
  if (!m) return null;
  const p = m[1].split(/\s+/).map(parseFloat);
  const [top, right = top, bottom = top, left = right] = p;
  return [top, right, bottom, left];
};

test('the Wipe presets wipe: in and out go through every step between hidden and shown', async () => {
  const keys = { 'wipe-right': 1, 'wipe-left': 3, 'wipe-down': 2, 'wipe-up': 0 };
  const timing = { '--in-dur': '2s', '--in-ease': 'linear', '--out-dur': '2s', '--out-ease': 'linear' };
  const page = await open(Object.keys(keys).map((k, i) => ({
    ...box(`w${i}`, `W${i}`, abs(`${100 + i * 250}px`, '100px', timing)), attrs: { 'data-in': k, 'data-out': k },
  })));
  const clips = () => page.evaluate((n) => Array.from({ length: n }, (_, i) => m.canvas.computedOf(`w${i}`).clipPath), Object.keys(keys).length);
  // The side each preset wipes along, in then out.
  const side = (values, out) => values.map((v, i) => insetOf(v)?.[out ? [2, 3, 0, 1][Object.values(keys)[i]] : Object.values(keys)[i]] ?? v);

  await page.click('.dz-play-in');
  await sleep(700);
  const coming = side(await clips(), false);
  for (const [i, v] of coming.entries()) assert.ok(v > 1 && v < 99, `${Object.keys(keys)[i]} in: ${v} hidden`);
  await page.click('.dz-play-out');
  await sleep(700);
  const going = side(await clips(), true);
  for (const [i, v] of going.entries()) assert.ok(v > 1 && v < 99, `${Object.keys(keys)[i]} out: ${v} gone`);
  assert.deepEqual(page.errors, []);
});

test('an imported out-wipe goes out: it never comes back while going', async () => {
  const layout = '<!doctype html><html><head><style>\n' +
    '#Bar { position: absolute; left: 0; top: 0; width: 400px; height: 100px; background: red; }\n' +
    'html.lu-in #Bar { animation: bar-in 2s linear both; }\nhtml.lu-out #Bar { animation: bar-out 2s linear both; }\n' +
    '@keyframes bar-in { from { clip-path: inset(0 100% 0 0); } to { clip-path: inset(0 0 0 0); } }\n' +
    '@keyframes bar-out { from { clip-path: inset(0 0 0 0); } to { clip-path: inset(0 0 0 100%); } }\n' +
    '</style></head><body><div id="Bar">B</div></body></html>\n';
  const page = await open([], { files: { 'Wiped.html': layout } });
  await page.locator('.dz-panel-project .dz-row', { hasText: 'Wiped.html' }).click();
  await until(() => page.evaluate(() => m.state.state.open?.name === 'Wiped'), 'the imported scene open');
  const bar = await page.evaluate(() => m.state.currentDoc().body.find((n) => n.name === 'Bar').anim);
  assert.deepEqual(bar.in.map((tr) => [tr.p, tr.dir, tr.keys.map((k) => [k.t, k.v])]), [['wipe', 'right', [[0, 0], [2, 100]]]]);
  assert.deepEqual(bar.out.map((tr) => [tr.p, tr.dir, tr.keys.map((k) => [k.t, k.v])]), [['wipe', 'left', [[0, 100], [2, 0]]]]);

  await t.drawn(page);
  const id = await page.evaluate(() => m.state.currentDoc().body.find((n) => n.name === 'Bar').id);
  const shown = () => page.evaluate((i) => parseFloat(m.canvas.computedOf(i).getPropertyValue('--kf-wipe')), id);
  await page.click('.dz-play-out');
  await sleep(500);
  const early = await shown();
  await sleep(800);
  const later = await shown();
  assert.ok(early > 1 && early < 99, `part way into the out part is still shown: ${early}%`);
  assert.ok(later < early, `and less later on: ${early}% then ${later}%`);
  assert.deepEqual(page.errors, []);
});

test('a component renamed with ✎ is renamed in every use, as one undo step, and saved under its new name', async () => {
  const card = {
    format: 'lumora-designer-component', version: 1, name: 'Card', description: '', css: '',
    root: box('r', 'Panel', { width: '300px', height: '80px', background: 'rgb(0, 0, 255)' }, [text('rt', 'Hi')]), sample: { local: {} },
  };
  const use = { id: 'u', component: 'Card', name: 'Guest', classes: [], attrs: {}, style: abs('100px', '100px', { background: '' }) };
  const page = await open([use], { files: { 'designer/components/Card.json': JSON.stringify(card, null, 2) + '\n' } });
  const drawnUse = () => page.evaluate(() => { const r = m.canvas.elementOf('u')?.getBoundingClientRect(); return r ? [Math.round(r.width), Math.round(r.height)] : null; });
  const before = await drawnUse();
  assert.ok(before && before[0] > 0, String(before));

  await page.locator('.dz-panel-project [data-component="Card"] button[title="Rename"]').click();
  await answer(page, 'Badge');
  const state = () => page.evaluate(() => ({
    components: [...m.state.state.components.keys()], use: m.state.state.scenes.get('Card').doc.body[0].component, status: m.state.statusLine.text,
  }));
  assert.deepEqual(await state(), { components: ['Badge'], use: 'Badge', status: 'Component Card is Badge now (1 use(s)). Save, then Publish the scenes that use it.' });
  await t.drawn(page);
  assert.deepEqual(await drawnUse(), before, 'the use is drawn as before');
  const problems = await page.evaluate(async () => {
    const { state } = m.state;
    const context = { kind: 'scene', output: 'Card.html', files: state.files, components: [...state.components.keys()], sources: [], stylesheet: state.stylesheet };
    return (await import('/designer/js/problems.js')).problemsOf(m.state.currentDoc(), context).map((p) => p.text);
  });
  assert.ok(!problems.some((p) => /missing/.test(p)), problems.join('; '));

  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('Control+z');
  assert.deepEqual((await state()).components, ['Card']);
  assert.equal((await state()).use, 'Card');
  await page.keyboard.press('Control+y');
  assert.deepEqual([(await state()).components, (await state()).use], [['Badge'], 'Badge']);

  await page.keyboard.press('Control+s');
  // The scene is written after the components: saved once it is.
  await until(() => JSON.parse(t.env.read('designer/scenes/Card.json')).body[0].component === 'Badge', 'the scene saved');
  assert.equal(JSON.parse(t.env.read('designer/components/Badge.json')).name, 'Badge');
  assert.equal(t.env.read('designer/components/Card.json'), null, 'the old file is gone');
  assert.deepEqual(page.errors, []);
});

test('guides in the project\'s {"x": [...], "y": [...]} form are drawn and written so; the older list is read', async () => {
  const page = await open([box('a', 'Box', abs('100px', '100px'))], { project: { guides: { x: [300], y: [200] } } });
  const drawnGuides = () => page.evaluate(() => [...document.querySelectorAll('.dz-user-guide')].map((g) => {
    const r = g.getBoundingClientRect();
    const s = document.querySelector('.dz-stage').getBoundingClientRect();
    const z = m.canvas.currentZoom();
    // The line is in the middle of a grip 7 px wide.
    return g.classList.contains('x') ? ['x', Math.round((r.left + 3 - s.left) / z)] : ['y', Math.round((r.top + 3 - s.top) / z)];
  }));
  assert.deepEqual(await drawnGuides(), [['x', 300], ['y', 200]]);

  // A new vertical guide out of the left ruler.
  const left = await page.locator('.dz-ruler.left').boundingBox();
  const at = await screen(page, 600, 500);
  await page.mouse.move(left.x + 9, at.y);
  await page.mouse.down();
  await page.mouse.move(at.x, at.y, { steps: 5 });
  await page.mouse.up();
  assert.deepEqual(await page.evaluate(() => m.state.state.project.guides), { x: [300, 600], y: [200] });
  await page.keyboard.press('Control+s');
  await until(() => JSON.parse(t.env.read('designer/project.json')).guides?.x?.length === 2, 'the project saved');
  assert.deepEqual(JSON.parse(t.env.read('designer/project.json')).guides, { x: [300, 600], y: [200] });
  assert.deepEqual(page.errors, []);
  await page.context().close();

  const older = await open([box('a', 'Box', abs('100px', '100px'))], { project: { guides: [{ axis: 'x', v: 120 }, { axis: 'y', v: 40 }] } });
  assert.deepEqual(await older.evaluate(() => [...document.querySelectorAll('.dz-user-guide')].map((g) => g.dataset.guide)), ['0', '1']);
  // Removing one (a right click) writes the rest in the project's form.
  await older.locator('.dz-user-guide.y').click({ button: 'right' });
  assert.deepEqual(await older.evaluate(() => m.state.state.project.guides), { x: [120], y: [] });
  assert.deepEqual(older.errors, []);
});

test('Repeat… in the object menu asks how first', async () => {
  const page = await open([box('a', 'Card', abs('100px', '100px'), [text('at', 'A')])]);
  const at = await screen(page, 200, 150);
  await page.mouse.click(at.x, at.y, { button: 'right' });
  await page.locator('.dz-object-menu .dz-menu-item', { hasText: 'Repeat…' }).click();
  const dialog = page.locator('dialog.dz-repeat');
  await dialog.waitFor();
  assert.equal(await page.evaluate(() => m.state.currentDoc().body.length), 1, 'nothing copied before the answer');
  await dialog.locator('.dz-repeat-count').fill('4');
  await dialog.locator('button.primary').click();
  await until(() => page.evaluate(() => JSON.stringify(m.state.currentDoc().body).split('"name":"Card').length - 1 === 4), 'four of them');
  assert.deepEqual(page.errors, []);
});

test('dropdowns near the bottom open on screen, and in a modal dialog above it', async () => {
  const page = await open([box('a', 'Box', abs('100px', '100px'))], { viewport: { width: 1400, height: 700 } });
  if (await page.locator('.dz-timeline.folded').count() === 0) await page.click('.dz-tl-fold');
  const inView = (sel) => page.evaluate((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth && r.height > 0;
  }, sel);

  await page.click('.dz-tl-fps');
  assert.equal(await inView('.combo-box'), true, 'the frame rates show on screen');
  await page.locator('.combo-item', { hasText: '25 fps' }).click();
  assert.equal(await page.evaluate(() => m.state.state.project.fps), 25);

  await page.click('.dz-tl-export');
  const dialog = page.locator('dialog.dz-export');
  await dialog.waitFor();
  await dialog.locator('.dz-export-format').click();
  const item = page.locator('.combo-item', { hasText: 'Pictures (JPEG, .zip)' });
  const r = await item.boundingBox();
  const hit = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.textContent, [r.x + r.width / 2, r.y + r.height / 2]);
  assert.equal(hit, 'Pictures (JPEG, .zip)', 'the list is above the dialog, where the mouse reaches it');
  await page.mouse.click(r.x + r.width / 2, r.y + r.height / 2);
  assert.equal(await dialog.locator('.dz-export-format').inputValue(), 'zip');
  assert.equal(await page.locator('.combo-box').count(), 0);
  assert.deepEqual(page.errors, []);
});
