// Where an element's style places it, and the pure geometry of moving,
// snapping and arranging boxes.

const PX = /^(-?\d+(?:\.\d+)?)px$/;
const CENTRED = /^(?:50%|calc\(50%\s*([+-])\s*(\d+(?:\.\d+)?)px\))$/;
export const num = (v) => { const m = PX.exec(String(v ?? '').trim()); return m ? Number(m[1]) : null; };
export const fmt = (n) => String(Math.round(n * 100) / 100);
export const set = (v) => v !== undefined && v !== null && v !== '' && v !== 'auto';

export function translateOf(style) {
  const t = String(style?.translate || '').trim().split(/\s+/);
  return { x: t[0] || '', y: t[1] || '' };
}

// Which sides place the element: per axis "start", "end", "center" or "both".
export function placingSides(style = {}) {
  const t = translateOf(style);
  const axis = (a, b, size, tr) => {
    if (set(style[a]) && CENTRED.test(String(style[a]).replace(/\s+/g, ' ').trim()) && tr === '-50%') return 'center';
    if (set(style[a]) && set(style[b]) && !set(style[size])) return 'both';
    if (!set(style[a]) && set(style[b])) return 'end';
    return 'start';
  };
  return { h: axis('left', 'right', 'width', t.x), v: axis('top', 'bottom', 'height', t.y) };
}

export const isFree = (node) => ['absolute', 'fixed'].includes(node?.style?.position);

export function centredOffset(v) {
  const m = CENTRED.exec(String(v ?? '').replace(/\s+/g, ' ').trim());
  if (!m) return 0;
  return m[1] ? (m[1] === '-' ? -1 : 1) * Number(m[2]) : 0;
}
export const centred = (n) => (Math.abs(n) < 0.005 ? '50%' : `calc(50% ${n < 0 ? '-' : '+'} ${fmt(Math.abs(n))}px)`);

// The new style values of a freely placed element moved by dx, dy frame pixels.
export function movedStyle(style, dx, dy, computed = {}) {
  const s = placingSides(style);
  const out = {};
  const base = (k) => num(style[k]) ?? num(computed[k]) ?? 0;
  const axis = (mode, a, b, d) => {
    if (!d) return;
    if (mode === 'center') out[a] = centred(centredOffset(style[a]) + d);
    else if (mode === 'both') { out[a] = `${fmt(base(a) + d)}px`; out[b] = `${fmt(base(b) - d)}px`; }
    else if (mode === 'end') out[b] = `${fmt(base(b) - d)}px`;
    else out[a] = `${fmt(base(a) + d)}px`;
  };
  axis(s.h, 'left', 'right', dx);
  axis(s.v, 'top', 'bottom', dy);
  return out;
}

// Snapping of a moving box: the offset to add per axis and the lines hit.
export function snapBox(box, lines, threshold) {
  const best = (edges, cands) => {
    let hit = null;
    for (const e of edges) for (const c of cands) {
      const d = c - e;
      if (Math.abs(d) <= threshold && (!hit || Math.abs(d) < Math.abs(hit.d))) hit = { d, v: c };
    }
    return hit;
  };
  const x = best([box.x, box.x + box.width / 2, box.x + box.width], lines.x);
  const y = best([box.y, box.y + box.height / 2, box.y + box.height], lines.y);
  return { dx: x ? x.d : null, dy: y ? y.d : null, lines: [...(x ? [{ axis: 'x', v: x.v }] : []), ...(y ? [{ axis: 'y', v: y.v }] : [])] };
}

export function unionOf(rects) {
  if (!rects.length) return null;
  const x = Math.min(...rects.map((r) => r.x));
  const y = Math.min(...rects.map((r) => r.y));
  return { x, y, width: Math.max(...rects.map((r) => r.x + r.width)) - x, height: Math.max(...rects.map((r) => r.y + r.height)) - y };
}

export function arrangement(rects) {
  const sortedX = [...rects].sort((a, b) => a.x - b.x);
  const gapsX = sortedX.slice(1).map((r, i) => r.x - (sortedX[i].x + sortedX[i].width));
  const noOverlapX = gapsX.every((g) => g >= -1);
  const u = unionOf(rects);
  const overlapY = rects.every((a) => rects.every((b) => a.y < b.y + b.height && b.y < a.y + a.height));
  const row = noOverlapX && (overlapY || u.width > u.height);
  const sorted = row ? sortedX : [...rects].sort((a, b) => a.y - b.y);
  const gaps = row ? gapsX : sorted.slice(1).map((r, i) => r.y - (sorted[i].y + sorted[i].height));
  const gap = Math.max(0, gaps.length ? gaps.reduce((s, g) => s + g, 0) / gaps.length : 0);
  const spread = (f) => Math.max(...rects.map(f)) - Math.min(...rects.map(f));
  const cross = row
    ? [['flex-start', (r) => r.y], ['center', (r) => r.y + r.height / 2], ['flex-end', (r) => r.y + r.height]]
    : [['flex-start', (r) => r.x], ['center', (r) => r.x + r.width / 2], ['flex-end', (r) => r.x + r.width]];
  let align = cross[0][0];
  let least = Infinity;
  for (const [name, f] of cross) { const s = spread(f); if (s < least - 1e-9) { least = s; align = name; } }
  return { row, gap, align };
}

export const rotation = (deg, free) => {
  const v = free ? Math.round(deg * 10) / 10 : Math.round(deg / 15) * 15;
  const n = Math.round((((v % 360) + 540) % 360 - 180) * 10) / 10;
  return n === 0 ? 0 : n;
};

// The distances between a selected box a and another box b: per axis the gap
// between them, or inside one another the gaps of both sides. {axis, from, to, at}.
export function distanceLines(a, b) {
  const out = [];
  const axis = (name, a0, a1, b0, b1, c) => {
    if (b0 >= a1) out.push({ axis: name, from: a1, to: b0, at: c });
    else if (b1 <= a0) out.push({ axis: name, from: b1, to: a0, at: c });
    else {
      if (a0 !== b0) out.push({ axis: name, from: Math.min(a0, b0), to: Math.max(a0, b0), at: c });
      if (a1 !== b1) out.push({ axis: name, from: Math.min(a1, b1), to: Math.max(a1, b1), at: c });
    }
  };
  const across = (a0, a1, b0, b1) => {
    const lo = Math.max(a0, b0);
    const hi = Math.min(a1, b1);
    return hi > lo ? (lo + hi) / 2 : (a0 + a1) / 2;
  };
  axis('x', a.x, a.x + a.width, b.x, b.x + b.width, across(a.y, a.y + a.height, b.y, b.y + b.height));
  axis('y', a.y, a.y + a.height, b.y, b.y + b.height, across(a.x, a.x + a.width, b.x, b.x + b.width));
  return out.map((l) => ({ ...l, value: Math.round(l.to - l.from) })).filter((l) => l.value > 0);
}

// Where a size comes from when the element does not set it: {own, sides ("both"),
// rule (a shared style sets it), stack (its flex or grid parent sizes it), flow (an
// in-flow block that takes its parent's width)} → text or null.
export function sizeSource({ own, sides, rule, stack, flow }) {
  if (set(own)) return String(own).includes('%') ? 'a percentage' : null;
  if (sides === 'both') return 'both sides anchored';
  if (rule) return 'a shared style';
  if (stack) return 'the stack';
  if (flow) return null;
  return 'its content';
}
