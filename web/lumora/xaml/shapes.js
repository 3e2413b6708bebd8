// Pictures, shapes and frames of XAML elements: Image, Rectangle and Ellipse,
// Path, Line, Polygon and Polyline, and WebBrowser and Frame.
(() => {
  'use strict';
  const X = (window.xamlNS = window.xamlNS || {});
  const V = X.values, R = X.reader, E = X.elements;
  const warn = (t) => (X.log ? X.log('warn', t) : console.warn(t));
  const { XElement, NameScope, NOTHING, px, asList, register, CACHE_MAX } = E;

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

  register('Image', Image);
  register('Rectangle Ellipse', BoxShape);
  register('Path Line Polygon Polyline', SvgShape);
  register('WebBrowser Frame', WebFrame);

  Object.assign(E, { Image, BoxShape, SvgShape, WebFrame });
})();
