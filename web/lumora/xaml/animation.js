// WPF storyboards as Web Animations of the page, so the runtime waits for
// them and the preview jumps to their end as for any CSS animation. Values
// the browser cannot draw itself are animated on registered custom properties
// and read back every frame into the elements.
(() => {
  'use strict';
  const X = (window.xamlNS = window.xamlNS || {});
  const V = X.values, R = X.reader, E = X.elements;
  const warn = (t) => (X.log ? X.log('warn', t) : console.warn(t));
  const lc = (s) => String(s ?? '').toLowerCase();
  const SAMPLES_PER_SECOND = 120;
  const MAX_SAMPLES = 7200;
  const asList = (v) => (Array.isArray(v) ? v : v && typeof v === 'object' && Array.isArray(v.items) && v.items.length ? v.items : v === undefined || v === null ? [] : [v]);

  // ---------------------------------------------------------------- paths

  const KEEP_OWNERS = new Set(['Canvas', 'Grid', 'Panel', 'DockPanel']);
  function normalizePath(path) {
    const out = [];
    const re = /\(([^)]*)\)|\[([^\]]*)\]|([^.[(]+)/g;
    let m;
    while ((m = re.exec(String(path ?? '')))) {
      if (m[2] !== undefined) { if (out.length) out[out.length - 1] += `[${m[2].trim()}]`; continue; }
      const part = (m[1] ?? m[3]).trim();
      if (!part) continue;
      const dot = part.indexOf('.');
      if (m[1] !== undefined && dot > 0) {
        const owner = part.slice(0, dot);
        out.push(KEEP_OWNERS.has(owner) ? part : part.slice(dot + 1));
      } else out.push(part);
    }
    // An attached property written without parentheses: Canvas.Left.
    if (out.length === 2 && KEEP_OWNERS.has(out[0])) return out.join('.');
    return out.join('.');
  }
  const ATTACHED = /^(Canvas|Grid|Panel|DockPanel)\.[A-Za-z]+$/;
  const BRUSHES = new Set(['Background', 'Foreground', 'OpacityMask', 'Fill', 'Stroke', 'BorderBrush']);
  const TRANSFORM_FIELDS = new Set(['X', 'Y', 'ScaleX', 'ScaleY', 'Angle', 'AngleX', 'AngleY', 'CenterX', 'CenterY', 'TranslateX', 'TranslateY', 'Rotation']);
  // Values inside the element's objects (transforms, brushes, clips).
  function objectPath(key) {
    const parts = key.split('.');
    const head = parts[0];
    if (head === 'RenderTransform' || head === 'LayoutTransform') return TRANSFORM_FIELDS.has(parts[parts.length - 1].replace(/\[.*$/, ''));
    if (BRUSHES.has(head)) return /^(Color|GradientStops\[\d+\]\.(Offset|Color)|RelativeTransform\.[XY])$/.test(parts.slice(1).join('.'));
    return key === 'Clip.Rect';
  }

  // ---------------------------------------------------------------- value kinds

  function kindOf(type) {
    const t = String(type).replace(/Animation(UsingKeyFrames)?$/, '');
    if (/^(Double|Int32|Int16|Int64|Single|Decimal|Byte)$/.test(t)) return 'number';
    if (t === 'Color') return 'colour';
    if (t === 'Point') return 'point';
    if (t === 'Thickness') return 'thickness';
    if (t === 'Rect') return 'rect';
    if (t === 'Size') return 'size';
    return 'discrete';
  }
  const FIELDS = { number: [''], colour: [''], point: ['x', 'y'], thickness: ['l', 't', 'r', 'b'], rect: ['x', 'y', 'w', 'h'], size: ['w', 'h'], discrete: [''] };
  function parse(kind, v) {
    if (v === null || v === undefined || v === '') return null;
    switch (kind) {
      case 'number': { const n = V.num(v, NaN); return Number.isNaN(n) ? null : [n]; }
      case 'colour': { const c = V.colour(typeof v === 'object' && v.props ? v.props.Color : v); return c ? [c.r, c.g, c.b, c.a] : null; }
      case 'point': { const p = V.point(v); return [p.x, p.y]; }
      case 'thickness': { const t = V.thickness(typeof v === 'number' ? String(v) : v); return [t.l, t.t, t.r, t.b]; }
      case 'rect': { const r = V.rect(v); return [r.x, r.y, r.w, r.h]; }
      case 'size': { const n = V.list(typeof v === 'object' ? `${v.w},${v.h}` : v); return [n[0] || 0, n[1] || 0]; }
      default: return [v];
    }
  }
  // A colour as the keyframes and the colour property hold it.
  const colourText = (f) => V.colourCss({ r: Math.round(f[0]), g: Math.round(f[1]), b: Math.round(f[2]), a: f[3] });
  // The computed value of a colour property: rgb() or rgba() with numbers.
  function computedColour(text) {
    const m = /^rgba?\(\s*([-\d.]+)[,\s]+([-\d.]+)[,\s]+([-\d.]+)(?:\s*[,/]\s*([-\d.]+))?\s*\)$/.exec(String(text).trim());
    return m ? [Number(m[1]), Number(m[2]), Number(m[3]), m[4] === undefined ? 1 : Number(m[4])] : null;
  }
  function unparse(kind, f) {
    switch (kind) {
      case 'number': return f[0];
      case 'colour': return { r: Math.round(f[0]), g: Math.round(f[1]), b: Math.round(f[2]), a: f[3] };
      case 'point': return { x: f[0], y: f[1] };
      case 'thickness': return `${f[0]},${f[1]},${f[2]},${f[3]}`;
      case 'rect': return { x: f[0], y: f[1], w: f[2], h: f[3] };
      case 'size': return `${f[0]},${f[1]}`;
      default: return f[0];
    }
  }
  const lerp = (a, b, t) => a.map((x, i) => x + (b[i] - x) * t);
  const zero = (kind) => (kind === 'colour' ? [0, 0, 0, 0] : FIELDS[kind].map(() => 0));
  const add = (kind, a, b) => {
    const s = a.map((x, i) => x + b[i]);
    if (kind === 'colour') return s.map((x, i) => Math.min(i === 3 ? 1 : 255, x));
    return s;
  };

  // ---------------------------------------------------------------- custom properties

  const varNames = new Map();
  let serial = 0;
  const registered = new Set();
  function varFor(key) {
    if (!varNames.has(key)) varNames.set(key, `--xa${++serial}`);
    return varNames.get(key);
  }
  function register(name, kind) {
    if (registered.has(name)) return;
    registered.add(name);
    const colour = kind === 'colour';
    try {
      CSS.registerProperty({ name, syntax: colour ? '<color>' : '<number>', inherits: false, initialValue: colour ? 'transparent' : '0' });
    } catch (e) { /* registered before */ }
  }
  function propertiesFor(key, kind) {
    const base = varFor(kind === 'discrete' ? key + '#discrete' : key);
    const vars = FIELDS[kind].map((f) => (f ? `${base}-${f}` : base));
    vars.forEach((n) => register(n, kind));
    return vars;
  }

  // ---------------------------------------------------------------- channels

  // Where an animation goes, or null (with a warning) when it cannot.
  function channelFor(el, target, path, type) {
    let key = normalizePath(path);
    if (!key) return null;
    let owner = el;
    if (target && target.owner) { owner = target.owner; key = `${target.path}.${key}`; }
    const kind = kindOf(type);
    if (key === 'Opacity' && kind === 'number') return { el: owner, key, kind, out: 'opacity' };
    if (objectPath(key)) {
      const dot = key.indexOf('.');
      const head = key.slice(0, dot);
      if (BRUSHES.has(head)) return { el: owner, key, kind, out: 'brush', head, sub: key.slice(dot + 1) };
      return { el: owner, key, kind, out: 'object' };
    }
    if (key.includes('.') && !ATTACHED.test(key)) { warn(`animating ${key} is not supported`); return null; }
    return { el: owner, key, kind, out: 'pumped', vars: propertiesFor(key, kind), layout: E.LAYOUT_PROPS.has(key) };
  }
  // Walks to the object that holds a value of an object path: [holder, field].
  function objectSlot(el, key) {
    const parts = key.split('.');
    let o = el.raw(parts[0].replace(/\[.*$/, ''));
    const firstIdx = /\[(\d+)\]$/.exec(parts[0]);
    if (firstIdx) o = asList(o)[Number(firstIdx[1])];
    for (let i = 1; i < parts.length - 1 && o; i++) {
      const m = /^([^[]+)(?:\[(\d+)\])?$/.exec(parts[i]);
      if (!m || !o.props) return null;
      o = o.props[m[1]];
      if (m[2] !== undefined) o = asList(o)[Number(m[2])];
    }
    return o && o.props ? [o, parts[parts.length - 1]] : null;
  }

  // Brushes are not changed in place (a resource brush may paint other elements
  // too): an animated brush is a copy of the element's brush with the animated
  // fields, kept as the element's animated value of that property.
  const partRe = /^([^[]+)(?:\[(\d+)\])?$/;
  function fieldOf(brush, sub) {
    if (typeof brush === 'string') return sub === 'Color' ? brush : undefined;
    let o = brush;
    for (const part of sub.split('.')) {
      const m = partRe.exec(part);
      if (!m || !o || !o.props) return undefined;
      o = o.props[m[1]];
      if (m[2] !== undefined) o = asList(o)[Number(m[2])];
    }
    return o;
  }
  function withField(o, parts, v) {
    if (!parts.length) return v;
    if (typeof o === 'string' && parts.length === 1 && parts[0] === 'Color') return { type: 'SolidColorBrush', props: { Color: v } };
    const m = partRe.exec(parts[0]);
    if (!m || !o || !o.props) return undefined;
    let inner;
    if (m[2] !== undefined) {
      const list = asList(o.props[m[1]]).slice();
      const i = Number(m[2]);
      if (i >= list.length) return undefined;
      const item = withField(list[i], parts.slice(1), v);
      if (item === undefined) return undefined;
      list[i] = item;
      inner = list;
    } else {
      inner = withField(o.props[m[1]], parts.slice(1), v);
      if (inner === undefined) return undefined;
    }
    return { ...o, props: { ...o.props, [m[1]]: inner } };
  }
  // element -> Map(brush property -> Map(field path -> {value, base})): the
  // fields hold only while the element keeps the brush they were animated on
  // (a binding or a client that gives it another brush shows that one).
  const brushFields = new Map();
  function brushField(ch) {
    const m = brushFields.get(ch.el);
    const f = m && m.get(ch.head) && m.get(ch.head).get(ch.sub);
    return f && f.base === ch.base ? f.value : undefined;
  }
  function setBrushField(ch, value) {
    let m = brushFields.get(ch.el);
    if (!m) brushFields.set(ch.el, (m = new Map()));
    let fields = m.get(ch.head);
    if (!fields) m.set(ch.head, (fields = new Map()));
    if (value === undefined) fields.delete(ch.sub); else fields.set(ch.sub, { value, base: ch.base });
    applyBrush(ch.el, ch.head);
  }
  // The element's brush with its animated fields, or its own brush when none is left.
  function applyBrush(el, head) {
    const m = brushFields.get(el);
    const fields = m && m.get(head);
    const base = baseValue(el, head);
    let b = base;
    if (fields) {
      for (const [s, f] of fields) {
        const n = f.base === base ? withField(b, s.split('.'), f.value) : undefined;
        if (n === undefined) fields.delete(s); else b = n;
      }
      if (!fields.size) m.delete(head);
      if (!m.size) brushFields.delete(el);
    }
    if (b === base) { if (!el.animated.delete(head)) return; }
    else el.animated.set(head, b);
    el.invalidate(head);
    X.schedule && X.schedule('draw');
  }
  // After an update: animated brushes follow their element's brush.
  function refresh() {
    for (const [el, m] of Array.from(brushFields)) {
      if (!el.node.isConnected) { brushFields.delete(el); continue; }
      for (const [head, fields] of Array.from(m)) {
        const base = baseValue(el, head);
        if ([...fields.values()].some((f) => f.base !== base)) applyBrush(el, head);
      }
    }
  }

  const tables = new Map();
  function discreteIndex(ch, v) {
    let t = tables.get(ch.key);
    if (!t) tables.set(ch.key, (t = []));
    let i = t.findIndex((x) => Object.is(x, v));
    if (i < 0) { t.push(v); i = t.length - 1; }
    return i;
  }
  const discreteValue = (ch, i) => (tables.get(ch.key) || [])[Math.round(i)];

  // The value now, as fields: where a running animation left it, else the base.
  function current(ch) {
    const el = ch.el;
    if (ch.out === 'opacity') return [Number(getComputedStyle(el.node).opacity)];
    if (ch.out === 'object') { const s = objectSlot(el, ch.key); return (s && parse(ch.kind, s[0].props[s[1]])) || zero(ch.kind); }
    if (ch.out === 'brush') {
      const own = brushField(ch);
      const v = own !== undefined ? own : fieldOf(el.get(ch.head), ch.sub);
      if (ch.kind === 'discrete') return [v];
      return parse(ch.kind, v) || zero(ch.kind);
    }
    if (ch.kind === 'discrete') return [el.raw(ch.key)];
    const v = el.animated.has(ch.key) ? el.animated.get(ch.key) : el.get(ch.key);
    const f = parse(ch.kind, v);
    return f ? f.map((x) => (Number.isFinite(x) ? x : 0)) : zero(ch.kind);
  }
  function baseValue(el, key) {
    const e = el.animated.get(key);
    el.animated.delete(key);
    const v = el.get(key);
    if (e !== undefined) el.animated.set(key, e);
    return v;
  }

  // ---------------------------------------------------------------- timing

  const timing = (t) => {
    const p = t.props || {};
    const begin = p.BeginTime;
    const speed = V.num(p.SpeedRatio, 1) || 1;
    return {
      never: begin === null || lc(begin) === '{x:null}',
      begin: begin === undefined ? 0 : V.timeSpan(begin),
      speed,
      autoReverse: V.bool(p.AutoReverse ?? false),
      repeat: V.repeatBehavior(p.RepeatBehavior),
      stop: lc(p.FillBehavior) === 'stop',
      duration: p.Duration === undefined ? 'automatic' : V.duration(p.Duration),
    };
  };
  const count = (tm, simple) => {
    if (tm.repeat.count !== undefined) return tm.repeat.count;
    const period = simple * (tm.autoReverse ? 2 : 1);
    return period > 0 ? tm.repeat.duration / period : 1;
  };

  const GROUPS = new Set(['Storyboard', 'ParallelTimeline']);
  // Animations of a storyboard with their targets and begins from the groups around them.
  function flatten(group, inherited, beginS, speed, out) {
    for (const c of asList(group.props.Children)) {
      if (!c || !c.type) continue;
      const tm = timing(c);
      if (tm.never) continue;
      const p = c.props;
      const own = {
        name: p['Storyboard.TargetName'] ?? inherited.name,
        path: p['Storyboard.TargetProperty'] ?? inherited.path,
        target: p['Storyboard.Target'] ?? inherited.target,
      };
      if (GROUPS.has(c.type)) flatten(c, own, beginS + tm.begin / speed, speed * tm.speed, out);
      else out.push({ anim: c, ...own, begin: beginS + tm.begin / speed, speed: speed * tm.speed, tm });
    }
    return out;
  }

  // ---------------------------------------------------------------- key frames

  const sampleCount = (seconds) => Math.min(MAX_SAMPLES, Math.max(2, Math.ceil(seconds * SAMPLES_PER_SECOND)));
  // Points [t seconds, fields] from a to b over t0..t1, eased.
  function eased(a, b, t0, t1, ease, out) {
    if (!ease) { out.push([t1, b]); return; }
    const n = sampleCount(t1 - t0);
    for (let i = 1; i <= n; i++) { const u = i / n; out.push([t0 + (t1 - t0) * u, lerp(a, b, ease(u))]); }
  }
  // The browser blends colours with premultiplied alpha; where the alpha
  // changes, samples keep each channel on its own straight line.
  function straightColours(pts) {
    const out = [pts[0]];
    for (let i = 1; i < pts.length; i++) {
      const [t0, a] = pts[i - 1], [t1, b] = pts[i];
      const n = Math.min(MAX_SAMPLES, Math.ceil((t1 - t0) * SAMPLES_PER_SECOND));
      if (a[3] !== b[3]) for (let j = 1; j < n; j++) out.push([t0 + ((t1 - t0) * j) / n, lerp(a, b, j / n)]);
      out.push(pts[i]);
    }
    return out;
  }
  const parseVal = (ch, v) => (ch.kind === 'discrete' ? [v && typeof v === 'object' && v.deferred ? v : v] : parse(ch.kind, v));

  // The simple duration and points of one animation, from its current value.
  function frames(a, ch, from0) {
    const f = pointsOf(a, ch, from0);
    if (ch.kind === 'colour') f.pts = straightColours(f.pts);
    return f;
  }
  function pointsOf(a, ch, from0) {
    const p = a.props;
    const tm = timing(a);
    if (/UsingKeyFrames$/.test(a.type)) {
      const kfs = asList(p.KeyFrames).filter((k) => k && k.props);
      const keys = kfs.map((k) => V.keyTime(k.props.KeyTime));
      const explicit = keys.filter((k) => k.time !== undefined).map((k) => k.time);
      const span = typeof tm.duration === 'number' ? tm.duration : explicit.length ? Math.max(...explicit) : 1;
      const times = keys.map((k) => (k.time !== undefined ? k.time : k.percent !== undefined ? k.percent * span : null));
      if (times.length && times[times.length - 1] === null) times[times.length - 1] = span;
      for (let i = 0; i < times.length; i++) {
        if (times[i] !== null) continue;
        let j = i;
        while (times[j] === null) j++;
        const left = i > 0 ? times[i - 1] : 0, right = times[j];
        for (let k = i; k < j; k++) times[k] = left + ((right - left) * (k - i + 1)) / (j - i + 1);
      }
      const list = kfs.map((k, i) => ({ t: times[i], k })).sort((x, y) => x.t - y.t);
      const dur = typeof tm.duration === 'number' ? tm.duration : list.length ? list[list.length - 1].t : 0;
      const pts = [[0, from0]];
      let last = from0, lastT = 0;
      for (const { t, k } of list) {
        const v = parseVal(ch, k.props.Value);
        if (!v) continue;
        const kt = lc(k.type);
        if (ch.kind === 'discrete' || kt.startsWith('discrete')) { pts.push([t, last]); pts.push([t, v]); }
        else if (kt.startsWith('easing')) eased(last, v, lastT, t, V.easing(k.props.EasingFunction), pts);
        else if (kt.startsWith('spline')) eased(last, v, lastT, t, V.keySpline(k.props.KeySpline) || null, pts);
        else pts.push([t, v]);
        last = v; lastT = t;
      }
      pts.push([dur, last]);
      return { dur, pts };
    }
    const dur = typeof tm.duration === 'number' ? tm.duration : 1;
    const from = parseVal(ch, p.From) || from0;
    const by = parseVal(ch, p.By);
    let to = parseVal(ch, p.To);
    if (!to) to = by && ch.kind !== 'discrete' ? add(ch.kind, from, by) : from0;
    const pts = [[0, from]];
    if (ch.kind === 'discrete') { pts.push([dur, from], [dur, to]); return { dur, pts }; }
    eased(from, to, 0, dur, V.easing(p.EasingFunction), pts);
    return { dur, pts };
  }

  // Web Animation keyframes of points over a length in seconds.
  function keyframes(ch, pts, length) {
    const L = length > 0 ? length : 1;
    return pts.map(([t, f]) => {
      const k = { offset: Math.min(1, Math.max(0, t / L)) };
      if (ch.out === 'opacity') k.opacity = String(f[0]);
      else if (ch.kind === 'discrete') k[ch.vars[0]] = String(discreteIndex(ch, f[0]));
      else if (ch.kind === 'colour') k[ch.vars[0]] = colourText(f);
      else ch.vars.forEach((name, i) => { k[name] = String(f[i]); });
      return k;
    });
  }
  // Object paths and opacity are animated through a custom property too, and written into the element.
  function prepare(ch) {
    if (ch.out === 'brush') { ch.vars = propertiesFor(ch.key, ch.kind); ch.base = baseValue(ch.el, ch.head); }
    if (ch.out !== 'object') return;
    ch.vars = propertiesFor(ch.key, ch.kind);
    const slot = objectSlot(ch.el, ch.key);
    ch.slot = slot;
    if (slot && !ch.el.objectBase) ch.el.objectBase = new Map();
    if (slot && !ch.el.objectBase.has(ch.key)) ch.el.objectBase.set(ch.key, slot[0].props[slot[1]]);
  }

  // ---------------------------------------------------------------- running animations

  const running = new Map(); // element -> Map(key -> [{anim, ch}])
  const pumped = new Set();
  let pumping = false;
  function track(ch, anim) {
    let m = running.get(ch.el);
    if (!m) running.set(ch.el, (m = new Map()));
    const list = m.get(ch.key) || [];
    list.push({ anim, ch });
    m.set(ch.key, list);
    const entry = { anim, ch };
    if (ch.out !== 'opacity') { pumped.add(entry); startPump(); }
    else { replaced(ch); startPump(); }
    // FillBehavior Stop of the animation or of its storyboard: the value goes back when it ends.
    const fill = anim.effect.getTiming().fill;
    const holds = !ch.stop && (fill === 'forwards' || fill === 'both');
    const done = () => { pumped.delete(entry); if (anim.playState !== 'finished' || !holds) clear(ch, anim); };
    anim.addEventListener('cancel', done);
    anim.addEventListener('finish', () => { if (holds) read(entry); done(); });
  }
  // Older animations of a property end when the newest actually begins.
  function replaced(ch) {
    const m = running.get(ch.el);
    const list = m && m.get(ch.key);
    if (!list || list.length < 2) return;
    const newest = list[list.length - 1].anim;
    const t = newest.effect && newest.effect.getComputedTiming();
    if (!t || t.progress === null || t.progress === undefined) return;
    const old = list.slice(0, -1);
    m.set(ch.key, [list[list.length - 1]]);
    for (const o of old) { o.gone = true; o.anim.cancel(); }
  }
  function clear(ch, anim) {
    const m = running.get(ch.el);
    const list = m && m.get(ch.key);
    if (list) m.set(ch.key, list.filter((x) => x.anim !== anim));
    if (list && m.get(ch.key).length) return;
    if (ch.out === 'pumped') { if (ch.el.animated.delete(ch.key)) changed(ch); }
    else if (ch.out === 'brush') setBrushField(ch, undefined);
    else if (ch.out === 'object' && ch.slot && ch.el.objectBase && ch.el.objectBase.has(ch.key)) {
      ch.slot[0].props[ch.slot[1]] = ch.el.objectBase.get(ch.key);
      ch.el.objectBase.delete(ch.key);
      changed(ch);
    }
  }
  function changed(ch) {
    ch.el.invalidate(ch.key);
    X.schedule && X.schedule(ch.layout ? 'layout' : 'draw');
  }
  // The value of a pumped animation into the element.
  function read(entry) {
    const { ch, anim } = entry;
    if (anim.playState === 'idle' || ch.out === 'opacity') return;
    // Before its begin (and after its end without holding) an animation sets nothing.
    const t = anim.effect && anim.effect.getComputedTiming();
    if (!t || t.progress === null || t.progress === undefined) return;
    const st = getComputedStyle(ch.el.node);
    const f = ch.kind === 'colour' ? computedColour(st.getPropertyValue(ch.vars[0])) : ch.vars.map((n) => Number(st.getPropertyValue(n)));
    if (!f || f.some((x) => Number.isNaN(x))) return;
    const v = ch.kind === 'discrete' ? discreteValue(ch, f[0]) : unparse(ch.kind, f);
    if (ch.out === 'brush') {
      const old = brushField(ch);
      if (old === v || (v && typeof v === 'object' && JSON.stringify(old) === JSON.stringify(v))) return;
      setBrushField(ch, v);
      return;
    }
    if (ch.out === 'object') {
      if (!ch.slot) return;
      const [o, k] = ch.slot;
      if (o.props[k] === v) return;
      o.props[k] = v;
      ch.el.node.style.transform !== undefined && ch.el.invalidate(ch.key);
      X.schedule && X.schedule('draw');
      return;
    }
    const old = ch.el.animated.get(ch.key);
    if (old === v || (typeof v === 'object' && JSON.stringify(old) === JSON.stringify(v))) return;
    ch.el.animated.set(ch.key, v);
    changed(ch);
  }
  function pump() {
    pumping = false;
    for (const m of running.values()) for (const list of m.values()) if (list.length > 1) replaced(list[0].ch);
    for (const e of Array.from(pumped)) {
      if (!e.ch.el.node.isConnected) { e.anim.cancel(); continue; }
      read(e);
    }
    if (pumped.size || [...running.values()].some((m) => [...m.values()].some((l) => l.length > 1))) startPump();
  }
  function startPump() { if (!pumping) { pumping = true; requestAnimationFrame(pump); } }

  function stopAll(el) {
    const m = running.get(el);
    if (!m) return;
    for (const list of m.values()) for (const x of list.slice()) x.anim.cancel();
    running.delete(el);
  }

  // ---------------------------------------------------------------- beginning a storyboard

  function targetOf(item, container) {
    if (item.target && item.target.xref) item = { ...item, target: container.findName(item.target.xref) };
    if (item.target) return item.target;
    if (!item.name) return container;
    const found = (container.names && container.names.get(item.name)) || container.findName(item.name);
    if (!found) { warn(`storyboard target ${item.name} not found`); return null; }
    return found;
  }

  function begin(sb, container, options = {}) {
    const result = { animations: [], finished: Promise.resolve(), stop: () => result.animations.forEach((a) => a.cancel()) };
    if (!sb || !container) return result;
    const stm = timing(sb);
    if (stm.never) return result;
    const items = flatten(sb, { name: sb.props['Storyboard.TargetName'], path: sb.props['Storyboard.TargetProperty'], target: sb.props['Storyboard.Target'] }, 0, 1, []);
    const plan = [];
    for (const it of items) {
      const t = targetOf(it, container);
      if (!t) continue;
      const targets = t instanceof E.XElement ? [t, ...(options.mirror === false ? [] : t.copies)] : [t];
      for (const el of targets) {
        const ch = el instanceof E.XElement ? channelFor(el, null, it.path, it.anim.type)
          : t && t.owner ? channelFor(t.owner, t, it.path, it.anim.type) : null;
        if (ch) { ch.stop = it.tm.stop; prepare(ch); plan.push({ it, ch }); }
      }
    }
    if (!plan.length) return result;
    // Custom properties exist before they move: the element draws with them once.
    X.schedule && X.schedule('draw');
    const delay = (options.delay || 0) + stm.begin / stm.speed;
    const group = stm.autoReverse || stm.repeat.count !== 1 || stm.repeat.duration !== undefined || typeof stm.duration === 'number';
    const made = plan.map(({ it, ch }) => ({ it, ch, f: frames(it.anim, ch, current(ch)) }));
    let period = 0;
    if (group) {
      for (const m of made) {
        const c = count(m.it.tm, m.f.dur);
        m.active = (m.f.dur * (m.it.tm.autoReverse ? 2 : 1) * c) / m.it.speed;
        period = Math.max(period, m.it.begin + m.active);
      }
      if (typeof stm.duration === 'number') period = stm.duration;
    }
    for (const m of made) {
      const { it, ch, f } = m;
      let anim;
      try {
        if (group) {
          const pts = groupPoints(m, period);
          const iterations = count(stm, period) * (stm.autoReverse ? 2 : 1);
          anim = ch.el.node.animate(keyframes(ch, pts, period), {
            duration: Math.max(1, period * 1000 / stm.speed), delay: delay * 1000, iterations,
            direction: stm.autoReverse ? 'alternate' : 'normal', fill: stm.stop ? 'none' : 'forwards', easing: 'linear',
          });
        } else {
          const c = count(it.tm, f.dur);
          anim = ch.el.node.animate(keyframes(ch, f.pts, f.dur), {
            duration: Math.max(1, (f.dur * 1000) / it.speed), delay: (delay + it.begin) * 1000,
            iterations: c * (it.tm.autoReverse ? 2 : 1), direction: it.tm.autoReverse ? 'alternate' : 'normal',
            fill: it.tm.stop ? 'none' : 'forwards', easing: 'linear',
          });
        }
      } catch (e) {
        warn(`animation of ${ch.key}: ${e && e.message}`);
        continue;
      }
      track(ch, anim);
      result.animations.push(anim);
    }
    if (options.skipToFill) {
      for (const a of result.animations) { try { if (Number.isFinite(a.effect.getComputedTiming().endTime)) a.finish(); } catch (e) { /* endless */ } }
      for (const e of Array.from(pumped)) if (result.animations.includes(e.anim)) read(e);
    }
    const finite = result.animations.filter((a) => Number.isFinite(a.effect.getComputedTiming().endTime));
    result.finished = Promise.all(finite.map((a) => a.finished.catch(() => null))).then(() => undefined);
    return result;
  }
  // One animation laid out over the group's period: base, its repeats and reverses, then its end.
  function groupPoints(m, period) {
    const { it, f } = m;
    const base = f.pts[0][1];
    const pts = [[0, base]];
    const c = count(it.tm, f.dur);
    const len = f.dur / it.speed;
    let t = it.begin;
    pts.push([t, f.pts[0][1]]);
    const passes = Math.ceil(c * (it.tm.autoReverse ? 2 : 1));
    let last = base;
    for (let i = 0; i < passes && len > 0; i++) {
      const back = it.tm.autoReverse && i % 2 === 1;
      const seq = back ? f.pts.slice().reverse().map(([s, v]) => [f.dur - s, v]) : f.pts;
      for (const [s, v] of seq) { pts.push([t + s / it.speed, v]); last = v; }
      t += len;
    }
    const end = it.tm.stop ? base : last;
    pts.push([Math.max(t, it.begin), end]);
    pts.push([period, end]);
    return pts.filter(([s]) => s <= period + 1e-9).sort((a, b) => a[0] - b[0]);
  }

  // ---------------------------------------------------------------- trigger actions

  const named = new Map();
  function runActions(el, actions, options = {}) {
    if (Array.isArray(el) && actions && !Array.isArray(actions)) [el, actions] = [actions, el];
    for (const a of asList(actions)) {
      if (!a || !a.type) continue;
      const p = a.props || {};
      const key = p.BeginStoryboardName;
      const runs = key ? named.get(key) : null;
      switch (a.type) {
        case 'BeginStoryboard': {
          if (a.name && named.has(a.name)) named.get(a.name).stop();
          const run = begin(p.Storyboard, el, options);
          if (a.name) named.set(a.name, run);
          break;
        }
        case 'StopStoryboard': case 'RemoveStoryboard': if (runs) { runs.stop(); named.delete(key); } break;
        case 'PauseStoryboard': if (runs) runs.animations.forEach((x) => x.pause()); break;
        case 'ResumeStoryboard': if (runs) runs.animations.forEach((x) => x.play()); break;
        case 'SkipStoryboardToFill': if (runs) runs.animations.forEach((x) => { try { x.finish(); } catch (e) { /* endless */ } }); break;
        default: warn(`trigger action ${a.type} is not supported`);
      }
    }
  }
  function fireLoaded(el) {
    if (el.isCopy) return;
    const style = el.get('Style');
    const all = [...el.triggers, ...asList(style && style.props && style.props.Triggers)];
    for (const t of all) {
      if (!t || t.type !== 'EventTrigger') continue;
      if (!/Loaded$/.test(String(t.props.RoutedEvent ?? 'Loaded'))) continue;
      runActions(el, asList(t.props.Actions));
    }
  }

  X.animation = { begin, stopAll, runActions, fireLoaded, baseValue, refresh, normalizePath, varFor, SAMPLES_PER_SECOND, MAX_SAMPLES };
})();
