// The designer's checks page in Chromium against the real program: a folder of
// hand-written layouts and published scenes checks out; a layout changed by
// hand after publishing is named.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { designerEnv, load } from './fixtures/designer/env.mjs';
import { sceneFile, projectFile, box, text } from './fixtures/designer-page/page.mjs';

const FIXTURES = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fixtures', 'designer-checks');

let env;
before(async () => { env = await designerEnv(); });
after(async () => env?.close());

const LOWER = JSON.parse(sceneFile('Lower', [
  box('b1', 'Bar', { position: 'absolute', left: '100px', top: '880px', padding: '16px 32px', background: 'var(--accent)' }, [
    { id: 'n1', tag: 'span', name: 'Name', classes: [], attrs: { 'data-bind': 'Name' }, style: { 'font-size': '44px' }, children: [text('t1', 'Anna')] },
  ]),
], { sample: { local: { Name: 'Anna' } } }));

// Writes the folder: the fixtures, a project, a scene published as the designer
// publishes it, a scene never published and a layout in a sub-folder.
async function writeFolder() {
  for (const f of fs.readdirSync(FIXTURES)) env.write(f, fs.readFileSync(path.join(FIXTURES, f), 'utf8'));
  env.write('designer/project.json', projectFile());
  env.write('designer/scenes/Lower.json', JSON.stringify(LOWER, null, 2));
  env.write('designer/scenes/Draft.json', sceneFile('Draft', [box('d1', 'Box', { width: '10px' })]));
  env.write('sub/Inner.html', '<!doctype html><html><body><div>not checked</div></body></html>');
  const page = await env.open();
  await load(page);
  const published = await page.evaluate(([scene, project]) => m.scenehtml.generateHtml(scene,
    { project, components: {}, sceneFile: 'designer/scenes/Lower.json' }), [LOWER, JSON.parse(projectFile())]);
  await page.context().close();
  env.write('Lower.html', published);
}

async function checksPage() {
  const context = await env.browser.newContext({ viewport: { width: 1280, height: 900 }, timezoneId: 'UTC' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${env.base}/designer/test.html?channel=main`);
  await page.waitForFunction(() => document.body.dataset.done, null, { timeout: 90000 });
  const out = await page.evaluate(() => ({
    done: document.body.dataset.done,
    title: document.title,
    summary: document.getElementById('summary').textContent,
    rows: [...document.querySelectorAll('#results tr')].map((r) => ({
      group: r.cells[0].textContent, name: r.cells[1].textContent, outcome: r.cells[2].textContent, detail: r.cells[3].textContent,
    })),
  }));
  await context.close();
  assert.deepEqual(errors, []);
  return out;
}

const failures = (rows) => rows.filter((r) => r.outcome === 'FAILED').map((r) => `${r.group} / ${r.name}: ${r.detail}`);

test('a folder of hand-written layouts and published scenes checks out, then a hand edit is named', async () => {
  await writeFolder();
  const first = await checksPage();
  assert.deepEqual(failures(first.rows), []);
  assert.equal(first.done, 'passed');
  assert.equal(first.title, '✓ Designer tests');
  const passed = first.rows.filter((r) => r.outcome === 'ok').length;
  assert.equal(first.summary, `${passed} passed, 0 failed`);

  const of = (rows, group) => rows.filter((r) => r.group === group).map((r) => r.name);
  // Every top-level layout, none of the sub-folder or of designer/.
  assert.deepEqual(of(first.rows, 'import → generate'), ['Card.html', 'Clock.html', 'Lower.html', 'Results.html']);
  // The unpublished scene is skipped: the channel makes its layout from it.
  assert.deepEqual(of(first.rows, 'scene = its layout'), ['designer/scenes/Lower.json → Lower.html']);
  // The self-checks ran before the folder.
  for (const g of ['number wheel', 'stylesheet', 'components', 'import', 'project package']) {
    assert.ok(first.rows.some((r) => r.group === g && r.outcome === 'ok'), g);
  }

  // A hand edit after publishing, with Windows line ends elsewhere in the file.
  const layout = env.read('Lower.html');
  env.write('Lower.html', layout.replace('>Anna<', '>Anna Maria<'));
  const edited = await checksPage();
  assert.equal(edited.done, 'failed');
  assert.equal(edited.title, '✗ Designer tests');
  assert.deepEqual(failures(edited.rows), [
    'scene = its layout / designer/scenes/Lower.json → Lower.html: not published: the layout differs from what the scene makes (Publish… writes it; or the layout was edited by hand)',
  ]);
  assert.match(edited.summary, /^\d+ passed, 1 failed$/);

  // Line ends alone are no change.
  env.write('Lower.html', layout.replace(/\n/g, '\r\n'));
  const crlf = await checksPage();
  assert.deepEqual(failures(crlf.rows), []);
});
