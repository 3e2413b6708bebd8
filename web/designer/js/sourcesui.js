// The data sources section of the Data tab: the application's sources, and an
// editor for file and URL sources.
import { h, clear } from './dom.js';
import { state, status, report } from './state.js';
import { api, watchSourcesOnce } from './api.js';
import { askYes } from './dialog.js';

const FRESH_MS = 5000;
const cache = { list: null, at: 0, error: null, loading: null };
let editor = null; // {el, original (name or null)}
const containers = new Set();

const IN_APP = { port: 'ports', raceresult: 'RACE RESULT', zeitscore: 'Scory' };
// Members of the list's answer that are not settings.
const STATUS_KEYS = ['state', 'message', 'result'];

export function settingsOf(source) {
  const out = { ...source };
  for (const k of STATUS_KEYS) delete out[k];
  return out;
}

const folderOf = () => String(state.folder || '').replace(/[\\/]+$/, '');

// A typed file path as the source keeps it: absolute, under the layout folder
// when relative; a path beginning with "/" (or a drive letter, "\\") stays.
export function absoluteFile(typed, folder = folderOf()) {
  const p = String(typed ?? '').trim();
  if (!p || p.startsWith('/') || p.startsWith('\\\\') || /^[A-Za-z]:[\\/]/.test(p)) return p;
  const rel = p.replace(/\\/g, '/').replace(/^\.\//, '');
  return folder ? `${folder}/${rel}` : rel;
}

// A file path relative to the layout folder when inside it.
export function shownFile(file, folder = folderOf()) {
  const f = String(file ?? '');
  if (folder && f.startsWith(`${folder}/`)) return f.slice(folder.length + 1);
  return f;
}

const queryNames = (q) => (Array.isArray(q) && q.length ? q.map((x) => x && x.name).filter(Boolean).join(', ') : '');

export function targetOf(s) {
  switch (s.type) {
    case 'file': return shownFile(s.filename);
    case 'http': return `${s.url || ''} · ${s.interval ?? 2} s`;
    case 'raceresult': {
      const r = s.raceResult || {};
      return `RACE RESULT event ${r.eventId || ''} ${r.online === false ? `${r.host || 'localhost'}:${r.port || 80}` : 'online'} · ${queryNames(r.queries) || 'no queries'}`;
    }
    case 'zeitscore': {
      const z = s.zeitScore || {};
      return `Scory event ${z.eventId || ''} on ${z.server || ''} · ${queryNames(z.queries)}`;
    }
    default: return 'port';
  }
}

async function load() {
  if (cache.loading) return cache.loading;
  cache.loading = (async () => {
    try {
      cache.list = (await api.sources()).sources || [];
      cache.error = null;
    } catch (e) {
      cache.list = cache.list || [];
      cache.error = e.message;
    }
    cache.at = Date.now();
    cache.loading = null;
    redraw();
  })();
  return cache.loading;
}

export const reloadSources = () => { cache.at = 0; return load(); };

function redraw() {
  for (const c of [...containers]) {
    if (!c.isConnected) { containers.delete(c); continue; }
    draw(c);
  }
}

function row(s) {
  const ok = s.state === 'ok';
  const actions = [];
  if (s.type === 'file' || s.type === 'http') actions.push(h('button', { class: 'dz-src-edit', onclick: () => openEditor(s.type, s) }, 'Edit'));
  else actions.push(h('span', { class: 'dz-hint' }, `${IN_APP[s.type] || s.type}: in the app (Data sources)`));
  actions.push(h('button', { class: 'dz-src-again', onclick: () => again(s.name) }, 'Again'));
  actions.push(h('button', { class: 'dz-src-remove', onclick: () => removeSource(s.name) }, 'Remove'));
  return h('div', { class: 'dz-src', 'data-source': s.name },
    h('span', { class: `dz-src-dot ${ok ? 'ok' : s.state === 'error' ? 'error' : 'idle'}`, title: s.state || '' }),
    h('strong', { class: 'dz-src-name' }, s.name), h('span', { class: 'dz-src-type' }, s.type),
    h('span', { class: 'dz-src-state' }, ok ? 'reading' : (s.message || s.state || '')),
    h('div', { class: 'dz-src-target' }, targetOf(s)),
    h('div', { class: 'dz-buttons' }, actions));
}

function draw(container) {
  const list = cache.list;
  const parts = [];
  if (cache.error) parts.push(h('p', { class: 'dz-hint dz-src-error' }, cache.error));
  if (!list) parts.push(h('p', { class: 'dz-empty' }, 'Loading…'));
  else if (!list.length) parts.push(h('p', { class: 'dz-empty' }, 'No data sources'));
  else parts.push(...list.map(row));
  parts.push(h('div', { class: 'dz-buttons' },
    h('button', { class: 'dz-src-add-file', onclick: () => openEditor('file') }, '+ File'),
    h('button', { class: 'dz-src-add-url', onclick: () => openEditor('http') }, '+ URL')));
  if (editor) parts.push(editor.el);
  clear(container, parts);
}

export function renderSources(container, section) {
  containers.add(container);
  if (section && !section.dzSourcesToggle) {
    section.dzSourcesToggle = true;
    section.addEventListener('toggle', () => { if (section.open) load(); });
  }
  draw(container);
  const open = !section || section.open;
  if (open && Date.now() - cache.at > FRESH_MS) load();
}

async function again(name) {
  try {
    await api.restartSource(name);
    setTimeout(() => { reloadSources(); watchSourcesOnce(); }, 400);
  } catch (e) { report(e); }
}

async function removeSource(name) {
  if (!await askYes(`Remove the data source ${name}? Layouts binding Sources.${name} show nothing from it any more.`)) return;
  try {
    const list = (await api.sources()).sources || [];
    await api.storeSources(list.filter((s) => s.name !== name).map(settingsOf));
    status(`Data source ${name} removed`);
  } catch (e) { report(e); }
  reloadSources();
}

// ------------------------------------------------------------ the editor

const unique = (base, taken) => {
  if (!taken.has(base)) return base;
  for (let i = 2; ; i++) if (!taken.has(`${base}${i}`)) return `${base}${i}`;
};
const dataFiles = () => (state.files || []).filter((f) => !/^designer\//i.test(f) && /\.(json|xml)$/i.test(f));

function openEditor(type, source = null) {
  const taken = new Set((cache.list || []).map((s) => s.name));
  const name = h('input', { type: 'text', class: 'dz-src-name-input' });
  name.value = source ? source.name : unique(type === 'file' ? 'File' : 'Web', taken);
  name.addEventListener('input', () => {
    const clean = name.value.replace(/\W/g, '');
    if (clean !== name.value) name.value = clean;
  });
  const enabled = h('input', { type: 'checkbox', class: 'dz-src-enabled', checked: source ? source.enabled !== false : true });
  const fields = [h('label', { class: 'dz-field' }, h('span', { class: 'dz-field-label' }, 'Name'), name)];
  let read;
  if (type === 'file') {
    const listId = `dz-src-files-${Date.now()}`;
    const file = h('input', { type: 'text', class: 'dz-src-file', list: listId });
    file.value = source ? shownFile(source.filename) : '';
    const format = h('select', { class: 'dz-src-format' }, h('option', { value: 'json' }, 'JSON'), h('option', { value: 'xml' }, 'XML'));
    format.value = source?.format === 'xml' ? 'xml' : 'json';
    file.addEventListener('input', () => {
      const m = /\.(json|xml)$/i.exec(file.value.trim());
      if (m) format.value = m[1].toLowerCase();
    });
    fields.push(
      h('label', { class: 'dz-field' }, h('span', { class: 'dz-field-label' }, 'File'), file,
        h('datalist', { id: listId }, dataFiles().map((f) => h('option', { value: f })))),
      h('label', { class: 'dz-field' }, h('span', { class: 'dz-field-label' }, 'Format'), format));
    read = () => ({ filename: absoluteFile(file.value), format: format.value });
  } else {
    const url = h('input', { type: 'text', class: 'dz-src-url', placeholder: 'https://' });
    url.value = source?.url || '';
    const every = h('input', { type: 'number', class: 'dz-src-interval', min: '0.1', step: '0.1' });
    every.value = String(source?.interval ?? 2);
    fields.push(
      h('label', { class: 'dz-field' }, h('span', { class: 'dz-field-label' }, 'URL (JSON)'), url),
      h('label', { class: 'dz-field' }, h('span', { class: 'dz-field-label' }, 'Every (s)'), every));
    read = () => ({ url: url.value.trim(), interval: Math.max(0.1, Number(every.value) || 2) });
  }
  fields.push(h('label', { class: 'dz-field' }, enabled, h('span', {}, 'On')));
  const original = source ? source.name : null;
  const el = h('div', { class: 'dz-src-editor', 'data-type': type }, fields,
    h('div', { class: 'dz-buttons' },
      h('button', { class: 'dz-src-store', onclick: () => store({ type, original, name: name.value, enabled: enabled.checked, ...read() }) }, 'Store'),
      h('button', { class: 'dz-src-cancel', onclick: () => { editor = null; redraw(); } }, 'Cancel')));
  editor = { el, original };
  redraw();
  name.focus();
}

// Writes the list as it is on the program now with only this source changed,
// so that what others changed meanwhile stays.
export async function store({ type, original = null, name, enabled = true, ...settings }) {
  const n = String(name ?? '').replace(/\W/g, '');
  if (!n) { status('A data source needs a name', 'error'); return false; }
  try {
    const fresh = ((await api.sources()).sources || []).map(settingsOf);
    if (fresh.some((s) => s.name === n && s.name !== original)) {
      status(`There is a data source ${n} already`, 'error');
      return false;
    }
    const at = original === null ? -1 : fresh.findIndex((s) => s.name === original);
    const old = at >= 0 ? fresh[at] : {};
    const next = { ...old, name: n, type, enabled: !!enabled, ...settings };
    if (type === 'file' && !next.format) next.format = 'json';
    if (at >= 0) fresh[at] = next; else fresh.push(next);
    await api.storeSources(fresh);
    editor = null;
    status(`Data source ${n} stored: it is read now (Sources.${n})`);
    setTimeout(() => { reloadSources(); watchSourcesOnce(); }, 700);
    redraw();
    return true;
  } catch (e) {
    report(e);
    return false;
  }
}
