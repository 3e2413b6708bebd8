// Every operation of the control server the designer uses.
import { state, status, emit, currentEntry, componentsObject } from './state.js';
import { generateHtml } from './scenehtml.js';
import { fileSafe } from './project.js';

const params = new URLSearchParams(globalThis.location ? location.search : '');
const channel = params.get('channel') || 'main';
const enc = encodeURIComponent;
const base = `/api/channels/${enc(channel)}`;
const productMeta = globalThis.document && document.querySelector('meta[name="lumora-product"]');

async function errorText(r) {
  try {
    const j = await r.clone().json();
    if (j && typeof j.error === 'string' && j.error) return j.error;
  } catch { /* not JSON */ }
  return `${r.status} ${r.statusText}`;
}

async function failed(r, role) {
  return new Error(`${role}: ${await errorText(r)}`);
}

export const packetType = (name) => `Tessel.Packets.${name}, Tessel.Packets`;

export const api = {
  channel,
  base,
  product: (productMeta && productMeta.content) || 'Lumora Native',
  params,
  fileUrl: (path) => `/lumora/${enc(channel)}/layouts/${String(path).split('/').map(enc).join('/')}`,

  async listing() {
    const r = await fetch(`${base}/lumora/layouts?files=1`, { cache: 'no-store' });
    if (!r.ok) throw await failed(r, 'Layout folder');
    return r.json();
  },
  // The text of a file, null when it is not there.
  async read(path) {
    const r = await fetch(api.fileUrl(path), { cache: 'no-store' });
    if (r.status === 404) return null;
    if (!r.ok) throw await failed(r, `Reading ${path}`);
    return r.text();
  },
  async write(path, body) {
    const r = await fetch(`${base}/lumora/files?path=${enc(path)}`, { method: 'PUT', body, cache: 'no-store' });
    if (!r.ok) throw await failed(r, `Saving ${path}`);
  },
  async remove(path) {
    const r = await fetch(`${base}/lumora/files?path=${enc(path)}`, { method: 'DELETE', cache: 'no-store' });
    if (!r.ok && r.status !== 404) throw await failed(r, `Deleting ${path}`);
  },
  async inspect(layout) {
    const q = layout ? `?layout=${enc(layout)}` : '';
    const r = await fetch(`${base}/lumora/inspect${q}`, { cache: 'no-store' });
    if (!r.ok) throw await failed(r, 'Channel');
    return r.json();
  },
  async packet(name, members) {
    const r = await fetch(`${base}/lumora/packet`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, cache: 'no-store',
      body: JSON.stringify({ $type: packetType(name), ...members }),
    });
    if (!r.ok) throw await failed(r, 'Packet');
  },
  async channelInfo() {
    try {
      const r = await fetch(base, { cache: 'no-store' });
      return r.ok ? await r.json() : null;
    } catch { return null; }
  },
  async status() {
    try {
      const r = await fetch('/api/status', { cache: 'no-store' });
      return r.ok ? await r.json() : null;
    } catch { return null; }
  },
  previewPictureUrl: (width = 480, bg = 'checker') => `${base}/lumora/preview.jpg?width=${width}&bg=${bg}&t=${Date.now()}`,
  programPictureUrl: () => `${base}/preview.jpg?width=480&bg=checker&t=${Date.now()}`,
  async mask(file, letter) {
    const q = `file=${enc(file)}${letter ? `&channel=${enc(letter)}` : ''}`;
    try {
      const r = await fetch(`${base}/lumora/mask?${q}`, { cache: 'no-store' });
      if (!r.ok) return { state: 'failed', error: await errorText(r).catch(() => `HTTP ${r.status}`) };
      return r.json();
    } catch (e) { return { state: 'failed', error: e.message }; }
  },
  async sources() {
    const r = await fetch(`/api/sources?channel=${enc(channel)}`, { cache: 'no-store' });
    if (!r.ok) throw await failed(r, 'Data sources');
    return r.json();
  },
  async sourceResult(name) {
    const r = await fetch(`/api/sources/${enc(name)}?channel=${enc(channel)}`, { cache: 'no-store' });
    if (!r.ok) throw await failed(r, 'Data sources');
    return r.json();
  },
  async storeSources(sources) {
    const r = await fetch(`/api/sources?channel=${enc(channel)}`, {
      method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ sources }), cache: 'no-store',
    });
    if (!r.ok) throw new Error(`Data sources: ${r.status}`);
  },
  async restartSource(name) {
    const r = await fetch(`/api/sources/${enc(name)}/restart?channel=${enc(channel)}`, { method: 'POST', cache: 'no-store' });
    if (!r.ok) throw await failed(r, 'Data sources');
  },
  async aiState() {
    const r = await fetch(`/api/ai?channel=${enc(channel)}`, { cache: 'no-store' });
    if (!r.ok) throw await failed(r, 'AI');
    return r.json();
  },
  async setAiKey(apiKey) {
    const r = await fetch(`/api/ai?channel=${enc(channel)}`, {
      method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ apiKey }), cache: 'no-store',
    });
    if (!r.ok) throw await failed(r, 'AI');
    return r.json();
  },
  async aiMessages(body) {
    return fetch(`/api/ai/messages?channel=${enc(channel)}`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body), cache: 'no-store',
    });
  },
  async schema(kind, body) {
    const path = kind === 'zeitscore' ? '/api/zeitscore/schema' : '/api/raceresult/schema';
    const r = await fetch(`${path}?channel=${enc(channel)}`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body || {}), cache: 'no-store',
    });
    if (!r.ok) throw await failed(r, 'Data sources');
    return r.json();
  },
};

// ------------------------------------------------------------ preview on the channel

export const previewName = (doc) => `${doc.name} Designer`;
export const previewPath = (doc) => `designer/preview/${fileSafe(doc.name)}.html`;

// The scene as it is here, loaded into the channel's preview.
export async function showPreview(data) {
  const entry = state.open && state.open.kind === 'scene' ? currentEntry() : null;
  if (!entry) { status('Open a scene to show it on the channel'); return false; }
  const doc = entry.doc;
  const output = String(doc.output || `${doc.name}.html`);
  const dir = output.includes('/') ? output.slice(0, output.lastIndexOf('/') + 1) : '';
  const text = generateHtml(doc, {
    project: state.project, components: componentsObject(), inlineStylesheet: true,
    stylesheetText: state.stylesheet.text, base: `../../${dir}`,
  });
  const path = previewPath(doc);
  await api.write(path, text);
  const name = previewName(doc);
  await api.packet('LoadLayoutPacket', { LayoutName: name, Filename: path });
  await api.packet('SetDataContextPropertyPacket', { LayoutName: name, DataContext: data ?? doc.sample?.local ?? {} });
  status(`${name} is in the channel's preview (as it is here, not published): take it on air in the app to see it there`);
  return true;
}

// ------------------------------------------------------------ data-source watch

const seen = new Map();
let watching = null;

export async function watchSourcesOnce() {
  let list;
  try { list = (await api.sources()).sources || []; } catch { return false; }
  let changed = false;
  const names = new Set(list.map((s) => s.name));
  for (const name of Object.keys(state.sources)) {
    if (!names.has(name)) { delete state.sources[name]; seen.delete(name); changed = true; }
  }
  const build = globalThis.tesselSources && globalThis.tesselSources.build;
  for (const s of list) {
    const stamp = JSON.stringify([s.result?.updatedAt, s.result?.ok, s.enabled]);
    if (seen.get(s.name) === stamp && s.name in state.sources) continue;
    seen.set(s.name, stamp);
    try {
      const one = await api.sourceResult(s.name);
      const prev = state.sources[s.name];
      const value = build ? build(one.result, prev) : one.result;
      if (prev && value && prev.Value === value.Value && prev.IsSuccess === value.IsSuccess && prev.ErrorText === value.ErrorText) continue;
      state.sources[s.name] = value;
      changed = true;
    } catch { /* a result that cannot be built is left out */ }
  }
  if (changed) emit('sources', {});
  return changed;
}

export function startSourceWatch() {
  if (watching) return;
  watching = setInterval(() => { if (!document.hidden) watchSourcesOnce(); }, 1000);
  watchSourcesOnce();
}

// ------------------------------------------------------------ channel pictures

// A new picture every 500 ms while `visible()` holds; shown only once loaded.
export function pollPicture(img, url, visible) {
  let stopped = false;
  let busy = false;
  const tick = () => {
    if (stopped) return;
    if (!visible() ) { stopped = true; clearInterval(timer); return; }
    if (document.hidden || busy) return;
    busy = true;
    const next = new Image();
    next.onload = () => { busy = false; if (!stopped) img.src = next.src; };
    next.onerror = () => { busy = false; };
    next.src = url();
  };
  const timer = setInterval(tick, 500);
  tick();
  return () => { stopped = true; clearInterval(timer); };
}

// ------------------------------------------------------------ other pages

// Another page (the rundown) hands the designer a layout to open.
export function listenForPages(open) {
  if (typeof BroadcastChannel === 'undefined') return null;
  const bc = new BroadcastChannel(`lu-designer-${api.channel}`);
  bc.onmessage = (e) => {
    const m = e.data;
    if (!m || m.type !== 'open' || !state.loaded) return;
    bc.postMessage({ type: 'opened', id: m.id });
    Promise.resolve(open(m.layout)).catch(() => {});
    try { window.focus(); } catch { /* not allowed */ }
  };
  return bc;
}
