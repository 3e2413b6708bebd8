// The designer's checks page: its own functions on fixed examples, then every
// HTML layout of the channel's folder imported, generated again and both
// drawn element by element, and every scene compared with its published layout.
import { api } from './api.js';
import { SELF_CHECKS } from './selfchecks.js';
import { importHtml, generateHtml } from './scenehtml.js';
import { PROJECT_FORMAT, SCENE_FORMAT, COMPONENT_FORMAT } from './project.js';

export const FRAME = { width: 1920, height: 1080 };
export const CLOCK_MS = Date.UTC(2026, 0, 1, 12, 0, 0);
const SETTLE_MS = 400;
const LOAD_MS = 20000;
const SHOWN_DIFFERENCES = 6;
const PARALLEL_LAYOUTS = 4;

const rows = [];
const table = () => document.querySelector('#results');

function addRow(group, name, ok, detail = '') {
  rows.push({ group, name, ok, detail });
  const tr = document.createElement('tr');
  tr.className = ok ? 'ok' : 'failed';
  for (const [text, cls] of [[group, 'group'], [name, 'name'], [ok ? 'ok' : 'FAILED', 'result'], [detail, 'detail']]) {
    const td = document.createElement('td');
    td.className = cls;
    td.textContent = text;
    tr.append(td);
  }
  table()?.append(tr);
}

const show = (v) => (v === undefined ? 'undefined' : JSON.stringify(v));
export function compare(group, name, got, expected) {
  const g = show(got);
  const e = show(expected);
  addRow(group, name, g === e, g === e ? '' : `got ${g}\nexpected ${e}`);
}

async function selfChecks() {
  for (const [group, run] of SELF_CHECKS) {
    try {
      await run((name, got, expected) => compare(group, name, got, expected));
    } catch (e) {
      addRow(group, 'ran', false, String(e && e.stack ? e.stack : e));
    }
  }
}

// ------------------------------------------------------------ drawing a layout

// The layout's text with the fixed clock, no transitions, its folder as the
// base address and the layout script when it has none of its own.
export function prepared(text, baseHref) {
  const clock = `<script>(() => { const T = ${CLOCK_MS}; const D = Date;
    class FixedDate extends D { constructor(...a) { if (a.length) super(...a); else super(T); } static now() { return T; } }
    window.Date = FixedDate; })();</script>`;
  const calm = '<style>*, *::before, *::after { transition: none !important; }</style>';
  const layoutJs = /\/lumora\/layout\.js/.test(text) ? '' : '<script src="/lumora/layout.js"></script>';
  const head = `<base href="${baseHref.replace(/"/g, '&quot;')}">${clock}${calm}${layoutJs}`;
  const src = String(text).replace(/\r\n?/g, '\n');
  const m = /<head(\s[^>]*)?>/i.exec(src);
  if (m) return src.slice(0, m.index + m[0].length) + head + src.slice(m.index + m[0].length);
  const d = /<!doctype[^>]*>/i.exec(src);
  const at = d ? d.index + d[0].length : 0;
  return `${src.slice(0, at)}<head>${head}</head>${src.slice(at)}`;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
function holdAnimations(doc) {
  for (const a of doc.getAnimations ? doc.getAnimations() : []) {
    try {
      const end = a.effect && a.effect.getComputedTiming ? a.effect.getComputedTiming().endTime : Infinity;
      if (Number.isFinite(end)) a.finish();
      else { a.pause(); a.currentTime = 0; }
    } catch { /* an animation that cannot be held stays */ }
  }
}

// One line per element of the body (script, template and style left out).
export function drawnElements(doc) {
  const win = doc.defaultView;
  const out = [];
  for (const el of doc.body ? doc.body.querySelectorAll('*') : []) {
    const tag = el.tagName.toLowerCase();
    if (tag === 'script' || tag === 'template' || tag === 'style') continue;
    const r = el.getBoundingClientRect();
    const cs = win.getComputedStyle(el);
    const n = (v) => String(Math.round(v) || 0);
    out.push(`${tag}${el.id ? `#${el.id}` : ''} ${n(r.x)},${n(r.y)} ${n(r.width)}x${n(r.height)} ${cs.color} ${cs.backgroundColor} `
      + `${cs.fontFamily} ${cs.fontSize} ${cs.fontWeight} ${cs.textAlign} ${cs.opacity} ${cs.visibility}`);
  }
  return out;
}

// Draws a layout text in a frame outside the view and lists its elements.
export async function drawLayout(text, { baseHref, data = {} } = {}) {
  const frame = document.createElement('iframe');
  frame.style.cssText = `position: fixed; left: -${FRAME.width + 100}px; top: 0; width: ${FRAME.width}px; height: ${FRAME.height}px; border: 0;`;
  frame.setAttribute('aria-hidden', 'true');
  const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
  frame.srcdoc = prepared(text, baseHref);
  document.body.append(frame);
  try {
    await Promise.race([loaded, sleep(LOAD_MS)]);
    const win = frame.contentWindow;
    const doc = frame.contentDocument;
    const t = win.tessel;
    if (t && typeof t._attach === 'function') {
      t._attach({ preview: true }, { globals: data.globals || {}, sources: data.sources || {}, local: data.local ?? null });
      if (typeof t._ready === 'function') await Promise.race([t._ready(), sleep(LOAD_MS)]);
      t._setState('OnAir');
    }
    doc.documentElement.classList.add('lu-in');
    holdAnimations(doc);
    if (doc.fonts) await Promise.race([doc.fonts.ready, sleep(LOAD_MS)]);
    await sleep(SETTLE_MS);
    holdAnimations(doc);
    return drawnElements(doc);
  } finally {
    frame.remove();
  }
}

// The first differences of two lists, "(none)" for a missing line.
export function differences(a, b, max = SHOWN_DIFFERENCES) {
  const out = [];
  for (let i = 0; i < Math.max(a.length, b.length) && out.length < max; i++) {
    if (a[i] !== b[i]) out.push(`${a[i] ?? '(none)'}   <> ${b[i] ?? '(none)'}`);
  }
  return out;
}

// ------------------------------------------------------------ the layout folder

async function readJson(path) {
  const t = await api.read(path);
  return t === null ? null : JSON.parse(t);
}

async function folderChecks() {
  const listing = await api.listing();
  const files = (listing.files || []).map((f) => f.path);
  let project = null;
  try { project = await readJson('designer/project.json'); } catch { project = null; }
  if (!project || project.format !== PROJECT_FORMAT) project = { format: PROJECT_FORMAT, stylesheet: files.includes('styles.css') ? 'styles.css' : null, sample: { globals: {} } };
  const sharedCss = project.stylesheet ? (await api.read(project.stylesheet).catch(() => null)) || '' : '';
  const globals = project.sample?.globals || {};

  // Import and generate every top-level HTML layout, a few at a time; the
  // rows keep the folder's order.
  const roundTrip = async (path) => {
    try {
      const text = await api.read(path);
      const { scene, created } = importHtml(text, { name: 'T', output: path, components: {}, projectStylesheet: project.stylesheet, sharedCss, files });
      const components = Object.fromEntries((created || []).map((c) => [c.name, c]));
      const again = generateHtml(scene, { project, components });
      const baseHref = new URL(`${api.fileUrl(path)}/../`, location.href).href;
      const data = { globals, local: scene.sample?.local ?? null };
      const [a, b] = await Promise.all([drawLayout(text, { baseHref, data }), drawLayout(again, { baseHref, data })]);
      const diff = differences(a, b);
      return [path, !diff.length, diff.length ? diff.join('\n') : `${a.length} elements drawn alike`];
    } catch (e) {
      return [path, false, String(e && e.message ? e.message : e)];
    }
  };
  const layouts = files.filter((p) => !p.includes('/') && /\.html?$/i.test(p));
  const done = new Array(layouts.length);
  let next = 0;
  const worker = async () => { while (next < layouts.length) { const i = next++; done[i] = await roundTrip(layouts[i]); } };
  await Promise.all(Array.from({ length: Math.min(PARALLEL_LAYOUTS, layouts.length) }, worker));
  for (const [path, ok, detail] of done) addRow('import → generate', path, ok, detail);

  // Every scene against its published layout.
  const components = {};
  for (const p of files.filter((f) => /^designer\/components\/[^/]+\.json$/i.test(f))) {
    try {
      const c = await readJson(p);
      if (c && c.format === COMPONENT_FORMAT && c.name) components[c.name] = c;
    } catch { /* a broken component is the Problems list's */ }
  }
  for (const p of files.filter((f) => /^designer\/scenes\/[^/]+\.json$/i.test(f))) {
    let name = p;
    try {
      const scene = await readJson(p);
      if (!scene || scene.format !== SCENE_FORMAT) continue;
      name = `${p} → ${scene.output}`;
      if (!files.includes(scene.output)) continue; // unpublished: the channel makes its layout from the scene
      const published = await api.read(scene.output);
      if (published === null) { addRow('scene = its layout', name, false, 'not published yet'); continue; }
      const made = generateHtml(scene, { project, components, sceneFile: p });
      const same = published.replace(/\r\n/g, '\n') === made;
      addRow('scene = its layout', name, same, same ? ''
        : 'not published: the layout differs from what the scene makes (Publish… writes it; or the layout was edited by hand)');
    } catch (e) {
      addRow('scene = its layout', name, false, String(e && e.message ? e.message : e));
    }
  }
}

function summary() {
  const passed = rows.filter((r) => r.ok).length;
  const failed = rows.length - passed;
  const el = document.querySelector('#summary');
  if (el) {
    el.textContent = `${passed} passed, ${failed} failed`;
    el.className = failed ? 'failed' : 'ok';
  }
  document.title = `${failed ? '✗' : '✓'} Designer tests`;
  document.body.dataset.done = failed ? 'failed' : 'passed';
  return { passed, failed };
}

export async function runAll() {
  const start = performance.now();
  await selfChecks();
  try { await folderChecks(); } catch (e) { addRow('layout folder', 'ran', false, String(e && e.message ? e.message : e)); }
  const r = summary();
  r.ms = Math.round(performance.now() - start);
  return r;
}

export const results = () => rows.map((r) => ({ ...r }));

if (document.body?.classList.contains('dz-tests')) runAll();
