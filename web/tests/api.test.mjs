// The layout object's members for layouts and for the runtime page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => env?.teardown());

test('handlers, states, element hooks and guarded failures', async () => {
  const page = await env.open('/fixtures/api.html');
  const r = await page.evaluate(() => {
    const logs = [];
    const t = window.tessel;
    const events = [];
    window.addEventListener('tessel:data', (e) => events.push('data:' + (e.detail === t)));
    window.addEventListener('tessel:state', (e) => events.push('state:' + e.detail));
    t._attach({ log: (level, text) => logs.push(level + ':' + text) }, { local: { A: 1 }, globals: { G: 1 } });
    t._setState('Preview');
    t._setState('OnAir');
    t._setState('OnAir');
    for (const fn of t._handlers('in')) fn.call(window);
    return {
      same: window.firstObject === t,
      calls: window.calls.slice(),
      logs,
      events,
      restarts: window.restarts,
      state: t.state,
      kinds: ['in', 'out', 'state', 'data', 'settle', 'other'].map((k) => t._handlers(k).length),
      copy: t._handlers('state') !== t._handlers('state'),
    };
  });
  assert.ok(r.same, 'a second include keeps the first layout object');
  assert.deepEqual(r.calls, [
    'data:true:{"A":1}',
    'state1:Preview', 'state3:Preview', 'hook:Preview:hook',
    'state1:OnAir', 'state3:OnAir', 'hook:OnAir:hook',
    'state1:OnAir', 'state3:OnAir', 'hook:OnAir:hook',
    'in:true',
  ]);
  assert.equal(r.restarts, 2, 'OnAir twice restarts data-restart elements twice');
  assert.deepEqual(r.events, ['data:true', 'state:Preview', 'state:OnAir', 'state:OnAir']);
  assert.equal(r.logs.filter((l) => l === 'info:handler failed: state handler broke').length, 3);
  assert.equal(r.state, 'OnAir');
  assert.deepEqual(r.kinds, [1, 1, 3, 1, 0, 0], 'the handlers of the first copy, none of the second');
  assert.ok(r.copy);
  await page.context().close();
});

test('finished, log and mediaUrl with and without a host', async () => {
  const page = await env.open('/fixtures/blank.html');
  const r = await page.evaluate(() => {
    const t = window.tessel;
    const before = [t.mediaUrl('a\\b.png')];
    t.finished('x');
    const seen = [];
    t._attach({
      finished: (name, count) => seen.push(['finished', name, count]),
      log: (level, text) => seen.push(['log', level, text]),
      mediaUrl: (v) => 'm:' + v,
    }, {});
    t.finished();
    t.finished('Clock', 3);
    t.log('hello');
    return { before, after: t.mediaUrl('x.png'), seen };
  });
  assert.deepEqual(r.before, ['a\\b.png']);
  assert.equal(r.after, 'm:x.png');
  assert.deepEqual(r.seen, [['finished', null, undefined], ['finished', 'Clock', 3], ['log', 'info', 'hello']]);
  await page.context().close();
});

test('Resources become theme classes and custom properties', async () => {
  const page = await env.open('/fixtures/blank.html');
  const r = await page.evaluate(() => {
    const t = window.tessel;
    const root = document.documentElement;
    const style = document.createElement('style');
    style.textContent = ':root { --accent: blue; }';
    document.head.appendChild(style);
    t._attach({ mediaUrl: (v) => '/lumora/main/layouts/' + v }, {});
    const read = () => ({
      cls: root.className,
      accent: getComputedStyle(root).getPropertyValue('--accent').trim(),
      inline: root.getAttribute('style') || '',
    });
    t._update({ globals: { Resources: { Accent: '#f00', Theme: '  Night   Mode ', PanelSoft: 'x', Logo: 'img\\logo.PNG', Odd: 'a(logo.png)', 'Font_Size big': '3px', Off: false, Empty: '' }, '--x': 'no', 'Resources.PanelSoft': 'wins', 'Resources.--y': '2px', 'Resources.a.b': 'no' } });
    const first = read();
    const props = ['--accent', '--panel-soft', '--logo', '--odd', '--font-size-big', '--y', '--off', '--empty', '--x']
      .map((p) => root.style.getPropertyValue(p));
    t._update({ globals: { Resources: { Accent: '', Theme: '' } } });
    const second = read();
    t._update({ globals: { Resources: { Theme: 'Day' } } });
    const third = read();
    t._update({ local: { a: 1 } });
    const untouched = read();
    return { first, props, second, third, untouched };
  });
  assert.equal(r.first.cls, 'theme-night-mode');
  assert.deepEqual(r.props, ['#f00', 'wins', 'url("/lumora/main/layouts/img/logo.PNG")', 'a(logo.png)', '3px', '2px', '', '', '']);
  assert.equal(r.second.cls, '');
  assert.equal(r.second.accent, 'blue', 'an emptied resource lets the stylesheet show');
  assert.equal(r.second.inline, '');
  assert.equal(r.third.cls, 'theme-day');
  assert.equal(r.untouched.cls, 'theme-day', 'resources change only when globals arrive');
  await page.context().close();
});

test('lumora-size scales the layout to the window', async () => {
  const cases = [
    [{ width: 1280, height: 720 }, [0, 0, 1280, 720]],
    [{ width: 1920, height: 1200 }, [0, 60, 1920, 1080]],
    [{ width: 1920, height: 1080 }, [0, 0, 1920, 1080]],
    [{ width: 1000, height: 1000 }, [0, 218.75, 1000, 562.5]],
  ];
  for (const [viewport, box] of cases) {
    const page = await env.open('/fixtures/size.html', { viewport });
    const r = await page.evaluate(() => {
      const b = document.getElementById('box').getBoundingClientRect();
      return { rect: [b.left, b.top, b.width, b.height], style: !!document.getElementById('lu-frame-size') };
    });
    assert.ok(r.rect.every((v, i) => Math.abs(v - box[i]) < 0.01), `${JSON.stringify(viewport)}: ${r.rect}`);
    assert.equal(r.style, viewport.width !== 1920 || viewport.height !== 1080);
    if (viewport.width === 1280) {
      await page.setViewportSize({ width: 1920, height: 1080 });
      await page.waitForFunction(() => !document.getElementById('lu-frame-size'));
      const meta = await page.evaluate(() => {
        document.querySelector('meta[name="lumora-size"]').content = '0x5';
        window.dispatchEvent(new Event('resize'));
        return !!document.getElementById('lu-frame-size');
      });
      assert.equal(meta, false);
    }
    await page.context().close();
  }
});

test('missing pictures are hidden and show once loaded', async () => {
  const page = await env.open('/fixtures/api.html');
  const vis = (id) => page.evaluate((i) => getComputedStyle(document.getElementById(i)).visibility, id);
  assert.equal(await vis('missing'), 'hidden');
  assert.equal(await vis('good'), 'visible');
  await page.evaluate(() => {
    const img = document.getElementById('missing');
    img.style.animation = 'none';
    img.src = '/fixtures/dot.png';
  });
  await page.waitForFunction(() => !document.getElementById('missing').classList.contains('lu-missing'));
  assert.equal(await vis('missing'), 'visible');
  await page.evaluate(() => { document.getElementById('later').src = '/fixtures/gone.png'; });
  await page.waitForFunction(() => document.getElementById('later').classList.contains('lu-missing'));
  assert.equal(await vis('later'), 'hidden');
  await page.context().close();
});

test('custom elements defined by a layout first are kept', async () => {
  const page = await env.open('/fixtures/blank.html');
  const r = await page.evaluate(() => {
    const frame = document.createElement('iframe');
    document.body.appendChild(frame);
    const w = frame.contentWindow;
    class Mine extends w.HTMLElement {}
    w.customElements.define('lu-clock', Mine);
    const s = w.document.createElement('script');
    s.src = '/lumora/layout.js';
    return new Promise((resolve) => {
      s.onload = () => resolve({ kept: w.customElements.get('lu-clock') === Mine, tessel: typeof w.tessel._attach });
      w.document.head.appendChild(s);
    });
  });
  assert.deepEqual(r, { kept: true, tessel: 'function' });
  await page.context().close();
});

test('_ready waits for mask clips; data-restart reloads same-origin frames', async () => {
  const page = await env.open('/fixtures/blank.html');
  const r = await page.evaluate(async () => {
    const t = window.tessel;
    const logs = [];
    t._attach({ log: (level, text) => logs.push(level + ':' + text) }, {});
    const slow = document.createElement('div');
    slow.setAttribute('data-mask', 'wipe.mp4');
    let prepared = false;
    slow._prepare = () => new Promise((res) => setTimeout(() => { prepared = true; res(); }, 100));
    const failing = document.createElement('lu-mask');
    failing._prepare = () => Promise.reject(new Error('no frames'));
    const throwing = document.createElement('div');
    throwing.setAttribute('data-mask', 'x');
    throwing._prepare = () => { throw new Error('bad clip'); };
    document.body.append(slow, failing, throwing);
    await t._ready();
    const frame = document.createElement('iframe');
    frame.setAttribute('data-restart', '');
    frame.src = '/fixtures/dot.png';
    let loads = 0;
    await new Promise((res) => { frame.onload = () => { loads++; res(); }; document.body.appendChild(frame); });
    const reloaded = new Promise((res) => { frame.onload = () => { loads++; res(); }; });
    t._setState('OnAir');
    await reloaded;
    return { prepared, logs, loads };
  });
  assert.equal(r.prepared, true);
  assert.deepEqual(r.logs.sort(), ['info:handler failed: bad clip', 'info:handler failed: no frames']);
  assert.equal(r.loads, 2);
  await page.context().close();
});
