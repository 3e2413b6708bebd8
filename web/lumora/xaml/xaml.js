// Entry point of a XAML layout page: reads the XAML file named by data-xaml,
// builds the element tree, keeps it updated, lays it out and draws it, and
// joins it to the layout object so the runtime treats it as any layout.
(() => {
  'use strict';
  const X = (window.xamlNS = window.xamlNS || {});
  const V = X.values, R = X.reader, E = X.elements;
  const script = document.currentScript;
  const xamlAttr = script ? script.getAttribute('data-xaml') : null;
  const fileName = xamlAttr ? decodeURIComponentSafe(xamlAttr.split('/').pop()) : '';
  const tessel = window.tessel || {};

  function decodeURIComponentSafe(s) { try { return decodeURIComponent(s); } catch (e) { return s; } }
  const message = (e) => (e && e.message !== undefined ? e.message : String(e));

  // ---------------------------------------------------------------- log

  let host = null;
  const logged = new Set();
  const waiting = [];
  function send(level, text) {
    const line = `${fileName}: ${text}`;
    if (host && typeof host.log === 'function') { try { host.log(level, line); } catch (e) { /* the console has it */ } }
    else waiting.push([level, line]);
  }
  X.log = (level, text) => {
    const key = level + '\u0000' + text;
    if (logged.has(key)) return;
    logged.add(key);
    if (level === 'warn') console.warn(`${fileName}: ${text}`);
    else if (level === 'error') console.error(`${fileName}: ${text}`);
    send(level, text);
  };
  const log = X.log;

  // ---------------------------------------------------------------- page style

  const style = document.createElement('style');
  style.textContent = [
    'html, body { margin: 0; padding: 0; width: 100%; height: 100%; overflow: hidden; background: transparent; }',
    '#xaml-root { position: absolute; left: 0; top: 0; transform-origin: 0 0; }',
    '.x { position: absolute; left: 0; top: 0; margin: 0; padding: 0; box-sizing: border-box; }',
    '#xaml-error { position: absolute; left: 20px; top: 20px; right: 20px; padding: 16px 20px; background: rgba(160, 0, 0, 0.85);',
    '  color: white; font: 20px/1.4 "Segoe UI", sans-serif; white-space: pre-wrap; border-radius: 6px; }',
  ].join('\n');
  (document.head || document.documentElement).appendChild(style);
  const container = document.createElement('div');
  container.id = 'xaml-root';

  // ---------------------------------------------------------------- state

  X.names = new E.NameScope();
  X.rootContext = { Local: null, Globals: {}, Sources: {} };
  X.loadedQueue = [];
  X.timeElements = X.timeElements || new Set();
  X.pendingWork = X.pendingWork || new Set();
  let root = null;

  // ---------------------------------------------------------------- the update queue

  const pending = { update: false, layout: false, draw: false };
  let queued = false;
  X.epoch = X.epoch || 0;
  X.drawEpoch = X.drawEpoch || 0;
  // A layout or drawing asked for by itself covers every element; data updates
  // lay out and draw only the elements whose values changed.
  X.schedule = (kind) => {
    if (kind === 'layout') { X.epoch++; X.drawEpoch++; }
    if (kind === 'draw') X.drawEpoch++;
    pending[kind] = true;
    if (!queued) { queued = true; queueMicrotask(run); }
  };
  function run() {
    queued = false;
    if (!root) return;
    X.gen = (X.gen || 0) + 1;
    try {
      if (pending.update) { pending.update = false; pending.layout = true; fullUpdate(); }
      X.caching = true;
      if (pending.layout) { pending.layout = false; pending.draw = true; layout(); }
      if (pending.draw) { pending.draw = false; root.renderTree({ x: 0, y: 0 }); }
    } catch (e) {
      log('error', 'update failed: ' + (e && e.stack ? e.stack : message(e)));
    } finally {
      X.caching = false;
    }
    const loaded = X.loadedQueue.splice(0);
    for (const el of loaded) {
      try { loadedTriggers(el); } catch (e) { log('warn', 'Loaded trigger: ' + message(e)); }
    }
    for (const el of Array.from(X.pendingWork)) {
      X.pendingWork.delete(el);
      try { if (typeof el.doPending === 'function') el.doPending(); } catch (e) { log('warn', 'update failed: ' + message(e)); }
    }
  }
  function loadedTriggers(el) {
    if (X.animation && typeof X.animation.fireLoaded === 'function') X.animation.fireLoaded(el);
  }
  function fullUpdate() {
    X.rootContext = {
      Local: tessel.local === undefined ? null : tessel.local,
      Globals: tessel.globals && typeof tessel.globals === 'object' ? tessel.globals : {},
      Sources: tessel.sources,
    };
    root.refresh();
    // A brush given anew drops the animations of the brush it replaced.
    if (X.animation && typeof X.animation.refresh === 'function') X.animation.refresh();
  }

  // The older server's scaling: a layout made for another size is laid out at
  // its own size and scaled into the window, centred.
  let shownTransform = null;
  function layout() {
    const ww = window.innerWidth || 1920, wh = window.innerHeight || 1080;
    let lw = root.get('Width'), lh = root.get('Height');
    const hasW = !Number.isNaN(lw), hasH = !Number.isNaN(lh);
    let transform = '';
    if (hasW || hasH) {
      if (!hasH) lh = (lw * wh) / ww;
      if (!hasW) lw = (lh * ww) / wh;
    }
    if ((hasW || hasH) && (Math.abs(lw - ww) > 0.5 || Math.abs(lh - wh) > 0.5)) {
      root.measure(lw, lh);
      root.arrange(0, 0, lw, lh);
      const s = Math.min(ww / lw, wh / lh);
      transform = `translate(${V.dec((ww - lw * s) / 2, 3)}px, ${V.dec((wh - lh * s) / 2, 3)}px) scale(${V.dec(s, 6)})`;
      X.scale = s;
    } else {
      root.measure(ww, wh);
      root.arrange(0, 0, ww, wh);
      X.scale = 1;
    }
    if (transform !== shownTransform) { shownTransform = transform; container.style.transform = transform; }
  }

  // ---------------------------------------------------------------- the layout object

  const elementOf = (node) => (node && node.xamlElement instanceof E.XElement ? node.xamlElement : null);
  const withCopies = (el) => [el, ...el.copies];
  function storyboard(el, name) {
    for (let s = el.scope; s; s = null) {
      const found = s.find(name);
      if (found !== R.NOT_FOUND && found && found.type === 'Storyboard') return found;
    }
    return null;
  }
  function begin(el, name) {
    if (!el || !X.animation || typeof X.animation.begin !== 'function') return null;
    const sb = storyboard(el, name);
    return sb ? X.animation.begin(sb, el) : null;
  }
  function hook() {
    tessel._setProperty = (node, name, value) => {
      const el = elementOf(node);
      if (!el) return false;
      for (const e of withCopies(el)) {
        if (typeof e.routeProperty === 'function' && e.routeProperty(name, value)) continue;
        e.setProperty(name, value);
      }
      X.schedule('update');
      return true;
    };
    tessel._callMethod = (node, name, args) => {
      const el = elementOf(node);
      if (!el) return false;
      let handled = false;
      for (const e of withCopies(el)) handled = !!e.callMethod(name, args || []) || handled;
      if (handled) X.schedule('update');
      return handled;
    };
    tessel._animate = (elementName, name) => {
      if (!root) return false;
      const el = elementName ? X.names.get(elementName) : root;
      if (!(el instanceof E.XElement) || !storyboard(el, name) || !X.animation) return false;
      begin(el, name);
      return true;
    };
    const inName = () => (storyboard(root, 'StoryboardIn') ? 'StoryboardIn' : 'In');
    const outName = () => (storyboard(root, 'StoryboardOut') ? 'StoryboardOut' : 'Out');
    if (typeof tessel.onData === 'function') {
      tessel.onData(() => X.schedule('update'));
      tessel.onState((state) => {
        if (root) for (const el of root.walk()) { try { el.stateChanged(state); } catch (e) { log('warn', 'update failed: ' + message(e)); } }
        X.schedule('update');
      });
      tessel.onIn(() => (root ? begin(root, inName())?.finished : null));
      tessel.onOut(() => (root ? begin(root, outName())?.finished : null));
    }
  }

  // The host comes after the page has loaded; lines logged before wait for it.
  const attach = tessel._attach;
  if (typeof attach === 'function') {
    tessel._attach = function (h, data) {
      host = h || null;
      for (const [level, line] of waiting.splice(0)) send(level, line.slice(fileName.length + 2));
      return attach.call(this, h, data);
    };
  }
  const ownReady = tessel._ready;
  let readyPromise = null;
  tessel._ready = function () {
    const mine = typeof ownReady === 'function' ? ownReady.call(this) : undefined;
    return Promise.all([mine, readyPromise]).then(() => undefined);
  };
  const oldFinished = tessel.finished;
  X.finished = (el, count) => {
    if (typeof oldFinished === 'function') oldFinished.call(tessel, el && el.name ? el.name : null, count);
  };

  // ---------------------------------------------------------------- fonts

  const WIDTHS = ['50%', '62.5%', '75%', '87.5%', '100%', '112.5%', '125%', '150%', '200%'];
  // Family names, weight, width and italic of a TrueType or OpenType file.
  function sfntInfo(buf) {
    const dv = new DataView(buf);
    const need = (off, len, what) => { if (off < 0 || off + len > dv.byteLength) throw new Error(`${what} is cut short`); };
    need(0, 12, 'the table directory');
    const n = dv.getUint16(4);
    need(12, n * 16, 'the table directory');
    const tables = {};
    for (let i = 0; i < n; i++) {
      const o = 12 + i * 16;
      const tag = String.fromCharCode(dv.getUint8(o), dv.getUint8(o + 1), dv.getUint8(o + 2), dv.getUint8(o + 3));
      tables[tag] = { off: dv.getUint32(o + 8), len: dv.getUint32(o + 12) };
    }
    const names = [];
    const nt = tables.name;
    if (nt) {
      need(nt.off, 6, 'the name table');
      const count = dv.getUint16(nt.off + 2), strOff = nt.off + dv.getUint16(nt.off + 4);
      need(nt.off + 6, count * 12, 'the name table');
      const best = new Map();
      for (let i = 0; i < count; i++) {
        const r = nt.off + 6 + i * 12;
        const platform = dv.getUint16(r), lang = dv.getUint16(r + 4), id = dv.getUint16(r + 6);
        const len = dv.getUint16(r + 8), off = dv.getUint16(r + 10);
        if (id !== 1 && id !== 16 && id !== 21) continue;
        const rank = platform === 3 && lang === 0x409 ? 0 : platform === 3 ? 1 : 2;
        const prev = best.get(id);
        if (prev && prev.rank <= rank) continue;
        need(strOff + off, len, 'a name');
        let text = '';
        if (platform === 0 || platform === 3) { for (let j = 0; j + 1 < len; j += 2) text += String.fromCharCode(dv.getUint16(strOff + off + j)); }
        else for (let j = 0; j < len; j++) text += String.fromCharCode(dv.getUint8(strOff + off + j));
        best.set(id, { rank, text: text.trim() });
      }
      for (const id of [16, 1, 21]) { const b = best.get(id); if (b && b.text && !names.includes(b.text)) names.push(b.text); }
    }
    let weight = 400, stretch = '100%', italic = false;
    const os2 = tables['OS/2'];
    if (os2) {
      need(os2.off, 8, 'the OS/2 table');
      weight = dv.getUint16(os2.off + 4) || 400;
      const w = dv.getUint16(os2.off + 6);
      if (w >= 1 && w <= 9) stretch = WIDTHS[w - 1];
      if (os2.len >= 64) { need(os2.off, 64, 'the OS/2 table'); italic = (dv.getUint16(os2.off + 62) & 1) === 1; }
    }
    return { names, weight, stretch, italic };
  }
  const segmentUrl = (base, p) => base + String(p).split('/').map(encodeURIComponent).join('/');
  async function loadFont(folderUrl, path) {
    try {
      const res = await fetch(segmentUrl(folderUrl, path), { cache: 'no-store' });
      if (!res.ok) throw new Error(`${res.status} ${res.statusText}`.trim());
      const buf = await res.arrayBuffer();
      const head = buf.byteLength >= 4 ? new Uint8Array(buf, 0, 4) : new Uint8Array(0);
      const tag = String.fromCharCode(...head);
      const sfnt = head.length === 4 && ((head[0] === 0 && head[1] === 1 && head[2] === 0 && head[3] === 0) || tag === 'OTTO' || tag === 'true');
      const base = path.split('/').pop().replace(/\.[^.]*$/, '');
      let info = { names: [base], weight: 400, stretch: '100%', italic: false };
      if (sfnt && !/\.woff2?$/i.test(path)) { info = sfntInfo(buf); if (!info.names.length) info.names = [base]; }
      await Promise.all(info.names.map(async (family) => {
        const face = new FontFace(family, buf, { weight: String(info.weight), style: info.italic ? 'italic' : 'normal', stretch: info.stretch });
        await face.load();
        document.fonts.add(face);
      }));
    } catch (e) {
      log('warn', `font ${path}: ${message(e)}`);
    }
  }
  X.sfntInfo = sfntInfo;

  // ---------------------------------------------------------------- loading

  const settle = (p, ms) => Promise.race([p, new Promise((r) => setTimeout(r, ms))]);
  function picturesLoading() {
    const imgs = Array.from(container.querySelectorAll('img')).filter((i) => i.getAttribute('src') && !i.complete);
    return Promise.all(imgs.map((i) => new Promise((r) => { i.addEventListener('load', r, { once: true }); i.addEventListener('error', r, { once: true }); })));
  }
  function showError(text) {
    const box = document.createElement('div');
    box.id = 'xaml-error';
    box.textContent = `${fileName}\n${text}`;
    (document.body || document.documentElement).appendChild(box);
  }

  async function load() {
    if (!xamlAttr) throw new Error('no XAML file given');
    const xamlUrl = new URL(xamlAttr, document.baseURI).href;
    const segs = location.pathname.split('/');
    const channel = segs[2] ? decodeURIComponentSafe(segs[2]) : '';
    const folderUrl = new URL(`/lumora/${encodeURIComponent(channel)}/layouts/`, location.href).href;
    X.folderUrl = folderUrl;
    let listing = null;
    try {
      const res = await fetch(`/api/channels/${encodeURIComponent(channel)}/lumora/layouts?files=1`, { cache: 'no-store' });
      if (res.ok) listing = await res.json();
    } catch (e) { listing = null; }
    const files = listing && Array.isArray(listing.files)
      ? listing.files.map((f) => String(typeof f === 'string' ? f : f && f.path || '').replace(/\\/g, '/')).filter(Boolean) : [];
    const fonts = Promise.all(files.filter((f) => /\.(ttf|otf|woff2?)$/i.test(f)).map((f) => loadFont(folderUrl, f)));

    const file = await R.loadFile(xamlUrl);
    if (file.root.type === 'ResourceDictionary') throw new Error('this is a resource dictionary, not a layout');

    let appScope = X.converters && X.converters.scope ? X.converters.scope() : null;
    const rel = xamlUrl.startsWith(folderUrl) ? decodeURIComponentSafe(xamlUrl.slice(folderUrl.length)) : fileName;
    const dir = rel.includes('/') ? rel.slice(0, rel.lastIndexOf('/') + 1) : '';
    const lower = new Map(files.map((f) => [f.toLowerCase(), f]));
    const stylesPath = lower.get((dir + 'styles.xaml').toLowerCase()) || lower.get('styles.xaml');
    if (stylesPath && stylesPath.toLowerCase() !== rel.toLowerCase()) {
      try {
        const st = await R.loadFile(segmentUrl(folderUrl, stylesPath));
        appScope = R.dictionaryScope([st.root], appScope, st.url);
      } catch (e) { log('warn', `Styles.xaml: ${message(e)}`); }
    }
    await fonts;
    if (document.fonts && document.fonts.ready) await settle(document.fonts.ready, 3000);

    const scope = new R.Scope(appScope, xamlUrl);
    scope.urls = [xamlUrl];
    const made = E.create(file.root, { scope, names: X.names });
    if (!(made instanceof E.XElement)) throw new Error(`${file.root.type} is not a layout element`);
    root = made;
    container.appendChild(root.node);
    (document.body || document.documentElement).appendChild(container);
    hook();
    X.schedule('update');
    requestAnimationFrame(checkTimes);
    await new Promise((r) => queueMicrotask(r));
    await settle(picturesLoading(), 3000);
    X.schedule('layout');
    await new Promise((r) => queueMicrotask(r));
    window.tesselXaml.root = root;
  }

  function checkTimes() {
    let changed = false;
    for (const el of Array.from(X.timeElements)) {
      if (!el.node.isConnected) { X.timeElements.delete(el); continue; }
      try { if (typeof el.timeSizeChanged === 'function' && el.timeSizeChanged()) changed = true; } catch (e) { /* checked again next frame */ }
    }
    if (changed) X.schedule('layout');
    requestAnimationFrame(checkTimes);
  }

  window.addEventListener('resize', () => X.schedule('layout'));
  if (document.fonts && document.fonts.addEventListener) {
    document.fonts.addEventListener('loadingdone', () => { E.clearTextCaches(); X.schedule('layout'); });
  }

  function dump(el = root, depth = 0) {
    if (!el) return '';
    const b = el.box;
    const r = (v) => Math.round(v);
    let line = `${'  '.repeat(depth)}${el.type}${el.name ? ` "${el.name}"` : ''} ${r(b.x)},${r(b.y)} ${r(b.w)}x${r(b.h)}`;
    const kids = [...el.children, ...(el.copy ? [el.copy] : [])];
    for (const c of kids) line += '\n' + dump(c, depth + 1);
    return line;
  }

  window.tesselXaml = { ready: null, root: null, names: X.names, dump };
  const start = () => load().then(() => true, (e) => {
    log('error', 'the layout could not be loaded: ' + message(e));
    showError(message(e));
    return false;
  });
  readyPromise = new Promise((resolve) => {
    const go = () => start().then(resolve);
    if (document.body) go();
    else document.addEventListener('DOMContentLoaded', go, { once: true });
  });
  window.tesselXaml.ready = readyPromise;
})();
