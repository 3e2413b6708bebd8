// The designer page's panels and look in Chromium over a temporary project of
// the real program: a tab brought to the front shows what is there now, signs
// no font of the system has are drawn as icons, Properties fits its default
// width, the dialogs and the upload control take the designer's look.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pageEnv, sceneFile, projectFile, box, text, until } from './fixtures/designer-page/page.mjs';

let t;
before(async () => { t = await pageEnv(); });
after(async () => t?.close());

const STYLES = ':root { --accent: #ff0000; }\n.panel { background: #123; }\n.big { font-size: 40px; }\n';
const abs = (more = {}) => ({ position: 'absolute', left: '100px', top: '100px', width: '300px', height: '120px', ...more });
const panel = (key) => `.dz-panel-${key}`;
const props = panel('properties');

let last = null;
async function open(body, { storage = {}, scene = {}, files = {} } = {}) {
  await last?.context().close().catch(() => {});
  t.reset({
    'designer/project.json': projectFile(), 'styles.css': STYLES, 'designer/drafts/styles.css': STYLES,
    'designer/scenes/Card.json': sceneFile('Card', body, scene), ...files,
  });
  const page = await t.designer({ storage });
  last = page;
  await t.drawn(page);
  return page;
}
const tab = (page, key) => page.locator(`.dz-tab[data-panel="${key}"]`).click();
const docCss = (page) => page.evaluate(() => m.state.currentDoc().css);
async function openSection(page, scope, title) {
  const sec = page.locator(`${scope} details.dz-sec[data-title="${title}"]`);
  if (!(await sec.evaluate((d) => d.open))) await sec.locator(':scope > summary').click();
  return sec;
}
async function typeAtEnd(area, typed) {
  await area.click();
  await area.press('Control+End');
  await area.pressSequentially(typed);
}

test('the Classes tab brought to the front shows the Scene CSS typed in the Scene tab and goes on from it', async () => {
  const page = await open([box('a', 'Bar', abs(), [text('at', 'Bar')])], { scene: { css: '#Bar { color: red; }' } });
  await tab(page, 'classes');
  const classesCss = (await openSection(page, panel('classes'), 'Scene CSS (this layout only)')).locator('textarea');
  assert.equal(await classesCss.inputValue(), '#Bar { color: red; }');
  assert.doesNotMatch(await page.locator(panel('classes')).innerText(), /null/, 'no stray null beside the text styles');

  await tab(page, 'scene');
  await typeAtEnd(page.locator(`${panel('scene')} .dz-sec[data-title="Scene CSS"] textarea`), ' .x { top: 0; }');
  const typed = '#Bar { color: red; } .x { top: 0; }';
  assert.equal(await docCss(page), typed);
  await tab(page, 'classes');
  const again = page.locator(`${panel('classes')} details.dz-sec[data-title="Scene CSS (this layout only)"] textarea`);
  assert.equal(await again.inputValue(), typed, 'drawn again when brought to the front');
  await typeAtEnd(again, ' .y { left: 0; }');
  assert.equal(await docCss(page), `${typed} .y { left: 0; }`, 'the Scene tab\'s text is kept');
  assert.deepEqual(page.errors, []);
});

test('with Classes and Scene shown side by side, typing in one after the other never writes the older text back', async () => {
  const storage = {
    'dz-dock': JSON.stringify({
      left: [{ w: 300, groups: [{ tabs: ['project'], active: 'project', h: 0.5 }, { tabs: ['objects', 'classes'], active: 'classes', h: 1.5 }] }],
      right: [{ w: 330, groups: [{ tabs: ['properties', 'data', 'assets', 'styles', 'scene', 'problems', 'try', 'claude'], active: 'scene', h: 1 }] }],
      closed: [],
    }),
  };
  const page = await open([box('a', 'Bar', abs(), [text('at', 'Bar')])], { storage, scene: { css: '#Bar { color: red; }' } });
  const classesCss = (await openSection(page, panel('classes'), 'Scene CSS (this layout only)')).locator('textarea');
  await typeAtEnd(page.locator(`${panel('scene')} .dz-sec[data-title="Scene CSS"] textarea`), ' .x { top: 0; }');
  await typeAtEnd(classesCss, ' .y { left: 0; }');
  assert.equal(await docCss(page), '#Bar { color: red; } .x { top: 0; } .y { left: 0; }');
});

// Signs the fonts of this system have no glyph for.
const NO_GLYPH = /[\u23F9\u29C9\u{1F512}\u{1F513}\u{1F5BC}]/u;

test('the stop, copy and lock signs are icons, and no text of the page needs a glyph the system lacks', async () => {
  const page = await open([box('a', 'Bar', abs(), [text('at', 'Bar')]), { ...box('b', 'Held', abs({ top: '300px' }), [text('bt', 'B')]), dz: { locked: true } }]);
  await page.locator('.dz-tree-add').click();
  await tab(page, 'classes');
  const icons = await page.evaluate(() => Object.fromEntries(Object.entries({
    settle: '.dz-settle', timelineStop: '.dz-tl-stop', copyScene: '.dz-project-list [data-scene="Card"] button[title="Copy"]',
    copyClass: '.dz-panel-classes .dz-class-head button[title="Copy under another name"]',
    unlocked: '.dz-layer-lock:not(.on)', locked: '.dz-layer-lock.on',
  }).map(([k, sel]) => { const b = document.querySelector(sel); return [k, b ? `${b.querySelector('svg') ? 'svg' : 'none'}:${b.textContent.trim()}` : 'missing']; })));
  assert.deepEqual(icons, { settle: 'svg:', timelineStop: 'svg:', copyScene: 'svg:', copyClass: 'svg:', unlocked: 'svg:', locked: 'svg:' });
  const texts = await page.evaluate(() => document.body.innerText);
  assert.doesNotMatch(texts, NO_GLYPH);
  assert.match(texts, /Image/, 'the + Add menu was open');
});

test('Properties at its default width: no field runs past the panel, no label of Position & size is cut, titles stay on one line', async () => {
  const page = await open([box('a', 'Bar', abs({ background: '#345' }), [text('at', 'Bar')])], { storage: { 'dz-props-view': 'all' } });
  await page.evaluate(() => m.state.select('a'));
  await page.evaluate(() => { for (const d of document.querySelectorAll('.dz-panel-properties details.dz-sec')) d.open = true; });
  const r = await page.evaluate(() => {
    const panelBox = document.querySelector('.dz-panel-properties').getBoundingClientRect();
    const right = panelBox.right;
    const out = [];
    for (const c of document.querySelectorAll('.dz-panel-properties .dz-field input:not([type=checkbox]), .dz-panel-properties .dz-field select, .dz-panel-properties .dz-field textarea')) {
      const b = c.getBoundingClientRect();
      if (b.width && b.right > right + 0.5) out.push(`${c.closest('.dz-field').dataset.label}: ${Math.round(b.right - right)}px past`);
    }
    const cut = [...document.querySelectorAll('.dz-panel-properties details[data-title="Position & size"] .dz-field-label')]
      .filter((l) => l.scrollWidth > l.clientWidth + 0.5).map((l) => l.textContent);
    const tall = [...document.querySelectorAll('.dz-panel-properties details.dz-sec > summary')]
      .filter((s) => s.getBoundingClientRect().height > 30).map((s) => s.textContent);
    return { width: Math.round(document.querySelector('.dz-right .dz-col').getBoundingClientRect().width), out, cut, tall };
  });
  assert.equal(r.width, 330, 'the default width of the right column');
  assert.deepEqual([r.out, r.cut, r.tall], [[], [], []]);
});

test('the Publish dialog looks like the designer\'s; the upload control of Assets is its own button', async () => {
  const page = await open([box('a', 'Bar', abs(), [text('at', 'Bar')])]);
  await page.locator('.dz-topbar .dz-publish').click();
  const d = page.locator('dialog.dz-publish');
  await d.waitFor();
  const look = await d.evaluate((el) => {
    const cs = getComputedStyle(el);
    const ok = el.querySelector('.dz-publish-ok').getBoundingClientRect();
    const cancel = el.querySelector('.dz-publish-cancel').getBoundingClientRect();
    const box = el.getBoundingClientRect();
    return { bg: cs.backgroundColor, color: cs.color, oneRow: ok.top === cancel.top && ok.right <= cancel.left, right: box.right - cancel.right < 40 };
  });
  assert.deepEqual(look, { bg: 'rgb(28, 32, 38)', color: 'rgb(230, 232, 235)', oneRow: true, right: true });
  await page.keyboard.press('Escape');
  await d.waitFor({ state: 'detached' });

  await tab(page, 'assets');
  assert.equal(await page.locator(`${panel('assets')} input[type=file]`).isVisible(), false, 'the browser\'s file button is not shown');
  const chooser = page.waitForEvent('filechooser');
  await page.locator(`${panel('assets')} .dz-assets-upload`).click();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qn-upload-'));
  const file = path.join(dir, 'dot.png');
  fs.copyFileSync(new URL('./fixtures/dot.png', import.meta.url), file);
  await (await chooser).setFiles(file);
  await until(() => t.env.read('images/dot.png') !== null, 'the uploaded picture');
  await page.locator(`${panel('assets')} .dz-asset[title="images/dot.png"]`).waitFor();
  fs.rmSync(dir, { recursive: true, force: true });
  assert.deepEqual(page.errors, []);
});
