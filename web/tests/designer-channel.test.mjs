// A saved scene that is not published plays on the real channel under its
// layout name, and clients learn what it binds to.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { designerEnv, load, until, clientOf } from './fixtures/designer/env.mjs';

let env;
before(async () => { env = await designerEnv({ format: '720p50' }); });
after(async () => env?.close());

const isType = (p, name) => typeof p.$type === 'string' && p.$type.startsWith(`Tessel.Packets.${name},`);

test('a scene saved under designer/ is listed, served and shown by its output name', async () => {
  const page = await env.open();
  await load(page);
  await page.evaluate(async () => {
    const { state } = m.state;
    await m.documents.loadProject();
    state.components.set('NameBar', {
      doc: {
        format: 'lumora-designer-component', version: 1, name: 'NameBar', description: '', css: '[data-part="Firstname"] { color: rgb(255, 0, 0); }',
        root: { id: 'r', tag: 'div', classes: [], style: {}, attrs: {}, children: [
          { id: 'f', tag: 'span', name: 'Firstname', classes: [], style: {}, attrs: { 'data-bind': 'Firstname' }, children: [{ id: 'ft', text: 'F' }] },
        ] },
        sample: { local: {} },
      },
      path: 'designer/components/NameBar.json', saved: null, oldPath: null,
    });
    const doc = m.project.newScene('Lower Third');
    doc.name = 'LowerThird';
    doc.output = 'LowerThird.html';
    doc.css = '.big { font-size: 40px; }\n' + '.x { color: red; }\n'.repeat(2000);
    doc.body = [
      { tag: 'div', name: 'Title', classes: ['big'], style: {}, attrs: { 'data-bind': 'Title' }, children: [{ text: 'Title' }] },
      { component: 'NameBar', name: 'Guest', attrs: { 'data-context': 'Guest' } },
      { tag: 'script', classes: [], style: {}, attrs: {}, children: [{ text: 'window.ran = (window.ran || 0) + 1; window.loadSeen = false; addEventListener("load", () => { window.loadSeen = true; });' }] },
    ];
    state.scenes.set('LowerThird', { doc, path: 'designer/scenes/LowerThird.json', saved: null, oldPath: null });
    await m.documents.save();
  });
  await page.context().close();
  const scene = JSON.parse(env.read('designer/scenes/LowerThird.json'));
  assert.equal(scene.format, 'lumora-designer-scene');
  assert.equal(env.read('LowerThird.html'), null, 'not published');

  // The program's listing reads what the designer wrote.
  const listing = (await env.json('/api/channels/main/lumora/layouts')).body;
  assert.deepEqual(listing.layouts.find((l) => l.path === 'LowerThird.html'),
    { path: 'LowerThird.html', filename: 'LowerThird.html', scene: 'designer/scenes/LowerThird.json' });

  // The scene page builds it in a browser of its own.
  const viewer = await env.browser.newPage();
  await viewer.goto(`${env.base}/lumora/main/layouts/LowerThird.html`);
  const built = await viewer.evaluate(async () => {
    await window.tesselScene.ready;
    return {
      error: window.tesselScene.error, ran: window.ran, load: window.loadSeen,
      title: document.getElementById('Title')?.textContent, size: getComputedStyle(document.getElementById('Title')).fontSize,
      part: getComputedStyle(document.getElementById('Guest_Firstname')).color,
      parts: [...document.querySelectorAll('style')].filter((s) => s.textContent.includes('.x { color: red; }')).map((s) => s.textContent.length),
      tessel: typeof window.tessel,
    };
  });
  const { parts, ...rest } = built;
  assert.deepEqual(rest, { error: null, ran: 1, load: true, title: 'Title', size: '40px', part: 'rgb(255, 0, 0)', tessel: 'object' });
  // The scene CSS came back in parts of about 16000 characters, cut after whole rules.
  assert.equal(parts.length, 3, parts.join());
  assert.ok(parts[0] >= 16000 && parts[0] < 16100 && parts[1] >= 16000 && parts[2] < 16000, parts.join());
  await viewer.close();

  // On the channel: shown by its output name, bindings answered.
  const client = await clientOf(env.clientPort);
  try {
    client.send('LoadAndShowLayoutPacket', { Filename: 'LowerThird.html', LayoutName: 'LowerThird', ShouldBeOnlyLayout: true });
    await client.waitFor((p) => isType(p, 'LayoutStateChangedPacket') && p.LayoutName === 'LowerThird' && p.State === 'Shown', 'the scene shown', 30000);
    client.send('RequestLayoutBindingsPacket', { Filename: 'LowerThird.html' });
    const answer = await client.waitFor((p) => isType(p, 'LayoutBindingsPacket'), 'the bindings', 20000);
    assert.equal(answer.Error, null);
    assert.deepEqual([...answer.Paths].sort(), ['Guest.Firstname', 'Title']);
  } finally {
    client.close();
  }
  const missing = await fetch(`${env.base}/lumora/main/layouts/designer/scenes/Nothing.json`);
  assert.equal(missing.status, 404);
});

test('a file that is not a scene fails the scene page with its message', async () => {
  env.write('designer/scenes/Wrong.json', '{"format": "lumora-designer-scene", "name": "Wrong", "output": "Wrong.html", "x": }\n');
  const console = [];
  const viewer = await env.browser.newPage();
  viewer.on('console', (msg) => console.push(msg.text()));
  await viewer.goto(`${env.base}/lumora/main/layouts/Wrong.html`);
  const error = await viewer.evaluate(async () => { await window.tesselScene.ready; return window.tesselScene.error; });
  assert.equal(error, '/lumora/main/layouts/designer/scenes/Wrong.json is not a designer scene');
  await until(() => console.includes(`the designer scene could not be built: ${error}`), 'the console line');
  await viewer.close();
});

test('a saved scene with an in preset and a track comes in on the channel with its animation', async () => {
  const page = await env.open();
  await load(page);
  await page.evaluate(async () => {
    const { state } = m.state;
    await m.documents.loadProject();
    const doc = m.project.newScene('Animated');
    doc.body = [
      { tag: 'div', name: 'Bar', classes: [], style: { '--in-dur': '0.4s' }, attrs: { 'data-in': 'wipe-right', 'data-on-go': 'pulse' }, children: [{ text: 'Bar' }] },
      { tag: 'div', name: 'Text', classes: [], style: {}, attrs: {}, anim: { in: [{ p: 'opacity', keys: [{ t: 0, v: 0 }, { t: 0.3, v: 1 }] }] }, children: [{ text: 'T' }] },
    ];
    state.scenes.set('Animated', { doc, path: 'designer/scenes/Animated.json', saved: null, oldPath: null });
    await m.documents.save();
  });
  await page.context().close();
  const client = await clientOf(env.clientPort);
  try {
    client.send('LoadAndShowLayoutPacket', { Filename: 'Animated.html', LayoutName: 'Animated', ShouldBeOnlyLayout: true });
    await client.waitFor((p) => isType(p, 'LayoutStateChangedPacket') && p.LayoutName === 'Animated' && p.State === 'Shown', 'shown', 30000);
    const states = client.answers.filter((p) => isType(p, 'LayoutStateChangedPacket') && p.LayoutName === 'Animated').map((p) => p.State);
    assert.deepEqual(states, ['Loaded', 'Showing', 'Shown'], 'the in animation was waited for');
  } finally {
    client.close();
  }
});

test('a named effect of a saved scene plays on the channel on AnimateStoryboard', async () => {
  const page = await env.open();
  await load(page);
  await page.evaluate(async () => {
    const { state } = m.state;
    const doc = m.project.newScene('Effect');
    doc.body = [{ tag: 'div', name: 'Box', classes: [], style: { position: 'absolute', left: '0', top: '0', width: '100%', height: '100%', background: '#ffffff', '--on-go-dur': '0.2s' },
      attrs: { 'data-in': 'fade', 'data-on-go': 'fade-out' }, children: [] }];
    state.scenes.set('Effect', { doc, path: 'designer/scenes/Effect.json', saved: null, oldPath: null });
    await m.documents.save();
  });
  // The middle of the program picture, as the page decodes it.
  const brightness = () => page.evaluate(async () => {
    const img = new Image();
    img.src = `/api/channels/main/preview.jpg?width=160&bg=black&t=${Date.now()}`;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const [r, gg, b] = g.getImageData(c.width >> 1, c.height >> 1, 1, 1).data;
    return (r + gg + b) / 3;
  });
  const client = await clientOf(env.clientPort);
  try {
    client.send('LoadAndShowLayoutPacket', { Filename: 'Effect.html', LayoutName: 'Effect', ShouldBeOnlyLayout: true });
    await client.waitFor((p) => isType(p, 'LayoutStateChangedPacket') && p.LayoutName === 'Effect' && p.State === 'Shown', 'shown', 30000);
    await until(async () => (await brightness()) > 200, 'the white box on air');
    client.send('AnimateStoryboardPacket', { LayoutName: 'Effect', StoryboardName: 'go' });
    await until(async () => (await brightness()) < 40, 'the box faded out by its named effect');
  } finally {
    client.close();
    await page.context().close();
  }
});
