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
  assert.deepEqual(of(first.rows, 'import → generate'), ['Card.html', 'Clock.html', 'Lower.html', 'Results.html', 'Shared.html']);
  // The unpublished scene is skipped: the channel makes its layout from it.
  assert.deepEqual(of(first.rows, 'scene = its layout'), ['designer/scenes/Lower.json → Lower.html']);
  // The self-checks ran before the folder.
  for (const g of ['number wheel', 'stylesheet', 'components', 'import', 'project package']) {
    assert.ok(first.rows.some((r) => r.group === g && r.outcome === 'ok'), g);
  }

  // A hand edit after publishing; and a layout whose script draws it otherwise
  // once the designer has written it (it looks for the generator's mark).
  const layout = env.read('Lower.html');
  env.write('Lower.html', layout.replace('>Anna<', '>Anna Maria<'));
  env.write('Marked.html', '<!doctype html><html><head><style>div { width: 20px; height: 20px; }</style></head><body>' +
    '<div id="A"></div><div id="B"></div><script>if (document.querySelector(\'meta[name="generator"]\')) ' +
    'document.getElementById("B").style.width = "300px";</script></body></html>');
  const edited = await checksPage();
  assert.equal(edited.done, 'failed');
  assert.equal(edited.title, '✗ Designer tests');
  const b = (w) => `div#B 8,28 ${w}x20 rgb(0, 0, 0) rgba(0, 0, 0, 0)`;
  const [marked, scene, ...more] = failures(edited.rows);
  assert.deepEqual(more, []);
  assert.ok(marked.startsWith(`import → generate / Marked.html: 1 of 2 elements differ:\n${b(20)}`), marked);
  assert.ok(marked.includes(`\n  <> ${b(300)}`), marked);
  assert.equal(scene, 'scene = its layout / designer/scenes/Lower.json → Lower.html: not published: the layout differs from what the scene makes (Publish… writes it; or the layout was edited by hand)');
  assert.match(edited.summary, /^\d+ passed, 2 failed$/);
  fs.rmSync(env.file('Marked.html'));

  // Line ends alone are no change.
  env.write('Lower.html', layout.replace(/\n/g, '\r\n'));
  const crlf = await checksPage();
  assert.deepEqual(failures(crlf.rows), []);
});

test('layouts are drawn with the clock fixed, animations at their end, no transitions and the folder as base', async () => {
  env.write('styles.css', ':root { --accent: #c03030; }\n');
  const page = await env.open();
  const lines = await page.evaluate(async (folder) => {
    const { drawAll } = await import('/designer/js/tests.js');
    const layout = `<!doctype html><html><head><link rel="stylesheet" href="styles.css"><script src="/lumora/layout.js"></script><style>
      @keyframes half { from { opacity: 0; } to { opacity: 0.5; } }
      #Once { animation: half 30s; } #Endless { animation: half 2s infinite; } html.lu-in #In { animation: half 5s 3s; }
      #Slow { opacity: 0.2; transition: opacity 30s; } html.lu-in #Slow { opacity: 1; }
      div { width: 10px; height: 10px; }
      </style></head><body>
      <div id="Clock"></div><div id="Once"></div><div id="Endless"></div><div id="In"></div><div id="Slow"></div>
      <div id="Accent" style="background: var(--accent)"></div><span id="Name" data-bind="Name">x</span>
      <script>
        const c = document.getElementById('Clock');
        c.style.width = (new Date().getUTCHours() * 10 + new Date().getUTCMinutes()) + 'px';
        c.style.height = (Date.now() === Date.UTC(2026, 0, 1, 12) ? 20 : 5) + 'px';
      </script></body></html>`;
    const [a] = await drawAll([layout], `${location.origin}/lumora/main/layouts/${folder}`, { local: { Name: 'A longer name' }, globals: {}, sources: {} });
    return a;
  }, '');
  await page.context().close();
  const line = (id) => lines.find((l) => l.startsWith(`${id === 'Name' ? 'span' : 'div'}#${id} `));
  assert.match(line('Clock'), / 120x20 /);
  for (const id of ['Once', 'Endless', 'In']) assert.match(line(id), / 0\.5 visible$/, id);
  assert.match(line('Slow'), / 1 visible$/);
  assert.match(line('Accent'), / rgb\(192, 48, 48\) /);
  // The sample data is shown: wider than the one-letter text of the file.
  assert.ok(Number(/ (\d+)x\d+ /.exec(line('Name'))[1]) > 60, line('Name'));
  assert.ok(!lines.some((l) => l.startsWith('script')));
});

test('differences are shown in order, a missing element as (none), at most six', async () => {
  const page = await env.open();
  const out = await page.evaluate(async () => {
    const { differences } = await import('/designer/js/tests.js');
    const many = Array.from({ length: 8 }, (_, i) => `x${i}`);
    return [differences(['a', 'b'], ['a', 'c', 'd']), differences(many, []).shown.length, differences(many, []).count];
  });
  await page.context().close();
  assert.deepEqual(out, [{ count: 2, shown: ['b\n  <> c', '(none)\n  <> d'] }, 6, 8]);
});

test('the designer\'s Tests link opens the checks page of its own channel', async () => {
  const page = await env.open();
  await page.goto(`${env.base}/designer/index.html?channel=main`);
  await page.waitForFunction(() => document.body.classList.contains('dz-ready'));
  const href = await page.evaluate(() => [...document.querySelectorAll('a')].find((a) => a.textContent === 'Tests').getAttribute('href'));
  await page.context().close();
  assert.equal(href, 'test.html?channel=main');
});

test('a layout imported in the designer keeps what its shared stylesheet wins', async () => {
  env.write('designer/project.json', projectFile());
  env.write('styles.css', fs.readFileSync(path.join(FIXTURES, 'styles.css'), 'utf8'));
  env.write('Shared.html', fs.readFileSync(path.join(FIXTURES, 'Shared.html'), 'utf8'));
  const page = await env.open();
  await load(page);
  const style = await page.evaluate(async () => {
    await m.documents.loadProject();
    const name = await m.documents.importLayout('Shared.html');
    return m.state.state.scenes.get(name).doc.body.find((n) => n.tag === 'h1').style;
  });
  await page.context().close();
  // The scene's .t colour loses to #Title of the shared stylesheet: it must not become the element's own.
  assert.deepEqual(style, { 'font-size': '48px' });
});
