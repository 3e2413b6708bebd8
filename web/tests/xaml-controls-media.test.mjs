// The XAML wrappers of the layout script's media elements and the flag effect
// of the picture element.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './harness.mjs';
import { openXaml, update } from './xaml-support.mjs';

let env, page;
before(async () => {
  env = await setup();
  ({ page } = await openXaml(env, 'media.xaml', { viewport: { width: 800, height: 600 } }));
});
after(async () => env?.teardown());

const attrs = (name) => page.evaluate((n) => {
  const inner = window.tesselXaml.names.get(n).inner;
  return [inner.localName, Object.fromEntries(Array.from(inner.attributes, (a) => [a.name, a.value]).filter(([k]) => k !== 'style'))];
}, name);

test('slideshow, video and NDI elements hand their attributes to the inner elements', async () => {
  // the layout's folder is the fixture folder, one level below the folder root
  await page.evaluate(() => { window.xamlNS.folderUrl = new URL('/fixtures/', location.href).href; window.tesselXaml.root.refresh(); });
  const cases = [
    ['Show', ['lu-slideshow', { folder: 'pictures/holiday', transition: 'down', 'change-interval': '7' }]],
    ['Show2', ['lu-slideshow', { folder: 'Slides', transition: 'fade', 'change-interval': '5' }]],
    ['Video', ['lu-video', { src: 'xaml/clips/intro.mp4', loop: 'true', fit: 'fill' }]],
    ['Stream', ['lu-video', { src: 'rtsp://camera.invalid/live', fit: 'contain' }]],
    ['Ndi', ['lu-ndi', { machine: 'STUDIO' }]],
  ];
  const got = [];
  for (const [n] of cases) got.push([n, await attrs(n)]);
  assert.deepEqual(got, cases);
});

test('FlagWaveEffect puts a lu-wave over the hidden picture, its attributes from the effect', async () => {
  await update(page, { local: { Amp: 12 } });
  const got = await page.evaluate(() => {
    const img = document.getElementById('Flag');
    const wave = img.nextElementSibling;
    return { img: img.getAttribute('src').endsWith('/fixtures/xaml/logo.png'), hidden: img.style.opacity, tag: wave.localName,
      src: wave.getAttribute('src') === img.src, speed: wave.getAttribute('speed'), amplitude: wave.getAttribute('amplitude'),
      fabric: wave.getAttribute('fabric'), phase: wave.getAttribute('phase') };
  });
  assert.deepEqual(got, { img: true, hidden: '0', tag: 'lu-wave', src: true, speed: '2', amplitude: '12', fabric: 'silk', phase: null });
});
