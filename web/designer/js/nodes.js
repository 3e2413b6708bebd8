// Small helpers on the node model.

// An inline style text as an object, every declaration as written.
export function parseStyle(text) {
  const out = {};
  let depth = 0;
  let quote = '';
  let start = 0;
  const decls = [];
  const s = String(text || '');
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (quote) { if (c === '\\') i++; else if (c === quote) quote = ''; continue; }
    if (c === '"' || c === "'") quote = c;
    else if (c === '(') depth++;
    else if (c === ')') depth = Math.max(0, depth - 1);
    else if (c === ';' && !depth) { decls.push(s.slice(start, i)); start = i + 1; }
  }
  decls.push(s.slice(start));
  for (const d of decls) {
    const i = d.indexOf(':');
    if (i < 0) continue;
    const k = d.slice(0, i).trim();
    const v = d.slice(i + 1).trim();
    if (!k) continue;
    out[k.startsWith('--') ? k : k.toLowerCase()] = v;
  }
  return out;
}

// A text with its common indentation removed.
export function dedent(text) {
  const lines = String(text || '').split('\n');
  let common = null;
  for (const l of lines) {
    if (!l.trim()) continue;
    const n = /^[ \t]*/.exec(l)[0].length;
    common = common === null ? n : Math.min(common, n);
  }
  return lines.map((l) => (l.trim() ? l.slice(common || 0) : '')).join('\n').replace(/^\n+/, '').replace(/\s+$/, '');
}

const GENERATED = { position: 'absolute', left: '0', top: '0', width: '100%', height: '100%', 'box-sizing': 'border-box' };
const isEl = (n) => n && typeof n.tag === 'string';

// Hold boxes of the generator joined back into single elements.
export function joinHoldSize(nodes) {
  const list = Array.isArray(nodes) ? nodes : [];
  const out = [];
  const inner = (n) => { if (isEl(n) && Array.isArray(n.children)) n.children = joinHoldSize(n.children); return n; };
  for (let i = 0; i < list.length; i++) {
    const n = list[i];
    if (isEl(n) && (n.classes || []).includes('lu-hold')) {
      const els = (n.children || []).filter(isEl);
      if (els.length === 2 && els[0].attrs && 'data-lu-sizer' in els[0].attrs) {
        const moving = els[1];
        const boxStyle = { ...(n.style || {}) };
        delete boxStyle.display;
        if (boxStyle.position === 'relative') delete boxStyle.position;
        const own = {};
        for (const [k, v] of Object.entries(moving.style || {})) if (GENERATED[k] !== v) own[k] = v;
        moving.style = { ...boxStyle, ...own };
        moving.attrs = { ...(moving.attrs || {}), 'data-hold-size': '' };
        for (const k of ['data-show', 'data-hide']) if (n.attrs && k in n.attrs) moving.attrs[k] = n.attrs[k];
        out.push(inner(moving));
        continue;
      }
    }
    const next = list[i + 1];
    if (isEl(n) && isEl(next) && ((n.classes || []).includes('sizer') || (n.attrs && 'data-lu-sizer' in n.attrs))
        && next.tag === n.tag && (n.attrs || {})['data-bind'] === (next.attrs || {})['data-bind']) {
      next.attrs = { ...(next.attrs || {}), 'data-hold-size': '' };
      continue;
    }
    out.push(inner(n));
  }
  return out;
}
