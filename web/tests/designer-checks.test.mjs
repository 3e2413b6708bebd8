// The designer's checks page on a folder of layouts of the real program: its
// self-checks, the import and generate round trip of hand-written layouts and
// every published scene against its scene, then a layout edited by hand.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, sceneFile, projectFile, box, text } from './fixtures/designer-page/page.mjs';

let t;
before(async () => { t = await pageEnv(); });
after(async () => t?.close());

const STYLES = ':root { --accent: #00c2ff; --panel: rgba(10, 18, 36, 0.9); }\n.panel { background: var(--panel); color: #fff; }\n';
const LOWER = `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Lower third</title>
<link rel="stylesheet" href="styles.css">
<style>
  #Bar { position: absolute; left: 120px; top: 860px; width: 900px; height: 120px; }
  .name { font: 700 48px sans-serif; padding: 16px 28px; }
  html.lu-in #Bar { animation: wipe 0.5s ease-out both; }
  @keyframes wipe { from { opacity: 0; } to { opacity: 1; } }
</style>
</head>
<body>
<div id="Bar" class="panel">
  <div id="Name" class="name" data-bind="Name">Anna Berger</div>
  <lu-clock id="Clock" format="HH:MM:SS" style="position: absolute; right: 20px; top: 30px; font-size: 40px"></lu-clock>
</div>
<img id="Logo" src="images/logo.png" style="position: absolute; left: 1700px; top: 40px; width: 160px; height: 90px" alt="">
</body>
</html>
`;
const scene = (name, output, body) => sceneFile(name, body, { output, css: '#Score { font-size: 64px; }' });

async function checks(page) {
  await page.waitForFunction(() => document.body.dataset.done, null, { timeout: 120000 });
  return page.evaluate(() => ({
    title: document.title, done: document.body.dataset.done, summary: document.querySelector('#summary').textContent,
    rows: [...document.querySelectorAll('#results tr')].map((tr) => [...tr.children].map((td) => td.textContent)),
  }));
}
const failedRows = (r) => r.rows.filter((x) => x[2] !== 'ok');

test('a folder of hand-written layouts and published scenes is all ok; a layout edited by hand is named', async () => {
  const cardBody = [box('s', 'Score', { position: 'absolute', left: '100px', top: '100px' }, [text('st', '3 : 1')])];
  t.reset({
    'designer/project.json': projectFile(), 'styles.css': STYLES, 'Lower.html': LOWER,
    'designer/scenes/Card.json': scene('Card', 'Card.html', cardBody),
    'designer/scenes/Draft.json': scene('Draft', 'Draft.html', cardBody),
    'sub/Other.html': '<!doctype html><p>not at the top</p>',
  });
  // Card is published as the designer publishes it.
  const publisher = await t.env.open();
  const published = await publisher.evaluate(async (sceneText) => {
    const { generateHtml } = await import('/designer/js/scenehtml.js');
    const project = JSON.parse(await (await fetch('/lumora/main/layouts/designer/project.json')).text());
    return generateHtml(JSON.parse(sceneText), { project, components: {}, sceneFile: 'designer/scenes/Card.json' });
  }, t.env.read('designer/scenes/Card.json'));
  t.env.write('Card.html', published.replace(/\n/g, '\r\n'));

  const context = await t.env.browser.newContext({ viewport: { width: 1280, height: 800 }, timezoneId: 'UTC' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${t.env.base}/designer/test.html?channel=main`);
  const r = await checks(page);
  assert.deepEqual(failedRows(r), [], JSON.stringify(failedRows(r), null, 1));
  assert.equal(r.title, '✓ Designer tests');
  assert.equal(r.done, 'passed');
  const passed = r.rows.length;
  assert.equal(r.summary, `${passed} passed, 0 failed`);
  const names = r.rows.filter((x) => x[0] === 'import → generate' || x[0] === 'scene = its layout').map((x) => `${x[0]}: ${x[1]}`);
  assert.deepEqual(names.sort(), ['import → generate: Card.html', 'import → generate: Lower.html', 'scene = its layout: designer/scenes/Card.json → Card.html'],
    'top-level layouts only; the unpublished Draft is skipped');
  assert.equal(r.rows.find((x) => x[1] === 'Lower.html')[3], '4 elements drawn alike');
  for (const g of ['number wheel', 'formats', 'conditions', 'import', 'undo history']) assert.ok(r.rows.some((x) => x[0] === g && x[2] === 'ok'), g);

  // Edited by hand after publishing.
  t.env.write('Card.html', published.replace('3 : 1', '4 : 1'));
  await page.reload();
  const e = await checks(page);
  assert.equal(e.title, '✗ Designer tests');
  assert.equal(e.done, 'failed');
  assert.deepEqual(failedRows(e), [['scene = its layout', 'designer/scenes/Card.json → Card.html', 'FAILED',
    'not published: the layout differs from what the scene makes (Publish… writes it; or the layout was edited by hand)']]);
  assert.equal(e.summary, `${e.rows.length - 1} passed, 1 failed`);
  assert.deepEqual(errors, []);
  await context.close();

  const designer = await t.designer();
  assert.equal(await designer.getAttribute('a[href^="test.html"]', 'href'), 'test.html?channel=main', 'the status bar opens it for its channel');
});

test('the round trip names the elements drawn differently', async () => {
  // A script that reads the markup: the generated layout has the generator meta.
  t.reset({
    'designer/project.json': projectFile(), 'styles.css': STYLES,
    'Odd.html': '<!doctype html><html><head><title>Odd</title></head><body><div id="A" style="position: absolute; left: 10px; top: 10px; width: 50px; height: 10px">A</div>'
      + '<script>if (!document.querySelector(\'meta[name=generator]\')) document.getElementById(\'A\').style.width = \'333px\';</script></body></html>',
  });
  const context = await t.env.browser.newContext({ viewport: { width: 1280, height: 800 }, timezoneId: 'UTC' });
  const page = await context.newPage();
  await page.goto(`${t.env.base}/designer/test.html?channel=main`);
  const r = await checks(page);
  const row = failedRows(r).find((x) => x[0] === 'import → generate');
  assert.ok(row, JSON.stringify(failedRows(r)));
  assert.equal(row[1], 'Odd.html');
  assert.match(row[3], /^div#A 10,10 333x10 .*   <> div#A 10,10 50x10 /);
  await context.close();
});
