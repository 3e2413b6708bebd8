// Packet execution in the runtime page: properties, method calls, named
// animations, globals and data contexts, the request packets, the page
// questions, and what a packet may not do.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { runtimeEnv, pk } from './fixtures/runtime/env.mjs';

let env;
before(async () => { env = await runtimeEnv(); });
after(async () => env?.close());

// The first frame of the main layer.
const inLayout = (rt, fn, arg) => rt.page.evaluate(([src, a]) => {
  const w = document.querySelector('#onair iframe').contentWindow;
  return new Function('w', 'd', 'a', 'return (' + src + ')(w, d, a)')(w, w.document, a);
}, [fn.toString(), arg]);

async function withLower(query = '') {
  const rt = await env.open(query);
  await rt.receive(pk('LoadAndShowLayoutPacket', { Filename: 'Lower', LayoutName: 'L' }));
  await rt.idle();
  return rt;
}

const set = (ElementName, PropertyName, Value) => pk('SetPropertyPacket', { LayoutName: 'L', ElementName, PropertyName, Value });

test('property rules', async () => {
  const rt = await withLower();
  const packets = [
    set('Title', null, 'hello'),
    set('Field', 'Text', 'typed'),
    set('Title*', 'Foreground', '#80FF0000'),
    set('Box', 'FontSize', 40),
    set('Box', 'Width', '12.5'),
    set('Box', 'Background', '#FF0000FF'),
    set('Shape', 'Fill', 'red'),
    set('Other', 'Fill', 'blue'),
    set('Pic', 'Source', 'pics\\b.png'),
    set('Other', 'Uri', 'C:\\x\\bg.png'),
    set('Field', 'Visibility', 'Hidden'),
    set('Box', 'Visibility', 'Collapsed'),
    set('Name', 'Visible', 'false'),
    set('Other', 'DataFoo', 'bar'),
    set('Other', 'BorderColor', '#FF00FF00'),
    set('Link', 'Title', 'tip'),
    set(null, 'Opacity', 0.5),
    set(null, 'Width', 10),
    set(null, 'Width', 11),
    set('Missing', 'Text', 'x'),
  ];
  for (const p of packets) await rt.receive(p);
  await rt.idle();
  const r = await inLayout(rt, (w, d) => {
    const cs = (id) => w.getComputedStyle(d.getElementById(id));
    return {
      title: d.getElementById('Title').textContent,
      field: d.getElementById('Field').value,
      colours: ['Title', 'Title2', 'Other'].map((id) => cs(id).color).concat(
        [d.querySelector('[data-name="TitleC"]').style.color]),
      box: [d.getElementById('Box').style.fontSize, d.getElementById('Box').style.width, d.getElementById('Box').style.background],
      fill: [d.getElementById('Shape').style.fill, d.getElementById('Other').style.backgroundColor],
      pic: d.getElementById('Pic').getAttribute('src'),
      bg: d.getElementById('Other').style.backgroundImage,
      field2: [cs('Field').visibility, cs('Field').display],
      boxDisplay: d.getElementById('Box').style.display,
      name: d.getElementById('Name').style.display,
      attr: d.getElementById('Other').getAttribute('data-foo'),
      border: d.getElementById('Other').style.borderColor,
      link: d.getElementById('Link').title,
      frame: [window.parent.document.querySelector('#onair iframe').style.opacity, window.parent.document.querySelector('#onair iframe').style.width],
    };
  });
  assert.equal(r.title, 'hello');
  assert.equal(r.field, 'typed');
  // The browser keeps 8 bits of alpha: 0.502 reads back as 0.5.
  assert.deepEqual(r.colours, ['rgba(255, 0, 0, 0.5)', 'rgba(255, 0, 0, 0.5)', 'rgb(0, 0, 0)', 'rgba(255, 0, 0, 0.5)']);
  assert.deepEqual(await rt.page.evaluate(() => ['#80FF0000', '#ff00ff00', '#F00', 'red', 7].map(window.__lumoraCore.colour)),
    ['rgba(255, 0, 0, 0.502)', 'rgba(0, 255, 0, 1.000)', '#F00', 'red', 7]);
  assert.deepEqual(r.box, ['40px', '12.5px', 'rgb(0, 0, 255)']);
  assert.deepEqual(r.fill, ['red', 'blue']);
  assert.equal(r.pic, '/lumora/main/layouts/pics/b.png');
  assert.equal(r.bg, 'url("/lumora/main/layouts/bg.png")');
  assert.deepEqual(r.field2, ['hidden', 'inline-block']);
  assert.equal(r.boxDisplay, 'none');
  assert.equal(r.name, 'none');
  assert.equal(r.attr, 'bar');
  assert.equal(r.border, 'rgb(0, 255, 0)');
  assert.equal(r.link, 'tip');
  assert.deepEqual(r.frame, ['0.5', '']);
  assert.deepEqual(rt.logs('debug').filter((l) => l.startsWith('Width without')), ['Width without an element name is not a property of the layout L: not set']);
  assert.ok(rt.logs('warn').includes('Unable to set Text = x: element Missing does not exist in L'));
  await rt.close();
});

test('a packet never sets event attributes, markup or script URLs', async () => {
  const rt = await withLower();
  const tries = [
    ['Title', 'innerHTML', '<img src=x onerror="parent.parent.__pwned=1">'],
    ['Title', 'OuterHTML', '<b>x</b>'],
    ['Inner', 'srcdoc', '<script>parent.parent.__pwned=2</script>'],
    ['Inner', 'Srcdoc', '<script>parent.parent.__pwned=3</script>'],
    ['Title', 'onclick', 'parent.__pwned=4'],
    ['Title', 'OnMouseOver', 'parent.__pwned=5'],
    ['Inner', 'src', 'javascript:parent.parent.__pwned=6'],
    ['Inner', 'Source', 'javascript:parent.parent.__pwned=7'],
    ['Link', 'Href', ' java\tscript:parent.__pwned=8'],
    ['Title', 'OnFocus', 'x'],
    ['Hook', 'Text', 'parent.__pwned=11'],
    ['Hook', 'Source', 'data:text/javascript,parent.__pwned=12'],
    // A list is assigned as its text.
    ['Inner', 'src', ['javascript:parent.parent.__pwned=14']],
    ['Link', 'Href', [['javascript:parent.__pwned=15']]],
  ];
  for (const [e, p, v] of tries) await rt.receive(set(e, p, v));
  await rt.receive(pk('CallMethodPacket', { LayoutName: 'L', ElementName: 'Title', MethodName: 'setAttribute', Values: ['onclick', 'parent.__pwned=9'] }));
  await rt.receive(pk('CallMethodPacket', { LayoutName: 'L', ElementName: 'Title', MethodName: 'InsertAdjacentHTML', Values: ['beforeend', '<img src=x onerror="parent.parent.__pwned=10">'] }));
  await rt.receive(pk('CallMethodPacket', { LayoutName: 'L', ElementName: 'Hook', MethodName: 'append', Values: ['parent.__pwned=13'] }));
  await rt.idle();
  await new Promise((r) => setTimeout(r, 200));
  const r = await inLayout(rt, (w, d) => ({
    pwned: [window.__pwned, w.__pwned],
    hook: d.getElementById('Hook').outerHTML,
    title: d.getElementById('Title').outerHTML,
    inner: [d.getElementById('Inner').getAttribute('srcdoc'), d.getElementById('Inner').getAttribute('src')],
    link: d.getElementById('Link').getAttribute('href'),
  }));
  assert.deepEqual(r.pwned, [undefined, undefined]);
  assert.equal(r.hook, '<script id="Hook"></script>');
  assert.equal(r.title, '<div id="Title">start</div>');
  assert.deepEqual(r.inner, [null, 'about:blank']);
  assert.equal(r.link, '#');
  const refused = rt.logs('warn').filter((l) => l.startsWith('Unable to set') || l.startsWith('Unable to call'));
  assert.equal(refused.length, tries.length + 3, refused.join('\n'));
  await rt.close();
});

test('window-level calls reach only the layout\'s own functions', async () => {
  const rt = await withLower();
  await rt.page.evaluate(() => { window.__base = window.parent; });
  const refused = ['eval', 'Eval', 'fetch', 'Function', 'setTimeout', 'setInterval', 'alert', 'open', 'postMessage',
    'stop', 'print', 'constructor', 'toString', 'tessel', 'document', 'calls', 'importScripts'];
  const call = (MethodName, Values, extra = {}) => pk('CallMethodPacket', { LayoutName: 'L', MethodName, Values, ...extra });
  for (const m of refused) await rt.receive(call(m, ['parent.__pwned=1;window.__pwned=1']));
  await rt.receive(call('Flash', [1, 'a']));
  await rt.receive(call('flash', [2]));
  await rt.receive(call('CountUp', [3]));
  await rt.receive(call('Start', [4], { ElementName: 'Box' }));
  await rt.receive(call('Nothing', [], { ElementName: 'Box' }));
  await rt.receive(call('Flash', [], { ElementName: 'Nope' }));
  await rt.receive(pk('AnimateStoryboardPacket', { LayoutName: 'L', StoryboardName: 'eval' }));
  await rt.receive(pk('AnimateStoryboardPacket', { LayoutName: 'L', StoryboardName: 'stop' }));
  await rt.receive(pk('AnimateStoryboardPacket', { LayoutName: 'L', StoryboardName: 'Flash' }));
  await rt.receive(pk('AnimateStoryboardPacket', { LayoutName: 'L', StoryboardName: 'Flash In!', ElementName: 'Other' }));
  await rt.idle();
  await new Promise((r) => setTimeout(r, 100));
  const r = await inLayout(rt, (w, d) => ({
    pwned: [window.__pwned, w.__pwned],
    calls: w.calls,
    root: d.documentElement.className,
    other: d.getElementById('Other').className,
    stopped: d.readyState,
  }));
  assert.deepEqual(r.pwned, [undefined, undefined]);
  assert.deepEqual(r.calls, ['Flash:1,a', 'countUp:3', 'Start:4', 'animate::eval', 'animate::stop', 'Flash:',
    'animate:Other:Flash In!']);
  assert.equal(r.root, 'lu-in eval lu-anim-eval stop lu-anim-stop');
  assert.equal(r.other, 'lu-anim-flash-in-');
  const none = rt.logs('warn').filter((l) => / in L has no such method$/.test(l));
  assert.equal(none.length, refused.length + 2, 'flash is no Flash; Box has no Nothing');
  assert.ok(rt.logs('warn').includes('Unable to call eval: the layout in L has no such method'));
  assert.ok(rt.logs('warn').includes('Unable to call Flash: element Nope does not exist in L'));
  await rt.close();
});

test('addressing: calls without a name reach main layouts on air, sets reach every loaded one', async () => {
  const rt = await env.open();
  await rt.receive(pk('LoadAndShowLayoutPacket', { Filename: 'Lower', LayoutName: 'OnAir' }));
  await rt.receive(pk('LoadLayoutPacket', { Filename: 'Lower', LayoutName: 'Loaded' }));
  await rt.receive(pk('LoadAndShowLayoutPacket', { Filename: 'Lower', LayoutName: 'Fg', IsForegroundLayout: true }));
  await rt.receive(pk('CallMethodPacket', { MethodName: 'Flash', Values: { $type: 'x', $values: ['all'] } }));
  await rt.receive(pk('SetPropertyPacket', { ElementName: 'Title', Value: 'every' }));
  await rt.receive(pk('SetPropertyPacket', { LayoutName: 'Gone', ElementName: 'Title', Value: 'x' }));
  await rt.idle();
  const r = await rt.page.evaluate(() => Array.from(document.querySelectorAll('iframe')).map((f) => [
    f.contentWindow.calls.join(), f.contentDocument.getElementById('Title').textContent]));
  assert.deepEqual(r, [['Flash:all', 'every'], ['', 'every'], ['', 'every']]);
  assert.ok(rt.logs('warn').includes('Unable to set undefined: layout Gone is not loaded'));
  await rt.close();
});

test('globals, data contexts, batches and LoadedLayoutsPacket', async () => {
  const rt = await env.open();
  await rt.receive(pk('BatchPacket', { Packets: { $type: 'List', $values: [
    pk('LoadLayoutPacket', { Filename: 'Lower', LayoutName: 'L', Properties: [{ ElementName: 'Title', PropertyName: 'Text', Value: 'from load' }] }),
    pk('SetPropertyPacket', { LayoutName: 'L', ElementName: 'Other', Value: { $type: 'T', A: [{ $type: 'U', B: 1 }] } }),
  ] } }));
  await rt.receive(JSON.stringify({ $type: 'List', $values: [
    pk('SetPropertyPacket', { LayoutName: 'L', ElementName: 'Name', Value: 'first' }),
    pk('SetPropertyPacket', { LayoutName: 'L', ElementName: 'Name', Value: 'second' }),
  ] }));
  await rt.receive(pk('SetGlobalPacket', { Key: 'Rows', Value: ' [1, 2]' }));
  await rt.receive(pk('SetGlobalPacket', { Key: 'Bad', Value: '[oops' }));
  await rt.receive(pk('SetGlobalPacket', { Key: 'List', Value: null, Values: ['a'] }));
  await rt.receive(pk('SetGlobalPacket', { Value: 'no key' }));
  await rt.receive(pk('SetDataContextPropertyPacket', { LayoutName: 'L', DataContext: '{"Name":"Ann","$type":"X"}' }));
  await rt.receive(pk('CallMethodPacket', { LayoutName: 'L', MethodName: 'Flash', Values: [1], BypassHistory: true }));
  await rt.receive('{broken', 5);
  await rt.receive(pk('Whatever'));
  await rt.receive({ Foo: 1 });
  await rt.receive(pk('RequestLoadedLayoutsPacket'), 3);
  const loaded = await rt.idle();
  const r = await inLayout(rt, (w, d) => ({
    title: d.getElementById('Title').textContent, name: d.getElementById('Name').textContent, calls: w.calls,
    globals: w.tessel.globals, local: w.tessel.local,
  }));
  assert.equal(r.title, 'from load');
  assert.equal(r.name, 'Ann', 'the data context arrived after the property');
  assert.deepEqual(r.globals, { Rows: [1, 2], Bad: '[oops', List: ['a'] });
  await rt.receive(pk('SetGlobalPacket', { Key: '__proto__', Value: '{"x":1}' }));
  await rt.idle();
  assert.deepEqual(await rt.page.evaluate(() => Object.keys(window.__lumora.globals)), ['Rows', 'Bad', 'List', '__proto__'],
    'a key like __proto__ is a global of its own');
  assert.deepEqual(r.local, { Name: 'Ann', $type: 'X' });
  assert.equal(r.calls[0], 'update:{"Name":"Ann","$type":"X"}');
  const to3 = rt.sent().filter((s) => s.client === 3);
  assert.equal(to3.length, 1);
  const layout = to3[0].packet.Layouts[0];
  assert.deepEqual(Object.keys(to3[0].packet), ['$type', 'WorkingDirectory', 'Layouts']);
  assert.equal(to3[0].packet.WorkingDirectory, env.folder);
  assert.deepEqual(Object.keys(layout), ['LayoutName', 'InstanceId', 'Filename', 'State', 'IsBackgroundLayout',
    'IsForegroundLayout', 'IsCached', 'Properties', 'Methods', 'DataContext']);
  assert.equal(layout.Filename, 'Lower.html');
  assert.deepEqual(layout.Properties, [
    { LayoutName: 'L', ElementName: 'Title', PropertyName: 'Text', Value: 'from load' },
    { LayoutName: 'L', ElementName: 'Other', PropertyName: null, Value: { A: [{ B: 1 }] } },
    { LayoutName: 'L', ElementName: 'Name', PropertyName: null, Value: 'second' },
  ]);
  assert.deepEqual(layout.Methods, [], 'BypassHistory keeps a call out');
  assert.deepEqual(layout.DataContext, { Name: 'Ann' });
  assert.deepEqual(loaded.Layouts[0].Properties, layout.Properties);
  assert.ok(rt.logs('warn').some((l) => l.startsWith('Client 5 sent invalid JSON: ')));
  assert.ok(rt.sent('ServerLogPacket').some((s) => s.client === 0 && s.packet.Message.startsWith('Client 5 sent invalid JSON')));
  assert.deepEqual(rt.logs('debug').filter((l) => l.startsWith('Packet ')), ['Packet Whatever is not handled', 'Packet (no $type) is not handled']);
  await rt.close();
});

test('brightness, finished elements, folder and binding requests', async () => {
  const rt = await withLower();
  await rt.receive(pk('ChangeBrightnessPacket', { Brightness: 25 }));
  await rt.idle();
  assert.equal(await rt.page.evaluate(() => document.getElementById('brightness').style.opacity), '0.75');
  await rt.receive(pk('ChangeBrightnessPacket', { Brightness: 150 }));
  await rt.idle();
  assert.equal(await rt.page.evaluate(() => document.getElementById('brightness').style.opacity), '0');
  assert.ok(rt.logs('info').includes('Brightness changed to 100'));

  await inLayout(rt, (w) => { w.tessel.finished('Clock', 3); w.tessel.finished(); });
  const fin = rt.sent('ElementFinishedPacket').map((s) => s.packet);
  assert.deepEqual(fin.map((p) => [p.LayoutName, p.ElementName, p.Count]), [['L', 'Clock', 3], ['L', null, 2]]);
  assert.deepEqual(Object.keys(fin[0]), ['$type', 'Timestamp', 'LayoutName', 'ElementName', 'Count']);
  assert.ok(rt.logs('info').includes('Element Clock of L finished (3)'));

  for (const f of ['sub/Bind', 'Broken', 'Nope']) await rt.receive(pk('RequestLayoutBindingsPacket', { Filename: f }), 4);
  await rt.receive(pk('RequestRenderLayoutsOnDiskPacket'), 4);
  await rt.idle();
  const answers = rt.sent().filter((s) => s.client === 4).map((s) => s.packet);
  assert.deepEqual(answers[0], { $type: 'Tessel.Packets.LayoutBindingsPacket, Tessel.Packets', Filename: 'sub/Bind', Paths: ['Title', 'Team.Name'], Error: null });
  assert.deepEqual(Object.keys(answers[0]), ['$type', 'Filename', 'Paths', 'Error']);
  assert.deepEqual(Object.keys(answers[3]), ['$type', 'WorkingDirectory', 'Layouts']);
  assert.deepEqual(Object.keys(answers[3].Layouts[0]), ['Filename', 'Elements']);
  assert.match(answers[1].Error, /^Layout Broken\.xaml is no valid XAML: \S/);
  assert.equal(answers[2].Error, `Layout Nope does not exist (Nope.html in ${env.folder})`);
  const files = answers[3].Layouts.map((l) => l.Filename);
  for (const f of ['Lower.html', 'Broken.xaml', 'sub/Bind.xaml']) assert.ok(files.includes(f), f);
  assert.ok(!files.includes('dot.png'));
  assert.deepEqual(answers[3].Layouts[0].Elements, []);
  await rt.close();
});

test('inspect and settle answers', async () => {
  const rt = await withLower();
  await rt.receive(pk('SetDataContextPropertyPacket', { LayoutName: 'L', DataContext: { Name: 'Bo' } }));
  await rt.receive(pk('SetPropertyPacket', { LayoutName: 'L', ElementName: 'Title', Value: '  lots   of\n space ' }));
  await rt.receive(pk('SetPropertyPacket', { LayoutName: 'L', ElementName: 'Other', Value: 'x'.repeat(200) }));
  await rt.receive(pk('SetGlobalPacket', { Key: 'G', Value: 1 }));
  await rt.page.evaluate(() => window.__lumora.sources({ Feed: { type: 'file', ok: true, text: '{"a":1}', format: 'json', updatedAt: 0 } }, true));
  await rt.idle();
  const all = await rt.ask('inspect', '');
  assert.equal(all.ok, true);
  assert.deepEqual(all.value.globals, { G: 1 });
  assert.deepEqual(all.value.sources.Feed.Value, { a: 1 });
  const l = all.value.layouts[0];
  assert.deepEqual(Object.keys(l), ['name', 'file', 'state', 'instanceId', 'layer', 'dataContext', 'dataContextAt',
    'properties', 'calls', 'finished', 'elements']);
  assert.deepEqual([l.name, l.file, l.state, l.layer, l.finished], ['L', 'Lower.html', 'Shown', 'main', 0]);
  assert.deepEqual(l.dataContext, { Name: 'Bo' });
  assert.deepEqual(l.properties.map((p) => [p.element, p.property]), [['Title', 'Text'], ['Other', 'Text']]);
  const el = Object.fromEntries(l.elements.map((e) => [e.name, e]));
  assert.deepEqual(el.Title, { name: 'Title', element: 'div', visible: true, binding: null, text: 'lots of space' });
  assert.equal(el.Other.text, 'x'.repeat(157) + '...');
  assert.deepEqual(el.Pic, { name: 'Pic', element: 'img', visible: true, binding: null, src: 'dot.png' });
  assert.deepEqual(el.Name, { name: 'Name', element: 'span', visible: true, binding: 'Name', text: 'Bo' });
  assert.equal(el.TitleC.name, 'TitleC');
  assert.deepEqual((await rt.ask('inspect', 'nobody')).value.layouts, []);
  assert.deepEqual(await rt.ask('nonsense', 1), { ok: false, error: 'unknown question nonsense' });

  // settle waits for what was queued before it and brings animations to their end.
  await rt.receive(pk('LoadAndShowLayoutPacket', { Filename: 'Anim', LayoutName: 'A', ShouldBeOnlyLayout: false }));
  const settled = await rt.ask('settle');
  assert.deepEqual(settled, { ok: true, value: true });
  const order = rt.messages.filter((m) => m.startsWith('answer:') || m.includes('"LayoutName":"A"'));
  const at = (pred) => order.findIndex(pred);
  const answered = at((m) => m.startsWith('answer:') && m.endsWith(':{"ok":true,"value":true}'));
  assert.ok(at((m) => m.includes('"State":"Showing"')) < answered, 'the load queued before ran first');
  assert.ok(at((m) => m.includes('"State":"Shown"')) < answered, 'the in animation was brought to its end');
  const running = await rt.page.evaluate(() => document.querySelectorAll('#onair iframe')[1].contentDocument.getAnimations()
    .map((a) => a.playState));
  assert.deepEqual(running, ['finished']);
  await rt.close();
});

test('DesignerSeekPacket holds a layout at a moment of its in, out or a named animation', async () => {
  const rt = await env.open();
  await rt.receive(pk('LoadLayoutPacket', { Filename: 'Anim', LayoutName: 'A' }));
  const seek = (Kind, Time) => rt.receive(pk('DesignerSeekPacket', { LayoutName: 'A', Kind, Time }));
  const look = () => rt.page.evaluate(() => {
    const d = document.querySelector('#onair iframe').contentDocument;
    return { root: d.documentElement.className,
      anims: d.getAnimations().map((a) => [a.animationName, a.playState, Math.round(a.currentTime)]) };
  });
  await seek(undefined, 0.2);
  await rt.idle();
  assert.deepEqual(await look(), { root: 'lu-in', anims: [['fadeIn', 'paused', 200]] });
  await seek('Out', 0.1);
  await rt.idle();
  assert.deepEqual(await look(), { root: 'lu-in lu-out', anims: [['fadeOut', 'paused', 100]] });
  await seek('on-Flash', 0.3);
  await rt.idle();
  assert.deepEqual((await look()).root, 'lu-in lu-anim-flash');
  await seek('in', null);
  await rt.idle();
  assert.ok((await look()).anims.every(([, state]) => state !== 'paused'), 'Time null plays again');
  await rt.receive(pk('DesignerSeekPacket', { LayoutName: 'Nobody', Time: 1 }));
  await rt.idle();
  assert.ok(rt.logs('warn').includes('Unable to seek: layout Nobody is not loaded'));
  await rt.close();
});

test('data-source values: changes, removals and a full set', async () => {
  const rt = await withLower();
  const src = (text) => ({ type: 'file', ok: true, text, format: 'json', updatedAt: 0 });
  const push = (changes, full) => rt.page.evaluate(([c, f]) => window.__lumora.sources(c, f), [changes, full]);
  await push({ A: src('{"v":1}'), B: src('{"v":2}') }, true);
  await push({ B: null, C: src('{"v":3}') }, false);
  const partial = await rt.page.evaluate(() => Object.keys(window.__lumora.dataSources));
  await push({ C: src('{"v":4}') }, true);
  const r = await rt.page.evaluate(() => ({
    page: window.__lumora.dataSources,
    layout: document.querySelector('#onair iframe').contentWindow.tessel.sources.C.Value,
  }));
  assert.deepEqual(partial, ['A', 'C']);
  assert.deepEqual(Object.keys(r.page), ['C']);
  assert.deepEqual(r.layout, { v: 4 });
  await rt.close();
});

test('bridge members: settings changes are logged, a clip end reaches the layout that has the key', async () => {
  const rt = await withLower();
  const id = (await rt.ask('inspect', 'L')).value.layouts[0].instanceId;
  const r = await rt.page.evaluate((instance) => {
    const w = document.querySelector('#onair iframe').contentWindow;
    const ended = [];
    w.tessel._mediaEnded = (k) => ended.push(k);
    const L = window.__lumora;
    L.setTransition({ type: 'fade', duration: 0 });
    L.setTransition(null);
    L.setPreload(false);
    L.setPreload(true);
    L.setTransitionMode('oddity');
    L.setMaskMemory(100, 20);
    L.setFrameAlarm(0);
    L.mediaEnded(instance + '/clip/1');
    L.mediaEnded('someone-else/clip');
    L.mediaEnded('noslash');
    let replaced = true;
    try { window.__lumora = null; } catch { /* strict pages throw */ }
    replaced = window.__lumora === null;
    return { ended, replaced, members: Object.keys(L), layouts: L.layouts.map((l) => l.name) };
  }, id);
  assert.deepEqual(r.ended, ['clip/1']);
  assert.equal(r.replaced, false, 'the page object stays');
  assert.deepEqual(r.members, ['receive', 'sources', 'answer', 'mediaEnded', 'reloadLayouts', 'setTransitionMode',
    'setTransition', 'setMaskMemory', 'setFrameAlarm', 'setPreload', 'layouts', 'globals', 'dataSources']);
  assert.deepEqual(r.layouts, ['L']);
  await rt.until(() => rt.logs('info').includes('Transition mode: oddity'), 'the logs');
  for (const line of ['Transition: fade', 'Transition: none', 'Preload off', 'Preload on']) {
    assert.ok(rt.logs('info').includes(line), line);
  }
  await rt.close();
});

test('animation classes keep letters and digits of any script, each other run becomes one "-"', async () => {
  const rt = await withLower();
  const cases = [['Über', 'lu-anim-über'], ['a b', 'lu-anim-a-b'], ['x--y', 'lu-anim-x--y'], ['', ''],
    ['Flash In!', 'lu-anim-flash-in-'], ['Ωmega 2', 'lu-anim-ωmega-2']];
  const got = [];
  for (const [name] of cases) {
    await rt.receive(pk('AnimateStoryboardPacket', { LayoutName: 'L', StoryboardName: name, ElementName: 'Other' }));
    await rt.idle();
    got.push(await inLayout(rt, (w, d) => {
      const el = d.getElementById('Other');
      const c = Array.from(el.classList).filter((x) => x.startsWith('lu-anim-'));
      el.className = '';
      return c.join(' ');
    }));
  }
  assert.deepEqual(got, cases.map(([, c]) => c));
  assert.ok(rt.logs('warn').includes('Unable to animate: no storyboard name'), 'an empty name animates nothing');
  await rt.close();
});

test('set warnings name the PropertyName as given; a failed folder read warns only at start-up', async () => {
  env.settings.status = 500;
  const rt = await env.open();
  await rt.receive(pk('LoadAndShowLayoutPacket', { Filename: 'Lower', LayoutName: 'L' }));
  await rt.receive(pk('SetPropertyPacket', { LayoutName: 'L', ElementName: 'Missing', Value: 'x' }));
  await rt.receive(pk('SetPropertyPacket', { LayoutName: 'L', ElementName: 'Missing', PropertyName: 'Fill', Value: 'y' }));
  await rt.receive(pk('SetPropertyPacket', { LayoutName: 'Gone', ElementName: 'Title', Value: 'z' }));
  await rt.receive(pk('SetPropertyPacket', { LayoutName: 'Gone', ElementName: 'Title', PropertyName: 'Fill', Value: 'z' }));
  await rt.receive(pk('RequestRenderLayoutsOnDiskPacket'), 4);
  await rt.receive(pk('RequestLayoutBindingsPacket', { Filename: 'Lower' }), 4);
  await rt.idle();
  env.settings.status = 200;
  const warn = rt.logs('warn');
  assert.deepEqual(warn.filter((l) => l.startsWith('Unable to set')), [
    'Unable to set undefined = x: element Missing does not exist in L',
    'Unable to set Fill = y: element Missing does not exist in L',
    'Unable to set undefined: layout Gone is not loaded',
    'Unable to set Fill: layout Gone is not loaded',
  ]);
  assert.equal(warn.filter((l) => l.startsWith('Unable to read the layout folder')).length, 1, warn.join('\n'));
  assert.equal(rt.sent().filter((s) => s.client === 4).length, 2, 'both requests are answered');
  await rt.close();
});

test('what a layout keeps per packet is bounded, also when every packet names something new', async () => {
  const rt = await withLower();
  const many = 1200;
  const batch = (make) => rt.receive(pk('BatchPacket', { Packets: Array.from({ length: many }, (_, i) => make(i)) }));
  await batch((i) => set(`Nobody${i}`, 'Text', `v${i}`));
  await batch((i) => set(null, `Prop${i}`, i));
  await batch((i) => pk('CallMethodPacket', { LayoutName: 'L', MethodName: `m${i}` }));
  // The first name of the run was let go, so it is told again.
  await rt.receive(set(null, 'Prop0', 0));
  await rt.idle();
  const l = (await rt.ask('inspect', 'L')).value.layouts[0];
  const kept = l.properties.map((p) => p.element);
  assert.equal(kept.length, 1000);
  assert.deepEqual([kept[0], kept.at(-1)], [`Nobody${many - 1000}`, `Nobody${many - 1}`]);
  assert.equal(l.calls.length, 30);
  const told = rt.logs('debug').filter((t) => t.startsWith('Prop0 without an element name'));
  assert.equal(told.length, 2);
  await rt.receive(pk('RequestLoadedLayoutsPacket'), 3);
  const answer = await rt.until(() => rt.sent().find((s) => s.client === 3), 'LoadedLayoutsPacket');
  const listed = answer.packet.Layouts[0];
  assert.equal(listed.Properties.length + listed.Methods.length, 50, 'the history keeps the last 50 packets');
  await rt.close();
});
