// The panel layout engine of XAML elements: Grid, StackPanel, Canvas,
// DockPanel, WrapPanel and UniformGrid, and the decorators Border and Viewbox.
(() => {
  'use strict';
  const X = (window.xamlNS = window.xamlNS || {});
  const V = X.values, R = X.reader, E = X.elements;
  const warn = (t) => (X.log ? X.log('warn', t) : console.warn(t));
  const INF = Infinity;
  const { XElement, clamp, px, asList, register } = E;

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

  // ---------------------------------------------------------------- decorators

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

  register('Panel', Panel);
  register('Grid', Grid);
  register('StackPanel VirtualizingStackPanel', StackPanel);
  register('Canvas', Canvas);
  register('DockPanel', DockPanel);
  register('WrapPanel', WrapPanel);
  register('UniformGrid', UniformGrid);
  register('Border', Border);
  register('Viewbox', Viewbox);

  Object.assign(E, { Panel, Grid, StackPanel, Canvas, DockPanel, WrapPanel, UniformGrid, Border, Viewbox, shareStars });
})();
