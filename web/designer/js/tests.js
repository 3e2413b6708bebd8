// The checks page: the designer's own functions on fixed examples, then every
// layout of the folder imported, generated again and both drawn, and every
// published scene compared with what it makes now.
import { api } from './api.js';
import { generateHtml } from './scenehtml.js';
import { roundTrip as drawnRoundTrip } from './drawcheck.js';
import { PROJECT_FORMAT, SCENE_FORMAT, COMPONENT_FORMAT, checkIds, newProject } from './project.js';
import { GROUPS } from './testgroups.js';

export { drawAll, differences, withPrelude, drawnElements } from './drawcheck.js';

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

// ------------------------------------------------------------ the folder

const parse = (text) => { try { return text ? JSON.parse(text) : null; } catch { return null; } };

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
  const d = await drawnRoundTrip(text, { path, project: folder.project, sharedCss: folder.sharedCss, files: folder.paths });
  if (!d.count) return [group, path, 'ok', `${d.total} elements`];
  return [group, path, 'FAILED', `${d.count} of ${d.total} elements differ:\n${d.shown.join('\n')}`];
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
