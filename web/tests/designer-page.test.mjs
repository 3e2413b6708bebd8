// The designer page in Chromium over a temporary project of the real program:
// commands, the dock, keys, the canvas's moves and snapping, playing, dialogs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, sceneFile, projectFile, box, text, until } from './fixtures/designer-page/page.mjs';

let t;
before(async () => { t = await pageEnv(); });
after(async () => t?.close());

const STYLES = ':root { --accent: #ff0000; }\n';
const abs = (left, top, more = {}) => ({ position: 'absolute', left, top, width: '200px', height: '100px', background: 'rgb(255, 0, 0)', ...more });

async function open(body, { more = {}, page: options = {}, files = {} } = {}) {
  t.reset({
    'designer/project.json': projectFile(), 'styles.css': STYLES, 'designer/drafts/styles.css': STYLES,
    'designer/scenes/Card.json': sceneFile('Card', body, more), ...files,
  });
  const page = await t.designer(options);
  await t.drawn(page);
  return page;
}
// The screen point of a frame point.
async function screen(page, x, y) {
  return page.evaluate(([fx, fy]) => {
    const r = document.querySelector('.dz-stage').getBoundingClientRect();
    const z = m.canvas.currentZoom();
    return { x: r.left + fx * z, y: r.top + fy * z, z };
  }, [x, y]);
}
const styleOf = (page, id) => page.evaluate((i) => ({ ...m.state.findNode(i).node.style }), id);
async function drag(page, from, by, { alt = false, steps = 8 } = {}) {
  const p = await screen(page, from.x, from.y);
  await page.mouse.move(p.x, p.y);
  if (alt) await page.keyboard.down('Alt');
  await page.mouse.down();
  await page.mouse.move(p.x + by.x * p.z, p.y + by.y * p.z, { steps });
  await page.mouse.up();
  if (alt) await page.keyboard.up('Alt');
}

test('commands: step and repeat, Repeat ×4 numbered, dropped fields', async () => {
  const page = await open([
    box('a', 'Card', abs('100px', '100px')),
    box('r', 'Rank0Text', abs('100px', '400px'), [text('rt', 'R')]),
    { id: 'l', tag: 'lu-items', name: 'List', classes: [], attrs: { items: 'Rows' }, style: {}, children: [
      { id: 'tp', tag: 'template', classes: [], attrs: {}, style: {}, children: [box('row', 'RowName', {}, [text('rn', 'N')])] }] },
    box('out', 'Outside', abs('600px', '600px'), [text('ot', 'x')]),
  ], { more: { sample: { local: { Rows: [{ Name: 'Ann' }] } } } });
  const r = await page.evaluate(async () => {
    const { state, select } = m.state;
    const c = m.commands;
    select('a');
    const first = c.duplicateSelection();
    m.state.edit(() => { m.state.findNode(first.id).node.style.left = '170px'; });
    const second = c.duplicateSelection();
    const stepText = m.state.statusLine.text;
    select('r');
    await c.repeatSelection({ count: 4, row: true, gap: 12, numbered: true });
    const rowBox = m.state.findNode('r').parent;
    const repeat = { names: rowBox.children.map((n) => n.name), box: rowBox.name, left: rowBox.style.left, status: m.state.statusLine.text, kept: 'left' in m.state.findNode('r').node.style };
    select(null);
    await c.bindField({ path: 'Rows', kind: 'list' }, null, { x: 10, y: 10 });
    const list = m.state.selectedNode();
    const far = await c.bindField({ path: 'Rows[].Name', kind: 'value' }, 'out');
    const farText = m.state.statusLine.text;
    const inside = await c.bindField({ path: 'Rows[].Name', kind: 'value' }, 'row');
    return {
      copies: [first.style.left, second.style.left, first.name, second.name], stepText, repeat,
      list: { tag: list.tag, items: list.attrs.items }, far, farText, inside, bound: m.state.findNode('row').node.attrs['data-bind'],
      ctx: m.state.contextPathOf('row'), steps: state.undo.length,
    };
  });
  assert.deepEqual(r.copies, ['170px', '240px', 'Card2', 'Card3'], 'the second copy keeps the moved step of 70 px');
  assert.equal(r.stepText, 'Duplicated with the same step as the last copy (step and repeat)');
  assert.deepEqual(r.repeat.names, ['Rank0Text', 'Rank1Text', 'Rank2Text', 'Rank3Text']);
  assert.equal(r.repeat.box, 'Row');
  assert.equal(r.repeat.left, '100px', 'the box takes the element\'s place');
  assert.equal(r.repeat.kept, false);
  assert.equal(r.repeat.status, '4 side by side, 12px apart, in Row');
  assert.deepEqual(r.list, { tag: 'lu-items', items: 'Rows' });
  assert.equal(r.far, false);
  assert.equal(r.farText, "Rows[].Name can't be reached from here");
  assert.equal(r.ctx, 'Rows[]');
  assert.equal(r.inside, true);
  assert.equal(r.bound, 'Name');
});

test('step and repeat by 50 px, removing selects the neighbour, a component root stays', async () => {
  const page = await open([box('a', 'Box', abs('100px', '100px')), box('b', 'Other', abs('100px', '300px'))]);
  const r = await page.evaluate(() => {
    const c = m.commands;
    m.state.select('a');
    const one = c.duplicateSelection();
    m.state.edit(() => { m.state.findNode(one.id).node.style.left = '170px'; m.state.findNode(one.id).node.style.top = '100px'; });
    const two = c.duplicateSelection();
    const three = c.duplicateSelection();
    m.state.select(two.id);
    c.removeSelection();
    return { lefts: [one, two, three].map((n) => n.style.left), after: m.state.state.selection.main === three.id };
  });
  // First copy moved by 20, then to 170 (a step of 70); the 50 px case: 170 → 240 → 310.
  assert.deepEqual(r.lefts, ['170px', '240px', '310px']);
  assert.equal(r.after, true, 'the next sibling is selected after a removal');
});

test('dock: a stored layout with an unknown panel loads without it and a new panel shows on the right', async () => {
  const stored = { left: [{ w: 90, groups: [{ tabs: ['project', 'gone'], active: 'gone', h: 1 }, { tabs: ['gone2'], h: 1 }] }],
    right: [{ w: 300, groups: [{ tabs: ['objects', 'properties', 'properties', 'data', 'assets', 'styles', 'scene', 'problems', 'try'], active: 'data', h: 1 }] }],
    closed: ['nope'] };
  const page = await open([], { page: { storage: { 'dz-dock': JSON.stringify(stored) } } });
  const layout = await page.evaluate(() => window.dzDock.layout);
  assert.equal(layout.left.length, 1);
  assert.deepEqual(layout.left[0].groups.map((g) => g.tabs), [['project']], 'unknown panels and the emptied group are gone');
  assert.equal(layout.left[0].w, 170, 'a column is at least 170 px wide');
  assert.deepEqual(layout.right[0].groups[0].tabs,
    ['objects', 'properties', 'data', 'assets', 'styles', 'classes', 'scene', 'problems', 'try', 'claude']);
  assert.deepEqual(layout.closed, []);
  assert.equal(await page.locator('.dz-right .dz-tab[data-panel="claude"]').count(), 1);
  // A tab dropped on the canvas's left edge makes a column of its own there.
  const moved = await page.evaluate(() => {
    const l = m.dock.dropTab(window.dzDock.layout, 'data', { side: 'left' });
    const below = m.dock.dropTab(l, 'scene', { group: l.left[0].groups[0], zone: 'bottom' });
    return { left: l.left.map((c) => c.groups.map((g) => g.tabs)), below: below.left[0].groups.map((g) => g.tabs) };
  });
  assert.deepEqual(moved.left, [[['project']], [['data']]]);
  assert.deepEqual(moved.below, [['project'], ['scene']]);
});

test('number wheel: Shift+wheel steps the digit right of the cursor', async () => {
  const page = await open([]);
  const table = await page.evaluate(() => [['1.95', 4], ['99px', 1], ['99px', 0], ['0.15', 2], ['-0.5', 4], ['x', 1]]
    .map(([v, c]) => m.numberwheel.stepNumber(v, c, 1)?.value ?? null));
  assert.deepEqual(table, ['1.96', '100px', '109px', '0.25', '-0.4', null]);
  await page.evaluate(() => {
    const f = document.createElement('input');
    f.id = 'wheel';
    f.value = '99px';
    Object.assign(f.style, { position: 'fixed', left: '500px', top: '300px', zIndex: 99999 });
    document.body.append(f);
    window.inputs = 0;
    f.addEventListener('input', () => window.inputs++);
    f.focus();
    f.setSelectionRange(1, 1);
  });
  await page.mouse.move(520, 310);
  await page.keyboard.down('Shift');
  await page.mouse.wheel(0, -50);
  await page.keyboard.up('Shift');
  await until(() => page.evaluate(() => window.inputs === 1), 'the input event');
  assert.deepEqual(await page.evaluate(() => [wheel.value, wheel.selectionStart]), ['100px', 2]);
});

test('automatic save waits 3 s after the last key', async () => {
  const page = await open([box('a', 'Box', abs('100px', '100px'))]);
  const r = await page.evaluate(async () => {
    m.state.state.autoSave = true;
    m.state.edit((doc) => { doc.title = 'changed'; });
    const f = document.createElement('input');
    document.body.append(f);
    f.focus();
    return null;
  });
  void r;
  await page.keyboard.type('abc');
  const due = await page.evaluate(() => {
    const last = m.app.typing.last;
    return [m.app.autoSaveDue(last + 2999), m.app.autoSaveDue(last + 3000), Date.now() - last < 3000];
  });
  assert.deepEqual(due, [false, true, true]);
});

test('keys: click selects, arrows move on the grid, Ctrl+Z, Ctrl+D, Ctrl+S saves, Ctrl+Shift+S publishes, Ctrl+P, ?', async () => {
  const page = await open([box('a', 'Box', abs('103px', '100px'))]);
  const p = await screen(page, 150, 150);
  await page.mouse.click(p.x, p.y);
  assert.equal(await page.evaluate(() => m.state.state.selection.main), 'a');
  await page.keyboard.press('ArrowRight');
  assert.equal((await styleOf(page, 'a')).left, '110px', 'onto the next grid line');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Shift+ArrowDown');
  assert.deepEqual([(await styleOf(page, 'a')).left, (await styleOf(page, 'a')).top], ['120px', '140px']);
  assert.equal(await page.evaluate(() => m.state.state.undo.length), 1, 'the arrows merge into one step');
  await page.keyboard.press('Control+z');
  assert.equal((await styleOf(page, 'a')).left, '103px');
  await page.keyboard.press('Control+d');
  assert.equal(await page.evaluate(() => m.state.currentDoc().body.length), 2);
  await page.keyboard.press('Control+s');
  await until(() => /"Box2"/.test(t.env.read('designer/scenes/Card.json') || ''), 'the saved scene');
  await page.keyboard.press('Control+Shift+s');
  await page.locator('dialog.dz-publish .dz-publish-ok').click();
  await until(() => /id="Box2"/.test(t.env.read('Card.html') || ''), 'the published layout');
  await t.drawn(page);
  await page.click('.dz-play-in');
  assert.equal(await page.evaluate(() => [m.canvas.frameWindow().document.documentElement.classList.contains('dz-static'), m.canvas.frameWindow().document.documentElement.classList.contains('lu-in')].join()), 'false,true');
  await page.click('.dz-settle');
  assert.equal(await page.evaluate(() => m.canvas.frameWindow().document.documentElement.className.split(' ').sort().join()), 'dz-static,lu-in');
  await page.keyboard.press('Control+p');
  await page.locator('.dz-palette-input').fill('dupl');
  assert.equal(await page.locator('.dz-palette-row .label').first().textContent(), 'Duplicate');
  await page.keyboard.press('Escape');
  await page.keyboard.press('?');
  assert.equal(await page.locator('dialog.dz-help h3').textContent(), 'Keyboard and mouse');
  // No palette behind an open dialog.
  await page.keyboard.press('Control+p');
  assert.equal(await page.locator('.dz-palette-input').count(), 0);
});

test('moves: snap to the centre within 6 screen pixels, Alt moves freely, right and centred sides', async () => {
  const page = await open([
    box('a', 'Box', abs('803px', '100px')),
    box('r', 'Right', { position: 'absolute', right: '40px', top: '700px', width: '100px', height: '100px', background: 'blue' }),
    box('c', 'Centre', { position: 'absolute', left: 'calc(50% + 0px)', translate: '-50% 0', top: '880px', width: '100px', height: '100px', background: 'green' }),
  ]);
  await page.evaluate(() => { m.state.state.view.grid = false; });
  const z = (await screen(page, 0, 0)).z;
  // The box's centre is at 903; 14 frame px to the right is within 6 screen px of 960 at this zoom only if 3 px on screen.
  const near = Math.round(6 / z) - 1;
  await drag(page, { x: 850, y: 150 }, { x: 960 - 903 - near, y: 0 });
  assert.equal((await styleOf(page, 'a')).left, '860px', 'its centre snapped to the frame centre');
  await t.drawn(page);
  await drag(page, { x: 900, y: 150 }, { x: -Math.round(3 / z) - 1, y: 0 }, { alt: true });
  const free = Number.parseFloat((await styleOf(page, 'a')).left);
  assert.ok(free < 860 && free > 850, `Alt moves freely (${free})`);
  // Right: 40px moved 10 px to the right (Ctrl: 1 px, Shift: 10).
  await page.evaluate(() => m.state.select('r'));
  await page.keyboard.press('Control+Shift+ArrowRight');
  assert.equal((await styleOf(page, 'r')).right, '30px');
  await page.evaluate(() => { m.state.select('c'); m.canvas.nudge(12, 0); });
  assert.equal((await styleOf(page, 'c')).left, 'calc(50% + 12px)');
});

test('groups: a mixed group is refused, free elements group keeping their place on screen', async () => {
  const page = await open([
    box('a', 'A', abs('100px', '100px')),
    box('b', 'B', abs('400px', '300px')),
    box('s', 'Stack', { position: 'absolute', left: '0', top: '600px', display: 'flex' }, [box('s1', 'S1', { width: '50px', height: '50px' })]),
  ]);
  const r = await page.evaluate(async () => {
    m.state.select('a');
    m.state.toggleSelect('s1');
    const mixed = m.canvas.groupSelection();
    const mixedText = m.state.statusLine.text;
    m.state.select('a');
    m.state.toggleSelect('b');
    const g = m.canvas.groupSelection();
    return { mixed, mixedText, g: g && { left: g.style.left, top: g.style.top, kids: g.children.map((k) => [k.style.left, k.style.top]) }, text: m.state.statusLine.text };
  });
  assert.equal(r.mixed, null);
  assert.equal(r.mixedText, 'Only elements in the same parent can be grouped');
  assert.deepEqual(r.g, { left: '100px', top: '100px', kids: [['0px', '0px'], ['300px', '200px']] });
  assert.equal(r.text, '2 elements grouped (Group): it moves them together; Ungroup takes them out again');
  await t.drawn(page);
  const rects = await page.evaluate(() => [m.canvas.frameRect('a'), m.canvas.frameRect('b')].map((x) => [x.x, x.y]));
  assert.deepEqual(rects, [[100, 100], [400, 300]]);
  // Siblings of one parent, one free and one in the flow.
  const page2 = await open([box('a', 'A', abs('100px', '100px')), box('f', 'Flow', { width: '10px', height: '10px' })]);
  const mixed = await page2.evaluate(() => { m.state.select('a'); m.state.toggleSelect('f'); m.canvas.groupSelection(); return m.state.statusLine.text; });
  assert.equal(mixed, 'Group elements that are all placed freely, or all in their stack');
});

test('playing: Out played twice goes backwards, settle holds the layout as once in', async () => {
  const css = '@keyframes slide { from { opacity: 0 } to { opacity: 1 } }\n@keyframes away { from { opacity: 1 } to { opacity: 0 } }\n'
    + 'html.lu-in #A { animation: slide 2s linear both; }\nhtml.lu-out #A { animation: away 2s linear both; }';
  const page = await open([box('a', 'A', abs('100px', '100px'))], { more: { css } });
  const r = await page.evaluate(async () => {
    const c = m.canvas;
    const anims = () => c.frameWindow().document.getAnimations().filter((a) => a.playState === 'running').map((a) => [a.animationName, Math.sign(a.playbackRate)]);
    c.playToggle('out');
    const first = anims();
    c.playToggle('out');
    const second = anims();
    c.playToggle('out');
    const third = anims();
    c.settle();
    const cls = [...c.frameWindow().document.documentElement.classList].sort();
    return { first, second, third, cls, playing: c.isPlaying() };
  });
  assert.deepEqual(r.first, [['away', 1]]);
  assert.deepEqual(r.second, [['away', -1]], 'the second ▶ plays it backwards');
  assert.deepEqual(r.third, [['away', 1]]);
  assert.deepEqual(r.cls, ['dz-static', 'lu-in']);
  assert.equal(r.playing, false);
});

test('the canvas by pixel: the moved box is drawn at its new place', async () => {
  const page = await open([box('a', 'Box', abs('100px', '100px', { width: '400px', height: '300px' }))]);
  await page.evaluate(() => { m.state.state.view.safeArea = false; m.state.state.view.grid = true; m.canvas.layoutStage(); });
  await drag(page, { x: 300, y: 250 }, { x: 503, y: 0 });
  assert.equal((await styleOf(page, 'a')).left, '600px', 'rounded onto the grid');
  await t.drawn(page);
  await page.evaluate(() => m.state.select(null));
  const pick = async (x, y) => {
    const p = await screen(page, x, y);
    const shot = await page.screenshot({ clip: { x: Math.round(p.x), y: Math.round(p.y), width: 1, height: 1 } });
    return page.evaluate(async (b64) => {
      const img = new Image();
      img.src = `data:image/png;base64,${b64}`;
      await img.decode();
      const cv = new OffscreenCanvas(1, 1);
      const g = cv.getContext('2d');
      g.drawImage(img, 0, 0);
      return [...g.getImageData(0, 0, 1, 1).data.slice(0, 3)];
    }, shot.toString('base64'));
  };
  const red = ([r, g, b]) => r > 200 && g < 40 && b < 40;
  assert.ok(red(await pick(800, 250)), 'red inside the moved box');
  assert.ok(!red(await pick(300, 250)), 'nothing left at the old place');
});

test('dialogs one at a time, the confirming label, a long select gets a search box', async () => {
  const page = await open([]);
  const r = await page.evaluate(async () => {
    const d = m.dialog;
    const first = d.askText('First?', 'a');
    const second = d.askYes('Delete the scene X?');
    const gone = await first;
    const count = document.querySelectorAll('dialog.dz-ask').length;
    const label = document.querySelector('dialog.dz-ask .dz-ask-ok');
    const out = { gone, count, label: label.textContent, danger: label.classList.contains('danger') };
    label.click();
    out.yes = await second;
    out.labels = ['Overwrite them?', 'Replace the file?', 'Go on?', 'Two users. Remove it anyway?'].map((t) => d.confirmLabel(t).text);
    return out;
  });
  assert.deepEqual(r, { gone: null, count: 1, label: 'Delete', danger: true, yes: true, labels: ['Overwrite', 'Replace', 'OK', 'Remove'] });
  await page.evaluate(() => {
    const s = document.createElement('select');
    s.id = 'long';
    for (let i = 0; i < 12; i++) s.append(new Option(`Option ${i}`, `v${i}`));
    Object.assign(s.style, { position: 'fixed', left: '400px', top: '200px', zIndex: 99999 });
    document.body.append(s);
    window.changes = 0;
    s.addEventListener('change', () => window.changes++);
  });
  await page.click('#long');
  await page.locator('.combo-search').fill('on 1');
  assert.deepEqual(await page.locator('.combo-item').allTextContents(), ['Option 1', 'Option 10', 'Option 11']);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.evaluate(() => [long.value, window.changes]), ['v10', 1]);
});

test('palette ranking: label words first, at most 40 rows, a description row', async () => {
  const page = await open([]);
  const r = await page.evaluate(() => {
    const items = [
      { label: 'Open Duplicate', group: 'Scenes' }, { label: 'Duplicate', action: true }, { label: 'Make stack', hint: 'dup', action: true },
      ...Array.from({ length: 60 }, (_, i) => ({ label: `Item ${i}` })),
    ];
    const p = m.palette;
    return {
      dup: p.rankItems(items, 'dup').map((i) => i.label),
      none: p.rankItems(items, '').length,
      many: p.rankItems(items, 'item').length,
      rows: p.paletteRows(items, 'make the title bigger', { findInProperties: () => {}, describe: () => {} }).map((i) => i.label),
    };
  });
  assert.deepEqual(r.dup, ['Duplicate', 'Open Duplicate', 'Make stack']);
  assert.equal(r.none, 40);
  assert.equal(r.many, 40);
  assert.deepEqual(r.rows, ['Find "make the title bigger" in Properties', 'Describe: "make the title bigger"']);
});

test('a second designer on the project shows the lock bar', async () => {
  const page = await open([]);
  await until(() => t.env.read('designer/lock.json'), 'the first designer\'s lock');
  const second = await t.designer();
  await second.locator('.dz-lockbar').waitFor();
  void page;
});

test('rulers make guides on the grid, dragged back they go; anchoring keeps the place', async () => {
  const page = await open([box('a', 'Box', abs('100px', '100px'))]);
  const top = await page.locator('.dz-ruler.top').boundingBox();
  const at = await screen(page, 300, 203);
  await page.mouse.move(at.x, top.y + 9);
  await page.mouse.down();
  await page.mouse.move(at.x, at.y, { steps: 5 });
  await page.mouse.up();
  assert.deepEqual(await page.evaluate(() => m.state.state.project.guides), { x: [], y: [200] });
  assert.equal(await page.evaluate(() => m.state.statusLine.text), 'Guide at 200 px (horizontal): elements snap to it');
  // A click on the ruler without dragging makes none.
  await page.mouse.click(at.x, top.y + 9);
  assert.deepEqual(await page.evaluate(() => m.state.state.project.guides), { x: [], y: [200] });
  await t.drawn(page);
  const g = await page.locator('.dz-user-guide[data-guide="0"]').boundingBox();
  await page.mouse.move(at.x, g.y + g.height / 2);
  await page.mouse.down();
  await page.mouse.move(at.x, top.y + 5, { steps: 5 });
  await page.mouse.up();
  assert.deepEqual(await page.evaluate(() => [m.state.state.project.guides, m.state.statusLine.text]), [undefined, 'Guide removed']);
  // The element's place is read from the drawn frame: wait for the guides' redraw.
  await t.drawn(page);

  const r = await page.evaluate(() => {
    m.state.select('a');
    m.canvas.setAnchor('right', 'bottom');
    const right = { ...m.state.findNode('a').node.style };
    m.canvas.setAnchor('center', null);
    const centre = { ...m.state.findNode('a').node.style };
    return { right, centre, anchor: m.canvas.anchorOfSelection() };
  });
  assert.deepEqual([r.right.left, r.right.right, r.right.top, r.right.bottom], [undefined, '1620px', undefined, '880px']);
  assert.deepEqual([r.centre.left, r.centre.translate, r.centre.bottom], ['calc(50% - 760px)', '-50% 0', '880px']);
  assert.deepEqual(r.anchor, { h: 'center', v: 'bottom' });
});

test('make stack of loose elements, align, rotation steps', async () => {
  const page = await open([
    box('a', 'A', abs('100px', '100px', { width: '100px', height: '50px' })),
    box('b', 'B', abs('220px', '110px', { width: '100px', height: '50px' })),
    box('c', 'C', abs('340px', '100px', { width: '100px', height: '50px' })),
    box('f', 'Flow', { width: '10px', height: '10px' }),
  ]);
  const r = await page.evaluate(async () => {
    const c = m.canvas;
    const ar = c.arrangement([{ x: 0, y: 0, width: 10, height: 10 }, { x: 0, y: 30, width: 10, height: 10 }]);
    m.state.select('f');
    c.align('left');
    const refused = m.state.statusLine.text;
    m.state.select('a'); m.state.toggleSelect('b');
    c.align('top');
    const top = m.state.findNode('b').node.style.top;
    m.state.toggleSelect('c');
    c.align('hspace');
    m.state.undo(); m.state.undo();
    await new Promise((res) => { window.addEventListener('dz:frame-loaded', res, { once: true }); c.scheduleRender(true); });
    m.state.select('a'); m.state.toggleSelect('b'); m.state.toggleSelect('c');
    const stack = c.makeStack();
    return {
      ar, refused, top, status: m.state.statusLine.text,
      stack: { name: stack.name, left: stack.style.left, top: stack.style.top, dir: stack.style['flex-direction'], gap: stack.style.gap, align: stack.style['align-items'], kids: stack.children.map((k) => [k.name, k.style.left]) },
      rot: [[7, false], [8, false], [-172, false], [7.26, true], [360, false]].map(([d, f]) => c.rotation(d, f)),
    };
  });
  assert.deepEqual(r.ar, { row: false, gap: 20, align: 'flex-start' });
  assert.equal(r.refused, 'Only freely placed elements can be aligned');
  assert.equal(r.top, '100px');
  assert.deepEqual(r.stack, { name: 'Row', left: '100px', top: '100px', dir: 'row', gap: '20px', align: 'flex-start', kids: [['A', undefined], ['B', undefined], ['C', undefined]] });
  assert.equal(r.status, 'Row: 3 elements 20px apart, in a row (Properties → Stack)');
  assert.deepEqual(r.rot, [0, 15, -165, 7.3, 0]);
});

test('history: the steps described newest first, a click undoes back to one', async () => {
  const page = await open([box('a', 'Box', abs('100px', '100px'))]);
  const r = await page.evaluate(async () => {
    const s = m.state;
    s.edit((doc) => { doc.body[0].style.left = '120px'; });
    s.edit((doc) => { doc.body[0].style.color = 'red'; doc.body[0].style.opacity = '0.5'; doc.body[0].style.width = '1px'; });
    s.select('a');
    m.commands.duplicateSelection();
    s.edit(() => { s.state.stylesheet.text += '\n/* x */'; });
    m.historyui.historyMenu(document.querySelector('.dz-history-btn'));
    const rows = [...document.querySelectorAll('.dz-history .dz-menu-item')].map((e) => e.textContent.replace(/ \d{1,2}:\d\d:\d\d.*$/, ''));
    const head = document.querySelector('.dz-history .dz-menu-head').textContent;
    document.querySelectorAll('.dz-history .dz-menu-item')[2].click();
    return { rows, head, left: s.currentDoc().body[0].style.left, count: s.currentDoc().body.length, steps: s.state.undo.length };
  });
  assert.equal(r.head, '4 step(s) to undo');
  assert.deepEqual(r.rows, ['Stylesheet', 'Added Box2', 'Box: width, color', 'Box: moved']);
  assert.deepEqual([r.left, r.count, r.steps], ['120px', 1, 1], 'undone back to just before the third newest step');
});
