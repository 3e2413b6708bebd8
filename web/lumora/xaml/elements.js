// The element model of a XAML layout: properties and their precedence,
// bindings and generated content, WPF's measure and arrange, and drawing as
// absolutely placed HTML. The element families follow in files of their own
// (styles, panels, text, templates, shapes), each adding to X.elements.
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

  // ---------------------------------------------------------------- registry

  class Unsupported extends XElement {
    takeContent() {}
  }

  const register = (names, cls) => { for (const n of names.split(' ')) TYPES.set(n, cls); };
  register('FrameworkElement', XElement);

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
    XElement, NameScope, META, LAYOUT_PROPS, TYPES, NOTHING, register, isVisual, create, walkPath, transformCss,
    // what the element families of the files that follow share
    isBinding, lc, asList, ATTACHED_OWNERS, clamp, px,
  };
})();
