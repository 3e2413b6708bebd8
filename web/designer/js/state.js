// The designer page's one state object, its change events, edits with undo
// snapshots and the status line.

export const state = {
  channel: 'main',
  folder: '',
  files: [],
  layouts: [],
  project: null,
  projectSaved: null,
  stylesheet: { path: 'styles.css', text: '', saved: null, published: null },
  scenes: new Map(),
  components: new Map(),
  stamps: new Map(),
  published: new Map(),
  open: null,
  selection: { main: null, ids: [] },
  sources: {},
  view: { zoom: 'fit', grid: true, gridSize: 10, safeArea: true, playing: false, front: null },
  undo: [],
  redo: [],
  loaded: false,
  lastEdit: null,
};

const UNDO_LIMIT = 200;
const MERGE_MS = 1200;
const listeners = new Map();

export function on(kind, fn) {
  if (!listeners.has(kind)) listeners.set(kind, new Set());
  listeners.get(kind).add(fn);
  return () => listeners.get(kind).delete(fn);
}

export function emit(kind, detail = {}) {
  for (const fn of [...(listeners.get(kind) || [])]) {
    try { fn(detail); } catch (e) { console.error(e); }
  }
}

const json = (v) => JSON.stringify(v);

export function currentEntry() {
  const o = state.open;
  if (!o) return null;
  return (o.kind === 'component' ? state.components : state.scenes).get(o.name) || null;
}
export const currentDoc = () => currentEntry()?.doc || null;
export function currentRoots() {
  const doc = currentDoc();
  if (!doc) return [];
  if (state.open.kind === 'component') return doc.root ? [doc.root] : [];
  return doc.body || [];
}
export function componentsObject() {
  const out = {};
  for (const [name, e] of state.components) out[name] = e.doc;
  return out;
}

export const isDirty = (entry) => !!entry && (entry.saved === null || json(entry.doc) !== entry.saved);
export const projectDirty = () => !!state.project && (state.projectSaved === null || json(state.project) !== state.projectSaved);
export const stylesheetDirty = () => state.stylesheet.text !== state.stylesheet.saved;
export const anyDirty = () => projectDirty() || stylesheetDirty()
  || [...state.scenes.values(), ...state.components.values()].some(isDirty);

export function selectionIds() { return [...state.selection.ids]; }
export function select(id) {
  state.selection = { main: id || null, ids: id ? [id] : [] };
  emit('select', { id: id || null });
}
export function toggleSelect(id) {
  const ids = state.selection.ids.filter((x) => x !== id);
  if (ids.length === state.selection.ids.length) ids.push(id);
  state.selection = { main: ids.includes(id) ? id : ids.at(-1) || null, ids };
  emit('select', { id: state.selection.main });
}

export function snapshotNow(all = false) {
  const entry = currentEntry();
  const snap = {
    open: state.open ? { ...state.open } : null,
    doc: entry ? json(entry.doc) : null,
    stylesheet: state.stylesheet.text,
    project: json(state.project),
    selection: { main: state.selection.main, ids: [...state.selection.ids] },
    time: Date.now(),
  };
  if (all) {
    snap.all = {
      scenes: [...state.scenes].map(([n, e]) => [n, json(e.doc)]),
      components: [...state.components].map(([n, e]) => [n, json(e.doc)]),
    };
  }
  shareTexts(snap, state.undo.at(-1));
  return snap;
}

// Texts equal to the previous snapshot's are that snapshot's own strings, so
// 200 snapshots of a large project hold each unchanged document once.
function shareTexts(snap, prev) {
  if (!prev) return;
  if (snap.doc === prev.doc) snap.doc = prev.doc;
  if (snap.project === prev.project) snap.project = prev.project;
  if (snap.stylesheet === prev.stylesheet) snap.stylesheet = prev.stylesheet;
  if (!snap.all || !prev.all) return;
  for (const kind of ['scenes', 'components']) {
    const old = new Map(prev.all[kind]);
    for (const pair of snap.all[kind]) if (old.get(pair[0]) === pair[1]) pair[1] = old.get(pair[0]);
  }
}

// Every change of a document goes through here.
export function edit(fn, { merge, panel = true, tree = true, all = false } = {}) {
  const now = Date.now();
  const last = state.lastEdit;
  const merging = merge && last && last.merge === merge && now - last.time < MERGE_MS;
  if (!merging) {
    state.undo.push(snapshotNow(all));
    if (state.undo.length > UNDO_LIMIT) state.undo.shift();
  }
  state.redo = [];
  state.lastEdit = merge ? { merge, time: now } : null;
  const result = fn(currentDoc());
  emit('change', { panel, tree, docChanged: true });
  return result;
}

function restore(snap) {
  if (snap.all) {
    const put = (map, list) => {
      const names = new Set(list.map(([n]) => n));
      const gone = [...map].filter(([n]) => !names.has(n)).map(([, e]) => e);
      for (const n of [...map.keys()]) if (!names.has(n)) map.delete(n);
      // One document for another is a rename taken back or done again: the
      // file that holds the other name's saved version goes with the next save.
      const renamed = gone.length === 1 ? gone[0] : null;
      const oldPath = renamed ? renamed.oldPath || (renamed.saved !== null ? renamed.path : null) : null;
      for (const [n, text] of list) {
        const e = map.get(n);
        if (e) e.doc = JSON.parse(text);
        else map.set(n, { doc: JSON.parse(text), path: null, saved: null, oldPath });
      }
    };
    put(state.scenes, snap.all.scenes);
    put(state.components, snap.all.components);
  }
  state.open = snap.open ? { ...snap.open } : null;
  const entry = currentEntry();
  if (entry && snap.doc !== null) entry.doc = JSON.parse(snap.doc);
  state.stylesheet.text = snap.stylesheet;
  state.project = JSON.parse(snap.project);
  state.selection = { main: snap.selection.main, ids: [...snap.selection.ids] };
  state.lastEdit = null;
  emit('change', { panel: true, tree: true, docChanged: true, project: true });
}

export function undo() {
  const snap = state.undo.pop();
  if (!snap) return false;
  state.redo.push(snapshotNow(!!snap.all));
  restore(snap);
  return true;
}

export function redo() {
  const snap = state.redo.pop();
  if (!snap) return false;
  state.undo.push(snapshotNow(!!snap.all));
  restore(snap);
  return true;
}

let statusTimer = null;
export const statusLine = { text: '', kind: 'info' };
export function status(text, kind = 'info') {
  statusLine.text = text;
  statusLine.kind = kind;
  clearTimeout(statusTimer);
  if (kind === 'error') console.error(text);
  else statusTimer = setTimeout(() => { if (statusLine.text === text) { statusLine.text = ''; emit('status', { ...statusLine }); } }, 6000);
  emit('status', { text, kind });
}
export const report = (e) => status(e && e.message ? e.message : String(e), 'error');

// ------------------------------------------------------------ the tree and the selection

const isNodeObject = (n) => n && typeof n === 'object' && (typeof n.tag === 'string' || typeof n.component === 'string');

// {node, parent, index, siblings, path} of an element or instance in the open document, or null.
export function findNode(id, roots = currentRoots()) { return findIn(id, roots, false); }

// As findNode, and also the text and comment nodes between elements. Element
// commands keep to findNode: they expect a node with a tag.
export function findAnyNode(id, roots = currentRoots()) { return findIn(id, roots, true); }

const isLeafNode = (n) => n && typeof n === 'object' && !isNodeObject(n) && (typeof n.text === 'string' || typeof n.comment === 'string');

function findIn(id, roots, leaves) {
  if (!id) return null;
  const walk = (list, parent, path) => {
    for (let i = 0; i < list.length; i++) {
      const n = list[i];
      const element = isNodeObject(n);
      if (!element && !(leaves && isLeafNode(n))) continue;
      if (n.id === id) return { node: n, parent, index: i, siblings: list, path: [...path, n.id] };
      if (element && Array.isArray(n.children)) {
        const hit = walk(n.children, n, [...path, n.id]);
        if (hit) return hit;
      }
    }
    return null;
  };
  return walk(roots, null, []);
}

export function walkNodes(fn, roots = currentRoots()) {
  const walk = (list, parent) => {
    for (const n of list || []) {
      if (!isNodeObject(n)) continue;
      fn(n, parent);
      if (Array.isArray(n.children)) walk(n.children, n);
    }
  };
  walk(roots, null);
}

export function selected() {
  const hit = findNode(state.selection.main);
  return hit ? { node: hit.node, parent: hit.parent, index: hit.index, siblings: hit.siblings } : null;
}
export const selectedNode = () => findNode(state.selection.main)?.node || null;
export const selectionPath = () => findNode(state.selection.main)?.path || [];

// Locked elements and everything in them.
export function lockedIds() {
  const out = new Set();
  const walk = (list, locked) => {
    for (const n of list || []) {
      if (!isNodeObject(n)) continue;
      const here = locked || !!(n.dz && n.dz.locked);
      if (here) out.add(n.id);
      if (Array.isArray(n.children)) walk(n.children, here);
    }
  };
  walk(currentRoots(), false);
  return out;
}

// ------------------------------------------------------------ data contexts

export function joinPath(context, path) {
  const p = String(path ?? '').trim();
  if (!p) return context || '';
  const m = /^(globals|sources)(?=$|[.[])/i.exec(p);
  if (m) return (m[1].toLowerCase() === 'globals' ? 'Globals' : 'Sources') + p.slice(m[1].length);
  const l = /^local(?:\.|$)/i.exec(p);
  if (l) return p.slice(l[0].length);
  return context ? `${context}.${p}` : p;
}

const LISTS = new Set(['lu-items', 'lu-ticker']);
export function contextPathOf(id) {
  const hit = findNode(id);
  if (!hit) return '';
  let ctx = '';
  let parent = null;
  for (const pid of hit.path) {
    const n = findNode(pid).node;
    const a = n.attrs || {};
    if (n.tag === 'template' && parent && LISTS.has(parent.tag) && !('data-separator' in a)) {
      ctx = `${joinPath(ctx, parent.attrs?.items)}[]`;
    }
    if (a['data-context']) ctx = joinPath(ctx, a['data-context']);
    parent = n;
  }
  return ctx;
}

// How a field (a path from the top) is written from a context; null: unreachable.
export function relativePath(field, context = '') {
  const f = String(field ?? '');
  const list = f.includes('[]');
  if (!context) return list ? null : f;
  if (f === context) return '';
  if (f.startsWith(`${context}.`)) {
    const rest = f.slice(context.length + 1);
    return rest.includes('[]') ? null : rest;
  }
  if (/^(Globals|Sources)(\.|$)/.test(f)) return list ? null : f;
  return `Local.${f}`;
}

export function valueAt(field, data = designData()) {
  const parts = String(field ?? '').split('.').filter(Boolean);
  if (!parts.length) return data.local;
  let v;
  if (parts[0] === 'Globals') { v = data.globals; parts.shift(); }
  else if (parts[0] === 'Sources') { v = data.sources; parts.shift(); }
  else v = data.local;
  for (const seg of parts) {
    if (v === null || v === undefined) return undefined;
    const list = seg.endsWith('[]');
    v = v[list ? seg.slice(0, -2) : seg];
    if (list) v = Array.isArray(v) ? v[0] : undefined;
  }
  return v;
}

// The data the canvas shows: the channel's live data while that is on.
export function designData() {
  if (state.live && state.live.on && state.live.data) return state.live.data;
  return {
    globals: state.project?.sample?.globals || {},
    sources: state.sources || {},
    local: currentDoc()?.sample?.local || {},
  };
}
