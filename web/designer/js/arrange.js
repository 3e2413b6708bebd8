// Commands on several elements of the canvas: group, ungroup, make stack,
// align and anchor.
import { state, edit, select, status, currentDoc, findNode, selectionIds } from './state.js';
import { newId } from './project.js';
import { uniqueName } from './commands.js';
import { elementOf, frameRect, computedOf, frameSize, rectOf } from './canvasview.js';
import { fmt, isFree, placingSides, movedStyle, centred, unionOf, arrangement } from './placing.js';

const isRoot = (id) => state.open?.kind === 'component' && currentDoc()?.root?.id === id;

export function groupSelection({ panel = false } = {}) {
  const ids = selectionIds().filter((id) => findNode(id));
  if (ids.length < (panel ? 1 : 2)) { status('Select two elements or more (Shift + click) to group them', 'error'); return null; }
  if (ids.some(isRoot)) { status('The root of a component stays: group what is in it', 'error'); return null; }
  const parents = new Set(ids.map((id) => findNode(id).parent?.id ?? null));
  if (parents.size > 1) { status('Only elements in the same parent can be grouped', 'error'); return null; }
  const nodes = ids.map((id) => findNode(id).node);
  const free = nodes.map(isFree);
  const allFree = free.every(Boolean);
  const noneFree = free.every((f) => !f);
  if (!allFree && !noneFree) { status('Group elements that are all placed freely, or all in their stack', 'error'); return null; }
  const parentId = [...parents][0];
  let group = null;
  if (allFree) {
    const rects = ids.map((id) => frameRect(id));
    if (rects.some((r) => !r)) { status('The canvas has not drawn these elements yet', 'error'); return null; }
    const pel = parentId ? elementOf(parentId) : null;
    const pr = pel ? rectOf(pel) : { x: 0, y: 0 };
    const u = unionOf(rects);
    edit(() => {
      const first = findNode(ids[0]);
      group = {
        id: newId(), tag: 'div', name: uniqueName(panel ? 'Panel' : 'Group'), classes: panel ? ['panel'] : [], attrs: {},
        style: { position: 'absolute', left: `${fmt(u.x - pr.x)}px`, top: `${fmt(u.y - pr.y)}px`, width: `${fmt(u.width)}px`, height: `${fmt(u.height)}px` },
        children: [],
      };
      const ordered = first.siblings.filter((n) => ids.includes(n.id));
      const at = first.siblings.indexOf(ordered[0]);
      for (const n of ordered) {
        const r = rects[ids.indexOf(n.id)];
        const s = { ...(n.style || {}) };
        const sides = placingSides(s);
        // Re-based into the group, keeping its sides.
        const rel = { left: r.x - u.x, top: r.y - u.y, right: u.x + u.width - r.x - r.width, bottom: u.y + u.height - r.y - r.height };
        if (sides.h === 'start' || sides.h === 'both') s.left = `${fmt(rel.left)}px`;
        if (sides.h === 'end' || sides.h === 'both') s.right = `${fmt(rel.right)}px`;
        if (sides.h === 'center') s.left = centred(r.x + r.width / 2 - u.x - u.width / 2);
        if (sides.v === 'start' || sides.v === 'both') s.top = `${fmt(rel.top)}px`;
        if (sides.v === 'end' || sides.v === 'both') s.bottom = `${fmt(rel.bottom)}px`;
        if (sides.v === 'center') s.top = centred(r.y + r.height / 2 - u.y - u.height / 2);
        n.style = s;
        group.children.push(n);
      }
      first.siblings.splice(at, 0, group);
      for (const n of ordered) first.siblings.splice(first.siblings.indexOf(n), 1);
    });
    select(group.id);
    status(`${ids.length} elements grouped (${group.name}): it moves them together; Ungroup takes them out again`);
    return group;
  }
  edit(() => {
    const first = findNode(ids[0]);
    const ordered = first.siblings.filter((n) => ids.includes(n.id));
    const at = first.siblings.indexOf(ordered[0]);
    group = { id: newId(), tag: 'div', name: uniqueName(panel ? 'Panel' : 'Group'), classes: panel ? ['panel'] : [], attrs: {}, style: {}, children: ordered };
    first.siblings.splice(at, 0, group);
    for (const n of ordered) first.siblings.splice(first.siblings.indexOf(n), 1);
  });
  const parentNode = parentId ? findNode(parentId).node : null;
  select(group.id);
  status(`${ids.length} element${ids.length === 1 ? '' : 's'} in ${group.name}, in their place in ${parentNode?.name || 'the stack'}`);
  return group;
}

export function ungroupSelection() {
  const hit = findNode(state.selection.main);
  const kids = (hit?.node.children || []).filter((n) => n.tag || n.component);
  if (!hit || !kids.length || hit.node.tag === 'lu-items' || hit.node.tag === 'template') { status('Select a box with elements to ungroup it'); return false; }
  const box = frameRect(hit.node.id);
  const pel = hit.parent ? elementOf(hit.parent.id) : null;
  const pr = pel ? rectOf(pel) : { x: 0, y: 0 };
  const rects = new Map(kids.map((k) => [k.id, frameRect(k.id)]));
  edit(() => {
    const h2 = findNode(hit.node.id);
    for (const k of kids) {
      const r = rects.get(k.id);
      if (isFree(k) && r && box) {
        const s = { ...(k.style || {}) };
        delete s.right; delete s.bottom;
        if (placingSides(s).h !== 'center') s.left = `${fmt(r.x - pr.x)}px`;
        if (placingSides(s).v !== 'center') s.top = `${fmt(r.y - pr.y)}px`;
        k.style = s;
      }
    }
    h2.siblings.splice(h2.index, 1, ...kids);
  });
  select(kids[0].id);
  return true;
}

// Row or column, gap and cross alignment of boxes.
const PLACING_PROPS = ['position', 'left', 'top', 'right', 'bottom', 'translate', 'inset'];
function spacingValue(gap) {
  // A spacing-scale step of the shared stylesheet when within half a unit of it.
  const unit = state.view.gridSize || 8;
  for (const m of String(state.stylesheet.text || '').matchAll(/--(space-[\w-]+)\s*:\s*(\d+(?:\.\d+)?)px/g)) {
    if (Math.abs(Number(m[2]) - gap) <= unit / 2) return `var(--${m[1]})`;
  }
  return `${fmt(Math.round(gap))}px`;
}

export function makeStack() {
  const ids = selectionIds().filter((id) => findNode(id));
  const one = ids.length === 1 ? findNode(ids[0]).node : null;
  const kids = one ? (one.children || []).filter((c) => c.tag || c.component) : [];
  if (one && kids.length >= 2) {
    const rects = kids.map((k) => frameRect(k.id));
    const box = frameRect(one.id);
    if (rects.some((r) => !r) || !box) return null;
    const ar = arrangement(rects);
    const u = unionOf(rects);
    const gap = spacingValue(ar.gap);
    edit(() => {
      const n = findNode(one.id).node;
      const order = kids.map((k, i) => [k, rects[i]]).sort((a, b) => (ar.row ? a[1].x - b[1].x : a[1].y - b[1].y));
      const startPad = { top: u.y - box.y, left: u.x - box.x };
      let endPad = { bottom: box.y + box.height - u.y - u.height, right: box.x + box.width - u.x - u.width };
      if (n.style?.width || n.style?.height) endPad = { bottom: Math.min(endPad.bottom, startPad.top), right: Math.min(endPad.right, startPad.left) };
      n.style = { ...(n.style || {}), display: 'flex', 'flex-direction': ar.row ? 'row' : 'column', gap, 'align-items': ar.align,
        padding: [startPad.top, endPad.right, endPad.bottom, startPad.left].map((v) => `${fmt(Math.max(0, v))}px`).join(' ') };
      for (const [k] of order) for (const p of PLACING_PROPS) if (k.style) delete k.style[p];
      const others = (n.children || []).filter((c) => !kids.includes(c));
      n.children = [...order.map(([k]) => k), ...others];
    });
    status(`${one.name || 'The box'} is a ${ar.row ? 'row' : 'column'} now: its elements ${gap} apart (Properties → Stack)`);
    return one;
  }
  if (ids.length < 2) { status('Select two elements or more (Shift + click) to group them', 'error'); return null; }
  const nodes = ids.map((id) => findNode(id).node);
  if (!nodes.every(isFree)) { status('Only freely placed elements make a new stack (those in a stack are in one already)', 'error'); return null; }
  if (new Set(ids.map((id) => findNode(id).parent?.id ?? null)).size > 1) { status('Only elements in the same parent can be grouped', 'error'); return null; }
  const rects = ids.map((id) => frameRect(id));
  if (rects.some((r) => !r)) return null;
  const ar = arrangement(rects);
  const u = unionOf(rects);
  const parentId = findNode(ids[0]).parent?.id;
  const pr = parentId && elementOf(parentId) ? rectOf(elementOf(parentId)) : { x: 0, y: 0 };
  let stack = null;
  edit(() => {
    const first = findNode(ids[0]);
    const ordered = ids.map((id, i) => [findNode(id).node, rects[i]]).sort((a, b) => (ar.row ? a[1].x - b[1].x : a[1].y - b[1].y)).map(([n]) => n);
    const at = Math.min(...ordered.map((n) => first.siblings.indexOf(n)));
    stack = { id: newId(), tag: 'div', name: uniqueName(ar.row ? 'Row' : 'Column'), classes: [], attrs: {}, children: ordered,
      style: { position: 'absolute', left: `${fmt(u.x - pr.x)}px`, top: `${fmt(u.y - pr.y)}px`, display: 'flex', 'flex-direction': ar.row ? 'row' : 'column', gap: spacingValue(ar.gap), 'align-items': ar.align } };
    for (const n of ordered) for (const p of PLACING_PROPS) if (n.style) delete n.style[p];
    first.siblings.splice(at, 0, stack);
    for (const n of ordered) first.siblings.splice(first.siblings.indexOf(n), 1);
  });
  select(stack.id);
  status(`${stack.name}: ${ids.length} elements ${stack.style.gap} apart, in a ${ar.row ? 'row' : 'column'} (Properties → Stack)`);
  return stack;
}

// Align freely placed elements to their common box, one element to the frame.
export function align(mode, gap) {
  const ids = selectionIds().filter((id) => findNode(id));
  if (!ids.length) { status('Select an element first'); return false; }
  if (!ids.every((id) => isFree(findNode(id).node))) { status('Only freely placed elements can be aligned', 'error'); return false; }
  const rects = ids.map((id) => frameRect(id));
  if (rects.some((r) => !r)) return false;
  const { width, height } = frameSize();
  const box = ids.length === 1 ? { x: 0, y: 0, width, height } : unionOf(rects);
  const moves = rects.map(() => ({ dx: 0, dy: 0 }));
  if (mode === 'hspace' || mode === 'vspace') {
    if (ids.length < 3) { status('Spacing needs three elements or more', 'error'); return false; }
    const x = mode === 'hspace';
    const order = rects.map((r, i) => i).sort((a, b) => (x ? rects[a].x - rects[b].x : rects[a].y - rects[b].y));
    const total = rects.reduce((s, r) => s + (x ? r.width : r.height), 0);
    const space = ((x ? box.width : box.height) - total) / (ids.length - 1);
    let pos = x ? box.x : box.y;
    for (const i of order) { moves[i][x ? 'dx' : 'dy'] = pos - (x ? rects[i].x : rects[i].y); pos += (x ? rects[i].width : rects[i].height) + space; }
  } else if (mode === 'hgap' || mode === 'vgap') {
    if (ids.length < 2 || !(Number(gap) >= 0)) { status('Select two elements or more and a gap', 'error'); return false; }
    const x = mode === 'hgap';
    const order = rects.map((r, i) => i).sort((a, b) => (x ? rects[a].x - rects[b].x : rects[a].y - rects[b].y));
    let pos = x ? rects[order[0]].x : rects[order[0]].y;
    for (const i of order) { moves[i][x ? 'dx' : 'dy'] = pos - (x ? rects[i].x : rects[i].y); pos += (x ? rects[i].width : rects[i].height) + Number(gap); }
  } else {
    rects.forEach((r, i) => {
      if (mode === 'left') moves[i].dx = box.x - r.x;
      if (mode === 'hcenter') moves[i].dx = box.x + box.width / 2 - (r.x + r.width / 2);
      if (mode === 'right') moves[i].dx = box.x + box.width - (r.x + r.width);
      if (mode === 'top') moves[i].dy = box.y - r.y;
      if (mode === 'vcenter') moves[i].dy = box.y + box.height / 2 - (r.y + r.height / 2);
      if (mode === 'bottom') moves[i].dy = box.y + box.height - (r.y + r.height);
    });
  }
  edit(() => {
    ids.forEach((id, i) => {
      const n = findNode(id).node;
      const cs = computedOf(id);
      n.style = { ...(n.style || {}), ...movedStyle(n.style || {}, moves[i].dx, moves[i].dy, cs ? { left: cs.left, top: cs.top, right: cs.right, bottom: cs.bottom } : {}) };
    });
  });
  return true;
}

// ------------------------------------------------------------ anchoring

const ANCHOR_H = { left: 'start', right: 'end', center: 'center', both: 'both' };
const ANCHOR_V = { top: 'start', bottom: 'end', center: 'center', both: 'both' };

export function anchorOfSelection() {
  const node = findNode(state.selection.main)?.node;
  if (!node || !isFree(node)) return null;
  const s = placingSides(node.style || {});
  const name = (map, v) => Object.keys(map).find((k) => map[k] === v);
  return { h: name(ANCHOR_H, s.h), v: name(ANCHOR_V, s.v) };
}

// Re-places each freely placed element from other sides at the same place.
export function setAnchor(hSide, vSide) {
  const ids = selectionIds().filter((id) => findNode(id));
  const free = ids.filter((id) => isFree(findNode(id).node));
  if (!free.length) { status('Only freely placed elements are anchored (a stack places the others)', 'error'); return false; }
  const places = free.map((id) => {
    const el = elementOf(id);
    if (!el) return null;
    const r = rectOf(el);
    const cbEl = el.offsetParent && el.offsetParent !== el.ownerDocument.body ? el.offsetParent : null;
    const cb = cbEl ? rectOf(cbEl) : { x: 0, y: 0, ...frameSize() };
    return { id, r, cb };
  });
  if (places.some((p) => !p)) { status('The canvas has not drawn these elements yet', 'error'); return false; }
  edit(() => {
    for (const { id, r, cb } of places) {
      const n = findNode(id).node;
      const st = { ...(n.style || {}) };
      const axis = (mode, a, b, size, pos, len, cpos, clen) => {
        const start = pos - cpos;
        const end = clen - start - len;
        delete st[a]; delete st[b];
        if (mode === 'center') { st[a] = centred(pos + len / 2 - cpos - clen / 2); return '-50%'; }
        if (mode === 'both') { st[a] = `${fmt(start)}px`; st[b] = `${fmt(end)}px`; delete st[size]; return '0'; }
        if (mode === 'right' || mode === 'bottom') st[b] = `${fmt(end)}px`;
        else st[a] = `${fmt(start)}px`;
        if (!st[size]) st[size] = `${fmt(len)}px`;
        return '0';
      };
      const hm = hSide || Object.keys(ANCHOR_H).find((k) => ANCHOR_H[k] === placingSides(n.style || {}).h);
      const vm = vSide || Object.keys(ANCHOR_V).find((k) => ANCHOR_V[k] === placingSides(n.style || {}).v);
      const tx = axis(hm, 'left', 'right', 'width', r.x, r.width, cb.x, cb.width);
      const ty = axis(vm, 'top', 'bottom', 'height', r.y, r.height, cb.y, cb.height);
      if (tx === '-50%' || ty === '-50%') st.translate = `${tx} ${ty}`;
      else delete st.translate;
      n.style = st;
    }
  });
  return true;
}
