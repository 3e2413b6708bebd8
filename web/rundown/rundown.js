// The operator's rundown: inserts in groups, put on the channel with the
// packets of the older inserts program.
import { api } from '../designer/js/api.js';
import { askYes, askText } from '../designer/js/dialog.js';
import { sceneHtml } from '../designer/js/scenehtml.js';
import * as P from './packets.js';

const FILE = 'Rundown.json';
const REFUSED_FILE = 'rundown/Rundown.refused.json';
const EXPECT_MS = 3000;
const SAVE_DELAY_MS = 600;
const THUMB_DELAY_MS = 800;
const CAPTURE_STEP_MS = 1200;
const FETCH_KEEP_MS = 15000;
const UNDO_STEPS = 100;
const DESIGNER_ANSWER_MS = 400;

const S = {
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

const $ = (sel) => document.querySelector(sel);
function el(tag, props = {}, ...children) {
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
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ------------------------------------------------------------ toasts

export function toast(text, ms = 6000) {
  const t = el('div', { class: 'rd-toast' }, String(text));
  $('#toasts').append(t);
  setTimeout(() => t.remove(), ms);
}
const confirmToast = (text) => toast(text, 2500);

// ------------------------------------------------------------ finding things

const find = (id) => {
  for (const w of P.walk(S.doc.root)) if (w.item.id === id) return w;
  return null;
};
const findInsert = (id) => {
  const w = find(id);
  return w && w.item.type === 'insert' ? w.item : null;
};
const selectedItem = () => (S.selected ? find(S.selected)?.item ?? null : null);

// ------------------------------------------------------------ editing, undo, saving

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

// ------------------------------------------------------------ channel states

const STATE_OF = { loaded: ['Loaded'], shown: ['Shown', 'Showing'], gone: [] };
function reported(name) {
  const key = P.nameKey(name);
  return S.report.find((l) => P.nameKey(l.name) === key && l.state !== 'Unloaded') || null;
}
function expect(name, state, pinned = false) {
  S.expected.set(P.nameKey(name), { name, state, pinned, until: Date.now() + EXPECT_MS });
}

// What the page shows of a layout: 'air', 'preview' or '' with its pinned flag.
export function layoutView(name) {
  const key = P.nameKey(name);
  const r = reported(name);
  const e = S.expected.get(key);
  if (e) {
    const agrees = e.state === 'gone' ? !r || r.state === 'Hiding' : r && STATE_OF[e.state].includes(r.state);
    if (agrees || Date.now() > e.until) S.expected.delete(key);
    else return { state: e.state === 'shown' ? 'air' : e.state === 'loaded' ? 'preview' : '', pinned: e.pinned, filename: r?.filename ?? '' };
  }
  if (!r) return { state: '', pinned: false, filename: '' };
  const state = r.state === 'Shown' || r.state === 'Showing' ? 'air' : r.state === 'Loaded' ? 'preview' : '';
  return { state, pinned: !!r.background, filename: r.filename };
}

// The rundown's own layouts on the channel, with what the page shows of them.
function rundownLayouts() {
  const names = new Map();
  for (const l of S.report) if (P.isRundownLayout(l.name)) names.set(P.nameKey(l.name), l.name);
  for (const [k, e] of S.expected) if (P.isRundownLayout(e.name) && !names.has(k)) names.set(k, e.name);
  return [...names.values()].map((name) => ({ name, ...layoutView(name) })).filter((l) => l.state);
}

async function send(packets) {
  try {
    await api.packet('BatchPacket', { LayoutName: null, Packets: packets });
    return true;
  } catch (e) {
    toast(e.message.replace(/^Packet: /, ''));
    return false;
  } finally {
    renderStates();
  }
}

function onStatus(doc) {
  const ch = doc && doc.channel;
  const status = ch && ch.status;
  if (doc && doc.configuration) S.configName = doc.configuration.name || '';
  S.running = !!(status && status.running);
  const layouts = status && status.lumora && status.lumora.layouts;
  S.report = Array.isArray(layouts) ? layouts : [];
  markAired();
  renderStates();
  title();
}

function markAired() {
  const fresh = P.inserts(S.doc).filter((i) => !i.shown && i.set && layoutView(P.layoutName(i)).state === 'air');
  if (fresh.length) quietEdit(() => { for (const i of fresh) i.shown = true; });
}

function title() {
  document.title = `Rundown - ${S.configName || S.doc.name}`;
}

// ------------------------------------------------------------ operations

function usable(insert) {
  if (!S.running) { toast('The channel is stopped'); return false; }
  if (!insert.set) { toast(`${insert.name}: no layout set`); return false; }
  if (!String(insert.name).trim()) quietEdit(() => { insert.name = 'NewLayout'; });
  return true;
}

// mode: 'preview', 'air' or 'pin'.
export async function load(insert, { mode = 'preview', right = false } = {}) {
  if (!insert || !usable(insert)) return false;
  const name = P.layoutName(insert);
  const packets = [];
  if (mode !== 'pin') {
    for (const l of rundownLayouts()) {
      if (l.state === 'preview' && !l.pinned && !P.sameLayout(l.name, name)) {
        packets.push(P.unloadPacket(l.name));
        expect(l.name, 'gone');
      }
    }
  }
  if (mode === 'air') {
    for (const l of rundownLayouts()) if (l.state === 'air' && !l.pinned && !P.sameLayout(l.name, name)) expect(l.name, 'gone');
  }
  packets.push(P.loadPacket(insert, mode === 'pin'), ...P.dataPackets(insert, { right }));
  if (mode !== 'preview') packets.push(P.showPacket(name, insert.set, mode !== 'pin'));
  expect(name, mode === 'preview' ? 'loaded' : 'shown', mode === 'pin');
  const ok = await send(packets);
  if (ok) markAired();
  if (ok && mode === 'preview') setTimeout(() => thumbnail(insert.id), THUMB_DELAY_MS);
  return ok;
}

export async function takeAll() {
  const shown = rundownLayouts().filter((l) => l.state === 'preview');
  if (!shown.length) return false;
  for (const l of shown) expect(l.name, 'shown', l.pinned);
  const ok = await send(shown.map((l) => P.showPacket(l.name, l.filename, true)));
  if (ok) markAired();
  return ok;
}

export async function out(insert = null) {
  const names = insert ? [P.layoutName(insert)] : rundownLayouts().filter((l) => l.state === 'air' && !l.pinned).map((l) => l.name);
  if (!names.length) return false;
  for (const n of names) expect(n, 'gone');
  return send(names.map(P.unloadPacket));
}

export async function clear() {
  const names = rundownLayouts().filter((l) => l.state === 'preview' && !l.pinned).map((l) => l.name);
  if (!names.length) return out();
  for (const n of names) expect(n, 'gone');
  return send(names.map(P.unloadPacket));
}

async function thumbnail(id) {
  const insert = findInsert(id);
  if (!insert) return false;
  try {
    const r = await fetch(api.previewPictureUrl(480), { cache: 'no-store' });
    if (!r.ok) return false;
    await api.write(`rundown/previews/${id}.jpg`, await r.blob());
    const at = Date.now();
    quietEdit(() => { insert.preview = at; });
    return true;
  } catch {
    return false;
  }
}

export async function playSequence(seq) {
  const packet = P.sequencePacket(seq, findInsert);
  if (!packet.Layouts.length) { toast(`${seq.name} has no step with an insert that is there`); return false; }
  if (!S.running) { toast('The channel is stopped'); return false; }
  const packets = [];
  for (const l of rundownLayouts()) if (!l.pinned) { packets.push(P.unloadPacket(l.name)); expect(l.name, 'gone'); }
  packets.push(packet);
  return send(packets);
}

export async function stopSequence(seq) {
  const names = [...new Set((seq.steps || []).map((s) => findInsert(s.insertId)).filter(Boolean).map(P.layoutName))];
  for (const n of names) expect(n, 'gone');
  return send([P.sequencePacket({ name: seq.name, steps: [] }, findInsert), ...names.map(P.unloadPacket)]);
}

export async function captureAll() {
  if (S.capturing) { S.capturing.stop = true; return false; }
  const run = { stop: false };
  S.capturing = run;
  renderStates();
  try {
    for (const insert of visibleInserts().filter((i) => i.set)) {
      if (run.stop) break;
      if (!(await load(insert))) break;
      await sleep(CAPTURE_STEP_MS);
      await thumbnail(insert.id);
      await out(insert);
    }
  } finally {
    S.capturing = null;
    renderStates();
  }
  return !run.stop;
}

export async function captureFromChannel() {
  let answer;
  try { answer = await api.inspect(''); } catch (e) { toast(e.message); return null; }
  const layouts = (answer?.layouts || []).filter((l) => l.state !== 'Unloaded');
  if (!layouts.length) { toast('No layouts loaded on the channel'); return null; }
  const names = layouts.map((l) => l.name);
  const chosen = names.length === 1 ? names[0] : await chooseLayout(names);
  if (!chosen) return null;
  let one;
  try { one = (await api.inspect(chosen))?.layouts?.[0]; } catch (e) { toast(e.message); return null; }
  if (!one) { toast('No layouts loaded on the channel'); return null; }
  const insert = P.insertFromInspection(one);
  edit(() => { targetGroup().children.push(insert); });
  select(insert.id);
  return insert;
}

function chooseLayout(names) {
  return new Promise((resolve) => {
    const list = el('select', { class: 'rd-choose' }, names.map((n) => el('option', { value: n }, n)));
    const d = el('dialog', { class: 'rd-dialog' },
      el('p', {}, 'Capture which layout?'), list,
      el('div', { class: 'rd-dialog-buttons' },
        el('button', { class: 'rd-ok', onclick: () => { d.close(); resolve(list.value); } }, 'Capture'),
        el('button', { onclick: () => { d.close(); resolve(null); } }, 'Cancel')));
    d.addEventListener('close', () => { d.remove(); resolve(null); });
    document.body.append(d);
    d.showModal();
  });
}

// The listing entry of a layout given by path or file name, with or without extension.
function findLayoutFile(set) {
  const want = String(set).replace(/\\/g, '/').toLowerCase();
  const bare = (p) => p.replace(/\.[^./]*$/, '');
  const name = (p) => p.slice(p.lastIndexOf('/') + 1);
  const hits = S.files.filter((f) => {
    const p = String(f.path).replace(/\\/g, '/').toLowerCase();
    return [p, bare(p), name(p), bare(name(p))].includes(want);
  });
  const ext = (re) => hits.find((f) => re.test(f.path));
  if (/\.xaml$/i.test(want)) return ext(/\.xaml$/i) || hits[0] || null;
  return ext(/\.html?$/i) || hits[0] || null;
}

async function refreshFiles() {
  try {
    const listing = await api.listing();
    S.files = (listing.layouts || []).filter((l) => !/^designer\//i.test(String(l.path).replace(/\\/g, '/')))
      .sort((a, b) => a.path.localeCompare(b.path, undefined, { sensitivity: 'base' }));
  } catch (e) {
    toast(e.message);
  }
  renderLayoutList();
}

export async function bindingPaths(set) {
  const key = String(set).toLowerCase();
  const kept = S.fetched.get(key);
  if (kept && Date.now() - kept.at < FETCH_KEEP_MS) return kept.paths;
  await refreshFiles();
  const entry = findLayoutFile(set);
  if (!entry) throw new Error(`${set} is not in the layout folder`);
  const text = entry.scene ? await sceneHtml(api.fileUrl(entry.scene)) : await api.read(entry.path);
  if (text == null) throw new Error(`${set} is not in the layout folder`);
  const xaml = /\.xaml$/i.test(entry.path);
  const parsed = new DOMParser().parseFromString(text, xaml ? 'application/xml' : 'text/html');
  const paths = xaml ? window.tesselBindings.fromXaml(parsed) : window.tesselBindings.fromHtml(parsed);
  S.fetched.set(key, { at: Date.now(), paths });
  renderEditor();
  return paths;
}

export async function fetchNodes(insert) {
  if (!insert.set) { toast('Enter the layout first'); return 0; }
  let paths;
  try { paths = await bindingPaths(insert.set); } catch (e) { toast(e.message); return 0; }
  if (!paths.length) { toast(`${insert.set} binds to no data`); return 0; }
  const missing = P.missingPaths(paths, insert);
  if (missing.length) edit(() => { for (const p of missing) insert.nodes.push(P.newNode({ property: p })); });
  return missing.length;
}

export async function design(insert) {
  if (!insert?.set) { toast('Enter the layout first'); return; }
  const id = P.uuid();
  if (typeof BroadcastChannel !== 'undefined') {
    const bc = new BroadcastChannel(`lu-designer-${api.channel}`);
    const answered = new Promise((resolve) => {
      bc.onmessage = (e) => { if (e.data && e.data.type === 'opened' && e.data.id === id) resolve(true); };
      setTimeout(() => resolve(false), DESIGNER_ANSWER_MS);
    });
    bc.postMessage({ type: 'open', layout: insert.set, id });
    const ok = await answered;
    bc.close();
    if (ok) return;
  }
  const q = new URLSearchParams({ channel: api.channel, layout: insert.set });
  window.open(`../designer/index.html?${q}`, '_blank');
}

// ------------------------------------------------------------ tree editing

function targetGroup() {
  const w = S.selected ? find(S.selected) : null;
  if (w && w.item.type === 'group') return w.item;
  if (w && w.parent) return w.parent;
  const groups = S.doc.root.children.filter((c) => c.type === 'group');
  return groups[groups.length - 1] || S.doc.root;
}

export function addInsert(template = null) {
  const insert = P.newInsert(template ? { set: template.set || '', nodes: structuredClone(template.nodes || []) } : {});
  edit(() => { targetGroup().children.push(insert); });
  select(insert.id);
  return insert;
}
export function addGroup() {
  const group = P.newGroup();
  edit(() => { targetGroup().children.push(group); });
  select(group.id);
  return group;
}

function renew(item) {
  item.id = P.uuid();
  if (item.type === 'group') item.children.forEach(renew);
  else { item.preview = 0; item.shown = false; }
  return item;
}
export function duplicate(id) {
  const w = find(id);
  if (!w || !w.parent) return null;
  const copy = renew(structuredClone(w.item));
  copy.name = `${w.item.name} - Copy`;
  edit(() => { w.parent.children.splice(w.parent.children.indexOf(w.item) + 1, 0, copy); });
  select(copy.id);
  return copy;
}
export async function remove(id) {
  const w = find(id);
  if (!w || !w.parent) return false;
  if (!(await askYes(`Delete ${w.item.name}?`, 'Delete'))) return false;
  edit(() => { w.parent.children.splice(w.parent.children.indexOf(w.item), 1); });
  if (S.selected === id) S.selected = null;
  render();
  return true;
}
// where: 'before', 'after' or 'into'.
export function move(id, targetId, where) {
  const w = find(id);
  const t = find(targetId);
  if (!w || !t || !w.parent || id === targetId) return false;
  for (const x of P.walk(w.item.type === 'group' ? w.item : { children: [] })) if (x.item.id === targetId) return false;
  if (where === 'into' && t.item.type !== 'group') return false;
  if (where !== 'into' && !t.parent) return false;
  edit(() => {
    w.parent.children.splice(w.parent.children.indexOf(w.item), 1);
    if (where === 'into') t.item.children.push(w.item);
    else t.parent.children.splice(t.parent.children.indexOf(t.item) + (where === 'after' ? 1 : 0), 0, w.item);
  });
  return true;
}

let clipboardItem = null;
async function copyItem(id) {
  const w = find(id);
  if (!w) return;
  clipboardItem = JSON.stringify(w.item);
  confirmToast('Copied');
}
function pasteItem() {
  if (!clipboardItem) return;
  const item = renew(JSON.parse(clipboardItem));
  edit(() => { targetGroup().children.push(item); });
  select(item.id);
}

// The node clipboard: the Clipboard API where there is one, else a text field.
export async function copyNodes(insert) {
  const text = P.nodesToClipboard(insert.nodes);
  try {
    if (!navigator.clipboard) throw new Error('no clipboard');
    await navigator.clipboard.writeText(text);
    confirmToast('Nodes copied');
  } catch {
    await askText('Copy the nodes from here', text);
  }
  return text;
}
export async function pasteNodes(insert) {
  let text = null;
  try {
    if (!navigator.clipboard) throw new Error('no clipboard');
    text = await navigator.clipboard.readText();
  } catch {
    text = await askText('Paste the nodes here', '');
  }
  const nodes = text == null ? null : P.nodesFromClipboard(text);
  if (!nodes) return 0;
  edit(() => { insert.nodes.push(...nodes); });
  return nodes.length;
}

export async function importText(text) {
  let doc;
  try { doc = P.parseDocument(text); } catch (e) { toast(`Not imported: ${e.message}`); return false; }
  if (!(await askYes(`Replace the rundown with ${doc.name}?`, 'Replace'))) return false;
  edit(() => { S.doc = doc; });
  S.selected = null;
  title();
  render();
  return true;
}
function exportFile() {
  const a = el('a', { href: URL.createObjectURL(new Blob([P.documentText(S.doc)], { type: 'application/json' })), download: P.exportName(S.doc) });
  document.body.append(a);
  a.click();
  setTimeout(() => { URL.revokeObjectURL(a.href); a.remove(); }, 1000);
}

// ------------------------------------------------------------ keys

const typing = (t) => t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName));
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

// ------------------------------------------------------------ drawing

function visibleInserts() {
  return P.inserts(S.doc).filter(shownInTree);
}
const shownInTree = (i) => P.matches(i, S.search) && !(S.doc.settings.hideDisabled && !i.enabled);

// The rows drawn last, by id: states, selection and search change them in place.
const rows = new Map();

export function select(id) {
  if (S.selected === id) { renderEditor(); return; }
  rows.get(S.selected)?.classList.remove('rd-selected');
  S.selected = id;
  rows.get(id)?.classList.add('rd-selected');
  renderEditor();
}

const thumbUrl = (i) => `${api.fileUrl(`rundown/previews/${i.id}.jpg`)}?t=${i.preview}`;

const rowTemplate = document.createElement('template');
rowTemplate.innerHTML = '<li class="rd-insert" draggable="true"><span class="rd-thumb"></span><span class="rd-name"></span>'
  + '<span class="rd-set"></span><span class="rd-summary"></span><span class="rd-key"></span>'
  + '<button class="rd-act rd-load" data-act="load" title="Load">Load</button><button class="rd-act rd-take" data-act="take" title="Take">Take</button>'
  + '<button class="rd-act rd-pin" data-act="pin" title="Pin">Pin</button><button class="rd-act rd-out" data-act="out" title="Out">Out</button></li>';

function insertRow(i) {
  const li = rowTemplate.content.firstChild.cloneNode(true);
  li.dataset.id = i.id;
  const [thumb, name, set, sum, key] = li.children;
  if (i.preview) thumb.replaceWith(el('img', { class: 'rd-thumb', src: thumbUrl(i), alt: '' }));
  name.textContent = i.name;
  set.textContent = i.set;
  sum.textContent = P.summary(i);
  key.textContent = i.key ? `${i.alt ? 'Alt+' : ''}${i.key}` : '';
  const color = P.cssColor(i.color);
  if (color) li.style.setProperty('--rd-color', color);
  if (i.id === S.selected) li.classList.add('rd-selected');
  if (!i.enabled) li.classList.add('rd-disabled');
  li.hidden = !shownInTree(i);
  rows.set(i.id, li);
  stateOfRow(li, i);
  return li;
}

function stateOfRow(li, i) {
  const view = i.set ? layoutView(P.layoutName(i)) : { state: '', pinned: false };
  li.classList.toggle('rd-air', view.state === 'air');
  li.classList.toggle('rd-preview', view.state === 'preview');
  li.classList.toggle('rd-pinned', !!view.pinned);
  li.classList.toggle('rd-faded', !!(i.shown && S.doc.settings.fadeShown));
}

function groupNode(g, top) {
  const list = el('ul', { class: 'rd-children' });
  for (const c of g.children) list.append(c.type === 'group' ? groupNode(c, false) : insertRow(c));
  if (top) return list;
  const color = P.cssColor(g.color);
  const li = el('li', { class: ['rd-group', g.id === S.selected && 'rd-selected', !g.enabled && 'rd-disabled'].filter(Boolean).join(' '),
    dataset: { id: g.id }, draggable: 'true', style: color ? `--rd-color:${color}` : null },
  el('div', { class: 'rd-group-name' }, g.name), list);
  rows.set(g.id, li);
  return li;
}

let drawn = false;
export function render() {
  if (!drawn) return;
  rows.clear();
  $('#tree').replaceChildren(groupNode(S.doc.root, true));
  renderToggles();
  renderSequences();
  renderEditor();
  renderTemplates();
  $('#undo').disabled = !S.undo.length;
  $('#redo').disabled = !S.redo.length;
  $('#fade').checked = !!S.doc.settings.fadeShown;
  renderStates();
}

// What changes without the document changing: channel states and the search.
function renderStates() {
  if (!drawn) return;
  for (const i of P.inserts(S.doc)) {
    const li = rows.get(i.id);
    if (li) stateOfRow(li, i);
  }
  renderToggles();
  $('#capture-all').textContent = S.capturing ? 'Stop capture' : 'Capture all';
  $('#channel-state').textContent = S.running ? 'Channel running' : 'Channel stopped';
}
function renderSearch() {
  for (const i of P.inserts(S.doc)) {
    const li = rows.get(i.id);
    if (li) li.hidden = !shownInTree(i);
  }
}

function onTreeClick(e) {
  const li = e.target.closest('[data-id]');
  if (!li) return;
  const id = li.dataset.id;
  const act = e.target.closest('[data-act]')?.dataset.act;
  const i = findInsert(id);
  if (act && i) {
    e.stopPropagation();
    if (act === 'load') load(i);
    else if (act === 'take') load(i, { mode: 'air' });
    else if (act === 'pin') load(i, { mode: 'pin' });
    else out(i);
    return;
  }
  if (li.classList.contains('rd-group') && !e.target.closest('.rd-group-name')) return;
  select(id);
}
function onTreeDoubleClick(e) {
  if (e.target.closest('[data-act]')) return;
  const li = e.target.closest('.rd-insert');
  const i = li && findInsert(li.dataset.id);
  if (i) load(i, { right: e.shiftKey });
}

function renderToggles() {
  const bar = $('#toggles');
  bar.replaceChildren(...P.inserts(S.doc).filter((i) => i.toggle).map((i) => {
    const view = i.set ? layoutView(P.layoutName(i)) : { state: '' };
    return el('button', { class: `rd-toggle${view.state === 'air' ? ' rd-air' : ''}`, dataset: { id: i.id },
      onclick: () => (view.state === 'air' ? out(i) : load(i, { mode: 'pin' })) }, i.name);
  }));
}

function renderSequences() {
  const box = $('#sequences');
  box.replaceChildren(...S.doc.sequences.map((s) => el('div', { class: 'rd-sequence', dataset: { id: s.id } },
    el('input', { value: s.name, class: 'rd-seq-name', oninput: (e) => edit(() => { s.name = e.target.value; }, `seq-name-${s.id}`) }),
    el('button', { class: 'rd-seq-play', onclick: () => playSequence(s) }, 'Play'),
    el('button', { class: 'rd-seq-stop', onclick: () => stopSequence(s) }, 'Stop'),
    el('button', { class: 'rd-seq-add', onclick: () => {
      const i = selectedItem();
      if (i && i.type === 'insert') edit(() => { s.steps.push({ insertId: i.id, mode: 'duration', seconds: 5, times: 1 }); });
    } }, '+ Selected insert'),
    el('ol', {}, s.steps.map((st, n) => el('li', {},
      el('span', {}, findInsert(st.insertId)?.name ?? '(missing insert)'),
      el('select', { onchange: (e) => edit(() => { st.mode = e.target.value; }) },
        ['duration', 'finished', 'either'].map((m) => el('option', { value: m, selected: st.mode === m }, m))),
      el('input', { type: 'number', value: String(st.seconds ?? 0), title: 'Seconds', oninput: (e) => edit(() => { st.seconds = Number(e.target.value); }, `st-s-${s.id}-${n}`) }),
      el('input', { type: 'number', value: String(st.times ?? 1), title: 'Times', oninput: (e) => edit(() => { st.times = Number(e.target.value); }, `st-t-${s.id}-${n}`) }),
      el('button', { onclick: () => edit(() => { s.steps.splice(n, 1); }) }, '×')))))));
}

function renderLayoutList() {
  $('#layout-files').replaceChildren(...S.files.map((f) => el('option', { value: f.path })));
}

// The editor keeps its fields while one of them is being typed in.
function renderEditor() {
  const box = $('#editor');
  if (box.contains(document.activeElement) && document.activeElement !== box && typing(document.activeElement)) return;
  const item = selectedItem();
  if (!item) { box.replaceChildren(el('p', { class: 'rd-hint' }, 'Select an insert or a group.')); return; }
  const field = (label, key, props = {}) => el('label', {}, label, el('input', {
    ...props, value: String(item[key] ?? ''), dataset: { field: key },
    oninput: (e) => edit(() => { item[key] = e.target.value; }, `${item.id}-${key}`),
  }));
  const check = (label, key) => el('label', { class: 'rd-check' }, el('input', {
    type: 'checkbox', checked: !!item[key], dataset: { field: key }, onchange: (e) => edit(() => { item[key] = e.target.checked; }),
  }), label);
  const colors = el('select', { dataset: { field: 'color' }, onchange: (e) => edit(() => { item.color = e.target.value; }) },
    el('option', { value: '' }, '(no colour)'),
    S.doc.colors.map((c) => el('option', { value: c.color, selected: c.color === item.color }, c.name || c.color)));
  if (item.type === 'group') {
    box.replaceChildren(field('Name', 'name'), el('label', {}, 'Colour', colors), check('Enabled', 'enabled'));
    return;
  }
  const suggestions = S.fetched.get(String(item.set).toLowerCase())?.paths || [];
  const keys = el('select', { dataset: { field: 'key' }, onchange: (e) => edit(() => { item.key = e.target.value; }) },
    el('option', { value: '' }, '(no key)'), P.KEY_NAMES.map((k) => el('option', { value: k, selected: item.key === k }, k)));
  const nodes = el('table', { class: 'rd-nodes' },
    el('thead', {}, el('tr', {}, ['Element', 'Property / path', 'Value', 'Description', ''].map((h) => el('th', {}, h)))),
    el('tbody', {}, item.nodes.map((n, k) => el('tr', {},
      ['node', 'property', 'value', 'description'].map((m) => el('td', {}, el('input', {
        value: n[m] ?? '', class: `rd-node-${m}`, list: m === 'property' ? 'path-suggestions' : null,
        oninput: (e) => edit(() => { n[m] = e.target.value; }, `${item.id}-n${k}-${m}`),
      }))),
      el('td', {}, el('button', { onclick: () => edit(() => { item.nodes.splice(k, 1); }) }, '×'))))));
  box.replaceChildren(
    field('Name', 'name'), field('Layout', 'set', { list: 'layout-files' }),
    el('label', {}, 'Colour', colors), el('label', {}, 'Key', keys),
    check('Alt', 'alt'), check('Toggle bar', 'toggle'), check('Enabled', 'enabled'), check('Was on air', 'shown'),
    el('datalist', { id: 'path-suggestions' }, suggestions.map((p) => el('option', { value: p }))),
    nodes,
    el('div', { class: 'rd-editor-buttons' },
      el('button', { id: 'add-node', onclick: () => edit(() => { item.nodes.push(P.newNode()); }) }, '+ Node'),
      el('button', { id: 'fetch', onclick: () => fetchNodes(item) }, 'Fetch'),
      el('button', { id: 'copy-nodes', onclick: () => copyNodes(item) }, 'Copy nodes'),
      el('button', { id: 'paste-nodes', onclick: () => pasteNodes(item) }, 'Paste nodes'),
      el('button', { id: 'design', onclick: () => design(item) }, 'Design'),
      el('button', { id: 'make-template', onclick: () => makeTemplate(item) }, 'Make template'),
      el('button', { id: 'duplicate', onclick: () => duplicate(item.id) }, 'Duplicate'),
      el('button', { id: 'delete', onclick: () => remove(item.id) }, 'Delete')));
}

async function makeTemplate(insert) {
  const name = await askText('Name of the template', insert.name);
  if (!name) return;
  edit(() => { S.doc.templates.push({ name, set: insert.set, nodes: structuredClone(insert.nodes) }); });
  renderTemplates();
}
function renderTemplates() {
  $('#templates').replaceChildren(el('option', { value: '' }, 'New insert from template…'),
    ...S.doc.templates.map((t, k) => el('option', { value: String(k) }, t.name)));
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
  drawn = true;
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
