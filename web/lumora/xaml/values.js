// Conversions of XAML attribute texts into values, and of WPF brushes and
// geometries into CSS and SVG. The first module of the XAML translator.
(() => {
  'use strict';
  const X = (window.xamlNS = window.xamlNS || {});
  const V = {};

  const UNITS = { px: 1, in: 96, cm: 96 / 2.54, pt: 96 / 72 };
  function num(v, fallback = NaN) {
    if (typeof v === 'number') return v;
    if (v === true) return 1;
    if (v === false) return 0;
    if (v === null || v === undefined) return fallback;
    const t = String(v).trim();
    if (!t || /^(auto|nan)$/i.test(t)) return fallback;
    if (/^\+?infinity$/i.test(t)) return Infinity;
    if (/^-infinity$/i.test(t)) return -Infinity;
    const m = /^([-+]?(?:\d+\.?\d*|\.\d+)(?:e[-+]?\d+)?)\s*(px|in|cm|pt)?$/i.exec(t);
    if (!m) return fallback;
    return Number(m[1]) * (m[2] ? UNITS[m[2].toLowerCase()] : 1);
  }
  const bool = (v) => v === true || (typeof v === 'string' && v.trim().toLowerCase() === 'true');
  const enumOf = (v, fallback) => {
    if (v === null || v === undefined) return fallback;
    const t = String(v).trim().toLowerCase();
    return t || fallback;
  };
  const list = (v) => {
    if (Array.isArray(v)) return v.map((x) => num(x, 0));
    const t = String(v ?? '').trim();
    return t ? t.split(/\s*,\s*|\s+/).map((x) => { const n = num(x); return Number.isNaN(n) ? 0 : n; }) : [];
  };
  const nums = (v) => list(v);

  function thickness(v) {
    if (v && typeof v === 'object' && 'l' in v) return v;
    const n = nums(v);
    if (n.length === 1) return { l: n[0], t: n[0], r: n[0], b: n[0] };
    if (n.length === 2) return { l: n[0], t: n[1], r: n[0], b: n[1] };
    if (n.length === 4) return { l: n[0], t: n[1], r: n[2], b: n[3] };
    return { l: 0, t: 0, r: 0, b: 0 };
  }
  function cornerRadius(v) {
    if (v && typeof v === 'object' && 'tl' in v) return v;
    const n = nums(v);
    if (n.length === 1) return { tl: n[0], tr: n[0], br: n[0], bl: n[0] };
    if (n.length === 4) return { tl: n[0], tr: n[1], br: n[2], bl: n[3] };
    return { tl: 0, tr: 0, br: 0, bl: 0 };
  }
  function point(v) {
    if (v && typeof v === 'object' && 'x' in v) return v;
    const n = nums(v);
    return { x: n[0] || 0, y: n[1] || 0 };
  }
  function rect(v) {
    if (v && typeof v === 'object' && 'w' in v) return v;
    if (String(v ?? '').trim().toLowerCase() === 'empty') return { x: 0, y: 0, w: 0, h: 0 };
    const n = nums(v);
    return { x: n[0] || 0, y: n[1] || 0, w: n[2] || 0, h: n[3] || 0 };
  }
  function gridLength(v) {
    if (v && typeof v === 'object' && 'unit' in v) return v;
    const t = String(v ?? '').trim();
    if (!t || /^auto$/i.test(t)) return { unit: 'auto', value: 1 };
    const m = /^([-+]?[\d.]+)?\s*\*$/.exec(t);
    if (m) return { unit: 'star', value: m[1] === undefined ? 1 : Number(m[1]) };
    const n = num(t);
    return Number.isNaN(n) ? { unit: 'auto', value: 1 } : { unit: 'pixel', value: n };
  }

  // ---------------------------------------------------------------- times (seconds)

  const SPAN = /^\s*(-)?(?:(\d+)\.)?(\d+):(\d+)(?::(\d+(?:\.\d*)?))?\s*$/;
  function timeSpan(v) {
    if (typeof v === 'number') return v;
    const t = String(v ?? '').trim();
    if (!t) return 0;
    if (/^\d+$/.test(t)) return Number(t) * 86400;
    const m = SPAN.exec(t);
    if (!m) return 0;
    const s = (Number(m[2] || 0) * 86400) + Number(m[3]) * 3600 + Number(m[4]) * 60 + Number(m[5] || 0);
    return m[1] ? -s : s;
  }
  function duration(v) {
    const t = String(v ?? '').trim();
    if (!t || /^automatic$/i.test(t)) return 'automatic';
    if (/^forever$/i.test(t)) return 'forever';
    return timeSpan(t);
  }
  function repeatBehavior(v) {
    const t = String(v ?? '').trim();
    if (!t) return { count: 1 };
    if (/^forever$/i.test(t)) return { count: Infinity };
    const m = /^([\d.]+)x$/i.exec(t);
    if (m) return { count: Number(m[1]) };
    return { duration: timeSpan(t) };
  }
  function keyTime(v) {
    const t = String(v ?? '').trim();
    if (!t || /^uniform$/i.test(t)) return { uniform: true };
    if (/^paced$/i.test(t)) return { paced: true };
    const m = /^([\d.]+)\s*%$/.exec(t);
    if (m) return { percent: Number(m[1]) / 100 };
    return { time: timeSpan(t) };
  }

  // ---------------------------------------------------------------- colours

  const colourCache = new Map();
  let probe = null;
  function namedColour(name) {
    if (!probe) probe = document.createElement('canvas').getContext('2d');
    if (!probe) return null;
    probe.fillStyle = '#010203';
    probe.fillStyle = name;
    const f = probe.fillStyle;
    if (f === '#010203' && name.toLowerCase() !== '#010203') return null;
    const m = /^#([0-9a-f]{6})$/i.exec(f);
    if (m) { const n = parseInt(m[1], 16); return { r: n >> 16, g: (n >> 8) & 255, b: n & 255, a: 1 }; }
    const r = /rgba?\(([^)]+)\)/.exec(f);
    if (!r) return null;
    const p = r[1].split(',').map(Number);
    return { r: p[0], g: p[1], b: p[2], a: p[3] ?? 1 };
  }
  const toSrgb = (x) => Math.round(255 * Math.min(1, Math.max(0, x <= 0.0031308 ? 12.92 * x : 1.055 * x ** (1 / 2.4) - 0.055)));
  function parseColour(text) {
    const t = text.trim();
    let m = /^#([0-9a-f]+)$/i.exec(t);
    if (m) {
      let h = m[1];
      if (h.length === 3 || h.length === 4) h = h.split('').map((c) => c + c).join('');
      if (h.length === 6) h = 'ff' + h;
      if (h.length !== 8) return null;
      const n = (i) => parseInt(h.slice(i, i + 2), 16);
      return { r: n(2), g: n(4), b: n(6), a: n(0) / 255 };
    }
    m = /^sc#(.*)$/i.exec(t);
    if (m) {
      const p = m[1].split(/\s*,\s*|\s+/).filter(Boolean).map(Number);
      if (p.some(Number.isNaN) || (p.length !== 3 && p.length !== 4)) return null;
      const [a, r, g, b] = p.length === 4 ? p : [1, ...p];
      return { r: toSrgb(r), g: toSrgb(g), b: toSrgb(b), a: Math.min(1, Math.max(0, a)) };
    }
    if (/^[a-z]+$/i.test(t)) {
      if (/^transparent$/i.test(t)) return { r: 255, g: 255, b: 255, a: 0 };
      return namedColour(t);
    }
    return null;
  }
  function colour(v) {
    if (v && typeof v === 'object' && 'r' in v) return v;
    if (typeof v !== 'string') return null;
    if (colourCache.has(v)) return colourCache.get(v);
    const c = parseColour(v);
    colourCache.set(v, c);
    return c;
  }
  const dec = (x, n = 4) => String(Number(x.toFixed(n)));
  function colourCss(c, opacity = 1) {
    if (!c) return 'transparent';
    return `rgba(${c.r}, ${c.g}, ${c.b}, ${dec(c.a * opacity)})`;
  }

  // ---------------------------------------------------------------- URLs

  // An address that would run script, in any case, blanks and control characters ignored.
  const scriptUrl = (u) => /^(?:javascript|vbscript):/i.test(String(u ?? '').replace(/[\u0000-\u0020\u007f-\u009f]+/g, ''));
  function resolveUrl(u, base) {
    let t = String(u ?? '').trim().replace(/\\/g, '/').replace(/["']/g, '');
    if (!t || scriptUrl(t)) return '';
    if (/^(?:https?|data|blob):/i.test(t)) return t;
    t = t.replace(/^pack:\/\/(?:application|siteoforigin):,,,\/?/i, '');
    t = t.replace(/^\/?[^/;]*;component\//i, '');
    const abs = /^[a-z]:\//i.test(t) || t.startsWith('//');
    if (abs) t = t.slice(t.lastIndexOf('/') + 1);
    const enc = t.split('/').map((s) => encodeURIComponent(decodeSafe(s))).join('/');
    try { return new URL(enc, base || document.baseURI).href; } catch (e) { return ''; }
  }
  function decodeSafe(s) { try { return decodeURIComponent(s); } catch (e) { return s; } }
  const cssUrl = (u) => (u && !scriptUrl(u) ? `url(${JSON.stringify(u)})` : 'none');

  // ---------------------------------------------------------------- brushes

  const P = (b, name) => (b && b.props ? b.props[name] : undefined);
  const stopsOf = (b) => {
    const s = P(b, 'GradientStops');
    const arr = (Array.isArray(s) ? s : s && s.items ? s.items : []).filter((x) => x && x.props);
    return arr.map((x) => ({ c: colour(x.props.Color), o: num(x.props.Offset, 0) })).sort((a, b2) => a.o - b2.o);
  };
  function brushColour(b) {
    if (!b) return null;
    if (typeof b === 'string') return colour(b);
    if (b.type === 'SolidColorBrush') return colour(P(b, 'Color'));
    if (/GradientBrush$/.test(b.type)) { const s = stopsOf(b); return s.length ? s[0].c : null; }
    return null;
  }
  const brushOpacity = (b) => (b && typeof b === 'object' ? num(P(b, 'Opacity'), 1) : 1);
  const pos = (x) => dec(x, 4) + '%';

  // box width w, height h; opts.base for ImageBrush sources
  function brushCss(b, w, h, opts = {}) {
    if (b === null || b === undefined) return null;
    if (typeof b === 'string') return { color: colourCss(colour(b)), solid: true };
    const op = brushOpacity(b) * (opts.opacity ?? 1);
    switch (b.type) {
      case 'SolidColorBrush': return { color: colourCss(colour(P(b, 'Color')), op), solid: true };
      case 'LinearGradientBrush': return { image: linearCss(b, w, h, op) };
      case 'RadialGradientBrush': return { image: radialCss(b, w, h, op) };
      case 'ImageBrush': {
        const url = resolveUrl(P(b, 'ImageSource'), opts.base);
        const st = enumOf(P(b, 'Stretch'), 'fill');
        const ax = enumOf(P(b, 'AlignmentX'), 'center');
        const ay = enumOf(P(b, 'AlignmentY'), 'center');
        return {
          image: cssUrl(url),
          size: { fill: '100% 100%', uniform: 'contain', uniformtofill: 'cover', none: 'auto' }[st] || '100% 100%',
          position: `${ax === 'left' ? '0%' : ax === 'right' ? '100%' : '50%'} ${ay === 'top' ? '0%' : ay === 'bottom' ? '100%' : '50%'}`,
          opacity: op,
        };
      }
      default: return null;
    }
  }
  function stopList(stops, op, at) {
    if (!stops.length) return 'transparent 0%, transparent 100%';
    const s = stops.length === 1 ? [stops[0], { ...stops[0], o: 1 }] : stops;
    return s.map((x) => `${colourCss(x.c, op)} ${at(x.o)}`).join(', ');
  }
  function linearCss(b, w, h, op) {
    const abs = enumOf(P(b, 'MappingMode'), 'relativetobox') === 'absolute';
    const p0 = point(P(b, 'StartPoint') ?? '0,0');
    const p1 = point(P(b, 'EndPoint') ?? '1,1');
    w = w || 1; h = h || 1;
    // Pixel positions of the ends, and the gradient vector in pixel space.
    const sx = abs ? 1 : w, sy = abs ? 1 : h;
    let tx = 0, ty = 0;
    const rt = P(b, 'RelativeTransform');
    if (rt && rt.type === 'TranslateTransform') { tx = num(rt.props.X, 0) * w; ty = num(rt.props.Y, 0) * h; }
    const P0 = { x: p0.x * sx + tx, y: p0.y * sy + ty };
    const dx = (p1.x - p0.x), dy = (p1.y - p0.y);
    // value(p) = (p - P0) . g, with g the relative difference scaled per axis, over |P1-P0|^2.
    const len2 = dx * dx + dy * dy || 1;
    const gx = (abs ? dx : dx / w) / len2, gy = (abs ? dy : dy / h) / len2;
    const gl = Math.hypot(gx, gy) || 1;
    const ex = gx / gl, ey = gy / gl;
    let angle = (Math.atan2(ex, -ey) * 180) / Math.PI;
    if (angle < 0) angle += 360;
    const L = Math.abs(w * ex) + Math.abs(h * ey);
    const start = { x: w / 2 - (ex * L) / 2, y: h / 2 - (ey * L) / 2 };
    const v0 = (start.x - P0.x) * gx + (start.y - P0.y) * gy;
    const A = 100 / (gl * L), B = -A * v0;
    return `linear-gradient(${dec(angle)}deg, ${stopList(stopsOf(b), op, (o) => pos(A * o + B))})`;
  }
  function radialCss(b, w, h, op) {
    const abs = enumOf(P(b, 'MappingMode'), 'relativetobox') === 'absolute';
    const c = point(P(b, 'Center') ?? '0.5,0.5');
    const rx = Math.max(0.001, num(P(b, 'RadiusX'), 0.5) * (abs ? 1 : w));
    const ry = Math.max(0.001, num(P(b, 'RadiusY'), 0.5) * (abs ? 1 : h));
    const cx = abs ? c.x : c.x * w, cy = abs ? c.y : c.y * h;
    return `radial-gradient(${dec(rx)}px ${dec(ry)}px at ${dec(cx)}px ${dec(cy)}px, ${stopList(stopsOf(b), op, (o) => pos(o * 100))})`;
  }

  // ---------------------------------------------------------------- geometries

  const pt = (p) => `${dec(p.x)} ${dec(p.y)}`;
  function pathMarkup(text) {
    let t = String(text ?? '').trim();
    let fillRule = 'evenodd';
    const m = /^F\s*([01])/i.exec(t);
    if (m) { fillRule = m[1] === '1' ? 'nonzero' : 'evenodd'; t = t.slice(m[0].length); }
    const d = t.replace(/,/g, ' ').replace(/([A-Za-z])/g, ' $1 ').replace(/\s+/g, ' ').trim();
    return { d, fillRule };
  }
  function geometry(g) {
    if (g === null || g === undefined) return null;
    if (typeof g === 'string') return pathMarkup(g);
    const p = g.props || {};
    switch (g.type) {
      case 'RectangleGeometry': {
        const r = rect(p.Rect);
        let rx = num(p.RadiusX, 0), ry = num(p.RadiusY, 0);
        let d;
        if (rx > 0 && ry > 0) {
          rx = Math.min(rx, r.w / 2); ry = Math.min(ry, r.h / 2);
          d = `M ${dec(r.x + rx)} ${dec(r.y)} L ${dec(r.x + r.w - rx)} ${dec(r.y)} A ${dec(rx)} ${dec(ry)} 0 0 1 ${dec(r.x + r.w)} ${dec(r.y + ry)} ` +
            `L ${dec(r.x + r.w)} ${dec(r.y + r.h - ry)} A ${dec(rx)} ${dec(ry)} 0 0 1 ${dec(r.x + r.w - rx)} ${dec(r.y + r.h)} ` +
            `L ${dec(r.x + rx)} ${dec(r.y + r.h)} A ${dec(rx)} ${dec(ry)} 0 0 1 ${dec(r.x)} ${dec(r.y + r.h - ry)} ` +
            `L ${dec(r.x)} ${dec(r.y + ry)} A ${dec(rx)} ${dec(ry)} 0 0 1 ${dec(r.x + rx)} ${dec(r.y)} Z`;
        } else {
          d = `M ${dec(r.x)} ${dec(r.y)} L ${dec(r.x + r.w)} ${dec(r.y)} L ${dec(r.x + r.w)} ${dec(r.y + r.h)} L ${dec(r.x)} ${dec(r.y + r.h)} Z`;
        }
        return { d, fillRule: 'evenodd', rect: r, rx, ry };
      }
      case 'EllipseGeometry': {
        const c = point(p.Center); const rx = num(p.RadiusX, 0), ry = num(p.RadiusY, 0);
        return { d: `M ${dec(c.x - rx)} ${dec(c.y)} A ${dec(rx)} ${dec(ry)} 0 1 0 ${dec(c.x + rx)} ${dec(c.y)} A ${dec(rx)} ${dec(ry)} 0 1 0 ${dec(c.x - rx)} ${dec(c.y)} Z`, fillRule: 'evenodd' };
      }
      case 'LineGeometry': return { d: `M ${pt(point(p.StartPoint))} L ${pt(point(p.EndPoint))}`, fillRule: 'evenodd' };
      case 'StreamGeometry': return pathMarkup(p.Figures ?? g.text ?? '');
      case 'GeometryGroup': {
        const kids = (p.Children || g.items || []).map(geometry).filter(Boolean);
        return { d: kids.map((k) => k.d).join(' '), fillRule: enumOf(p.FillRule, 'evenodd') === 'nonzero' ? 'nonzero' : 'evenodd' };
      }
      case 'PathGeometry': {
        const fr = enumOf(p.FillRule, 'evenodd') === 'nonzero' ? 'nonzero' : 'evenodd';
        const figs = p.Figures;
        if (typeof figs === 'string') return { ...pathMarkup(figs), fillRule: fr };
        const parts = [];
        for (const f of Array.isArray(figs) ? figs : figs ? [figs] : []) {
          if (!f || !f.props) continue;
          parts.push('M ' + pt(point(f.props.StartPoint)));
          const segs = f.props.Segments;
          for (const s of Array.isArray(segs) ? segs : segs ? [segs] : []) {
            const sp = (s && s.props) || {};
            const pts = (k) => { const n = list(sp[k]); const out = []; for (let i = 0; i + 1 < n.length; i += 2) out.push(`${dec(n[i])} ${dec(n[i + 1])}`); return out.join(' '); };
            switch (s.type) {
              case 'LineSegment': parts.push('L ' + pt(point(sp.Point))); break;
              case 'PolyLineSegment': parts.push('L ' + pts('Points')); break;
              case 'BezierSegment': parts.push(`C ${pt(point(sp.Point1))} ${pt(point(sp.Point2))} ${pt(point(sp.Point3))}`); break;
              case 'PolyBezierSegment': parts.push('C ' + pts('Points')); break;
              case 'QuadraticBezierSegment': parts.push(`Q ${pt(point(sp.Point1))} ${pt(point(sp.Point2))}`); break;
              case 'PolyQuadraticBezierSegment': parts.push('Q ' + pts('Points')); break;
              case 'ArcSegment': {
                const sz = point(sp.Size);
                parts.push(`A ${dec(sz.x)} ${dec(sz.y)} ${dec(num(sp.RotationAngle, 0))} ${bool(sp.IsLargeArc) ? 1 : 0} ${enumOf(sp.SweepDirection, '') === 'clockwise' ? 1 : 0} ${pt(point(sp.Point))}`);
                break;
              }
              default: break;
            }
          }
          if (bool(f.props.IsClosed)) parts.push('Z');
        }
        return { d: parts.join(' '), fillRule: fr };
      }
      default: return null;
    }
  }

  // ---------------------------------------------------------------- easing

  function expo(t, k) { return k === 0 ? t : (Math.exp(k * t) - 1) / (Math.exp(k) - 1); }
  function bounce(t, n, b) {
    const pow = b ** n;
    const units = (1 - pow) / (1 - b) + pow / 2;
    const u = t * units;
    const i = Math.floor(Math.log(-u * (1 - b) + 1) / Math.log(b));
    const start = (1 - b ** i) / ((1 - b) * units);
    const end = (1 - b ** (i + 1)) / ((1 - b) * units);
    const mid = (start + end) / 2, radius = mid - start;
    return (-((1 / b) ** (n - i)) / (radius * radius)) * (t - mid - radius) * (t - mid + radius);
  }
  function easeIn(type, p) {
    const g = (k, d) => { const n = num(p[k], d); return Number.isNaN(n) ? d : n; };
    switch (type) {
      case 'QuadraticEase': return (t) => t ** 2;
      case 'CubicEase': return (t) => t ** 3;
      case 'QuarticEase': return (t) => t ** 4;
      case 'QuinticEase': return (t) => t ** 5;
      case 'PowerEase': { const k = Math.max(0, g('Power', 2)); return (t) => t ** k; }
      case 'SineEase': return (t) => 1 - Math.sin((Math.PI / 2) * (1 - t));
      case 'CircleEase': return (t) => { const c = Math.min(1, Math.max(0, t)); return 1 - Math.sqrt(1 - c * c); };
      case 'ExponentialEase': { const k = g('Exponent', 2); return (t) => expo(t, k); }
      case 'BackEase': { const a = Math.max(0, g('Amplitude', 1)); return (t) => t ** 3 - t * a * Math.sin(Math.PI * t); }
      case 'ElasticEase': {
        const o = Math.max(0, g('Oscillations', 3)), s = Math.max(0, g('Springiness', 3));
        return (t) => expo(t, s) * Math.sin((2 * Math.PI * o + Math.PI / 2) * t);
      }
      case 'BounceEase': {
        const n = Math.max(0, g('Bounces', 3)); let b = g('Bounciness', 2); if (b <= 1) b = 1.001;
        return (t) => bounce(t, n, b);
      }
      default: return null;
    }
  }
  // An easing function object {type, props} as a function of progress.
  function easing(e) {
    if (!e || typeof e !== 'object') return null;
    const f = easeIn(e.type, e.props || {});
    if (!f) return null;
    const mode = enumOf((e.props || {}).EasingMode, 'easeout');
    if (mode === 'easein') return f;
    if (mode === 'easeinout') return (t) => (t < 0.5 ? f(2 * t) / 2 : (1 - f(2 * (1 - t))) / 2 + 0.5);
    return (t) => 1 - f(1 - t);
  }
  function keySpline(text) {
    const n = list(text);
    if (n.length < 4) return null;
    const [x1, y1, x2, y2] = n;
    const bz = (a, b2, s) => 3 * a * s * (1 - s) ** 2 + 3 * b2 * s * s * (1 - s) + s ** 3;
    return (x) => {
      let lo = 0, hi = 1;
      for (let i = 0; i < 30; i++) { const mid = (lo + hi) / 2; if (bz(x1, x2, mid) < x) lo = mid; else hi = mid; }
      return bz(y1, y2, (lo + hi) / 2);
    };
  }

  // ---------------------------------------------------------------- markup extensions

  function parseExtension(text) {
    const s = String(text);
    let i = 0;
    function fail(kind) { throw new Error(`${kind} markup extension ${s}`); }
    function ws() { while (i < s.length && /\s/.test(s[i])) i++; }
    function ext() {
      if (s[i] !== '{') fail('invalid');
      i++;
      ws();
      const m = /^[A-Za-z0-9:._]+/.exec(s.slice(i));
      if (!m) { if (i >= s.length) fail('unterminated'); fail('invalid'); }
      i += m[0].length;
      const name = m[0].replace(/^x:/, '').replace(/Extension$/, '');
      const out = { ext: name, positional: [], named: {} };
      for (;;) {
        ws();
        if (i >= s.length) fail('unterminated');
        if (s[i] === '}') { i++; return out; }
        if (s[i] === ',') { i++; continue; }
        const start = i;
        let value = item(true);
        ws();
        if (s[i] === '=' && typeof value === 'string' && i > start) {
          i++; ws();
          out.named[value] = item(false);
        } else out.positional.push(value);
      }
    }
    function item(key) {
      if (s[i] === '{' && s[i + 1] === '}') {
        let j = i, depth = 0;
        while (j < s.length) {
          const c = s[j];
          if (c === '{') depth++;
          else if (c === '}') { if (depth === 0) break; depth--; }
          else if (c === ',' && depth === 0) break;
          j++;
        }
        const v = s.slice(i, j); i = j; return v;
      }
      if (s[i] === '{') return ext();
      if (s[i] === '"' || s[i] === "'") {
        const q = s[i++]; let v = '';
        while (i < s.length && s[i] !== q) { if (s[i] === '\\' && i + 1 < s.length) i++; v += s[i++]; }
        if (i >= s.length) fail('unterminated');
        i++;
        return v;
      }
      let v = '', depth = 0;
      while (i < s.length) {
        const c = s[i];
        if (c === '\\' && i + 1 < s.length) { v += s[i + 1]; i += 2; continue; }
        if (c === '{') depth++;
        else if (c === '}') { if (depth === 0) break; depth--; }
        else if (depth === 0 && (c === ',' || (c === '=' && key))) break;
        v += c; i++;
      }
      if (i >= s.length) fail('unterminated');
      return v.trim();
    }
    const r = ext();
    return r;
  }
  const isExtension = (t) => typeof t === 'string' && t.startsWith('{') && !t.startsWith('{}');


  // ---------------------------------------------------------------- StringFormat

  // Rounding half away from zero on the value's shortest decimal form, as .NET does.
  function roundTo(x, d) {
    const a = Number(Math.abs(x).toPrecision(15));
    const r = Number(Math.round(Number(a + 'e' + d)) + 'e-' + d);
    return x < 0 ? -r : r;
  }
  const group = (digits) => digits.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  function fixed(x, d, grouped) {
    const r = roundTo(x, d);
    let [i, f] = Math.abs(r).toFixed(d).split('.');
    if (grouped) i = group(i);
    return (r < 0 ? "-" : "") + i + (f ? "." + f : "");
  }
  // Mantissa and exponent of x rounded to n significant digits.
  function scientific(x, n) {
    if (x === 0) return { mant: 0, exp: 0 };
    let exp = Math.floor(Math.log10(Math.abs(x)));
    let mant = roundTo(x / 10 ** exp, n - 1);
    if (Math.abs(mant) >= 10) { exp += 1; mant = roundTo(x / 10 ** exp, n - 1); }
    return { mant, exp };
  }
  function standardNumber(x, f) {
    const m = /^([NnFfDdPpXxEeCcGg])(\d{0,2})$/.exec(f);
    if (!m) return null;
    const p = m[2] === '' ? null : Number(m[2]);
    switch (m[1].toUpperCase()) {
      case 'N': return fixed(x, p ?? 2, true);
      case 'F': return fixed(x, p ?? 2, false);
      case 'D': {
        if (!Number.isInteger(x)) return null;
        return (x < 0 ? '-' : '') + String(Math.abs(x)).padStart(p ?? 0, '0');
      }
      case 'P': return fixed(x * 100, p ?? 2, true) + ' %';
      case 'X': {
        if (!Number.isInteger(x)) return null;
        const h = (x < 0 ? (BigInt(x) & 0xffffffffn) : BigInt(x)).toString(16).padStart(p ?? 0, '0');
        return m[1] === 'X' ? h.toUpperCase() : h;
      }
      case 'E': {
        const { mant, exp } = scientific(x, (p ?? 6) + 1);
        return mant.toFixed(p ?? 6) + (m[1] === 'E' ? 'E' : 'e') + (exp < 0 ? '-' : '+') + String(Math.abs(exp)).padStart(3, '0');
      }
      case 'C': { const t = fixed(Math.abs(x), p ?? 2, true); return (roundTo(x, p ?? 2) < 0 ? '-' : '') + '\u20ac' + t; }
      case 'G': {
        if (!p || x === 0) return String(x);
        const { mant, exp } = scientific(x, p);
        if (exp > -5 && exp < p) return String(Number(roundTo(x, Math.max(0, p - 1 - exp)).toFixed(Math.max(0, p - 1 - exp))));
        return String(Number(mant.toFixed(p - 1))) + 'E' + (exp < 0 ? '-' : '+') + String(Math.abs(exp)).padStart(2, '0');
      }
      default: return null;
    }
  }
  // Splits a custom format into pieces: {lit} texts and the pattern characters.
  function splitSections(f) {
    const out = [''];
    for (let i = 0; i < f.length; i++) {
      const c = f[i];
      if (c === '\\' && i + 1 < f.length) { out[out.length - 1] += c + f[++i]; continue; }
      if (c === '"' || c === "'") {
        const j = f.indexOf(c, i + 1);
        const end = j < 0 ? f.length : j;
        out[out.length - 1] += f.slice(i, end + 1); i = end; continue;
      }
      if (c === ';') { out.push(''); continue; }
      out[out.length - 1] += c;
    }
    return out;
  }
  // Pieces of one section: literal text and the pattern, with whether % was unquoted.
  function sectionParts(sec) {
    let before = '', after = '', pattern = null, percent = false, cur = '';
    const flushLit = (t) => { if (pattern === null) before += t; else after += t; };
    for (let i = 0; i < sec.length; i++) {
      const c = sec[i];
      if (c === '\\' && i + 1 < sec.length) { flushLit(sec[++i]); continue; }
      if (c === '"' || c === "'") {
        const j = sec.indexOf(c, i + 1);
        const end = j < 0 ? sec.length : j;
        flushLit(sec.slice(i + 1, end)); i = end; continue;
      }
      if (pattern === null && /[0#,.]/.test(c) && (c !== ',' || cur) && (c !== '.' || /[0#]/.test(sec[i + 1] || ''))) {
        let j = i;
        while (j < sec.length && /[0#,]/.test(sec[j])) j++;
        if (sec[j] === '.') { j++; while (j < sec.length && /[0#]/.test(sec[j])) j++; }
        pattern = sec.slice(i, j); i = j - 1; continue;
      }
      if (c === '%') percent = true;
      cur += c;
      flushLit(c);
    }
    return { before, after, pattern, percent };
  }
  // Digits of |x| by one section's pattern, or null for a section without one.
  function patternDigits(ax, p) {
    if (p.pattern === null) return null;
    if (p.percent) ax *= 100;
    const [ip, fp = ''] = p.pattern.split('.');
    const decimals = fp.length, minDecimals = (fp.match(/0/g) || []).length;
    const minInt = (ip.match(/0/g) || []).length;
    const r = roundTo(ax, decimals);
    let [i, fr = ''] = r.toFixed(decimals).split('.');
    while (fr.length > minDecimals && fr.endsWith('0')) fr = fr.slice(0, -1);
    i = i.replace(/^0+/, '').padStart(minInt, '0');
    if (ip.includes(',') && i) i = group(i);
    let digits = i + (fr ? '.' + fr : '');
    if (!digits) digits = minInt ? '0' : '';
    return { digits, zero: r === 0 };
  }
  function customNumber(x, f) {
    const secs = splitSections(f).map(sectionParts);
    const hasNeg = secs.length > 1 && secs[1].pattern !== null || (secs.length > 1 && splitSections(f)[1] !== '');
    let sec = x < 0 && hasNeg ? secs[1] : secs[0];
    let d = patternDigits(Math.abs(x), sec);
    // A value that rounds to zero takes the zero section, else the positive one without a sign.
    if (d && d.zero) {
      if (secs.length > 2) { sec = secs[2]; d = patternDigits(0, sec); }
      else if (sec !== secs[0]) { sec = secs[0]; d = patternDigits(0, sec); }
      if (!d) return sec.before + sec.after;
      return sec.before + d.digits + sec.after;
    }
    if (!d) return sec.before + sec.after;
    const text = sec.before + d.digits + sec.after;
    return x < 0 && !hasNeg ? '-' + text : text;
  }
  function formatNumber(x, f) {
    if (typeof x !== 'number' || Number.isNaN(x)) return '';
    if (!f) return String(x);
    const s = standardNumber(x, f);
    if (s !== null) return s;
    return customNumber(x, f);
  }

  const DAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
  const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December'];
  const DATE_STD = { d: 'MM/dd/yyyy', D: 'dddd, dd MMMM yyyy', t: 'HH:mm', T: 'HH:mm:ss', g: 'MM/dd/yyyy HH:mm', G: 'MM/dd/yyyy HH:mm:ss', s: "yyyy-MM-dd'T'HH:mm:ss" };
  const pad = (n, w) => String(n).padStart(w, '0');
  // Walks a custom pattern: letters runs go to fn(letter, count), the rest is literal.
  function walkPattern(f, letters, fn) {
    let out = '';
    for (let i = 0; i < f.length; i++) {
      const c = f[i];
      if (c === '\\' && i + 1 < f.length) { out += f[++i]; continue; }
      if (c === '"' || c === "'") {
        const j = f.indexOf(c, i + 1);
        const end = j < 0 ? f.length : j;
        out += f.slice(i + 1, end); i = end; continue;
      }
      if (letters.includes(c)) {
        let j = i; while (f[j] === c) j++;
        out += fn(c, j - i); i = j - 1; continue;
      }
      out += c;
    }
    return out;
  }
  function formatDate(d, f) {
    if (!(d instanceof Date) || Number.isNaN(d.getTime())) return '';
    const p = !f ? DATE_STD.G : f.length === 1 && DATE_STD[f] ? DATE_STD[f] : f;
    return walkPattern(p, 'dMyHhmsft', (c, n) => {
      switch (c) {
        case 'd': return n >= 4 ? DAYS[d.getDay()] : n === 3 ? DAYS[d.getDay()].slice(0, 3) : pad(d.getDate(), n);
        case 'M': return n >= 4 ? MONTHS[d.getMonth()] : n === 3 ? MONTHS[d.getMonth()].slice(0, 3) : pad(d.getMonth() + 1, n);
        case 'y': return n <= 2 ? pad(d.getFullYear() % 100, n) : pad(d.getFullYear(), n);
        case 'H': return pad(d.getHours(), Math.min(n, 2));
        case 'h': return pad(d.getHours() % 12 || 12, Math.min(n, 2));
        case 'm': return pad(d.getMinutes(), Math.min(n, 2));
        case 's': return pad(d.getSeconds(), Math.min(n, 2));
        case 'f': return pad(d.getMilliseconds(), 3).slice(0, Math.min(n, 3)).padEnd(n, '0');
        case 't': return (d.getHours() < 12 ? 'AM' : 'PM').slice(0, n >= 2 ? 2 : 1);
        default: return '';
      }
    });
  }
  function formatTimeSpan(sec, f) {
    const neg = sec < 0;
    const totalMs = Math.round(Math.abs(sec) * 1000);
    const ms = totalMs % 1000, s = Math.floor(totalMs / 1000) % 60, m = Math.floor(totalMs / 60000) % 60;
    const h = Math.floor(totalMs / 3600000) % 24, days = Math.floor(totalMs / 86400000);
    if (!f || f === 'c' || f === 'g' || f === 'G') {
      return (neg ? '-' : '') + (days ? days + '.' : '') + `${pad(h, 2)}:${pad(m, 2)}:${pad(s, 2)}` + (ms ? '.' + pad(ms, 3) + '0000' : '');
    }
    return (neg ? '-' : '') + walkPattern(f, 'dhmsfF', (c, n) => {
      switch (c) {
        case 'd': return pad(days, n);
        case 'h': return pad(h, n);
        case 'm': return pad(m, n);
        case 's': return pad(s, n);
        case 'F': return pad(ms, 3).slice(0, Math.min(n, 3)).replace(/0+$/, '');
        default: return pad(ms, 3).slice(0, Math.min(n, 3)).padEnd(n, '0');
      }
    });
  }
  const DATE_TEXT = /^\d{4}-\d{2}-\d{2}/;
  const SPAN_TEXT = /^\s*-?(?:\d+\.)?\d+:\d+(?::\d+(?:\.\d+)?)?\s*$/;
  function formatOne(v, f) {
    if (!f) return valueText(v);
    if (v instanceof Date) return formatDate(v, f);
    if (typeof v === 'number') return formatNumber(v, f);
    if (typeof v === 'string') {
      const t = v.trim();
      if (t && Number.isFinite(Number(t))) return formatNumber(Number(t), f);
      if (DATE_TEXT.test(t)) return formatDate(new Date(t.length === 10 ? t + 'T00:00:00' : t), f);
      if (SPAN_TEXT.test(t)) return formatTimeSpan(timeSpan(t), f);
    }
    return valueText(v);
  }
  // A StringFormat, composite ("Lap {0}") or applied to the value directly.
  function format(value, f) {
    if (f === null || f === undefined || f === '') return valueText(value);
    let fs = String(f);
    if (fs.startsWith('{}')) fs = fs.slice(2);
    if (!/\{\d/.test(fs)) return formatOne(value, fs);
    const items = Array.isArray(value) ? value : [value];
    let out = '';
    for (let i = 0; i < fs.length; i++) {
      const c = fs[i];
      if ((c === '{' || c === '}') && fs[i + 1] === c) { out += c; i++; continue; }
      if (c === '{') {
        const end = fs.indexOf('}', i);
        if (end < 0) { out += fs.slice(i); break; }
        const m = /^(\d+)\s*(?:,\s*(-?\d+))?\s*(?::(.*))?$/s.exec(fs.slice(i + 1, end));
        if (m) {
          const v = Array.isArray(value) ? items[Number(m[1])] : value;
          let t = formatOne(v, m[3] || '');
          const al = Number(m[2] || 0);
          if (al > 0) t = t.padStart(al); else if (al < 0) t = t.padEnd(-al);
          out += t;
        }
        i = end; continue;
      }
      out += c;
    }
    return out;
  }
  function valueText(v) {
    if (v === null || v === undefined) return '';
    if (v === true) return 'True';
    if (v === false) return 'False';
    if (Array.isArray(v)) return '(Collection)';
    if (v instanceof Date) return formatDate(v, '');
    if (typeof v === 'object') { try { return JSON.stringify(v); } catch (e) { return String(v); } }
    return String(v);
  }

  X.values = V;
  Object.assign(V, {
    num, bool, enumOf, list, thickness, cornerRadius, point, rect, gridLength, timeSpan, duration, repeatBehavior,
    keyTime, colour, colourCss, brushCss, brushColour, brushOpacity, geometry, pathMarkup, easing, keySpline,
    parseExtension, isExtension, resolveUrl, scriptUrl, cssUrl, dec,
    format, formatNumber, formatDate, formatTimeSpan, valueText,
  });
})();
