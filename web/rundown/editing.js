// Editing the rundown document: steps of undo and redo, saving after each change
// and when the page is left, and reading the document when the page starts.
import { api } from '../designer/js/api.js';
import * as P from './packets.js';
import { S, $, toast, view } from './state.js';

const FILE = 'Rundown.json';
const REFUSED_FILE = 'rundown/Rundown.refused.json';
const SAVE_DELAY_MS = 600;
const UNDO_STEPS = 100;

const render = () => view.render();

function snapshot() { return JSON.stringify(S.doc); }

// Every change saves the document first; `merge` keeps one step for a run of typing.
export function edit(fn, merge = null) {
  const now = Date.now();
  if (!(merge && S.lastEdit && S.lastEdit.key === merge && now - S.lastEdit.at < 1500)) {
    S.undo.push(snapshot());
    if (S.undo.length > UNDO_STEPS) S.undo.shift();
    S.redo = [];
  }
  S.lastEdit = { key: merge, at: now };
  fn(S.doc);
  changed();
}
// Changes that are no step of their own (aired marks, thumbnails).
function quietEdit(fn) { fn(S.doc); changed(); }

export function undo() {
  if (!S.undo.length) return false;
  S.redo.push(snapshot());
  S.doc = JSON.parse(S.undo.pop());
  S.lastEdit = null;
  changed();
  return true;
}
export function redo() {
  if (!S.redo.length) return false;
  S.undo.push(snapshot());
  S.doc = JSON.parse(S.redo.pop());
  S.lastEdit = null;
  changed();
  return true;
}

function changed() {
  render();
  clearTimeout(S.saveTimer);
  S.saveTimer = setTimeout(() => { save(); }, SAVE_DELAY_MS);
}

export async function save() {
  clearTimeout(S.saveTimer);
  S.saveTimer = null;
  if (!S.loaded) return false;
  const text = P.documentText(S.doc);
  if (text === S.savedText) return true;
  try {
    // A file that could not be read is kept aside before the first save replaces it.
    if (S.refused != null) {
      await api.write(REFUSED_FILE, S.refused);
      S.refused = null;
    }
    await api.write(FILE, text);
    S.savedText = text;
    $('#status').textContent = `Saved ${new Date().toLocaleTimeString()}`;
    return true;
  } catch (e) {
    toast(`Not saved: ${e.message}`);
    return false;
  }
}

// When the page is left nothing awaited finishes: a keepalive request carries the text.
function saveOnLeave() {
  if (!S.loaded) return;
  const text = P.documentText(S.doc);
  if (text === S.savedText) return;
  const put = (path, body) => fetch(`${api.base}/lumora/files?path=${encodeURIComponent(path)}`, { method: 'PUT', body, keepalive: true, cache: 'no-store' })
    .catch(() => {});
  if (S.refused != null) put(REFUSED_FILE, S.refused);
  S.refused = null;
  put(FILE, text);
  S.savedText = text;
}

export async function loadDocument() {
  let text = null;
  try {
    text = await api.read(FILE);
  } catch (e) {
    toast(e.message);
  }
  if (text != null) {
    try {
      S.doc = P.parseDocument(text);
      S.savedText = text;
    } catch (e) {
      toast(e.message);
      S.doc = P.newDocument();
      if (text.trim()) S.refused = text;
    }
  }
  S.loaded = true;
  S.undo = [];
  S.redo = [];
  render();
  title();
}

function title() {
  document.title = `Rundown - ${S.configName || S.doc.name}`;
}

export { quietEdit, saveOnLeave, title };
