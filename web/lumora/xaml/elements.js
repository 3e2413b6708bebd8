// The WPF elements of a XAML layout: properties and their precedence,
// bindings, styles, triggers, templates and generated content (the model),
// and WPF's measure and arrange with drawing as absolutely placed HTML.
(() => {
  'use strict';
  const X = (window.xamlNS = window.xamlNS || {});
  const V = X.values;
  const R = X.reader;
  const warn = (t) => (X.log ? X.log('warn', t) : console.warn(t));
  const INF = Infinity;
  X.stats = X.stats || { cssWrites: 0 };

  // ---------------------------------------------------------------- property table

  const META = {};
  const meta = (names, kind, def, inherited = false) => { for (const n of names.split(' ')) META[n] = { kind, def, inherited }; };
  meta('Width Height', 'number', NaN);
  meta('MinWidth MinHeight', 'number', 0);
  meta('MaxWidth MaxHeight', 'number', INF);
  meta('Margin Padding BorderThickness', 'thickness', { l: 0, t: 0, r: 0, b: 0 });
  meta('CornerRadius', 'corner', null);
  meta('HorizontalAlignment VerticalAlignment', 'enum', 'stretch');
  meta('HorizontalContentAlignment', 'enum', 'left');
  meta('VerticalContentAlignment', 'enum', 'top');
  meta('Visibility', 'enum', 'visible');
  meta('Opacity', 'number', 1);
  meta('ClipToBounds LastChildFill IsHitTestVisible', 'bool', false);
  META.LastChildFill.def = true; META.IsHitTestVisible.def = true;
  meta('Background BorderBrush Fill Stroke OpacityMask', 'brush', null);
  meta('Foreground', 'brush', 'Black', true);
  meta('StrokeThickness', 'number', 1);
  meta('StrokeDashArray TextDecorations', 'raw', null);
  meta('StrokeLineJoin', 'enum', 'miter');
  meta('StrokeStartLineCap StrokeEndLineCap', 'enum', 'flat');
  meta('FontSize', 'number', 12, true);
  meta('FontFamily', 'raw', 'Segoe UI', true);
  meta('FontWeight FontStyle FontStretch', 'enum', 'normal', true);
  meta('TextAlignment', 'enum', 'left', true);
  meta('LineHeight', 'number', NaN, true);
  meta('TextWrapping', 'enum', 'nowrap');
  meta('TextTrimming', 'enum', 'none');
  meta('Grid.Row Grid.Column', 'integer', 0);
  meta('Grid.RowSpan Grid.ColumnSpan', 'integer', 1);
  meta('Canvas.Left Canvas.Top Canvas.Right Canvas.Bottom', 'number', NaN);
  meta('Panel.ZIndex', 'integer', 0);
  meta('DockPanel.Dock', 'enum', 'left');
  meta('RenderTransformOrigin', 'point', { x: 0, y: 0 });
  meta('Orientation', 'enum', 'vertical');
  meta('Stretch', 'enum', 'none');
  meta('StretchDirection', 'enum', 'both');
  meta('RadiusX RadiusY X1 Y1 X2 Y2', 'number', 0);
  meta('Rows Columns FirstColumn AlternationCount ItemsControl.AlternationIndex', 'integer', 0);
  meta('ItemWidth ItemHeight', 'number', NaN);
  meta('FlowDirection', 'enum', 'lefttoright', true);
  meta('RenderOptions.BitmapScalingMode', 'enum', 'unspecified');
  meta('DataContext', 'raw', null, true);
  const LAYOUT_PROPS = new Set(('Width Height MinWidth MinHeight MaxWidth MaxHeight Margin Padding BorderThickness Visibility ' +
    'Canvas.Left Canvas.Top Canvas.Right Canvas.Bottom FontSize Text Grid.Row Grid.Column Grid.RowSpan Grid.ColumnSpan ' +
    'HorizontalAlignment VerticalAlignment LineHeight').split(' '));

  function convert(kind, v, def) {
    switch (kind) {
      case 'number': { if (v === null || v === undefined) return def; const n = V.num(v, NaN); return Number.isNaN(n) && typeof v !== 'number' ? def : n; }
      case 'integer': { const n = V.num(v, NaN); return Number.isNaN(n) ? def : Math.trunc(n); }
      case 'enum': return v === null || v === undefined ? def : V.enumOf(v, def);
      case 'bool': return v === null || v === undefined ? def : (typeof v === 'number' ? v !== 0 : V.bool(v));
      case 'thickness': return v === null || v === undefined ? def : V.thickness(typeof v === 'number' ? String(v) : v);
      case 'corner': return v === null || v === undefined ? def : V.cornerRadius(typeof v === 'number' ? String(v) : v);
      case 'point': return v === null || v === undefined ? def : V.point(v);
      default: return v;
    }
  }

  // ---------------------------------------------------------------- name scopes

  class NameScope {
    constructor(templateRoot = false) { this.map = new Map(); this.templateRoot = templateRoot; }
    set(name, v) { if (name && !this.map.has(name)) this.map.set(name, v); }
    get(name) { return this.map.get(name); }
  }

  // ---------------------------------------------------------------- text measurement

  const CACHE_MAX = 4000;
  const textCache = new Map();
  const metricCache = new Map();
  let measurer = null;
  function measurerNode() {
    if (measurer && measurer.isConnected) return measurer;
    measurer = document.createElement('div');
    measurer.setAttribute('aria-hidden', 'true');
    measurer.style.cssText = 'position:absolute;left:-100000px;top:0;visibility:hidden;margin:0;padding:0;border:0;contain:layout style';
    (document.body || document.documentElement).appendChild(measurer);
    return measurer;
  }
  // Size of text in the browser's own layout; html is the inner HTML of a span.
  function measureText(html, font, wrapWidth, lineHeight) {
    const key = `${font}|${wrapWidth}|${lineHeight}|${html}`;
    const hit = textCache.get(key);
    if (hit) return hit;
    const box = measurerNode();
    box.style.font = font;
    box.style.lineHeight = Number.isNaN(lineHeight) ? 'normal' : lineHeight + 'px';
    const wrap = Number.isFinite(wrapWidth);
    box.style.whiteSpace = wrap ? 'pre-wrap' : 'pre';
    box.style.overflowWrap = wrap ? 'break-word' : 'normal';
    box.style.width = wrap ? Math.max(0, wrapWidth) + 'px' : 'max-content';
    box.innerHTML = `<span>${html}</span>`;
    let w = 0;
    for (const r of box.firstChild.getClientRects()) w = Math.max(w, r.width);
    const size = { w: wrap ? w : box.getBoundingClientRect().width, h: box.getBoundingClientRect().height };
    box.innerHTML = '';
    if (textCache.size >= CACHE_MAX) textCache.clear();
    textCache.set(key, size);
    return size;
  }
  function fontMetrics(font, size) {
    const key = font;
    const hit = metricCache.get(key);
    if (hit) return hit;
    const box = measurerNode();
    box.style.font = font; box.style.lineHeight = 'normal'; box.style.whiteSpace = 'pre'; box.style.width = 'max-content';
    box.textContent = 'Hg';
    const lineHeight = box.getBoundingClientRect().height;
    box.textContent = '';
    const ctx = document.createElement('canvas').getContext('2d');
    let baseline = size * 0.8, cap = 0;
    if (ctx) {
      ctx.font = font;
      const m = ctx.measureText('H');
      cap = m.actualBoundingBoxAscent || 0;
      if (m.fontBoundingBoxAscent) baseline = (lineHeight - (m.fontBoundingBoxAscent + m.fontBoundingBoxDescent)) / 2 + m.fontBoundingBoxAscent;
    }
    const r = { lineHeight, baseline, capHeight: cap || 0.7 * size };
    if (metricCache.size >= CACHE_MAX) metricCache.clear();
    metricCache.set(key, r);
    return r;
  }
  function inkBounds(text, font) {
    const ctx = document.createElement('canvas').getContext('2d');
    if (!ctx) return { left: 0, right: 0, ascent: 0, descent: 0 };
    ctx.font = font;
    const m = ctx.measureText(text);
    return { left: m.actualBoundingBoxLeft, right: m.actualBoundingBoxRight, ascent: m.actualBoundingBoxAscent, descent: m.actualBoundingBoxDescent };
  }
  function clearTextCaches() { textCache.clear(); metricCache.clear(); }

  const escapeHtml = (t) => String(t).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
  const WEIGHTS = { thin: 100, extralight: 200, ultralight: 200, light: 300, normal: 400, regular: 400, medium: 500, semibold: 600,
    demibold: 600, bold: 700, extrabold: 800, ultrabold: 800, black: 900, heavy: 900, extrablack: 950, ultrablack: 950 };
  const STRETCHES = { ultracondensed: '50%', extracondensed: '62.5%', condensed: '75%', semicondensed: '87.5%', normal: '100%',
    medium: '100%', semiexpanded: '112.5%', expanded: '125%', extraexpanded: '150%', ultraexpanded: '200%' };
  const GENERIC = new Set(['serif', 'sans-serif', 'monospace', 'cursive', 'fantasy', 'system-ui']);
  const weightCss = (w) => String(WEIGHTS[w] ?? (Number.isFinite(Number(w)) ? Number(w) : 400));
  function familyCss(f) {
    const names = String(f ?? '').split(',').map((n) => n.trim()).filter(Boolean)
      .map((n) => (n.includes('#') ? n.slice(n.lastIndexOf('#') + 1) : n).replace(/["']/g, '').trim()).filter(Boolean);
    const out = names.map((n) => (GENERIC.has(n.toLowerCase()) ? n.toLowerCase() : JSON.stringify(n)));
    if (!names.some((n) => n === 'Segoe UI')) out.push('"Segoe UI"');
    out.push('sans-serif');
    return out.join(', ');
  }
  // The CSS font shorthand of an element's inherited font properties.
  function fontOf(el) {
    const style = el.get('FontStyle') === 'italic' || el.get('FontStyle') === 'oblique' ? 'italic' : 'normal';
    const st = el.get('FontStretch');
    const stretch = STRETCHES[st] && st !== 'medium' ? st.replace(/^(ultra|extra|semi)/, '$1-') : 'normal';
    return `${style} ${weightCss(el.get('FontWeight'))} ${stretch} ${el.get('FontSize')}px ${familyCss(el.get('FontFamily'))}`;
  }

  // ---------------------------------------------------------------- the element

  const TYPES = new Map();
  const UNSUPPORTED = new Set(['InkCanvas', 'Button', 'TextBox', 'Separator']);
  let serial = 0;
  const hasOwn = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
  const isBinding = (v) => v instanceof R.Binding;
  const lc = (s) => String(s).toLowerCase();

  class XElement {
    constructor(desc, ctx, type) {
      this.id = ++serial;
      this.type = type || (desc && desc.type) || 'FrameworkElement';
      this.desc = desc;
      this.ctx = ctx;
      this.names = ctx.names;
      this.templatedParent = ctx.templatedParent || null;
      this.base = (ctx.scope && ctx.scope.base) || document.baseURI;
      this.local = new Map();
      this.converted = new Map();
      this.bound = new Map();
      this.animated = new Map();
      this.cssVars = new Map();
      this.triggerValues = new Map();
      this.triggerOut = [];
      this.activeTriggers = new Set();
      this.triggers = [];
      this.parent = null;
      this.children = [];
      this.desired = { w: 0, h: 0 };
      this.unclipped = { w: 0, h: 0 };
      this.box = { x: 0, y: 0, w: 0, h: 0 };
      this.clip = null;
      this.copies = [];
      this.css = new Map();
      this.refreshed = false;
      this.dirty = true;
      this.isCopy = !!ctx.copy;
      if (this.isCopy) X.copyCount = (X.copyCount || 0) + 1;
      this.node = this.makeNode();
      this.node.classList.add('x');
      this.node.xamlElement = this;
      this.scope = ctx.scope;
      if (desc) this.build(desc, ctx);
    }
    makeNode() { return document.createElement('div'); }
    get name() { return this.desc ? this.desc.name : null; }
    get container() { return this.node; }

    build(d, ctx) {
      const res = d.props[this.type + '.Resources'] || d.props.Resources || d.props['FrameworkElement.Resources'];
      if (res) this.scope = R.dictionaryScope(res, ctx.scope, this.base);
      const c = this.childCtx();
      if (d.name) {
        if (this.names) this.names.set(d.name, this);
        this.node.id = d.name;
      }
      for (const [k, v] of Object.entries(d.attrs)) {
        if (k === 'Name' || k.startsWith('x:')) continue;
        const r = R.resolveValue(v, c);
        if (r !== undefined) this.setLocalRaw(k, r);
      }
      for (const [k, list] of Object.entries(d.props)) {
        const prop = k.startsWith(this.type + '.') ? k.slice(this.type.length + 1) : k.replace(/^(FrameworkElement|UIElement|Control|Panel|ItemsControl|ContentControl)\./, '');
        if (prop === 'Resources') continue;
        if (prop === 'Triggers') { this.triggers.push(...list.map((t) => R.createObject(t, c)).filter((t) => t && typeof t === 'object')); continue; }
        const vals = list.map((v) => R.createObject(v, c));
        this.registerNamed(prop, vals);
        const keepList = /(Definitions|Inlines|Children|Items)$/.test(prop);
        this.setLocalRaw(prop, keepList ? vals : vals[0]);
      }
      this.takeContent(d.content.filter((x) => typeof x === 'object' || x !== ''), c);
    }
    childCtx() { return { scope: this.scope, names: this.names, templatedParent: this.templatedParent, copy: this.ctx.copy, copyDepth: this.ctx.copyDepth }; }
    // Named transforms and brushes inside property values, for storyboards.
    registerNamed(prop, vals, path = prop) {
      if (!this.names) return;
      vals.forEach((v, i) => {
        if (!v || typeof v !== 'object' || v instanceof XElement || !v.props) return;
        const p = vals.length > 1 ? `${path}[${i}]` : path;
        if (v.name) this.names.set(v.name, { owner: this, path: p, object: v });
        for (const [k, pv] of Object.entries(v.props)) if (pv && typeof pv === 'object') this.registerNamed(k, Array.isArray(pv) ? pv : [pv], `${p}.${k}`);
      });
    }
    takeContent(content) {
      if (content.length) warn(`${this.type}: content is not supported here`);
    }
    setLocalRaw(name, v) {
      if (isBinding(v)) this.local.set(name, { binding: v });
      else if (v && typeof v === 'object' && v.deferred) this.local.set(name, { deferred: v });
      else this.local.set(name, { value: v });
    }
    // A client's value: replaces a binding.
    setProperty(name, value) {
      this.local.set(name, { value });
      this.bound.delete(name);
      this.invalidate(name);
      X.schedule && X.schedule('update');
    }
    // A changed value: this element, its ancestors and (for inherited values) its subtree lay out again.
    invalidate(name) {
      // A data context shows nothing itself; the bindings that read it mark what they change.
      if (name === 'DataContext') return;
      if (name && META[name] && META[name].inherited) for (const e of this.walk()) e.dirty = true;
      for (let e = this; e; e = e.parent) e.dirty = true;
    }
    callMethod() { return false; }
    stateChanged() {}

    // -------------------------------------------------------------- reading a property

    // While the page lays out and draws, values cannot change: they are read once per run.
    raw(name) {
      if (!X.caching) return this.rawValue(name);
      if (this.rawGen !== X.gen) { this.rawGen = X.gen; this.rawCache = new Map(); }
      else if (this.rawCache.has(name)) return this.rawCache.get(name);
      const v = this.rawValue(name);
      this.rawCache.set(name, v);
      return v;
    }
    rawValue(name) {
      if (this.animated.has(name)) return this.animated.get(name);
      const l = this.local.get(name);
      if (l) {
        if (hasOwn(l, 'value')) return l.value;
        if (l.binding) { if (this.bound.has(name)) return this.bound.get(name); }
        else if (l.deferred) {
          if (!l.made) { l.made = this.createDeferred(l.deferred); }
          return l.made;
        }
      }
      if (this.triggerValues.has(name)) return this.triggerValues.get(name);
      const st = this.styleSetters();
      if (st && st.has(name)) return this.setterValue(name, st.get(name));
      if (name === 'DataContext') return this.parent ? this.parent.raw('DataContext') : X.rootContext ?? null;
      const m = META[name];
      if (m && m.inherited && this.parent) return this.parent.raw(name);
      const d = this.defaults();
      if (hasOwn(d, name)) return d[name];
      return m ? m.def : undefined;
    }
    get(name) {
      const m = META[name];
      const v = this.raw(name);
      if (!m) return v;
      // Converted values are kept while the raw value stays the same.
      const c = this.converted.get(name);
      if (c && c.raw === v) return c.value;
      const value = convert(m.kind, v, hasOwn(this.defaults(), name) ? this.defaults()[name] : m.def);
      this.converted.set(name, { raw: v, value });
      return value;
    }
    defaults() { return this.constructor.DEFAULTS || EMPTY; }
    createDeferred(def) {
      const d = def.deferred;
      return X.elements.create(d, { ...this.childCtx(), scope: def.scope || this.scope });
    }
    setterValue(name, s) {
      if (isBinding(s.value)) return this.bound.has('setter:' + name) ? this.bound.get('setter:' + name) : undefined;
      if (s.value && typeof s.value === 'object' && s.value.deferred) {
        this.setterCopies = this.setterCopies || new Map();
        if (!this.setterCopies.has(s)) this.setterCopies.set(s, this.createDeferred(s.value));
        return this.setterCopies.get(s);
      }
      return s.value;
    }

    // -------------------------------------------------------------- styles

    style() {
      const l = this.local.get('Style');
      if (l && !l.binding) return l.value && typeof l.value === 'object' && l.value.type === 'Style' ? l.value : null;
      // The implicit style of the type; resources do not change once read.
      if (this.implicitStyle === undefined) {
        const f = this.scope ? this.scope.find('type:' + this.type) : R.NOT_FOUND;
        this.implicitStyle = f && typeof f === 'object' && f.type === 'Style' ? f : null;
      }
      return this.implicitStyle;
    }
    styleSetters() {
      const st = this.style();
      if (st !== this.cachedStyle) { this.cachedStyle = st; this.cachedSetters = st ? settersOf(st) : null; }
      return this.cachedSetters;
    }
    styleTriggers() {
      const out = [];
      let st = this.style();
      const chain = [];
      for (let i = 0; st && i < 20; i++, st = st.props.BasedOn) chain.unshift(st);
      for (const s of chain) out.push(...asList(s.props.Triggers));
      return out;
    }

    // -------------------------------------------------------------- refresh

    refresh() {
      const dc = this.local.get('DataContext');
      if (dc && dc.binding) this.evalInto('DataContext', dc.binding);
      for (const [k, l] of this.local) if (l.binding && k !== 'DataContext') this.evalInto(k, l.binding);
      const st = this.styleSetters();
      if (st) for (const [k, s] of st) if (isBinding(s.value)) this.setBound('setter:' + k, this.evalBinding(s.value));
      this.evalTriggers();
      this.refreshOwn();
      for (const c of this.children) c.refresh();
      for (const c of this.extraRefresh()) c.refresh();
      if (!this.refreshed) {
        this.refreshed = true;
        if (!this.isCopy && X.loadedQueue) X.loadedQueue.push(this);
      }
    }
    extraRefresh() { return []; }
    refreshOwn() {}
    evalInto(name, b) { this.setBound(name, this.evalBinding(b, name === 'DataContext')); }
    setBound(name, v) {
      const had = this.bound.has(name), old = this.bound.get(name);
      if (v === NOTHING) this.bound.delete(name);
      else this.bound.set(name, v);
      if (had !== (v !== NOTHING) || (had && !Object.is(old, v))) this.invalidate(name.startsWith('setter:') ? name.slice(7) : name);
    }

    // -------------------------------------------------------------- bindings

    findName(name) {
      if (this.names) { const f = this.names.get(name); if (f) return f; }
      for (let e = this; e; e = e.parent) {
        if (e.names && e.names !== this.names) { const f = e.names.get(name); if (f) return f; }
        if (e.names && e.names.templateRoot) break;
      }
      return X.names ? X.names.get(name) : undefined;
    }
    isA(typeName) {
      if (lc(this.type) === lc(typeName)) return true;
      for (let c = this.constructor; c && c !== Object; c = Object.getPrototypeOf(c)) {
        if ((c.NAMES || []).some((n) => lc(n) === lc(typeName))) return true;
      }
      return false;
    }
    bindingSource(b, forDataContext) {
      if (b.elementName) { const e = this.findName(b.elementName); return e instanceof XElement ? e : NOTHING; }
      const rs = b.relativeSource;
      if (rs) {
        if (rs.mode === 'self') return this;
        if (rs.mode === 'templatedparent') return this.templatedParent || NOTHING;
        if (rs.mode === 'findancestor') {
          let n = rs.ancestorLevel || 1;
          for (let e = this.parent; e; e = e.parent) if (e.isA(rs.ancestorType || 'FrameworkElement') && --n === 0) return e;
          return NOTHING;
        }
        return NOTHING;
      }
      if (b.hasSource) {
        let s = b.source;
        if (s && s.xref) s = this.findName(s.xref) ?? NOTHING;
        if (s && typeof s === 'object' && s.type === 'ObjectDataProvider') return objectData(s, this);
        return s;
      }
      return forDataContext ? (this.parent ? this.parent.raw('DataContext') : X.rootContext ?? null) : this.raw('DataContext');
    }
    evalBinding(b, forDataContext = false) {
      const src = this.bindingSource(b, forDataContext);
      if (src === NOTHING) return b.hasFallback ? b.fallback : NOTHING;
      let v = walkPath(src, b.path);
      if (v === undefined) return b.hasFallback ? b.fallback : NOTHING;
      if (v === null && b.hasTargetNull) return b.targetNull;
      if (b.converter) {
        try {
          const conv = b.converter;
          const fn = typeof conv === 'function' ? conv : conv && typeof conv.convert === 'function' ? conv.convert.bind(conv) : null;
          if (fn) return fn(v, b.converterParameter, this);
        } catch (e) { warn(`converter: ${e && e.message}`); }
        return v;
      }
      if (b.stringFormat !== null && b.stringFormat !== undefined && v !== null) return V.format(v, b.stringFormat);
      return v;
    }

    // -------------------------------------------------------------- triggers

    evalTriggers() {
      const before = this.triggerOut.map(([t, p]) => [t, p, t.triggerValues.has(p), t.triggerValues.get(p)]);
      for (const [t, p] of this.triggerOut) t.triggerValues.delete(p);
      this.triggerOut = [];
      this.applyTriggers();
      for (const [t, p, had, v] of before) if (t.triggerValues.has(p) !== had || !Object.is(t.triggerValues.get(p), v)) t.invalidate(p);
      for (const [t, p] of this.triggerOut) if (!before.some(([bt, bp]) => bt === t && bp === p)) t.invalidate(p);
    }
    applyTriggers() {
      const all = [...this.styleTriggers(), ...this.triggers];
      for (const tr of all) {
        if (!tr || !tr.type || tr.type === 'EventTrigger') continue;
        const on = this.triggerActive(tr);
        const was = this.activeTriggers.has(tr);
        if (on) {
          for (const s of asList(tr.props.Setters)) {
            if (!s || !s.props) continue;
            const tn = s.props.TargetName;
            const target = tn ? this.findName(tn) : this;
            if (!(target instanceof XElement)) continue;
            const prop = setterProp(s.props.Property);
            let val = s.props.Value;
            if (isBinding(val)) { const r = this.evalBinding(val); val = r === NOTHING ? undefined : r; }
            if (val && typeof val === 'object' && val.deferred) val = this.setterValue(prop, { value: val });
            target.triggerValues.set(prop, val);
            this.triggerOut.push([target, prop]);
          }
          this.activeTriggers.add(tr);
          if (!was && X.animation && X.animation.runActions) X.animation.runActions(asList(tr.props.EnterActions), this);
        } else if (was) {
          this.activeTriggers.delete(tr);
          if (X.animation && X.animation.runActions) X.animation.runActions(asList(tr.props.ExitActions), this);
        }
      }
    }
    conditionValue(c) {
      if (isBinding(c.Binding)) { const r = this.evalBinding(c.Binding); return r === NOTHING ? undefined : r; }
      if (c.Property !== undefined) return this.get(String(c.Property).split('.').pop());
      return undefined;
    }
    triggerActive(tr) {
      const conds = tr.type === 'MultiTrigger' || tr.type === 'MultiDataTrigger'
        ? asList(tr.props.Conditions).map((c) => c && c.props).filter(Boolean) : [tr.props];
      if (!conds.length) return false;
      return conds.every((c) => triggerMatch(this.conditionValue(c), c.Value));
    }

    // -------------------------------------------------------------- layout

    minMax() {
      const w = this.get('Width'), h = this.get('Height');
      let maxW = this.get('MaxWidth'), maxH = this.get('MaxHeight');
      const minW0 = this.get('MinWidth'), minH0 = this.get('MinHeight');
      maxW = Math.max(Math.min(Number.isNaN(w) ? INF : w, maxW), minW0);
      const minW = Math.max(Math.min(maxW, Number.isNaN(w) ? 0 : w), minW0);
      maxH = Math.max(Math.min(Number.isNaN(h) ? INF : h, maxH), minH0);
      const minH = Math.max(Math.min(maxH, Number.isNaN(h) ? 0 : h), minH0);
      return { minW, maxW, minH, maxH };
    }
    measure(aw, ah) {
      if (!this.dirty && this.mEpoch === X.epoch && this.mAvail && this.mAvail.w === aw && this.mAvail.h === ah) return this.desired;
      this.mEpoch = X.epoch; this.mAvail = { w: aw, h: ah };
      if (this.get('Visibility') === 'collapsed') { this.desired = { w: 0, h: 0 }; this.unclipped = { w: 0, h: 0 }; return this.desired; }
      const m = this.get('Margin');
      const mm = this.minMax();
      const fw = clamp(Math.max(0, aw - m.l - m.r), mm.minW, mm.maxW);
      const fh = clamp(Math.max(0, ah - m.t - m.b), mm.minH, mm.maxH);
      const c = this.measureOverride(fw, fh);
      let w = Math.max(c.w, mm.minW), h = Math.max(c.h, mm.minH);
      this.unclipped = { w, h };
      w = Math.min(w, mm.maxW); h = Math.min(h, mm.maxH);
      w = Math.min(Math.max(0, w + m.l + m.r), aw);
      h = Math.min(Math.max(0, h + m.t + m.b), ah);
      this.desired = { w: Number.isFinite(w) ? w : 0, h: Number.isFinite(h) ? h : 0 };
      return this.desired;
    }
    measureOverride(aw, ah) {
      let w = 0, h = 0;
      for (const c of this.children) { const d = c.measure(aw, ah); w = Math.max(w, d.w); h = Math.max(h, d.h); }
      return { w, h };
    }
    arrange(x, y, fw, fh) {
      const a = this.aRect;
      if (!this.dirty && this.aEpoch === X.epoch && a && a.x === x && a.y === y && a.w === fw && a.h === fh) return;
      this.aEpoch = X.epoch; this.aRect = { x, y, w: fw, h: fh };
      this.needsDraw = true;
      if (this.get('Visibility') === 'collapsed') { this.box = { x, y, w: 0, h: 0 }; return; }
      const m = this.get('Margin');
      const mm = this.minMax();
      const cw = Math.max(0, fw - m.l - m.r), ch = Math.max(0, fh - m.t - m.b);
      const ha = this.get('HorizontalAlignment'), va = this.get('VerticalAlignment');
      let w = cw, h = ch, clipNeeded = false;
      if (ha !== 'stretch') w = this.unclipped.w;
      if (va !== 'stretch') h = this.unclipped.h;
      if (w < this.unclipped.w) { clipNeeded = true; w = this.unclipped.w; }
      if (h < this.unclipped.h) { clipNeeded = true; h = this.unclipped.h; }
      const effMaxW = Math.max(this.unclipped.w, mm.maxW), effMaxH = Math.max(this.unclipped.h, mm.maxH);
      if (w > effMaxW) { clipNeeded = true; w = effMaxW; }
      if (h > effMaxH) { clipNeeded = true; h = effMaxH; }
      const r = this.arrangeOverride(w, h);
      const rw = r.w, rh = r.h;
      const inkW = Math.min(rw, mm.maxW), inkH = Math.min(rh, mm.maxH);
      if (inkW < rw || inkH < rh) clipNeeded = true;
      const off = (align, client, ink, start, end) => {
        if (align === 'stretch' && ink > client) align = start;
        if (align === 'center' || align === 'stretch') return (client - ink) / 2;
        if (align === end) return client - ink;
        return 0;
      };
      const ox = off(ha, cw, inkW, 'left', 'right'), oy = off(va, ch, inkH, 'top', 'bottom');
      this.box = { x: x + m.l + ox, y: y + m.t + oy, w: rw, h: rh };
      this.clip = null;
      if (clipNeeded || inkW > cw || inkH > ch) {
        const l = Math.max(0, -ox), t = Math.max(0, -oy);
        const rr = Math.min(mm.maxW, cw - ox), bb = Math.min(mm.maxH, ch - oy);
        if (l > 0 || t > 0 || rr < rw || bb < rh) this.clip = { l, t, r: rr, b: bb };
      }
    }
    arrangeOverride(w, h) {
      for (const c of this.children) c.arrange(0, 0, w, h);
      return { w, h };
    }
    get childOrigin() { return { x: 0, y: 0 }; }

    // -------------------------------------------------------------- drawing

    setCss(prop, value) {
      const v = value === null || value === undefined ? '' : String(value);
      if (this.css.get(prop) === v) return;
      this.css.set(prop, v);
      X.stats.cssWrites++;
      if (v === '') this.node.style.removeProperty(prop);
      else this.node.style.setProperty(prop, v);
    }
    renderTree(origin) {
      const o = this.dOrigin;
      if (!this.dirty && !this.needsDraw && !X.copyCount && this.dEpoch === X.drawEpoch && o && o.x === origin.x && o.y === origin.y) return;
      this.dEpoch = X.drawEpoch; this.dOrigin = { x: origin.x, y: origin.y };
      this.dirty = false; this.needsDraw = false;
      const vis = this.get('Visibility');
      this.setCss('display', vis === 'collapsed' ? 'none' : '');
      if (vis === 'collapsed') return;
      this.setCss('visibility', vis === 'hidden' || this.hiddenByType() ? 'hidden' : '');
      const b = this.box;
      this.setCss('left', px(b.x - origin.x));
      this.setCss('top', px(b.y - origin.y));
      this.setCss('width', px(b.w));
      this.setCss('height', px(b.h));
      const op = this.get('Opacity');
      this.setCss('opacity', op === 1 ? '' : V.dec(op));
      const z = this.get('Panel.ZIndex');
      this.setCss('z-index', z ? String(z) : '');
      const t = transformCss(this.raw('RenderTransform'), this);
      this.setCss('transform', t);
      if (t) {
        const o = this.get('RenderTransformOrigin');
        this.setCss('transform-origin', `${px(o.x * b.w)} ${px(o.y * b.h)}`);
      } else this.setCss('transform-origin', '');
      this.drawClip();
      this.drawMask();
      this.drawEffect();
      this.draw();
      const co = this.childOrigin;
      for (const c of this.children) c.renderTree(co);
    }
    drawClip() {
      const g = this.raw('Clip');
      let clip = '';
      if (g) {
        const geo = V.geometry(g);
        if (geo && geo.d) clip = `path(${geo.fillRule === 'evenodd' ? 'evenodd, ' : ''}${JSON.stringify(geo.d)})`;
      } else if (this.clip) {
        const c = this.clip, b = this.box;
        clip = `inset(${px(c.t)} ${px(b.w - c.r)} ${px(b.h - c.b)} ${px(c.l)})`;
      }
      this.setCss('clip-path', clip);
      this.setCss('overflow', this.get('ClipToBounds') ? 'hidden' : '');
    }
    drawMask() {
      const m = this.raw('OpacityMask');
      let img = '';
      if (m) {
        const css = V.brushCss(m, this.box.w, this.box.h, { base: this.base });
        if (css && css.solid) img = `linear-gradient(${css.color}, ${css.color})`;
        else if (css && css.image) img = css.image;
      }
      this.setCss('mask-image', img);
      this.setCss('-webkit-mask-image', img);
      this.setCss('mask-repeat', img ? 'no-repeat' : '');
      this.setCss('-webkit-mask-repeat', img ? 'no-repeat' : '');
    }
    drawEffect() {
      const e = this.raw('Effect');
      let f = '';
      if (e && e.props) {
        const p = e.props;
        if (e.type === 'DropShadowEffect') {
          const depth = V.num(p.ShadowDepth, 5), dir = (V.num(p.Direction, 315) * Math.PI) / 180;
          const blur = V.num(p.BlurRadius, 5) / 2;
          const c = V.colour(p.Color ?? 'Black');
          f = `drop-shadow(${px(depth * Math.cos(dir))} ${px(-depth * Math.sin(dir))} ${px(blur)} ${V.colourCss(c, V.num(p.Opacity, 1))})`;
        } else if (e.type === 'BlurEffect') f = `blur(${px(V.num(p.Radius, 5) / 2)})`;
      }
      this.setCss('filter', f);
    }
    draw() {}
    hiddenByType() { return false; }
    // Background of panels and controls that draw one.
    drawBackground(prop = 'Background') {
      const css = V.brushCss(this.get(prop), this.box.w, this.box.h, { base: this.base });
      this.setCss('background-color', css && css.solid ? css.color : '');
      this.setCss('background-image', css && css.image ? css.image : '');
      this.setCss('background-size', css && css.size ? css.size : '');
      this.setCss('background-position', css && css.position ? css.position : '');
      this.setCss('background-repeat', css && css.image ? 'no-repeat' : '');
    }
    // Every element of this subtree, this first.
    *walk() { yield this; for (const c of this.children) yield* c.walk(); }
    attachChild(c) {
      if (!(c instanceof XElement)) return;
      c.parent = this;
      this.children.push(c);
      this.container.appendChild(c.node);
      this.invalidate();
    }
    clearChildren() {
      for (const c of this.children) { c.node.remove(); c.parent = null; }
      this.children = [];
      this.invalidate();
    }
  }
  XElement.NAMES = ['FrameworkElement', 'UIElement', 'Visual', 'DependencyObject', 'Object'];

  const EMPTY = Object.freeze({});
  const NOTHING = Symbol('nothing');
  const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));
  const px = (v) => V.dec(Number.isFinite(v) ? v : 0, 3) + 'px';
  const asList = (v) => (Array.isArray(v) ? v : v && typeof v === 'object' && Array.isArray(v.items) && !v.props?.Setters ? v.items : v === undefined || v === null ? [] : [v]);
  const ATTACHED_OWNERS = new Set(['Grid', 'Canvas', 'Panel', 'DockPanel', 'ItemsControl', 'RenderOptions']);
  function setterProp(p) {
    const t = String(p ?? '').trim();
    const dot = t.indexOf('.');
    if (dot < 0) return t;
    const owner = t.slice(0, dot);
    if (ATTACHED_OWNERS.has(owner)) return owner === 'Canvas' && t.endsWith('ZIndex') ? 'Panel.ZIndex' : t;
    return t.slice(dot + 1);
  }
  const setterCache = new WeakMap();
  function settersOf(st) {
    if (setterCache.has(st)) return setterCache.get(st);
    const chain = [];
    let s = st;
    for (let i = 0; s && typeof s === 'object' && i < 20; i++, s = s.props.BasedOn) chain.unshift(s);
    const map = new Map();
    for (const c of chain) {
      for (const setter of asList(c.props.Setters)) {
        if (!setter || !setter.props || setter.type !== 'Setter' || setter.props.TargetName) continue;
        map.set(setterProp(setter.props.Property), { value: setter.props.Value });
      }
    }
    setterCache.set(st, map);
    return map;
  }
  function triggerMatch(actual, expected) {
    if (expected === null || expected === undefined) return actual === null || actual === undefined;
    if (typeof actual === 'boolean') return lc(String(actual)) === lc(String(expected).trim());
    if (typeof actual === 'number') return actual === Number(String(expected).trim());
    if (actual === null || actual === undefined) return false;
    if (typeof expected === 'string' && typeof actual === 'object') return false;
    return String(actual) === String(expected);
  }
  function objectData(p, el) {
    if (p.made) return p.result;
    p.made = true;
    let inst = p.props.ObjectInstance;
    if (isBinding(inst)) { const r = el.evalBinding(inst); inst = r === NOTHING ? null : r; }
    if (inst && inst.xref) inst = el.findName(inst.xref);
    const name = p.props.MethodName;
    p.result = null;
    if (inst && name) {
      try {
        if (inst instanceof XElement) p.result = inst.callMethod(name, []) ?? null;
        else if (typeof inst[name] === 'function') p.result = inst[name]();
      } catch (e) { warn(`${name}: ${e && e.message}`); }
    }
    return p.result;
  }

  // Path parts: names, [index] and (Owner.Property).
  const pathCache = new Map();
  function pathParts(path) {
    if (pathCache.has(path)) return pathCache.get(path);
    const out = [];
    const re = /\(([^)]*)\)|\[([^\]]*)\]|([^.[(]+)/g;
    let m;
    while ((m = re.exec(path))) {
      if (m[1] !== undefined) out.push({ prop: m[1].trim() });
      else if (m[2] !== undefined) out.push({ index: m[2].trim().replace(/^(['"])(.*)\1$/, '$2') });
      else if (m[3].trim()) out.push({ name: m[3].trim() });
    }
    pathCache.set(path, out);
    return out;
  }
  function member(v, key) {
    if (v === null || v === undefined) return undefined;
    if (v instanceof XElement) {
      if (key === 'ActualWidth') return v.box.w;
      if (key === 'ActualHeight') return v.box.h;
      if (key === 'Name') return v.name;
      return v.get(key);
    }
    if (Array.isArray(v) || typeof v === 'string') {
      if (key === 'Count' || key === 'Length') return v.length;
      if (/^\d+$/.test(key)) return v[Number(key)];
      return undefined;
    }
    if (typeof v !== 'object') return undefined;
    if (hasOwn(v, key)) return v[key];
    if (Array.isArray(v.$values) && (key === 'Count' || key === 'Length')) return v.$values.length;
    const k = lc(key);
    for (const o of Object.keys(v)) if (lc(o) === k) return v[o];
    return undefined;
  }
  function walkPath(src, path) {
    const p = String(path ?? '').trim();
    if (!p || p === '.') return src;
    let v = src;
    for (const part of pathParts(p)) {
      if (v === undefined) return undefined;
      if (part.index !== undefined) {
        const arr = v && Array.isArray(v.$values) ? v.$values : v;
        v = member(arr, part.index);
      } else if (part.prop !== undefined) {
        v = v instanceof XElement ? v.get(R.attrName(v.type, part.prop)) : member(v, part.prop.split('.').pop());
      } else v = member(v, part.name);
    }
    return v;
  }

  // ---------------------------------------------------------------- transforms

  function transformCss(t, el) {
    if (t === null || t === undefined || t === '') return '';
    if (typeof t === 'string') {
      const n = V.list(t);
      return n.length === 6 ? `matrix(${n.map((x) => V.dec(x)).join(', ')})` : '';
    }
    if (!t.props) return '';
    const p = t.props;
    const g = (k, d) => { const v = el && el.cssVars.has(k) ? null : V.num(p[k], d); return Number.isNaN(v) ? d : v; };
    const about = (inner) => {
      const cx = V.num(p.CenterX, 0), cy = V.num(p.CenterY, 0);
      return cx || cy ? `translate(${px(cx)}, ${px(cy)}) ${inner} translate(${px(-cx)}, ${px(-cy)})` : inner;
    };
    switch (t.type) {
      case 'TranslateTransform': return `translate(${px(g('X', 0))}, ${px(g('Y', 0))})`;
      case 'ScaleTransform': return about(`scale(${V.dec(g('ScaleX', 1))}, ${V.dec(g('ScaleY', 1))})`);
      case 'RotateTransform': return about(`rotate(${V.dec(g('Angle', 0))}deg)`);
      case 'SkewTransform': return about(`skew(${V.dec(g('AngleX', 0))}deg, ${V.dec(g('AngleY', 0))}deg)`);
      case 'MatrixTransform': return transformCss(typeof p.Matrix === 'string' ? p.Matrix : '', el);
      case 'CompositeTransform':
        return about(`translate(${px(g('TranslateX', 0))}, ${px(g('TranslateY', 0))}) rotate(${V.dec(g('Rotation', 0))}deg) scale(${V.dec(g('ScaleX', 1))}, ${V.dec(g('ScaleY', 1))})`);
      case 'TransformGroup': return asList(p.Children).map((c) => transformCss(c, el)).filter(Boolean).reverse().join(' ');
      default: return '';
    }
  }

  // ---------------------------------------------------------------- panels

  class Panel extends XElement {
    takeContent(content, ctx) {
      for (const c of content) {
        if (typeof c !== 'object') { warn(`${this.type}: content is not supported here`); continue; }
        const e = R.createObject(c, ctx);
        if (e instanceof XElement) this.attachChild(e);
        else warn(`${this.type}: content is not supported here`);
      }
      const kids = this.local.get('Children');
      if (kids && Array.isArray(kids.value)) for (const e of kids.value) this.attachChild(e);
    }
    draw() { this.drawBackground(); }
  }
  Panel.NAMES = ['Panel'];

  function defsOf(list, sizeName) {
    const defs = asList(list).filter((d) => d && d.props).map((d) => {
      const len = V.gridLength(d.props[sizeName] ?? '*');
      return { unit: len.unit, value: len.value, min: V.num(d.props['Min' + sizeName], 0) || 0, max: V.num(d.props['Max' + sizeName], INF), size: 0, measuredAuto: false };
    });
    return defs.length ? defs : [{ unit: 'star', value: 1, min: 0, max: INF, size: 0 }];
  }
  // Stars share space by weight; those pushed outside min or max keep that and leave the sharing.
  function shareStars(defs, space) {
    let active = defs.filter((d) => d.unit === 'star');
    let rest = Math.max(0, space);
    for (let round = 0; round <= active.length + 1 && active.length; round++) {
      const weight = active.reduce((a, d) => a + d.value, 0);
      if (weight <= 0) { for (const d of active) d.size = d.min; return; }
      const out = active.filter((d) => { const s = (rest * d.value) / weight; return s < d.min || s > d.max; });
      if (!out.length) { for (const d of active) d.size = (rest * d.value) / weight; return; }
      for (const d of out) { d.size = clamp((rest * d.value) / weight, d.min, d.max); rest = Math.max(0, rest - d.size); }
      active = active.filter((d) => !out.includes(d));
    }
  }
  class Grid extends Panel {
    cells() {
      const cols = this.cols, rows = this.rows;
      return this.children.map((c) => {
        const col = clamp(c.get('Grid.Column'), 0, cols.length - 1), row = clamp(c.get('Grid.Row'), 0, rows.length - 1);
        return { c, col, row, cs: clamp(c.get('Grid.ColumnSpan'), 1, cols.length - col), rs: clamp(c.get('Grid.RowSpan'), 1, rows.length - row) };
      });
    }
    measureOverride(aw, ah) {
      this.cols = defsOf(this.raw('ColumnDefinitions'), 'Width');
      this.rows = defsOf(this.raw('RowDefinitions'), 'Height');
      const prep = (defs, avail) => {
        for (const d of defs) {
          d.measuredAuto = d.unit === 'star' && !Number.isFinite(avail);
          d.size = d.unit === 'pixel' ? clamp(d.value, d.min, d.max) : d.min;
        }
      };
      prep(this.cols, aw); prep(this.rows, ah);
      const kind = (d) => (d.unit === 'star' && !d.measuredAuto ? 'star' : d.unit === 'pixel' ? 'pixel' : 'auto');
      const span = (defs, i, n) => defs.slice(i, i + n);
      const has = (defs, k) => defs.some((d) => kind(d) === k);
      const sum = (defs) => defs.reduce((a, d) => a + d.size, 0);
      const availOf = (defs) => (has(defs, 'star') ? sum(defs) : has(defs, 'auto') ? INF : sum(defs));
      const grow = (defs, want) => {
        const autos = defs.filter((d) => kind(d) === 'auto');
        if (!autos.length) return;
        if (defs.length === 1) { const d = defs[0]; d.size = clamp(Math.max(d.size, want), d.min, d.max); return; }
        const extra = want - sum(defs);
        if (extra <= 0) return;
        for (const d of autos) d.size = clamp(d.size + extra / autos.length, d.min, d.max);
      };
      const cells = this.cells();
      for (const x of cells) { x.cd = span(this.cols, x.col, x.cs); x.rd = span(this.rows, x.row, x.rs); }
      const starCell = (x) => has(x.cd, 'star') || has(x.rd, 'star');
      const plain = cells.filter((x) => !starCell(x)).sort((a, b) => (a.cs * a.rs) - (b.cs * b.rs));
      for (const x of plain) {
        const d = x.c.measure(availOf(x.cd), availOf(x.rd));
        grow(x.cd, d.w); grow(x.rd, d.h);
      }
      for (const x of cells.filter((y) => starCell(y) && (has(y.cd, 'auto') || has(y.rd, 'auto')))) {
        const d = x.c.measure(has(x.cd, 'auto') ? INF : availOf(x.cd), has(x.rd, 'auto') ? INF : availOf(x.rd));
        if (!has(x.cd, 'star')) grow(x.cd, d.w);
        if (!has(x.rd, 'star')) grow(x.rd, d.h);
      }
      const starShare = (defs, avail) => {
        if (!Number.isFinite(avail)) return;
        shareStars(defs.filter((d) => kind(d) === 'star'), avail - defs.filter((d) => kind(d) !== 'star').reduce((a, d) => a + d.size, 0));
      };
      starShare(this.cols, aw); starShare(this.rows, ah);
      const ratio = { w: 0, h: 0 };
      for (const x of cells.filter(starCell)) {
        const d = x.c.measure(has(x.cd, 'star') ? sum(x.cd) : availOf(x.cd), has(x.rd, 'star') ? sum(x.rd) : availOf(x.rd));
        const r = (defs, want) => {
          const stars = defs.filter((e) => kind(e) === 'star');
          const weight = stars.reduce((a, e) => a + e.value, 0);
          return weight > 0 ? Math.max(0, want - defs.filter((e) => kind(e) !== 'star').reduce((a, e) => a + e.size, 0)) / weight : 0;
        };
        if (has(x.cd, 'star')) ratio.w = Math.max(ratio.w, r(x.cd, d.w)); else grow(x.cd, d.w);
        if (has(x.rd, 'star')) ratio.h = Math.max(ratio.h, r(x.rd, d.h)); else grow(x.rd, d.h);
      }
      const desired = (defs, rt) => defs.reduce((a, d) => a + (kind(d) === 'star' ? clamp(rt * d.value, d.min, d.max) : d.size), 0);
      return { w: desired(this.cols, ratio.w), h: desired(this.rows, ratio.h) };
    }
    arrangeOverride(w, h) {
      if (!this.cols) this.measureOverride(w, h);
      const share = (defs, size) => {
        const stars = defs.filter((d) => d.unit === 'star');
        if (!stars.length) return;
        shareStars(stars, size - defs.filter((d) => d.unit !== 'star').reduce((a, d) => a + d.size, 0));
      };
      share(this.cols, w); share(this.rows, h);
      const offs = (defs) => { const o = [0]; for (const d of defs) o.push(o[o.length - 1] + d.size); return o; };
      const xo = offs(this.cols), yo = offs(this.rows);
      for (const x of this.cells()) {
        x.c.arrange(xo[x.col], yo[x.row], xo[x.col + x.cs] - xo[x.col], yo[x.row + x.rs] - yo[x.row]);
      }
      return { w, h };
    }
  }

  class StackPanel extends Panel {
    get horizontal() { return this.get('Orientation') === 'horizontal'; }
    measureOverride(aw, ah) {
      const hz = this.horizontal;
      let along = 0, across = 0;
      for (const c of this.children) {
        const d = hz ? c.measure(INF, ah) : c.measure(aw, INF);
        along += hz ? d.w : d.h; across = Math.max(across, hz ? d.h : d.w);
      }
      return hz ? { w: along, h: across } : { w: across, h: along };
    }
    arrangeOverride(w, h) {
      const hz = this.horizontal;
      let at = 0;
      for (const c of this.children) {
        if (hz) { c.arrange(at, 0, c.desired.w, Math.max(h, c.desired.h)); at += c.desired.w; }
        else { c.arrange(0, at, Math.max(w, c.desired.w), c.desired.h); at += c.desired.h; }
      }
      return { w, h };
    }
  }
  StackPanel.NAMES = ['StackPanel', 'VirtualizingStackPanel', 'VirtualizingPanel'];

  class Canvas extends Panel {
    measureOverride() { for (const c of this.children) c.measure(INF, INF); return { w: 0, h: 0 }; }
    arrangeOverride(w, h) {
      for (const c of this.children) {
        const l = c.get('Canvas.Left'), r = c.get('Canvas.Right'), t = c.get('Canvas.Top'), b = c.get('Canvas.Bottom');
        const x = !Number.isNaN(l) ? l : !Number.isNaN(r) ? w - c.desired.w - r : 0;
        const y = !Number.isNaN(t) ? t : !Number.isNaN(b) ? h - c.desired.h - b : 0;
        c.arrange(x, y, c.desired.w, c.desired.h);
      }
      return { w, h };
    }
  }

  class DockPanel extends Panel {
    measureOverride(aw, ah) {
      let usedW = 0, usedH = 0, maxW = 0, maxH = 0;
      for (const c of this.children) {
        const d = c.measure(Math.max(0, aw - usedW), Math.max(0, ah - usedH));
        const dock = c.get('DockPanel.Dock');
        if (dock === 'left' || dock === 'right') { maxH = Math.max(maxH, usedH + d.h); usedW += d.w; }
        else { maxW = Math.max(maxW, usedW + d.w); usedH += d.h; }
      }
      return { w: Math.max(maxW, usedW), h: Math.max(maxH, usedH) };
    }
    arrangeOverride(w, h) {
      let l = 0, t = 0, r = 0, b = 0;
      const n = this.children.length;
      const fill = this.get('LastChildFill');
      this.children.forEach((c, i) => {
        const rw = Math.max(0, w - l - r), rh = Math.max(0, h - t - b);
        if (fill && i === n - 1) { c.arrange(l, t, rw, rh); return; }
        const d = c.desired;
        switch (c.get('DockPanel.Dock')) {
          case 'right': c.arrange(Math.max(0, w - r - d.w), t, Math.min(d.w, rw), rh); r += Math.min(d.w, rw); break;
          case 'top': c.arrange(l, t, rw, Math.min(d.h, rh)); t += Math.min(d.h, rh); break;
          case 'bottom': c.arrange(l, Math.max(0, h - b - d.h), rw, Math.min(d.h, rh)); b += Math.min(d.h, rh); break;
          default: c.arrange(l, t, Math.min(d.w, rw), rh); l += Math.min(d.w, rw); break;
        }
      });
      return { w, h };
    }
  }

  class WrapPanel extends Panel {
    lines(aw, ah, measure) {
      const hz = this.get('Orientation') !== 'vertical';
      const iw = this.get('ItemWidth'), ih = this.get('ItemHeight');
      const limit = hz ? aw : ah;
      const lines = [];
      let line = { items: [], along: 0, across: 0 };
      for (const c of this.children) {
        const d = measure ? c.measure(Number.isNaN(iw) ? aw : iw, Number.isNaN(ih) ? ah : ih) : c.desired;
        const w = Number.isNaN(iw) ? d.w : iw, h = Number.isNaN(ih) ? d.h : ih;
        const along = hz ? w : h, across = hz ? h : w;
        if (line.items.length && line.along + along - limit > 0.000001) { lines.push(line); line = { items: [], along: 0, across: 0 }; }
        line.items.push({ c, w, h }); line.along += along; line.across = Math.max(line.across, across);
      }
      if (line.items.length) lines.push(line);
      return { lines, hz };
    }
    measureOverride(aw, ah) {
      const { lines, hz } = this.lines(aw, ah, true);
      const along = Math.max(0, ...lines.map((l) => l.along)), across = lines.reduce((a, l) => a + l.across, 0);
      return hz ? { w: along, h: across } : { w: across, h: along };
    }
    arrangeOverride(w, h) {
      const { lines, hz } = this.lines(w, h, false);
      let at = 0;
      for (const l of lines) {
        let pos = 0;
        for (const it of l.items) {
          if (hz) { it.c.arrange(pos, at, it.w, l.across); pos += it.w; }
          else { it.c.arrange(at, pos, l.across, it.h); pos += it.h; }
        }
        at += l.across;
      }
      return { w, h };
    }
  }
  WrapPanel.DEFAULTS = { Orientation: 'horizontal' };

  class UniformGrid extends Panel {
    grid() {
      const visible = this.children.filter((c) => c.get('Visibility') !== 'collapsed').length;
      const first = Math.max(0, this.get('FirstColumn'));
      let rows = this.get('Rows'), cols = this.get('Columns');
      if (rows <= 0 && cols <= 0) { cols = Math.ceil(Math.sqrt(visible + first)) || 1; rows = Math.ceil((visible + first) / cols) || 1; }
      else if (rows <= 0) rows = Math.ceil((visible + first) / cols) || 1;
      else if (cols <= 0) cols = Math.ceil(visible / rows) || 1;
      return { rows, cols, first: first < cols ? first : 0 };
    }
    measureOverride(aw, ah) {
      const g = this.grid();
      let w = 0, h = 0;
      for (const c of this.children) { const d = c.measure(aw / g.cols, ah / g.rows); w = Math.max(w, d.w); h = Math.max(h, d.h); }
      return { w: w * g.cols, h: h * g.rows };
    }
    arrangeOverride(w, h) {
      const g = this.grid();
      const cw = w / g.cols, ch = h / g.rows;
      let i = g.first;
      for (const c of this.children) {
        if (c.get('Visibility') === 'collapsed') { c.arrange(0, 0, 0, 0); continue; }
        c.arrange((i % g.cols) * cw, Math.floor(i / g.cols) * ch, cw, ch);
        i++;
      }
      return { w, h };
    }
  }

  // ---------------------------------------------------------------- decorators and content

  // The one child of a decorator or content control: an element, or data shown as text.
  function singleContent(el, content, ctx) {
    const kids = content.filter((c) => typeof c === 'object');
    const texts = content.filter((c) => typeof c !== 'object');
    if (kids.length) {
      const e = R.createObject(kids[0], ctx);
      if (e !== undefined) el.setLocalRaw('Content', e);
      if (kids.length > 1) warn(`${el.type}: content is not supported here`);
    } else if (texts.length) {
      el.setLocalRaw('Content', texts.join(' ').replace(/\s+/g, ' ').trim());
    }
  }

  class Border extends XElement {
    takeContent(content, ctx) {
      const kids = content.filter((c) => typeof c === 'object');
      if (content.length > kids.length || kids.length > 1) warn(`${this.type}: content is not supported here`);
      const child = this.raw('Child') ?? (kids[0] ? R.createObject(kids[0], ctx) : null);
      if (child instanceof XElement) this.attachChild(child);
    }
    chrome() {
      const b = this.get('BorderThickness'), p = this.get('Padding');
      return { l: b.l + p.l, t: b.t + p.t, r: b.r + p.r, b: b.b + p.b };
    }
    measureOverride(aw, ah) {
      const c = this.chrome();
      const cw = c.l + c.r, chh = c.t + c.b;
      let w = 0, h = 0;
      for (const k of this.children) { const d = k.measure(Math.max(0, aw - cw), Math.max(0, ah - chh)); w = Math.max(w, d.w); h = Math.max(h, d.h); }
      return { w: w + cw, h: h + chh };
    }
    arrangeOverride(w, h) {
      const c = this.chrome();
      for (const k of this.children) k.arrange(c.l, c.t, Math.max(0, w - c.l - c.r), Math.max(0, h - c.t - c.b));
      return { w, h };
    }
    get childOrigin() { const b = this.get('BorderThickness'); return { x: b.l, y: b.t }; }
    draw() {
      const b = this.get('BorderThickness');
      const brush = this.get('BorderBrush');
      const css = V.brushCss(brush, this.box.w, this.box.h, { base: this.base });
      const any = b.l || b.t || b.r || b.b;
      this.setCss('border-style', any && css ? 'solid' : '');
      this.setCss('border-width', any && css ? `${px(b.t)} ${px(b.r)} ${px(b.b)} ${px(b.l)}` : '');
      this.setCss('border-color', any && css && css.solid ? css.color : any && css ? 'transparent' : '');
      this.setCss('border-image', any && css && css.image ? `${css.image} ${[b.t, b.r, b.b, b.l].map((v) => V.dec(v)).join(' ')}` : '');
      const r = this.get('CornerRadius');
      this.setCss('border-radius', r && (r.tl || r.tr || r.br || r.bl) ? `${px(r.tl)} ${px(r.tr)} ${px(r.br)} ${px(r.bl)}` : '');
      this.drawBackground();
      this.setCss('background-clip', this.get('Background') ? 'padding-box' : '');
    }
  }
  Border.NAMES = ['Border', 'Decorator'];

  class Viewbox extends XElement {
    makeNode() {
      const n = document.createElement('div');
      this.inner = document.createElement('div');
      this.inner.style.cssText = 'position:absolute;left:0;top:0;transform-origin:0 0';
      n.appendChild(this.inner);
      return n;
    }
    get container() { return this.inner; }
    takeContent(content, ctx) { Border.prototype.takeContent.call(this, content, ctx); }
    scaleFor(aw, ah, cw, ch) {
      let sx = cw > 0 ? aw / cw : 1, sy = ch > 0 ? ah / ch : 1;
      const st = this.get('Stretch');
      if (!Number.isFinite(sx) && !Number.isFinite(sy)) { sx = sy = 1; }
      else if (!Number.isFinite(sx)) sx = sy;
      else if (!Number.isFinite(sy)) sy = sx;
      if (st === 'uniform') sx = sy = Math.min(sx, sy);
      else if (st === 'uniformtofill') sx = sy = Math.max(sx, sy);
      else if (st === 'none') sx = sy = 1;
      const dir = this.get('StretchDirection');
      if (dir === 'uponly') { sx = Math.max(1, sx); sy = Math.max(1, sy); }
      if (dir === 'downonly') { sx = Math.min(1, sx); sy = Math.min(1, sy); }
      return { sx, sy };
    }
    measureOverride(aw, ah) {
      const c = this.children[0];
      if (!c) return { w: 0, h: 0 };
      const d = c.measure(INF, INF);
      const s = this.scaleFor(aw, ah, d.w, d.h);
      return { w: d.w * s.sx, h: d.h * s.sy };
    }
    arrangeOverride(w, h) {
      const c = this.children[0];
      if (!c) return { w, h };
      const d = c.desired;
      const s = this.scaleFor(w, h, d.w, d.h);
      c.arrange(0, 0, d.w, d.h);
      this.scale = s;
      this.offset = { x: (w - d.w * s.sx) / 2, y: (h - d.h * s.sy) / 2 };
      return { w, h };
    }
    draw() {
      const s = this.scale || { sx: 1, sy: 1 }, o = this.offset || { x: 0, y: 0 };
      const t = `translate(${px(o.x)}, ${px(o.y)}) scale(${V.dec(s.sx, 6)}, ${V.dec(s.sy, 6)})`;
      if (this.innerTransform !== t) { this.innerTransform = t; this.inner.style.transform = t; X.stats.cssWrites++; }
    }
  }
  Viewbox.DEFAULTS = { Stretch: 'uniform' };

  class ContentControl extends XElement {
    takeContent(content, ctx) { singleContent(this, content, ctx); }
    contentAndTemplate() {
      if (this.type === 'ContentPresenter' && this.templatedParent && !this.local.has('Content')) {
        const tp = this.templatedParent;
        return { content: tp.get('Content'), template: tp.get('ContentTemplate') };
      }
      return { content: this.get('Content'), template: this.get('ContentTemplate') };
    }
    refreshOwn() {
      const tpl = this.get('Template');
      if (tpl && tpl.type === 'ControlTemplate') {
        if (this.shownTemplate !== tpl) {
          this.clearChildren();
          this.shownTemplate = tpl;
          const root = instantiate(tpl, this, undefined);
          if (root) this.attachChild(root);
        }
        return;
      }
      const { content, template } = this.contentAndTemplate();
      if (content === this.shownContent && template === this.shownTemplate) return;
      this.shownContent = content; this.shownTemplate = template;
      this.clearChildren();
      this.dataText = null;
      if (content instanceof XElement) { if (content.parent) content.parent.children = content.parent.children.filter((c) => c !== content); this.attachChild(content); return; }
      if (template && R.TEMPLATES.has(template.type)) {
        const root = instantiate(template, this, content ?? null);
        if (root) this.attachChild(root);
        return;
      }
      if (content !== null && content !== undefined && content !== '') {
        const tb = new TextBlock(null, this.childCtx(), 'TextBlock');
        tb.local.set('Text', { value: V.valueText(content) });
        this.dataText = tb;
        this.attachChild(tb);
      }
    }
    chrome() {
      if (this.type !== 'UserControl' && this.type !== 'Label') return { l: 0, t: 0, r: 0, b: 0 };
      return Border.prototype.chrome.call(this);
    }
    measureOverride(aw, ah) { return Border.prototype.measureOverride.call(this, aw, ah); }
    arrangeOverride(w, h) {
      const c = this.chrome();
      const iw = Math.max(0, w - c.l - c.r), ih = Math.max(0, h - c.t - c.b);
      for (const k of this.children) {
        if (k === this.dataText) {
          const ha = this.get('HorizontalContentAlignment'), va = this.get('VerticalContentAlignment');
          const kw = ha === 'stretch' ? iw : Math.min(iw, k.desired.w), kh = va === 'stretch' ? ih : Math.min(ih, k.desired.h);
          const x = ha === 'center' ? (iw - kw) / 2 : ha === 'right' ? iw - kw : 0;
          const y = va === 'center' ? (ih - kh) / 2 : va === 'bottom' ? ih - kh : 0;
          k.arrange(c.l + x, c.t + y, kw, kh);
        } else k.arrange(c.l, c.t, iw, ih);
      }
      return { w, h };
    }
    get childOrigin() {
      if (this.type !== 'UserControl' && this.type !== 'Label') return { x: 0, y: 0 };
      const b = this.get('BorderThickness'); return { x: b.l, y: b.t };
    }
    draw() { if (this.type === 'UserControl' || this.type === 'Label') Border.prototype.draw.call(this); }
  }
  ContentControl.NAMES = ['ContentControl', 'Control'];
  ContentControl.DEFAULTS = { HorizontalContentAlignment: 'left', VerticalContentAlignment: 'top' };
  class Label extends ContentControl {}
  Label.DEFAULTS = { HorizontalContentAlignment: 'left', VerticalContentAlignment: 'top', Padding: { l: 5, t: 5, r: 5, b: 5 } };

  // A template's tree made for its owner, with its own name scope.
  function instantiate(tpl, owner, data) {
    const tree = tpl.tree;
    if (!tree) return null;
    let scope = tpl.scope || owner.scope;
    if (tpl.resources && tpl.resources.length) scope = R.dictionaryScope(tpl.resources, scope, scope && scope.base);
    const names = new NameScope(true);
    const ctx = { scope, names, templatedParent: owner, copy: owner.ctx.copy, copyDepth: owner.ctx.copyDepth };
    const root = R.createObject(tree, ctx);
    if (!(root instanceof XElement)) return null;
    root.templateRoot = true;
    if (data !== undefined) root.local.set('DataContext', { value: data });
    for (const t of tpl.triggers || []) { const tr = R.createObject(t, ctx); if (tr && typeof tr === 'object') root.triggers.push(tr); }
    return root;
  }

  // Items as a list: an array, {"$values": [...]}, JSON text, lines of text or one value.
  function itemList(v) {
    if (v === null || v === undefined) return [];
    if (Array.isArray(v)) return v;
    if (typeof v === 'object' && Array.isArray(v.$values)) return v.$values;
    if (typeof v === 'string') {
      const t = v.trim();
      if (!t) return [];
      if (/^[[{]/.test(t)) { try { return itemList(JSON.parse(t)); } catch (e) { /* lines below */ } }
      return t.split(/\r?\n/);
    }
    return [v];
  }
  const sameJson = (a, b) => { try { return JSON.stringify(a) === JSON.stringify(b); } catch (e) { return false; } };

  class ItemsControl extends XElement {
    takeContent(content, ctx) {
      this.written = content.filter((c) => typeof c === 'object').map((c) => R.createObject(c, ctx));
      if (content.some((c) => typeof c !== 'object')) this.written.push(...content.filter((c) => typeof c !== 'object').map((t) => t.trim()));
    }
    refreshOwn() {
      const src = this.raw('ItemsSource');
      const items = src !== undefined && src !== null ? itemList(src) : this.local.has('Items') ? itemList(this.raw('Items')) : this.written || [];
      const tpl = this.get('ItemTemplate'), panelTpl = this.get('ItemsPanel'), style = this.get('ItemContainerStyle');
      const count = this.get('AlternationCount');
      if (this.panel && tpl === this.shownTemplate && panelTpl === this.shownPanel && style === this.shownStyle && count === this.shownCount &&
          (items === this.shownItems || sameJson(items, this.shownItems))) return;
      this.shownItems = items; this.shownTemplate = tpl; this.shownPanel = panelTpl; this.shownStyle = style; this.shownCount = count;
      this.clearChildren();
      let panel = panelTpl && panelTpl.tree ? instantiate(panelTpl, this, undefined) : null;
      if (!(panel instanceof Panel)) panel = new StackPanel(null, this.childCtx(), 'StackPanel');
      panel.isItemsHost = true;
      this.panel = panel;
      this.attachChild(panel);
      items.forEach((item, i) => {
        let c;
        if (item instanceof XElement) c = item;
        else {
          c = new ContentControl(null, { ...this.childCtx(), templatedParent: this }, 'ContentPresenter');
          c.local.set('DataContext', { value: item });
          c.local.set('Content', { value: item });
          if (tpl) c.local.set('ContentTemplate', { value: tpl });
          if (style) c.local.set('Style', { value: style });
        }
        if (count > 0) c.local.set('ItemsControl.AlternationIndex', { value: i % count });
        panel.attachChild(c);
      });
    }
    draw() { this.drawBackground(); }
  }
  ItemsControl.NAMES = ['ItemsControl', 'Control'];

  // ---------------------------------------------------------------- text

  const INLINE_TYPES = new Set(['Run', 'Span', 'Bold', 'Italic', 'Underline', 'Hyperlink', 'LineBreak']);
  class Inline extends XElement {
    makeNode() { return document.createElement('span'); }
    takeContent(content, ctx) {
      if (this.type === 'Run') {
        if (content.length && !this.local.has('Text')) this.local.set('Text', { value: content.filter((c) => typeof c !== 'object').join('') });
        return;
      }
      this.inlines = makeInlines(this, content, ctx);
    }
    extraRefresh() { return this.inlines || []; }
    html(parent) {
      if (this.type === 'LineBreak') return '<br>';
      let inner = this.type === 'Run' ? escapeHtml(V.valueText(this.get('Text'))) : (this.inlines || []).map((i) => i.html(this)).join('');
      const css = [];
      const diff = (n) => this.get(n) !== parent.get(n);
      if (diff('FontFamily')) css.push(`font-family:${familyCss(this.get('FontFamily'))}`);
      if (diff('FontSize')) css.push(`font-size:${px(this.get('FontSize'))}`);
      if (this.type === 'Bold') css.push('font-weight:700');
      else if (diff('FontWeight')) css.push(`font-weight:${weightCss(this.get('FontWeight'))}`);
      if (this.type === 'Italic') css.push('font-style:italic');
      else if (diff('FontStyle')) css.push(`font-style:${this.get('FontStyle') === 'normal' ? 'normal' : 'italic'}`);
      const deco = V.enumOf(this.raw('TextDecorations'), '');
      if (this.type === 'Underline' || deco.includes('underline')) css.push('text-decoration:underline');
      else if (deco.includes('strikethrough')) css.push('text-decoration:line-through');
      if (this.local.has('Foreground') || this.triggerValues.has('Foreground')) css.push(`color:${V.colourCss(V.brushColour(this.get('Foreground')), V.brushOpacity(this.get('Foreground')))}`);
      const bg = this.get('Background');
      if (bg) css.push(`background-color:${V.colourCss(V.brushColour(bg), V.brushOpacity(bg))}`);
      return css.length ? `<span style="${escapeHtml(css.join(';'))}">${inner}</span>` : inner;
    }
  }
  // Mixed content: texts become runs with white space collapsed, the ends trimmed.
  function makeInlines(owner, content, ctx) {
    const out = [];
    content.forEach((c, i) => {
      let e;
      if (typeof c === 'object') {
        e = R.createObject(c, ctx);
        if (!(e instanceof Inline)) { warn(`${owner.type}: content is not supported here`); return; }
      } else {
        let t = String(c).replace(/\s+/g, ' ');
        if (i === 0) t = t.replace(/^ /, '');
        if (i === content.length - 1) t = t.replace(/ $/, '');
        if (!t) return;
        e = new Inline(null, ctx, 'Run');
        e.local.set('Text', { value: t });
      }
      e.parent = owner;
      out.push(e);
    });
    return out;
  }

  class TextBlock extends XElement {
    takeContent(content, ctx) {
      const listed = this.raw('Inlines');
      if (Array.isArray(listed)) { this.inlines = listed.filter((e) => e instanceof Inline); for (const e of this.inlines) e.parent = this; }
      if (!content.length) return;
      if (content.every((c) => typeof c !== 'object')) {
        this.local.set('Text', { value: content.join(' ').replace(/\s+/g, ' ').trim() });
        return;
      }
      this.inlines = makeInlines(this, content, ctx);
    }
    extraRefresh() { return this.inlines || []; }
    html() {
      if (this.inlines && this.inlines.length) return this.inlines.map((i) => i.html(this)).join('');
      return escapeHtml(V.valueText(this.get('Text')));
    }
    font() { return fontOf(this); }
    measureOverride(aw) {
      const p = this.get('Padding');
      const wrap = this.get('TextWrapping') !== 'nowrap';
      this.shownHtml = this.html();
      // An empty text block is still one line high.
      const s = measureText(this.shownHtml || '\u200b', this.font(), wrap ? Math.max(0, aw - p.l - p.r) : INF, this.get('LineHeight'));
      return { w: s.w + p.l + p.r, h: s.h + p.t + p.b };
    }
    draw() {
      const html = this.shownHtml ?? this.html();
      if (this.drawnHtml !== html) { this.drawnHtml = html; this.node.innerHTML = html; X.stats.cssWrites++; }
      this.setCss('font', this.font());
      const lh = this.get('LineHeight');
      this.setCss('line-height', Number.isNaN(lh) ? 'normal' : px(lh));
      const fg = this.get('Foreground');
      const css = V.brushCss(fg, this.box.w, this.box.h, { base: this.base });
      this.setCss('color', css && css.solid ? css.color : css && css.image ? 'transparent' : 'transparent');
      const bg = this.get('Background');
      const bcss = V.brushCss(bg, this.box.w, this.box.h, { base: this.base });
      if (css && css.image) {
        this.setCss('background-image', css.image);
        this.setCss('-webkit-background-clip', 'text');
        this.setCss('background-clip', 'text');
        this.setCss('background-color', '');
      } else {
        this.setCss('-webkit-background-clip', ''); this.setCss('background-clip', '');
        this.setCss('background-image', bcss && bcss.image ? bcss.image : '');
        this.setCss('background-color', bcss && bcss.solid ? bcss.color : '');
      }
      const p = this.get('Padding');
      this.setCss('padding', p.l || p.t || p.r || p.b ? `${px(p.t)} ${px(p.r)} ${px(p.b)} ${px(p.l)}` : '');
      const wrap = this.get('TextWrapping') !== 'nowrap';
      this.setCss('white-space', wrap ? 'pre-wrap' : 'pre');
      this.setCss('overflow-wrap', wrap ? 'break-word' : '');
      const ta = this.get('TextAlignment');
      this.setCss('text-align', ta === 'left' ? '' : ta === 'justify' ? 'justify' : ta);
      const trim = this.get('TextTrimming');
      const ell = trim === 'characterellipsis' || trim === 'wordellipsis';
      this.setCss('text-overflow', ell ? 'ellipsis' : '');
      if (!this.get('ClipToBounds')) this.setCss('overflow', ell && !wrap ? 'hidden' : '');
      const deco = V.enumOf(this.raw('TextDecorations'), '');
      this.setCss('text-decoration', deco.includes('underline') ? 'underline' : deco.includes('strikethrough') ? 'line-through' : '');
    }
  }

  // ---------------------------------------------------------------- pictures, shapes, frames

  function stretchScale(stretch, aw, ah, nw, nh) {
    if (!nw || !nh) return { sx: 0, sy: 0 };
    let sx = aw / nw, sy = ah / nh;
    const fw = Number.isFinite(sx), fh = Number.isFinite(sy);
    if (stretch === 'none' || (!fw && !fh)) return { sx: 1, sy: 1 };
    if (!fw) sx = sy; else if (!fh) sy = sx;
    if (stretch === 'uniform') sx = sy = Math.min(sx, sy);
    else if (stretch === 'uniformtofill') sx = sy = Math.max(sx, sy);
    return { sx, sy };
  }
  function sourceOf(v) {
    if (v && typeof v === 'object' && v.props) return v.props.UriSource ?? v.props.Source ?? '';
    return v ?? '';
  }

  class Image extends XElement {
    makeNode() {
      const img = document.createElement('img');
      img.alt = '';
      img.addEventListener('load', () => X.schedule && X.schedule('layout'));
      img.addEventListener('error', () => X.schedule && X.schedule('layout'));
      return img;
    }
    url() { return V.resolveUrl(sourceOf(this.get('Source')), this.base); }
    refreshOwn() {
      const u = this.url();
      if (u !== this.shownUrl) {
        this.shownUrl = u;
        if (u) this.node.src = u; else this.node.removeAttribute('src');
      }
    }
    natural() {
      const n = this.node;
      return n.getAttribute('src') && n.complete && n.naturalWidth ? { w: n.naturalWidth, h: n.naturalHeight } : null;
    }
    measureOverride(aw, ah) {
      const n = this.natural();
      if (!n) return { w: 0, h: 0 };
      const s = stretchScale(this.get('Stretch'), aw, ah, n.w, n.h);
      return { w: n.w * s.sx, h: n.h * s.sy };
    }
    arrangeOverride(w, h) {
      const n = this.natural();
      if (!n) return { w: 0, h: 0 };
      const s = stretchScale(this.get('Stretch'), w, h, n.w, n.h);
      return { w: n.w * s.sx, h: n.h * s.sy };
    }
    draw() {
      const st = this.get('Stretch');
      this.setCss('object-fit', { fill: 'fill', uniform: 'contain', uniformtofill: 'cover', none: 'none' }[st] || 'contain');
      this.setCss('image-rendering', this.get('RenderOptions.BitmapScalingMode') === 'nearestneighbor' ? 'pixelated' : '');
    }
    // A picture without a source, or not loaded, stays hidden.
    hiddenByType() { return !this.natural(); }
  }
  Image.DEFAULTS = { Stretch: 'uniform' };

  // Visual brushes: live copies of the element shown, built from its XAML.
  function visualOf(el, brush) {
    let v = brush.props.Visual;
    if (v instanceof R.Binding) { const r = el.evalBinding(v); v = r === NOTHING ? null : r; }
    if (v && v.xref) v = el.findName(v.xref);
    return v instanceof XElement ? v : null;
  }
  function makeCopy(source, host) {
    const depth = (host.ctx.copyDepth || 0) + 1;
    if (depth > 2) {
      warn(`VisualBrush: copies of ${source.name || source.type} show each other, stopped at the second level`);
      return null;
    }
    const copy = X.elements.create(source.desc, { scope: source.ctx.scope, names: new NameScope(), templatedParent: source.templatedParent, copy: true, copyDepth: depth });
    if (!(copy instanceof XElement)) return null;
    copy.parent = source.parent;
    copy.copyHost = host;
    const byDesc = new Map();
    for (const e of source.walk()) if (e.desc && !byDesc.has(e.desc)) byDesc.set(e.desc, e);
    for (const e of copy.walk()) { const o = e.desc && byDesc.get(e.desc); if (o) { o.copies.push(e); e.local = new Map([...o.local].map(([k, l]) => [k, { ...l }])); } }
    return copy;
  }
  const contains = (a, b) => { for (let e = b; e; e = e.copyHost || e.parent) if (e === a) return true; return false; };

  class BoxShape extends XElement {
    measureOverride() { const t = this.get('Stroke') ? this.get('StrokeThickness') : 0; return { w: t, h: t }; }
    arrangeOverride(w, h) {
      if (this.get('Stretch') === 'uniform') { const s = Math.min(w, h); return { w: s, h: s }; }
      return { w, h };
    }
    refreshOwn() {
      const fill = this.get('Fill');
      const visual = fill && fill.type === 'VisualBrush' ? visualOf(this, fill) : null;
      if (visual !== this.copySource) {
        if (this.copy) { this.copyBox.remove(); this.copy = null; }
        this.copySource = visual;
        if (visual && contains(visual, this) && this.isCopy) {
          warn(`VisualBrush: copies of ${visual.name || visual.type} show each other, stopped at the second level`);
        } else if (visual && !contains(visual, this)) {
          this.copy = makeCopy(visual, this);
          if (this.copy) {
            this.copyBox = document.createElement('div');
            this.copyBox.style.cssText = 'position:absolute;left:0;top:0;transform-origin:0 0';
            this.copyBox.appendChild(this.copy.node);
            this.node.appendChild(this.copyBox);
          }
        }
      }
    }
    extraRefresh() { return this.copy ? [this.copy] : []; }
    *walk() { yield this; if (this.copy) yield* this.copy.walk(); }
    draw() {
      const fill = this.get('Fill');
      if (fill && fill.type === 'VisualBrush') {
        this.setCss('background-color', ''); this.setCss('background-image', '');
        this.drawCopy(fill);
      } else this.drawBackground('Fill');
      const stroke = this.get('Stroke');
      const t = this.get('StrokeThickness');
      const css = V.brushCss(stroke, this.box.w, this.box.h, { base: this.base });
      const on = css && t > 0;
      this.setCss('border-style', on ? (this.raw('StrokeDashArray') ? 'dashed' : 'solid') : '');
      this.setCss('border-width', on ? px(t) : '');
      this.setCss('border-color', on ? (css.solid ? css.color : 'transparent') : '');
      this.setCss('border-image', on && css.image ? `${css.image} ${V.dec(t)}` : '');
      if (this.type === 'Ellipse') this.setCss('border-radius', '50%');
      else {
        const rx = this.get('RadiusX'), ry = this.get('RadiusY');
        this.setCss('border-radius', rx > 0 || ry > 0 ? `${px(rx)} / ${px(ry)}` : '');
      }
      this.setCss('overflow', this.copy ? 'hidden' : (this.get('ClipToBounds') ? 'hidden' : ''));
    }
    drawCopy(brush) {
      const c = this.copy, src = this.copySource;
      if (!c || !src) return;
      const w = src.box.w, h = src.box.h;
      c.measure(w, h);
      c.arrange(0, 0, w, h);
      c.renderTree({ x: c.box.x, y: c.box.y });
      const p = brush.props;
      const abs = (k) => V.enumOf(p[k], 'relativetoboundingbox') === 'absolute';
      const vb = p.Viewbox !== undefined ? V.rect(p.Viewbox) : { x: 0, y: 0, w: 1, h: 1 };
      const box = abs('ViewboxUnits') ? vb : { x: vb.x * w, y: vb.y * h, w: vb.w * w, h: vb.h * h };
      const vp0 = p.Viewport !== undefined ? V.rect(p.Viewport) : { x: 0, y: 0, w: 1, h: 1 };
      const vp = abs('ViewportUnits') ? vp0 : { x: vp0.x * this.box.w, y: vp0.y * this.box.h, w: vp0.w * this.box.w, h: vp0.h * this.box.h };
      let sx = box.w ? vp.w / box.w : 1, sy = box.h ? vp.h / box.h : 1;
      const st = V.enumOf(p.Stretch, 'fill');
      if (st === 'uniform') sx = sy = Math.min(sx, sy);
      else if (st === 'uniformtofill') sx = sy = Math.max(sx, sy);
      else if (st === 'none') sx = sy = 1;
      const ax = V.enumOf(p.AlignmentX, 'center'), ay = V.enumOf(p.AlignmentY, 'center');
      const fx = ax === 'left' ? 0 : ax === 'right' ? 1 : 0.5, fy = ay === 'top' ? 0 : ay === 'bottom' ? 1 : 0.5;
      const tx = vp.x + (vp.w - box.w * sx) * fx - box.x * sx, ty = vp.y + (vp.h - box.h * sy) * fy - box.y * sy;
      const t = `translate(${px(tx)}, ${px(ty)}) scale(${V.dec(sx, 6)}, ${V.dec(sy, 6)})`;
      if (this.copyTransform !== t) { this.copyTransform = t; this.copyBox.style.transform = t; X.stats.cssWrites++; }
      const clip = `inset(${px(vp.y)} ${px(this.box.w - vp.x - vp.w)} ${px(this.box.h - vp.y - vp.h)} ${px(vp.x)}${this.type === 'Ellipse' ? ' round 50%' : ''})`;
      this.setCss('clip-path', this.raw('Clip') ? this.css.get('clip-path') : clip);
    }
  }
  BoxShape.NAMES = ['Shape'];
  BoxShape.DEFAULTS = { Stretch: 'fill' };

  const SVGNS = 'http://www.w3.org/2000/svg';
  let bboxSvg = null;
  const bboxCache = new Map();
  function pathBounds(d) {
    if (bboxCache.has(d)) return bboxCache.get(d);
    if (!bboxSvg || !bboxSvg.isConnected) {
      bboxSvg = document.createElementNS(SVGNS, 'svg');
      bboxSvg.setAttribute('style', 'position:absolute;left:-100000px;top:0;width:1px;height:1px;visibility:hidden');
      bboxSvg.appendChild(document.createElementNS(SVGNS, 'path'));
      (document.body || document.documentElement).appendChild(bboxSvg);
    }
    const p = bboxSvg.firstChild;
    p.setAttribute('d', d);
    let b;
    try { const r = p.getBBox(); b = { x: r.x, y: r.y, w: r.width, h: r.height }; } catch (e) { b = { x: 0, y: 0, w: 0, h: 0 }; }
    if (!Number.isFinite(b.w) || !Number.isFinite(b.h)) b = { x: 0, y: 0, w: 0, h: 0 };
    if (bboxCache.size >= CACHE_MAX) bboxCache.clear();
    bboxCache.set(d, b);
    return b;
  }

  class SvgShape extends XElement {
    makeNode() {
      const n = document.createElement('div');
      this.svg = document.createElementNS(SVGNS, 'svg');
      this.svg.setAttribute('style', 'position:absolute;left:0;top:0;overflow:visible');
      this.defs = document.createElementNS(SVGNS, 'defs');
      this.path = document.createElementNS(SVGNS, 'path');
      this.svg.append(this.defs, this.path);
      n.appendChild(this.svg);
      return n;
    }
    geometry() {
      switch (this.type) {
        case 'Line': return { d: `M ${V.dec(this.get('X1'))} ${V.dec(this.get('Y1'))} L ${V.dec(this.get('X2'))} ${V.dec(this.get('Y2'))}`, fillRule: 'evenodd' };
        case 'Polygon': case 'Polyline': {
          const n = V.list(this.raw('Points') ?? '');
          const pts = [];
          for (let i = 0; i + 1 < n.length; i += 2) pts.push(`${V.dec(n[i])} ${V.dec(n[i + 1])}`);
          const d = pts.length ? 'M ' + pts.join(' L ') + (this.type === 'Polygon' ? ' Z' : '') : '';
          return { d, fillRule: V.enumOf(this.raw('FillRule'), 'evenodd') === 'nonzero' ? 'nonzero' : 'evenodd' };
        }
        default: return V.geometry(this.raw('Data')) || { d: '', fillRule: 'evenodd' };
      }
    }
    stroke() { return this.get('Stroke') ? this.get('StrokeThickness') : 0; }
    measureOverride(aw, ah) {
      const g = this.geometry();
      const b = g.d ? pathBounds(g.d) : { x: 0, y: 0, w: 0, h: 0 };
      const t = this.stroke();
      if (this.get('Stretch') === 'none') return { w: Math.max(0, b.x + b.w + t / 2), h: Math.max(0, b.y + b.h + t / 2) };
      const s = stretchScale(this.get('Stretch'), aw - t, ah - t, b.w, b.h);
      return { w: b.w * s.sx + t, h: b.h * s.sy + t };
    }
    arrangeOverride(w, h) { return { w, h }; }
    paint(brush, id) {
      const css = brush && typeof brush === 'object' && /GradientBrush$/.test(brush.type) ? brush : null;
      if (!css) { const c = V.brushColour(brush); return c ? V.colourCss(c, V.brushOpacity(brush)) : 'none'; }
      const p = brush.props;
      const radial = brush.type === 'RadialGradientBrush';
      const g = document.createElementNS(SVGNS, radial ? 'radialGradient' : 'linearGradient');
      g.id = id;
      if (V.enumOf(p.MappingMode, 'relativetoboundingbox') === 'absolute') g.setAttribute('gradientUnits', 'userSpaceOnUse');
      if (radial) {
        const c = V.point(p.Center ?? '0.5,0.5'), o = V.point(p.GradientOrigin ?? p.Center ?? '0.5,0.5');
        g.setAttribute('cx', c.x); g.setAttribute('cy', c.y); g.setAttribute('fx', o.x); g.setAttribute('fy', o.y);
        g.setAttribute('r', V.num(p.RadiusX, 0.5));
      } else {
        const a = V.point(p.StartPoint ?? '0,0'), b = V.point(p.EndPoint ?? '1,1');
        g.setAttribute('x1', a.x); g.setAttribute('y1', a.y); g.setAttribute('x2', b.x); g.setAttribute('y2', b.y);
      }
      const spread = V.enumOf(p.SpreadMethod, 'pad');
      if (spread === 'reflect' || spread === 'repeat') g.setAttribute('spreadMethod', spread);
      for (const s of asList(p.GradientStops)) {
        if (!s || !s.props) continue;
        const st = document.createElementNS(SVGNS, 'stop');
        st.setAttribute('offset', V.num(s.props.Offset, 0));
        const c = V.colour(s.props.Color);
        st.setAttribute('stop-color', c ? `rgb(${c.r}, ${c.g}, ${c.b})` : 'transparent');
        st.setAttribute('stop-opacity', c ? V.dec(c.a * V.brushOpacity(brush)) : '0');
        g.appendChild(st);
      }
      this.defs.appendChild(g);
      return `url(#${id})`;
    }
    draw() {
      const g = this.geometry();
      const t = this.stroke();
      const w = this.box.w, h = this.box.h;
      let tr = '';
      if (this.get('Stretch') !== 'none' && g.d) {
        const b = pathBounds(g.d);
        const s = stretchScale(this.get('Stretch'), Math.max(0, w - t), Math.max(0, h - t), b.w, b.h);
        tr = `translate(${V.dec(t / 2 - b.x * s.sx)} ${V.dec(t / 2 - b.y * s.sy)}) scale(${V.dec(s.sx, 6)} ${V.dec(s.sy, 6)})`;
      }
      const key = JSON.stringify([g, tr, w, h, t, this.raw('Fill'), this.raw('Stroke'), this.raw('StrokeDashArray'), this.get('StrokeLineJoin'), this.get('StrokeStartLineCap')]);
      if (key === this.drawnKey) return;
      this.drawnKey = key;
      X.stats.cssWrites++;
      this.svg.setAttribute('width', V.dec(Math.max(w, 0)));
      this.svg.setAttribute('height', V.dec(Math.max(h, 0)));
      this.defs.textContent = '';
      const p = this.path;
      p.setAttribute('d', g.d || 'M 0 0');
      p.setAttribute('fill-rule', g.fillRule);
      if (tr) p.setAttribute('transform', tr); else p.removeAttribute('transform');
      p.setAttribute('vector-effect', 'non-scaling-stroke');
      p.setAttribute('fill', this.paint(this.get('Fill'), `g${this.id}f`));
      p.setAttribute('stroke', t ? this.paint(this.get('Stroke'), `g${this.id}s`) : 'none');
      p.setAttribute('stroke-width', V.dec(t));
      const join = this.get('StrokeLineJoin');
      p.setAttribute('stroke-linejoin', join === 'round' ? 'round' : join === 'bevel' ? 'bevel' : 'miter');
      const cap = this.get('StrokeStartLineCap');
      p.setAttribute('stroke-linecap', cap === 'round' ? 'round' : cap === 'square' ? 'square' : 'butt');
      const dash = this.raw('StrokeDashArray');
      if (dash) p.setAttribute('stroke-dasharray', V.list(dash).map((v) => V.dec(v * t)).join(' ')); else p.removeAttribute('stroke-dasharray');
    }
  }
  SvgShape.NAMES = ['Shape'];

  class WebFrame extends XElement {
    makeNode() { const f = document.createElement('iframe'); f.setAttribute('scrolling', 'no'); f.style.border = '0'; return f; }
    refreshOwn() {
      const raw = this.get('Source') ?? this.get('Url');
      const u = raw ? V.resolveUrl(sourceOf(raw), this.base) : '';
      if (u !== this.shownUrl) { this.shownUrl = u; if (u) this.node.src = u; else this.node.removeAttribute('src'); }
    }
  }

  class Unsupported extends XElement {
    takeContent() {}
  }

  // ---------------------------------------------------------------- registry

  const register = (names, cls) => { for (const n of names.split(' ')) TYPES.set(n, cls); };
  register('FrameworkElement', XElement);
  register('Panel', Panel);
  register('Grid', Grid);
  register('StackPanel VirtualizingStackPanel', StackPanel);
  register('Canvas', Canvas);
  register('DockPanel', DockPanel);
  register('WrapPanel', WrapPanel);
  register('UniformGrid', UniformGrid);
  register('Border', Border);
  register('Viewbox', Viewbox);
  register('ContentControl ScrollViewer ContentPresenter UserControl Page', ContentControl);
  register('Label', Label);
  register('ItemsControl ListBox', ItemsControl);
  register('TextBlock', TextBlock);
  register('Run Span Bold Italic Underline Hyperlink LineBreak', Inline);
  register('Image', Image);
  register('Rectangle Ellipse', BoxShape);
  register('Path Line Polygon Polyline', SvgShape);
  register('WebBrowser Frame', WebFrame);

  const isVisual = (type) => TYPES.has(type) || UNSUPPORTED.has(type) || !!(X.controls && X.controls.has && X.controls.has(type));
  function create(desc, ctx) {
    const type = desc.type;
    if (X.controls && X.controls.has && X.controls.has(type)) return X.controls.create(desc, ctx);
    if (X.converters && X.converters.isConverter(desc)) return X.converters.create(desc, ctx);
    if (X.controls && X.controls.isObject && X.controls.isObject(type)) return R.createObject({ ...desc, ns: 'clr' }, ctx);
    const cls = TYPES.get(type);
    if (!cls) {
      warn(`${type} is not supported, it is left empty`);
      return new Unsupported(desc, ctx, type);
    }
    return new cls(desc, ctx, type);
  }

  X.elements = {
    XElement, Panel, Grid, StackPanel, Canvas, DockPanel, WrapPanel, UniformGrid, Border, Viewbox, ContentControl, ItemsControl,
    TextBlock, Inline, Image, BoxShape, SvgShape, WebFrame, NameScope, META, LAYOUT_PROPS, TYPES, NOTHING,
    register, isVisual, create, instantiate, walkPath, triggerMatch, transformCss, measureText, fontMetrics, inkBounds,
    clearTextCaches, fontOf, familyCss, escapeHtml, itemList, shareStars,
  };
})();
