// The small field helpers every side panel builds on: folding sections,
// labelled fields, text inputs, style fields and the align buttons.
import { h, clear } from './dom.js';
import { edit, state, findNode, status, contextPathOf, relativePath } from './state.js';
import { describeStylesheet, variableMap, setVariable } from './css.js';
import { kindOf as resourceKind } from './resources.js';
import { noteRecent } from './simpleview.js';
import { align } from './arrange.js';

// Changes the style of the node with this id (the node object itself may have
// been replaced by an undo since the panel was drawn).
export function putStyle(id, fn, { merge, typing = false } = {}) {
  return edit(() => {
    const n = findNode(id)?.node;
    if (!n) return;
    n.style = { ...(n.style || {}) };
    fn(n.style);
  }, { merge, panel: !typing });
}

// A folding section; its body is `.body`.
export function section(title, { open = true, hint, cls } = {}) {
  const body = h('div', { class: 'dz-sec-body' });
  const el = h('details', { class: `dz-sec${cls ? ' ' + cls : ''}`, open, 'data-title': title },
    h('summary', {}, h('span', { class: 'dz-sec-title' }, title)), hint ? h('p', { class: 'dz-hint' }, hint) : null, body);
  el.body = body;
  return el;
}

// A labelled row holding a control.
export function field(label, control, { hint, own = false } = {}) {
  return marked(h('label', { class: 'dz-field', title: hint || null, 'data-label': label, 'data-hint': hint || '' },
    h('span', { class: 'dz-field-label' }, label), control), own);
}

// Edits on every key (onValue), or with `commit` only when left or on Enter.
export function textInput(value, onValue, { placeholder, list, cls, commit = false } = {}) {
  const input = h('input', { type: 'text', class: cls || null, placeholder: placeholder || null, list: list || null });
  input.value = value ?? '';
  if (commit) {
    const apply = () => { if (input.value !== (value ?? '')) { value = input.value; onValue(input.value); } };
    input.addEventListener('change', apply);
    input.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); apply(); } });
  } else {
    input.addEventListener('input', () => onValue(input.value));
  }
  return input;
}

// Marks a field whose value is the element's own.
export function marked(el, own) {
  el.classList.toggle('dz-own', !!own);
  return el;
}
export const markOwn = (el) => marked(el, true);

// Shows the fields whose label or hint holds the text; a section whose title
// holds it shows whole.
export function filterFields(panel, text) {
  const q = String(text || '').trim().toLowerCase();
  panel.classList.toggle('dz-searching', !!q);
  for (const sec of panel.querySelectorAll('.dz-sec')) {
    const whole = !q || (sec.dataset.title || '').toLowerCase().includes(q);
    let any = whole;
    for (const f of sec.querySelectorAll('.dz-field')) {
      const hit = whole || `${f.dataset.label} ${f.dataset.hint}`.toLowerCase().includes(q);
      f.hidden = !hit;
      any = any || hit;
    }
    sec.hidden = !any;
    if (q && any) sec.open = true;
  }
}

// A panel with a search box over its fields; returns the body to fill.
export function searchablePanel(panel, placeholder = 'Search properties') {
  const search = h('input', { type: 'search', class: 'dz-panel-search', placeholder });
  const body = h('div', { class: 'dz-panel-body' });
  search.addEventListener('input', () => filterFields(body, search.value));
  clear(panel, search, body);
  return body;
}
export function focusSearch(panel) {
  const s = panel.querySelector('.dz-panel-search');
  if (s) { s.focus(); s.select(); }
}

export const sheetText = () => state.stylesheet.text || '';
export const sheetInfo = () => describeStylesheet(sheetText());
const COLOUR_PROPS = /color$|^background(-color)?$|^fill$|^stroke$/;

// The class of the element's that sets the property: {name, value} or null.
function fromClass(node, property, sheet) {
  for (const c of [...(node.classes || [])].reverse()) {
    const rule = sheet.classes.find((r) => r.name === c);
    if (rule && property in rule.declarations) return { name: c, value: rule.declarations[property] };
  }
  return null;
}
const varName = (v) => /^var\((--[\w-]+)\)$/.exec(String(v ?? '').trim())?.[1] || null;
// Lengths shown to two decimals at most.
const computedValue = (computed, property) => String((computed?.getPropertyValue ? computed.getPropertyValue(property) : '') || '')
  .replace(/(\d+\.\d\d)\d+px/g, '$1px');

// Datalists of the stylesheet's variables, filled again only when it changed.
const varLists = { text: null };
function variablesList(property) {
  const id = `dz-vars-${COLOUR_PROPS.test(property) ? 'colour' : 'any'}`;
  const text = sheetText();
  if (varLists.text !== text || !document.getElementById('dz-vars-any')) {
    varLists.text = text;
    const vars = Object.entries(variableMap(text));
    for (const lid of ['dz-vars-colour', 'dz-vars-any']) {
      document.getElementById(lid)?.remove();
      const shown = lid === 'dz-vars-colour' ? vars.filter(([k, v]) => resourceKind(k, v, Object.fromEntries(vars)) === 'color') : vars;
      document.body.append(h('datalist', { id: lid }, shown.map(([k, v]) => new Option(v, `var(${k})`))));
    }
  }
  return id;
}

// A field of the element's own style; as a placeholder what it is without one.
export function styleField(node, property, computed, sheet = sheetInfo(), { label = property, options, typing = true } = {}) {
  const own = node.style?.[property] ?? '';
  const key = `${node.id}:style:${property}`;
  const put = (v, live) => {
    noteRecent(label);
    return putStyle(node.id, (s) => { if (v === '') delete s[property]; else s[property] = v; }, { merge: key, typing: live });
  };
  const shared = fromClass(node, property, sheet);
  const shown = computedValue(computed, property);
  let control;
  if (Array.isArray(options)) {
    control = h('select', { onchange: () => put(control.value, false) });
    for (const o of options) control.append(new Option(o === '' ? `(${shown || 'as its style'})` : o, o, false, o === own));
  } else {
    control = textInput(own, (v) => put(v.trim(), typing), { placeholder: shown, list: variablesList(property), cls: 'dz-style-input' });
    control.dataset.prop = property;
  }
  const row = h('span', { class: 'dz-style-row' });
  if (own !== '') row.append(h('button', { class: 'dz-reset', title: 'Reset (as its style)', onclick: (e) => { e.preventDefault(); put('', false); } }, '■'));
  row.append(control);
  const v = varName(own);
  if (v) row.append(h('span', { class: 'dz-chip dz-var-chip', title: `${v}: ${variableMap(sheetText())[v] ?? '(not in the stylesheet)'}` }, `◆ ${v}`));
  if (shared && own === '') {
    const sv = varName(shared.value);
    row.append(h('span', { class: 'dz-chip dz-class-chip', title: `${shared.value} (from the class; typing sets it on this element only)` }, `◇ .${shared.name}`),
      sv ? h('span', { class: 'dz-chip dz-var-chip' }, `◆ ${sv}`) : null);
  }
  const f = field(label, row, { own: own !== '', hint: shared ? `from .${shared.name}` : undefined });
  f.dataset.prop = property;
  f.addEventListener('dragover', (e) => { if (e.dataTransfer.types.includes('application/x-dz-field')) e.preventDefault(); });
  f.addEventListener('drop', (e) => {
    const raw = e.dataTransfer.getData('application/x-dz-field');
    if (!raw) return;
    e.preventDefault();
    try { styleFromData(node.id, property, JSON.parse(raw), shown); } catch (err) { status(err.message, 'error'); }
  });
  return f;
}

// A style that comes from data: the element sets a resource from the path.
function styleFromData(id, property, dataField, current) {
  const path = relativePath(dataField.path, contextPathOf(id));
  if (path === null) { status(`${dataField.path} can't be reached from here`, 'error'); return; }
  const n = findNode(id)?.node;
  let name = varName(n?.style?.[property]) || varName(fromClass(n, property, sheetInfo())?.value);
  edit(() => {
    const node = findNode(id).node;
    if (!name) {
      const taken = variableMap(sheetText());
      const base = `--${(node.name || 'el').toLowerCase()}-${property}`.replace(/[^\w-]+/g, '-');
      name = base;
      for (let i = 2; name in taken; i++) name = `${base}-${i}`;
      state.stylesheet.text = setVariable(sheetText(), name, current || 'initial');
      node.style = { ...(node.style || {}), [property]: `var(${name})` };
    }
    node.attrs = { ...(node.attrs || {}), [`data-var-${name.slice(2)}`]: path };
  });
  status(`${property} comes from ${path} (${name})`);
}

export function alignSection(count = 1) {
  const sec = section(count > 1 ? `Align ${count} elements` : 'Align to the frame', { cls: 'dz-sec-align' });
  const b = (mode, text, title) => h('button', { title, 'data-align': mode, onclick: (e) => { e.preventDefault(); align(mode); } }, text);
  sec.body.append(h('div', { class: 'dz-seg' }, b('left', '⇤', 'left edges'), b('hcenter', '↔', 'centres'), b('right', '⇥', 'right edges'),
    b('top', '⤒', 'top edges'), b('vcenter', '↕', 'middles'), b('bottom', '⤓', 'bottom edges')));
  if (count > 1) {
    const gap = h('input', { type: 'number', min: '0', value: '16', class: 'dz-align-gap' });
    sec.body.append(h('div', { class: 'dz-seg' }, b('hspace', '⟷ equal', 'equal spacing side by side'), b('vspace', '↨ equal', 'equal spacing one below the other'),
      h('button', { onclick: (e) => { e.preventDefault(); align('hgap', Number(gap.value)); } }, '→ gap'),
      h('button', { onclick: (e) => { e.preventDefault(); align('vgap', Number(gap.value)); } }, '↓ gap'), gap));
  }
  sec.dataset.key = 'Align';
  return sec;
}
