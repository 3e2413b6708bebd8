  // ---------------------------------------------------------------- contexts

  const rowContexts = new WeakMap();
  const ABSOLUTE_PATH = /^(?:local|globals|sources)(?:\.|$)/i;

  // The scope of an element: the nearest row context or the local data, then the
  // data-context paths met on the way, outermost first.
  function scopeOfElement(el) {
    const chain = [];
    let scope = LOCAL;
    for (let e = el; e; e = e.parentElement) {
      if (e.hasAttribute && e.hasAttribute('data-context')) chain.push(e.getAttribute('data-context'));
      if (rowContexts.has(e)) { scope = { value: rowContexts.get(e), local: false }; break; }
    }
    let missing = false;
    for (let k = chain.length - 1; k >= 0; k--) {
      const path = chain[k].trim();
      if (missing && !ABSOLUTE_PATH.test(path)) continue;
      const found = lookup(path, scope);
      if (found === undefined) { scope = { value: null, local: false }; missing = true; }
      else { scope = { value: found, local: false }; missing = false; }
    }
    return scope;
  }

  const contextOf = (el) => valueOf(scopeOfElement(el));

  // ---------------------------------------------------------------- binding

  const MEDIA_TAGS = new Set(['img', 'video', 'audio', 'iframe', 'source']);
  const LIST_TAGS = new Set(['lu-items', 'lu-ticker']);
  const BIND_ATTRS = new Set(['data-bind', 'data-show', 'data-hide', 'data-src', 'data-context', 'data-fit', 'data-styled']);
  const bindStates = new WeakMap();

  function takesPart(el) {
    if (LIST_TAGS.has(el.localName)) return true;
    for (const attr of el.attributes) {
      const n = attr.name;
      if (BIND_ATTRS.has(n) || n.startsWith('data-set-') || n.startsWith('data-class-') || n.startsWith('data-var-')) return true;
    }
    return false;
  }

  function stateOf(el) {
    let st = bindStates.get(el);
    if (!st) { st = {}; bindStates.set(el, st); }
    return st;
  }

  // Sets or removes the source attribute; the same value again is not set, as a
  // frame would load its page again.
  function setSourceAttr(el, value) {
    if (value === null || value === undefined || value === '') { if (el.hasAttribute('src')) el.removeAttribute('src'); }
    else if (el.getAttribute('src') !== value) el.setAttribute('src', value);
  }

  function fillTemplate(template, scope) {
    let missing = false;
    const result = template.replace(/\{([^{}]*)\}(?:\[([^\]]*)\])?/g, (m, inner, ext) => {
      const bar = inner.indexOf('|');
      const path = (bar < 0 ? inner : inner.slice(0, bar)).trim();
      const fmt = bar < 0 ? null : inner.slice(bar + 1);
      const v = lookup(path, scope);
      if (!isThere(v)) { missing = true; return ''; }
      let t = (fmt ? format(v, fmt) : textOf(v)).replace(/\\/g, '/');
      if (ext && !/\.[^./]+$/.test(t)) t += ext;
      return t;
    });
    return missing ? null : result;
  }

  // Bound data often comes from outside and the layout shares its origin with
  // the control server: data never sets an event handler, markup or a script URL.
  const MARKUP_PROPERTIES = new Set(['innerhtml', 'outerhtml', 'srcdoc']);
  function scriptUrl(value) {
    let text = value;
    if (Array.isArray(value)) {
      try { text = String(value); } catch (e) { return true; }
    }
    return typeof text === 'string' && /^javascript:/i.test(text.replace(/[\u0000-\u0020\u007f]/g, ''));
  }

  function setPropertyByName(el, name, value) {
    const wanted = name.toLowerCase();
    if (wanted.startsWith('on') || MARKUP_PROPERTIES.has(wanted)) throw new Error(`data-set-${wanted} is not set from data`);
    if (scriptUrl(value)) throw new Error(`data-set-${wanted}: a script URL is not set from data`);
    const stop = el.ownerDocument.defaultView.HTMLElement.prototype;
    for (let o = el; o && o !== stop && o !== Element.prototype && o !== Object.prototype; o = Object.getPrototypeOf(o)) {
      for (const key of Object.getOwnPropertyNames(o)) {
        if (key.toLowerCase() === wanted) { el[key] = value; return; }
      }
    }
    el.setAttribute(wanted, textOf(value));
  }

  function bindElement(el) {
    const scope = scopeOfElement(el);
    const st = stateOf(el);
    const tag = el.localName;
    if (el.hasAttribute('data-bind')) {
      const v = lookup(el.getAttribute('data-bind'), scope);
      if (MEDIA_TAGS.has(tag)) {
        if (!('fallback' in st)) st.fallback = el.getAttribute('src');
        const src = v === undefined ? st.fallback : textOf(v);
        if (!('lastSrc' in st) || src !== st.lastSrc) {
          st.lastSrc = src;
          setSourceAttr(el, v === undefined || !src ? src : mediaUrl(src));
        }
      } else {
        if (!('fallback' in st)) st.fallback = el.hasAttribute('data-styled') ? el.innerHTML : el.textContent;
        const fmt = el.getAttribute('data-format');
        let text = v === undefined ? null : fmt ? format(v, fmt) : textOf(v);
        if ((text === null || text === '') && el.hasAttribute('data-empty')) text = el.getAttribute('data-empty');
        if (text === null) text = st.fallback;
        setText(el, text);
      }
    } else if (el.hasAttribute('data-styled') && !st.styledOnce) {
      st.styledOnce = true;
      setText(el, el.innerHTML);
    }
    const showExpr = el.getAttribute('data-show') ?? el.getAttribute('data-hide');
    if (showExpr !== null) {
      const r = evaluateCondition(showExpr, scope);
      let show;
      if (r === undefined) show = el.getAttribute('data-show-default') !== 'false';
      else show = el.hasAttribute('data-hide') ? !isThere(r) : isThere(r);
      showElement(el, show);
    }
    if (el.hasAttribute('data-src')) {
      const src = fillTemplate(el.getAttribute('data-src'), scope);
      if (src === null) {
        setSourceAttr(el, null);
        el.style.visibility = 'hidden';
        st.lastTemplateSrc = null;
      } else {
        if (src !== st.lastTemplateSrc) { st.lastTemplateSrc = src; setSourceAttr(el, mediaUrl(src)); }
        if (el.style.visibility === 'hidden') el.style.visibility = '';
      }
    }
    for (const attr of Array.from(el.attributes)) {
      const n = attr.name;
      if (n.startsWith('data-var-')) {
        const v = lookup(attr.value, scope);
        const prop = '--' + n.slice(9);
        if (isThere(v)) el.style.setProperty(prop, cssValue(v)); else el.style.removeProperty(prop);
      } else if (n.startsWith('data-set-')) {
        const v = lookup(attr.value, scope);
        if (v !== undefined) guard(setPropertyByName, null, [el, n.slice(9), v]);
      } else if (n.startsWith('data-class-')) {
        el.classList.toggle(n.slice(11), isThere(evaluateCondition(attr.value, scope)));
      }
    }
    if (LIST_TAGS.has(tag) && el.hasAttribute('items') && typeof el._bindItems === 'function') {
      el._bindItems(valueOf(scope));
    }
  }

  function bind(root) {
    const start = root === undefined || root === null ? document : root;
    const top = start.nodeType === 9 ? start.documentElement : start;
    if (!top || !top.querySelectorAll) return;
    const list = Array.from(top.querySelectorAll('*'));
    if (top.nodeType === 1) list.unshift(top);
    for (const el of list) {
      if (el.closest('template') || !takesPart(el)) continue;
      guard(bindElement, null, [el]);
    }
    fitAll(top);
  }

