// Hand-written layouts in the designer against the real program: the shipped
// sample imported and published shows on air as it did; the checks page draws
// them as the channel does; Publish asks before it overwrites one the designer
// does not make again as it is.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { pageEnv, until } from './fixtures/designer-page/page.mjs';
import { clientOf } from './fixtures/designer/env.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SAMPLE = fs.readFileSync(path.join(here, '..', '..', 'sample', 'NativeSample_1920x1080', 'LowerThird.html'), 'utf8');
// A layout whose script draws it otherwise once the designer has written it.
const MARKED = '<!doctype html><html><head><style>div { width: 20px; height: 20px; }</style></head><body>' +
  '<div id="A"></div><div id="B"></div><script>if (document.querySelector(\'meta[name="generator"]\')) ' +
  'document.getElementById("B").style.width = "300px";</script></body></html>\n';
// No link to the layout script API: the channel adds it, and it fills both texts from the data.
const UNLINKED = '<!doctype html><html><head><style>div { position: absolute; left: 0; } #Second { top: 40px; }</style></head><body>' +
  '<div id="First" data-bind="Name">Anna</div><div id="Second" data-bind="Name">Someone with a much longer name</div></body></html>\n';

let t;
before(async () => { t = await pageEnv({ format: '1080p50' }); });
after(async () => t?.close());

const isType = (p, name) => typeof p.$type === 'string' && p.$type.startsWith(`Tessel.Packets.${name},`);

async function checksPage() {
  const context = await t.env.browser.newContext({ viewport: { width: 1280, height: 900 }, timezoneId: 'UTC' });
  const page = await context.newPage();
  await page.goto(`${t.env.base}/designer/test.html?channel=main`);
  await page.waitForFunction(() => document.body.dataset.done, null, { timeout: 90000 });
  const rows = await page.evaluate(() => [...document.querySelectorAll('#results tr')].map((r) => ({
    group: r.cells[0].textContent, name: r.cells[1].textContent, outcome: r.cells[2].textContent, detail: r.cells[3].textContent,
  })));
  await context.close();
  return rows;
}

// The program picture of the layout shown on its own: {width, height, pixels} at 480 px.
async function onAir(client, page) {
  client.answers.length = 0;
  client.send('UnloadLayoutPacket', { LayoutName: 'Lower' });
  client.send('LoadAndShowLayoutPacket', { Filename: 'LowerThird.html', LayoutName: 'Lower', ShouldBeOnlyLayout: true });
  await client.waitFor((p) => isType(p, 'LayoutStateChangedPacket') && p.LayoutName === 'Lower' && p.State === 'Shown', 'the lower third shown', 30000);
  // The bar slides in over 600 ms once shown.
  await new Promise((r) => setTimeout(r, 1500));
  return page.evaluate(async () => {
    const r = await fetch(`/api/channels/main/preview.jpg?width=480&bg=black&t=${Date.now()}`, { cache: 'no-store' });
    const bitmap = await createImageBitmap(await r.blob());
    const c = new OffscreenCanvas(bitmap.width, bitmap.height);
    const g = c.getContext('2d');
    g.drawImage(bitmap, 0, 0);
    return { width: bitmap.width, height: bitmap.height, pixels: Array.from(g.getImageData(0, 0, bitmap.width, bitmap.height).data) };
  });
}
const meanDifference = (a, b) => a.pixels.reduce((sum, v, i) => sum + Math.abs(v - b.pixels[i]), 0) / a.pixels.length;
// The accent strip of the bar: left 120 px, 14 px wide, in a 1920-wide frame.
const accentAt = (p) => { const x = Math.round(127 / 4); const y = Math.round(900 / 4); const i = (y * p.width + x) * 4; return p.pixels.slice(i, i + 3); };

async function answer(page, button) {
  const dialog = page.locator('dialog.dz-ask');
  await dialog.waitFor();
  const text = await dialog.textContent();
  await dialog.locator(button).click();
  await dialog.waitFor({ state: 'detached' });
  return text;
}

test('the sample lower third checks out, and imported and published it shows on air as the original does', async () => {
  t.reset({ 'LowerThird.html': SAMPLE, 'Unlinked.html': UNLINKED });
  const rows = await checksPage();
  const failed = rows.filter((r) => r.outcome === 'FAILED').map((r) => `${r.group} / ${r.name}: ${r.detail}`);
  assert.deepEqual(failed, []);
  const trips = rows.filter((r) => r.group === 'import → generate').map((r) => [r.name, r.outcome, r.detail]);
  assert.deepEqual(trips, [['LowerThird.html', 'ok', '5 elements'], ['Unlinked.html', 'ok', '2 elements']]);

  const client = await clientOf(t.env.clientPort);
  try {
    const page = await t.designer();
    const original = await onAir(client, page);
    assert.ok(accentAt(original)[0] > 150, `the accent is on air: ${accentAt(original)}`);

    // Imported from the Project list, published from the dialog (on air, so ticked by hand).
    await page.locator('.dz-panel-project .dz-row', { hasText: 'LowerThird.html' }).click();
    await until(() => page.evaluate(() => m.state.state.open?.name === 'LowerThird'), 'the imported scene open');
    await page.keyboard.press('Control+Shift+S');
    const dialog = page.locator('dialog.dz-publish');
    await dialog.waitFor();
    await dialog.locator('label', { hasText: 'LowerThird.html' }).locator('input').check();
    await dialog.locator('.dz-publish-ok').click();
    await until(() => page.evaluate(() => m.state.statusLine.text === 'Published: LowerThird.html'), 'published without a question');
    assert.equal(await page.locator('dialog.dz-ask').count(), 0);
    assert.match(t.env.read('LowerThird.html'), /<meta name="generator" content="Lumora Native Designer">/);
    assert.match(t.env.read('LowerThird.html'), /\.bar \{ transform: translateX\(-140%\); \}/);

    const published = await onAir(client, page);
    assert.ok(meanDifference(original, published) < 2, `the same picture on air: ${meanDifference(original, published)}`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  } finally {
    client.close();
  }
});

test('Publish asks before it overwrites a hand-written layout the designer does not make again as it is', async () => {
  t.reset({ 'Marked.html': MARKED });
  const page = await t.designer();
  await page.locator('.dz-panel-project .dz-row', { hasText: 'Marked.html' }).click();
  await until(() => page.evaluate(() => m.state.state.open?.name === 'Marked'), 'the imported scene open');
  const publish = async (button) => {
    await page.keyboard.press('Control+Shift+S');
    await page.locator('dialog.dz-publish .dz-publish-ok').click();
    return answer(page, button);
  };

  const asked = await publish('.dz-ask-cancel');
  assert.match(asked, /^Marked\.html is a layout written by hand/);
  assert.match(asked, /1 of 2 elements differ/);
  await until(() => page.evaluate(() => m.state.statusLine.text === 'Not published: Marked.html kept as written by hand'), 'not published')
    .catch(async (e) => { throw new Error(`${e.message}: ${await page.evaluate(() => m.state.statusLine.text)}`); });
  assert.equal(t.env.read('Marked.html'), MARKED);

  assert.match(await publish('.dz-ask-ok'), /Overwrite it with the layout the scene makes\?/);
  await until(() => page.evaluate(() => m.state.statusLine.text === 'Published: Marked.html'), 'published');
  assert.match(t.env.read('Marked.html'), /<meta name="generator" content="Lumora Native Designer">/);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
