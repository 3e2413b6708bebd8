// The runtime page's layouts: the page's settings, the layout list, loading,
// the layout states and their packets, showing, unloading, toggle copies, kept
// elements and reloads. runtime.js runs the packets on top of it.
(function () {
  'use strict';

  const C = window.__lumoraCore;
  const { hasOwn, serverName, sameName } = C;

  // ---------------------------------------------------------------- the page

  const params = new URLSearchParams(location.search);
  const channel = params.get('channel') ?? '';
  const preview = params.get('preview') === '1';
  const snapshot = preview && params.get('snapshot') === '1';
  const pageMedia = params.get('media') === 'page';
  const layoutPage = !preview;
  if (preview) document.documentElement.classList.add('preview');

  const PREFIX = '__lumora__:';
  const post = (text) => console.log(PREFIX + text);

  const packet = (name, members) => Object.assign({ $type: C.typeName(name) }, members);

  function send(clientId, p) {
    if (layoutPage) post('send:' + clientId + ':' + JSON.stringify(p));
  }

  function log(level, text) {
    const t = String(text);
    if (preview) {
      if (!snapshot && level === 'error') post('log:warn:preview: ' + t);
      return;
    }
    post('log:' + level + ':' + t);
    if (level === 'warn' || level === 'error') {
      send(0, packet('ServerLogPacket', { Timestamp: C.timestamp(), LogType: level === 'warn' ? 'Warning' : 'Error', Message: t }));
    }
  }
  const message = (e) => (e && e.message !== undefined ? e.message : String(e));

  const delay = (ms) => new Promise((r) => setTimeout(r, ms));
  // Settles when the promise does or after ms, whichever comes first.
  const within = (promise, ms) => Promise.race([Promise.resolve(promise).catch(() => {}), delay(ms)]);
  const allWithin = (promises, ms) => within(Promise.allSettled(promises), ms);

  // A task of its own, not a timer: reports stay one per task also under a test clock.
  const taskChannel = new MessageChannel();
  const tasks = [];
  taskChannel.port1.onmessage = () => { const fn = tasks.shift(); if (fn) fn(); };
  const nextTask = (fn) => { tasks.push(fn); taskChannel.port2.postMessage(0); };

  // ---------------------------------------------------------------- folder settings

  const folder = {
    folder: '', layouts: [], transitionMode: 'client', transition: { type: 'none' }, autoReload: false,
    maskMemoryMB: 0, maskClipMB: 0, ready: null, preload: !preview, frameAlarm: 3,
  };

  const MODES = { client: 'as the client asks', single: 'one layout at a time', multiple: 'several layouts at once' };

  async function readFolder() {
    const r = await fetch(`/api/channels/${encodeURIComponent(channel)}/lumora/layouts`, { cache: 'no-store' });
    if (!r.ok) throw new Error(`HTTP ${r.status}`);
    const j = await r.json();
    if (!j || typeof j !== 'object') throw new Error('not a folder listing');
    if (typeof j.folder === 'string') folder.folder = j.folder;
    if (Array.isArray(j.layouts)) folder.layouts = j.layouts.filter((l) => l && typeof l.path === 'string');
    if (typeof j.transitionMode === 'string') folder.transitionMode = j.transitionMode;
    if (hasOwn(j, 'transition')) folder.transition = j.transition ?? { type: 'none' };
    for (const k of ['autoReload', 'maskMemoryMB', 'maskClipMB', 'frameAlarm']) if (hasOwn(j, k)) folder[k] = j[k];
    if (hasOwn(j, 'ready')) {
      folder.ready = j.ready;
      if (hasOwn(j, 'preload')) folder.preload = j.preload !== false && !preview;
    }
    R.foldersRead();
  }

  // ---------------------------------------------------------------- layouts

  const layouts = [];
  const globals = {};
  const sources = {};
  let stateSequence = 0;
  let zOrder = 0;

  const layerOf = (l) => document.getElementById(l.isBackground ? 'background' : l.isForeground ? 'foreground' : 'onair');
  const isMain = (l) => !l.isBackground && !l.isForeground;
  const onAir = (l) => l.state === 'Showing' || l.state === 'Shown';
  const docOf = (l) => { try { return l.frame && l.frame.contentDocument; } catch { return null; } };
  const winOf = (l) => { try { return l.frame && l.frame.contentWindow; } catch { return null; } };
  const tesselOf = (l) => { const w = winOf(l); return w && w.tessel && typeof w.tessel._attach === 'function' ? w.tessel : null; };

  function instanceId() {
    if (crypto.randomUUID) return crypto.randomUUID().replace(/-/g, '');
    let s = Date.now().toString(16);
    while (s.length < 32) s += Math.floor(Math.random() * 16).toString(16);
    return s.slice(-32);
  }

  function find(layoutName) {
    const name = serverName(layoutName);
    if (!name) return null;
    const matches = layouts.filter((l) => sameName(l.name, name));
    return matches.find((l) => l.state !== 'Hiding' && !l.supersededBy) ||
      matches.find((l) => l.state !== 'Hiding') || matches[0] || null;
  }

  function newLayout(name, path, isBackground, isForeground) {
    return {
      name, filename: path, isBackground: !!isBackground, isForeground: !!isForeground,
      instanceId: instanceId(), state: 'None', elementState: 'None', removalReason: null, replacedBy: null,
      history: [], local: null, localAt: null, sets: new Map(), calls: [], countFinished: 0,
      outRunning: false, token: null, supersededBy: null, isCached: null, problems: [], frame: null,
      mediaKeys: new Set(), toldNoElement: new Set(), seekKind: null, seekKeep: null,
      cachedTimer: null, told: new Set(), isSpare: false, tooLarge: false, transition: null, leftover: null, arrow: null,
      timingFull: false,
    };
  }

  function callLayout(layout, fn) {
    try { return fn(); } catch (e) { log('warn', `${layout.name}: ${message(e)}`); return undefined; }
  }

  // ---- states

  const ELEMENT_STATES = { Loaded: 'Preview', Showing: 'OnAir', Shown: 'OnAir', Unloaded: 'None', None: 'None' };

  function setState(layout, state) {
    if (state !== 'Hiding' && state !== 'Unloaded') { layout.removalReason = null; layout.replacedBy = null; }
    const previous = layout.state;
    layout.state = state;
    if (layout.frame) layout.frame.classList.toggle('previewed', state === 'Loaded');
    const elementState = ELEMENT_STATES[state] ?? layout.elementState;
    if (elementState !== layout.elementState) {
      layout.elementState = elementState;
      const t = tesselOf(layout);
      if (t) callLayout(layout, () => t._setState(elementState));
    }
    if (previous !== state) announce(layout, previous);
    reportLayouts();
  }

  function announce(layout, previous) {
    if (layout.supersededBy) return;
    const leaving = layout.state === 'Hiding' || layout.state === 'Unloaded';
    send(0, packet('LayoutStateChangedPacket', {
      SequenceNumber: ++stateSequence,
      Timestamp: C.timestamp(),
      LayoutName: layout.name,
      InstanceId: layout.instanceId,
      State: layout.state,
      PreviousState: previous,
      Reason: leaving ? layout.removalReason || 'Unloaded' : null,
      ReplacedBy: leaving ? layout.replacedBy ?? null : null,
      IsBackgroundLayout: layout.isBackground,
      IsForegroundLayout: layout.isForeground,
      IsCached: leaving ? null : layout.isCached ?? null,
    }));
  }

  let reportDue = false;
  function reportLayouts() {
    if (!layoutPage || reportDue) return;
    reportDue = true;
    nextTask(() => {
      reportDue = false;
      post('layouts:' + JSON.stringify(layouts.map((l) => ({
        name: l.name, filename: l.filename, state: l.state, background: l.isBackground, foreground: l.isForeground,
        problems: l.problems, cached: l.isCached ?? null, instanceId: l.instanceId,
      }))));
    });
  }

  // ---- the host object a layout gets

  function hostFor(layout) {
    return {
      finished(elementName, count) {
        layout.countFinished++;
        const n = count ?? layout.countFinished;
        log('info', `Element ${elementName || '(layout)'} of ${layout.name} finished (${n})`);
        send(0, packet('ElementFinishedPacket', {
          Timestamp: C.timestamp(), LayoutName: layout.name, ElementName: elementName || null, Count: n,
        }));
      },
      log: (level, text) => log(level, `${layout.name}: ${text}`),
      preview,
      pageMedia,
      mediaUrl: (value) => C.mediaUrl(value, channel, folder.folder),
      media(op, msg) {
        if (!layoutPage) return;
        const m = Object.assign({}, msg, { op });
        m.key = layout.instanceId + '/' + (msg && msg.key);
        // The host reads a video's file from the layout's own folder first.
        if (op === 'open' && m.file && !m.mask) m.layout = layout.filename;
        if (op === 'open') layout.mediaKeys.add(m.key);
        if (op === 'close') layout.mediaKeys.delete(m.key);
        post('media:' + JSON.stringify(m));
      },
      maskVariant: (clip) => R.maskVariant(clip, layout),
    };
  }

  const dataFor = (layout) => ({ globals, sources, local: layout.local });

  function giveData(layout) {
    const t = tesselOf(layout);
    if (!t) return;
    callLayout(layout, () => t._update(dataFor(layout)));
    const doc = docOf(layout);
    if (preview && doc && doc.documentElement.classList.contains('lu-in')) finishAnimations(doc);
  }

  function closeMedia(layout) {
    for (const key of layout.mediaKeys) if (layoutPage) post('media:' + JSON.stringify({ op: 'close', key }));
    layout.mediaKeys.clear();
    R.releaseClips(layout);
  }

  // ---- frames and attaching

  function loadFrame(layout, url) {
    return new Promise((resolve) => {
      const frame = layout.frame;
      frame.addEventListener('load', () => resolve(), { once: true });
      frame.src = url;
      if (!frame.isConnected) layerOf(layout).appendChild(frame);
    });
  }

  async function attach(layout) {
    const win = winOf(layout);
    const doc = docOf(layout);
    if (!win || !doc) return;
    const builder = win.tesselXaml || win.tesselScene;
    if (builder && builder.ready) await within(builder.ready, 30000);
    if (!(win.tessel && typeof win.tessel._attach === 'function')) {
      await new Promise((resolve) => {
        const s = doc.createElement('script');
        s.src = '/lumora/layout.js';
        s.onload = s.onerror = () => resolve();
        (doc.head || doc.documentElement).appendChild(s);
      });
    }
    const t = tesselOf(layout);
    if (!t) return;
    R.watchTiming(layout);
    try {
      if (win.performance && win.performance.setResourceTimingBufferSize) win.performance.setResourceTimingBufferSize(5000);
    } catch { /* resource timing is only a hint */ }
    callLayout(layout, () => t._attach(hostFor(layout), dataFor(layout)));
    await within(callLayout(layout, () => t._ready()), 30000);
  }

  const endless = (a) => {
    try { return !Number.isFinite(a.effect.getComputedTiming().endTime); } catch { return true; }
  };
  const running = (a) => a.playState !== 'finished' && a.playState !== 'paused' && !endless(a);

  function finishAnimations(doc) {
    for (const a of doc.getAnimations()) {
      if (endless(a)) continue;
      try { a.finish(); } catch { /* one that can't finish stays */ }
    }
  }

  // The layout's handlers of a kind and its own window functions of that kind.
  function runHandlers(layout, kind, names) {
    const t = tesselOf(layout);
    const win = winOf(layout);
    const results = [];
    const fns = t ? t._handlers(kind) : [];
    for (const name of names) {
      const fn = C.ownWindowFunction(win, name);
      if (fn) fns.push(fn);
    }
    for (const fn of fns) {
      const r = callLayout(layout, () => fn.call(win));
      if (r && typeof r.then === 'function') results.push(r);
    }
    return results;
  }
  const inHandlers = (l) => runHandlers(l, 'in', ['tesselIn', 'play']);
  const outHandlers = (l) => runHandlers(l, 'out', ['tesselOut', 'stop']);

  function showWithoutAnimation(layout) {
    const doc = docOf(layout);
    if (!doc) return;
    doc.documentElement.classList.add('lu-in');
    inHandlers(layout);
    finishAnimations(doc);
  }

  // ---- loading

  // keepId: the instance id of the layout this one stands for again (restore).
  async function load(filename, layoutName, isBackground, isForeground, keepId = null) {
    const path = C.layoutPath(filename, folder.folder);
    const name = serverName(layoutName) || serverName(path.slice(path.lastIndexOf('/') + 1).replace(/\.[^.]*$/, ''));
    const existing = find(name);
    let toggle = null;
    if (existing && onAir(existing) && !snapshot) {
      const doc = docOf(existing);
      if (doc && doc.documentElement.hasAttribute('data-toggle')) toggle = existing;
    }
    if (existing && existing.state !== 'Hiding' && !toggle) {
      announce(existing, existing.state);
      return existing;
    }
    log('info', `Loading layout ${name} (${path})`);
    const url = C.fileUrl(channel, path);
    let text;
    try {
      // The browser resolves ".." before the server sees the URL: such a path
      // would load another page of this origin as a layout.
      if (path.split('/').includes('..')) throw new Error('outside the layout folder');
      const r = await fetch(url, { cache: 'no-store' });
      if (!r.ok) throw new Error(String(r.status));
      text = await r.text();
    } catch {
      log('error', `Layout ${filename} does not exist (${path} in ${folder.folder})`);
      return null;
    }
    const main = !isBackground && !isForeground;
    if (main && !toggle) {
      const spare = R.takeSpare(path, text);
      if (spare) {
        spare.name = name;
        layouts.push(spare);
        // It waited with the data of its making: globals and sources moved on since.
        giveData(spare);
        R.testCached(spare);
        setState(spare, 'Loaded');
        log('info', `Layout ${name} loaded (it was ready)`);
        R.preflight(spare, 'load');
        return spare;
      }
    }
    const layout = newLayout(name, path, isBackground, isForeground);
    layout.url = url;
    if (toggle) {
      log('info', `Layout ${name} loaded again while on air: a new copy (toggle)`);
      layout.instanceId = toggle.instanceId;
    } else if (keepId) {
      layout.instanceId = keepId;
    }
    layouts.push(layout);
    layout.frame = document.createElement('iframe');
    layout.frame.setAttribute('scrolling', 'no');
    await loadFrame(layout, url);
    await attach(layout);
    if (toggle && layouts.includes(toggle) && toggle.state !== 'Unloaded') toggle.supersededBy = layout;
    if (!layouts.includes(layout)) return null;
    R.testCached(layout);
    setState(layout, 'Loaded');
    if (preview) showWithoutAnimation(layout);
    log('info', `Layout ${name} loaded`);
    R.preflight(layout, 'load');
    return layout;
  }

  // ---- showing

  const transitionMode = () => folder.transitionMode;

  function showByName(layoutName, shouldBeOnly, reason = 'Replaced') {
    const layout = find(layoutName);
    if (!layout) {
      log('warn', `Unable to show layout ${serverName(layoutName)}, it is not loaded`);
      return;
    }
    const mode = transitionMode();
    const only = mode === 'single' ? true : mode === 'multiple' ? false : shouldBeOnly !== false;
    const copies = layouts.filter((l) => l !== layout && l.supersededBy && sameName(l.name, layout.name) && onAir(l));
    const others = only && isMain(layout)
      ? layouts.filter((l) => l !== layout && isMain(l) && onAir(l) && !copies.includes(l) && !l.supersededBy)
      : [];
    const kept = layout.state === 'Loaded' ? prepareKept(layout, copies.concat(others)) : null;
    show(layout, (only && others.length > 0) || copies.length > 0);
    if (kept) startKept(kept);
    for (const c of copies) unload(c, 'Replaced', layout.name);
    if (only && isMain(layout)) unloadAll(layout, reason);
  }

  function show(layout, replacing) {
    if (layout.state === 'Shown' || layout.state === 'Showing') {
      announce(layout, layout.state);
      return;
    }
    const doc = docOf(layout);
    R.stopTransition(layout);
    // Shown again while leaving: the out's end must no longer remove it.
    layout.outRunning = false;
    layout.token = null;
    R.preflight(layout, 'show');
    if (layout.frame) {
      layout.frame.style.zIndex = String(++zOrder);
      layout.frame.classList.add('shown');
    }
    const transition = R.transitionFor(layout);
    if (transition && !transition.layoutAnimations) {
      layout.token = null;
      if (doc) doc.documentElement.classList.remove('lu-out');
      transition.in(layout, replacing);
      showWithoutAnimation(layout);
      log('info', `Showing layout ${layout.name} with transition ${transition.type}`);
      setState(layout, 'Shown');
      return;
    }
    const waits = [];
    if (transition) waits.push(transition.in(layout, replacing));
    if (doc) {
      doc.documentElement.classList.remove('lu-out');
      doc.documentElement.classList.add('lu-in');
      waits.push(...inHandlers(layout));
      for (const a of doc.getAnimations()) if (running(a)) waits.push(a.finished);
    }
    log('info', `Showing layout ${layout.name}${waits.length ? ' with animation' : ''}`);
    if (!waits.length) { setState(layout, 'Shown'); return; }
    const token = {};
    layout.token = token;
    setState(layout, 'Showing');
    allWithin(waits, 30000).then(() => {
      if (layout.token === token && layout.state === 'Showing') setState(layout, 'Shown');
    });
  }

  // ---- unloading

  function unload(layout, reason = 'Unloaded', replacedBy = null) {
    if (!layout.removalReason) { layout.removalReason = reason; layout.replacedBy = replacedBy; }
    if (layout.state === 'Unloaded' || layout.outRunning) return;
    if (layout.state === 'Loaded' || layout.state === 'Showing' || layout.state === 'Shown') {
      const transition = layout.state !== 'Loaded' ? R.transitionFor(layout) : null;
      const doc = docOf(layout);
      const waits = [];
      if (doc && (!transition || transition.layoutAnimations)) {
        const before = new Set(doc.getAnimations());
        doc.documentElement.classList.add('lu-out');
        waits.push(...outHandlers(layout));
        for (const a of doc.getAnimations()) if (!before.has(a) && running(a)) waits.push(a.finished);
      }
      if (transition) waits.push(transition.out(layout, !!replacedBy));
      if (waits.length) {
        layout.outRunning = true;
        setState(layout, 'Hiding');
        log('info', `Unloading layout ${layout.name} with ${transition ? 'transition ' + transition.type : 'animation'}`);
        const token = {};
        layout.token = token;
        allWithin(waits, 30000).then(() => { if (layout.token === token) remove(layout); });
        return;
      }
    }
    remove(layout);
  }

  function remove(layout) {
    layout.outRunning = false;
    R.stopTransition(layout);
    if (layout.state !== 'Unloaded') setState(layout, 'Unloaded');
    closeMedia(layout);
    if (layout.frame) layout.frame.remove();
    const i = layouts.indexOf(layout);
    if (i >= 0) layouts.splice(i, 1);
    reportLayouts();
    log('info', `Layout ${layout.name} unloaded`);
    if (isMain(layout) && !layout.supersededBy) R.makeSpareLater(layout);
  }

  function unloadAll(except, reason = 'Unloaded') {
    const leaving = layouts.filter((l) => l !== except && isMain(l) && onAir(l));
    for (const l of leaving) unload(l, reason, except ? except.name : null);
    if (leaving.length) log('info', `${leaving.length} layout(s) unloaded`);
  }

  // ---- kept elements

  const keyOf = (el) => el.id || el.getAttribute('data-name') || '';
  const KEEP_CSS = '[data-lu-carried]{visibility:hidden!important;animation:none!important;transition:none!important}' +
    '[data-lu-carried]>:not([data-lu-carried]){visibility:visible}';

  function prepareKept(layout, leaving) {
    if (snapshot || !leaving.length || R.transitionFor(layout)) return null;
    const doc = docOf(layout);
    if (!doc) return null;
    const pairs = [];
    const carried = new Set();
    for (const el of Array.from(doc.querySelectorAll('[data-keep]'))) {
      const key = keyOf(el);
      if (!key) continue;
      for (const old of leaving) {
        const od = docOf(old);
        if (!od) continue;
        const match = Array.from(od.querySelectorAll('[data-keep]'))
          .find((o) => !carried.has(o) && (o.id === key || o.getAttribute('data-name') === key));
        if (!match) continue;
        carried.add(match);
        pairs.push({ el, old: match, from: old, key });
        break;
      }
    }
    if (!pairs.length) return null;
    doc.documentElement.classList.add('lu-change');
    for (const p of pairs) {
      const od = p.from.frame.contentDocument;
      od.documentElement.classList.add('lu-change');
      if (!od.getElementById('lu-keep-css')) {
        const style = od.createElement('style');
        style.id = 'lu-keep-css';
        style.textContent = KEEP_CSS;
        (od.head || od.documentElement).appendChild(style);
      }
      p.box = p.old.getBoundingClientRect();
    }
    return { layout, pairs };
  }

  function startKept({ layout, pairs }) {
    const win = winOf(layout);
    for (const p of pairs) {
      p.old.setAttribute('data-lu-carried', '');
      for (const a of p.el.getAnimations()) { try { a.finish(); } catch { /* endless */ } }
      const box = p.el.getBoundingClientRect();
      const dx = p.box.left - box.left;
      const dy = p.box.top - box.top;
      const resized = Math.abs(p.box.width - box.width) > 0.5 || Math.abs(p.box.height - box.height) > 0.5;
      if (Math.abs(dx) <= 0.5 && Math.abs(dy) <= 0.5 && !resized) continue;
      const from = { transform: `translate(${dx}px, ${dy}px)` };
      const to = { transform: 'translate(0px, 0px)' };
      const style = win.getComputedStyle(p.el);
      if (resized && style.display !== 'inline') {
        const w = parseFloat(style.width) || box.width;
        const h = parseFloat(style.height) || box.height;
        from.width = `${p.box.width - (box.width - w)}px`;
        from.height = `${p.box.height - (box.height - h)}px`;
        to.width = `${w}px`;
        to.height = `${h}px`;
      }
      const seconds = parseFloat(p.el.getAttribute('data-keep'));
      p.el.animate([from, to], { duration: (seconds > 0 ? seconds : 0.5) * 1000, easing: 'cubic-bezier(0.2, 0.8, 0.2, 1)' });
    }
    for (const from of new Set(pairs.map((p) => p.from))) if (from.frame) from.frame.style.zIndex = String(++zOrder);
    log('info', `Change to ${layout.name}: ${pairs.length} element(s) stay (${pairs.map((p) => p.key).join(', ')})`);
  }

  // ---- reloading

  async function reloadLayout(layout) {
    if (!layout.frame || layout.state === 'Hiding' || layout.state === 'Unloaded' || !layouts.includes(layout)) return;
    log('info', `Reloading layout ${layout.name}`);
    layout.token = null;
    closeMedia(layout);
    await loadFrame(layout, (layout.url || C.fileUrl(channel, layout.filename)) + '?reload=' + Date.now());
    await attach(layout);
    layout.seekKind = null;
    for (const p of layout.history.slice()) R.replay(layout, p);
    if (layout.state === 'Showing') setState(layout, 'Shown');
    if (layout.state === 'Shown' || preview) showWithoutAnimation(layout);
    const t = tesselOf(layout);
    if (t) callLayout(layout, () => t._setState(layout.elementState));
  }

  // ---- restoring after the page loaded again

  // The page lost its document (a crash, a new engine, a reload): the host
  // hands back its last layouts report. What was loaded loads again, what was
  // on air comes back without its in; data contexts, properties and globals
  // lived in the old page and are gone. Whatever cannot come back is
  // announced as unloaded, so no client keeps a layout that is not there.
  const RESTORABLE = new Set(['Loaded', 'Showing', 'Shown']);
  const hexId = (v) => (typeof v === 'string' && /^[0-9a-f]{32}$/i.test(v) ? v : null);

  function announceGone(entry, name, why) {
    if (why) log('warn', `Layout ${name} could not be restored after the page was loaded again: ${why}`);
    send(0, packet('LayoutStateChangedPacket', {
      SequenceNumber: ++stateSequence,
      Timestamp: C.timestamp(),
      LayoutName: name,
      InstanceId: hexId(entry.instanceId),
      State: 'Unloaded',
      PreviousState: typeof entry.state === 'string' ? entry.state : 'None',
      Reason: 'Unloaded',
      ReplacedBy: null,
      IsBackgroundLayout: entry.background === true,
      IsForegroundLayout: entry.foreground === true,
      IsCached: null,
    }));
  }

  function showRestored(layout) {
    layout.outRunning = false;
    layout.token = null;
    R.preflight(layout, 'show');
    if (layout.frame) {
      layout.frame.style.zIndex = String(++zOrder);
      layout.frame.classList.add('shown');
    }
    const doc = docOf(layout);
    if (doc) doc.documentElement.classList.remove('lu-out');
    showWithoutAnimation(layout);
    log('info', `Showing layout ${layout.name} again`);
    setState(layout, 'Shown');
  }

  const reportEntries = (list) =>
    (Array.isArray(list) ? list : []).filter((e) => e && typeof e === 'object' && serverName(e.name));

  // Every layout of the list that the clients hold as there is gone; a toggle
  // copy and its predecessor share their id and are announced once.
  function announceAllGone(list, why) {
    const entries = reportEntries(list);
    const held = entries.filter((e) => RESTORABLE.has(e.state)).concat(entries.filter((e) => e.state === 'Hiding'));
    const gone = new Set();
    for (const entry of held) {
      const id = hexId(entry.instanceId);
      if (id && gone.has(id)) continue;
      if (id) gone.add(id);
      announceGone(entry, serverName(entry.name), why);
    }
  }

  // bringBack false: the page went away again soon after its last restores;
  // bringing the same layouts back would only go round, so they are gone.
  async function restoreLayouts(list, bringBack = true) {
    if (!bringBack) {
      announceAllGone(list, 'it went away again with the page twice, each time within a minute of coming back');
      return;
    }
    const entries = reportEntries(list);
    const restorable = entries.filter((e) => RESTORABLE.has(e.state));
    if (restorable.length) {
      log('warn', `The page was loaded again: restoring ${restorable.length} layout(s) ` +
        '(their data, properties and the globals are lost)');
    }
    // A toggle copy and its predecessor share their id: one comes back, and
    // the predecessor, which said nothing more once superseded, stays silent.
    const kept = new Set(restorable.map((e) => hexId(e.instanceId)).filter(Boolean));
    const done = new Set();
    for (const entry of entries) {
      const name = serverName(entry.name);
      const id = hexId(entry.instanceId);
      if (!RESTORABLE.has(entry.state)) {
        // It was going out: its end went with the old page.
        if (entry.state === 'Hiding' && !(id && kept.has(id))) announceGone(entry, name, null);
        continue;
      }
      if ((id && done.has(id)) || find(name)) continue;
      if (id) done.add(id);
      if (typeof entry.filename !== 'string' || entry.filename === '') {
        announceGone(entry, name, 'it has no file');
        continue;
      }
      const layout = await load(entry.filename, name, entry.background === true, entry.foreground === true, id);
      if (!layout) {
        announceGone(entry, name, `${entry.filename} could not be loaded`);
        continue;
      }
      if (entry.state !== 'Loaded' && !onAir(layout)) showRestored(layout);
    }
  }

  const R = window.__lumoraRuntime = {
    replay() {},
    C, channel, preview, snapshot, pageMedia, layoutPage, folder, layouts, globals, sources,
    post, send, log, packet, message, within, allWithin, delay, readFolder, find, load, showByName, show, unload,
    unloadAll, remove, reloadLayout, restoreLayouts, announceAllGone, setState, announce, reportLayouts, giveData,
    docOf, winOf, tesselOf, isMain, onAir, running, endless, finishAnimations, runHandlers, MODES, newLayout,
    loadFrame, attach, closeMedia, nextTask,
  };
})();
