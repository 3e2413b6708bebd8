// The runtime page: start-up, layout names and files, the layout states and
// their packets, toggle copies, kept elements and reloads.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { runtimeEnv, pk } from './fixtures/runtime/env.mjs';

let env;
before(async () => { env = await runtimeEnv(); });
after(async () => env?.close());

const brief = (s) => [s.LayoutName, s.State, s.PreviousState, s.Reason, s.ReplacedBy];

test('start-up: settings read, ready, layouts report, in this order', async () => {
  const rt = await env.open();
  await rt.until(() => rt.messages.some((m) => m.startsWith('layouts:')), 'the layouts report');
  const start = rt.messages.slice(0, 4);
  assert.deepEqual(start, [
    `log:info:Runtime ready, layouts from ${env.folder}`, 'media:{"op":"reset"}', 'ready', 'layouts:[]',
  ]);
  await rt.close();

  env.settings.status = 500;
  const failed = await env.open('&media=page');
  await failed.until(() => failed.messages.some((m) => m.startsWith('layouts:')), 'the layouts report');
  assert.equal(failed.messages[0], 'log:warn:Unable to read the layout folder: HTTP 500');
  assert.match(failed.messages[1], /^send:0:\{"\$type":"Tessel\.Packets\.ServerLogPacket, Tessel\.Packets"/);
  assert.deepEqual(failed.messages.slice(2, 4), ['log:info:Runtime ready, layouts from (unknown folder)', 'ready']);
  assert.ok(!failed.messages.some((m) => m.startsWith('media:')), 'media=page sends no reset');
  const warn = failed.sent('ServerLogPacket')[0].packet;
  assert.deepEqual(Object.keys(warn), ['$type', 'Timestamp', 'LogType', 'Message']);
  assert.equal(warn.LogType, 'Warning');
  assert.match(warn.Timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$/);
  env.settings.status = 200;
  await failed.close();
});

test('server names and layout paths', async () => {
  const rt = await env.open();
  const r = await rt.page.evaluate(() => {
    const C = window.__lumoraCore;
    return {
      names: ['Lower Third 2', 'Ärger', 'Straße-Œuvre', 'Łódź þing', '', null, ' - '].map(C.serverName),
      paths: [
        ['Lower', '/srv/layouts'],
        ['"D:\\Other\\Server\\Lower.xaml"', '/srv/layouts'],
        ['/srv/Layouts/sub/A.htm', '/srv/layouts'],
        ['C:\\Layouts\\sub\\A.html', 'C:\\Layouts\\'],
        ['./sub/B', ''],
        ['  sub\\v1.2\\Name  ', ''],
        ['/elsewhere/x.html', '/srv/layouts'],
      ].map(([f, d]) => C.layoutPath(f, d)),
      url: C.fileUrl('main', 'sub dir/A#1.html'),
      media: ['https://x/y.png', 'data:image/png;base64,AA', 'pics\\a b.png', 'C:\\Other\\b.png'].map((v) => C.mediaUrl(v, 'main', '/srv')),
    };
  });
  assert.deepEqual(r.names, ['LowerThird2', 'Arger', 'StrasseOEuvre', 'Lodzthing', '', '', '']);
  assert.deepEqual(r.paths, ['Lower.html', 'Lower.html', 'sub/A.htm', 'sub/A.html', 'sub/B.html', 'sub/v1.2/Name.html', 'x.html']);
  assert.equal(r.url, '/lumora/main/layouts/sub%20dir/A%231.html');
  assert.deepEqual(r.media, ['https://x/y.png', 'data:image/png;base64,AA', '/lumora/main/layouts/pics/a%20b.png', '/lumora/main/layouts/b.png']);
  await rt.close();
});

test('state packets: load, reload-free second load, show, replace, unload', async () => {
  const rt = await env.open();
  await rt.receive(pk('LoadLayoutPacket', { Filename: 'Plain', LayoutName: 'Lower Third' }));
  await rt.receive(pk('LoadLayoutPacket', { Filename: 'Plain', LayoutName: 'lowerthird' }));
  await rt.receive(pk('ShowLayoutPacket', { LayoutName: 'LowerThird' }));
  await rt.receive(pk('LoadAndShowLayoutPacket', { Filename: 'Second.html', LayoutName: 'B' }));
  await rt.receive(pk('LoadAndShowLayoutPacket', { Filename: 'Plain.html', LayoutName: 'Bg', IsBackgroundLayout: true }));
  await rt.receive(pk('UnloadAllLayoutsPacket'));
  await rt.receive(pk('ShowLayoutPacket', { LayoutName: 'Missing' }));
  await rt.receive(pk('UnloadLayoutPacket', { LayoutName: 'Bg' }));
  await rt.receive(pk('LoadLayoutPacket', { Filename: 'Nowhere', LayoutName: 'N' }));
  // Resolved by the browser, this would be the runtime page itself.
  await rt.receive(pk('LoadLayoutPacket', { Filename: 'sub\\..\\..\\..\\runtime', LayoutName: 'Up' }));
  await rt.idle();
  const states = rt.states();
  assert.deepEqual(states.map(brief), [
    ['LowerThird', 'Loaded', 'None', null, null],
    ['LowerThird', 'Loaded', 'Loaded', null, null],
    ['LowerThird', 'Shown', 'Loaded', null, null],
    ['B', 'Loaded', 'None', null, null],
    ['B', 'Shown', 'Loaded', null, null],
    ['LowerThird', 'Unloaded', 'Shown', 'Replaced', 'B'],
    ['Bg', 'Loaded', 'None', null, null],
    ['Bg', 'Shown', 'Loaded', null, null],
    ['B', 'Unloaded', 'Shown', 'Unloaded', null],
    ['Bg', 'Unloaded', 'Shown', 'Unloaded', null],
  ]);
  assert.deepEqual(states.map((s) => s.SequenceNumber), states.map((_, i) => i + 1));
  assert.deepEqual(Object.keys(states[0]), ['$type', 'SequenceNumber', 'Timestamp', 'LayoutName', 'InstanceId', 'State',
    'PreviousState', 'Reason', 'ReplacedBy', 'IsBackgroundLayout', 'IsForegroundLayout', 'IsCached']);
  assert.match(states[0].InstanceId, /^[0-9a-f]{32}$/);
  assert.equal(states[6].IsBackgroundLayout, true);
  assert.ok(rt.logs('warn').includes('Unable to show layout Missing, it is not loaded'));
  assert.ok(rt.logs('error').includes(`Layout Nowhere does not exist (Nowhere.html in ${env.folder})`));
  assert.ok(rt.logs('error').includes(`Layout sub\\..\\..\\..\\runtime does not exist (sub/../../../runtime.html in ${env.folder})`));
  assert.equal(await rt.page.evaluate(() => document.querySelectorAll('iframe').length), 0);
  assert.ok(rt.logs('info').includes('Layout LowerThird unloaded'));
  const report = rt.messages.filter((m) => m.startsWith('layouts:')).at(-1);
  assert.equal(report, 'layouts:[]');
  await rt.close();
});

test('the transition mode decides whether a shown layout replaces the others', async () => {
  const rt = await env.open();
  await rt.page.evaluate(() => window.__lumora.setTransitionMode('multiple'));
  await rt.receive(pk('LoadAndShowLayoutPacket', { Filename: 'Plain', LayoutName: 'A' }));
  await rt.receive(pk('LoadAndShowLayoutPacket', { Filename: 'Second', LayoutName: 'B', ShouldBeOnlyLayout: true }));
  await rt.idle();
  assert.deepEqual(rt.states().map((s) => s.State), ['Loaded', 'Shown', 'Loaded', 'Shown']);
  await rt.page.evaluate(() => window.__lumora.setTransitionMode('single'));
  await rt.receive(pk('LoadAndShowLayoutPacket', { Filename: 'Plain', LayoutName: 'C', ShouldBeOnlyLayout: false }));
  await rt.idle();
  assert.deepEqual(rt.states().slice(4).map(brief), [
    ['C', 'Loaded', 'None', null, null], ['C', 'Shown', 'Loaded', null, null],
    ['A', 'Unloaded', 'Shown', 'Replaced', 'C'], ['B', 'Unloaded', 'Shown', 'Replaced', 'C'],
  ]);
  assert.ok(rt.logs('info').includes('Transition mode: several layouts at once'));
  assert.ok(rt.logs('info').includes('2 layout(s) unloaded'));
  await rt.close();

  // The mode of the folder settings counts from the start.
  env.settings.extra = { transitionMode: 'multiple' };
  const multi = await env.open();
  env.settings.extra = {};
  await multi.receive(pk('LoadAndShowLayoutPacket', { Filename: 'Plain', LayoutName: 'A' }));
  await multi.receive(pk('LoadAndShowLayoutPacket', { Filename: 'Second', LayoutName: 'B' }));
  await multi.idle();
  assert.deepEqual(multi.states().map((s) => s.State), ['Loaded', 'Shown', 'Loaded', 'Shown']);
  await multi.close();
});

test('animated in and out: Showing, Shown, Hiding, Unloaded; shown again while leaving', async () => {
  const rt = await env.open();
  await rt.receive(pk('LoadAndShowLayoutPacket', { Filename: 'Anim', LayoutName: 'Anim' }));
  await rt.idle();
  assert.deepEqual(rt.states().map((s) => s.State), ['Loaded', 'Showing']);
  await rt.until(() => rt.states().length === 3, 'Shown');
  assert.equal(rt.states()[2].State, 'Shown');
  assert.ok(rt.logs('info').includes('Showing layout Anim with animation'));
  await rt.receive(pk('UnloadLayoutPacket', { LayoutName: 'Anim' }));
  await rt.idle();
  assert.deepEqual(brief(rt.states()[3]), ['Anim', 'Hiding', 'Shown', 'Unloaded', null]);
  assert.equal(rt.states()[3].IsCached, null);
  await rt.receive(pk('ShowLayoutPacket', { LayoutName: 'Anim' }));
  await rt.idle();
  assert.equal(rt.states()[4].State, 'Showing');
  assert.equal(rt.states()[4].Reason, null, 'showing again clears the removal reason');
  await rt.until(() => rt.states().length === 6, 'Shown again');
  await rt.receive(pk('UnloadLayoutPacket', { LayoutName: 'Anim' }));
  await rt.until(() => rt.states().at(-1).State === 'Unloaded', 'Unloaded');
  assert.deepEqual(rt.states().slice(5).map((s) => s.State), ['Shown', 'Hiding', 'Unloaded']);
  await rt.close();
});

test('a layout shown again while its out runs stays on air', async () => {
  const rt = await env.open();
  await rt.receive(pk('LoadAndShowLayoutPacket', { Filename: 'OutOnly', LayoutName: 'O' }));
  await rt.receive(pk('UnloadLayoutPacket', { LayoutName: 'O' }));
  await rt.receive(pk('ShowLayoutPacket', { LayoutName: 'O' }));
  await rt.idle();
  await new Promise((r) => setTimeout(r, 700));
  await rt.idle();
  assert.deepEqual(rt.states().map((s) => s.State), ['Loaded', 'Shown', 'Hiding', 'Shown']);
  assert.equal(await rt.page.evaluate(() => document.querySelectorAll('#onair iframe.shown').length), 1);
  await rt.close();
});

test('packets wait in order behind a reload', async () => {
  const rt = await env.open();
  await rt.receive(pk('LoadAndShowLayoutPacket', { Filename: 'Lower', LayoutName: 'L' }));
  await rt.receive(pk('SetPropertyPacket', { LayoutName: 'L', ElementName: 'Title', Value: 'one' }));
  await rt.receive(pk('CallMethodPacket', { LayoutName: 'L', MethodName: 'Flash', Values: [1] }));
  await rt.receive(pk('SetPropertyPacket', { LayoutName: 'L', ElementName: 'Other', Value: 'skip', BypassHistory: true }));
  await rt.idle();
  await rt.page.evaluate(() => {
    window.__lumora.reloadLayouts();
    window.__lumora.receive(0, JSON.stringify({ $type: 'Tessel.Packets.SetPropertyPacket, Tessel.Packets', LayoutName: 'L', ElementName: 'Title', Value: 'two' }));
    window.__lumora.receive(0, JSON.stringify({ $type: 'Tessel.Packets.CallMethodPacket', LayoutName: 'L', MethodName: 'Flash', Values: { $type: 'List', $values: [2, 'a'] } }));
  });
  await rt.idle();
  const r = await rt.page.evaluate(() => {
    const w = document.querySelector('#onair iframe').contentWindow;
    return { title: w.document.getElementById('Title').textContent, other: w.document.getElementById('Other').textContent,
      calls: w.calls, src: w.location.search, lu: w.document.documentElement.className, state: w.tessel.state };
  });
  assert.deepEqual(r.calls, ['Flash:1', 'Flash:2,a'], 'the history ran once again after the reload, then the new call');
  assert.equal(r.title, 'two');
  assert.equal(r.other, 'other', 'a packet out of history is not repeated');
  assert.match(r.src, /^\?reload=\d+$/);
  assert.equal(r.lu, 'lu-in');
  assert.equal(r.state, 'OnAir');
  assert.ok(rt.logs('info').includes('Reloading layout L'));
  assert.deepEqual(rt.states().map((s) => s.State), ['Loaded', 'Shown'], 'a reload says nothing to clients');
  await rt.close();
});

test('every packet handed over is reported done once, after it ran or could not be read', async () => {
  const rt = await env.open();
  const dones = () => rt.messages.filter((m) => m === 'done').length;
  await rt.receive(pk('LoadAndShowLayoutPacket', { Filename: 'Lower', LayoutName: 'L' }));
  await rt.until(() => dones() === 1, 'the first done');
  const first = rt.messages.indexOf('done');
  assert.ok(rt.messages.slice(0, first).some((m) => m.startsWith('send:0:') && m.includes('"State":"Loaded"')),
    'after the layout was loaded');
  await rt.receive('{not json', 4);
  await rt.receive(pk('BatchPacket', { Packets: [pk('SetPropertyPacket', { LayoutName: 'L', ElementName: 'Title', Value: 'x' }),
    pk('Whatever')] }));
  await rt.page.evaluate(() => window.__lumora.reloadLayouts()); // the host's own work: no packet
  await rt.idle();
  await rt.until(() => dones() === 4, 'four packets done');
  await rt.idle();
  await rt.until(() => dones() === 5, 'the next one');
  assert.equal(dones(), 5);
  await rt.close();
});

test('a toggle layout loaded again on air: new copy, same id, old one silent', async () => {
  const rt = await env.open();
  await rt.receive(pk('LoadAndShowLayoutPacket', { Filename: 'Toggle', LayoutName: 'T' }));
  await rt.receive(pk('LoadAndShowLayoutPacket', { Filename: 'Toggle', LayoutName: 'T' }));
  await rt.idle();
  const states = rt.states();
  assert.deepEqual(states.map((s) => s.State), ['Loaded', 'Shown', 'Loaded', 'Shown']);
  assert.equal(new Set(states.map((s) => s.InstanceId)).size, 1);
  assert.ok(rt.logs('info').includes('Layout T loaded again while on air: a new copy (toggle)'));
  const frames = await rt.page.evaluate(() => document.querySelectorAll('#onair iframe').length);
  assert.equal(frames, 1, 'the old copy went out');
  assert.equal(rt.logs('info').filter((l) => l === 'Layout T unloaded').length, 1);
  await rt.receive(pk('UnloadLayoutPacket', { LayoutName: 'T' }));
  await rt.idle();
  assert.deepEqual(brief(rt.states().at(-1)), ['T', 'Unloaded', 'Shown', 'Unloaded', null]);

  // The snapshot page takes no toggles: a second load is the same layout.
  const snap = await env.open('&preview=1&snapshot=1');
  await snap.receive(pk('LoadAndShowLayoutPacket', { Filename: 'Toggle', LayoutName: 'T' }));
  await snap.receive(pk('LoadAndShowLayoutPacket', { Filename: 'Toggle', LayoutName: 'T' }));
  await snap.ask('settle');
  assert.equal(await snap.page.evaluate(() => document.querySelectorAll('#onair iframe').length), 1);
  assert.deepEqual(snap.sent(), [], 'a preview page sends nothing');
  await snap.close();
  await rt.close();
});

test('kept elements stay and move to their new place', async () => {
  const rt = await env.open();
  await rt.receive(pk('LoadAndShowLayoutPacket', { Filename: 'KeepA', LayoutName: 'A' }));
  await rt.receive(pk('LoadLayoutPacket', { Filename: 'KeepB', LayoutName: 'B' }));
  await rt.idle();
  await rt.page.evaluate(() => {
    window.__leaving = document.querySelector('#onair iframe').contentDocument;
  });
  await rt.receive(pk('ShowLayoutPacket', { LayoutName: 'B' }));
  await rt.idle();
  assert.ok(rt.logs('info').includes('Change to B: 2 element(s) stay (Box, Logo)'));
  const r = await rt.page.evaluate(() => {
    const old = window.__leaving;
    const b = document.querySelector('#onair iframe').contentDocument;
    const box = b.getElementById('Box');
    const anim = box.getAnimations()[0];
    const kf = anim.effect.getKeyframes();
    return {
      carried: old.getElementById('Box').hasAttribute('data-lu-carried'),
      css: old.getElementById('lu-keep-css').textContent,
      change: [old.documentElement.classList.contains('lu-change'), b.documentElement.classList.contains('lu-change')],
      duration: anim.effect.getTiming().duration,
      easing: anim.effect.getTiming().easing,
      from: [kf[0].transform, kf[0].width, kf[0].height],
      logoAnimated: b.getElementById('Logo').getAnimations().length,
    };
  });
  assert.ok(r.carried);
  assert.match(r.css, /^\[data-lu-carried\]\{visibility:hidden!important;/);
  assert.deepEqual(r.change, [true, true]);
  assert.equal(r.duration, 2000);
  assert.equal(r.easing, 'cubic-bezier(0.2, 0.8, 0.2, 1)');
  assert.deepEqual(r.from, ['translate(-200px, -100px)', '40px', '40px']);
  assert.equal(r.logoAnimated, 0, 'an element in the same place does not move');
  await rt.close();
});

test('preview page: loaded layouts visible in their end state, shown ones hidden', async () => {
  const rt = await env.open('&preview=1');
  await rt.receive(pk('LoadLayoutPacket', { Filename: 'Anim', LayoutName: 'A' }));
  await rt.receive(pk('LoadAndShowLayoutPacket', { Filename: 'Plain', LayoutName: 'P', ShouldBeOnlyLayout: false }));
  await rt.receive(pk('LoadLayoutPacket', { Filename: 'Nowhere', LayoutName: 'N' }));
  await rt.ask('settle');
  // A preview page keeps only its errors, as warnings marked "preview: ".
  assert.deepEqual(rt.messages.filter((m) => m.startsWith('log:')),
    [`log:warn:preview: Layout Nowhere does not exist (Nowhere.html in ${env.folder})`]);
  const r = await rt.page.evaluate(() => Array.from(document.querySelectorAll('#onair iframe')).map((f) => ({
    visibility: getComputedStyle(f).visibility,
    running: f.contentDocument.getAnimations().filter((a) => a.playState === 'running').length,
    lu: f.contentDocument.documentElement.className,
  })));
  assert.deepEqual(r, [{ visibility: 'visible', running: 0, lu: 'lu-in' }, { visibility: 'hidden', running: 0, lu: 'lu-in' }]);
  assert.ok(!rt.messages.some((m) => m.startsWith('send:') || m.startsWith('layouts:') || m.startsWith('media:')));
  await rt.close();
});
