// The checks every answer of Claude passes before it becomes part of a scene:
// only plain names, no event attributes, no scripts, no outside addresses.
import { isAttributeName, isTagName } from './html.js';

// Tags that run code, load other documents or take input.
const REFUSED_TAGS = new Set(['script', 'style', 'iframe', 'object', 'embed', 'link', 'meta', 'base', 'form', 'input',
  'textarea', 'button', 'select', 'frame', 'frameset', 'audio', 'video', 'svg', 'math']);

export const isSafeTag = (tag) => isTagName(tag) && !REFUSED_TAGS.has(tag);
export const isClassName = (name) => typeof name === 'string' && /^[\w-]+$/.test(name);
export const isElementName = (name) => typeof name === 'string' && /^[A-Za-z_][\w-]*$/.test(name);
export const isVariableName = (name) => typeof name === 'string' && /^--[\w-]+$/.test(name);
export const isStyleName = (name) => typeof name === 'string' && /^(--?)?[A-Za-z][\w-]*$/.test(name);

// Attribute names: the plain form, never an event handler nor a document of its
// own; style and class have their own operations and checks.
export function isSafeAttributeName(name) {
  if (!isAttributeName(name)) return false;
  const n = name.toLowerCase();
  return !n.startsWith('on') && n !== 'srcdoc' && n !== 'style' && n !== 'class';
}

// What a browser reads past: control characters and blanks anywhere in an address.
// eslint-disable-next-line no-control-regex
const squeeze = (s) => String(s ?? '').replace(/[\x00-\x20\x7f\s]+/g, '').toLowerCase();
const OUTSIDE = /^(javascript:|vbscript:|data:|https?:|\/\/)/;
const isOutside = (address) => {
  const s = squeeze(address).replace(/\\/g, '/');
  return OUTSIDE.test(s);
};

// CSS as the browser reads it: comments gone, escapes resolved.
export function resolveCss(text) {
  return String(text ?? '')
    .replace(/\/\*[\s\S]*?(\*\/|$)/g, ' ')
    .replace(/\\([0-9a-fA-F]{1,6})[ \t\n\r\f]?/g, (_, hex) => {
      const code = parseInt(hex, 16);
      return code > 0 && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff) ? String.fromCodePoint(code) : '\ufffd';
    })
    .replace(/\\\r?\n/g, '')
    .replace(/\\(.)/g, '$1');
}

// The arguments of every url(...) in a resolved text.
function urlArguments(text) {
  const out = [];
  const re = /url\(\s*(?:"([^"]*)"|'([^']*)'|([^)]*))/gi;
  for (const m of text.matchAll(re)) out.push((m[1] ?? m[2] ?? m[3] ?? '').trim());
  return out;
}

// An address inside the layout folder: relative, no scheme, not climbing out.
function isFolderPath(address) {
  const s = squeeze(address).replace(/\\/g, '/');
  if (!s) return true;
  if (s.startsWith('/') || /^[a-z][a-z0-9+.-]*:/.test(s)) return false;
  return !s.split(/[/?#]/).includes('..');
}

// A CSS text (scene CSS or one declaration's value) that loads nothing from outside
// and runs nothing.
export function isSafeCss(text) {
  const css = resolveCss(text);
  const blind = squeeze(css);
  if (blind.includes('@import') || blind.includes('image-set(') || blind.includes('expression(')
    || blind.includes('javascript:') || blind.includes('vbscript:') || /<\/?style/.test(blind)) return false;
  return urlArguments(css).every(isFolderPath);
}

export const isSafeStyleValue = (value) => typeof value === 'string' && value.trim() !== ''
  && !/[{};<]/.test(value) && !/[{};<]/.test(resolveCss(value)) && isSafeCss(value);

export function isSafeAttributeValue(value) {
  const v = String(value ?? '');
  if (isOutside(v)) return false;
  // The address an srcset-like list or a CSS value in the attribute holds.
  const resolved = resolveCss(v);
  if (urlArguments(resolved).some((u) => isOutside(u) || !isFolderPath(u))) return false;
  return !v.split(',').some((part) => isOutside(part));
}

// One style declaration, as a set_style operation or an element's style entry.
export const isSafeStyle = (name, value) => isStyleName(name) && isSafeStyleValue(value);
export const isSafeAttribute = (name, value) => isSafeAttributeName(name) && isSafeAttributeValue(value);
