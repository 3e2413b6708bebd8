// The Data tab: the channel's live data, the tree of the design data to bind
// from, the sample data of the scene and the project, test data and sources.
import { state, on, edit, status, currentDoc, designData, componentsObject } from './state.js';
import { h, clear } from './dom.js';
import { section } from './properties.js';
import { bindField } from './commands.js';
import { sampleFromBindings } from './scenehtml.js';
import { testDataSection } from './testdata.js';
import { setLive } from './live.js';
import { renderSources } from './sourcesui.js';
import { watchSourcesOnce } from './api.js';

const MAX_DEPTH = 6;
const VALUE_CHARS = 40;
// Branches opened or closed by the user, while the page is open.
const opened = new Map();
let search = '';
let lastPanel = null;

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const kindOf = (v) => (Array.isArray(v) ? 'list' : isObject(v) ? 'object' : 'value');
const shortValue = (v) => {
  const t = typeof v === 'string' ? JSON.stringify(v) : String(v);
  return t.length > VALUE_CHARS ? `${t.slice(0, VALUE_CHARS)}…` : t;
};
const join = (base, key) => (base ? `${base}.${key}` : key);

// The rows of a value: [{key, path, kind, value, depth, children}], lists
// through the members of their first item.
export function dataRows(value, base, depth = 0) {
  if (depth >= MAX_DEPTH || !isObject(value)) return [];
  return Object.entries(value).map(([key, v]) => {
    const path = join(base, key);
    const row = { key, path, kind: kindOf(v), value: v, depth, children: [] };
    if (Array.isArray(v)) {
      row.label = `${key} [${v.length}]`;
      row.children = isObject(v[0]) ? dataRows(v[0], `${path}[]`, depth + 1) : [];
    } else if (isObject(v)) {
      row.children = dataRows(v, path, depth + 1);
    }
    return row;
  });
}

const hits = (row, q) => row.key.toLowerCase().includes(q) || row.path.toLowerCase().includes(q)
  || (row.kind === 'value' && String(row.value).toLowerCase().includes(q));
// Rows holding a hit, with what they are in; null: nothing.
function filterRows(rows, q) {
  const out = [];
  for (const r of rows) {
    const kids = filterRows(r.children, q);
    if (hits(r, q) || kids.length) out.push({ ...r, children: hits(r, q) && !kids.length ? r.children : kids, hit: hits(r, q) });
  }
  return out;
}

function onField(field) {
  if (!state.selection.main) { status('Select an element first, or drag the field onto the canvas'); return; }
  bindField(field, state.selection.main);
}

function drawRows(list, rows, q) {
  for (const r of rows) {
    const hasKids = r.children.length > 0;
    const open = q ? true : opened.get(r.path) ?? true;
    const field = { path: r.path, kind: r.kind };
    const row = h('div', {
      class: `dz-data-row${r.hit ? ' dz-data-hit' : ''}`, 'data-path': r.path, draggable: 'true',
      style: { paddingLeft: `${4 + r.depth * 14}px` }, title: `${r.path}: click binds the selected element, or drag it onto the canvas or a property`,
      ondragstart: (e) => { e.dataTransfer.setData('application/x-dz-field', JSON.stringify(field)); e.dataTransfer.setData('text/plain', r.path); },
      onclick: () => onField(field),
    },
    h('span', {
      class: 'dz-data-fold', onclick: (e) => {
        e.stopPropagation();
        if (!hasKids) return;
        opened.set(r.path, !open);
        redraw();
      },
    }, hasKids ? (open ? '▾' : '▸') : ''),
    h('span', { class: 'dz-data-key' }, r.label || r.key),
    r.kind === 'value' ? h('span', { class: 'dz-data-value' }, ` ${shortValue(r.value)}`) : null);
    list.append(row);
    if (hasKids && open) drawRows(list, r.children, q);
  }
}

function treeSection() {
  const sec = section('Data', { hint: 'Click a field to bind the selected element to it, or drag it onto the canvas or a property.' });
  const input = h('input', { type: 'search', class: 'dz-data-search', placeholder: 'Find a field (key, path or value)' });
  input.value = search;
  const list = h('div', { class: 'dz-data-tree' });
  const fill = () => {
    const q = search.trim().toLowerCase();
    const data = designData();
    const comp = state.open?.kind === 'component';
    const heads = [
      { title: comp ? 'Sample data of the component' : 'Local data (what clients send: SetDataContextProperty)', rows: dataRows(data.local, ''), key: '#local' },
      { title: 'Globals', rows: dataRows(data.globals, 'Globals'), key: '#globals' },
    ];
    const sources = Object.keys(data.sources || {});
    for (const name of sources) {
      // Each source starts closed.
      if (!opened.has(`Sources.${name}`)) opened.set(`Sources.${name}`, false);
    }
    const sourceRows = dataRows(data.sources, 'Sources');
    clear(list);
    let any = false;
    for (const head of [...heads, { title: 'Sources', rows: sourceRows, key: '#sources' }]) {
      const rows = q ? filterRows(head.rows, q) : head.rows;
      if (q && !rows.length) continue;
      const open = q ? true : opened.get(head.key) ?? true;
      list.append(h('div', {
        class: 'dz-data-head', onclick: () => { opened.set(head.key, !open); fill(); },
      }, `${open ? '▾' : '▸'} ${head.title}`));
      if (!open) continue;
      if (!rows.length) {
        list.append(h('p', { class: 'dz-empty' }, head.key === '#sources' ? 'None. Data sources are set in the app (Data sources).' : 'No values yet'));
        continue;
      }
      any = true;
      drawRows(list, rows, q);
    }
    if (q && !any) clear(list, h('p', { class: 'dz-empty' }, `Nothing in the data with "${search.trim()}"`));
  };
  input.addEventListener('input', () => { search = input.value; fill(); });
  sec.body.append(input, list);
  fill();
  return sec;
}

// Missing members of the generated sample added, the ones there kept.
export function fillMissing(have, made) {
  if (Array.isArray(have)) {
    if (Array.isArray(made) && isObject(made[0])) for (const row of have) if (isObject(row)) fillMissing(row, made[0]);
    return have;
  }
  if (!isObject(have) || !isObject(made)) return have;
  for (const [k, v] of Object.entries(made)) {
    if (!(k in have)) have[k] = v;
    else fillMissing(have[k], v);
  }
  return have;
}

function parseSample(text, what) {
  let value;
  try { value = JSON.parse(text); } catch (e) { throw new Error(`Not JSON: ${e.message}`); }
  if (!isObject(value)) throw new Error(`Not JSON: the ${what} is an object {…}, not ${Array.isArray(value) ? 'a list' : JSON.stringify(value)}`);
  return value;
}

function sampleSection(doc) {
  const sec = section('Sample data (for the canvas, saved with the scene)');
  const local = h('textarea', { class: 'dz-sample-local', rows: 8, spellcheck: 'false' });
  local.value = JSON.stringify(doc.sample?.local || {}, null, 2);
  const globals = h('textarea', { class: 'dz-sample-globals', rows: 4, spellcheck: 'false' });
  globals.value = JSON.stringify(state.project?.sample?.globals || {}, null, 2);
  const apply = () => {
    let l;
    let g;
    try {
      l = parseSample(local.value, 'sample data of the scene');
      g = parseSample(globals.value, 'sample globals');
    } catch (e) { status(e.message, 'error'); return false; }
    edit((d) => {
      d.sample = { ...(d.sample || {}), local: l };
      if (state.project) state.project.sample = { ...(state.project.sample || {}), globals: g };
    });
    status('Sample data applied');
    return true;
  };
  const fill = () => {
    const d = currentDoc();
    const roots = state.open.kind === 'component' ? (d.root ? [d.root] : []) : d.body;
    const made = sampleFromBindings(roots, componentsObject(), state.files);
    edit((x) => {
      x.sample = { ...(x.sample || {}) };
      x.sample.local = fillMissing(JSON.parse(JSON.stringify(x.sample.local || {})), made);
    });
    status('Sample values added for every binding; the values there were are kept');
  };
  const reload = async () => {
    const changed = await watchSourcesOnce();
    status(changed ? 'Sources reloaded' : 'The sources are as they were');
    redraw();
  };
  sec.body.append(
    h('label', { class: 'dz-field-label' }, state.open.kind === 'component' ? 'The component' : 'The scene (its data context)'), local,
    h('label', { class: 'dz-field-label' }, 'Globals of the project (Globals.<Name>)'), globals,
    h('div', { class: 'dz-buttons' },
      h('button', { class: 'dz-sample-apply', onclick: apply }, 'Apply'),
      h('button', { onclick: fill }, 'Fill from bindings'),
      h('button', { onclick: reload }, 'Reload sources')));
  return sec;
}

function liveSection(doc) {
  const sec = section('Live from the channel', { open: !!state.live?.on });
  const live = state.live || {};
  const layout = live.layout || doc.output;
  const box = h('input', { type: 'checkbox', checked: !!live.on, onchange: (e) => setLive(e.target.checked, layout) });
  let hint;
  if (!live.on) hint = 'Shows the data clients (Caldrin, Lumora Client...) sent to this layout on the channel.';
  else if (live.error) hint = live.error;
  else hint = `The data of ${layout}${live.updated ? `, updated ${new Date(live.updated).toISOString().slice(11, 19)} UTC` : ''}. The canvas shows it instead of the sample data.`;
  sec.body.append(h('label', { class: 'dz-field' }, box, h('span', {}, 'Show the live data')), h('p', { class: 'dz-hint' }, hint));
  if (live.on && live.data) {
    sec.body.append(h('button', {
      onclick: () => {
        edit((d) => { d.sample = { ...(d.sample || {}), local: JSON.parse(JSON.stringify(live.data.local || {})) }; });
        status("The channel's data is the sample data of the scene now");
      },
    }, 'Keep as sample data'));
  }
  return sec;
}

function redraw() { if (lastPanel) renderData(lastPanel); }

let listening = false;
export function renderData(panel) {
  lastPanel = panel;
  if (!listening) { listening = true; on('sources', redraw); }
  const doc = currentDoc();
  if (!doc) { clear(panel, h('p', { class: 'dz-empty' }, 'No scene open')); return; }
  const folded = new Map([...panel.querySelectorAll(':scope > details.dz-sec')].map((d) => [d.dataset.title, d.open]));
  const test = section('Test data', { open: false });
  testDataSection(test.body, { doc, edit, status, files: state.files });
  const sources = section('Data sources', { open: false });
  renderSources(sources.body, sources);
  const secs = [state.open.kind === 'scene' ? liveSection(doc) : null, treeSection(), sampleSection(doc), test, sources].filter(Boolean);
  for (const s of secs) if (folded.has(s.dataset.title)) s.open = folded.get(s.dataset.title);
  // Sources change while one types a search: the caret stays in it.
  const typing = document.activeElement?.matches?.('.dz-data-search') && panel.contains(document.activeElement)
    ? [document.activeElement.selectionStart, document.activeElement.selectionEnd] : null;
  clear(panel, secs);
  if (typing) {
    const input = panel.querySelector('.dz-data-search');
    input.focus();
    input.setSelectionRange(...typing);
  }
}
