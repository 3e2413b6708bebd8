// The shared text setter: style codes, unsafe markup, text fitting at a fixed
// font (DejaVu Sans) and the "Change" animation.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './harness.mjs';

let env, page;
before(async () => {
  env = await setup();
  page = await env.open('/fixtures/styled.html');
  await page.evaluate(async () => {
    await document.fonts.load('20px Fit');
    await document.fonts.ready;
    window.tessel._attach({}, {});
  });
});
after(async () => env?.teardown());

const html = (id) => page.evaluate((i) => document.getElementById(i).innerHTML, id);
const set = (id, text) => page.evaluate(([i, t]) => window.tessel.setText(document.getElementById(i), t), [id, text]);

test('style codes', async () => {
  const cases = [
    ['plain', '\\Style:big\\Hi\\Style\\ <b>', '\\Style:big\\Hi\\Style\\ &lt;b&gt;'],
    ['plain', 'H\\iu2\\in O <b>', 'H<span class="index-u">2</span> O &lt;b&gt;'],
    ['plain', 'x\\il2 y', 'x<span class="index-l">2 y</span>'],
    ['styled', '\\Style:big red\\Hi\\Style\\ there', '<span class="big red">Hi</span> there'],
    ['styled', '\\tbold;A\\t;B', '<span class="bold">A</span>B'],
    ['styled', '\\Style:ok 1bad -x\\A', '<span class="ok -x">A</span>'],
    ['styled', '\\Style:a\\\\iuB\\Style\\C', '<span class="a"><span class="index-u">B</span></span>C'],
    ['styled', '<i>it</i> &amp; \\Style\\', '<i>it</i> &amp; '],
  ];
  for (const [id, text, expected] of cases) {
    await set(id, text);
    assert.equal(await html(id), expected, text);
  }
  assert.equal(await html('own'), '<span class="big">own</span> &lt;ok&gt;', 'styled content of the layout is styled once');
});

test('styled text from outside cannot run script', async () => {
  const r = await page.evaluate(async () => {
    const el = document.getElementById('styled');
    window.tessel.setText(el, '<img src="/fixtures/nope.png" onerror="window.pwned=1">' +
      '<script>window.pwned2=1<\/script><a id="l" href=" javascript:window.pwned3=1">l</a>' +
      '<svg><a id="sv" href="javascript:window.pwned4=1"><text>t</text></a></svg>' +
      '<iframe srcdoc="<script>parent.pwned5=1<\/script>"></iframe><object data="x"></object>' +
      '<b onclick="window.pwned6=1" class="keep">b</b><meta http-equiv="refresh" content="0;url=/x">');
    const img = el.querySelector('img');
    for (let k = 0; k < 150 && !img.classList.contains('lu-missing'); k++) await new Promise((res) => setTimeout(res, 20));
    document.getElementById('l').click();
    el.querySelector('b').click();
    return {
      pwned: [window.pwned, window.pwned2, window.pwned3, window.pwned4, window.pwned5, window.pwned6],
      html: el.innerHTML,
    };
  });
  assert.deepEqual(r.pwned, [undefined, undefined, undefined, undefined, undefined, undefined]);
  assert.equal(r.html, '<img src="/fixtures/nope.png" class="lu-missing"><a id="l">l</a>' +
    '<svg><a id="sv"><text>t</text></a></svg><b class="keep">b</b>');
});

test('condense and size fitting at a fixed font', async () => {
  const text = 'Wolfeschlegelsteinhausen Bergerdorff';
  const r = await page.evaluate((t) => {
    const c = document.getElementById('c');
    const s = document.getElementById('s');
    const short = document.getElementById('short');
    window.tessel.setText(c, t);
    window.tessel.setText(s, t);
    window.tessel.setText(short, 'Hi');
    const box = (el) => el.querySelector('.lu-fit');
    const natural = box(c).offsetWidth;
    return {
      natural,
      cWidth: c.style.width, cTransform: box(c).style.transform, cDrawn: box(c).getBoundingClientRect().width,
      sWidth: s.style.width, sFont: parseFloat(box(s).style.fontSize), sBox: box(s).offsetWidth,
      shortWidth: short.style.width, shortTransform: box(short).style.transform,
      boxes: [c, s, short].map((e) => e.children.length === 1 && e.firstElementChild.className),
    };
  }, text);
  // DejaVu Sans at 20 px
  assert.ok(Math.abs(r.natural - 380) <= 1, `natural width ${r.natural}`);
  assert.equal(r.cWidth, '200px');
  assert.ok(Math.abs(r.cDrawn - 200) < 0.5, `drawn ${r.cDrawn}`);
  assert.match(r.cTransform, /^scaleX\(0\.52\d+\)$/);
  assert.equal(r.sWidth, '200px');
  assert.ok(Math.abs(r.sFont - 20 * 200 / r.natural) < 0.01, `font ${r.sFont}`);
  assert.ok(r.sBox <= 201, `box ${r.sBox}`);
  assert.equal(r.shortWidth, '');
  assert.equal(r.shortTransform, '');
  assert.deepEqual(r.boxes, ['lu-fit', 'lu-fit', 'lu-fit']);
  const again = await page.evaluate(() => {
    const c = document.getElementById('c');
    window.tessel.setText(c, 'Short');
    return [c.style.width, c.querySelector('.lu-fit').style.transform];
  });
  assert.deepEqual(again, ['', ''], 'a text that fits gets its own width back');
});

test('fitting lines finds the largest size that fits', async () => {
  const r = await page.evaluate(() => {
    const el = document.getElementById('lines');
    window.tessel.setText(el, 'The quick brown fox jumps over the lazy dog and runs far away');
    const size = parseFloat(el.style.fontSize);
    const fits = () => el.scrollHeight <= 101 && el.scrollWidth <= el.clientWidth + 1;
    const fitted = fits();
    el.style.fontSize = size * 1.02 + 'px';
    const bigger = fits();
    el.style.fontSize = size + 'px';
    const narrow = document.getElementById('narrow');
    window.tessel.setText(narrow, 'Unbreakablewordthatneverfits');
    return { size, fitted, bigger, narrow: narrow.style.fontSize };
  });
  assert.ok(r.fitted);
  assert.equal(r.bigger, false, `${r.size}px is not the largest size that fits`);
  assert.ok(r.size > 12 && r.size < 40, `${r.size}`);
  assert.ok(Math.abs(r.size - 26.68) < 0.05, `DejaVu Sans fits at ${r.size}px`);
  assert.equal(r.narrow, '6px', 'a text that never fits ends at 30 %');
});

test('the Change animation restarts once per real change on air', async () => {
  const run = (steps) => page.evaluate(async (list) => {
    const wrap = document.getElementById('wrap');
    // Each restart adds the class again; count that synchronously.
    let starts = 0;
    const add = wrap.classList.add;
    wrap.classList.add = function (...names) {
      if (names.includes('lu-anim-change')) starts++;
      return add.apply(this, names);
    };
    const t = window.tessel;
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const out = [];
    let shown = -Infinity;
    for (const step of list) {
      if (step.state) t._setState(step.state);
      if (step.wait) await new Promise((r) => setTimeout(r, step.wait));
      if (step.hideShow) { t._show(wrap, false); t._show(wrap, true); shown = performance.now(); }
      const sinceShown = performance.now() - shown;
      for (const [id, text] of step.texts || []) t.setText(document.getElementById(id), text);
      await frame();
      out.push({ starts, sinceShown });
      starts = 0;
    }
    delete wrap.classList.add;
    return out;
  }, steps);
  const counts = await run([
    { state: 'OnAir', texts: [['v1', '1'], ['v2', 'a']] },
    { texts: [['v1', '1']] },
    { texts: [['v1', '2'], ['v2', 'b']] },
    { wait: 60, texts: [['v1', '3']] },
    { state: 'Preview', wait: 60, texts: [['v1', '4']] },
    { state: 'OnAir', wait: 60, hideShow: true, texts: [['v1', '5']] },
    { wait: 150, texts: [['v1', '6']] },
    { wait: 450, texts: [['v1', '7']] },
  ]);
  // A slow machine may pass the 400 ms before the seventh text: then it restarts.
  const expected = [0, 0, 1, 1, 0, 0, counts[6].sinceShown < 400 ? 0 : 1, 1];
  assert.deepEqual(counts.map((c) => c.starts), expected);
  assert.ok(counts[7].sinceShown >= 400);
  const hidden = await page.evaluate(() => {
    const el = document.getElementById('v3');
    window.tessel.setText(el, 'a');
    window.tessel.setText(el, 'b');
    return document.getElementById('hiddenwrap').classList.contains('lu-anim-change');
  });
  assert.equal(hidden, false, 'a target that is not rendered is left alone');
});
