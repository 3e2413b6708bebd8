// The editing handles on one selected element: padding per side, the gaps and
// grid tracks of a stack or grid, the round corner and the font size. Each drag
// shows itself in the frame and is written as one undo step when it ends.
import { state, edit, findNode } from './state.js';
import { h } from './dom.js';
import { splitTop } from './css.js';
import { spacingScale, nearestStep } from './spacing.js';
import { fmt, placingSides, sizeSource, distanceLines } from './placing.js';

const MIN_SCREEN_PX = 16;
const SIDES = ['top', 'right', 'bottom', 'left'];

// A spacing value for px: the nearest step of the scale when the grid is on and
// px is more than half that step (free: whole px).
export function spacingFor(scale, px, { grid = true, free = false } = {}) {
  const v = Math.max(0, px);
  const step = grid && !free ? nearestStep(scale, v) : null;
  if (step && v > step.px / 2) return { px: step.px, text: `var(${step.name})` };
  return { px: Math.round(v), text: `${Math.round(v)}px` };
}
// Font sizes go in even px (free: whole px), at least 4.
export const fontSizeFor = (px, free = false) => Math.max(4, free ? Math.round(px) : Math.round(px / 2) * 2);

// The style with one side of a spacing property changed; a shorthand present is
// rewritten with that side, else the side's own property is set.
export function withSide(style, prop, side, value) {
  const out = { ...style };
  const own = out[prop];
  if (own === undefined || own === '') { out[`${prop}-${side}`] = value; return out; }
  const t = splitTop(String(own).trim(), ' ').filter(Boolean);
  const four = [t[0], t[1] ?? t[0], t[2] ?? t[0], t[3] ?? t[1] ?? t[0]];
  four[SIDES.indexOf(side)] = value;
  out[prop] = four[1] === four[3] ? (four[0] === four[2] ? (four[0] === four[1] ? four[0] : `${four[0]} ${four[1]}`) : `${four[0]} ${four[1]} ${four[2]}`) : four.join(' ');
  delete out[`${prop}-${side}`];
  return out;
}

// A track of grid-template-columns (rows) set to px: the own list when it has
// one token per track, else the drawn sizes.
export function withTrack(own, drawn, index, px) {
  const tokens = splitTop(String(own || '').trim(), ' ').filter(Boolean);
  const list = tokens.length === drawn.length && !tokens.some((x) => /^repeat\(/i.test(x)) ? tokens : drawn.map((d) => `${fmt(d)}px`);
  list[index] = `${fmt(Math.max(0, px))}px`;
  return list.join(' ');
}

// The name of a spacing value's step for its label ("8 · space-2").
const labelOf = (own, px) => {
  const m = /^var\(--(space-[\w-]+)\)$/.exec(String(own || '').trim());
  return m ? `${fmt(px)} · ${m[1]}` : fmt(px);
};
const elementChildren = (el) => [...el.children].filter((c) => c.hasAttribute('data-dz-id') && c.getClientRects().length);
const hasText = (el) => [...el.childNodes].some((c) => c.nodeType === 3 && c.data.trim());
const opaque = (c) => c && !/^(transparent|rgba\(0, 0, 0, 0\))$/.test(c);

// Starts a drag: move(dx, dy, event) in frame px gives {style} to show; the last
// one is written on release.
function dragger(ctx, move) {
  return (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    const x0 = e.clientX;
    const y0 = e.clientY;
    let last = null;
    const shown = new Set();
    const onMove = (ev) => {
      const style = move((ev.clientX - x0) / ctx.scale, (ev.clientY - y0) / ctx.scale, ev);
      if (!style) return;
      last = style;
      for (const [k, v] of Object.entries(style)) { ctx.el.style.setProperty(k, v); shown.add(k); }
      for (const k of [...shown]) if (!(k in style)) { ctx.el.style.removeProperty(k); shown.delete(k); }
      ctx.redraw();
    };
    const onUp = () => {
      window.removeEventListener('pointermove', onMove);
      if (!last) return;
      const style = last;
      edit(() => {
        const n = findNode(ctx.id)?.node;
        if (n) n.style = style;
      });
    };
    window.addEventListener('pointermove', onMove);
    window.addEventListener('pointerup', onUp, { once: true });
  };
}

// ctx: {id, el (in the frame), rect (frame px), scale, redraw}; the handles in
// screen px inside the selection box.
export function editHandles(ctx) {
  const node = findNode(ctx.id)?.node;
  const { el, rect, scale: z } = ctx;
  if (!node || !node.tag || !el) return [];
  const cs = el.ownerDocument.defaultView.getComputedStyle(el);
  if (rect.width * z < MIN_SCREEN_PX || rect.height * z < MIN_SCREEN_PX) return [];
  if ((cs.rotate && cs.rotate !== 'none' && parseFloat(cs.rotate) !== 0) || /matrix\((?!1, 0, 0, 1,)/.test(cs.transform)) return [];
  const style = node.style || {};
  const sheet = spacingScale(state.stylesheet.text || '');
  const grid = !!state.view.grid;
  const px = (v) => parseFloat(v) || 0;
  const border = { top: px(cs.borderTopWidth), right: px(cs.borderRightWidth), bottom: px(cs.borderBottomWidth), left: px(cs.borderLeftWidth) };
  const pad = { top: px(cs.paddingTop), right: px(cs.paddingRight), bottom: px(cs.paddingBottom), left: px(cs.paddingLeft) };
  const kids = elementChildren(el);
  const out = [];
  const at = (x, y, w, hh) => ({ left: `${x * z}px`, top: `${y * z}px`, width: `${w * z}px`, height: `${hh * z}px` });

  // Padding: a bar on each inner edge of a box with elements or padding.
  if (kids.length || SIDES.some((s) => pad[s] > 0)) {
    for (const side of SIDES) {
      const horizontal = side === 'top' || side === 'bottom';
      const inset = side === 'top' ? border.top + pad.top : side === 'bottom' ? rect.height - border.bottom - pad.bottom : side === 'left' ? border.left + pad.left : rect.width - border.right - pad.right;
      const pos = horizontal ? { left: '50%', top: `${inset * z}px` } : { left: `${inset * z}px`, top: '50%' };
      const grip = h('div', { class: `dz-pad-handle ${side}`, 'data-pad': side, title: `Padding ${side} ${fmt(pad[side])} px (Alt: all sides; Shift: free px)`, style: pos });
      const sign = side === 'top' || side === 'left' ? 1 : -1;
      grip.addEventListener('pointerdown', dragger(ctx, (dx, dy, ev) => {
        const v = spacingFor(sheet, pad[side] + sign * (horizontal ? dy : dx), { grid, free: ev.shiftKey });
        if (ev.altKey) {
          const s = { ...style, padding: v.text };
          for (const k of SIDES) delete s[`padding-${k}`];
          return s;
        }
        return withSide(style, 'padding', side, v.text);
      }));
      out.push(grip);
    }
  }

  // Gaps of a stack: the areas between its elements, dragged along its direction.
  const display = cs.display;
  if (/flex$/.test(display) && kids.length >= 2) {
    const row = !cs.flexDirection.startsWith('column');
    const rs = kids.map((k) => k.getBoundingClientRect()).sort((a, b) => (row ? a.left - b.left : a.top - b.top));
    const gap = px(row ? cs.columnGap : cs.rowGap);
    const own = style.gap ?? style[row ? 'column-gap' : 'row-gap'];
    for (let i = 1; i < rs.length; i++) {
      const a = rs[i - 1];
      const b = rs[i];
      const box = row ? [a.right - rect.x, border.top + pad.top, b.left - a.right, rect.height - border.top - border.bottom - pad.top - pad.bottom]
        : [border.left + pad.left, a.bottom - rect.y, rect.width - border.left - border.right - pad.left - pad.right, b.top - a.bottom];
      if (box[2] < 0 || box[3] < 0) continue;
      const area = h('div', { class: `dz-gap-handle ${row ? 'row' : 'column'}`, 'data-gap': String(i), title: 'Gap (Shift: free px)', style: at(...box) },
        h('span', { class: 'dz-gap-label' }, labelOf(own, gap)));
      area.addEventListener('pointerdown', dragger(ctx, (dx, dy, ev) => {
        const v = spacingFor(sheet, gap + (row ? dx : dy), { grid, free: ev.shiftKey });
        const s = { ...style, gap: v.text };
        delete s['row-gap'];
        delete s['column-gap'];
        return s;
      }));
      out.push(area);
    }
  }

  // A grid: a grip on the end edge of each column and row track.
  if (/grid$/.test(display)) {
    for (const [axis, prop] of [['x', 'grid-template-columns'], ['y', 'grid-template-rows']]) {
      const drawn = splitTop(cs.getPropertyValue(prop), ' ').map(parseFloat).filter((v) => Number.isFinite(v));
      if (drawn.length < 1) continue;
      const gap = px(axis === 'x' ? cs.columnGap : cs.rowGap);
      let edge = axis === 'x' ? border.left + pad.left : border.top + pad.top;
      drawn.forEach((size, i) => {
        edge += size;
        const pos = axis === 'x' ? at(edge, 0, 0, rect.height) : at(0, edge, rect.width, 0);
        const grip = h('div', { class: `dz-track-handle ${axis}`, 'data-track': `${axis}${i}`, title: `Track ${i + 1}: ${fmt(size)} px`, style: pos },
          h('span', { class: 'dz-gap-label' }, fmt(size)));
        grip.addEventListener('pointerdown', dragger(ctx, (dx, dy, ev) => {
          const v = size + (axis === 'x' ? dx : dy);
          return { ...style, [prop]: withTrack(style[prop], drawn, i, ev.shiftKey || !grid ? Math.round(v) : Math.round(v / state.view.gridSize) * state.view.gridSize) };
        }));
        out.push(grip);
        edge += gap;
      });
    }
  }

  // Round corner: a dot inside the top left corner of a box with a fill or border.
  const filled = opaque(cs.backgroundColor) || cs.backgroundImage !== 'none' || SIDES.some((s) => border[s] > 0);
  if (filled) {
    const radius = px(cs.borderTopLeftRadius);
    const max = Math.min(rect.width, rect.height) / 2;
    const d = Math.max(10 / z, Math.min(radius, max) * 0.3 + 10 / z);
    const dot = h('div', { class: 'dz-corner-handle', 'data-corner': '1', title: `Corner ${fmt(radius)} px: drag inward for rounder`, style: { left: `${d * z}px`, top: `${d * z}px` } });
    dot.addEventListener('pointerdown', dragger(ctx, (dx, dy, ev) => {
      const v = Math.min(max, Math.max(0, radius + (dx + dy) / 2));
      const r = ev.shiftKey ? Math.round(v) : Math.round(v / 2) * 2;
      const s = { ...style, 'border-radius': `${r}px` };
      if (!r) delete s['border-radius'];
      return s;
    }));
    out.push(dot);
  }

  // Font size of a text: "Aa" above its top right corner, dragged up for larger.
  if (hasText(el)) {
    const size = px(cs.fontSize);
    const aa = h('div', { class: 'dz-font-handle', 'data-font': '1', title: `Font size ${fmt(size)} px: drag up or down (Shift: free)` }, 'Aa');
    // Half a px of font per screen pixel, at any zoom.
    aa.addEventListener('pointerdown', dragger(ctx, (dx, dy, ev) => ({ ...style, 'font-size': `${fontSizeFor(size - (dy * z) / 2, ev.shiftKey)}px` })));
    out.push(aa);
  }
  return out;
}

// Whether a rule of the frame's stylesheets (not the designer's own) sets prop on el.
function ruleSets(el, prop) {
  const visit = (rules) => {
    for (const r of rules) {
      if (r.cssRules && !r.selectorText) { if (visit(r.cssRules)) return true; continue; }
      if (!r.selectorText || !r.style?.getPropertyValue(prop)) continue;
      try { if (el.matches(r.selectorText)) return true; } catch { /* a selector of another engine */ }
    }
    return false;
  };
  for (const sheet of el.ownerDocument.styleSheets) {
    if (sheet.ownerNode?.hasAttribute?.('data-dz-design')) continue;
    try { if (visit(sheet.cssRules)) return true; } catch { /* not readable */ }
  }
  return false;
}

// "w × h" with where a size comes from when the element does not set it.
export function sizeLabel(node, el, rect) {
  const text = `${Math.round(rect.width)} × ${Math.round(rect.height)}`;
  if (!node?.tag || !el) return text;
  const win = el.ownerDocument.defaultView;
  const cs = win.getComputedStyle(el);
  const parent = el.parentElement ? win.getComputedStyle(el.parentElement) : null;
  const style = node.style || {};
  const sides = placingSides(style);
  const free = cs.position === 'absolute' || cs.position === 'fixed';
  const flex = !free && parent && /flex$/.test(parent.display);
  const grid = !free && parent && /grid$/.test(parent.display);
  const rowFlex = flex && !parent.flexDirection.startsWith('column');
  const stretched = (cs.alignSelf === 'stretch' || (cs.alignSelf === 'auto' || cs.alignSelf === 'normal') && /^(normal|stretch)$/.test(parent.alignItems));
  const grows = parseFloat(cs.flexGrow) > 0;
  const of = (prop, axisSides, main) => sizeSource({
    own: style[prop], sides: axisSides, rule: ruleSets(el, prop),
    stack: grid || (flex && (main ? grows : stretched)),
    flow: prop === 'width' && !free && !flex && !grid && cs.display === 'block',
  });
  const w = of('width', sides.h, rowFlex);
  const hgt = of('height', sides.v, flex && !rowFlex);
  if (!w && !hgt) return text;
  if (w === hgt) return `${text} (size from ${w})`;
  return `${text} (${[w && `width from ${w}`, hgt && `height from ${hgt}`].filter(Boolean).join(', ')})`;
}

// Lines with px values from the selected box a to another box b (frame px).
export function distanceMarks(a, b, z) {
  return distanceLines(a, b).map((l) => {
    const len = (l.to - l.from) * z;
    const style = l.axis === 'x'
      ? { left: `${l.from * z}px`, top: `${l.at * z}px`, width: `${len}px`, height: '0px' }
      : { left: `${l.at * z}px`, top: `${l.from * z}px`, width: '0px', height: `${len}px` };
    return h('div', { class: `dz-distance ${l.axis}`, style }, h('span', { class: 'dz-distance-label' }, String(l.value)));
  });
}
