// The runtime page's helpers that need no page state: layout names and files,
// the packet wire form, and how a packet's property or method reaches an
// element. runtime.js uses them through window.__lumoraCore.
(function () {
  'use strict';

  const hasOwn = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

  // ---------------------------------------------------------------- names and files

  const LETTERS = {
    'ß': 'ss', 'ẞ': 'SS', 'æ': 'ae', 'Æ': 'AE', 'œ': 'oe', 'Œ': 'OE', 'ø': 'o', 'Ø': 'O',
    'đ': 'd', 'Đ': 'D', 'ð': 'd', 'Ð': 'D', 'þ': 'th', 'Þ': 'Th', 'ł': 'l', 'Ł': 'L',
  };

  // "Lower Third 2" -> "LowerThird2", "Ärger" -> "Arger"; '' for no name.
  function serverName(name) {
    if (name === null || name === undefined) return '';
    return String(name)
      .replace(/[ßẞæÆœŒøØđĐðÐþÞłŁ]/g, (c) => LETTERS[c])
      .normalize('NFD').replace(/\p{M}/gu, '').normalize('NFC')
      .replace(/[^\p{L}\p{Nd}]/gu, '');
  }

  const sameName = (a, b) => a.toLowerCase() === b.toLowerCase();

  // A file named by a client (maybe a path of another machine) as a path in the
  // layout folder with "/" separators.
  function folderPath(value, folder) {
    let p = String(value ?? '').replace(/"/g, '').trim().replace(/\\/g, '/');
    const f = String(folder ?? '').replace(/\\/g, '/').replace(/\/+$/, '');
    if (f && p.toLowerCase().startsWith(f.toLowerCase() + '/')) {
      p = p.slice(f.length + 1);
    } else if (/^[a-z]:/i.test(p) || p.startsWith('/')) {
      p = p.slice(Math.max(p.lastIndexOf('/'), p.indexOf(':')) + 1);
    }
    while (p.startsWith('./')) p = p.slice(2);
    return p;
  }

  function layoutPath(filename, folder) {
    let p = folderPath(filename, folder);
    const last = p.slice(p.lastIndexOf('/') + 1);
    if (!last.includes('.')) p += '.html';
    else if (/\.xaml$/i.test(p)) p = p.slice(0, -5) + '.html';
    return p;
  }

  function fileUrl(channel, path) {
    return '/lumora/' + encodeURIComponent(channel) + '/layouts/' +
      String(path).split('/').map(encodeURIComponent).join('/');
  }

  function mediaUrl(value, channel, folder) {
    if (value === null || value === undefined || value === '') return '';
    const text = String(value);
    if (/^(?:https?|data|blob):/i.test(text.trim())) return text;
    return fileUrl(channel, folderPath(text, folder));
  }

  // ---------------------------------------------------------------- wire form

  const shortType = (type) => {
    if (typeof type !== 'string') return '';
    const head = type.split(',')[0].trim();
    return head.slice(head.lastIndexOf('.') + 1);
  };

  const typeName = (name) => `Tessel.Packets.${name}, Tessel.Packets`;

  // Every {"$values": [...]} becomes the plain array, at any depth.
  function unwrapValues(v) {
    if (Array.isArray(v)) return v.map(unwrapValues);
    if (v && typeof v === 'object') {
      if (Array.isArray(v.$values)) return unwrapValues(v.$values);
      const o = {};
      for (const k of Object.keys(v)) o[k] = unwrapValues(v[k]);
      return o;
    }
    return v;
  }

  // A copy without any member named "$type".
  function stripTypes(v) {
    if (Array.isArray(v)) return v.map(stripTypes);
    if (v && typeof v === 'object') {
      const o = {};
      for (const k of Object.keys(v)) if (k !== '$type') o[k] = stripTypes(v[k]);
      return o;
    }
    return v === undefined ? null : v;
  }

  // JSON text in a DataContext or a global's Value.
  function parseData(value) {
    if (value === undefined) return null;
    if (typeof value === 'string') {
      const t = value.trim();
      if (t.startsWith('{') || t.startsWith('[')) {
        try { return JSON.parse(t); } catch { return value; }
      }
    }
    return value;
  }

  const pad = (n, w) => String(n).padStart(w, '0');

  // Local time with milliseconds and UTC offset: 2025-03-01T14:05:09.042+01:00.
  function timestamp(ms = Date.now()) {
    const d = new Date(ms);
    const off = -d.getTimezoneOffset();
    const a = Math.abs(off);
    return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1, 2)}-${pad(d.getDate(), 2)}T` +
      `${pad(d.getHours(), 2)}:${pad(d.getMinutes(), 2)}:${pad(d.getSeconds(), 2)}.${pad(d.getMilliseconds(), 3)}` +
      `${off < 0 ? '-' : '+'}${pad(Math.floor(a / 60), 2)}:${pad(a % 60, 2)}`;
  }

  // ---------------------------------------------------------------- what packets may touch

  // The page shares its origin with the control server: a packet must not be
  // able to make the page (or a layout frame) run code of its own choosing.
  const MARKUP_NAMES = new Set(['innerhtml', 'outerhtml', 'srcdoc']);
  function settableName(name) {
    const n = String(name).toLowerCase();
    return !n.startsWith('on') && !MARKUP_NAMES.has(n);
  }
  function scriptUrl(value) {
    // A list is assigned as its text (["javascript:..."] becomes the URL itself).
    let text = value;
    if (Array.isArray(value)) {
      try { text = String(value); } catch { return true; }
    }
    // The URL parser drops control characters and blanks around the scheme too.
    return typeof text === 'string' && /^javascript:/i.test(text.replace(/[\u0000-\u0020\u007f]/g, ''));
  }

  const isNative = (fn) => {
    try { return /\{\s*\[native code\]\s*\}\s*$/.test(Function.prototype.toString.call(fn)); } catch { return true; }
  };

  // A function that the layout's own scripts put on its window: a data
  // property holding a script function. The browser's own (eval, fetch,
  // setTimeout, stop, print ...) are native and never count.
  function ownWindowFunction(win, name) {
    if (!win || typeof name !== 'string' || name === '') return null;
    let d;
    try { d = Object.getOwnPropertyDescriptor(win, name); } catch { return null; }
    if (!d || !hasOwn(d, 'value') || typeof d.value !== 'function' || isNative(d.value)) return null;
    return d.value;
  }

  // Built-in element methods that take markup or attribute names: through them
  // a packet could add an event attribute or a script URL.
  const UNSAFE_METHODS = new Set(['setattribute', 'setattributens', 'setattributenode', 'setattributenodens',
    'insertadjacenthtml', 'sethtmlunsafe', 'sethtml', 'toggleattribute']);
  function elementMethod(el, name) {
    if (typeof name !== 'string' || name === '' || el.localName === 'script') return null;
    let fn;
    try { fn = el[name]; } catch { return null; }
    if (typeof fn !== 'function') return null;
    if (isNative(fn) && UNSAFE_METHODS.has(name.toLowerCase())) return null;
    if (fn === Function || name === 'constructor') return null;
    return fn;
  }

  // ---------------------------------------------------------------- properties

  const lowerFirst = (s) => s.charAt(0).toLowerCase() + s.slice(1);
  const kebab = (s) => lowerFirst(s).replace(/[A-Z]/g, (c) => '-' + c.toLowerCase());
  const SVG = 'http://www.w3.org/2000/svg';

  function colour(value) {
    if (typeof value !== 'string') return value;
    const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(value.trim());
    if (!m) return value;
    const [a, r, g, b] = m.slice(1).map((h) => parseInt(h, 16));
    return `rgba(${r}, ${g}, ${b}, ${(a / 255).toFixed(3)})`;
  }

  const truthy = (v) => v === true || /^(?:true|1|visible)$/i.test(String(v ?? '').trim());
  const pixels = (v) => (typeof v === 'number' || /^\s*-?\d+(?:\.\d+)?\s*$/.test(String(v)) ? String(v).trim() + 'px' : v);

  // Shows or hides an element keeping its own display (the layout object does
  // it for layout elements; this is for the page's own frames).
  const shownDisplay = new WeakMap();
  function showPlain(el, on) {
    if (!on) {
      if (el.style.display !== 'none') shownDisplay.set(el, el.style.display);
      el.style.display = 'none';
    } else if (el.style.display === 'none') {
      el.style.display = shownDisplay.get(el) ?? '';
    }
  }

  function restartCssAnimations(el) {
    for (const a of el.getAnimations({ subtree: true })) {
      if (a.animationName === undefined) continue;
      try { a.cancel(); a.play(); } catch { /* an animation that can't restart stays */ }
    }
  }

  // A script element that has not run yet runs the text or source it is given.
  const isScript = (el) => el.localName === 'script';

  // ctx: {win: the layout's window or null, mediaUrl (value)}. Throws on refusal.
  function applyProperty(el, name, value, ctx) {
    if (isScript(el)) throw new Error('a script element can\'t be changed by a packet');
    if (!settableName(name)) throw new Error(`${name} can't be set by a packet`);
    if (scriptUrl(value)) throw new Error('a script URL can\'t be set by a packet');
    const tessel = ctx.win && ctx.win.tessel;
    if (tessel && typeof tessel._setProperty === 'function' && tessel._setProperty(el, name, value)) return;
    if (name in el) { el[name] = value; return; }
    const show = (on) => (tessel && typeof tessel._show === 'function' && el.ownerDocument === ctx.win.document
      ? tessel._show(el, on) : showPlain(el, on));
    const text = value === null || value === undefined ? '' : String(value);
    switch (name.toLowerCase()) {
      case 'text':
      case 'content':
        if (typeof el.value === 'string' && el.localName !== 'button') el.value = text;
        else if (tessel && typeof tessel.setText === 'function') tessel.setText(el, text);
        else el.textContent = text;
        return;
      case 'visibility': {
        const v = text.toLowerCase();
        show(v !== 'collapsed');
        el.style.visibility = v === 'hidden' ? 'hidden' : '';
        return;
      }
      case 'visible': {
        const on = truthy(value);
        const wasHidden = el.style.display === 'none';
        show(on);
        if (on && wasHidden) restartCssAnimations(el);
        return;
      }
      case 'foreground': el.style.color = colour(value); return;
      case 'background': el.style.background = colour(value); return;
      case 'fill':
        if (el.namespaceURI === SVG) el.style.fill = colour(value); else el.style.background = colour(value);
        return;
      case 'stroke': el.style.stroke = colour(value); return;
      case 'source': case 'path': case 'filename': case 'uri': case 'url': {
        const url = ctx.mediaUrl(value);
        if ('src' in el) el.src = url;
        else el.style.backgroundImage = url ? `url(${JSON.stringify(url)})` : '';
        return;
      }
      case 'width': case 'height': case 'fontsize':
        el.style[lowerFirst(name)] = pixels(value);
        return;
      default: break;
    }
    const lower = lowerFirst(name);
    if (lower in el) { el[lower] = value; return; }
    if (lower in el.style) {
      el.style[lower] = typeof value === 'string' && /color|background/i.test(name) ? colour(value) : value;
      return;
    }
    const attr = kebab(name);
    if (!settableName(attr)) throw new Error(`${name} can't be set by a packet`);
    el.setAttribute(attr, text);
  }

  window.__lumoraCore = {
    hasOwn, serverName, sameName, folderPath, layoutPath, fileUrl, mediaUrl, shortType, typeName, unwrapValues,
    stripTypes, parseData, timestamp, ownWindowFunction, elementMethod, applyProperty, colour, lowerFirst, showPlain,
  };
})();
