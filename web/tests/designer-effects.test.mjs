// The Effects, Mask and Picture sections of Properties and the styled-text
// dialog, used through the designer page over a temporary project of the real
// program: the values land in the element's own style and attributes and the
// canvas draws them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { pageEnv, sceneFile, projectFile, box, text, until } from './fixtures/designer-page/page.mjs';

let t;
before(async () => { t = await pageEnv(); });
after(async () => t?.close());

const STYLES = ':root { --accent: #ff0000; --ink: rgb(0, 0, 40); --ease: cubic-bezier(0.2, 0.8, 0.2, 1); --gap: 8px; }\n.title { color: red; }\n';
const abs = (more = {}) => ({ position: 'absolute', left: '100px', top: '100px', width: '300px', height: '120px', background: '#345', ...more });
const props = '.dz-panel-properties';

// A real 4 × 4 picture.
const png = () => fs.readFileSync(new URL('./fixtures/dot.png', import.meta.url));

let last = null;
async function open(body, { storage = {}, files = {}, scene = {} } = {}) {
  await last?.context().close().catch(() => {});
  t.reset({
    'designer/project.json': projectFile(), 'styles.css': STYLES, 'designer/drafts/styles.css': STYLES,
    'designer/scenes/Card.json': sceneFile('Card', body, scene),
  });
  for (const [p, data] of Object.entries(files)) t.env.write(p, data);
  const page = await t.designer({ storage: { 'dz-props-view': 'all', ...storage } });
  last = page;
  await t.drawn(page);
  return page;
}
const selectId = (page, id) => page.evaluate((i) => m.state.select(i), id);
const styleOf = (page, id) => page.evaluate((i) => ({ ...m.state.findNode(i).node.style }), id);
const attrsOf = (page, id) => page.evaluate((i) => ({ ...m.state.findNode(i).node.attrs }), id);
const undoCount = (page) => page.evaluate(() => m.state.state.undo.length);
const statusText = (page) => page.evaluate(() => m.state.statusLine.text);

async function openSection(page, title) {
  const sec = page.locator(`${props} details.dz-sec[data-title="${title}"]`);
  if (!(await sec.evaluate((d) => d.open))) await sec.locator(':scope > summary').click();
  await sec.scrollIntoViewIfNeeded();
}
// Picks from one of the designer's own dropdowns as the user does.
async function choose(page, selector, label) {
  // Near the top of the panel, the list opens below it on the screen.
  await page.locator(selector).evaluate((el) => el.scrollIntoView({ block: 'start' }));
  await page.locator(selector).click();
  await page.locator('.combo-box .combo-item', { hasText: label }).filter({ hasText: new RegExp(`^${label.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`) }).click();
}
// Types a value into a field key by key, replacing what it held.
async function typeInto(locator, value) {
  await locator.click();
  await locator.press('Control+a');
  await locator.pressSequentially(value);
}
const value = (page, card, label) => page.locator(`${props} .dz-effect-${card} [data-value="${label}"]`);

test('the Transform card moves, skews, scales, turns and pivots; each value is one undo step and the canvas follows', async () => {
  const page = await open([box('a', 'Bar', abs(), [text('at', 'Bar')]), box('b', 'Turned', abs({ top: '400px', transform: 'rotateY(30deg)' }), [text('bt', 'B')])]);
  await selectId(page, 'a');
  await openSection(page, 'Effects');
  await choose(page, `${props} .dz-effect-add`, 'Transform');
  const steps = await undoCount(page);
  for (const [label, v] of [['Move X', '40'], ['Move Y', '-20'], ['Skew X', '10'], ['Scale X', '150'], ['Rotate', '45']]) {
    await typeInto(value(page, 'transform', label), v);
  }
  await choose(page, `${props} .dz-effect-transform select[data-value="Pivot"]`, 'left top');
  const s = await styleOf(page, 'a');
  assert.equal(s.transform, 'translate(40px, -20px) skew(10deg, 0deg)');
  assert.equal(s.scale, '1.5 1', 'the y scale stays');
  assert.equal(s.rotate, '45deg');
  assert.equal(s['transform-origin'], 'left top');
  assert.equal(await undoCount(page), steps + 6, 'one undo step per value, its keys merged');
  await t.drawn(page);
  const drawn = await page.evaluate(() => {
    const cs = m.canvas.computedOf('a');
    return [cs.getPropertyValue('scale'), cs.getPropertyValue('rotate'), cs.getPropertyValue('transform') !== 'none'];
  });
  assert.deepEqual(drawn, ['1.5 1', '45deg', true]);

  // Moving back to 0 leaves the part out; a transform of other functions is edited as text.
  await typeInto(value(page, 'transform', 'Skew X'), '0');
  assert.equal((await styleOf(page, 'a')).transform, 'translate(40px, -20px)');
  await selectId(page, 'b');
  await openSection(page, 'Effects');
  assert.equal(await value(page, 'transform', 'Move X').count(), 0, 'no Move for a 3D turn');
  const whole = value(page, 'transform', 'Transform');
  assert.equal(await whole.inputValue(), 'rotateY(30deg)');
  await typeInto(whole, 'rotateY(60deg)');
  assert.equal((await styleOf(page, 'b')).transform, 'rotateY(60deg)');
  assert.deepEqual(page.errors, []);
});

test('Mirror, Shadow / glow, Blend and Soft wipe have their controls; other filter functions stay', async () => {
  const page = await open([box('a', 'Bar', abs({ filter: 'brightness(1.2)' }), [text('at', 'Bar')])]);
  await selectId(page, 'a');
  await openSection(page, 'Effects');
  await choose(page, `${props} .dz-effect-add`, 'Mirror');
  assert.equal((await styleOf(page, 'a'))['-webkit-box-reflect'], 'below 2px linear-gradient(transparent 60%, rgba(0, 0, 0, 0.5))');
  await page.locator(`${props} .dz-effect-mirror button[data-action="Flip ⇋"]`).click();
  assert.equal((await styleOf(page, 'a')).scale, '-1 1');
  await typeInto(value(page, 'mirror', 'Gap'), '10');
  await typeInto(value(page, 'mirror', 'Strength'), '70');
  assert.equal((await styleOf(page, 'a'))['-webkit-box-reflect'], 'below 10px linear-gradient(transparent 30%, rgba(0, 0, 0, 0.5))');
  await value(page, 'mirror', 'Reflection').click();
  await page.locator(`${props} .dz-effect-mirror button[data-action="Flip ⇋"]`).click();
  let s = await styleOf(page, 'a');
  assert.deepEqual([s['-webkit-box-reflect'], s.scale], [undefined, undefined], 'the reflection off and flipped back');
  assert.equal(await page.locator(`${props} .dz-effect-mirror`).count(), 1, 'the card added stays with neutral values');

  await choose(page, `${props} .dz-effect-add`, 'Shadow / glow');
  assert.equal((await styleOf(page, 'a')).filter, 'brightness(1.2) drop-shadow(0px 6px 12px rgba(0, 0, 0, 0.6))');
  await page.locator(`${props} .dz-effect-shadow button[data-action="Glow"]`).click();
  assert.equal((await styleOf(page, 'a')).filter, 'brightness(1.2) drop-shadow(0px 0px 16px var(--accent, #00c2ff))');
  await typeInto(value(page, 'shadow', 'X'), '4');
  await typeInto(value(page, 'shadow', 'Blur'), '30');
  await typeInto(value(page, 'shadow', 'Colour'), 'rgb(0, 255, 0)');
  assert.equal((await styleOf(page, 'a')).filter, 'brightness(1.2) drop-shadow(4px 0px 30px rgb(0, 255, 0))');
  await page.locator(`${props} .dz-effect-shadow button[data-action="Shadow"]`).click();
  assert.equal((await styleOf(page, 'a')).filter, 'brightness(1.2) drop-shadow(0px 6px 12px rgba(0, 0, 0, 0.6))');

  await choose(page, `${props} .dz-effect-add`, 'Blend');
  await choose(page, `${props} .dz-effect-blend select[data-value="Mode"]`, 'multiply');
  await choose(page, `${props} .dz-effect-add`, 'Soft wipe');
  await typeInto(value(page, 'wipe', 'Reveal'), '50');
  await choose(page, `${props} .dz-effect-wipe select[data-value="Direction"]`, '↓ from the top');
  s = await styleOf(page, 'a');
  assert.equal(s['mix-blend-mode'], 'multiply');
  assert.deepEqual([s['mask-image'], s['mask-size'], s['mask-position']],
    ['linear-gradient(to bottom, #000 40%, transparent 60%)', '100% 200%', '0% 50%'], 'the reveal and softness kept, the axis turned');
  await t.drawn(page);
  const drawn = await page.evaluate(() => {
    const cs = m.canvas.computedOf('a');
    return [cs.getPropertyValue('mix-blend-mode'), cs.getPropertyValue('filter'), cs.getPropertyValue('mask-size')];
  });
  assert.equal(drawn[0], 'multiply');
  assert.match(drawn[1], /^brightness\(1\.2\) drop-shadow\(/);
  assert.equal(drawn[2], '100% 200%');
  assert.deepEqual(page.errors, []);
});

// The Assets tab beside Elements, so that an asset can be dragged onto Properties.
const SIDE_BY_SIDE = JSON.stringify({
  left: [{ w: 250, groups: [{ tabs: ['project'], active: 'project', h: 0.8 }, { tabs: ['objects', 'assets'], active: 'assets', h: 1.2 }] }],
  right: [{ w: 330, groups: [{ tabs: ['properties', 'data', 'styles', 'classes', 'scene', 'problems', 'try', 'claude'], active: 'properties', h: 1 }] }],
  closed: [],
});

test('a video dragged from Assets onto the clip field is the mask, relative to the layout; Delay and Speed are typed', async () => {
  const page = await open([box('a', 'Bar', abs(), [text('at', 'Bar')])], {
    storage: { 'dz-dock': SIDE_BY_SIDE }, scene: { output: 'shows/Card.html' },
    files: { 'videos/wipe.webm': 'not read here', 'images/logo.png': png() },
  });
  const asked = [];
  await page.route('**/lumora/mask?*', (route) => {
    asked.push(new URL(route.request().url()).searchParams.get('file'));
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ state: 'ready', frames: 25, fps: 25, width: 320, height: 180, channel: 'alpha', columns: 5, rows: 5, src: 'x', sheet: '' }) });
  });
  await selectId(page, 'a');
  await openSection(page, 'Mask');
  const clip = page.locator(`${props} .dz-mask-clip`);
  await page.locator('.dz-asset[title="images/logo.png"]').dragTo(clip);
  assert.equal(await statusText(page), 'A mask is a video');
  assert.equal('data-mask' in await attrsOf(page, 'a'), false);
  await page.locator('.dz-asset[title="videos/wipe.webm"]').dragTo(clip);
  assert.deepEqual(await attrsOf(page, 'a'), { 'data-mask': '../videos/wipe.webm', 'data-mask-play': 'in out' });
  await until(() => asked.length > 0, 'the mask information asked');
  assert.equal(asked[0], 'videos/wipe.webm', 'the clip resolved against the layout file');

  const steps = await undoCount(page);
  const delay = page.locator(`${props} .dz-data-mask-delay`);
  await typeInto(delay, '12');
  await typeInto(page.locator(`${props} .dz-data-mask-fps`), '25');
  await typeInto(delay, '-3');
  const a = await attrsOf(page, 'a');
  assert.deepEqual([a['data-mask-delay'], a['data-mask-fps']], ['12', '25'], 'a negative delay is not taken');
  assert.equal(await undoCount(page), steps + 2, 'one undo step per field');
  await typeInto(delay, '');
  await delay.press('Backspace');
  assert.equal('data-mask-delay' in await attrsOf(page, 'a'), false, 'empty removes it');
  assert.deepEqual(page.errors, []);
});

test('the Picture section shows the picture the layout shows, and Mask frames asks for the video the layout plays, both relative to the layout file', async () => {
  const img = { id: 'p', tag: 'img', name: 'Logo', classes: [], attrs: { src: '../pics/logo.png', alt: '' }, style: abs({ background: '' }), children: [] };
  const matte = { id: 'k', tag: 'lu-mask', name: 'Matte', classes: [], attrs: { src: '../videos/matte.webm' }, style: abs({ top: '400px' }), children: [] };
  const page = await open([img, matte], { scene: { output: 'shows/Card.html' }, files: { 'pics/logo.png': png() } });
  const asked = [];
  await page.route('**/lumora/mask?*', (route) => {
    asked.push(new URL(route.request().url()).searchParams.get('file'));
    route.fulfill({ status: 200, contentType: 'application/json', body: '{"state":"failed","error":"not here"}' });
  });
  await selectId(page, 'k');
  await openSection(page, 'Mask frames');
  await until(() => asked.length > 0, 'the mask information asked');
  assert.deepEqual(asked, ['videos/matte.webm']);
  await selectId(page, 'p');
  await selectId(page, 'p');
  await openSection(page, 'Picture');
  const thumb = page.locator(`${props} .dz-picture-thumb img`);
  await thumb.evaluate((el) => (el.complete ? null : new Promise((r) => { el.onload = r; el.onerror = r; })));
  assert.equal(await thumb.evaluate((el) => el.naturalWidth), 4, `the picture loaded from ${await thumb.getAttribute('src')}`);
  // The square picture is drawn whole, centred in the wider thumbnail; a click
  // three quarters across it and a quarter down is that focus point.
  const b = await page.locator(`${props} .dz-picture-thumb`).boundingBox();
  const panelBox = await page.locator(props).boundingBox();
  assert.ok(b.width > b.height && b.x + b.width <= panelBox.x + panelBox.width, 'the thumbnail fits the panel');
  await page.mouse.click(b.x + b.width / 2 + b.height / 4, b.y + b.height / 4);
  const s = await styleOf(page, 'p');
  assert.equal(s['object-fit'], 'cover');
  assert.match(s['object-position'], /^(74|75|76)% (24|25|26)%$/);
});

test('the styled-text dialog offers colour variables only, and looks like the designer', async () => {
  const page = await open([box('a', 'Line', abs(), [text('at', 'Hello world')])]);
  await selectId(page, 'a');
  await page.locator(`${props} button[title="Styled text"]`).click();
  const d = page.locator('dialog.dz-styled');
  assert.deepEqual(await d.locator('.dz-styled-var').allTextContents(), ['--accent', '--ink'], 'no --ease, --gap');
  const look = await d.evaluate((el) => {
    const cs = getComputedStyle(el);
    const ok = el.querySelector('.dz-styled-ok').getBoundingClientRect();
    const cancel = el.querySelector('.dz-styled-cancel').getBoundingClientRect();
    return { bg: cs.backgroundColor, color: cs.color, oneRow: ok.top === cancel.top && ok.right <= cancel.left };
  });
  assert.deepEqual(look, { bg: 'rgb(28, 32, 38)', color: 'rgb(230, 232, 235)', oneRow: true });
  // A word coloured with a variable: one undo step, the span reads the variable.
  await d.locator('.dz-styled-area').evaluate((area) => {
    const r = document.createRange();
    r.setStart(area.firstChild, 6);
    r.setEnd(area.firstChild, 11);
    getSelection().removeAllRanges();
    getSelection().addRange(r);
  });
  await d.locator('.dz-styled-var', { hasText: '--ink' }).click();
  await page.keyboard.press('Control+Enter');
  const kids = await page.evaluate(() => m.state.findNode('a').node.children.map((c) => c.text ?? `${c.tag}:${c.style.color}:${c.children[0].text}`));
  assert.deepEqual(kids, ['Hello ', 'span:var(--ink):world']);
  assert.equal(await d.count(), 0);
  assert.deepEqual(page.errors, []);
});

test('in the Simple view an element with effects and a mask shows its Effects and the clip field', async () => {
  const el = box('a', 'Bar', abs({ filter: 'drop-shadow(0px 6px 12px red)' }), [text('at', 'Bar')]);
  el.attrs = { 'data-mask': 'videos/wipe.webm', 'data-mask-play': 'in' };
  const plain = box('b', 'Plain', abs({ top: '400px' }), [text('bt', 'B')]);
  const page = await open([el, plain], { storage: { 'dz-props-view': 'simple' } });
  await page.route('**/lumora/mask?*', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"state":"failed","error":"not here"}' }));
  await selectId(page, 'a');
  await openSection(page, 'Effects');
  assert.equal(await value(page, 'shadow', 'Blur').isVisible(), true, 'the Effects of the element are shown');
  await openSection(page, 'Mask');
  assert.equal(await page.locator(`${props} .dz-mask-clip`).isVisible(), true, 'the clip field is shown');
  assert.equal(await page.locator(`${props} .dz-data-mask-delay`).isVisible(), false, 'Delay is one of the more fields');
  await selectId(page, 'b');
  assert.equal(await page.locator(`${props} details.dz-sec[data-title="Effects"]`).isVisible(), false, 'no Effects section without effects');
});
