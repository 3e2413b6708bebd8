// The operator's rundown: inserts in groups, put on the channel with the
// packets of the older inserts program. This module wires the page (buttons,
// keys, drag and drop, the channel's events); the rest lives in the modules it
// imports.
import { api } from '../designer/js/api.js';
import * as P from './packets.js';
import { S, $, typing, selectedItem, visibleInserts, toast } from './state.js';
import { edit, undo, redo, save, saveOnLeave, loadDocument } from './editing.js';
import { layoutView, onStatus, refreshFiles, load, takeAll, out, clear, playSequence, stopSequence, captureAll,
  captureFromChannel, bindingPaths, fetchNodes, design } from './channel.js';
import { addInsert, addGroup, duplicate, remove, move, copyItem, pasteItem, copyNodes, pasteNodes, importText,
  exportFile } from './tree.js';
import { startDrawing, render, renderStates, renderSearch, select, onTreeClick, onTreeDoubleClick } from './drawing.js';

// ------------------------------------------------------------ keys

let controlAlone = false;

function onKeyDown(e) {
  if ((e.key === 'F3') || (e.ctrlKey && e.key.toLowerCase() === 'f')) {
    e.preventDefault();
    $('#search').focus();
    $('#search').select();
    return;
  }
  controlAlone = e.key === 'Control' && !e.repeat ? true : e.key === 'Control' ? controlAlone : false;
  if (typing(document.activeElement) || document.querySelector('dialog[open]')) return;
  if (e.ctrlKey && e.key.toLowerCase() === 'z') { e.preventDefault(); undo(); return; }
  if (e.ctrlKey && e.key.toLowerCase() === 'y') { e.preventDefault(); redo(); return; }
  if (e.key === 'Control' || e.ctrlKey) return;
  const item = selectedItem();
  if (e.key === 'Enter' || e.key === 'F12') {
    e.preventDefault();
    if (item && item.type === 'insert') load(item, { right: e.shiftKey && e.key === 'Enter' });
    return;
  }
  if (e.key === 'Escape') { e.preventDefault(); clear(); return; }
  const name = P.keyName(e);
  if (!name) return;
  const hit = P.inserts(S.doc).find((i) => i.key === name && !!i.alt === e.altKey);
  if (hit) { e.preventDefault(); load(hit, { mode: 'air' }); }
}
function onKeyUp(e) {
  if (e.key === 'Control' && controlAlone && !typing(document.activeElement) && !document.querySelector('dialog[open]')) takeAll();
  controlAlone = false;
}

// ------------------------------------------------------------ page

function installDrag() {
  const tree = $('#tree');
  let dragged = null;
  tree.addEventListener('dragstart', (e) => {
    const li = e.target.closest('[data-id]');
    dragged = li?.dataset.id ?? null;
    if (dragged) e.dataTransfer.setData('text/plain', dragged);
  });
  tree.addEventListener('dragover', (e) => { if (dragged) e.preventDefault(); });
  tree.addEventListener('drop', (e) => {
    const li = e.target.closest('[data-id]');
    if (!dragged || !li) return;
    e.preventDefault();
    const box = li.getBoundingClientRect();
    const y = (e.clientY - box.top) / Math.max(1, box.height);
    const isGroup = li.classList.contains('rd-group');
    move(dragged, li.dataset.id, isGroup && y > 0.25 && y < 0.75 ? 'into' : y < 0.5 ? 'before' : 'after');
    dragged = null;
  });
  document.addEventListener('dragover', (e) => { if (e.dataTransfer?.types?.includes('Files')) e.preventDefault(); });
  document.addEventListener('drop', async (e) => {
    const file = e.dataTransfer?.files?.[0];
    if (!file) return;
    e.preventDefault();
    importText(await file.text());
  });
}

function listenToChannel() {
  const source = new EventSource(`/api/events?channel=${encodeURIComponent(api.channel)}`);
  source.addEventListener('status', (e) => {
    try { onStatus(JSON.parse(e.data)); } catch { /* a broken event is skipped */ }
  });
  // Expected states run out by themselves.
  setInterval(() => { if (S.expected.size) renderStates(); }, 500);
}

async function installCombosIfThere() {
  try {
    const combo = await import('../designer/js/combo.js');
    if (typeof combo.installCombos === 'function') combo.installCombos();
  } catch { /* the page keeps the browser's own lists */ }
}

export async function start() {
  startDrawing();
  const click = (id, fn) => $(id).addEventListener('click', fn);
  click('#add-group', () => addGroup());
  click('#add-insert', () => addInsert());
  click('#take-all', () => takeAll());
  click('#out', () => out());
  click('#clear', () => clear());
  click('#capture-all', () => captureAll());
  click('#capture', () => captureFromChannel());
  click('#undo', () => undo());
  click('#redo', () => redo());
  click('#copy-item', () => S.selected && copyItem(S.selected));
  click('#paste-item', () => pasteItem());
  click('#export', () => exportFile());
  click('#import', () => $('#import-file').click());
  click('#add-sequence', () => edit(() => { S.doc.sequences.push({ id: P.uuid(), name: 'New sequence', steps: [] }); }));
  $('#import-file').addEventListener('change', async (e) => {
    const f = e.target.files[0];
    e.target.value = '';
    if (f) importText(await f.text());
  });
  $('#templates').addEventListener('change', (e) => {
    const t = S.doc.templates[Number(e.target.value)];
    e.target.value = '';
    if (t) addInsert(t);
  });
  $('#fade').addEventListener('change', (e) => edit(() => { S.doc.settings.fadeShown = e.target.checked; }));
  const search = $('#search');
  search.addEventListener('input', () => { S.search = search.value; renderSearch(); });
  search.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    const first = visibleInserts()[0];
    if (!first) return;
    e.preventDefault();
    if (S.selected === first.id) load(first);
    else select(first.id);
  });
  document.addEventListener('keydown', onKeyDown);
  document.addEventListener('keyup', onKeyUp);
  addEventListener('pagehide', saveOnLeave);
  addEventListener('beforeunload', saveOnLeave);
  $('#tree').addEventListener('click', onTreeClick);
  $('#tree').addEventListener('dblclick', onTreeDoubleClick);
  installDrag();
  installCombosIfThere();
  const status = await api.status();
  if (status) onStatus(status);
  await loadDocument();
  refreshFiles();
  listenToChannel();
  document.body.dataset.ready = 'true';
}

// For tests and the benchmark.
export const rundown = S;
export {
  toast, edit, undo, redo, save, loadDocument, layoutView, load, takeAll, out, clear, playSequence, stopSequence,
  captureAll, captureFromChannel, bindingPaths, fetchNodes, design, addInsert, addGroup, duplicate, remove, move,
  copyNodes, pasteNodes, importText, select, render,
};
