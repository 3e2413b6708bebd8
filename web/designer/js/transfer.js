// Project-wide operations on text and nodes: renames, themes and components
// from files, the clipboard; everything from outside is checked first.
import { isAttributeName, isTagName } from './html.js';
import { newId, COMPONENT_FORMAT } from './project.js';
import { state, status, edit, currentEntry, currentRoots, select } from './state.js';
import { askYes } from './dialog.js';
import { usedComponents } from './scenehtml.js';
import { splitTop, scanRules, parseDeclarations, setVariable, setRule, variableMap } from './css.js';

export const CLIPBOARD_FORMAT = 'lumora-designer-clipboard';
export const THEME_FORMAT = 'lumora-designer-theme';
export const COMPONENTS_FORMAT = 'lumora-designer-components';

const escRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const wholeWord = (name) => new RegExp(`(?<![\\w-])${escRe(name)}(?![\\w-])`, 'g');

// "--" + the typed name, leading "-" removed, other runs of characters as "-".
export const resourceName = (typed) => '--' + String(typed ?? '').trim().replace(/^-+/, '').replace(/[^A-Za-z0-9_-]+/g, '-');
export const renameInText = (text, from, to) => String(text ?? '').replace(wholeWord(from), to);

// Nodes from outside JSON: names by the strict rule, new ids, plain values.
// Returns {nodes, left} with the number of things left out.
export function checkedNodes(list, depth = 0) {
  let left = 0;
  const plain = (v) => typeof v === 'string' || typeof v === 'number' || typeof v === 'boolean';
  const map = (obj, okName) => {
    const out = {};
    for (const [k, v] of Object.entries(obj && typeof obj === 'object' && !Array.isArray(obj) ? obj : {})) {
      if (okName(k) && plain(v)) out[k] = typeof v === 'boolean' ? v : String(v);
      else left++;
    }
    return out;
  };
  const styleName = (k) => /^(--[\w-]+|-?[a-z][a-z-]*)$/.test(k);
  const nodes = [];
  for (const n of Array.isArray(list) ? list : []) {
    if (!n || typeof n !== 'object' || depth > 64) { left++; continue; }
    if (typeof n.text === 'string' && n.tag === undefined) { nodes.push({ id: newId(), text: n.text }); continue; }
    if (typeof n.comment === 'string') { nodes.push({ id: newId(), comment: n.comment.replace(/--/g, '- -') }); continue; }
    const isInst = typeof n.component === 'string';
    if (!isInst && !isTagName(n.tag)) { left++; continue; }
    const out = isInst ? { id: newId(), component: n.component } : { id: newId(), tag: n.tag };
    if (typeof n.name === 'string' && n.name) {
      if (/^[A-Za-z_][\w-]*$/.test(n.name)) out.name = n.name; else left++;
    }
    out.classes = (Array.isArray(n.classes) ? n.classes : []).filter((c) => {
      const ok = typeof c === 'string' && /^-?[A-Za-z_][\w-]*$/.test(c);
      if (!ok) left++;
      return ok;
    });
    out.style = map(n.style, styleName);
    for (const [k, v] of Object.entries(out.style)) if (/[;{}<]/.test(v)) { delete out.style[k]; left++; }
    out.attrs = map(n.attrs, isAttributeName);
    if (isInst) {
      if (n.overrides && typeof n.overrides === 'object') {
        out.overrides = {};
        for (const [part, o] of Object.entries(n.overrides)) {
          if (!/^[A-Za-z_][\w-]*$/.test(part) || !o || typeof o !== 'object') { left++; continue; }
          const v = {};
          if (typeof o.text === 'string') v.text = o.text;
          if (o.style) v.style = map(o.style, styleName);
          if (o.attrs) v.attrs = map(o.attrs, isAttributeName);
          out.overrides[part] = v;
        }
      }
    } else {
      const kids = checkedNodes(n.children, depth + 1);
      out.children = kids.nodes;
      left += kids.left;
      if (n.anim && typeof n.anim === 'object') out.anim = JSON.parse(JSON.stringify(n.anim));
    }
    if (n.dz && typeof n.dz === 'object') out.dz = { ...(n.dz.hidden ? { hidden: true } : {}), ...(n.dz.locked ? { locked: true } : {}) };
    nodes.push(out);
  }
  return { nodes, left };
}

// A theme file's values that may be written into the shared stylesheet.
export function checkedTheme(data) {
  let left = 0;
  const okVar = (k) => /^--[A-Za-z0-9_-]+$/.test(k);
  const okValue = (v) => (typeof v === 'string' || typeof v === 'number') && !/[;{}<]/.test(String(v)) && String(v).trim() !== '';
  const values = (obj) => {
    const out = {};
    for (const [k, v] of Object.entries(obj && typeof obj === 'object' && !Array.isArray(obj) ? obj : {})) {
      if (okVar(k) && okValue(v)) out[k] = String(v).trim(); else left++;
    }
    return out;
  };
  const resources = values(data && data.resources);
  const themes = {};
  for (const [name, vals] of Object.entries(data && data.themes && typeof data.themes === 'object' ? data.themes : {})) {
    if (/^[A-Za-z0-9_-]+$/.test(name)) themes[name] = values(vals); else left++;
  }
  return { resources, themes, left };
}

// The stylesheet with a checked theme written into it.
export function applyTheme(text, { resources, themes }) {
  let t = text;
  for (const [k, v] of Object.entries(resources)) t = setVariable(t, k, v);
  for (const [name, vals] of Object.entries(themes)) {
    const sel = `html.theme-${name}`;
    const rule = scanRules(t).find((r) => !r.at && r.selector === sel);
    const have = rule ? parseDeclarations(t.slice(rule.bodyStart, rule.bodyEnd)) : {};
    t = setRule(t, sel, { ...have, ...vals });
  }
  return t;
}

export const themeOf = (text) => {
  const themes = {};
  for (const r of scanRules(text)) {
    const m = !r.at && /^html\.theme-([A-Za-z0-9_-]+)$/.exec(r.selector);
    if (m) themes[m[1]] = parseDeclarations(text.slice(r.bodyStart, r.bodyEnd));
  }
  return { format: THEME_FORMAT, version: 1, resources: variableMap(text), themes };
};

// Names unique among `taken` after trailing digits are removed: Title, Title2, ...
export function uniqueName(name, taken) {
  const base = String(name).replace(/\d+$/, '') || 'Element';
  if (!taken.has(base)) return base;
  for (let n = 2; ; n++) if (!taken.has(`${base}${n}`)) return `${base}${n}`;
}

// CSS values only: the text after "name:" up to ";", "{" or "}".
export function replaceInCss(css, pattern, replacement) {
  const s = String(css ?? '');
  const re = pattern instanceof RegExp ? pattern : new RegExp(escRe(String(pattern)), 'gi');
  let out = '';
  let count = 0;
  let depth = 0;
  let lastSyntax = '{';
  for (let i = 0; i < s.length;) {
    const c = s[i];
    if (c === '/' && s[i + 1] === '*') {
      const e = s.indexOf('*/', i + 2);
      const end = e < 0 ? s.length : e + 2;
      out += s.slice(i, end);
      i = end;
      continue;
    }
    const name = depth > 0 && (lastSyntax === '{' || lastSyntax === ';') ? /^(--[\w-]+|-?[A-Za-z][\w-]*)\s*:/.exec(s.slice(i)) : null;
    if (name) {
      let j = i + name[0].length;
      while (j < s.length && !';{}'.includes(s[j])) {
        if (s[j] === '"' || s[j] === "'") {
          const q = s[j++];
          while (j < s.length && s[j] !== q) j += s[j] === '\\' ? 2 : 1;
        }
        j++;
      }
      if (s[j] === '{') {
        // A nested rule's selector, not a declaration.
        out += s.slice(i, j);
        i = j;
        continue;
      }
      out += name[0] + s.slice(i + name[0].length, j).replace(re, () => { count++; return replacement; });
      i = j;
      lastSyntax = 'value';
      continue;
    }
    if (c === '{') depth++;
    else if (c === '}') depth = Math.max(0, depth - 1);
    if (c === '{' || c === '}' || c === ';') lastSyntax = c === '}' ? '{' : c;
    else if (!/\s/.test(c)) lastSyntax = 'other';
    out += c;
    i++;
  }
  return { css: out, count };
}

export { splitTop };

// ------------------------------------------------------------ with the page's state


let pageClipboard = null;

function namesIn(nodes, out = new Set()) {
  for (const n of nodes || []) {
    if (n && n.name) out.add(n.name);
    if (n && n.children) namesIn(n.children, out);
  }
  return out;
}
function findWithParent(nodes, id, parent = null) {
  for (let i = 0; i < (nodes || []).length; i++) {
    const n = nodes[i];
    if (n.id === id) return { node: n, list: nodes, index: i, parent };
    const hit = findWithParent(n.children, id, n);
    if (hit) return hit;
  }
  return null;
}

// The clipboard's text when it holds copied elements of the designer, else null.
export function clipboardNodes(text) {
  try {
    const parsed = JSON.parse(String(text ?? ''));
    return parsed && parsed.format === CLIPBOARD_FORMAT ? parsed : null;
  } catch { return null; }
}

// `clipboard`: the DataTransfer of a copy event, else the system clipboard is asked.
export async function copySelection({ clipboard } = {}) {
  const roots = currentRoots();
  const nodes = state.selection.ids.map((id) => findWithParent(roots, id)?.node).filter(Boolean);
  if (!nodes.length) { status('Select something to copy'); return null; }
  const comps = {};
  for (const [n, e] of state.components) comps[n] = e.doc;
  const used = usedComponents(nodes, comps);
  const data = {
    format: CLIPBOARD_FORMAT, version: 1, nodes: JSON.parse(JSON.stringify(nodes)),
    components: used.map((n) => comps[n]).filter(Boolean),
  };
  pageClipboard = data;
  try {
    if (clipboard) clipboard.setData('text/plain', JSON.stringify(data));
    else await navigator.clipboard.writeText(JSON.stringify(data));
  } catch { /* only this page keeps it */ }
  status(`Copied ${nodes.length} element(s)${used.length ? ` (with the components ${used.join(', ')})` : ''}: paste them here, in another scene or in another project's designer`);
  return data;
}

// `system` false: the caller read the system clipboard already (a paste event).
export async function paste(given, { system = true } = {}) {
  let data = given || null;
  if (!data && system) {
    try { data = clipboardNodes(await navigator.clipboard.readText()); } catch { /* not ours */ }
  }
  data = data || pageClipboard;
  if (!data || !Array.isArray(data.nodes) || !data.nodes.length) { status('Nothing to paste'); return null; }
  if (!currentEntry()) { status('Open a scene first'); return null; }
  const { nodes, left } = checkedNodes(data.nodes);
  const added = [];
  for (const c of Array.isArray(data.components) ? data.components : []) {
    if (!c || c.format !== COMPONENT_FORMAT || !/^[A-Za-z0-9_-]+$/.test(c.name || '') || state.components.has(c.name)) continue;
    const root = checkedNodes(c.root ? [c.root] : []);
    const doc = { format: COMPONENT_FORMAT, version: 1, name: c.name, description: String(c.description || ''), css: String(c.css || ''), root: root.nodes[0] || null, sample: { local: {} } };
    state.components.set(c.name, { doc, path: `designer/components/${c.name}.json`, saved: null, oldPath: null });
    added.push(c.name);
  }
  edit(() => {
    const roots = currentRoots();
    const taken = namesIn(roots);
    const rename = (list) => {
      for (const n of list) {
        if (n.name) { n.name = uniqueName(n.name, taken); taken.add(n.name); }
        if (n.children) rename(n.children);
      }
    };
    rename(nodes);
    const at = state.selection.main ? findWithParent(roots, state.selection.main) : null;
    if (at) at.list.splice(at.index + 1, 0, ...nodes);
    else if (state.open.kind === 'component' && roots[0]) (roots[0].children ||= []).push(...nodes);
    else roots.push(...nodes);
  });
  select(nodes[nodes.length - 1].id);
  status(`Pasted ${nodes.length} element(s)${added.length ? `; the components ${added.join(', ')} are in this project now` : ''}`
    + (left ? ` (${left} name(s) or value(s) left out)` : ''));
  return nodes;
}

// A theme file's data written into the shared stylesheet as one step.
export async function importThemeData(data, fileName = 'the file') {
  if (!data || data.format !== THEME_FORMAT) { status(`${fileName} is not a theme file of the designer`, 'error'); return false; }
  const checked = checkedTheme(data);
  const have = variableMap(state.stylesheet.text);
  const replaced = Object.keys(checked.resources).filter((k) => k in have);
  if (replaced.length && !(await askYes(`${replaced.length} variable(s) are here already (${replaced.slice(0, 6).join(', ')}…). Take the values of ${fileName}?`))) return false;
  edit(() => { state.stylesheet.text = applyTheme(state.stylesheet.text, checked); });
  const names = Object.keys(checked.resources);
  status(`Imported ${names.length} variable(s) and ${Object.keys(checked.themes).length} theme(s) into ${state.stylesheet.path}`
    + (checked.left ? ` (${checked.left} left out: not a valid name or value)` : ''));
  return true;
}

// ------------------------------------------------------------ renames over the project

function eachNode(nodes, fn) {
  for (const n of nodes || []) {
    if (!n) continue;
    fn(n);
    eachNode(n.children, fn);
  }
}
const allDocs = () => [...[...state.scenes.values()].map((e) => ({ doc: e.doc, roots: e.doc.body || [] })),
  ...[...state.components.values()].map((e) => ({ doc: e.doc, roots: e.doc.root ? [e.doc.root] : [] }))];

export function renameResource(from, typed) {
  const to = resourceName(typed);
  if (to === '--' || to === from) return null;
  if (to in variableMap(state.stylesheet.text)) { status(`There is a variable ${to} already`, 'error'); return null; }
  const oldKey = `data-var-${from.slice(2)}`;
  const newKey = `data-var-${to.slice(2)}`;
  let count = 0;
  edit(() => {
    state.stylesheet.text = renameInText(state.stylesheet.text, from, to);
    const renameStyle = (style) => {
      if (!style) return false;
      let hit = false;
      for (const k of Object.keys(style)) {
        const v = renameInText(style[k], from, to);
        if (v !== style[k]) { style[k] = v; hit = true; }
      }
      if (from in style) {
        const entries = Object.entries(style).map(([k, v]) => [k === from ? to : k, v]);
        for (const k of Object.keys(style)) delete style[k];
        Object.assign(style, Object.fromEntries(entries));
        hit = true;
      }
      return hit;
    };
    for (const { doc, roots } of allDocs()) {
      doc.css = renameInText(doc.css || '', from, to);
      eachNode(roots, (n) => {
        let hit = renameStyle(n.style);
        for (const o of Object.values(n.overrides || {})) if (o && renameStyle(o.style)) hit = true;
        if (n.attrs && oldKey in n.attrs) {
          n.attrs = Object.fromEntries(Object.entries(n.attrs).map(([k, v]) => [k === oldKey ? newKey : k, v]));
          hit = true;
        }
        if (hit) count++;
      });
    }
  }, { all: true });
  status(`${from} is ${to} now: in the stylesheet, its themes and ${count} element(s). Undo takes it back.`);
  return to;
}

export function renameComponent(from, typed, renameEntry) {
  const to = String(typed ?? '').replace(/[^A-Za-z0-9_-]/g, '');
  if (!to || to === from || !state.components.has(from)) return null;
  if (state.components.has(to)) { status(`There is a component ${to} already`, 'error'); return null; }
  let uses = 0;
  edit(() => {
    renameEntry('component', from, to);
    for (const { roots } of allDocs()) eachNode(roots, (n) => { if (n.component === from) { n.component = to; uses++; } });
  }, { all: true });
  status(`Component ${from} is ${to} now (${uses} use(s)). Save, then Publish the scenes that use it.`);
  return to;
}

function download(fileName, value) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([JSON.stringify(value, null, 2) + '\n'], { type: 'application/json' }));
  a.download = fileName;
  a.click();
  setTimeout(() => URL.revokeObjectURL(a.href), 60000);
  return a;
}

// The component and every component it uses, depth first.
export function componentsFile(name) {
  const comps = {};
  for (const [n, e] of state.components) comps[n] = e.doc;
  if (!comps[name]) return null;
  const used = [name, ...usedComponents([comps[name].root].filter(Boolean), comps).filter((n) => n !== name)];
  return { used, data: { format: COMPONENTS_FORMAT, version: 1, components: used.map((n) => comps[n]).filter(Boolean) } };
}
export function exportComponent(name) {
  const f = componentsFile(name);
  if (!f) return null;
  download(`${name}.lucomponent.json`, f.data);
  status(`${name}.lucomponent.json is downloaded${f.used.length > 1 ? ` (with ${f.used.slice(1).join(', ')})` : ''}`);
  return f.data;
}
export function exportTheme() {
  const data = themeOf(state.stylesheet.text);
  download(`${String(state.project?.name || 'project').replace(/[\\/:*?"<>|]+/g, '_')}.lutheme.json`, data);
  status('The variables and themes are downloaded');
  return data;
}

// A components file (or a single component document) added unsaved, checked, with new ids.
export async function importComponentsData(data, fileName = 'the file') {
  const list = data && data.format === COMPONENTS_FORMAT && Array.isArray(data.components) ? data.components
    : data && data.format === COMPONENT_FORMAT ? [data] : [];
  const good = list.filter((c) => c && c.format === COMPONENT_FORMAT && c.root && /^[A-Za-z0-9_-]+$/.test(c.name || ''));
  if (!good.length) { status(`${fileName} has no components`, 'error'); return []; }
  const take = [];
  for (const c of good) {
    if (state.components.has(c.name) && !(await askYes(`There is a component ${c.name} already. Replace it with the one of ${fileName}?`))) continue;
    const root = checkedNodes([c.root]).nodes[0] || null;
    if (root) take.push({ c, root });
  }
  const added = take.map(({ c }) => c.name);
  if (take.length) {
    edit(() => {
      for (const { c, root } of take) {
        const doc = { format: COMPONENT_FORMAT, version: 1, name: c.name, description: String(c.description || ''), css: String(c.css || ''), root, sample: { local: {} } };
        const old = state.components.get(c.name);
        state.components.set(c.name, { doc, path: old?.path || `designer/components/${c.name}.json`, saved: old ? old.saved : null, oldPath: old?.oldPath || null });
      }
    }, { all: true });
  }
  status(added.length ? `Imported: ${added.join(', ')} (Save keeps them)` : 'Nothing imported');
  return added;
}
