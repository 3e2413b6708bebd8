// The undo history menu: the last steps described, a click undoes back to one.
import { state, undo } from './state.js';
import { h } from './dom.js';

const SHOWN = 40;
const nodesOf = (doc) => {
  const m = new Map();
  const walk = (list, parent) => {
    for (const n of list || []) {
      if (!n || typeof n !== 'object' || (!n.tag && !n.component)) continue;
      m.set(n.id, { n, parent });
      walk(n.children, n.id);
    }
  };
  if (doc) walk(doc.root ? [doc.root] : doc.body, null);
  return m;
};
const nameOf = (x) => (x ? x.n.name || x.n.component || x.n.tag : '');
const top = (ids, map) => ids.filter((id) => !ids.includes(map.get(id)?.parent));

// What changed from snapshot a to b.
export function describe(a, b) {
  const parts = [];
  if (a.all && b.all && JSON.stringify(a.all) !== JSON.stringify(b.all) && a.open?.name !== b.open?.name) parts.push('Renamed (everywhere)');
  else if (a.doc !== b.doc && a.doc && b.doc) {
    const A = JSON.parse(a.doc);
    const B = JSON.parse(b.doc);
    const ma = nodesOf(A);
    const mb = nodesOf(B);
    const added = [...mb.keys()].filter((id) => !ma.has(id));
    const removed = [...ma.keys()].filter((id) => !mb.has(id));
    const more = (list) => (list.length > 1 ? ` +${list.length - 1}` : '');
    if (added.length) { const t = top(added, mb); parts.push(`Added ${nameOf(mb.get(t[0] || added[0]))}${more(t)}`); }
    else if (removed.length) { const t = top(removed, ma); parts.push(`Deleted ${nameOf(ma.get(t[0] || removed[0]))}${more(t)}`); }
    else {
      let what = null;
      for (const [id, x] of mb) {
        const y = ma.get(id);
        if (!y) continue;
        const sa = y.n.style || {};
        const sb = x.n.style || {};
        const keys = [...new Set([...Object.keys(sa), ...Object.keys(sb)])].filter((k) => sa[k] !== sb[k]);
        const attrs = [...new Set([...Object.keys(y.n.attrs || {}), ...Object.keys(x.n.attrs || {})])].filter((k) => (y.n.attrs || {})[k] !== (x.n.attrs || {})[k]);
        let w = null;
        if (keys.length && keys.every((k) => ['left', 'top', 'right', 'bottom'].includes(k)) && !attrs.length) w = 'moved';
        else if (keys.length || attrs.length) w = [...keys, ...attrs].slice(0, 2).join(', ');
        else if (JSON.stringify((y.n.children || []).filter((c) => typeof c.text === 'string')) !== JSON.stringify((x.n.children || []).filter((c) => typeof c.text === 'string'))) w = 'text';
        else if (JSON.stringify(y.n.classes || []) !== JSON.stringify(x.n.classes || [])) w = 'styles';
        else if (y.n.name !== x.n.name) w = 'name';
        else if (JSON.stringify(y.n.overrides || {}) !== JSON.stringify(x.n.overrides || {})) w = 'overrides';
        if (w) { what = `${nameOf(x)}: ${w}`; break; }
      }
      if (!what) {
        const moved = [...mb.keys()].filter((id) => ma.get(id) && ma.get(id).parent !== mb.get(id).parent);
        const order = [...mb.values()].find((x) => { const y = ma.get(x.n.id); return y && JSON.stringify((y.n.children || []).map((c) => c.id)) !== JSON.stringify((x.n.children || []).map((c) => c.id)); });
        if (moved.length || order) what = `Order in ${nameOf(moved.length ? mb.get(mb.get(moved[0]).parent) : order) || 'the scene'}`;
        else if (JSON.stringify(A.sample) !== JSON.stringify(B.sample)) what = 'Sample data';
        else if (A.css !== B.css) what = 'Scene CSS';
        else what = 'Scene settings';
      }
      parts.push(what);
    }
    if (a.open && b.open && (a.open.name !== state.open?.name || a.open.kind !== state.open?.kind)) parts[parts.length - 1] += ` In ${a.open.name}`;
  }
  if (a.stylesheet !== b.stylesheet) parts.push('Stylesheet');
  if (a.project !== b.project) parts.push('Project');
  const time = new Date(a.time).toLocaleTimeString();
  return `${parts.join(' · ') || 'Change'} ${time}`;
}

let menu = null;
export function historyMenu(anchor) {
  if (menu) { menu.remove(); menu = null; return; }
  const steps = state.undo;
  const rows = [h('div', { class: 'dz-menu-head' }, steps.length ? `${steps.length} step(s) to undo` : 'Nothing to undo')];
  const present = () => ({ ...(steps.at(-1) || {}), doc: null });
  for (let i = steps.length - 1; i >= Math.max(0, steps.length - SHOWN); i--) {
    const next = i + 1 < steps.length ? steps[i + 1] : currentSnapshot();
    const back = steps.length - i;
    rows.push(h('div', { class: 'dz-menu-item', onclick: () => { close(); for (let k = 0; k < back; k++) undo(); } }, describe(steps[i], next || present())));
  }
  menu = h('div', { class: 'dz-menu dz-history' }, rows);
  const r = anchor.getBoundingClientRect();
  Object.assign(menu.style, { left: `${r.left}px`, top: `${r.bottom + 2}px` });
  const close = () => { menu?.remove(); menu = null; document.removeEventListener('pointerdown', outside, true); };
  const outside = (e) => { if (menu && !menu.contains(e.target)) close(); };
  document.addEventListener('pointerdown', outside, true);
  document.body.append(menu);
}

let snapshotOf = null;
export function setSnapshotSource(fn) { snapshotOf = fn; }
const currentSnapshot = () => (snapshotOf ? snapshotOf() : null);
