// The project on disk: loading, saving with history, publishing, reading
// again what others changed, and the commands that make or drop documents.
import { state, status, report, emit, edit, currentEntry, componentsObject, isDirty, projectDirty, stylesheetDirty } from './state.js';
import { api, startSourceWatch } from './api.js';
import { generateHtml, importHtml } from './scenehtml.js';
import {
  PROJECT_FORMAT, SCENE_FORMAT, COMPONENT_FORMAT, NEW_STYLESHEET, fileSafe, cleanName, checkIds, renewIds,
  newProject, newScene, newId, historyStamp, fileJson,
} from './project.js';
import { askText, askYes } from './dialog.js';
import { loadElements, RUNTIME_MISSING } from './catalog.js';
import { countProblems } from './problems.js';
import { roundTrip } from './drawcheck.js';
import { renameComponent } from './transfer.js';

export { startLock } from './lock.js';

const PROJECT_PATH = 'designer/project.json';
const ELEMENTS_PATH = 'designer/elements.json';
const HISTORY_KEEP = 20;
const json = (v) => JSON.stringify(v);
const isLayoutPath = (p) => /\.html?$/i.test(p) && !p.startsWith('designer/');
const lastOpenKey = () => `dz-last-open:${state.folder || ''}`;

export const draftPath = () => `designer/drafts/${String(state.project?.stylesheet || 'styles.css').split('/').pop()}`;
export const scenePath = (name) => `designer/scenes/${fileSafe(name)}.json`;
export const componentPath = (name) => `designer/components/${fileSafe(name)}.json`;

function rememberListing(listing) {
  state.folder = listing.folder || '';
  state.files = (listing.files || []).map((f) => f.path);
  state.layouts = state.files.filter(isLayoutPath);
}
const stampOf = (listing, path) => (listing.files || []).find((f) => f.path === path)?.modified;
const changedOnDisk = (listing, path) => state.stamps.has(path) && state.stamps.get(path) !== stampOf(listing, path);
function remember(listing, paths) {
  for (const p of paths) {
    const s = stampOf(listing, p);
    if (s === undefined) state.stamps.delete(p);
    else state.stamps.set(p, s);
  }
}

function readDoc(text, format) {
  const doc = JSON.parse(text);
  if (!doc || doc.format !== format) return null;
  if (format === SCENE_FORMAT) checkIds(doc.body);
  else if (doc.root) checkIds([doc.root]);
  return doc;
}

// Whether the published layout of a scene differs from what it generates now.
// The project list asks for every scene on each change: the answer is kept
// while what the layout is made of stays the same.
const unpublishedOf = new WeakMap();
export function sceneUnpublished(entry) {
  const doc = entry.doc;
  const components = componentsObject();
  const published = state.published.get(doc.output);
  const key = `${entry.path}\n${json(state.project)}\n${json(components)}\n${json(doc)}`;
  const kept = unpublishedOf.get(entry);
  if (kept && kept.key === key && kept.published === published) return kept.result;
  const text = generateHtml(doc, { project: state.project, components, sceneFile: entry.path });
  const result = published == null || published.replace(/\r\n/g, '\n') !== text;
  unpublishedOf.set(entry, { key, published, result });
  return result;
}
export const stylesheetUnpublished = () => state.stylesheet.saved !== null && state.stylesheet.saved !== state.stylesheet.published;

export async function loadProject() {
  status('Loading the layout folder…');
  let listing;
  try { listing = await api.listing(); } catch (e) { report(e); return false; }
  rememberListing(listing);
  state.stamps = new Map((listing.files || []).map((f) => [f.path, f.modified]));
  state.scenes = new Map();
  state.components = new Map();
  state.published = new Map();
  state.undo = [];
  state.redo = [];

  let project = null;
  try {
    const t = await api.read(PROJECT_PATH);
    project = t ? JSON.parse(t) : null;
  } catch { project = null; }
  if (project && project.format === PROJECT_FORMAT) {
    state.project = project;
    state.projectSaved = json(project);
  } else {
    state.project = newProject(listing.folder, await api.channelInfo());
    state.projectSaved = null;
  }

  const sheet = state.project.stylesheet || 'styles.css';
  const [published, draft] = await Promise.all([api.read(sheet).catch(() => null), api.read(draftPath()).catch(() => null)]);
  state.stylesheet = {
    path: sheet,
    text: draft ?? published ?? NEW_STYLESHEET,
    saved: draft ?? published ?? null,
    published: published ?? null,
  };

  const problems = [];
  for (const path of state.files) {
    const m = /^designer\/(scenes|components)\/[^/]+\.json$/i.exec(path);
    if (!m) continue;
    const scene = m[1].toLowerCase() === 'scenes';
    try {
      const doc = readDoc(await api.read(path), scene ? SCENE_FORMAT : COMPONENT_FORMAT);
      if (!doc) continue;
      (scene ? state.scenes : state.components).set(doc.name, { doc, path, saved: json(doc), oldPath: null });
    } catch (e) {
      problems.push(`${path}: ${e.message}`);
    }
  }
  await Promise.all([...state.scenes.values()].map(async (e) => {
    // A layout never published is served as a page of its scene: only a
    // file of the folder counts as published.
    const out = e.doc.output;
    state.published.set(out, state.files.includes(out) ? await api.read(out).catch(() => null) : null);
  }));
  const elements = await loadElements(state.files.includes(ELEMENTS_PATH) ? ELEMENTS_PATH : null, { read: (p) => api.read(p) });
  if (elements.runtimeMissing) problems.push(RUNTIME_MISSING);
  state.loaded = true;
  if (problems.length) status(problems.join('; '), 'error');
  startSourceWatch();

  let last = null;
  try { last = JSON.parse(localStorage.getItem(lastOpenKey()) || 'null'); } catch { last = null; }
  const map = last && (last.kind === 'component' ? state.components : state.scenes);
  if (map && map.has(last.name)) state.open = { kind: last.kind, name: last.name };
  else if (state.scenes.size) state.open = { kind: 'scene', name: [...state.scenes.keys()][0] };
  else state.open = null;
  emit('change', { panel: true, tree: true, project: true });
  if (!problems.length) status(`${state.scenes.size} scenes, ${state.components.size} components in ${listing.folder}`);
  return true;
}

export function openDocument(kind, name) {
  state.open = { kind, name };
  try { localStorage.setItem(lastOpenKey(), JSON.stringify({ kind, name })); } catch { /* private mode */ }
  emit('change', { panel: true, tree: true });
}

// The version before a save, in designer/history/, the newest 20 kept.
export async function keepHistory(kind, name, text, ext) {
  if (text === null || text === undefined) return;
  const folder = `designer/history/${kind}/${fileSafe(name)}`;
  const stamp = historyStamp();
  const taken = new Set(state.files.filter((p) => p.startsWith(folder + '/')));
  let path = `${folder}/${stamp}.${ext}`;
  for (let n = 2; taken.has(path); n++) path = `${folder}/${stamp}_${n}.${ext}`;
  await api.write(path, text);
  state.files.push(path);
  const mine = state.files.filter((p) => p.startsWith(folder + '/') && !p.slice(folder.length + 1).includes('/')).sort(byStamp);
  for (const old of mine.slice(0, Math.max(0, mine.length - HISTORY_KEEP))) {
    try { await api.remove(old); } catch { /* kept for the next time */ }
    state.files = state.files.filter((p) => p !== old);
  }
}

// History files sort by their stamp; one taken twice in a second sorts by its count.
function byStamp(a, b) {
  const key = (p) => {
    const m = /\/([^/]+?)(?:_(\d+))?\.[^./]+$/.exec(p);
    return m ? [m[1], Number(m[2] || 1)] : [p, 0];
  };
  const [sa, na] = key(a);
  const [sb, nb] = key(b);
  return sa < sb ? -1 : sa > sb ? 1 : na - nb;
}

export async function save({ auto = false } = {}) {
  const writes = [];
  if (state.project && (projectDirty() || state.projectSaved === null)) writes.push({ kind: 'project', path: PROJECT_PATH });
  if (stylesheetDirty()) writes.push({ kind: 'styles', path: draftPath() });
  for (const e of state.components.values()) {
    if (isDirty(e)) { e.path = componentPath(e.doc.name); writes.push({ kind: 'components', path: e.path, entry: e }); }
  }
  for (const e of state.scenes.values()) {
    if (isDirty(e)) { e.path = scenePath(e.doc.name); writes.push({ kind: 'scenes', path: e.path, entry: e }); }
  }
  if (!writes.length) {
    if (!auto) status('Nothing to save');
    return true;
  }
  try {
    const listing = await api.listing();
    const conflicts = writes.map((w) => w.path).filter((p) => changedOnDisk(listing, p));
    if (conflicts.length) {
      if (auto) {
        status(`Not saved automatically: ${conflicts.join(', ')} changed on disk - Save asks what to do`, 'error');
        return false;
      }
      const yes = await askYes(`Changed in the layout folder since the designer read them (by hand or another designer):\n\n${conflicts.join('\n')}\n\nOverwrite them with what is here?`);
      if (!yes) { status('Not saved: the files changed on disk stay as they are', 'error'); return false; }
    }
    const written = [];
    for (const w of writes) {
      if (w.kind === 'project') {
        const text = fileJson(state.project);
        await api.write(w.path, text);
        state.projectSaved = json(state.project);
      } else if (w.kind === 'styles') {
        await keepHistory('styles', state.stylesheet.path, state.stylesheet.saved, 'css');
        const text = state.stylesheet.text;
        await api.write(w.path, text);
        state.stylesheet.saved = text;
      } else {
        const e = w.entry;
        if (e.saved !== null) await keepHistory(w.kind, e.doc.name, fileJson(JSON.parse(e.saved)), 'json');
        const text = json(e.doc);
        await api.write(w.path, fileJson(e.doc));
        e.saved = text;
        // The old file goes only once the new one is there: a failed write keeps both names' content.
        if (e.oldPath && e.oldPath !== w.path) {
          try { await api.remove(e.oldPath); } catch { /* ignored */ }
          state.stamps.delete(e.oldPath);
        }
        e.oldPath = null;
      }
      written.push(w.path);
    }
    const after = await api.listing();
    rememberListing(after);
    remember(after, [...written, ...state.files.filter((p) => p.startsWith('designer/history/'))]);
    const toPublish = [...state.scenes.values()].filter(sceneUnpublished).length + (stylesheetUnpublished() ? 1 : 0);
    const head = auto
      ? `Saved automatically at ${new Date().toLocaleTimeString()} in designer/ (nothing on the channel changed).`
      : 'Saved in designer/ (nothing on the channel changed).';
    status(toPublish > 0 ? `${head} ${toPublish} not published yet: Publish… writes them.` : head);
    emit('change', { saved: true, tree: true });
    return true;
  } catch (e) {
    report(e);
    return false;
  }
}

async function onAirLayouts() {
  try {
    const v = await api.inspect();
    return new Set((v?.layouts || []).filter((l) => l.state === 'Showing' || l.state === 'Shown')
      .map((l) => String(l.file || '').replace(/\\/g, '/').toLowerCase()));
  } catch { return new Set(); }
}

// The items a publish offers: {kind, label, path, entry, onAir, note}.
export async function publishItems() {
  const onAir = await onAirLayouts();
  const items = [];
  if (stylesheetUnpublished()) {
    items.push({
      kind: 'stylesheet', label: state.stylesheet.path, path: state.stylesheet.path, onAir: onAir.size > 0,
      note: onAir.size ? `${onAir.size} layout(s) on air reload with it` : 'every layout that links it reloads',
    });
  }
  for (const e of state.scenes.values()) {
    if (!sceneUnpublished(e)) continue;
    const out = e.doc.output;
    const air = [...onAir].some((f) => f === out.toLowerCase() || f.endsWith('/' + out.toLowerCase()));
    const notes = [];
    if (air) notes.push('on air: it reloads on air');
    else if (state.published.get(out) == null) notes.push('new');
    const { errors } = countProblems(e.doc, {
      kind: 'scene', output: out, files: state.files, components: [...state.components.keys()],
      sources: Object.keys(state.sources || {}), stylesheet: state.stylesheet,
    });
    if (errors) notes.push(`✖ ${errors} problem(s): see Problems`);
    items.push({ kind: 'scene', label: out, path: out, entry: e, onAir: air, note: notes.join(' · ') });
  }
  return items;
}

export async function publishDialog() {
  if (!(await save())) return false;
  const items = await publishItems();
  if (!items.length) { status('Everything is published'); return true; }
  const chosen = await new Promise((resolve) => {
    const d = document.createElement('dialog');
    d.className = 'dz-publish';
    const h = document.createElement('h3');
    h.textContent = 'Publish';
    const hint = document.createElement('p');
    hint.textContent = 'Writes these layouts (and the shared stylesheet) into the layout folder: the channel loads them from there, loaded layouts reload. On air ones are not ticked.';
    d.append(h, hint);
    const boxes = items.map((it) => {
      const label = document.createElement('label');
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.checked = !it.onAir;
      label.append(box, ` ${it.label}${it.onAir ? ' ON AIR' : ''}${it.note ? ` - ${it.note}` : ''}`);
      d.append(label, document.createElement('br'));
      return box;
    });
    const ok = document.createElement('button');
    ok.className = 'dz-publish-ok';
    ok.textContent = 'Publish';
    const cancel = document.createElement('button');
    cancel.className = 'dz-publish-cancel';
    cancel.textContent = 'Cancel';
    d.append(ok, cancel);
    const finish = (v) => { d.close(); d.remove(); resolve(v); };
    ok.onclick = () => finish(items.filter((_, i) => boxes[i].checked));
    cancel.onclick = () => finish(null);
    // Esc closes the dialog by itself: that is Cancel too.
    d.addEventListener('cancel', (e) => { e.preventDefault(); finish(null); });
    document.body.append(d);
    d.showModal();
  });
  if (chosen === null) return false;
  return publish(chosen);
}

// A layout written by hand that the designer does not draw again as it is
// (imported and generated, element by element) is overwritten only when the
// user says so: publishing would change what goes on air.
const MADE_HERE = /<meta\s+name="generator"\s+content="Lumora Native Designer"/i;
async function mayOverwrite(output) {
  const old = state.published.get(output);
  if (old == null || MADE_HERE.test(old)) return true;
  let d = null;
  try {
    d = await roundTrip(old, { path: output, project: state.project, sharedCss: state.stylesheet?.published, files: state.files });
  } catch { /* not drawn: asked all the same */ }
  if (d && !d.count) return true;
  const what = d ? `${d.count} of ${d.total} elements differ` : 'it could not be drawn to compare';
  return askYes(`${output} is a layout written by hand\n\nImported and made again by the designer, it does not draw as it does now: ${what} (Tests lists them).\n\nOverwrite it with the layout the scene makes?`);
}

export async function publish(items) {
  if (!items || !items.length) { status('Nothing published'); return false; }
  try {
    const listing = await api.listing();
    const paths = items.map((i) => i.path);
    const conflicts = paths.filter((p) => changedOnDisk(listing, p));
    if (conflicts.length) {
      const yes = await askYes(`Changed in the layout folder since the designer read or published them:\n\n${conflicts.join('\n')}\n\nOverwrite them?`);
      if (!yes) { status('Not published: the files changed on disk stay as they are', 'error'); return false; }
    }
    const left = [];
    const writes = [];
    for (const it of items) {
      if (it.kind === 'scene' && !(await mayOverwrite(it.entry.doc.output))) left.push(it.path);
      else writes.push(it);
    }
    if (!writes.length) {
      status(`Not published: ${left.join(', ')} kept as written by hand`, 'error');
      return false;
    }
    for (const it of writes) {
      if (it.kind === 'stylesheet') {
        await api.write(state.stylesheet.path, state.stylesheet.saved);
        state.stylesheet.published = state.stylesheet.saved;
      } else {
        const e = it.entry;
        const text = generateHtml(e.doc, { project: state.project, components: componentsObject(), sceneFile: e.path || scenePath(e.doc.name) });
        await api.write(e.doc.output, text);
        state.published.set(e.doc.output, text);
        if (!state.layouts.includes(e.doc.output)) state.layouts.push(e.doc.output);
      }
    }
    const after = await api.listing();
    rememberListing(after);
    const written = writes.map((i) => i.path);
    remember(after, written);
    status(`Published: ${written.join(', ')}${left.length ? ` (${left.join(', ')} kept as written by hand)` : ''}`);
    emit('change', { tree: true });
    return true;
  } catch (e) {
    report(e);
    return false;
  }
}

let checking = false;
export async function checkDisk() {
  if (checking || !state.loaded) return;
  checking = true;
  try {
    const listing = await api.listing();
    const reread = [];
    const warn = [];
    const seenPaths = [];
    for (const [map, format] of [[state.scenes, SCENE_FORMAT], [state.components, COMPONENT_FORMAT]]) {
      for (const e of map.values()) {
        if (!e.path || !changedOnDisk(listing, e.path)) continue;
        if (isDirty(e)) { warn.push(e.path); continue; }
        const doc = readDoc(await api.read(e.path), format);
        seenPaths.push(e.path);
        if (!doc) continue;
        e.doc = doc;
        e.saved = json(doc);
        reread.push(e.path);
      }
    }
    const sheet = state.stylesheet;
    if (changedOnDisk(listing, sheet.path)) {
      const text = await api.read(sheet.path);
      sheet.published = text;
      seenPaths.push(sheet.path);
      if (stylesheetDirty() || (sheet.saved !== null && sheet.saved !== text && state.files.includes(draftPath()))) warn.push(sheet.path);
      else { sheet.text = text; sheet.saved = text; reread.push(sheet.path); }
    }
    for (const e of state.scenes.values()) {
      const out = e.doc.output;
      if (changedOnDisk(listing, out)) {
        state.published.set(out, await api.read(out));
        seenPaths.push(out);
        reread.push(out);
      }
    }
    const before = state.files.length;
    const known = new Set(state.files);
    rememberListing(listing);
    remember(listing, [...seenPaths, ...state.files.filter((p) => !known.has(p))]);
    if (reread.length) status(`Read again (changed on disk): ${reread.join(', ')}`);
    if (warn.length) status(`Changed on disk while you have changes here: ${warn.join(', ')}. Saving asks before it overwrites them.`, 'error');
    if (reread.length || before !== state.files.length) emit('change', { panel: true, tree: true });
  } catch { /* the application is away: tried again later */ } finally {
    checking = false;
  }
}

export function startDiskCheck() {
  window.addEventListener('focus', checkDisk);
  document.addEventListener('visibilitychange', () => { if (!document.hidden) checkDisk(); });
  setInterval(() => { if (!document.hidden) checkDisk(); }, 10000);
}

// ------------------------------------------------------------ document commands

const layoutTaken = (name) => state.layouts.some((p) => p.toLowerCase() === `${name}.html`.toLowerCase())
  || [...state.scenes.values()].some((e) => String(e.doc.output).toLowerCase() === `${name}.html`.toLowerCase());
const sceneTaken = (name) => state.scenes.has(name) || layoutTaken(name);
function freeName(base, taken) {
  if (!taken(base)) return base;
  for (let n = 2; ; n++) if (!taken(`${base}${n}`)) return `${base}${n}`;
}

// A new scene from a starter scene {label, body, css, sample}.
export async function newSceneFrom(template = { label: '', body: [], css: '', sample: { local: {} } }) {
  const base = (template.id !== 'empty' && String(template.label || '').replace(/\W+/g, '')) || 'Scene';
  const typed = await askText(`Name of the new scene (its layout is <Name>.html):`, freeName(base, sceneTaken));
  if (typed === null) return null;
  const clean = cleanName(typed);
  if (state.scenes.has(clean)) { status(`There is a scene "${clean}" already`, 'error'); return null; }
  if (layoutTaken(clean)) { status(`There is a layout ${clean}.html already: another name`, 'error'); return null; }
  const doc = newScene(clean);
  doc.body = renewIds(JSON.parse(JSON.stringify(template.body || [])));
  doc.css = template.css || '';
  doc.sample = JSON.parse(JSON.stringify(template.sample || { local: {} }));
  state.scenes.set(clean, { doc, path: scenePath(clean), saved: null, oldPath: null });
  openDocument('scene', clean);
  status(`${clean}: ${template.label || 'an empty scene'} - adapt it, Save keeps it, Publish… writes the layout`);
  return clean;
}

export async function copyScene() {
  const entry = state.open?.kind === 'scene' ? currentEntry() : null;
  if (!entry) { status('Open a scene first'); return null; }
  const name = entry.doc.name;
  const typed = await askText(`Name of the copy of ${name}:`, freeName(`${name}Copy`, sceneTaken));
  if (typed === null) return null;
  const clean = cleanName(typed);
  if (sceneTaken(clean)) { status(`There is a scene "${clean}" already`, 'error'); return null; }
  const doc = JSON.parse(JSON.stringify(entry.doc));
  renewIds(doc.body);
  doc.name = clean;
  const out = String(entry.doc.output || '');
  doc.output = (out.includes('/') ? out.slice(0, out.lastIndexOf('/') + 1) : '') + `${clean}.html`;
  if (entry.doc.title === name) doc.title = clean;
  state.scenes.set(clean, { doc, path: scenePath(clean), saved: null, oldPath: null });
  openDocument('scene', clean);
  status(`${clean}: a copy of ${name} - Save keeps it`);
  return clean;
}

export async function newComponent() {
  const typed = await askText('Name of the new component (a reusable part):', 'NameBar');
  if (typed === null) return null;
  const name = String(typed).replace(/[^A-Za-z0-9_-]/g, '');
  if (!name) return null;
  if (state.components.has(name)) { status(`There is a component "${name}" already`, 'error'); return null; }
  const doc = {
    format: COMPONENT_FORMAT, version: 1, name, description: '', css: '',
    root: {
      id: newId(), tag: 'div', classes: ['panel'], attrs: {}, children: [
        { id: newId(), tag: 'span', name: 'Firstname', classes: [], style: {}, attrs: { 'data-bind': 'Firstname' }, children: [{ id: newId(), text: 'Firstname' }] },
        { id: newId(), tag: 'b', name: 'Lastname', classes: [], style: {}, attrs: { 'data-bind': 'Lastname' }, children: [{ id: newId(), text: 'Lastname' }] },
      ],
      style: { display: 'flex', 'align-items': 'center', gap: '20px', padding: '16px 32px' },
    },
    sample: { local: { Firstname: 'Anna', Lastname: 'Example' } },
  };
  state.components.set(name, { doc, path: componentPath(name), saved: null, oldPath: null });
  openDocument('component', name);
  return name;
}

// A layout of the folder imported as a scene.
export async function importLayout(path) {
  let text;
  try { text = await api.read(path); } catch (e) { report(e); return null; }
  if (text === null) { status(`${path} is not there`, 'error'); return null; }
  const base = cleanName(path.split('/').pop().replace(/\.html?$/i, ''));
  const name = freeName(base, (n) => state.scenes.has(n));
  const components = componentsObject();
  // The shared stylesheet takes part in the cascade: a scene rule it beats is not made an inline style.
  const { scene, created, left } = importHtml(text, {
    name, output: path, components, projectStylesheet: state.project?.stylesheet, files: state.files,
    sharedCss: state.stylesheet?.published ?? undefined,
  });
  for (const c of created) state.components.set(c.name, { doc: c, path: componentPath(c.name), saved: null, oldPath: null });
  state.scenes.set(name, { doc: scene, path: scenePath(name), saved: null, oldPath: null });
  state.published.set(path, text);
  openDocument('scene', name);
  let msg = `${path} imported`;
  if (created.length) msg += `, with the components ${created.map((c) => c.name).join(', ')}`;
  msg += '. Saving writes it again from the scene.';
  if (left.length) msg += ` Left out (not valid names): ${left.join(', ')}.`;
  status(msg);
  return name;
}

// A layout asked for by the page's address or another page: the scene that
// writes it, else the folder's HTML layout imported as a new scene.
export async function openLayout(path) {
  const wanted = String(path ?? '').replace(/\\/g, '/').replace(/^\/+/, '');
  if (!wanted) return null;
  const key = wanted.toLowerCase();
  const keys = /\.html?$/i.test(key) ? [key] : [key, `${key}.html`, `${key}.htm`];
  const scenes = [...state.scenes.values()];
  const hit = scenes.find((e) => keys.includes(String(e.doc.output).toLowerCase())) || state.scenes.get(wanted);
  if (hit) { openDocument('scene', hit.doc.name); return hit.doc.name; }
  const layout = keys.map((k) => (state.layouts || []).find((l) => l.toLowerCase() === k)).find(Boolean);
  if (layout) return importLayout(layout);
  if (state.files.some((f) => f.toLowerCase() === key)) { status(`${wanted} is no HTML layout: the designer opens .html and .htm layouts`, 'error'); return null; }
  status(`${wanted} is not there`, 'error');
  return null;
}

function usersOf(name) {
  const uses = (nodes) => (nodes || []).some((n) => n && (n.component === name || uses(n.children)));
  return [...state.scenes.values(), ...[...state.components.values()].filter((e) => e.doc.name !== name)]
    .filter((e) => uses(e.doc.body || (e.doc.root ? [e.doc.root] : [])));
}

export async function deleteDocument(kind, name) {
  const map = kind === 'component' ? state.components : state.scenes;
  const entry = map.get(name);
  if (!entry) return false;
  if (kind === 'component') {
    const users = usersOf(name);
    if (users.length && !(await askYes(`${users.map((u) => u.doc.name).join(', ')} use ${name}. Delete it anyway (they show nothing in its place)?`))) return false;
  }
  const q = kind === 'component' ? `Delete the component ${name}?` : `Delete the scene ${name} (its layout ${entry.doc.output} stays)?`;
  if (!(await askYes(q))) return false;
  try {
    if (entry.saved !== null && entry.path) await api.remove(entry.path);
    if (entry.oldPath) await api.remove(entry.oldPath);
  } catch (e) { report(e); return false; }
  map.delete(name);
  if (state.open && state.open.kind === kind && state.open.name === name) state.open = null;
  emit('change', { panel: true, tree: true });
  return true;
}

// A component is renamed with every use of it, as one undo step.
export function renameDocument(kind, name, newName) {
  if (kind === 'component') return renameComponent(name, newName, moveDocument) !== null;
  return moveDocument(kind, name, newName);
}

// The entry under its new name and path; the old file is kept until the next
// save has written the new one.
export function moveDocument(kind, name, newName) {
  const map = kind === 'component' ? state.components : state.scenes;
  const entry = map.get(name);
  if (!entry || map.has(newName)) return false;
  if (entry.saved !== null && !entry.oldPath) entry.oldPath = entry.path;
  entry.doc.name = newName;
  entry.path = kind === 'component' ? componentPath(newName) : scenePath(newName);
  map.delete(name);
  map.set(newName, entry);
  if (state.open && state.open.kind === kind && state.open.name === name) state.open.name = newName;
  return true;
}

// A history version, restored as one undo step.
export async function restoreVersion({ path, kind }) {
  let text;
  try { text = await api.read(path); } catch (e) { report(e); return false; }
  if (text === null) { status(`${path} is not there`, 'error'); return false; }
  const label = path.split('/').pop().replace(/\.[^.]+$/, '');
  if (kind === 'styles') {
    edit(() => { state.stylesheet.text = text; });
  } else {
    const entry = currentEntry();
    if (!entry) return false;
    const version = JSON.parse(text);
    edit(() => {
      const keep = entry.doc.name;
      entry.doc = { ...version, name: keep };
      if (entry.doc.body) checkIds(entry.doc.body);
      if (entry.doc.root) checkIds([entry.doc.root]);
    });
  }
  status(`Restored the version of ${label}: Save keeps it, Undo takes it back`);
  return true;
}

if (globalThis.addEventListener) {
  globalThis.addEventListener('dz:restore', (e) => { if (e.detail) restoreVersion(e.detail); });
}
