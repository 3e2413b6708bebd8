// Drawing the rundown: the tree of groups and inserts with their channel states,
// the toggle bar, the sequences, the templates and the editor of the selection.
import { api } from '../designer/js/api.js';
import { askText } from '../designer/js/dialog.js';
import * as P from './packets.js';
import { S, $, el, typing, findInsert, selectedItem, shownInTree, view } from './state.js';
import { edit } from './editing.js';
import { layoutView, load, out, playSequence, stopSequence, fetchNodes, design } from './channel.js';
import { duplicate, remove, copyNodes, pasteNodes } from './tree.js';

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
// Nothing is drawn before the page starts.
export function startDrawing() { drawn = true; }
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

Object.assign(view, { render, renderStates, renderEditor, renderLayoutList, select });
export { renderStates, renderSearch, onTreeClick, onTreeDoubleClick };
