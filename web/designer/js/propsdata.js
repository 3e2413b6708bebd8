// The data sections of Properties: the bindings with the data-path picker and
// the format preview, and the overrides of a component instance.
import { h } from './dom.js';
import { edit, findNode, state, status, contextPathOf, relativePath, designData, valueAt, walkNodes } from './state.js';
import { BINDINGS } from './catalog.js';
import { variableMap } from './css.js';
import { section, field, textInput } from './propfields.js';

const FORMATS = [
  ['0', 'whole number'], ['0.0', 'one decimal'], ['0.00', 'two decimals'], ['#,##0', 'thousands'], ['+0.00;-0.00;0.00', 'with sign'],
  ['0 km/h', 'with unit'], ['0%', 'percent (× 100)'], ['time:mm:ss.ff', 'duration'], ['time:[h:]mm:ss', 'duration with hours'],
  ['date:dd.MM.yyyy', 'date'], ['date:HH:mm', 'time of day'], ['upper', 'upper case'], ['lower', 'lower case'], ['capitalize', 'capitalized'],
  ['count', 'number of items of a list'], ['count:Rank', 'items with a Rank'], ['match:\\[img:([^\\]]+)\\]', 'a part of the text'],
];
const SRC_TAGS = new Set(['img', 'lu-wave', 'lu-video', 'lu-mask']);
const MAX_ENTRIES = 2000;

const setAttr = (id, name, value, { typing = false, merge } = {}) => edit(() => {
  const n = findNode(id)?.node;
  if (!n) return;
  n.attrs = { ...(n.attrs || {}) };
  if (value === null) delete n.attrs[name]; else n.attrs[name] = value;
}, { merge: merge || `${id}:attr:${name}`, panel: !typing });

// The paths of the design data as the element writes them: {path, full, sample,
// bound, group}, grouped by the element's context, local data, globals, sources.
export function pathEntries(id) {
  const ctx = id ? contextPathOf(id) : '';
  const data = designData();
  const full = [];
  const walk = (v, path, depth) => {
    if (full.length >= MAX_ENTRIES || depth > 8) return;
    if (Array.isArray(v)) {
      if (path) full.push(path);
      if (v.length && v[0] && typeof v[0] === 'object') walk(v[0], `${path}[]`, depth + 1);
      return;
    }
    if (v && typeof v === 'object') {
      for (const [k, x] of Object.entries(v)) walk(x, path ? `${path}.${k}` : k, depth + 1);
      return;
    }
    if (path) full.push(path);
  };
  walk(data.local, '', 0);
  walk(data.globals, 'Globals', 0);
  walk(data.sources, 'Sources', 0);
  const bound = new Map();
  walkNodes((n) => {
    for (const [k, v] of Object.entries(n.attrs || {})) {
      if (k !== 'data-bind' && !k.startsWith('data-set-') && !k.startsWith('data-var-')) continue;
      const f = joinFrom(contextPathOf(n.id), v);
      if (!bound.has(f)) bound.set(f, []);
      bound.get(f).push(n.name || n.tag);
    }
  });
  const out = [];
  for (const f of full) {
    const rel = relativePath(f, ctx);
    if (rel === null || rel === '') continue;
    const group = /^Globals(\.|$)/.test(f) ? 'Globals' : /^Sources(\.|$)/.test(f) ? 'Sources' : ctx && f.startsWith(`${ctx}.`) ? 'Context' : 'Local data';
    const sample = valueAt(f, data);
    out.push({ path: rel, full: f, sample: sampleText(sample), bound: bound.get(f) || [], group });
  }
  const rank = { Context: 0, 'Local data': 1, Globals: 2, Sources: 3 };
  return out.sort((a, b) => rank[a.group] - rank[b.group]);
}
const sampleText = (v) => {
  if (v === undefined || v === null) return '';
  if (Array.isArray(v)) return `${v.length} item${v.length === 1 ? '' : 's'}`;
  return typeof v === 'object' ? '{…}' : String(v);
};
const joinFrom = (ctx, path) => {
  const p = String(path ?? '').trim();
  if (/^(Globals|Sources)(\.|$)/i.test(p)) return p;
  if (/^Local\./i.test(p)) return p.slice(6);
  return ctx ? `${ctx}.${p}` : p;
};

// A path input with the picker: typing filters on any part, arrows and Enter
// pick, Esc closes.
export function pathInput(id, value, onValue, { placeholder } = {}) {
  const input = textInput(value, onValue, { placeholder, cls: 'dz-path' });
  const wrap = h('span', { class: 'dz-path-wrap' }, input);
  let list = null;
  let at = 0;
  let items = [];
  const close = () => { list?.remove(); list = null; };
  const draw = () => {
    const q = input.value.trim().toLowerCase();
    items = pathEntries(id).filter((e) => !q || `${e.path} ${e.full} ${e.sample}`.toLowerCase().includes(q)).slice(0, 80);
    if (!list) { list = h('div', { class: 'dz-path-list' }); wrap.append(list); }
    at = Math.min(at, Math.max(0, items.length - 1));
    let group = '';
    list.replaceChildren();
    items.forEach((e, i) => {
      if (e.group !== group) { group = e.group; list.append(h('div', { class: 'dz-path-group' }, group)); }
      list.append(h('div', {
        class: `dz-path-item${i === at ? ' on' : ''}`, 'data-path': e.path, title: e.full,
        onmousedown: (ev) => { ev.preventDefault(); pick(e); },
      }, h('span', { class: 'dz-path-name' }, e.path), h('span', { class: 'dz-path-sample' }, e.sample),
      e.bound.length ? h('span', { class: 'dz-path-bound' }, `→ ${e.bound.join(', ')}`) : null));
    });
    if (!items.length) list.append(h('div', { class: 'dz-empty' }, 'No data path matches'));
  };
  const pick = (e) => { input.value = e.path; onValue(e.path); close(); };
  input.addEventListener('focus', draw);
  input.addEventListener('input', () => { at = 0; draw(); });
  input.addEventListener('blur', close);
  input.addEventListener('keydown', (e) => {
    if (!list) return;
    if (e.key === 'ArrowDown') { e.preventDefault(); at = Math.min(items.length - 1, at + 1); draw(); }
    else if (e.key === 'ArrowUp') { e.preventDefault(); at = Math.max(0, at - 1); draw(); }
    else if (e.key === 'Enter' && items[at]) { e.preventDefault(); pick(items[at]); }
    else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); close(); }
  });
  return wrap;
}

// <sample as JSON> → <formatted>, "(no value)" or the When-empty text.
export function formatPreview(sample, fmt, empty, format) {
  if (sample === undefined || sample === null || sample === '') return empty ? `(no value) → ${empty}` : '(no value)';
  const out = format(sample, fmt);
  return `${JSON.stringify(sample)} → ${out === null ? '(the canvas is not drawn)' : out}`;
}

export function bindingSection(node, { format }) {
  const ctx = contextPathOf(node.id);
  const inRow = ctx.endsWith('[]');
  const where = ctx ? (inRow ? `${ctx} (a row) for a row's item` : ctx) : 'the local data';
  const sec = section('Data binding', { hint: `Paths are relative to ${where}. Drag a field from Data onto the element to bind it.` });
  const a = node.attrs || {};
  const tag = node.tag || '';
  for (const b of BINDINGS) {
    if (b.name === 'data-src' && !SRC_TAGS.has(tag) && !(b.name in a)) continue;
    const put = (v) => {
      const val = v.trim();
      edit(() => {
        const n = findNode(node.id).node;
        n.attrs = { ...(n.attrs || {}) };
        if (b.name === 'data-bind' && n.attrs['data-show'] !== undefined && n.attrs['data-show'] === (n.attrs['data-bind'] ?? '')) {
          if (val) n.attrs['data-show'] = val; else delete n.attrs['data-show'];
        }
        if (val) n.attrs[b.name] = val; else delete n.attrs[b.name];
      }, { merge: `${node.id}:attr:${b.name}`, panel: false });
    };
    const control = b.name === 'data-show' || b.name === 'data-hide' ? textInput(a[b.name] || '', put) : pathInput(node.id, a[b.name] || '', put);
    sec.body.append(field(b.label, control, { own: b.name in a, hint: b.hint }));
  }
  if (a['data-bind']) {
    const sample = valueAt(joinFrom(ctx, a['data-bind']));
    const preview = h('p', { class: 'dz-format-preview' });
    const show = () => { preview.textContent = formatPreview(sample, findNode(node.id)?.node.attrs?.['data-format'] || '', findNode(node.id)?.node.attrs?.['data-empty'] || '', format); };
    const listId = 'dz-formats';
    if (!document.getElementById(listId)) document.body.append(h('datalist', { id: listId }, FORMATS.map(([v, t]) => new Option(t, v))));
    const fmt = textInput(a['data-format'] || '', (v) => { setAttr(node.id, 'data-format', v === '' ? null : v, { typing: true }); show(); }, { list: listId, cls: 'dz-format' });
    const empty = textInput(a['data-empty'] || '', (v) => { setAttr(node.id, 'data-empty', v === '' ? null : v, { typing: true }); show(); });
    show();
    sec.body.append(field('Format', fmt, { own: 'data-format' in a }), preview,
      field('When empty', empty, { own: 'data-empty' in a, hint: 'shown when the value is empty or not there' }));
  }
  for (const [k, v] of Object.entries(a)) {
    let m;
    let label = null;
    if ((m = /^data-set-(.+)$/.exec(k))) label = `${m[1]} =`;
    else if ((m = /^data-var-(.+)$/.exec(k))) label = `◆ ${m[1]} =`;
    else if ((m = /^data-class-(.+)$/.exec(k))) label = `class ${m[1]} when`;
    if (!label) continue;
    const put = (x) => setAttr(node.id, k, x.trim() === '' ? '' : x.trim(), { typing: true });
    const control = k.startsWith('data-class-') ? textInput(v, put) : pathInput(node.id, v, put);
    sec.body.append(field(label, h('span', { class: 'dz-style-row' }, control,
      h('button', { title: 'Remove', onclick: (e) => { e.preventDefault(); setAttr(node.id, k, null); } }, '×')), { own: true }));
  }
  const adders = h('div', { class: 'dz-seg' },
    h('button', { onclick: (e) => { e.preventDefault(); addNamed(node.id, 'Property of the element (as layout.js names it, e.g. TargetTime, Value):', 'data-set-', true); } }, '+ Property'),
    h('button', { onclick: (e) => { e.preventDefault(); addNamed(node.id, 'Class (of the shared stylesheet or the scene):', 'data-class-', false); } }, '+ Class trigger'),
    variablePick(node.id));
  sec.body.append(adders);
  return sec;
}

async function addNamed(id, question, prefix, lower) {
  const { askText } = await import('./dialog.js');
  const typed = String((await askText(question, '')) ?? '').trim();
  if (!typed) return;
  const name = lower ? typed.toLowerCase() : typed;
  if (!/^[A-Za-z_][\w-]*$/.test(name)) { status(`${typed} can't name an attribute`, 'error'); return; }
  if (findNode(id)?.node.attrs?.[prefix + name] !== undefined) return;
  setAttr(id, prefix + name, '');
}

function variablePick(id) {
  const vars = Object.keys(variableMap(state.stylesheet.text || ''));
  const s = h('select', {
    class: 'dz-add-var',
    onchange: () => { if (s.value) setAttr(id, `data-var-${s.value.slice(2)}`, ''); },
  }, new Option('+ Variable binding', ''), vars.map((v) => new Option(v, v)));
  return s;
}

// What one use of a component shows differently, per named part.
export function overridesSection(node) {
  const sec = section('Overrides', { hint: `What this use of ${node.component} shows differently. Empty: as the component.` });
  const comp = state.components.get(node.component)?.doc;
  if (!comp || !comp.root) { sec.body.append(h('p', { class: 'dz-empty' }, 'The component is missing.')); return sec; }
  const parts = [];
  const walk = (n) => { if (!n || typeof n.tag !== 'string') return; if (n.name && n !== comp.root) parts.push(n); for (const c of n.children || []) walk(c); };
  walk(comp.root);
  if (!parts.length) { sec.body.append(h('p', { class: 'dz-empty' }, 'The component has no named parts (give its elements a name to override them per use).')); return sec; }
  const vars = Object.keys(variableMap(state.stylesheet.text || '')).map((v) => `var(${v})`);
  const listId = 'dz-override-vars';
  document.getElementById(listId)?.remove();
  document.body.append(h('datalist', { id: listId }, vars.map((v) => new Option(v))));
  const put = (part, fn) => edit(() => {
    const inst = findNode(node.id).node;
    const all = { ...(inst.overrides || {}) };
    const o = JSON.parse(JSON.stringify(all[part] || {}));
    fn(o);
    for (const k of ['style', 'attrs']) if (o[k] && !Object.keys(o[k]).length) delete o[k];
    if (o.text === '') delete o.text;
    if (Object.keys(o).length) all[part] = o; else delete all[part];
    if (Object.keys(all).length) inst.overrides = all; else delete inst.overrides;
  }, { merge: `${node.id}:override`, panel: false });
  const setIn = (o, k, key, v) => { o[k] = o[k] || {}; if (v) o[k][key] = v; else delete o[k][key]; };
  for (const p of parts) {
    const o = node.overrides?.[p.name] || {};
    const box = h('div', { class: 'dz-override', 'data-part': p.name }, h('h4', {}, p.name,
      Object.keys(o).length ? h('button', { title: 'Back to the component', onclick: (e) => { e.preventDefault(); edit(() => { const inst = findNode(node.id).node; delete inst.overrides[p.name]; if (!Object.keys(inst.overrides).length) delete inst.overrides; }); } }, '↺') : null));
    const media = ['img', 'lu-wave', 'lu-video'].includes(p.tag);
    if (!media) {
      const compText = (p.children || []).filter((c) => typeof c.text === 'string').map((c) => c.text).join('');
      box.append(field(`${p.name} text`, textInput(o.text ?? '', (v) => put(p.name, (x) => { x.text = v; }), { placeholder: compText }), { own: typeof o.text === 'string' }));
    } else {
      const srcKey = p.attrs?.['data-src'] !== undefined ? 'data-src' : 'src';
      box.append(field(`${p.name} ${srcKey}`, textInput(o.attrs?.[srcKey] ?? '', (v) => put(p.name, (x) => setIn(x, 'attrs', srcKey, v.trim())), { placeholder: p.attrs?.[srcKey] || '' }), { own: !!o.attrs?.[srcKey] }));
    }
    for (const c of ['color', 'background']) {
      box.append(field(`${p.name} ${c}`, textInput(o.style?.[c] ?? '', (v) => put(p.name, (x) => setIn(x, 'style', c, v.trim())), { placeholder: p.style?.[c] || '', list: listId }), { own: !!o.style?.[c] }));
    }
    if (p.attrs?.['data-bind'] !== undefined) {
      box.append(field(`${p.name} binding`, textInput(o.attrs?.['data-bind'] ?? '', (v) => put(p.name, (x) => setIn(x, 'attrs', 'data-bind', v.trim())), { placeholder: p.attrs['data-bind'] }), { own: !!o.attrs?.['data-bind'] }));
    }
    sec.body.append(box);
  }
  return sec;
}
