// The checks page: the designer's own functions on fixed examples, then every
// layout of the folder imported, generated again and both drawn, and every
// published scene compared with what it makes now.
import { api } from './api.js';
import { generateHtml, importHtml } from './scenehtml.js';
import { escapeAttr } from './html.js';
import { PROJECT_FORMAT, SCENE_FORMAT, COMPONENT_FORMAT, checkIds, newProject } from './project.js';
import { GROUPS } from './testgroups.js';

const FRAME = { width: 1920, height: 1080 };
const CLOCK_MS = Date.UTC(2026, 0, 1, 12, 0, 0);
const SETTLE_MS = 400;
const SHOWN_DIFFERENCES = 6;
const LOAD_TIMEOUT_MS = 20000;
const LAYOUTS_AT_ONCE = 4;

const results = [];

function addRow(group, name, outcome, detail = '') {
  results.push({ group, name, outcome, detail });
  const tr = document.createElement('tr');
  tr.className = outcome === 'ok' ? 'ok' : outcome === 'FAILED' ? 'failed' : 'skipped';
  for (const [cls, text] of [['group', group], ['name', name], ['result', outcome], ['detail', detail]]) {
    const td = document.createElement('td');
    td.className = cls;
    td.textContent = text;
    tr.append(td);
  }
  document.getElementById('results').append(tr);
}

const json = (v) => (v === undefined ? 'undefined' : JSON.stringify(v));

// A comparison row: equal JSON passes; else what came and what was expected.
function compare(group, name, got, expected) {
  const a = json(got);
  const e = json(expected);
  if (a === e) addRow(group, name, 'ok');
  else addRow(group, name, 'FAILED', `got ${a}\nexpected ${e}`);
}

// One self-check group; a throw fails it as "ran". A group whose module is
// still the small stand-in of this build says so instead of failing.
async function runGroup(group) {
  const rows = [];
  const check = (name, got, expected) => rows.push([name, got, expected]);
  try {
    const outcome = await group.run(check);
    if (outcome && outcome.unavailable) {
      addRow(group.name, 'ran', 'not available', `${outcome.unavailable} is not in this build yet`);
      return;
    }
  } catch (e) {
    for (const r of rows) compare(group.name, ...r);
    addRow(group.name, 'ran', 'FAILED', String(e && e.stack ? e.stack : e));
    return;
  }
  for (const r of rows) compare(group.name, ...r);
}

// ------------------------------------------------------------ drawing

// Runs in the frame before anything else: every clock reads the same instant.
function clockScript(ms) {
  const Real = Date;
  function Fixed(...args) {
    if (!new.target) return new Real(ms).toString();
    return args.length ? new Real(...args) : new Real(ms);
  }
  Fixed.prototype = Real.prototype;
  Fixed.now = () => ms;
  Fixed.UTC = Real.UTC;
  Fixed.parse = Real.parse;
  window.Date = Fixed;
}

function prelude(base) {
  return `<base href="${escapeAttr(base)}">` +
    `<script>(${clockScript.toString()})(${CLOCK_MS});</script>` +
    '<style>*, *::before, *::after { transition: none !important; }</style>';
}

// The layout's text with the prelude first in its head.
export function withPrelude(text, base) {
  const pre = prelude(base);
  const head = /<head(\s[^>]*)?>/i.exec(text);
  if (head) return text.slice(0, head.index + head[0].length) + pre + text.slice(head.index + head[0].length);
  const html = /<html(\s[^>]*)?>/i.exec(text);
  if (html) return text.slice(0, html.index + html[0].length) + pre + text.slice(html.index + html[0].length);
  const doctype = /^\s*<!doctype[^>]*>/i.exec(text);
  return doctype ? doctype[0] + pre + text.slice(doctype[0].length) : pre + text;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function loadFrame(text) {
  const frame = document.createElement('iframe');
  frame.setAttribute('aria-hidden', 'true');
  frame.style.cssText = `position: fixed; left: -${FRAME.width * 2}px; top: 0; width: ${FRAME.width}px; height: ${FRAME.height}px; border: 0;`;
  const loaded = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the layout did not load')), LOAD_TIMEOUT_MS);
    frame.addEventListener('load', () => { clearTimeout(timer); resolve(frame); }, { once: true });
  });
  frame.srcdoc = text;
  document.body.append(frame);
  return loaded;
}

function startLayout(frame, data) {
  const win = frame.contentWindow;
  if (win.tessel && typeof win.tessel._attach === 'function') {
    win.tessel._attach({
      finished: () => {}, log: () => {}, preview: false, designer: true, mediaUrl: (v) => v, media: () => {},
    }, data);
    win.tessel._setState('OnAir');
  }
  win.document.documentElement.classList.add('lu-in');
}

// Every animation at its end: endless ones after their first round.
function holdAnimations(doc) {
  for (const a of doc.getAnimations()) {
    try {
      const timing = a.effect.getComputedTiming();
      if (!Number.isFinite(timing.iterations)) a.effect.updateTiming({ iterations: 1 });
      a.effect.updateTiming({ fill: 'forwards' });
      a.finish();
    } catch { /* an animation without an end stays as it is */ }
  }
}

const round = (n) => Math.round(n);

export function drawnElements(doc) {
  const win = doc.defaultView;
  const out = [];
  for (const el of doc.body ? doc.body.querySelectorAll('*') : []) {
    const tag = el.localName;
    if (tag === 'script' || tag === 'template' || tag === 'style') continue;
    const r = el.getBoundingClientRect();
    const cs = win.getComputedStyle(el);
    out.push(`${tag}${el.id ? '#' + el.id : ''} ${round(r.left)},${round(r.top)} ${round(r.width)}x${round(r.height)} ` +
      `${cs.color} ${cs.backgroundColor} ${cs.fontFamily} ${cs.fontSize} ${cs.fontWeight} ${cs.textAlign} ${cs.opacity} ${cs.visibility}`);
  }
  return out;
}

// Texts drawn side by side and read in one go, so time moves for none of them.
export async function drawAll(texts, base, data) {
  const frames = await Promise.all(texts.map((t) => loadFrame(withPrelude(t, base))));
  try {
    for (const f of frames) startLayout(f, data);
    await Promise.all(frames.map((f) => f.contentDocument.fonts.ready));
    await sleep(SETTLE_MS);
    for (const f of frames) holdAnimations(f.contentDocument);
    return frames.map((f) => drawnElements(f.contentDocument));
  } finally {
    for (const f of frames) f.remove();
  }
}

export function differences(a, b, max = SHOWN_DIFFERENCES) {
  const out = [];
  const n = Math.max(a.length, b.length);
  let count = 0;
  for (let i = 0; i < n; i++) {
    if (a[i] === b[i]) continue;
    count++;
    if (out.length < max) out.push(`${a[i] ?? '(none)'}\n  <> ${b[i] ?? '(none)'}`);
  }
  return { count, shown: out };
}

// ------------------------------------------------------------ the folder

const parse = (text) => { try { return text ? JSON.parse(text) : null; } catch { return null; } };
const folderOf = (path) => path.replace(/[^/]*$/, '');
const baseOf = (path) => `${location.origin}${api.fileUrl(folderOf(path))}`;

async function loadFolder() {
  const listing = await api.listing();
  const paths = (listing.files || []).map((f) => f.path);
  let project = parse(await api.read('designer/project.json').catch(() => null));
  if (!project || project.format !== PROJECT_FORMAT) project = newProject(listing.folder, await api.channelInfo());
  const sharedCss = await api.read(project.stylesheet || 'styles.css').catch(() => null);
  const components = {};
  for (const p of paths.filter((x) => /^designer\/components\/[^/]+\.json$/i.test(x))) {
    const c = parse(await api.read(p).catch(() => null));
    if (c && c.format === COMPONENT_FORMAT && typeof c.name === 'string') {
      if (c.root) checkIds([c.root]);
      components[c.name] = c;
    }
  }
  return { listing, paths, project, sharedCss, components };
}

// The row of one layout: [group, name, outcome, detail].
async function roundTrip(folder, path) {
  const group = 'import → generate';
  const text = await api.read(path);
  if (text === null) return [group, path, 'FAILED', 'the file is not there'];
  const made = {};
  const { scene, created } = importHtml(text, {
    name: 'T', output: path, components: made, projectStylesheet: folder.project.stylesheet,
    sharedCss: folder.sharedCss ?? undefined, files: folder.paths,
  });
  for (const c of created) made[c.name] = c;
  const again = generateHtml(scene, { project: folder.project, components: made });
  const data = { globals: folder.project.sample?.globals || {}, sources: {}, local: scene.sample?.local || {} };
  const [before, after] = await drawAll([text, again], baseOf(path), data);
  const d = differences(before, after);
  if (!d.count) return [group, path, 'ok', `${before.length} elements`];
  return [group, path, 'FAILED', `${d.count} of ${Math.max(before.length, after.length)} elements differ:\n${d.shown.join('\n')}`];
}

// Each layout waits for its fonts and settles on its own: a few at once, rows in order.
async function roundTrips(folder, layouts) {
  const rows = new Array(layouts.length);
  let next = 0;
  const worker = async () => {
    while (next < layouts.length) {
      const i = next++;
      try { rows[i] = await roundTrip(folder, layouts[i]); } catch (e) { rows[i] = ['import → generate', layouts[i], 'FAILED', String(e.message || e)]; }
    }
  };
  await Promise.all(Array.from({ length: Math.min(LAYOUTS_AT_ONCE, layouts.length) }, worker));
  for (const r of rows) addRow(...r);
}

async function sceneRow(folder, path) {
  const group = 'scene = its layout';
  const doc = parse(await api.read(path).catch(() => null));
  if (!doc || doc.format !== SCENE_FORMAT || typeof doc.output !== 'string') {
    addRow(group, path, 'FAILED', 'not a designer scene');
    return;
  }
  const name = `${path} → ${doc.output}`;
  if (!folder.paths.includes(doc.output)) return; // unpublished: the channel makes it from the scene
  checkIds(doc.body);
  const published = await api.read(doc.output);
  if (published === null) { addRow(group, name, 'FAILED', 'not published yet'); return; }
  const made = generateHtml(doc, { project: folder.project, components: folder.components, sceneFile: path });
  if (published.replace(/\r\n/g, '\n') === made) addRow(group, name, 'ok');
  else addRow(group, name, 'FAILED', 'not published: the layout differs from what the scene makes (Publish… writes it; or the layout was edited by hand)');
}

async function folderChecks() {
  let folder;
  try { folder = await loadFolder(); } catch (e) { addRow('import → generate', 'ran', 'FAILED', String(e.message || e)); return; }
  const layouts = folder.paths.filter((p) => /\.html?$/i.test(p) && !p.includes('/')).sort();
  await roundTrips(folder, layouts);
  const scenes = folder.paths.filter((p) => /^designer\/scenes\/[^/]+\.json$/i.test(p)).sort();
  for (const path of scenes) {
    try { await sceneRow(folder, path); } catch (e) { addRow('scene = its layout', path, 'FAILED', String(e.message || e)); }
  }
}

// ------------------------------------------------------------ the page

function finish() {
  const passed = results.filter((r) => r.outcome === 'ok').length;
  const failed = results.filter((r) => r.outcome === 'FAILED').length;
  const summary = document.getElementById('summary');
  summary.textContent = `${passed} passed, ${failed} failed`;
  summary.className = failed ? 'bad' : 'ok';
  document.title = `${failed ? '✗' : '✓'} Designer tests`;
  document.body.dataset.done = failed ? 'failed' : 'passed';
}

export async function run() {
  try {
    for (const g of GROUPS) await runGroup(g);
    await folderChecks();
  } catch (e) {
    addRow('page', 'ran', 'FAILED', String(e.stack || e));
  }
  finish();
}
