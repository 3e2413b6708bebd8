// The rundown on the channel: what the channel shows of each layout, the
// packets that load, take, pin and clear inserts and play sequences, thumbnails,
// captures, and the bindings of the layouts in the folder.
import { api } from '../designer/js/api.js';
import { sceneHtml } from '../designer/js/scenehtml.js';
import * as P from './packets.js';
import { S, el, sleep, toast, findInsert, targetGroup, visibleInserts, view } from './state.js';
import { edit, quietEdit, title } from './editing.js';

const EXPECT_MS = 3000;
const THUMB_DELAY_MS = 800;
const CAPTURE_STEP_MS = 1200;
const FETCH_KEEP_MS = 15000;
const DESIGNER_ANSWER_MS = 400;

const renderStates = () => view.renderStates();
const renderEditor = () => view.renderEditor();
const renderLayoutList = () => view.renderLayoutList();
const select = (id) => view.select(id);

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

export { onStatus, refreshFiles };
