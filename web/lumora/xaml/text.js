// Text of XAML elements: measuring text in the page's fonts, and TextBlock
// with its inlines (Run, Span, Bold, Italic, Underline, Hyperlink, LineBreak).
(() => {
  'use strict';
  const X = (window.xamlNS = window.xamlNS || {});
  const V = X.values, R = X.reader, E = X.elements;
  const warn = (t) => (X.log ? X.log('warn', t) : console.warn(t));
  const INF = Infinity;
  const { XElement, px, register } = E;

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

  register('TextBlock', TextBlock);
  register('Run Span Bold Italic Underline Hyperlink LineBreak', Inline);

  Object.assign(E, { TextBlock, Inline, measureText, fontMetrics, inkBounds, clearTextCaches, fontOf, familyCss, escapeHtml, CACHE_MAX });
})();
