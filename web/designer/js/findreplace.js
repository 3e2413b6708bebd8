// Find and replace over every scene, component and the shared stylesheet.
import { state, edit, status } from './state.js';
import { replaceInCss } from './transfer.js';
import { variableMap, setVariable } from './css.js';
import { askText } from './dialog.js';

const escRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
export function patternOf(query, wholeWord = false) {
  const q = escRe(String(query));
  return new RegExp(wholeWord ? `(?<![\\w-])${q}(?![\\w-])` : q, 'gi');
}
const countIn = (text, re) => (String(text).match(re) || []).length;

// Every place of the project: {where, what, get(), set(v), css}.
export function placesOf(project) {
  const out = [];
  const walk = (nodes, where, path = []) => {
    for (const n of nodes || []) {
      if (!n) continue;
      const label = n.name || n.tag || n.component || 'text';
      if (typeof n.text === 'string') out.push({ where, what: `${path.join(' › ') || 'text'}`, text: true, get: () => n.text, set: (v) => { n.text = v; } });
      for (const k of Object.keys(n.style || {})) out.push({ where, what: `${label} › ${k}`, get: () => n.style[k], set: (v) => { n.style[k] = v; } });
      for (const k of Object.keys(n.attrs || {})) {
        if (k.startsWith('data-dz')) continue;
        out.push({ where, what: `${label} › ${k}`, get: () => n.attrs[k], set: (v) => { n.attrs[k] = v; } });
      }
      for (const [part, o] of Object.entries(n.overrides || {})) {
        if (!o) continue;
        if (typeof o.text === 'string') out.push({ where, what: `${label} › ${part} › text`, text: true, get: () => o.text, set: (v) => { o.text = v; } });
        for (const k of Object.keys(o.style || {})) out.push({ where, what: `${label} › ${part} › ${k}`, get: () => o.style[k], set: (v) => { o.style[k] = v; } });
      }
      walk(n.children, where, [...path, label]);
    }
  };
  for (const { kind, name, doc } of project.documents) {
    const where = `${kind === 'component' ? 'Component' : 'Scene'} ${name}`;
    walk(kind === 'component' ? (doc.root ? [doc.root] : []) : doc.body, where);
    out.push({ where, what: 'CSS', css: true, get: () => doc.css || '', set: (v) => { doc.css = v; } });
  }
  if (project.stylesheet) out.push({ where: project.stylesheet.path, what: 'CSS', css: true, get: () => project.stylesheet.text, set: (v) => { project.stylesheet.text = v; } });
  return out;
}

// Hits: [{place, count}] and the total; CSS counts values only.
export function findIn(project, query, { wholeWord = false } = {}) {
  if (!query) return { hits: [], total: 0 };
  const re = patternOf(query, wholeWord);
  const hits = [];
  let total = 0;
  for (const p of placesOf(project)) {
    const v = p.get();
    const count = p.css ? replaceInCss(v, re, '').count : countIn(v, re);
    if (count) { hits.push({ place: p, where: p.where, what: p.what, value: p.css ? `${count} in the CSS` : String(v), count }); total += count; }
  }
  return { hits, total };
}

export function replaceIn(project, query, replacement, { wholeWord = false } = {}) {
  const re = patternOf(query, wholeWord);
  let n = 0;
  for (const p of placesOf(project)) {
    const v = p.get();
    if (p.css) {
      const r = replaceInCss(v, re, replacement);
      if (r.count) { p.set(r.css); n += r.count; }
    } else {
      const c = countIn(v, re);
      if (c) { p.set(String(v).replace(re, () => replacement)); n += c; }
    }
  }
  return n;
}

const COLOUR = /#(?:[0-9a-f]{8}|[0-9a-f]{6}|[0-9a-f]{3,4})(?![\w-])|\b(?:rgba?|hsla?)\([^()]*\)/gi;
// With an empty field: colours and font families used, most used first.
export function usedValues(project) {
  const colours = new Map();
  const fonts = new Map();
  const add = (map, k) => map.set(k, (map.get(k) || 0) + 1);
  for (const p of placesOf(project)) {
    const v = String(p.get());
    if (p.css) {
      for (const m of v.matchAll(/(?:^|[;{\s])([\w-]+)\s*:\s*([^;{}]*)/g)) {
        for (const c of m[2].matchAll(COLOUR)) add(colours, c[0].toLowerCase());
        if (m[1].toLowerCase() === 'font-family') add(fonts, m[2].trim());
      }
    } else {
      if (/› font-family$/.test(p.what)) add(fonts, v.trim());
      if (!p.text) for (const c of v.matchAll(COLOUR)) add(colours, c[0].toLowerCase());
    }
  }
  const sorted = (m) => [...m].sort((a, b) => b[1] - a[1]).map(([value, count]) => ({ value, count }));
  return { colours: sorted(colours), fonts: sorted(fonts) };
}

// Variables whose value is the text searched for.
export const variablesWith = (text, value) => Object.entries(variableMap(text))
  .filter(([, v]) => v.trim().toLowerCase() === String(value).trim().toLowerCase()).map(([name]) => ({ name }));

// ------------------------------------------------------------ with the page's state

function stateProject() {
  return {
    documents: [...[...state.scenes].map(([name, e]) => ({ kind: 'scene', name, doc: e.doc })),
      ...[...state.components].map(([name, e]) => ({ kind: 'component', name, doc: e.doc }))],
    stylesheet: state.stylesheet,
  };
}

export function replaceAll(query, replacement, opts = {}) {
  let n = 0;
  edit(() => { n = replaceIn(stateProject(), query, replacement, opts); }, { all: true });
  status(`Replaced ${n} time(s) - Undo takes it back`);
  return n;
}

export async function makeVariable(colour) {
  const typed = await askText('Name of the variable (without --):', 'brand');
  if (typed === null) return null;
  const name = String(typed).trim().replace(/^-+/, '').replace(/[^A-Za-z0-9_-]+/g, '-');
  if (!name) return null;
  let n = 0;
  edit(() => {
    const project = stateProject();
    const sheet = state.stylesheet.text;
    project.stylesheet = null;
    n = replaceIn(project, colour, `var(--${name})`, { wholeWord: true });
    const own = replaceInCss(sheet, patternOf(colour, true), `var(--${name})`);
    n += own.count;
    state.stylesheet.text = setVariable(own.css, `--${name}`, colour);
  }, { all: true });
  status(`--${name}: ${colour}, used ${n} time(s) - a change in Variables changes all`);
  return name;
}

const h = (tag, props = {}, ...kids) => {
  const e = document.createElement(tag);
  Object.assign(e, props);
  e.append(...kids.filter((k) => k !== null && k !== undefined));
  return e;
};

export function openFindReplace(initial = '') {
  const find = h('input', { className: 'dz-fr-find', value: initial, placeholder: 'Find' });
  const repl = h('input', { className: 'dz-fr-replace', placeholder: 'Replace with' });
  const whole = h('input', { type: 'checkbox', className: 'dz-fr-whole' });
  const summary = h('p', { className: 'dz-fr-summary' });
  const list = h('div', { className: 'dz-fr-list' });
  const all = h('button', { className: 'dz-fr-all', textContent: 'Replace all' });
  const close = h('button', { textContent: 'Close' });
  const d = h('dialog', { className: 'dz-find' }, h('h3', { textContent: 'Find and replace' }), find, repl,
    h('label', {}, whole, ' whole word'), summary, list, h('div', {}, all, close));
  const row = (cls, ...kids) => list.append(h('div', { className: cls }, ...kids));
  const draw = () => {
    list.replaceChildren();
    const q = find.value;
    if (!q) {
      const used = usedValues(stateProject());
      summary.textContent = 'Colours and fonts of the project';
      for (const u of [...used.colours, ...used.fonts]) {
        const b = h('button', { className: 'dz-fr-used', textContent: `${u.value} (${u.count})` });
        b.onclick = () => { find.value = u.value; draw(); };
        row('dz-fr-row', b);
      }
      return;
    }
    const { hits, total } = findIn(stateProject(), q, { wholeWord: whole.checked });
    summary.textContent = hits.length ? `${total} time(s) in ${hits.length} place(s)` : 'Not found';
    const vars = variablesWith(state.stylesheet.text, q);
    if (vars.length) summary.textContent += ` = ${vars.map((v) => v.name).join(', ')} (use that variable: replace with var(${vars[0].name}))`;
    else if (total > 1 && new RegExp(`^${COLOUR.source}$`, 'i').test(q.trim())) {
      const b = h('button', { className: 'dz-fr-makevar', textContent: 'Make variable…' });
      b.onclick = async () => { await makeVariable(q.trim()); draw(); };
      summary.append(' ', b);
    }
    for (const x of hits.slice(0, 300)) row('dz-fr-row', `${x.where} › ${x.what} › ${x.value}`);
  };
  find.oninput = draw;
  whole.onchange = draw;
  all.onclick = () => { if (find.value) { replaceAll(find.value, repl.value, { wholeWord: whole.checked }); draw(); } };
  close.onclick = () => d.close();
  d.addEventListener('close', () => d.remove());
  document.body.append(d);
  d.showModal();
  draw();
  return d;
}
