// Resources of the shared stylesheet: the :root custom properties with their
// kinds, themes (html.theme-<name> rules) and smooth changes through @property.
import { scanRules, parseDeclarations, variableMap, setVariable, removeVariable, setRule, splitTop } from './css.js';

export const KINDS = {
  color: { label: 'Colours', syntax: '<color>' },
  size: { label: 'Sizes', syntax: '<length>' },
  number: { label: 'Numbers', syntax: '<number>' },
  font: { label: 'Fonts' },
  image: { label: 'Pictures' },
  text: { label: 'Texts' },
  other: { label: 'Other' },
};

const supports = (prop, value) => typeof CSS !== 'undefined' && CSS.supports && CSS.supports(prop, value);
const isColour = (v) => supports('color', v) || /^#([0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i.test(v);

export function kindOf(name, value, vars = {}, depth = 0) {
  const v = String(value ?? '').trim();
  const ref = /^var\(\s*(--[\w-]+)\s*(?:,.*)?\)$/.exec(v);
  if (ref) {
    if (ref[1] === name || depth > 8 || !(ref[1] in vars)) return 'other';
    return kindOf(ref[1], vars[ref[1]], vars, depth + 1);
  }
  if (/^url\(/i.test(v)) return 'image';
  if (/^calc\(/i.test(v) && !/["']/.test(v)) return 'size';
  if (/^-?\d*\.?\d+(px|em|rem|vw|vh|pt|%)$/i.test(v)) return 'size';
  if (/^-?\d*\.?\d+$/.test(v)) return 'number';
  if (/^(["']).*\1$/.test(v)) return /font/i.test(name) ? 'font' : 'text';
  if (v && isColour(v)) return 'color';
  if (/font|family|typeface/i.test(name)) return 'font';
  if (v.includes(',') && supports('font-family', v)) return 'font';
  return 'other';
}

// [{name, value, kind, smooth}] of the :root rule, in order.
export function listResources(text) {
  const vars = variableMap(text);
  const smooth = smoothMap(text);
  return Object.entries(vars).map(([name, value]) => ({ name, value, kind: kindOf(name, value, vars), smooth: smooth[name] || 0 }));
}

// The kinds a style property can take; null: any.
export function kindsFor(property) {
  const p = String(property).toLowerCase();
  if (p.endsWith('color') || ['background', 'background-color', 'fill', 'stroke', 'border-color', 'outline-color'].includes(p)) return ['color'];
  if (p === 'font-family') return ['font'];
  if (p === 'background-image') return ['image'];
  if (['opacity', 'z-index', 'line-height', 'font-weight', 'flex-grow'].includes(p)) return ['number', 'size'];
  if (/width|height|size|left|top|right|bottom|gap|radius|padding|margin|spacing|indent/.test(p)) return ['size'];
  return null;
}

// Themes: [{name, values: {--name: value}}].
const THEME = /^html\.theme-([A-Za-z0-9_-]+)$/;
export const isThemeName = (name) => /^[A-Za-z0-9_-]+$/.test(String(name ?? ''));
export function listThemes(text) {
  const out = [];
  for (const r of scanRules(text)) {
    const m = !r.at && THEME.exec(r.selector);
    if (m) out.push({ name: m[1], values: parseDeclarations(text.slice(r.bodyStart, r.bodyEnd)) });
  }
  return out;
}
function themeValues(text, theme) {
  return listThemes(text).find((t) => t.name === theme)?.values || null;
}
export function addTheme(text, theme) {
  if (!isThemeName(theme)) throw new Error(`A theme name holds letters, digits, "_" and "-" only`);
  return themeValues(text, theme) ? text : setRule(text, `html.theme-${theme}`, {});
}
export const removeTheme = (text, theme) => setRule(text, `html.theme-${theme}`, null);
// An empty value removes the resource from the theme.
export function setThemeValue(text, theme, name, value) {
  const values = { ...(themeValues(text, theme) || {}) };
  if (value === '' || value === null || value === undefined) delete values[name];
  else values[name] = value;
  return setRule(addTheme(text, theme), `html.theme-${theme}`, values);
}

// Smooth changes: @property rules and the :root transition list.
const rootDeclarations = (text) => {
  const r = scanRules(text).find((x) => !x.at && x.selector === ':root');
  return r ? parseDeclarations(text.slice(r.bodyStart, r.bodyEnd)) : {};
};
function smoothMap(text) {
  const t = rootDeclarations(text).transition || '';
  const out = {};
  for (const item of splitTop(t, ',')) {
    const m = /^\s*(--[\w-]+)\s+(\d*\.?\d+)s\s*$/.exec(item);
    if (m) out[m[1]] = Number(m[2]);
  }
  return out;
}
export function canBeSmooth(r) {
  const syntax = KINDS[r.kind]?.syntax;
  if (!syntax || /var\(/i.test(r.value)) return false;
  return r.kind !== 'size' || /^-?\d*\.?\d+px$/.test(String(r.value).trim());
}
const propertyRule = (r) => `@property ${r.name} { syntax: '${KINDS[r.kind].syntax}'; inherits: true; initial-value: ${r.value}; }`;
function findProperty(text, name) {
  return scanRules(text).find((x) => x.at && new RegExp(`^@property\\s+${name.replace(/[-]/g, '\\-')}$`).test(x.selector));
}
function putProperty(text, r) {
  const found = findProperty(text, r.name);
  if (found) return text.slice(0, found.start) + propertyRule(r) + text.slice(found.end);
  const head = text.replace(/\s+$/, '');
  return `${head}${head ? '\n\n' : ''}${propertyRule(r)}\n`;
}
function dropProperty(text, name) {
  const found = findProperty(text, name);
  if (!found) return text;
  let end = found.end;
  while (end < text.length && /[\r\n]/.test(text[end])) end++;
  return text.slice(0, found.start).replace(/\n[ \t]*\n[ \t]*$/, '\n') + text.slice(end);
}
export function setSmooth(text, r, seconds) {
  const list = smoothMap(text);
  let t = text;
  if (seconds > 0) {
    if (!canBeSmooth(r)) throw new Error(`${r.name} can't change smoothly`);
    t = putProperty(t, r);
    list[r.name] = seconds;
  } else {
    t = dropProperty(t, r.name);
    delete list[r.name];
  }
  const items = Object.entries(list).map(([n, s]) => `${n} ${s}s`);
  return items.length ? setVariable(t, 'transition', items.join(', ')) : removeVariable(t, 'transition');
}
// After a value change: the @property's initial value follows.
export function updateSmoothInitial(text, r) {
  return findProperty(text, r.name) && canBeSmooth(r) ? putProperty(text, r) : text;
}

// A new resource name for a kind (and the property it is made from).
export function suggestName(kind, property, taken) {
  const base = kind === 'color' && /^background/.test(property || '') ? '--background'
    : { color: '--color', size: '--size', number: '--number', font: '--font', image: '--picture', text: '--text' }[kind] || '--value';
  if (!taken.has(base)) return base;
  for (let n = 2; ; n++) if (!taken.has(`${base}${n}`)) return `${base}${n}`;
}

// A value with var() followed through the stylesheet's variables.
export function resolveVar(value, vars, depth = 0) {
  const m = /^var\(\s*(--[\w-]+)\s*(?:,\s*(.+))?\)$/.exec(String(value ?? '').trim());
  if (!m || depth > 8) return value;
  if (m[1] in vars) return resolveVar(vars[m[1]], vars, depth + 1);
  return m[2] !== undefined ? resolveVar(m[2], vars, depth + 1) : value;
}

// Uses of a resource: var(<name> in all CSS and styles, and elements setting it from the data.
export function usesIn({ stylesheet, css = [], styles = [], attrs = [] }, name) {
  const esc = name.replace(/[-]/g, '\\-');
  const re = new RegExp(`var\\(\\s*${esc}(?![\\w-])`, 'g');
  let count = (String(stylesheet).match(re) || []).length;
  for (const t of [...css, ...styles]) count += (String(t).match(re) || []).length;
  const key = `data-var-${name.slice(2)}`;
  const data = attrs.filter((a) => a && Object.prototype.hasOwnProperty.call(a, key)).length;
  return { count, data };
}
