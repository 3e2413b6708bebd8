// The dockable panels around the canvas: columns of groups of tabs, kept in
// browser storage under "dz-dock".
import { h } from './dom.js';

export const STORE_KEY = 'dz-dock';
export const MIN_COLUMN_PX = 170;
export const CANVAS_MIN_PX = 320;
const NEW_COLUMN_PX = 300;

export const PANELS = [
  { key: 'project', title: 'Project' },
  { key: 'objects', title: 'Elements' },
  { key: 'properties', title: 'Properties' },
  { key: 'data', title: 'Data' },
  { key: 'assets', title: 'Assets' },
  { key: 'styles', title: 'Variables', tip: 'Variables of the shared stylesheet (colours, sizes, fonts…), the spacing scale, themes' },
  { key: 'classes', title: 'Classes', tip: 'Classes of the shared stylesheet: compose each from properties and variables' },
  { key: 'scene', title: 'Scene' },
  { key: 'problems', title: 'Problems', tip: 'What to look at before it goes on air' },
  { key: 'try', title: 'Try', tip: 'The scene on the channel, sent what its clients send' },
  { key: 'claude', title: 'Claude', tip: 'Claude works on this channel with you: data sources (RACE RESULT), new scenes, changes' },
];
const KEYS = PANELS.map((p) => p.key);

export function defaultLayout() {
  return {
    left: [{ w: 250, groups: [{ tabs: ['project'], active: 'project', h: 0.8 }, { tabs: ['objects'], active: 'objects', h: 1.2 }] }],
    right: [{ w: 330, groups: [{ tabs: KEYS.filter((k) => k !== 'project' && k !== 'objects'), active: 'properties', h: 1 }] }],
    closed: [],
  };
}

// A stored layout made sound: unknown panels dropped, each panel once, empty
// groups and columns removed, panels neither placed nor closed added.
export function cleanLayout(stored, keys = KEYS) {
  const known = new Set(keys);
  const seen = new Set();
  const column = (c) => {
    const groups = (Array.isArray(c?.groups) ? c.groups : []).map((g) => {
      const tabs = (Array.isArray(g?.tabs) ? g.tabs : []).filter((k) => known.has(k) && !seen.has(k) && seen.add(k));
      const h = Number(g?.h) > 0 ? Number(g.h) : 1;
      return { tabs, active: tabs.includes(g?.active) ? g.active : tabs[0], h };
    }).filter((g) => g.tabs.length);
    return { w: Math.max(MIN_COLUMN_PX, Number(c?.w) || 250), groups };
  };
  if (!stored || typeof stored !== 'object') return defaultLayout();
  const out = {
    left: (Array.isArray(stored.left) ? stored.left : []).map(column).filter((c) => c.groups.length),
    right: (Array.isArray(stored.right) ? stored.right : []).map(column).filter((c) => c.groups.length),
    closed: [],
  };
  for (const k of Array.isArray(stored.closed) ? stored.closed : []) if (known.has(k) && !seen.has(k)) { seen.add(k); out.closed.push(k); }
  const missing = keys.filter((k) => !seen.has(k));
  for (const k of missing) {
    const i = keys.indexOf(k);
    const neighbour = k === 'classes' ? 'styles' : keys[i - 1];
    const g = groupOf(out, neighbour);
    if (g) g.tabs.splice(g.tabs.indexOf(neighbour) + 1, 0, k);
    else {
      if (!out.right.length) out.right.push({ w: 330, groups: [] });
      const col = out.right[0];
      if (!col.groups.length) col.groups.push({ tabs: [], active: k, h: 1 });
      col.groups[0].tabs.push(k);
    }
  }
  return out;
}

export function groupOf(layout, key) {
  for (const side of ['left', 'right']) for (const c of layout[side]) for (const g of c.groups) if (g.tabs.includes(key)) return g;
  return null;
}

// Column widths that leave the canvas its room.
export function fitWidths(layout, total) {
  const cols = [...layout.left, ...layout.right];
  for (const c of cols) c.w = Math.max(MIN_COLUMN_PX, c.w);
  let over = cols.reduce((s, c) => s + c.w, 0) + CANVAS_MIN_PX - total;
  for (const c of [...cols].sort((a, b) => b.w - a.w)) {
    if (over <= 0) break;
    const take = Math.min(over, c.w - MIN_COLUMN_PX);
    c.w -= take;
    over -= take;
  }
  return layout;
}

export function removeTab(layout, key) {
  for (const side of ['left', 'right']) {
    for (const c of layout[side]) for (const g of c.groups) {
      const i = g.tabs.indexOf(key);
      if (i >= 0) { g.tabs.splice(i, 1); if (g.active === key) g.active = g.tabs[0]; }
    }
    for (const c of layout[side]) c.groups = c.groups.filter((g) => g.tabs.length);
    layout[side] = layout[side].filter((c) => c.groups.length);
  }
  layout.closed = layout.closed.filter((k) => k !== key);
}

// Where a tab lands: {group, zone: "middle" | "top" | "bottom" | "left" | "right"} or {side} for a canvas edge.
export function dropTab(layout, key, target) {
  const moved = JSON.parse(JSON.stringify(layout));
  let dest = null;
  if (target.group) {
    for (const side of ['left', 'right']) moved[side].forEach((c, ci) => c.groups.forEach((g, gi) => {
      if (g.tabs.join() === target.group.tabs.join()) dest = { side, ci, gi };
    }));
    if (!dest) return layout;
  }
  if (dest && moved[dest.side][dest.ci].groups[dest.gi].tabs.length === 1 && moved[dest.side][dest.ci].groups[dest.gi].tabs[0] === key) return layout;
  const marker = {};
  if (dest) moved[dest.side][dest.ci].groups[dest.gi].marker = marker;
  removeTab(moved, key);
  const find = () => {
    for (const side of ['left', 'right']) for (const c of moved[side]) for (const g of c.groups) if (g.marker === marker) return { side, col: c, g };
    return null;
  };
  const at = find();
  const fresh = { tabs: [key], active: key, h: 1 };
  if (target.side) {
    const col = { w: NEW_COLUMN_PX, groups: [fresh] };
    if (target.side === 'left') moved.left.push(col);
    else moved.right.unshift(col);
  } else if (!at) {
    return layout;
  } else if (target.zone === 'top' || target.zone === 'bottom') {
    const i = at.col.groups.indexOf(at.g);
    at.col.groups.splice(target.zone === 'top' ? i : i + 1, 0, fresh);
  } else if (target.zone === 'left' || target.zone === 'right') {
    const cols = moved[at.side];
    const i = cols.indexOf(at.col);
    cols.splice(target.zone === 'left' ? i : i + 1, 0, { w: NEW_COLUMN_PX, groups: [fresh] });
  } else {
    at.g.tabs.push(key);
    at.g.active = key;
  }
  for (const side of ['left', 'right']) for (const c of moved[side]) for (const g of c.groups) delete g.marker;
  return moved;
}

export function zoneOf(rect, x, y) {
  const fx = (x - rect.left) / rect.width;
  const fy = (y - rect.top) / rect.height;
  if (fy < 0.25 && fy <= Math.min(fx, 1 - fx)) return 'top';
  if (fy > 0.75 && 1 - fy <= Math.min(fx, 1 - fx)) return 'bottom';
  if (fx < 0.25) return 'left';
  if (fx > 0.75) return 'right';
  return 'middle';
}

export function loadLayout() {
  let stored = null;
  try { stored = JSON.parse(localStorage.getItem(STORE_KEY) || 'null'); } catch { stored = null; }
  return cleanLayout(stored);
}
export function saveLayout(layout) {
  try { localStorage.setItem(STORE_KEY, JSON.stringify(layout)); } catch { /* storage full or off */ }
}

// The dock on the page: panels ({key: element}) placed into the layout's groups.
export class Dock {
  constructor({ left, right, canvas, panels, onShow }) {
    Object.assign(this, { leftEl: left, rightEl: right, canvasEl: canvas, panels, onShow });
    this.layout = loadLayout();
    canvas.addEventListener('dragover', (e) => { if (this.dragging) { e.preventDefault(); } });
    canvas.addEventListener('drop', (e) => {
      if (!this.dragging) return;
      const r = canvas.getBoundingClientRect();
      const side = e.clientX < r.left + r.width / 4 ? 'left' : e.clientX > r.right - r.width / 4 ? 'right' : null;
      if (side) { e.preventDefault(); this.set(dropTab(this.layout, this.dragging, { side })); }
    });
  }

  set(layout) {
    this.layout = fitWidths(cleanLayout(layout), window.innerWidth);
    saveLayout(this.layout);
    this.draw();
  }

  shown() { return KEYS.filter((k) => !this.layout.closed.includes(k)); }
  isFront(key) { return groupOf(this.layout, key)?.active === key; }

  show(key) {
    const l = JSON.parse(JSON.stringify(this.layout));
    if (l.closed.includes(key)) {
      l.closed = l.closed.filter((k) => k !== key);
      if (!l.right.length) l.right.push({ w: 330, groups: [{ tabs: [], h: 1 }] });
      l.right[0].groups[0].tabs.push(key);
    }
    const g = groupOf(l, key);
    if (g) g.active = key;
    this.set(l);
  }

  close(key) {
    const l = JSON.parse(JSON.stringify(this.layout));
    removeTab(l, key);
    l.closed.push(key);
    this.set(l);
  }

  reset() { this.set(defaultLayout()); }

  draw() {
    fitWidths(this.layout, window.innerWidth);
    for (const side of ['left', 'right']) {
      const el = side === 'left' ? this.leftEl : this.rightEl;
      el.replaceChildren(...this.layout[side].map((col) => this.column(col, side)));
    }
    for (const [key, el] of Object.entries(this.panels)) if (!groupOf(this.layout, key)) el.remove();
    this.onShow?.();
  }

  column(col, side) {
    const el = h('div', { class: 'dz-col', style: { width: `${col.w}px` } });
    const total = col.groups.reduce((s, g) => s + g.h, 0);
    col.groups.forEach((g, i) => {
      if (i) el.append(this.splitter(col, i, el));
      el.append(this.group(g, total));
    });
    const edge = h('div', { class: `dz-col-edge ${side}` });
    edge.addEventListener('pointerdown', (e) => {
      e.preventDefault();
      const x0 = e.clientX;
      const w0 = col.w;
      edge.setPointerCapture(e.pointerId);
      const move = (ev) => {
        col.w = Math.max(MIN_COLUMN_PX, w0 + (side === 'left' ? ev.clientX - x0 : x0 - ev.clientX));
        fitWidths(this.layout, window.innerWidth);
        el.style.width = `${col.w}px`;
      };
      edge.addEventListener('pointermove', move);
      edge.addEventListener('pointerup', () => { edge.removeEventListener('pointermove', move); saveLayout(this.layout); }, { once: true });
    });
    el.append(edge);
    return el;
  }

  splitter(col, i, colEl) {
    const s = h('div', { class: 'dz-split' });
    s.addEventListener('pointerdown', (e) => {
      e.preventDefault();
      const a = col.groups[i - 1];
      const b = col.groups[i];
      const y0 = e.clientY;
      const sum = a.h + b.h;
      const total = col.groups.reduce((t, g) => t + g.h, 0);
      const px = colEl.getBoundingClientRect().height / total;
      const a0 = a.h;
      s.setPointerCapture(e.pointerId);
      const move = (ev) => {
        a.h = Math.min(sum - 0.1, Math.max(0.1, a0 + (ev.clientY - y0) / px));
        b.h = sum - a.h;
        const groups = colEl.querySelectorAll(':scope > .dz-group');
        groups[i - 1].style.flexGrow = a.h;
        groups[i].style.flexGrow = b.h;
      };
      s.addEventListener('pointermove', move);
      s.addEventListener('pointerup', () => { s.removeEventListener('pointermove', move); saveLayout(this.layout); }, { once: true });
    });
    return s;
  }

  group(g) {
    const tabs = h('div', { class: 'dz-tabs' });
    const body = h('div', { class: 'dz-group-body' });
    for (const key of g.tabs) {
      const p = PANELS.find((x) => x.key === key);
      const tab = h('div', {
        class: `dz-tab${g.active === key ? ' active' : ''}`, draggable: 'true', title: p.tip || p.title, 'data-panel': key,
        onclick: () => { g.active = key; this.set(this.layout); },
        ondragstart: (e) => { this.dragging = key; e.dataTransfer.setData('text/x-dz-panel', key); },
        ondragend: () => { this.dragging = null; },
      }, p.title, h('span', { class: 'dz-tab-close', title: 'Close', onclick: (e) => { e.stopPropagation(); this.close(key); } }, '×'));
      tabs.append(tab);
    }
    const el = h('div', { class: 'dz-group', style: { flexGrow: g.h }, 'data-tabs': g.tabs.join(' ') }, tabs, body);
    const panel = this.panels[g.active];
    if (panel) body.append(panel);
    el.addEventListener('dragover', (e) => { if (this.dragging) e.preventDefault(); });
    el.addEventListener('drop', (e) => {
      if (!this.dragging) return;
      e.preventDefault();
      e.stopPropagation();
      const onTabs = tabs.contains(e.target);
      const zone = onTabs ? 'middle' : zoneOf(el.getBoundingClientRect(), e.clientX, e.clientY);
      this.set(dropTab(this.layout, this.dragging, { group: g, zone }));
    });
    return el;
  }
}
