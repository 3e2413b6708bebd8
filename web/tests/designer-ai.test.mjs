// Claude in the designer against a stand-in Messages API on 127.0.0.1 set as
// the program's AI endpoint: the requests sent, the checks of what comes back,
// errors, and the key forgotten on a 401.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, sceneFile, projectFile, box, text, until } from './fixtures/designer-page/page.mjs';
import { mockClaude, toolUse, said, refusal, failure } from './fixtures/designer-page/claude.mjs';

let t;
let mock;
before(async () => {
  mock = await mockClaude();
  t = await pageEnv({ config: { ai: { endpoint: mock.endpoint } } });
});
after(async () => { await t?.close(); await mock?.close(); });

const STYLES = ':root { --accent: #ff0000; }\n.panel { background: #222; }\n.Big { font-size: 60px; }\n';

async function open(body, { more = {}, key = true } = {}) {
  t.reset({
    'designer/project.json': projectFile(), 'styles.css': STYLES, 'designer/drafts/styles.css': STYLES,
    'designer/scenes/Card.json': sceneFile('Card', body, more),
  });
  const page = await t.designer();
  await page.evaluate(async (k) => {
    m.ai = await import('/designer/js/ai.js');
    m.aicheck = await import('/designer/js/aicheck.js');
    await fetch('/api/ai?channel=main', { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ apiKey: k }) });
    await m.ai.refresh();
  }, key ? 'sk-ant-test-0123456789' : '');
  mock.reset();
  return page;
}
const statusText = (page) => page.evaluate(() => m.state.statusLine.text);
const bar = () => box('a', 'Bar', { position: 'absolute', left: '100px', top: '800px', width: '600px', height: '90px' }, [
  { ...box('n', 'Title', {}, [text('nt', 'Name')]) },
  { id: 'img', tag: 'img', name: 'Flag', classes: [], style: {}, attrs: { src: 'images/flag.png' }, children: [] },
]);

test('Describe a change: the request, and only the safe operations of the answer applied as one undo step', async () => {
  const page = await open([{ ...bar(), attrs: { 'data-dz-note': 'designer only' } }]);
  await page.evaluate(() => m.state.select('a'));
  const op = (o, id, name, value) => ({ op: o, id, name, value });
  const ops = [
    // applied
    op('set_style', 'a', 'background', '#ff8800'),
    op('set_style', 'a', '--in-delay', '200ms'),
    op('set_attribute', 'a', 'data-in', 'slide-right'),
    op('set_attribute', 'a', 'Data-Out', 'fade'),
    op('set_attribute', 'img', 'data-src', 'images/flags/{Nation}.png'),
    op('set_text', 'n', '', 'Anna'),
    op('add_class', 'a', 'panel', ''),
    op('rename', 'a', '', 'NameBar'),
    op('remove_style', 'a', 'height', ''),
    op('set_variable', '', '--accent', '#00ff00'),
    // left out
    op('set_attribute', 'a', 'onclick', 'alert(1)'),
    op('set_attribute', 'a', 'ONLOAD', 'x()'),
    op('set_attribute', 'a', 'srcdoc', '<b>x</b>'),
    op('set_attribute', 'a', 'style', 'color: red'),
    op('set_attribute', 'a', 'href', 'java\tscript:alert(1)'),
    op('set_attribute', 'img', 'src', ' HTTP://127.0.0.1:9/x.png'),
    op('set_attribute', 'img', 'src', '//127.0.0.1:9/x.png'),
    op('set_attribute', 'img', 'src', 'data:image/png;base64,AAAA'),
    op('set_attribute', 'img', 'srcset', 'a.png 1x, vbscript:x 2x'),
    op('set_style', 'a', 'background', 'url(http://127.0.0.1:9/x.png)'),
    op('set_style', 'a', 'background', 'u\\72l(//127.0.0.1:9/x.png)'),
    op('set_style', 'a', 'color', 'red; position: fixed'),
    op('set_style', 'a', 'color', ''),
    op('set_style', 'a', '1color', 'red'),
    op('set_text', 'a', '', 'replaces the children'),
    op('add_class', 'a', 'two words', ''),
    op('add_class', 'a', 'panel', ''),
    op('rename', 'a', '', '1Bar'),
    op('remove_style', 'a', 'not-there', ''),
    op('set_variable', '', 'accent', '#00ff00'),
    op('set_style', 'nope', 'color', 'red'),
    op('run_script', 'a', '', 'x'),
  ];
  mock.answer(toolUse('apply_changes', { summary: 'The bar is orange and slides in from the left.', operations: ops }));
  await page.evaluate(() => m.state.emit('describe', { text: 'the name bar orange, sliding in from the left' }));
  await until(() => statusText(page).then((s) => s.includes('Undo takes it back')), 'the change applied');
  const r = await page.evaluate(() => {
    const a = m.state.findNode('a').node;
    return {
      style: { ...a.style }, attrs: { ...a.attrs }, classes: [...a.classes], name: a.name,
      title: m.state.findNode('n').node.children.map((c) => c.text), img: { ...m.state.findNode('img').node.attrs },
      sheet: m.state.state.stylesheet.text, status: m.state.statusLine.text, busy: document.body.classList.contains('dz-ai-busy'),
    };
  });
  assert.equal(r.status, 'The bar is orange and slides in from the left. - Undo takes it back (22 left out)');
  assert.deepEqual(r.style, { position: 'absolute', left: '100px', top: '800px', width: '600px', background: '#ff8800', '--in-delay': '200ms' });
  assert.deepEqual(r.attrs, { 'data-dz-note': 'designer only', 'data-in': 'slide-right', 'data-out': 'fade' });
  assert.deepEqual(r.img, { src: 'images/flag.png', 'data-src': 'images/flags/{Nation}.png' });
  assert.deepEqual(r.classes, ['panel']);
  assert.equal(r.name, 'NameBar');
  assert.deepEqual(r.title, ['Anna']);
  assert.match(r.sheet, /--accent:\s*#00ff00/);
  assert.equal(r.busy, false);

  const [body] = mock.bodies;
  assert.equal(mock.bodies.length, 1);
  assert.equal(body.max_tokens, 16000);
  assert.deepEqual(body.output_config, { effort: 'low' });
  assert.equal(body.system.length, 1);
  assert.deepEqual(body.system[0].cache_control, { type: 'ephemeral' });
  assert.deepEqual(body.tool_choice, { type: 'auto' });
  assert.equal(body.tools.length, 1);
  const tool = body.tools[0];
  assert.equal(tool.name, 'apply_changes');
  assert.equal(tool.strict, true);
  assert.equal(tool.input_schema.additionalProperties, false);
  assert.deepEqual(tool.input_schema.properties.operations.items.required, ['op', 'id', 'name', 'value']);
  assert.equal(typeof body.model, 'string', 'the program adds the model');
  assert.equal(body.stream, undefined);
  const [scene, change] = body.messages[0].content;
  assert.equal(body.messages.length, 1);
  assert.equal(change.text, 'The change: the name bar orange, sliding in from the left');
  const head = 'The scene (the part to change):\n';
  assert.ok(scene.text.startsWith(head));
  const ctx = JSON.parse(scene.text.slice(head.length));
  assert.equal(ctx.frame, '1920 x 1080');
  assert.deepEqual(ctx.variables, { '--accent': '#ff0000' });
  assert.deepEqual(ctx.classes, ['panel', 'Big']);
  assert.deepEqual(ctx.textStyles, ['Big']);
  assert.ok(ctx.animationPresets.includes('slide-right'));
  assert.equal(ctx.selectedPath, 'scene > Bar');
  assert.equal(ctx.scene, null);
  assert.deepEqual(ctx.selected.attrs, undefined, 'data-dz attributes stay in the designer');
  assert.deepEqual(ctx.selected.children[0], { id: 'n', tag: 'div', name: 'Title', text: 'Name' });

  // One undo step takes every part back, the shared stylesheet too.
  const back = await page.evaluate(() => {
    m.state.undo();
    const a = m.state.findNode('a').node;
    return { background: a.style.background, name: a.name, sheet: m.state.state.stylesheet.text };
  });
  assert.deepEqual(back, { background: undefined, name: 'Bar', sheet: STYLES });
});

test('the checks of what Claude answers, case-blind and after escapes, blanks and comments', async () => {
  const page = await open([bar()]);
  const cases = await page.evaluate(() => {
    const c = m.aicheck;
    const attr = [
      ['data-bind', 'Rows[0].Name', true], ['alt', 'Javascript is fun', true], ['src', 'images/a.png', true],
      ['onmouseover', 'x', false], ['OnClick', 'x', false], ['srcDoc', 'x', false], ['1x', 'x', false], ['a b', 'x', false],
      ['href', 'JaVaScRiPt:alert(1)', false], ['href', ' \x01javascript:alert(1)', false], ['href', 'j\na\tvascript:x', false],
      ['href', 'vbscript:x', false], ['src', 'data:text/html,x', false], ['src', 'https://127.0.0.1:9/', false],
      ['src', '\\\\127.0.0.1:9/x', false], ['data-x', 'background: url(http://127.0.0.1:9/a)', false],
    ].map(([n, v, want]) => ({ what: `attr ${n}=${v}`, got: c.isSafeAttribute(n, v), want }));
    const css = [
      ['.row { background: url(images/row.png); }', true], ['@keyframes in { from { opacity: 0 } }', true],
      ['.a { background: url("https://127.0.0.1:9/x") }', false], ['.a { background: url(//127.0.0.1:9/x) }', false],
      ['.a { background: url(../../outside.png) }', false], ['.a { background: url(/etc/x.png) }', false],
      ['@import "x.css";', false], ['@IMP/**/ORT "x.css";', false], ['@\\69mport "x.css";', false],
      ['.a { background: image-set("a.png" 1x) }', false], ['.a { width: expression(alert(1)) }', false],
      ['.a { background: u\\72l(http://127.0.0.1:9/x) }', false], ['.a { b: "java\\73 cript:x" }', false],
      ['</style><script>x</script>', false],
    ].map(([v, want]) => ({ what: `css ${v}`, got: c.isSafeCss(v), want }));
    const tags = [['div', true], ['lu-items', true], ['h1', true], ['template', true], ['SCRIPT', false], ['script', false],
      ['svg', false], ['math', false], ['iframe', false], ['video', false], ['my tag', false], ['1div', false]]
      .map(([v, want]) => ({ what: `tag ${v}`, got: c.isSafeTag(v), want }));
    return [...attr, ...css, ...tags];
  });
  for (const x of cases) assert.equal(x.got, x.want, x.what);
});

test('errors from the service are shown, and a 401 forgets the key so the next request asks for one', async () => {
  const page = await open([bar()]);
  const run = (what) => page.evaluate((w) => m.ai.describeChange(w).then(() => m.state.statusLine.text), what);
  mock.answer(failure(500, 'Overloaded'));
  assert.equal(await run('x'), 'Claude: Overloaded');
  mock.answer(refusal());
  assert.equal(await run('x'), 'Claude declined this change');
  mock.answer(said('Which bar do you mean?'));
  assert.equal(await run('x'), 'Claude: Which bar do you mean?');
  mock.answer({ body: { stop_reason: 'end_turn', content: [] } });
  assert.equal(await run('x'), 'Claude made no change');
  mock.answer(toolUse('apply_changes', { summary: 'There is no bar to colour.', operations: [] }));
  assert.equal(await run('x'), 'There is no bar to colour.');

  mock.answer(failure(401, 'invalid x-api-key'));
  assert.equal(await run('x'), 'Claude: invalid x-api-key');
  const after401 = await page.evaluate(async () => ({ mine: m.ai.aiState.configured, app: (await (await fetch('/api/ai?channel=main')).json()).configured }));
  assert.deepEqual(after401, { mine: false, app: false });

  // The next request asks for the key first, then goes on with it.
  mock.answer(toolUse('apply_changes', { summary: 'Done.', operations: [{ op: 'rename', id: 'a', name: '', value: 'Lower' }] }));
  const asked = page.evaluate(() => m.ai.describeChange('rename it').then(() => m.state.statusLine.text));
  const dialog = page.locator('dialog.dz-ai-key');
  await dialog.waitFor();
  assert.equal(await dialog.locator('h3').textContent(), 'A Claude API key');
  assert.match(await dialog.textContent(), /protected storage/);
  assert.equal(mock.bodies.length, 6, 'nothing is sent before there is a key');
  await dialog.locator('input').fill('sk-ant-new-key');
  await dialog.locator('button', { hasText: 'Save the key' }).click();
  assert.equal(await asked, 'Done. - Undo takes it back');
  assert.equal(await page.evaluate(() => m.state.findNode('a').node.name), 'Lower');
  assert.equal(await page.evaluate(() => m.ai.aiState.configured), true);
});

// The width and height of a JPEG from its frame header.
function jpegSize(buf) {
  let i = 2;
  while (i + 9 < buf.length && buf[i] === 0xff) {
    const marker = buf[i + 1];
    if (marker >= 0xc0 && marker <= 0xc3) return { width: buf.readUInt16BE(i + 7), height: buf.readUInt16BE(i + 5) };
    i += 2 + buf.readUInt16BE(i + 2);
  }
  return null;
}

test('From a picture: a 4000 × 2000 picture is sent as 1568 × 784 JPEG, and only checked elements are built', async () => {
  const page = await open([bar()]);
  await page.evaluate(() => { m.ai.createFromPicture(); });
  const dialog = page.locator('dialog.dz-ai-picture');
  await dialog.waitFor();
  await dialog.locator('button', { hasText: 'Make it' }).click();
  assert.equal(await dialog.locator('.dz-ai-error').textContent(), 'A picture or a few words, please.');
  await page.evaluate(async () => {
    const c = document.createElement('canvas');
    c.width = 4000;
    c.height = 2000;
    const g = c.getContext('2d');
    g.fillStyle = '#2060ff';
    g.fillRect(0, 0, 4000, 2000);
    const blob = await new Promise((r) => c.toBlob(r, 'image/png'));
    const dt = new DataTransfer();
    dt.items.add(new File([blob], 'bar.png', { type: 'image/png' }));
    const input = document.querySelector('dialog.dz-ai-picture input[type=file]');
    input.files = dt.files;
    input.dispatchEvent(new Event('change'));
  });
  await dialog.locator('textarea').fill('a name bar');
  const el = (key, parent, tag, more = {}) => ({ key, parent, tag, name: '', text: '', classes: [], style: [], attrs: [], ...more });
  mock.answer(toolUse('create_elements', {
    summary: 'A blue name bar.', name: 'Name Bar!', sample_data_json: '{"Name": "Anna"}',
    elements: [
      el('box', '', 'div', {
        name: 'NameBar', classes: ['panel', 'not a class'],
        style: [{ name: 'position', value: 'absolute' }, { name: 'left', value: '96px' }, { name: 'background', value: 'url(https://127.0.0.1:9/bg.png)' }],
        attrs: [{ name: 'data-in', value: 'slide-right' }, { name: 'onclick', value: 'x()' }],
      }),
      el('name', 'box', 'span', { name: 'Name', text: 'Anna', attrs: [{ name: 'data-bind', value: 'Name' }] }),
      el('s', 'box', 'script', { text: 'alert(1)' }),
      el('name', 'box', 'span', { text: 'a repeated key' }),
      el('flag', 'box', 'img', { attrs: [{ name: 'data-src', value: 'images/flags/{Nation}.png' }, { name: 'src', value: 'http://127.0.0.1:9/f.png' }] }),
      el('pic', 'flag', 'svg'),
    ],
  }));
  await dialog.locator('button', { hasText: 'Make it' }).click();
  // The new-scene command asks for the name.
  const ask = page.locator('dialog.dz-ask:not(.dz-ai-picture)');
  await ask.waitFor();
  assert.equal(await ask.locator('input').inputValue(), 'NameBar');
  await ask.locator('.dz-ask-ok').click();
  await until(() => statusText(page).then((s) => s.startsWith('A blue name bar.')), 'the scene made');
  const r = await page.evaluate(() => {
    const doc = m.state.currentDoc();
    const strip = (n) => (n.tag ? { tag: n.tag, name: n.name, classes: n.classes, style: n.style, attrs: n.attrs, children: n.children.map(strip) } : { text: n.text });
    return { open: m.state.state.open, body: doc.body.map(strip), sample: doc.sample, status: m.state.statusLine.text };
  });
  assert.deepEqual(r.open, { kind: 'scene', name: 'NameBar' });
  assert.deepEqual(r.body, [{
    tag: 'div', name: 'NameBar', classes: ['panel'], style: { position: 'absolute', left: '96px' }, attrs: { 'data-in': 'slide-right' },
    children: [
      { tag: 'span', name: 'Name', classes: [], style: {}, attrs: { 'data-bind': 'Name' }, children: [{ text: 'Anna' }] },
      { tag: 'img', name: undefined, classes: [], style: {}, attrs: { 'data-src': 'images/flags/{Nation}.png' }, children: [] },
    ],
  }]);
  assert.deepEqual(r.sample, { local: { Name: 'Anna' } });
  assert.equal(r.status, 'A blue name bar. - Save keeps it, Publish… writes the layout (3 left out)');

  const [body] = mock.bodies;
  assert.equal(body.max_tokens, 16000);
  assert.deepEqual(body.output_config, { effort: 'medium' });
  assert.deepEqual(body.system[0].cache_control, { type: 'ephemeral' });
  assert.equal(body.tools[0].name, 'create_elements');
  assert.equal(body.tools[0].strict, true);
  const [image, project, words] = body.messages[0].content;
  assert.equal(image.type, 'image');
  assert.equal(image.source.media_type, 'image/jpeg');
  assert.deepEqual(jpegSize(Buffer.from(image.source.data, 'base64')), { width: 1568, height: 784 });
  assert.ok(project.text.startsWith('The project:\n'));
  const p = JSON.parse(project.text.slice('The project:\n'.length));
  assert.deepEqual(p.textStyles, [{ name: 'Big', 'font-size': '60px' }]);
  assert.equal(typeof p.customElements, 'object');
  assert.equal(words.text, 'Make: a name bar');
});

test('From a description into the open scene: into the selected box, sample values only where missing', async () => {
  const page = await open([bar()], { more: { sample: { local: { Name: 'Kept' } } } });
  await page.evaluate(() => m.state.select('a'));
  mock.answer(toolUse('create_elements', {
    summary: 'A rank.', name: 'Rank', sample_data_json: '{"Name": "New", "Rank": 1}',
    elements: [{ key: 'r', parent: '', tag: 'span', name: 'Rank', text: '1', classes: [], style: [], attrs: [{ name: 'data-bind', value: 'Rank' }] }],
  }));
  const done = page.evaluate(() => m.ai.createFromPicture({ newScene: false }));
  const dialog = page.locator('dialog.dz-ai-picture');
  await dialog.locator('textarea').fill('a rank before the name');
  await dialog.locator('button', { hasText: 'Make it' }).click();
  assert.equal(await done, 'Card');
  const r = await page.evaluate(() => ({
    kids: m.state.findNode('a').node.children.map((c) => c.name), sample: m.state.currentDoc().sample.local,
    selected: m.state.selectedNode()?.name, status: m.state.statusLine.text, undo: (m.state.undo(), m.state.findNode('a').node.children.length),
  }));
  assert.deepEqual(r.kids, ['Title', 'Flag', 'Rank']);
  assert.deepEqual(r.sample, { Name: 'Kept', Rank: 1 });
  assert.equal(r.selected, 'Rank');
  assert.equal(r.status, 'A rank. - Undo takes it back');
  assert.equal(r.undo, 2, 'one undo step');
  assert.equal(mock.bodies[0].messages[0].content[0].type, 'text', 'no picture: words only');
  assert.equal(mock.bodies[0].messages[0].content.at(-1).text, 'Make: a rank before the name');
});
