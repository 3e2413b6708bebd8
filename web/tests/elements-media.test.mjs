// The waving flag (WebGL 2 on SwiftShader, and the 2D drawing) and the slideshow.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { chromium } from 'playwright-core';
import { elementsEnv, stage } from './elements-support.mjs';

let env, page, flat, flatPage;
before(async () => {
  env = await elementsEnv();
  page = await env.clockPage();
  const args = ['--disable-3d-apis'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  flat = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args, timeout: 60000 });
  flatPage = await env.clockPage(undefined, { browser: flat });
});
after(async () => { await flat?.close(); await env?.teardown(); });

// A picture made in the page: a gradient of w x h as a data URL.
const PICTURE = (w, h) => `(() => { const c = document.createElement('canvas'); c.width = ${w}; c.height = ${h};
  const g = c.getContext('2d'); const grad = g.createLinearGradient(0, 0, ${w}, ${h});
  grad.addColorStop(0, '#c00'); grad.addColorStop(1, '#00c'); g.fillStyle = grad; g.fillRect(0, 0, ${w}, ${h});
  return c.toDataURL(); })()`;

async function flags(p, html, w = 200, h = 100) {
  await p.evaluate(([markup, pic]) => {
    document.getElementById('stage').innerHTML = markup;
    const src = eval(pic);
    document.querySelectorAll('lu-wave').forEach((f) => { f.src = src; });
  }, [html, PICTURE(w, h)]);
  // Bounded: the picture decodes in real time.
  for (let k = 0; k < 100; k++) {
    await p.clock.runFor(20);
    const drawn = await p.evaluate(() => Array.from(document.querySelectorAll('lu-wave'), (f) => f.querySelector('canvas').width > 0 && f._loaded)
      .every(Boolean));
    if (drawn) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  await p.clock.runFor(40);
}

const frame = (p, i = 0) => p.evaluate((k) => document.querySelectorAll('lu-wave')[k].querySelector('canvas').toDataURL(), i);

test('speed 0 draws the same frame at its phase; a moving flag does not', async () => {
  for (const p of [page, flatPage]) {
    await flags(p, '<lu-wave speed="0" phase="0.25" style="display:block;width:200px;height:100px"></lu-wave>' +
      '<lu-wave speed="0.8" style="display:block;width:200px;height:100px"></lu-wave>');
    const a = [await frame(p, 0), await frame(p, 1)];
    await p.clock.runFor(300);
    assert.equal(await frame(p, 0), a[0]);
    assert.notEqual(await frame(p, 1), a[1]);
    await p.evaluate(() => { document.querySelector('lu-wave').Phase = 0.5; });
    await p.clock.runFor(40);
    assert.notEqual(await frame(p, 0), a[0]);
  }
});

test('a new speed goes on from where the wave stands', async () => {
  await flags(flatPage, '<lu-wave speed="0.8" style="display:block;width:200px;height:100px"></lu-wave>');
  const pixels = () => flatPage.evaluate(() => {
    const c = document.querySelector('lu-wave canvas');
    return Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data);
  });
  const diff = (a, b) => a.reduce((sum, v, i) => sum + Math.abs(v - b[i]), 0) / a.length;
  await flatPage.clock.runFor(500);
  const before = await pixels();
  await flatPage.evaluate(() => { document.querySelector('lu-wave').Speed = 0.4; });
  await flatPage.clock.runFor(17);
  const after = await pixels();
  await flatPage.clock.runFor(500);
  const later = await pixels();
  assert.ok(diff(before, after) * 5 < diff(after, later), `${diff(before, after)} against ${diff(after, later)}`);
});

test('amplitude and wavelength are clamped; settings read as numbers with defaults', async () => {
  const box = 'style="display:block;width:200px;height:100px" speed="0"';
  await flags(page, `<lu-wave ${box} amplitude="0.6"></lu-wave><lu-wave ${box} amplitude="0.49"></lu-wave>` +
    `<lu-wave ${box} wavelength="0"></lu-wave><lu-wave ${box} wavelength="0.01"></lu-wave>`);
  assert.equal(await frame(page, 0), await frame(page, 1));
  assert.equal(await frame(page, 2), await frame(page, 3));
  const read = await page.evaluate(() => {
    const f = document.querySelector('lu-wave');
    f.setAttribute('shading', 'lots');
    f.FabricSize = 2;
    return [f.Amplitude, f.Shading, f.getAttribute('fabric-size'), f.PhaseOffset];
  });
  assert.deepEqual(read, [0.6, 0.4, '2', 0]);
});

// [element width, parent scale, picture width, canvas width]
const SCALES = [
  [100, 2.5, 1000, 250],
  [100, 2.5, 150, 150],
  [100, 2.5, 50, 100],
  [100, 1, 1000, 100],
  [2000, 2.5, 8000, 4096],
];

test('the canvas scale follows the transforms, capped by the picture and 4096 pixels', async (t) => {
  for (const [width, scale, pictureWidth, expected] of SCALES) {
    await t.test(`${width}px at ${scale}x, picture ${pictureWidth}px`, async () => {
      await flags(flatPage, `<div style="transform: scale(${scale}); transform-origin: 0 0">` +
        `<lu-wave speed="0" style="display:block;width:${width}px;height:50px"></lu-wave></div>`, pictureWidth, 50);
      const size = await flatPage.evaluate(() => { const c = document.querySelector('lu-wave canvas'); return [c.width, c.height]; });
      assert.deepEqual(size, [expected, Math.round(50 * (expected / width))]);
    });
  }
});

test('the weave texture matches its table', async () => {
  const table = JSON.parse(fs.readFileSync(new URL('./fixtures/elements/weave.json', import.meta.url)));
  const bytes = await page.evaluate(() => btoa(String.fromCharCode(...customElements.get('lu-wave').weave())));
  assert.equal(bytes, table.base64);
});

test('WebGL 2 where there is one, else 2D from the start without a warning', async () => {
  const html = '<lu-wave speed="0" fabric="0.3" style="display:block;width:200px;height:100px"></lu-wave>';
  await flags(page, html);
  assert.equal(await page.evaluate(() => !!document.querySelector('lu-wave canvas').getContext('webgl2')), true);
  await flags(flatPage, html);
  const flat2d = await flatPage.evaluate(() => {
    const c = document.querySelector('lu-wave canvas');
    const px = c.getContext('2d').getImageData(100, 50, 1, 1).data;
    return [px[3] > 0, window.logLines.filter(([l]) => l === 'warn').length];
  });
  assert.deepEqual(flat2d, [true, 0]);
});

test('a picture of another origin falls back to 2D with one warning', async () => {
  await page.evaluate(() => { window.logLines.length = 0; });
  await stage(page, '<lu-wave speed="0.8" style="display:block;width:200px;height:100px"></lu-wave>');
  const other = env.base.replace('127.0.0.1', 'localhost');
  await page.evaluate((src) => { document.querySelector('lu-wave').src = src; }, other + '/fixtures/dot.png');
  for (let k = 0; k < 100; k++) {
    await page.clock.runFor(20);
    if (await page.evaluate(() => window.logLines.length > 0)) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  await page.clock.runFor(500);
  const r = await page.evaluate(() => [window.logLines, !!document.querySelector('lu-wave canvas').getContext('2d')]);
  assert.equal(r[0].length, 1, JSON.stringify(r[0]));
  assert.equal(r[0][0][0], 'warn');
  assert.match(r[0][0][1], /^lu-wave: .+, drawn without WebGL$/);
  assert.equal(r[1], true);
});

// The slideshow on a layout page of channel "main", with a listing of the folder.
const LISTING = ['Images/Sponsors/b.PNG', 'images/sponsors/a.jpg', 'images/sponsorsX/c.png', 'images/sponsors/readme.txt',
  'images/sponsors/sub/d.svg', 'images/other/e.png'];

async function showPage(listing, status = 200) {
  const png = fs.readFileSync(new URL('./fixtures/dot.png', import.meta.url));
  const html = fs.readFileSync(new URL('./fixtures/elements/page.html', import.meta.url));
  const requests = [];
  return {
    requests,
    page: await env.clockPage(undefined, {
      file: '/lumora/main/layouts/show.html',
      routes: async (p) => {
        await p.route('**/lumora/main/layouts/show.html', (r) => r.fulfill({ body: html, contentType: 'text/html' }));
        await p.route('**/lumora/main/layouts/images/**', (r) => r.fulfill({ body: png, contentType: 'image/png' }));
        await p.route('**/api/channels/main/lumora/layouts?files=1', (r) => {
          requests.push(r.request().url());
          r.fulfill({ status, contentType: 'application/json', body: JSON.stringify({ files: listing.map((path) => ({ path, modified: 1 })) }) });
        });
      },
    }),
  };
}

const shown = (p) => p.evaluate(() => Array.from(document.querySelectorAll('lu-slideshow img'), (i) => i.getAttribute('src')));

test('slideshow: a folder with backslashes finds its pictures in any case, in the listing order', async () => {
  const { page: p, requests } = await showPage(LISTING);
  await stage(p, '<lu-slideshow folder="images\\sponsors\\" change-interval="1" transition="none" style="width:100px;height:50px"></lu-slideshow>');
  const order = [];
  for (let k = 0; k < 4; k++) {
    for (let n = 0; n < 50 && (await shown(p)).length === 0; n++) await new Promise((r) => setTimeout(r, 20));
    order.push(...(await shown(p)));
    await p.clock.runFor(1000);
  }
  assert.deepEqual(order, ['Images/Sponsors/b.PNG', 'images/sponsors/a.jpg', 'images/sponsors/sub/d.svg', 'Images/Sponsors/b.PNG']);
  assert.equal(requests.length, 1);
  const style = await p.evaluate(() => { const s = document.querySelector('lu-slideshow'); return [s.style.position, s.style.display, s.style.overflow]; });
  assert.deepEqual(style, ['relative', 'block', 'hidden']);
  await p.context().close();
});

test('slideshow: a single picture shows without a timer; a failed listing shows none', async () => {
  const { page: p } = await showPage(['images/one/x.png']);
  await stage(p, '<lu-slideshow folder="images/one" change-interval="1"></lu-slideshow>');
  for (let n = 0; n < 50 && (await shown(p)).length === 0; n++) await new Promise((r) => setTimeout(r, 20));
  await p.evaluate(() => { document.querySelector('lu-slideshow img').mark = 1; });
  await p.clock.runFor(5000);
  assert.deepEqual(await p.evaluate(() => Array.from(document.querySelectorAll('lu-slideshow img'), (i) => i.mark)), [1]);
  await p.context().close();
  const failed = await showPage(['images/one/x.png'], 500);
  await stage(failed.page, '<lu-slideshow folder="images/one"></lu-slideshow>');
  for (let n = 0; n < 50 && failed.requests.length === 0; n++) await new Promise((r) => setTimeout(r, 20));
  await failed.page.clock.runFor(1000);
  assert.deepEqual(await shown(failed.page), []);
  await failed.page.context().close();
});
