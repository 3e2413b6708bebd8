// The rundown page's state, its small DOM helpers, messages and the look-ups
// of items in the document, shared by every module of the page.
import * as P from './packets.js';

export const S = {
  doc: P.newDocument(),
  loaded: false,
  selected: null,
  savedText: null,
  undo: [],
  redo: [],
  lastEdit: null,
  running: false,
  report: [],
  expected: new Map(),
  files: [],
  search: '',
  fetched: new Map(),
  capturing: null,
  saveTimer: null,
  configName: '',
  refused: null,
};

export const $ = (sel) => document.querySelector(sel);
export function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (v == null || v === false) continue;
    if (k === 'class') e.className = v;
    else if (k === 'dataset') Object.assign(e.dataset, v);
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (k in e && typeof v !== 'string') e[k] = v;
    else e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) if (c != null) e.append(c);
  return e;
}
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const typing = (t) => t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName));

// ------------------------------------------------------------ toasts

export function toast(text, ms = 6000) {
  const t = el('div', { class: 'rd-toast' }, String(text));
  $('#toasts').append(t);
  setTimeout(() => t.remove(), ms);
}
export const confirmToast = (text) => toast(text, 2500);

// ------------------------------------------------------------ finding things

export const find = (id) => {
  for (const w of P.walk(S.doc.root)) if (w.item.id === id) return w;
  return null;
};
export const findInsert = (id) => {
  const w = find(id);
  return w && w.item.type === 'insert' ? w.item : null;
};
export const selectedItem = () => (S.selected ? find(S.selected)?.item ?? null : null);

// The group new items go into: the selected one, the selected item's, else the last.
export function targetGroup() {
  const w = S.selected ? find(S.selected) : null;
  if (w && w.item.type === 'group') return w.item;
  if (w && w.parent) return w.parent;
  const groups = S.doc.root.children.filter((c) => c.type === 'group');
  return groups[groups.length - 1] || S.doc.root;
}

export function visibleInserts() {
  return P.inserts(S.doc).filter(shownInTree);
}
export const shownInTree = (i) => P.matches(i, S.search) && !(S.doc.settings.hideDisabled && !i.enabled);

// The drawing (drawing.js) fills these in; the modules under it draw through them.
export const view = { render() {}, renderStates() {}, renderEditor() {}, renderLayoutList() {}, select() {} };
