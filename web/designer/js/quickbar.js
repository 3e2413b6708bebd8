// The quick bar on the canvas: the most common changes of the one selected
// element, next to it.
import { h } from './dom.js';
import { edit, findNode, state, status } from './state.js';
import { PRESETS } from './animations.js';
import { listResources } from './resources.js';
import { textStyles } from './textstyles.js';
import { showStyle, kindOf, pathEntries } from './properties.js';
import { computedOf, setCanvasTools } from './canvasview.js';

const HIDDEN_TAGS = new Set(['template', 'script', 'style']);
const GAP_PX = 30;
const BELOW_PX = 14;
const MAX_PATHS = 80;
const ROW_PX = 30;

const bar = { el: null, stage: null, key: null, args: null, dragging: false, popup: null };

export function createQuickbar(stage, adorners) {
  bar.stage = stage;
  bar.el = h('div', { class: 'dz-quickbar', hidden: true });
  bar.el.addEventListener('pointerdown', (e) => e.stopPropagation());
  stage.append(bar.el);
  adorners.addEventListener('pointerdown', () => { bar.dragging = true; closePopup(); bar.el.hidden = true; });
  window.addEventListener('pointerup', () => {
    if (!bar.dragging) return;
    bar.dragging = false;
    if (bar.args) updateQuickbar(...bar.args);
  });
  return bar.el;
}

const putStyle = (id, fn) => edit(() => { const n = findNode(id)?.node; if (n) { n.style = { ...(n.style || {}) }; fn(n.style); } });
const putAttr = (id, k, v) => edit(() => { const n = findNode(id)?.node; if (!n) return; n.attrs = { ...(n.attrs || {}) }; if (v === null) delete n.attrs[k]; else n.attrs[k] = v; });

// A new font size: − and + by 1 (Shift: 10), 4 to 999 px.
export function stepFontSize(current, dir, big) {
  const n = parseFloat(current);
  const base = Number.isFinite(n) ? n : 16;
  return `${Math.min(999, Math.max(4, Math.round(base + dir * (big ? 10 : 1))))}px`;
}

function closePopup() { bar.popup?.remove(); bar.popup = null; }
function popup(anchor, ...content) {
  closePopup();
  bar.popup = h('div', { class: 'dz-quick-popup' }, content);
  bar.popup.style.left = `${anchor.offsetLeft}px`;
  bar.el.append(bar.popup);
  return bar.popup;
}

function colourPopup(anchor, id, prop) {
  const vars = listResources(state.stylesheet.text || '').filter((r) => r.kind === 'color');
  const any = h('input', { type: 'color', title: 'any colour for this element only', onchange: () => { putStyle(id, (s) => { s[prop] = any.value; }); closePopup(); } });
  popup(anchor,
    vars.map((r) => h('button', { class: 'dz-swatch', title: r.name, 'data-var': r.name, style: { background: r.value }, onclick: () => { putStyle(id, (s) => { s[prop] = `var(${r.name})`; }); closePopup(); } }, r.name)),
    h('label', {}, 'Any colour ', any),
    h('button', { class: 'dz-swatch-none', onclick: () => { putStyle(id, (s) => { delete s[prop]; }); closePopup(); } }, 'None (as its style)'));
}

function dataPopup(anchor, node) {
  const search = h('input', { type: 'search', placeholder: 'Search the data' });
  const list = h('div', { class: 'dz-quick-paths' });
  const fill = () => {
    const q = search.value.trim().toLowerCase();
    const items = pathEntries(node.id).filter((e) => !q || `${e.path} ${e.sample}`.toLowerCase().includes(q)).slice(0, MAX_PATHS);
    list.replaceChildren(...items.map((e) => h('div', { class: 'dz-path-item', 'data-path': e.path, onclick: () => { putAttr(node.id, 'data-bind', e.path); closePopup(); status(`${node.name || node.tag} shows ${e.path}`); } },
      h('span', { class: 'dz-path-name' }, e.path), h('span', { class: 'dz-path-sample' }, e.sample))));
  };
  search.addEventListener('input', fill);
  popup(anchor, search, list, node.attrs?.['data-bind'] ? h('button', { onclick: () => { putAttr(node.id, 'data-bind', null); closePopup(); } }, 'Remove the binding') : null);
  fill();
  search.focus();
}

function build(node, rect) {
  const id = node.id;
  const s = node.style || {};
  const parts = [h('span', { class: 'dz-quick-name' }, node.name || node.component || node.tag)];
  const b = (text, title, fn, on = false) => h('button', { title, class: on ? 'on' : null, onclick: (e) => { e.preventDefault(); fn(e); } }, text);
  if (typeof node.tag === 'string' && kindOf(node, null) === 'text') {
    const styles = textStyles(state.stylesheet.text || '');
    if (styles.length) {
      const cur = (node.classes || []).find((c) => styles.some((x) => x.name === c)) || '';
      const pick = h('select', {
        title: 'Text style',
        onchange: () => edit(() => {
          const n = findNode(id).node;
          n.classes = (n.classes || []).filter((c) => !styles.some((x) => x.name === c));
          if (pick.value) n.classes.push(pick.value);
        }),
      }, new Option('(text style)', ''), styles.map((x) => new Option(x.name, x.name, false, x.name === cur)));
      parts.push(pick);
    }
    const size = () => s['font-size'] || computedOf(id)?.fontSize || '16px';
    parts.push(b('−', 'Smaller (Shift: by 10)', (e) => putStyle(id, (st) => { st['font-size'] = stepFontSize(size(), -1, e.shiftKey); })),
      h('span', { class: 'dz-quick-size' }, size()),
      b('+', 'Larger (Shift: by 10)', (e) => putStyle(id, (st) => { st['font-size'] = stepFontSize(size(), 1, e.shiftKey); })),
      b('B', 'Bold', () => putStyle(id, (st) => { if (Number(st['font-weight']) >= 600 || st['font-weight'] === 'bold') delete st['font-weight']; else st['font-weight'] = '700'; }), Number(s['font-weight']) >= 600),
      ...['left', 'center', 'right'].map((a) => b({ left: 'L', center: 'C', right: 'R' }[a], `Align ${a}`, () => putStyle(id, (st) => { st['text-align'] = a; }), s['text-align'] === a)));
    const colour = b('A', 'Text colour', () => colourPopup(colour, id, 'color'));
    colour.classList.add('dz-quick-colour');
    parts.push(colour);
  }
  parts.push(h('span', { class: 'dz-quick-dims' }, `${Math.round(rect.width)} × ${Math.round(rect.height)}`));
  const fill = b('▣', 'Fill colour', () => colourPopup(fill, id, 'background'));
  fill.classList.add('dz-quick-fill');
  parts.push(fill);
  for (const kind of ['in', 'out']) {
    const cur = node.attrs?.[`data-${kind}`] || '';
    const pick = h('select', { title: kind === 'in' ? 'In' : 'Out', class: `dz-quick-${kind}`, onchange: () => putAttr(id, `data-${kind}`, pick.value || null) },
      new Option(kind === 'in' ? 'In: none' : 'Out: none', ''), Object.entries(PRESETS).map(([k, p]) => new Option(p.label, k, false, k === cur)));
    parts.push(pick);
  }
  const data = b('◆', 'Show a field of the data', () => dataPopup(data, findNode(id).node), !!node.attrs?.['data-bind']);
  parts.push(data, b('◩', 'Mask', () => { allProperties(); showStyle('Clip'); }), b('⋯', 'All of Properties', () => allProperties()));
  bar.el.replaceChildren(...parts);
}

function allProperties() {
  document.querySelector('.dz-tab[data-panel="properties"]:not(.active)')?.click();
  document.querySelector('.dz-panel-properties')?.scrollTo?.(0, 0);
}

// rect: the element's frame rectangle; element: its node.
export function updateQuickbar(rect, element, zoom, { hidden = false } = {}) {
  if (!bar.el) return;
  bar.args = [rect, element, zoom, { hidden }];
  const off = hidden || bar.dragging || !rect || !element || HIDDEN_TAGS.has(element.tag) || (typeof element.tag !== 'string' && typeof element.component !== 'string');
  if (off) { bar.el.hidden = true; closePopup(); bar.key = null; return; }
  const key = JSON.stringify(element);
  if (key !== bar.key) { bar.key = key; closePopup(); build(element, rect); }
  bar.el.hidden = false;
  // Above it, lifted by its own height without measuring it; below when that
  // would leave the frame's top.
  const above = rect.y * zoom - GAP_PX - ROW_PX >= 0;
  bar.el.classList.toggle('dz-quick-above', above);
  bar.el.style.left = `${Math.max(0, rect.x * zoom)}px`;
  bar.el.style.top = `${above ? rect.y * zoom - GAP_PX : (rect.y + rect.height) * zoom + BELOW_PX}px`;
}

setCanvasTools({ createQuickbar, updateQuickbar });
