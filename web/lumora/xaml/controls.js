// The product family's own XAML controls (text, picture, time, list, video,
// NDI and browser elements) and the converters every layout can name.
(() => {
  'use strict';
  const X = (window.xamlNS = window.xamlNS || {});
  const V = X.values, R = X.reader, E = X.elements;
  const warn = (t) => (X.log ? X.log('warn', t) : console.warn(t));
  const lc = (s) => String(s ?? '').toLowerCase();
  const px = (v) => V.dec(Number.isFinite(v) ? v : 0, 3) + 'px';
  const EPS = 1;

  E.META.DataContentChangedDelayMode = { kind: 'enum', def: 'now' };
  E.META.DataContentChangedMode = { kind: 'enum', def: 'startfrombeginning' };
  E.META.DataChangedDelayMode = { kind: 'enum', def: 'aftercurrentpage' };
  E.META.DataChangedMode = { kind: 'enum', def: 'keepposition' };
  E.META.RowsVisible = { kind: 'integer', def: 5 };
  E.META.RowIncrementPerChange = { kind: 'integer', def: 1 };
  E.META.ItemsVisible = { kind: 'integer', def: 5 };

  const TYPES = new Map();
  const register = (names, cls) => { for (const n of names.split(' ')) TYPES.set(n, cls); };

  // ---------------------------------------------------------------- text

  const PUNCT = /[\p{P}\p{Z}]/u;
  const fontAt = (el, size) => E.fontOf(el).replace(/ [\d.e+-]+px /, ` ${V.dec(size, 3)}px `);
  const widthOf = (text, font) => (text ? E.measureText(E.escapeHtml(text), font, Infinity, NaN).w : 0);
  function casing(el, t) {
    const c = lc(el.get('Casing'));
    return c === 'uppercase' ? t.toUpperCase() : c === 'lowercase' ? t.toLowerCase() : t;
  }
  function nameText(el, first, last) {
    const fmt = el.get('NameFormat') ?? '{0} {1}';
    return String(fmt).replace(/\{([01])\}/g, (m, i) => String((i === '0' ? first : last) ?? '')).trim();
  }
  // Trim and TrimLastWord: the longest start that fits with a point.
  function trimText(text, fits, lastWord) {
    if (fits(text)) return text;
    const chars = Array.from(text);
    let n = 0;
    while (n < chars.length && fits(chars.slice(0, n + 1).join('') + '.')) n++;
    if (n < chars.length && PUNCT.test(chars[n])) return chars.slice(0, n).join('');
    if (lastWord) {
      let start = -1;
      for (let i = 1; i < n; i++) if (PUNCT.test(chars[i - 1]) && !PUNCT.test(chars[i])) start = i;
      if (start > 0) return chars.slice(0, start + 1).join('') + '.';
    }
    const kept = chars.slice(0, n).join('');
    if (!kept) return '';
    return PUNCT.test(chars[n - 1]) ? kept : kept + '.';
  }

  class TextElement extends E.XElement {
    takeContent(content) {
      const t = content.filter((c) => typeof c === 'string').join(' ').replace(/\s+/g, ' ').trim();
      if (t && !this.local.has('Text')) this.local.set('Text', { value: t });
    }
    makeNode() { const n = document.createElement('div'); n.style.whiteSpace = 'pre'; return n; }
    shownText(initial = false) {
      const t = this.get('Text');
      if (t !== null && t !== undefined && String(t) !== '') return casing(this, V.valueText(t));
      let first = this.get('Firstname') ?? '';
      if (initial && String(first)) first = Array.from(String(first))[0] + '.';
      return casing(this, nameText(this, first, this.get('Lastname') ?? ''));
    }
    lineHeightAt(size, font) {
      const lh = this.get('LineHeight'), fs = this.get('FontSize');
      return Number.isNaN(lh) ? E.fontMetrics(font, size).lineHeight : (lh * size) / fs;
    }
    // Height of the text by its vertical sizing.
    sizedHeight(lines, size, font) {
      const lh = this.lineHeightAt(size, font), m = E.fontMetrics(font, size);
      const mode = lc(this.get('VerticalSizing') ?? 'LineBox');
      if (mode === 'capheight') return (lines.length - 1) * lh + m.capHeight;
      if (mode === 'ink') {
        const first = lines[0].trim() ? E.inkBounds(lines[0], font) : null;
        return (lines.length - 1) * lh + (first ? first.ascent + first.descent : m.capHeight);
      }
      return lines.length * lh;
    }
    available(aw, ah) {
      const p = this.get('Padding'), w = this.get('Width'), h = this.get('Height');
      return { w: (Number.isNaN(w) ? aw : w) - p.l - p.r, h: (Number.isNaN(h) ? ah : h) - p.t - p.b };
    }
    fit(aw, ah) {
      const size0 = this.get('FontSize');
      const av = this.available(aw, ah);
      let text = this.shownText();
      let size = size0;
      const mode = lc(this.get('TextTrimming'));
      const linesOf = (t) => t.split(/\r?\n/);
      const wide = (t, s) => Math.max(...linesOf(t).map((l) => widthOf(l, fontAt(this, s))));
      const fitsAt = (t, s) => wide(t, s) <= av.w + EPS && this.sizedHeight(linesOf(t), s, fontAt(this, s)) <= av.h + EPS;
      if ((mode === 'scale' || mode === 'trimfirstname') && Number.isFinite(av.w) && wide(text, size) > av.w + EPS) {
        if (mode === 'trimfirstname') text = this.shownText(true);
        if (!fitsAt(text, size)) {
          const step = (s) => Math.round(s * 10) / 10;
          let s = Math.max(1, step(Math.min(size0, (size0 * av.w) / Math.max(1e-6, wide(text, size0)))));
          while (s + 0.1 <= size0 + 1e-9 && fitsAt(text, step(s + 0.1))) s = step(s + 0.1);
          while (s > 1 && !fitsAt(text, s)) s = Math.max(1, step(s - 0.1));
          size = s;
        }
      } else if ((mode === 'trim' || mode === 'trimlastword' || mode === 'characterellipsis' || mode === 'wordellipsis') && Number.isFinite(av.w)) {
        const font = fontAt(this, size);
        text = linesOf(text).map((l) => trimText(l, (t) => widthOf(t, font) <= av.w + EPS, mode === 'trimlastword')).join('\n');
      }
      const font = fontAt(this, size);
      const lines = linesOf(text);
      const widths = lines.map((l) => widthOf(l, font));
      return { text, size, font, lines, widths, w: Math.max(0, ...widths), h: this.sizedHeight(lines, size, font), av };
    }
    measureOverride(aw, ah) {
      const f = (this.fitted = this.fit(aw, ah));
      const p = this.get('Padding');
      return { w: Math.min(f.w, Math.max(0, f.av.w)) + p.l + p.r, h: Math.min(f.h, Math.max(0, f.av.h)) + p.t + p.b };
    }
    draw() {
      const f = this.fitted;
      if (!f) return;
      const p = this.get('Padding'), b = this.box;
      const iw = b.w - p.l - p.r, ih = b.h - p.t - p.b;
      const lh = this.lineHeightAt(f.size, f.font), m = E.fontMetrics(f.font, f.size);
      const mode = lc(this.get('VerticalSizing') ?? 'LineBox');
      // The sizing bounds are centred; a line box starts above them by what they leave out.
      let top = p.t + (ih - f.h) / 2;
      if (mode === 'capheight') top -= m.baseline - m.capHeight;
      else if (mode === 'ink' && f.lines[0].trim()) top -= m.baseline - E.inkBounds(f.lines[0], f.font).ascent;
      const align = lc(this.get('TextAlignment'));
      const pad = V.num(this.get('DecimalPointPadding') ?? 20, 20) * (f.size / this.get('FontSize'));
      const key = JSON.stringify([f.lines, f.widths, f.font, lh, top, iw, align, pad]);
      this.setCss('font', f.font);
      this.setCss('color', V.brushColour(this.get('Foreground')) ? V.colourCss(V.brushColour(this.get('Foreground'))) : '');
      this.setCss('text-decoration', /strike/i.test(String(this.get('TextDecorations') ?? '')) || V.bool(this.get('StrikeThrough') ?? false) ? 'line-through' : '');
      this.drawOutline(f);
      if (key === this.shownKey) return;
      this.shownKey = key;
      const frag = document.createDocumentFragment();
      f.lines.forEach((line, i) => {
        const s = document.createElement('span');
        s.className = 'line';
        s.textContent = line;
        let left = p.l;
        const w = f.widths[i];
        if (align === 'center') left += (iw - w) / 2;
        else if (align === 'right') left += iw - w;
        else if (align === 'decimalpoint') {
          const dot = line.lastIndexOf('.');
          left += dot < 0 ? (iw - w) / 2 : iw - pad - widthOf(line.slice(0, dot), f.font);
        }
        s.style.cssText = `position:absolute;left:${px(left)};top:${px(top + i * lh)};line-height:${px(lh)};white-space:pre`;
        frag.appendChild(s);
      });
      this.node.replaceChildren(frag);
    }
    drawOutline() {}
  }
  TextElement.NAMES = ['TextElement', 'Control'];

  class OutlineTextElement extends TextElement {
    drawOutline() {
      const c = V.brushColour(this.get('Stroke'));
      const t = V.num(this.get('StrokeThickness') ?? 1, 1);
      this.setCss('-webkit-text-stroke', c ? `${px(2 * t)} ${V.colourCss(c)}` : '');
      this.setCss('paint-order', c ? 'stroke fill' : '');
    }
  }

  // ---------------------------------------------------------------- element methods

  // Only what the custom element itself defines may be called from a packet:
  // the browser's own methods (setAttribute, insertAdjacentHTML ...) are refused.
  function ownMethod(node, name) {
    if (typeof name !== 'string' || !name || name === 'constructor') return null;
    for (let p = Object.getPrototypeOf(node); p && p !== HTMLElement.prototype && p !== Element.prototype; p = Object.getPrototypeOf(p)) {
      const d = Object.getOwnPropertyDescriptor(p, name);
      if (d) return typeof d.value === 'function' ? d.value : null;
    }
    return null;
  }
  function callInner(node, name, args) {
    for (const n of [name, name.charAt(0).toLowerCase() + name.slice(1)]) {
      const fn = ownMethod(node, n);
      if (fn) { fn.apply(node, args || []); return true; }
    }
    return false;
  }
  function ownSetter(node, name) {
    for (let p = Object.getPrototypeOf(node); p && p !== HTMLElement.prototype && p !== Element.prototype; p = Object.getPrototypeOf(p)) {
      const d = Object.getOwnPropertyDescriptor(p, name);
      if (d) return typeof d.set === 'function';
    }
    return false;
  }
  const setAttr = (n, k, v) => {
    const t = v === null || v === undefined ? '' : String(v);
    if (t === '') { if (n.hasAttribute(k)) n.removeAttribute(k); } else if (n.getAttribute(k) !== t) n.setAttribute(k, t);
  };

  // ---------------------------------------------------------------- time elements

  const BLINKING = new Set(['HH:mm', 'hh:mm tt', 'GG:mm tt']);
  const boxWidth = (v) => {
    if (v === null || v === undefined || v === '') return '';
    if (lc(String(v).trim()) === 'auto') return 'auto';
    const n = V.num(v, NaN);
    return n > 0 ? `${V.dec(n)}px` : '';
  };
  class TimeElement extends TextElement {
    makeNode() {
      const n = document.createElement('div');
      this.inner = document.createElement(this.constructor.TAG);
      this.inner.style.cssText = 'display:inline-block;white-space:pre;position:absolute;left:0;top:0;right:0';
      n.appendChild(this.inner);
      X.timeElements && X.timeElements.add(this);
      return n;
    }
    attributes() { return {}; }
    refreshOwn() {
      const a = this.attributes();
      a['digit-width'] = boxWidth(this.get('DigitWidth'));
      a['separator-width'] = boxWidth(this.get('SeparatorWidth'));
      for (const [k, v] of Object.entries(a)) setAttr(this.inner, k, v);
      if (this.constructor.TAG !== 'lu-clock') {
        const t = this.get('Text');
        const fixed = t === null || t === undefined ? '' : String(t);
        if (fixed !== this.fixedText) { this.fixedText = fixed; if (typeof this.inner.Text !== 'undefined' || fixed) this.inner.Text = fixed || null; }
      }
    }
    routeProperty(name, value) {
      if (name === 'Text' || !ownSetter(this.inner, name)) return false;
      this.inner[name] = value;
      return true;
    }
    callMethod(name, args) { return callInner(this.inner, name, args); }
    timeText() { return casing(this, this.inner.textContent || ''); }
    // The inner element's own width, not the width it is stretched to.
    innerWidth() {
      const st = this.inner.style, right = st.right;
      st.right = 'auto';
      const w = this.inner.getBoundingClientRect().width / (X.scale || 1);
      st.right = right;
      return w;
    }
    measureOverride(aw, ah) {
      const size = this.get('FontSize');
      let font = fontAt(this, size);
      this.inner.style.font = font;
      const text = this.timeText();
      const av = this.available(aw, ah);
      let w = this.innerWidth();
      if (lc(this.get('TextTrimming')) === 'scale' && Number.isFinite(av.w) && w > av.w + EPS && w > 0) {
        const s = Math.max(1, (size * av.w) / w);
        font = fontAt(this, s);
        this.inner.style.font = font;
        w = this.innerWidth();
      }
      this.measuredText = text; this.measuredWidth = w;
      const h = this.sizedHeight([text], size, font);
      this.fitted = { font, size, h };
      const p = this.get('Padding');
      return { w: Math.min(w, Math.max(0, av.w)) + p.l + p.r, h: Math.min(h, Math.max(0, av.h)) + p.t + p.b };
    }
    draw() {
      const f = this.fitted;
      if (!f) return;
      const p = this.get('Padding'), ih = this.box.h - p.t - p.b;
      const m = E.fontMetrics(f.font, f.size);
      let top = p.t + (ih - f.h) / 2;
      if (lc(this.get('VerticalSizing') ?? 'LineBox') === 'capheight') top -= m.baseline - m.capHeight;
      const align = lc(this.get('TextAlignment'));
      const st = this.inner.style;
      st.top = px(top); st.left = px(p.l); st.right = px(p.r);
      st.textAlign = align === 'decimalpoint' ? 'center' : align;
      st.textTransform = { uppercase: 'uppercase', lowercase: 'lowercase' }[lc(this.get('Casing'))] || '';
      const fg = V.brushColour(this.get('Foreground'));
      this.setCss('color', fg ? V.colourCss(fg) : '');
    }
    // The running time changes the text: lay out again when the width depends on it.
    timeSizeChanged() {
      const text = this.timeText();
      if (text === this.measuredText) return false;
      const ink = lc(this.get('VerticalSizing')) === 'ink';
      if (!Number.isNaN(this.get('Width')) && !ink) return false;
      const w = this.innerWidth();
      this.measuredText = text;
      if (Math.abs(w - this.measuredWidth) <= 0.01) return false;
      this.invalidate();
      return true;
    }
  }
  class ClockElement extends TimeElement {
    attributes() {
      const f = this.get('Format') ?? 'HH:mm:ss';
      return { format: f, blink: BLINKING.has(String(f)) ? 'true' : '' };
    }
  }
  ClockElement.TAG = 'lu-clock';
  class StopwatchElement extends TimeElement {
    attributes() { return { format: this.get('RunningFormat'), 'format-stopped': this.get('StoppedFormat') }; }
  }
  StopwatchElement.TAG = 'lu-stopwatch';
  class TargetTimeElement extends TimeElement {
    attributes() { return { format: this.get('RunningFormat') ?? 'hh:mM:SS', mode: this.get('Mode') }; }
    refreshOwn() {
      super.refreshOwn();
      const t = this.get('TargetTime');
      if (t !== undefined && t !== this.shownTarget && ownSetter(this.inner, 'TargetTime')) { this.shownTarget = t; this.inner.TargetTime = t; }
    }
  }
  TargetTimeElement.TAG = 'lu-targettime';

  // ---------------------------------------------------------------- pictures

  const WAVE = { Speed: 'speed', Amplitude: 'amplitude', Wavelength: 'wavelength', Shading: 'shading', Anchor: 'anchor', Slant: 'slant',
    Fabric: 'fabric', FabricSize: 'fabric-size', PhaseOffset: 'phase-offset', Phase: 'phase' };
  function fileSource(el) {
    let name = String(el.get('Filename') ?? '').replace(/["']/g, '').trim();
    if (!name) return '';
    const ext = String(el.get('Extension') ?? '').trim();
    if (ext && !/\.[^./\\]+$/.test(name)) name += ext.startsWith('.') ? ext : '.' + ext;
    const abs = /^[a-z]:[\\/]/i.test(name) || name.startsWith('/') || name.startsWith('\\\\');
    const dir = String(el.get('Path') ?? '').replace(/["']/g, '').trim();
    if (abs || !dir) return name;
    return dir.replace(/[\\/]+$/, '') + '/' + name;
  }
  class ImageElement extends E.Image {
    url() {
      const s = this.get('Source');
      if (typeof s === 'string' && s.trim()) return V.resolveUrl(s, this.base);
      if (s && typeof s === 'object') return super.url();
      const f = fileSource(this);
      return f ? V.resolveUrl(f, this.base) : '';
    }
    drawEffect() {
      const e = this.raw('Effect');
      const wave = e && e.type === 'FlagWaveEffect';
      if (!wave) { if (this.wave) { this.wave.remove(); this.wave = null; this.node.style.opacity = ''; } super.drawEffect(); return; }
      if (!this.wave) {
        this.wave = document.createElement('lu-wave');
        this.wave.className = 'x';
        this.node.after(this.wave);
      }
      this.node.style.opacity = '0';
      const b = this.box;
      Object.assign(this.wave.style, { left: this.node.style.left, top: this.node.style.top, width: px(b.w), height: px(b.h) });
      setAttr(this.wave, 'src', this.shownUrl || '');
      for (const [a, v] of Object.entries(this.waveAttrs || {})) setAttr(this.wave, a, v);
    }
    // The effect's bindings are evaluated with the element's data; a change draws again.
    refreshOwn() {
      super.refreshOwn();
      const e = this.raw('Effect');
      if (!e || e.type !== 'FlagWaveEffect' || !e.props) { this.waveAttrs = null; return; }
      const out = {};
      for (const [k, a] of Object.entries(WAVE)) {
        let v = e.props[k];
        if (v instanceof R.Binding) { const r = this.evalBinding(v); v = r === E.NOTHING ? null : r; }
        out[a] = v === undefined ? null : v;
      }
      if (JSON.stringify(out) !== JSON.stringify(this.waveAttrs)) { this.waveAttrs = out; this.invalidate(); }
    }
  }
  ImageElement.NAMES = ['Image'];

  // ---------------------------------------------------------------- lists

  // Which modes a new list of data takes, or null when it changes nothing.
  function dataChange(el, shown, next, setAgain) {
    const changed = !sameJson(shown, next);
    const delay = el.get(changed ? 'DataContentChangedDelayMode' : 'DataChangedDelayMode');
    const mode = el.get(changed ? 'DataContentChangedMode' : 'DataChangedMode');
    if (!changed && !(setAgain && mode === 'startfrombeginning')) return null;
    return { delay, mode };
  }
  const sameJson = (a, b) => { try { return JSON.stringify(a) === JSON.stringify(b); } catch (e) { return false; } };
  const intervalMs = (el, def) => {
    const v = el.get('ChangeInterval');
    return Math.round(V.timeSpan(v === undefined || v === null ? def : v) * 1000);
  };

  class ListElement extends E.ItemsControl {
    source() {
      const d = this.local.has('Data') ? this.raw('Data') : super.rawValue('ItemsSource');
      return E.itemList(d);
    }
    rawValue(name) {
      if (name === 'ItemsSource' && this.rows) return this.rows;
      return super.rawValue(name);
    }
    setProperty(name, value) {
      if (name === 'ItemsSource' || name === 'Items') name = 'Data';
      super.setProperty(name, value);
    }
    startIndex() {
      const inc = this.get('RowIncrementPerChange'), rows = this.get('RowsVisible');
      return inc === rows ? 0 : -2 * inc;
    }
    refreshOwn() {
      const raw = this.local.has('Data') ? this.raw('Data') : super.rawValue('ItemsSource');
      const next = this.source();
      if (!this.data) {
        if (next.length || raw !== undefined) { this.data = next; this.rawData = raw; this.index = this.startIndex(); this.startTimer(); }
      } else if (raw !== this.rawData || !sameJson(next, this.data)) {
        const c = dataChange(this, this.data, next, raw !== this.rawData);
        this.rawData = raw;
        if (!c) this.waiting = null;
        else if (c.delay === 'now') this.take(next, c.mode);
        else this.waiting = { data: next, mode: c.mode, atEnd: c.delay === 'afterlastpage' };
      }
      this.rows = this.window();
      super.refreshOwn();
    }
    take(data, mode) {
      this.data = data;
      if (mode === 'startfrombeginning') this.index = this.startIndex();
      else this.index = Math.min(this.index, Math.max(0, data.length - 1));
    }
    window() {
      const d = this.data || [];
      return d.slice(Math.max(0, this.index || 0), Math.max(0, this.index || 0) + this.get('RowsVisible'));
    }
    startTimer() {
      clearInterval(this.timer);
      const ms = intervalMs(this, '00:00:10');
      if (ms > 0) this.timer = setInterval(() => this.tick(), ms);
    }
    tick() {
      if (!this.node.isConnected) { clearInterval(this.timer); return; }
      const inc = this.get('RowIncrementPerChange');
      if (this.finishedDue) {
        this.finishedDue = false;
        this.finishedCount = (this.finishedCount || 0) + 1;
        if (!V.bool(this.get('SuppressFinished') ?? false)) X.finished && X.finished(this, this.finishedCount);
        this.index = 0;
        if (this.waiting) { const w = this.waiting; this.waiting = null; this.take(w.data, 'startfrombeginning'); }
      } else if (this.waiting && !this.waiting.atEnd) {
        const w = this.waiting; this.waiting = null; this.take(w.data, w.mode);
        if (w.mode !== 'startfrombeginning') this.index += inc;
      } else this.index += inc;
      if (this.index + inc > (this.data || []).length - 1) this.finishedDue = true;
      this.invalidate();
      X.schedule('update');
    }
    stateChanged(state) { if (lc(state) === 'none') { clearInterval(this.timer); this.timer = null; } }
  }

  // Paged rows that come and go with storyboards.
  const DEFAULT_OUT = { type: 'Storyboard', props: { Children: [{ type: 'DoubleAnimation', props: { 'Storyboard.TargetProperty': 'Opacity', From: '1', To: '0', Duration: '0:0:0.5' }, items: [] }] }, items: [] };
  const DEFAULT_IN = { type: 'Storyboard', props: { Children: [{ type: 'DoubleAnimationUsingKeyFrames', props: { 'Storyboard.TargetProperty': 'Opacity', KeyFrames: [
    { type: 'DiscreteDoubleKeyFrame', props: { KeyTime: '0:0:0', Value: '0' }, items: [] },
    { type: 'DiscreteDoubleKeyFrame', props: { KeyTime: '0:0:0.5', Value: '0' }, items: [] },
    { type: 'LinearDoubleKeyFrame', props: { KeyTime: '0:0:1', Value: '1' }, items: [] }] }, items: [] }] }, items: [] };

  class ItemsElement extends E.XElement {
    takeContent() {}
    setProperty(name, value) {
      if (name === 'ItemsSource') name = 'Items';
      super.setProperty(name, value);
    }
    places() {
      if (this.panel) return this.panel;
      const tpl = this.get('ItemsPanel');
      let panel = tpl && tpl.tree ? E.instantiate(tpl, this, undefined) : null;
      if (!(panel instanceof E.Panel)) {
        panel = new E.StackPanel(null, this.childCtx(), 'StackPanel');
        panel.local.set('Orientation', { value: this.get('Orientation') });
      }
      this.panel = panel;
      this.attachChild(panel);
      this.slots = [];
      for (let i = 0; i < this.get('ItemsVisible'); i++) {
        const g = new E.Grid(null, this.childCtx(), 'Grid');
        panel.attachChild(g);
        this.slots.push({ grid: g, row: null, item: undefined });
      }
      return panel;
    }
    onAir() { return this.state === 'onair' || (this.state === undefined && !window.tesselPreview); }
    refreshOwn() {
      const raw = this.raw('Items');
      const items = E.itemList(raw);
      const first = !this.panel;
      this.places();
      if (first || this.items === undefined) { this.items = items; this.rawItems = raw; this.page = 0; this.show(false); this.startTimer(); return; }
      if (raw === this.rawItems && sameJson(items, this.items)) return;
      const c = dataChange(this, this.items, items, raw !== this.rawItems);
      this.rawItems = raw;
      if (!c) { this.waiting = null; return; }
      if (c.delay !== 'now') { this.waiting = { data: items, mode: c.mode, atEnd: c.delay === 'afterlastpage' }; return; }
      this.takeNow(items, c.mode);
    }
    takeNow(items, mode) {
      this.items = items;
      if (!this.onAir()) { this.page = 0; this.show(false); return; }
      if (mode === 'startfrombeginning') {
        this.restarting = true;
        const outs = this.slots.map((s, i) => (s.row ? this.leave(s, i) : Promise.resolve()));
        Promise.all(outs).then(() => { this.restarting = false; this.page = 0; this.show(true); X.schedule('update'); });
        return;
      }
      this.page = Math.min(this.page, Math.max(0, this.pageCount() - 1));
      this.show(true);
    }
    pageCount() { return Math.max(1, Math.ceil(this.items.length / Math.max(1, this.slots.length))); }
    storyboard(name, def) {
      const s = this.scope && this.scope.find ? this.scope.find(name) : R.NOT_FOUND;
      return s !== R.NOT_FOUND && s && s.type === 'Storyboard' ? s : def;
    }
    delaySeconds() { return V.timeSpan(this.get('PerItemDelay') ?? '0:0:0.5'); }
    leave(slot, i) {
      const row = slot.row;
      slot.row = null; slot.item = undefined;
      if (!row) return Promise.resolve();
      if (!this.onAir() || !X.animation) { row.node.remove(); slot.grid.children = slot.grid.children.filter((c) => c !== row); return Promise.resolve(); }
      const run = X.animation.begin(this.storyboard('StoryboardOut', DEFAULT_OUT), row, { delay: i * this.delaySeconds() });
      return Promise.resolve(run && run.finished).then(() => {
        row.node.remove();
        slot.grid.children = slot.grid.children.filter((c) => c !== row);
        slot.grid.invalidate();
      });
    }
    // The rows of the current page; animated rows begin after the next drawing.
    show(animate) {
      const n = this.slots.length;
      const tpl = this.get('ItemDataTemplate');
      this.slots.forEach((slot, i) => {
        const idx = this.page * n + i;
        const item = idx < this.items.length ? this.items[idx] : undefined;
        if (slot.row && slot.item !== undefined && sameJson(slot.item, item)) return;
        if (slot.row) { if (animate) this.leave(slot, i); else { slot.grid.clearChildren(); slot.row = null; } }
        if (item === undefined) return;
        const row = new E.ContentControl(null, { ...this.childCtx(), templatedParent: this }, 'ContentControl');
        row.local.set('DataContext', { value: item });
        row.local.set('Content', { value: item });
        if (tpl) row.local.set('ContentTemplate', { value: tpl });
        slot.grid.attachChild(row);
        slot.row = row; slot.item = item;
        row.rowIndex = i;
        (this.entering || (this.entering = [])).push(row);
      });
      if (this.entering && this.entering.length) { this.enterAnimated = this.onAir() && animate !== false ? true : this.enterAnimated === true && animate !== false; X.pendingWork.add(this); }
    }
    doPending() {
      const rows = (this.entering || []).splice(0);
      if (!X.animation) return;
      const sb = this.storyboard('StoryboardIn', DEFAULT_IN);
      for (const row of rows) {
        if (!row.node.isConnected) continue;
        if (this.onAir()) X.animation.begin(sb, row, { delay: row.rowIndex * this.delaySeconds() });
        else X.animation.begin(sb, row, { skipToFill: true });
      }
    }
    startTimer() {
      clearInterval(this.timer);
      const ms = intervalMs(this, '00:00:10');
      if (ms > 0) this.timer = setInterval(() => this.tick(), ms);
    }
    tick() {
      if (!this.node.isConnected) { clearInterval(this.timer); return; }
      if (!this.onAir() || this.restarting) return;
      let page = this.page + 1;
      const w = this.waiting;
      if (page >= this.pageCount()) {
        this.finishedCount = (this.finishedCount || 0) + 1;
        if (!V.bool(this.get('SuppressFinished') ?? false)) X.finished && X.finished(this, this.finishedCount);
        page = 0;
        if (w) { this.waiting = null; this.items = w.data; }
      } else if (w && !w.atEnd) {
        this.waiting = null; this.items = w.data;
        if (w.mode === 'startfrombeginning') page = 0;
        else if (page >= this.pageCount()) page = 0;
      }
      this.page = page;
      this.show(true);
      X.schedule('update');
    }
    stateChanged(state) {
      const s = lc(state);
      this.state = s;
      if (s === 'none') { clearInterval(this.timer); this.timer = null; return; }
      if (s === 'preview') { if (X.animation) for (const sl of this.slots || []) if (sl.row) X.animation.stopAll(sl.row); return; }
      if (s === 'onair' && this.slots) {
        this.page = 0;
        for (const sl of this.slots) { if (sl.row) { sl.grid.clearChildren(); sl.row = null; sl.item = undefined; } }
        this.show(true);
        this.startTimer();
      }
    }
  }

  // ---------------------------------------------------------------- media and browser

  // A path of the layout folder: the layout's own folder, then the relative path.
  function folderPath(el, p) {
    const t = String(p ?? '').replace(/\\/g, '/').replace(/["']/g, '').trim();
    if (!t) return '';
    if (/^[a-z]:\//i.test(t) || t.startsWith('/') || t.startsWith('//')) return t.slice(t.lastIndexOf('/') + 1);
    const root = X.folderUrl || '';
    let dir = '';
    try {
      const u = new URL(el.base, document.baseURI).href;
      if (root && u.startsWith(root)) dir = decodeURIComponent(u.slice(root.length)).replace(/[^/]*$/, '');
    } catch (e) { dir = ''; }
    const out = [];
    for (const s of (dir + t).split('/')) {
      if (s === '' || s === '.') continue;
      if (s === '..') out.pop(); else out.push(s);
    }
    return out.join('/');
  }
  const TRANSITIONS = { none: '', fade: 'fade', fadeinout: 'fade', fadeandblur: 'fade', fadeandgrow: 'fade', fadeinoutgrow: 'fade', verticalwipe: 'down', down: 'down' };

  class FillingElement extends E.XElement {
    makeNode() {
      const n = document.createElement('div');
      this.inner = document.createElement(this.constructor.TAG);
      this.inner.style.cssText = 'position:absolute;left:0;top:0;width:100%;height:100%;display:block';
      n.appendChild(this.inner);
      return n;
    }
    measureOverride() { return { w: 0, h: 0 }; }
    takeContent() {}
  }
  class SlideshowElement extends FillingElement {
    refreshOwn() {
      const mode = this.get('TransitionMode');
      const key = lc(mode);
      const a = {
        folder: folderPath(this, this.get('Path')),
        transition: mode === undefined || mode === null ? '' : key in TRANSITIONS ? TRANSITIONS[key] : 'fade',
        'change-interval': String(V.timeSpan(this.get('ChangeInterval') ?? '00:00:05')),
      };
      const k = JSON.stringify(a);
      if (k === this.shownKey) return;
      const fresh = this.shownKey !== undefined;
      this.shownKey = k;
      if (fresh) {
        const n = document.createElement('lu-slideshow');
        n.style.cssText = this.inner.style.cssText;
        this.inner.replaceWith(n);
        this.inner = n;
      }
      for (const [name, v] of Object.entries(a)) setAttr(this.inner, name, v);
    }
  }
  SlideshowElement.TAG = 'lu-slideshow';

  const NETWORK = /^(?:https?|rtsp|srt|udp):/i;
  class VideoElement extends FillingElement {
    refreshOwn() {
      let src;
      if (String(this.get('Filename') ?? '').trim()) src = folderPath(this, fileSource(this));
      else {
        const s = String(this.get('Source') ?? '').trim();
        src = NETWORK.test(s) ? s : folderPath(this, s);
      }
      if (V.scriptUrl(src)) src = '';
      setAttr(this.inner, 'src', src);
      const loop = this.get('LoopVideo') ?? this.get('Loop');
      setAttr(this.inner, 'loop', loop !== undefined && loop !== null && V.bool(loop) ? 'true' : '');
      const st = lc(this.get('Stretch'));
      setAttr(this.inner, 'fit', st === 'fill' ? 'fill' : st === 'none' ? 'none' : 'contain');
    }
    callMethod(name, args) {
      if (!['play', 'pause', 'stop', 'restart', 'seek'].includes(lc(name))) return false;
      return callInner(this.inner, name, args);
    }
  }
  VideoElement.TAG = 'lu-video';
  VideoElement.DEFAULTS = { Stretch: 'uniform' };
  class NdiElement extends FillingElement {
    refreshOwn() {
      setAttr(this.inner, 'machine', this.get('Machine'));
      setAttr(this.inner, 'source', this.get('Source'));
    }
  }
  NdiElement.TAG = 'lu-ndi';

  // A data: address is a page made by whoever set the address, not one it names.
  const dataUrl = (u) => /^data:/i.test(String(u).replace(/[\u0000-\u0020\u007f-\u009f]+/g, ''));
  class WebbrowserElement extends E.WebFrame {
    refreshOwn() {
      const raw = String(this.get('Url') ?? this.get('Source') ?? '').trim();
      let u = '';
      if (raw && !V.scriptUrl(raw) && !dataUrl(raw)) u = /^[a-z][a-z0-9+.-]*:/i.test(raw) && !/^[a-z]:[\\/]/i.test(raw) ? raw : V.resolveUrl(raw, this.base);
      if (u !== this.shownUrl) { this.shownUrl = u; if (u) this.node.src = u; else this.node.removeAttribute('src'); }
      const transparent = this.get('TransparentBackground');
      this.node.style.background = transparent !== undefined && transparent !== null && !V.bool(transparent) ? '' : 'transparent';
      this.node.setAttribute('allowtransparency', 'true');
    }
    measureOverride() { return { w: 0, h: 0 }; }
  }

  register('TextElement', TextElement);
  register('OutlineTextElement', OutlineTextElement);
  register('TimeTextElement ClockElement', ClockElement);
  register('StopwatchElement Stopwatch2Element', StopwatchElement);
  register('TargetTimeElement', TargetTimeElement);
  register('ImageElement AnimatedGifElement', ImageElement);
  register('ListElement', ListElement);
  register('ItemsElement', ItemsElement);
  register('SlideshowElement', SlideshowElement);
  register('CarouselElement', E.ItemsControl);
  register('ScrollingPanelElement', E.ContentControl);
  register('VideoElement VideoElementFfmpeg MediaElement', VideoElement);
  register('NdiElement NdiVideoView', NdiElement);
  register('WebbrowserElement', WebbrowserElement);

  X.controls = {
    has: (type) => TYPES.has(type),
    // Our own types that are values, not elements.
    isObject: (type) => type === 'FlagWaveEffect',
    create: (desc, ctx) => new (TYPES.get(desc.type))(desc, ctx, desc.type),
    TextElement, TimeElement, ListElement, ItemsElement, ownMethod, trimText, folderPath, DEFAULT_IN, DEFAULT_OUT,
  };

  // ---------------------------------------------------------------- converters

  const VISIBLE = 'Visible', COLLAPSED = 'Collapsed';
  const vis = (b) => (b ? VISIBLE : COLLAPSED);
  const given = (p) => p !== null && p !== undefined;
  const isList = (v) => Array.isArray(v) || (v && typeof v === 'object' && Array.isArray(v.$values));
  const listLen = (v) => (Array.isArray(v) ? v.length : v.$values.length);
  function present(v) {
    if (v === null || v === undefined) return false;
    if (typeof v === 'boolean') return v;
    if (typeof v === 'string') { const t = lc(v); return t !== '' && t !== 'false' && t !== '0'; }
    if (typeof v === 'number') return Number.isInteger(v) ? v > 0 : !Number.isNaN(v);
    if (isList(v)) return listLen(v) > 0;
    return true;
  }
  const truthy = (v) => v === true || (typeof v === 'string' && (lc(v) === 'true' || v === '1')) || (typeof v === 'number' && v > 1);
  const CONVERTERS = {
    ObjectToVisibilityConverter: (v, p) => vis(present(v) !== given(p)),
    NullToVisibilityConverter: (v, p) => vis((v !== null && v !== undefined) !== given(p)),
    BoolToVisibilityConverter: (v, p) => (v === null || v === undefined ? COLLAPSED : vis(truthy(v) !== given(p))),
    BooleanToVisibilityConverter: (v) => vis(v === true || (typeof v === 'string' && lc(v) === 'true')),
    InverseBoolToVisibilityConverter: (v) => vis(!(v === true || (typeof v === 'string' && lc(v) === 'true'))),
    ArrayToVisibilityConverter: (v, p) => (isList(v) ? vis((listLen(v) > 0) !== given(p)) : vis(given(p))),
    ListToVisibilityConverter: (v, p) => (v === null || v === undefined ? vis(!given(p)) : isList(v) ? vis((listLen(v) === 0) !== given(p)) : COLLAPSED),
    ObjectToBoolConverter: (v) => v !== null && v !== undefined,
    NullToBoolConverter: (v) => v !== null && v !== undefined,
    InvertBooleanConverter: (v) => (typeof v === 'boolean' ? !v : false),
    InverseBooleanConverter: (v) => (typeof v === 'boolean' ? !v : false),
    ToUpperConverter: (v) => (v === null || v === undefined ? v : V.valueText(v).toUpperCase()),
    ToLowerConverter: (v) => (v === null || v === undefined ? v : V.valueText(v).toLowerCase()),
    StringToImageConverter: (v) => v,
    TimeSpanToStringConverter: (v, p) => (v === null || v === undefined ? '' : V.formatTimeSpan(V.timeSpan(v), given(p) ? String(p) : 'c')),
  };
  const byLower = new Map(Object.keys(CONVERTERS).map((k) => [lc(k), k]));
  function converter(type) {
    const k = byLower.get(lc(type));
    if (k) return { type: k, convert: CONVERTERS[k] };
    warn(`converter ${type} is not known, values pass unchanged`);
    return { type, convert: (v) => v };
  }
  X.converters = {
    table: CONVERTERS,
    isConverter: (d) => /Converter$/.test(d.type || ''),
    create: (d) => converter(d.type),
    // The application scope: every converter by its name and its lower-case name.
    scope() {
      const s = new R.Scope(null, document.baseURI);
      for (const k of Object.keys(CONVERTERS)) { const c = { type: k, convert: CONVERTERS[k] }; s.set(k, c); s.set(lc(k), c); }
      return s;
    },
  };
})();
