// The Properties tab and the small field helpers every side panel builds on.
import { h, clear } from './dom.js';
import { edit, selectedNode, state } from './state.js';

// A folding section; its body is `.body`.
export function section(title, { open = true, hint, cls } = {}) {
  const body = h('div', { class: 'dz-sec-body' });
  const el = h('details', { class: `dz-sec${cls ? ' ' + cls : ''}`, open, 'data-title': title },
    h('summary', {}, title), hint ? h('p', { class: 'dz-hint' }, hint) : null, body);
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

// One edit of the selected node; while typing, edits with the same key merge
// into one undo step and the panel is not rebuilt.
export function editNode(fn, key, typing = false) {
  return edit(() => { const n = selectedNode(); if (n) fn(n); }, { merge: key, panel: !typing });
}

export function renderProperties(panel) {
  if (!selectedNode()) {
    clear(panel, h('p', { class: 'dz-empty' }, 'Select an element on the canvas or in Elements, or add one with + Add (Elements).'));
    return;
  }
  void state;
  searchablePanel(panel);
}
