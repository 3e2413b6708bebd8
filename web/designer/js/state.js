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
  return snap;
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
      for (const n of [...map.keys()]) if (!names.has(n)) map.delete(n);
      for (const [n, text] of list) {
        const e = map.get(n);
        if (e) e.doc = JSON.parse(text);
        else map.set(n, { doc: JSON.parse(text), path: null, saved: null, oldPath: null });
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
