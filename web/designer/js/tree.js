// The Elements panel: the layer tree of the open document with its filters,
// search, drag to reorder, hide and lock toggles and the + Add menu.
import {
  state, emit, edit, select, toggleSelect, currentEntry, currentRoots, selectionIds, findNode, status,
} from './state.js';
import { h, clear } from './dom.js';
import { icon } from './icons.js';
import { ELEMENTS, elementByTag, isBindingAttr } from './catalog.js';
import { addElement, addInstance, moveNode, isContainer } from './commands.js';
import { computedOf, hasFrame, readAllDrawn } from './canvasview.js';
import { animatedIds } from './timeline.js';
import { kindsOf } from './keyframes.js';

const KIND_KEY = 'dz-layer-kind';
export const LAYER_KINDS = [
  { key: 'all', label: 'All' },
  { key: 'text', label: 'Text' },
  { key: 'images', label: 'Images' },
  { key: 'videos', label: 'Videos' },
  { key: 'bound', label: 'Bound to data' },
  { key: 'animated', label: 'Animated' },
  { key: 'components', label: 'Components' },
  { key: 'hidden', label: 'Hidden or locked' },
];

const isElement = (n) => n && typeof n.tag === 'string';
const isInstance = (n) => n && typeof n.component === 'string';
const isText = (n) => n && typeof n.text === 'string' && !isElement(n);
const isComment = (n) => n && typeof n.comment === 'string';

// Collapsed branches and the search live as long as the page.
const view = { collapsed: new Set(), search: '', head: null, list: null, dragId: null };

function storedKind() {
  try {
    const k = localStorage.getItem(KIND_KEY);
    return LAYER_KINDS.some((x) => x.key === k) ? k : 'all';
  } catch { return 'all'; }
}
function storeKind(k) {
  try { localStorage.setItem(KIND_KEY, k); } catch { /* private mode */ }
}

const ownText = (n) => (n.children || []).filter(isText).map((c) => c.text).join(' ').replace(/\s+/g, ' ').trim();
const allText = (n) => {
  const parts = [];
  const walk = (list) => { for (const c of list || []) { if (isText(c)) parts.push(c.text); else if (isElement(c)) walk(c.children); } };
  walk(n.children);
  return parts.join(' ').replace(/\s+/g, ' ').trim();
};

// Name, tag.class, the binding or the start of the text.
export function labelOf(n) {
  if (isInstance(n)) return n.name || n.component;
  if (n.name) return n.name;
  const bind = n.attrs?.['data-bind'];
  if (bind) return `◆ ${bind}`;
  const t = ownText(n);
  if (t) return t.length > 30 ? `${t.slice(0, 30)}…` : t;
  return n.classes?.length ? `${n.tag}.${n.classes[0]}` : n.tag;
}

// What a layer is, from its own style, else from what the canvas drew.
export function typeOf(n) {
  if (isInstance(n)) return 'Component';
  if (n.tag === 'img') return 'Image';
  if (n.tag.includes('-')) return elementByTag(n.tag)?.label || n.tag;
  let display = n.style?.display || '';
  let direction = n.style?.['flex-direction'] || '';
  if (!display && hasFrame()) {
    const cs = computedOf(n.id);
    if (cs) { display = cs.display; direction = direction || cs.flexDirection; }
  }
  if (/(^|-)grid$/.test(display)) return 'Grid';
  if (/(^|-)flex$/.test(display)) return /column/.test(direction) ? 'Column' : 'Row';
  if (ownText(n) || (n.children || []).every((c) => !isElement(c) && !isInstance(c)) && allText(n)) return 'Text';
  return 'Box';
}

export function searchTextOf(n) {
  const a = n.attrs || {};
  return [labelOf(n), isElement(n) ? typeOf(n) : 'Component', n.tag, n.name, n.component, ...(n.classes || []),
    a['data-bind'], a['data-src'], a['data-context'], a.items, isElement(n) ? allText(n) : '']
    .filter(Boolean).join(' ').toLowerCase();
}

const IMAGE = /image|picture|slideshow|carousel|gif/;
const VIDEO = /video|ndi|clip/;
const isBound = (n) => Object.keys(n.attrs || {}).some((k) => isBindingAttr(k));

// Elements that move: presets, keyframe tracks, own animations and what the
// canvas finds animated by the stylesheets.
export function animatedSet(roots = currentRoots()) {
  const out = new Set(animatedIds());
  const canvas = hasFrame();
  const walk = (list) => {
    for (const n of list || []) {
      if (!isElement(n) && !isInstance(n)) continue;
      const a = n.attrs || {};
      const own = Object.keys(a).some((k) => k === 'data-in' || k === 'data-out' || k.startsWith('data-on-'))
        || kindsOf(n.anim).length > 0 || !!(n.style?.animation || n.style?.['animation-name']);
      const drawn = canvas && computedOf(n.id);
      if (own || (drawn && drawn.animationName && drawn.animationName !== 'none')) out.add(n.id);
      walk(n.children);
    }
  };
  walk(roots);
  return out;
}

function matcher(kind) {
  switch (kind) {
    case 'text': return (n) => isElement(n) && typeOf(n) === 'Text';
    case 'images': return (n) => isElement(n) && (n.tag === 'img' || IMAGE.test(n.tag) || IMAGE.test(typeOf(n).toLowerCase()));
    case 'videos': return (n) => isElement(n) && (VIDEO.test(n.tag) || VIDEO.test(typeOf(n).toLowerCase()));
    case 'bound': return isBound;
    case 'animated': { const ids = animatedSet(); return (n) => ids.has(n.id); }
    case 'components': return isInstance;
    case 'hidden': return (n) => !!(n.dz?.hidden || n.dz?.locked);
    default: return null;
  }
}

// The ids to show: the hits and the groups they are in; null shows all.
export function visibleIds(roots, kind, search) {
  const q = String(search || '').trim().toLowerCase();
  const byKind = matcher(kind);
  if (!q && !byKind) return null;
  const shown = new Set();
  const walk = (list, path) => {
    for (const n of list || []) {
      if (!isElement(n) && !isInstance(n)) continue;
      if ((!byKind || byKind(n)) && (!q || searchTextOf(n).includes(q))) { shown.add(n.id); for (const p of path) shown.add(p); }
      walk(n.children, [...path, n.id]);
    }
  };
  walk(roots, []);
  return shown;
}

// Upper 30 %: before; lower 30 %: after; the middle: into a container or list, else after.
export function dropWhere(node, offsetY, height) {
  const f = height > 0 ? offsetY / height : 0.5;
  if (f < 0.3) return 'before';
  if (f > 0.7) return 'after';
  return isContainer(node) || node.tag === 'lu-items' ? 'inside' : 'after';
}

function setFlag(id, flag) {
  edit(() => {
    const n = findNode(id)?.node;
    if (!n) return;
    const dz = { ...(n.dz || {}) };
    if (dz[flag]) delete dz[flag]; else dz[flag] = true;
    if (Object.keys(dz).length) n.dz = dz; else delete n.dz;
  });
}

function layerRow(n, depth, ids, hasKids, filtered) {
  const label = labelOf(n);
  const classes = ['dz-layer'];
  if (ids.has(n.id)) classes.push('selected');
  if (isInstance(n)) classes.push('dz-layer-instance');
  if (n.dz?.hidden) classes.push('dz-layer-hidden');
  const open = filtered || !view.collapsed.has(n.id);
  const ctx = n.attrs?.['data-context'] || n.attrs?.items;
  const row = h('div', {
    class: classes.join(' '), 'data-id': n.id, draggable: 'true', style: { paddingLeft: `${4 + depth * 14}px` },
    title: isElement(n) ? `${n.tag}${n.name ? `#${n.name}` : ''} · ${typeOf(n)}` : `component ${n.component}`,
    onclick: (ev) => { if (ev.shiftKey || ev.ctrlKey || ev.metaKey) toggleSelect(n.id); else select(n.id); },
    oncontextmenu: (ev) => {
      ev.preventDefault();
      if (!selectionIds().includes(n.id)) select(n.id);
      emit('object-menu', { x: ev.clientX, y: ev.clientY });
    },
    ondragstart: (ev) => { view.dragId = n.id; ev.dataTransfer.setData('application/x-dz-layer', n.id); ev.dataTransfer.effectAllowed = 'move'; },
    ondragend: () => { view.dragId = null; clearMarks(); },
    ondragover: (ev) => {
      if (!view.dragId || view.dragId === n.id) return;
      ev.preventDefault();
      clearMarks();
      row.classList.add(`dz-drop-${dropWhere(n, ev.offsetY, row.clientHeight)}`);
    },
    ondragleave: () => clearMarks(row),
    ondrop: (ev) => {
      ev.preventDefault();
      const id = ev.dataTransfer.getData('application/x-dz-layer') || view.dragId;
      view.dragId = null;
      clearMarks();
      if (!id || id === n.id) return;
      const where = dropWhere(n, ev.offsetY, row.clientHeight);
      if (!moveNode(id, n.id, where)) status(`${labelOf(findNode(id)?.node || n)} can't go there`, 'error');
    },
  },
  h('span', {
    class: 'dz-layer-fold', onclick: (ev) => {
      ev.stopPropagation();
      if (!hasKids) return;
      if (view.collapsed.has(n.id)) view.collapsed.delete(n.id); else view.collapsed.add(n.id);
      drawList();
    },
  }, hasKids ? (open ? '▾' : '▸') : ''),
  h('span', { class: `dz-layer-name${label.startsWith('◆ ') ? ' dz-layer-bound' : ''}` }, label),
  n.name && n.attrs?.['data-bind'] ? h('span', { class: 'dz-layer-bound' }, ` ◆ ${n.attrs['data-bind']}`) : null,
  h('span', { class: 'dz-layer-tag' }, ` ${isInstance(n) ? n.component : typeOf(n)}`),
  ctx ? h('span', { class: 'dz-layer-ctx', title: `data from ${ctx}` }, `{${ctx}}`) : null,
  h('span', { class: 'dz-layer-toggles' },
    h('button', { class: `dz-layer-eye${n.dz?.hidden ? ' on' : ''}`, title: n.dz?.hidden ? 'Show on the canvas' : 'Hide on the canvas', onclick: (ev) => { ev.stopPropagation(); setFlag(n.id, 'hidden'); } }, n.dz?.hidden ? '◌' : '◉'),
    h('button', { class: `dz-layer-lock${n.dz?.locked ? ' on' : ''}`, title: n.dz?.locked ? 'Unlock' : 'Lock (not picked on the canvas)', onclick: (ev) => { ev.stopPropagation(); setFlag(n.id, 'locked'); } }, icon(n.dz?.locked ? 'lock' : 'unlock'))));
  return row;
}

// A text or a comment: muted, selected alone by a click (element commands do not act on it).
function leafRow(n, depth, ids, label) {
  const selectable = typeof n.id === 'string' && n.id !== '';
  return h('div', {
    class: `dz-layer dz-layer-muted${selectable && ids.has(n.id) ? ' selected' : ''}`,
    'data-id': selectable ? n.id : null,
    title: isText(n) ? 'Text' : 'Comment',
    style: { paddingLeft: `${18 + depth * 14}px`, cursor: selectable ? 'pointer' : '' },
    onclick: selectable ? () => select(n.id) : null,
  }, label);
}

function clearMarks(only) {
  const rows = only ? [only] : (view.list?.querySelectorAll('.dz-drop-before, .dz-drop-after, .dz-drop-inside') || []);
  for (const r of rows) r.classList.remove('dz-drop-before', 'dz-drop-after', 'dz-drop-inside');
}

// The rows' types read what the canvas drew of each element.
function drawList() { readAllDrawn(drawRows); }
function drawRows() {
  const list = view.list;
  if (!list) return;
  const e = currentEntry();
  if (!e) { clear(list, h('p', { class: 'dz-empty' }, 'No scene open')); return; }
  const roots = currentRoots();
  const kind = storedKind();
  const shown = visibleIds(roots, kind, view.search);
  const ids = new Set(selectionIds());
  // Each row as what it shows, built only when some row differs from the
  // drawn one: a change of style alone leaves the rows as they are.
  const rows = [];
  const row = (n, key, make) => rows.push({ n, key, make });
  const walk = (nodes, depth) => {
    for (const n of nodes || []) {
      if (isComment(n)) {
        if (!shown) { const label = `<!--${n.comment.trim().slice(0, 40)}-->`; row(n, ['c', n.id, depth, ids.has(n.id), label], () => leafRow(n, depth, ids, label)); }
        continue;
      }
      // A text beside elements shows as its own muted row (kept while selected and
      // emptied); a text alone is its element's.
      if (isText(n)) {
        if (!shown && (n.text.trim() || ids.has(n.id))) { const label = `“${n.text.trim().slice(0, 40)}”`; row(n, ['t', n.id, depth, ids.has(n.id), label], () => leafRow(n, depth, ids, label)); }
        continue;
      }
      if (!isElement(n) && !isInstance(n)) continue;
      if (shown && !shown.has(n.id)) continue;
      const kids = isElement(n) ? n.children || [] : [];
      const elementKids = kids.some((c) => isElement(c) || isInstance(c) || isComment(c));
      const a = n.attrs || {};
      row(n, ['e', n.id, depth, ids.has(n.id), elementKids, !!shown, view.collapsed.has(n.id), labelOf(n), isInstance(n) ? n.component : typeOf(n),
        n.tag, n.name, a['data-bind'], a['data-context'], a.items, !!n.dz?.hidden, !!n.dz?.locked], () => layerRow(n, depth, ids, elementKids, !!shown));
      if (elementKids && (shown || !view.collapsed.has(n.id))) walk(kids, depth + 1);
    }
  };
  walk(roots, 0);
  const keys = rows.map((r) => JSON.stringify(r.key));
  const was = view.drawn;
  if (rows.length && was && was.list === list && list.firstChild === was.first && list.childNodes.length === rows.length
    && rows.every((r, i) => r.n === was.nodes[i] && keys[i] === was.keys[i])) return;
  const q = view.search.trim();
  clear(list, rows.length ? rows.map((r) => r.make()) : h('p', { class: 'dz-empty' }, q ? `No element with "${q}"` : shown ? 'No element of this kind' : 'Nothing here yet: + Add'));
  view.drawn = rows.length ? { list, first: list.firstChild, nodes: rows.map((r) => r.n), keys } : null;
}

let listening = false;
export function renderTree(panel) {
  if (!listening) {
    listening = true;
    // The canvas tells what is animated and how flow boxes lay out once drawn.
    window.addEventListener('dz:frame-loaded', () => { if (view.head && storedKind() !== 'all') drawList(); });
  }
  if (!view.head || !panel.contains(view.head)) {
    const search = h('input', { type: 'search', class: 'dz-tree-search', placeholder: 'Find layers (name, type, class, binding, text)' });
    search.value = view.search;
    search.addEventListener('input', () => { view.search = search.value; drawList(); });
    const kind = h('select', { class: 'dz-tree-kind', title: 'Show only layers of a kind' },
      LAYER_KINDS.map((k) => h('option', { value: k.key }, k.label)));
    kind.value = storedKind();
    kind.addEventListener('change', () => { storeKind(kind.value); drawList(); });
    const add = h('button', { class: 'dz-tree-add', title: 'Add an element of the catalogue or a component', onclick: () => addMenu(add) }, '+ Add');
    view.head = h('div', { class: 'dz-tree-head' }, add, kind, search);
    view.list = h('div', { class: 'dz-tree-list' });
    clear(panel, view.head, view.list);
  }
  drawList();
}

// ------------------------------------------------------------ + Add

let menu = null;
function closeMenu() { menu?.remove(); menu = null; }

export function addMenu(anchor) {
  closeMenu();
  if (!currentEntry()) { status('Open a scene first'); return null; }
  const groups = new Map();
  for (const e of ELEMENTS) {
    if (!groups.has(e.group)) groups.set(e.group, []);
    groups.get(e.group).push(e);
  }
  const item = (label, run, title) => h('div', { class: 'dz-menu-item', title: title || null, onclick: () => { closeMenu(); run(); } }, label);
  const comps = [...state.components.keys()].filter((n) => !(state.open?.kind === 'component' && state.open.name === n));
  menu = h('div', { class: 'dz-menu dz-add-menu' },
    [...groups].map(([g, list]) => [h('div', { class: 'dz-menu-head' }, g),
      list.map((e) => item(`${e.icon || '◇'} ${e.label}`, () => addElement({ ...e.create, label: e.label, script: e.script, sample: e.sample }), e.description))]),
    h('div', { class: 'dz-menu-head' }, 'Components'),
    comps.length ? comps.map((c) => item(`◈ ${c}`, () => addInstance(c)))
      : h('div', { class: 'dz-menu-item disabled' }, 'None yet: select an element, then Make component'));
  const r = anchor?.getBoundingClientRect?.() || { left: 20, bottom: 60 };
  Object.assign(menu.style, { left: `${r.left}px`, top: `${r.bottom + 2}px` });
  document.body.append(menu);
  const outside = (ev) => {
    if (menu && !menu.contains(ev.target) && ev.target !== anchor) { closeMenu(); document.removeEventListener('pointerdown', outside, true); }
  };
  document.addEventListener('pointerdown', outside, true);
  return menu;
}
