// The command palette (Ctrl+P): one searchable list of actions, elements and documents.
import { h } from './dom.js';

export const MAX_ROWS = 40;

// Items {label, hint, group, action, run}; the best first, at most 40.
export function rankItems(items, text) {
  const words = String(text || '').toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return items.slice(0, MAX_ROWS);
  const scored = [];
  items.forEach((it, i) => {
    const label = String(it.label).toLowerCase();
    const all = `${label} ${String(it.hint || '').toLowerCase()} ${String(it.group || '').toLowerCase()}`;
    if (!words.every((w) => all.includes(w))) return;
    let score = 0;
    if (words.every((w) => label.includes(w))) score += 10;
    if (label.startsWith(words[0]) || label.includes(` ${words[0]}`)) score += 5;
    if (it.action) score += 2;
    scored.push({ it, score, i });
  });
  scored.sort((a, b) => b.score - a.score || a.i - b.i);
  return scored.slice(0, MAX_ROWS).map((s) => s.it);
}

// The rows shown for a text: the ranked items, then the search and the description rows.
export function paletteRows(items, text, { findInProperties, describe } = {}) {
  const rows = rankItems(items, text);
  const t = String(text || '').trim();
  if (t) {
    if (findInProperties) rows.push({ label: `Find "${t}" in Properties`, group: 'Search', run: () => findInProperties(t) });
    if (describe && (t.split(/\s+/).length >= 3 || !rows.length || rows.length === 1 && findInProperties)) {
      rows.push({ label: `Describe: "${t}"`, group: 'Claude', run: () => describe(t) });
    }
  }
  return rows;
}

let open = null;
export const paletteOpen = () => !!open;

export function openPalette(itemsOf, hooks = {}) {
  if (open) { open.close(); return; }
  const input = h('input', { class: 'dz-palette-input', placeholder: 'Type a command, an element or a scene' });
  const list = h('div', { class: 'dz-palette-list' });
  const box = h('div', { class: 'dz-palette' }, input, list);
  const veil = h('div', { class: 'dz-palette-veil', onpointerdown: (e) => { if (e.target === veil) close(); } }, box);
  const items = itemsOf();
  let rows = [];
  let active = 0;
  const draw = () => {
    rows = paletteRows(items, input.value, hooks);
    active = Math.min(active, Math.max(0, rows.length - 1));
    list.replaceChildren(...rows.map((r, i) => h('div', {
      class: `dz-palette-row${i === active ? ' active' : ''}`,
      onpointerdown: (e) => { e.preventDefault(); run(r); },
    }, h('span', { class: 'label' }, r.label), r.hint ? h('span', { class: 'hint' }, r.hint) : null, h('span', { class: 'group' }, r.group || ''))));
  };
  const close = () => { veil.remove(); open = null; };
  const run = (r) => { close(); try { r.run?.(); } catch (e) { console.error(e); } };
  input.addEventListener('input', () => { active = 0; draw(); });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      if (rows.length) active = (active + (e.key === 'ArrowDown' ? 1 : rows.length - 1)) % rows.length;
      draw();
    } else if (e.key === 'Enter') { e.preventDefault(); if (rows[active]) run(rows[active]); }
    else if (e.key === 'Escape') { e.preventDefault(); close(); }
  });
  open = { close };
  document.body.append(veil);
  draw();
  input.focus();
}
