// The page's own dropdowns: selects and fields with suggestions open this list
// instead of the browser's, which cannot be styled or searched.
import { h } from './dom.js';

const SEARCH_OVER = 8;
let open = null;

const wanted = (el) => !el.hasAttribute('data-native') && !el.closest('[data-native]');
const isSelect = (el) => el.tagName === 'SELECT' && !el.multiple && !(el.size > 1) && wanted(el);
const isField = (el) => el.tagName === 'INPUT' && (el.hasAttribute('list') || el.dataset.comboList) && wanted(el);

// Suggestions first when they begin with the text, then those that hold it.
export function filterOptions(options, text) {
  const t = String(text || '').toLowerCase();
  if (!t) return options.slice();
  const starts = [];
  const holds = [];
  for (const o of options) {
    const l = String(o.label ?? o.value).toLowerCase();
    const v = String(o.value).toLowerCase();
    if (l.startsWith(t) || v.startsWith(t)) starts.push(o);
    else if (l.includes(t) || v.includes(t)) holds.push(o);
  }
  return [...starts, ...holds];
}

function optionsOf(el) {
  if (el.tagName === 'SELECT') {
    return [...el.options].map((o) => ({ value: o.value, label: o.label || o.textContent, disabled: o.disabled }));
  }
  const list = document.getElementById(el.dataset.comboList || el.getAttribute('list'));
  if (!list) return [];
  return [...list.querySelectorAll('option')].map((o) => ({ value: o.value, label: o.label && o.label !== o.value ? `${o.value} — ${o.label}` : o.value }));
}

export function closeCombo() {
  if (!open) return;
  open.box.remove();
  document.removeEventListener('pointerdown', open.outside, true);
  open = null;
}

function pick(el, value) {
  closeCombo();
  if (el.value === value) return;
  el.value = value;
  if (el.tagName !== 'SELECT') el.dispatchEvent(new Event('input', { bubbles: true }));
  el.dispatchEvent(new Event('change', { bubbles: true }));
}

const MARGIN_PX = 4;
// Below the control when the list fits there, else above it where there is
// more room, never beyond the window's edges.
function place(box, el) {
  const r = el.getBoundingClientRect();
  const below = window.innerHeight - r.bottom - 2 - MARGIN_PX;
  const above = r.top - 2 - MARGIN_PX;
  Object.assign(box.style, { left: '0px', top: '0px', minWidth: `${Math.round(r.width)}px`, maxHeight: '' });
  const natural = box.getBoundingClientRect().height;
  const down = natural <= below || below >= above;
  const room = Math.max(0, down ? below : above);
  if (natural > room) box.style.maxHeight = `${Math.floor(room)}px`;
  const height = Math.min(natural, room);
  const width = box.getBoundingClientRect().width;
  const left = Math.max(MARGIN_PX, Math.min(r.left, window.innerWidth - width - MARGIN_PX));
  Object.assign(box.style, { left: `${Math.round(left)}px`, top: `${Math.round(down ? r.bottom + 2 : r.top - 2 - height)}px` });
}

export function openCombo(el) {
  closeCombo();
  const all = optionsOf(el);
  if (el.tagName !== 'SELECT' && !all.length) return;
  const select = el.tagName === 'SELECT';
  const search = select && all.length > SEARCH_OVER ? h('input', { class: 'combo-search', placeholder: 'Search', type: 'search' }) : null;
  const list = h('div', { class: 'combo-list', role: 'listbox' });
  const box = h('div', { class: 'combo-box' }, search, list);
  let shown = [];
  let active = 0;
  const draw = () => {
    const text = search ? search.value : select ? '' : el.value;
    shown = filterOptions(all, text);
    if (select && !search?.value) active = Math.max(0, shown.findIndex((o) => o.value === el.value));
    active = Math.min(active, Math.max(0, shown.length - 1));
    list.replaceChildren(...shown.map((o, i) => h('div', {
      class: `combo-item${i === active ? ' active' : ''}${o.value === el.value ? ' chosen' : ''}${o.disabled ? ' disabled' : ''}`,
      role: 'option',
      onpointerdown: (e) => { e.preventDefault(); if (!o.disabled) pick(el, o.value); },
    }, o.label)));
    if (!shown.length && !select) box.hidden = true;
    else box.hidden = false;
  };
  const key = (e) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      active = (active + (e.key === 'ArrowDown' ? 1 : -1) + shown.length) % Math.max(1, shown.length);
      draw();
      list.children[active]?.scrollIntoView({ block: 'nearest' });
    } else if (e.key === 'Enter' && shown[active] && !box.hidden) {
      e.preventDefault();
      pick(el, shown[active].value);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      closeCombo();
    }
  };
  const outside = (e) => { if (!box.contains(e.target) && e.target !== el) closeCombo(); };
  const redraw = () => { draw(); place(box, el); };
  open = { el, box, key, outside, draw: redraw };
  // A modal dialog draws above everything of the page: the list goes into it.
  // (first in it: the dialogs' own rules style their last child).
  const dialog = el.closest('dialog[open]');
  if (dialog) dialog.prepend(box);
  else document.body.append(box);
  document.addEventListener('pointerdown', outside, true);
  if (search) {
    search.addEventListener('input', () => { active = 0; redraw(); });
    search.addEventListener('keydown', key);
  }
  redraw();
  (search || (select ? list : null))?.focus?.();
  if (select && !search) { list.tabIndex = -1; list.focus(); list.addEventListener('keydown', key); }
}

function onPointerDown(e) {
  const el = e.target;
  if (!(el instanceof Element) || e.button !== 0) return;
  if (isSelect(el) && !el.disabled) {
    e.preventDefault();
    el.focus();
    if (open?.el === el) closeCombo();
    else openCombo(el);
  }
}

function onKeyDown(e) {
  const el = e.target;
  if (!(el instanceof Element)) return;
  if (isSelect(el)) {
    if (open?.el === el) return;
    if (e.key === 'Enter' || e.key === ' ' || e.key === 'F4' || (e.altKey && e.key === 'ArrowDown')) {
      e.preventDefault();
      openCombo(el);
    }
  } else if (isField(el)) {
    if (open?.el === el) open.key(e);
    else if (e.key === 'ArrowDown' || (e.altKey && e.key === 'ArrowDown')) { e.preventDefault(); openCombo(el); }
  }
}

function onInput(e) {
  const el = e.target;
  if (!(el instanceof Element) || !isField(el) || !e.isTrusted) return;
  if (open?.el === el) open.draw();
  else openCombo(el);
}

// The browser's own suggestion list would open over ours.
function takeList(el) {
  if (!isField(el) || el.dataset.comboList) return;
  el.dataset.comboList = el.getAttribute('list');
  el.removeAttribute('list');
}

let installed = false;
export function installCombos(root = document) {
  root.querySelectorAll('input[list]').forEach(takeList);
  if (installed) return;
  installed = true;
  document.addEventListener('pointerdown', onPointerDown, true);
  document.addEventListener('keydown', onKeyDown, true);
  document.addEventListener('input', onInput, true);
  document.addEventListener('focusout', (e) => {
    if (open && e.target === open.el && !open.box.contains(e.relatedTarget)) setTimeout(() => { if (open && document.activeElement !== open.el && !open.box.contains(document.activeElement)) closeCombo(); }, 0);
  }, true);
  window.addEventListener('resize', closeCombo);
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === 'attributes') takeList(r.target);
      for (const n of r.addedNodes) if (n instanceof Element) { takeList(n); n.querySelectorAll?.('input[list]').forEach(takeList); }
    }
  }).observe(document.documentElement, { subtree: true, childList: true, attributes: true, attributeFilter: ['list'] });
}
