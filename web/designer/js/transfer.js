// Project-wide operations on text and nodes: renames, themes and components
// from files, the clipboard; everything from outside is checked first.
import { isAttributeName, isTagName } from './html.js';
import { newId } from './project.js';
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
