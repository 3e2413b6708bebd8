// The product family's XAML controls: text fitting, decimal alignment, time
// elements, packet methods, browser addresses and the converters.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './harness.mjs';
import { openXaml, update } from './xaml-support.mjs';

let env, page, warnings;
before(async () => {
  env = await setup();
  ({ page, warnings } = await openXaml(env, 'controls.xaml', { viewport: { width: 800, height: 600 } }));
});
after(async () => env?.teardown());

const fitted = (name) => page.evaluate((n) => {
  const el = window.tesselXaml.names.get(n);
  return { text: el.fitted.text, size: el.fitted.size, lines: Array.from(el.node.querySelectorAll('.line'), (s) => s.textContent) };
}, name);
// Width of a text in the element's font at a size.
const widthAt = (name, text, size) => page.evaluate(([n, t, s]) => {
  const X = window.xamlNS, el = window.tesselXaml.names.get(n);
  const font = X.elements.fontOf(el).replace(/ [\d.e+-]+px /, ` ${s}px `);
  return X.elements.measureText(X.elements.escapeHtml(t), font, Infinity, NaN).w;
}, [name, text, size]);
const setProp = (name, prop, value) => page.evaluate(([n, p, v]) => {
  window.tessel._setProperty(document.getElementById(n), p, v);
  return new Promise((r) => requestAnimationFrame(() => r()));
}, [name, prop, value]);

test('TrimFirstname with Uppercase: unchanged when it fits, the initial first, then 0.1 steps', async () => {
  assert.deepEqual(await fitted('Wide'), { text: 'ALEXANDER HAMILTON', size: 20, lines: ['ALEXANDER HAMILTON'] });
  const full = await widthAt('Initial', 'ALEXANDER HAMILTON', 20), short = await widthAt('Initial', 'A. HAMILTON', 20);
  await setProp('Initial', 'Width', (full + short) / 2);
  assert.deepEqual(await fitted('Initial'), { text: 'A. HAMILTON', size: 20, lines: ['A. HAMILTON'] });

  const f = await fitted('Fits');
  assert.equal(f.text, 'A. HAMILTON');
  assert.ok(f.size < 20 && f.size >= 1);
  assert.equal(Math.round(f.size * 10), f.size * 10, `size ${f.size} is a 0.1 step`);
  assert.ok(await widthAt('Fits', f.text, f.size) <= 41, 'the text fits at its size');
  assert.ok(await widthAt('Fits', f.text, Math.round(f.size * 10 + 1) / 10) > 41, 'the next step would not fit');
});

test('Scale shrinks in 0.1 steps to the width; Trim and TrimLastWord end with a point', async () => {
  const s = await fitted('Scaled');
  assert.equal(s.text, 'Shrinking text');
  assert.equal(Math.round(s.size * 10), s.size * 10);
  assert.ok(await widthAt('Scaled', s.text, s.size) <= 61 && await widthAt('Scaled', s.text, s.size + 0.1) > 61);

  // widths that cut inside a word, and just before a space
  for (const [fit, want] of [['Bartholomew Moun.', 'Bartholomew Moun.'], ['Bartholomew.', 'Bartholomew']]) {
    await setProp('Trimmed', 'Width', (await widthAt('Trimmed', fit, 16)) - 0.5);
    assert.equal((await fitted('Trimmed')).text, want, `cut at ${fit}`);
  }

  // the last word that began in the fitting part keeps its initial
  assert.equal((await fitted('LastWord')).text, 'Jean Paul M.');
});

test('a trimmed text that stops at a space or punctuation takes no point', async () => {
  const cases = await page.evaluate(() => {
    const C = window.xamlNS.controls;
    const fitsLen = (n) => (t) => t.length <= n;
    return [C.trimText('Jean Paul', fitsLen(5), false), C.trimText('Jean, Paul', fitsLen(5), false), C.trimText('Jean Paul', fitsLen(6), false),
      C.trimText('Ab', fitsLen(9), false), C.trimText('Abcdefgh', fitsLen(5), false), C.trimText('Jean Paul Mountbatten', fitsLen(13), true)];
  });
  // the character that no longer fits is a space or a comma; a kept text ending in a space takes no point
  assert.deepEqual(cases, ['Jean', 'Jean', 'Jean ', 'Ab', 'Abcd.', 'Jean Paul M.']);
});

test('DecimalPoint puts the points under each other 20 px from the right edge; a line without one is centred', async () => {
  const got = await page.evaluate(() => {
    const el = window.tesselXaml.names.get('Decimal');
    const right = el.node.getBoundingClientRect().right;
    return Array.from(el.node.querySelectorAll('.line'), (s) => {
      const t = s.firstChild, i = t.data.lastIndexOf('.');
      const r = document.createRange();
      if (i < 0) { const b = s.getBoundingClientRect(); const box = el.node.getBoundingClientRect(); return ['centre', Math.round(b.left + b.width / 2 - (box.left + box.width / 2))]; }
      r.setStart(t, i); r.setEnd(t, i + 1);
      return ['point', Math.round((right - r.getBoundingClientRect().left) * 10) / 10];
    });
  });
  assert.deepEqual(got, [['point', 20], ['point', 20], ['centre', 0]]);
});

test('clocks: HH:mm blinks, HH:mm:ss does not; box widths are handed to the inner element', async () => {
  const attrs = await page.evaluate(() => ['Blink', 'Steady', 'Watch'].map((n) => {
    const inner = window.tesselXaml.names.get(n).inner;
    return [inner.localName, inner.getAttribute('format'), inner.getAttribute('blink'), inner.getAttribute('digit-width'), inner.getAttribute('separator-width')];
  }));
  assert.deepEqual(attrs, [
    ['lu-clock', 'HH:mm', 'true', null, null],
    ['lu-clock', 'HH:mm:ss', null, null, null],
    ['lu-stopwatch', 'mm:ss', null, 'auto', null],
  ]);
  const shown = await page.evaluate(() => window.tesselXaml.names.get('Steady').inner.textContent);
  assert.match(shown, /^\d\d:\d\d:\d\d$/);
});

test('packets reach only the inner element\'s own methods, never the browser\'s', async () => {
  const got = await page.evaluate(() => {
    const node = document.getElementById('Watch');
    const el = window.tesselXaml.names.get('Watch');
    const call = (name, args) => window.tessel._callMethod(node, name, args);
    return {
      setAttribute: call('setAttribute', ['onclick', 'alert(1)']),
      attr: el.inner.hasAttribute('onclick'),
      insert: call('insertAdjacentHTML', ['beforeend', '<img src=x onerror=alert(1)>']),
      img: !!el.node.querySelector('img'),
      ctor: call('constructor', []),
      start: call('Start', []),
      unknown: call('NoSuchMethod', []),
    };
  });
  assert.deepEqual(got, { setAttribute: false, attr: false, insert: false, img: false, ctor: false, start: true, unknown: false });
});

test('the browser element never shows a script address or a data: page, from the file, from data or from a packet', async () => {
  const src = (id) => page.evaluate((i) => document.getElementById(i).getAttribute('src'), id);
  await update(page, { local: { Url: ' JavaScript:alert(1)' } });
  assert.deepEqual([await src('Browser'), await src('BrowserFile'), await src('BrowserPage')], [null, null, null]);
  const page1 = 'https://example.invalid/page';
  for (const url of ['data:text/html,<script>parent.postMessage(1, "*")</script>', ' DATA:text/html;base64,PGI+eDwvYj4=',
    'data:image/svg+xml,<svg xmlns="http://www.w3.org/2000/svg"/>', '\tda\nta:text/html,x']) {
    await update(page, { local: { Url: page1 } });
    assert.equal(await src('Browser'), page1);
    await update(page, { local: { Url: url } });
    assert.equal(await src('Browser'), null, `from data: ${JSON.stringify(url)}`);
    await setProp('BrowserFile', 'Url', page1);
    assert.equal(await src('BrowserFile'), page1);
    await setProp('BrowserFile', 'Url', url);
    assert.equal(await src('BrowserFile'), null, `from a packet: ${JSON.stringify(url)}`);
  }
  await update(page, { local: { Url: page1 } });
  assert.equal(await src('Browser'), page1);
});

test('converters: the visibility table, with and without a parameter', async () => {
  const cases = [
    // converter, value, parameter, result
    ['ObjectToVisibilityConverter', '0', null, 'Collapsed'], ['ObjectToVisibilityConverter', 0, null, 'Collapsed'],
    ['ObjectToVisibilityConverter', false, null, 'Collapsed'], ['ObjectToVisibilityConverter', [], null, 'Collapsed'],
    ['ObjectToVisibilityConverter', 'FALSE', null, 'Collapsed'], ['ObjectToVisibilityConverter', null, null, 'Collapsed'],
    ['ObjectToVisibilityConverter', 0.5, null, 'Visible'], ['ObjectToVisibilityConverter', 'no', null, 'Visible'],
    ['ObjectToVisibilityConverter', 1, null, 'Visible'], ['ObjectToVisibilityConverter', { a: 1 }, null, 'Visible'],
    ['ObjectToVisibilityConverter', '0', 'x', 'Visible'], ['ObjectToVisibilityConverter', 0.5, '', 'Collapsed'],
    ['ObjectToVisibilityConverter', [], 'x', 'Visible'], ['ObjectToVisibilityConverter', 'no', 'x', 'Collapsed'],
    ['BoolToVisibilityConverter', null, 'x', 'Collapsed'], ['BoolToVisibilityConverter', 'TRUE', null, 'Visible'],
    ['BoolToVisibilityConverter', 1, null, 'Collapsed'], ['BoolToVisibilityConverter', 2, 'x', 'Collapsed'],
    ['ArrayToVisibilityConverter', 5, null, 'Collapsed'], ['ArrayToVisibilityConverter', 5, 'x', 'Visible'],
    ['ListToVisibilityConverter', null, null, 'Visible'], ['ListToVisibilityConverter', 'a', null, 'Collapsed'],
    ['ListToVisibilityConverter', [1], 'x', 'Visible'],
    ['InvertBooleanConverter', 'true', null, false], ['TimeSpanToStringConverter', null, null, ''],
  ];
  const got = await page.evaluate((list) => list.map(([c, v, p]) => window.xamlNS.converters.table[c](v, p)), cases);
  assert.deepEqual(got, cases.map((c) => c[3]));
});

test('a named converter works through a binding; an unknown one warns once and passes the value', async () => {
  await update(page, { local: { Name: 'Ada' } });
  const texts = await page.evaluate(() => ['Unknown', 'Unknown2'].map((n) => window.tesselXaml.names.get(n).get('Text')));
  assert.deepEqual(texts, ['Ada', 'Ada']);
  assert.equal(warnings().filter((w) => w.includes('converter MadeUpConverter is not known, values pass unchanged')).length, 1);
  const scoped = await page.evaluate(() => {
    const s = window.xamlNS.converters.scope();
    return [s.find('ObjectToVisibilityConverter')?.convert('x', null), s.find('objecttovisibilityconverter')?.convert('', null)];
  });
  assert.deepEqual(scoped, ['Visible', 'Collapsed']);
});

test('a time element whose own text grows is laid out again on the next frame', async () => {
  const widths = await page.evaluate(async () => {
    const el = window.tesselXaml.names.get('Watch');
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    await frame();
    const before = el.box.w;
    el.inner.Text = '00:00 and a good deal more';
    for (let i = 0; i < 3; i++) await frame();
    return [before, el.box.w, Math.round(el.inner.getBoundingClientRect().width)];
  });
  assert.ok(widths[1] > widths[0] + 50, `width ${widths[0]} -> ${widths[1]}`);
  assert.equal(Math.round(widths[1]), widths[2]);
});
