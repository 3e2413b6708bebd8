// Styled text: inline formatting of a text element, and the cleaning of
// markup before it is shown in the designer's own page.
import { newId } from './project.js';
import { writableAttrName, writableTagName } from './html.js';

const INLINE = new Set(['b', 'strong', 'i', 'em', 'u', 's', 'span', 'br', 'sup', 'sub', 'small', 'mark', 'font']);
const NOT_RICH = new Set(['img', 'template', 'video', 'iframe', 'script', 'style']);
const REMOVED = ['script', 'iframe', 'frame', 'frameset', 'object', 'embed', 'applet', 'link', 'meta', 'base', 'form', 'input',
  'button', 'textarea', 'select', 'style', 'template', 'noscript', 'svg', 'math'];
const URL_ATTRS = new Set(['href', 'src', 'srcset', 'action', 'formaction', 'xlink:href', 'poster', 'background', 'data', 'ping']);

// A scheme that runs or carries code, looked at the way a browser reads it:
// control characters and blanks left out, letters in any case.
// eslint-disable-next-line no-control-regex
export const unsafeUrl = (value) => /^(javascript|data|vbscript):/i.test(String(value ?? '').replace(/[\x00-\x20\x7f]+/g, ''));

function clean(root) {
  for (const el of [...root.querySelectorAll(REMOVED.join(','))]) el.remove();
  for (const el of root.querySelectorAll('*')) {
    for (const a of [...el.attributes]) {
      const name = a.name.toLowerCase();
      if (name.startsWith('on') || (URL_ATTRS.has(name) && unsafeUrl(a.value))) el.removeAttribute(a.name);
    }
  }
}

// The markup cleaned of what could run; parsed in a template, which runs nothing.
export function safeHtml(html) {
  const t = document.createElement('template');
  t.innerHTML = String(html ?? '');
  clean(t.content);
  return t.innerHTML;
}

export function isRichCandidate(node) {
  if (!node || typeof node.tag !== 'string' || node.tag.startsWith('lu-') || NOT_RICH.has(node.tag)) return false;
  const ok = (kids) => (kids || []).every((c) => typeof c.text === 'string' || (typeof c.tag === 'string' && INLINE.has(c.tag) && ok(c.children)));
  return ok(node.children);
}

const esc = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const escAttr = (s) => String(s).replace(/&/g, '&amp;').replace(/"/g, '&quot;');

// The element's content as HTML for the dialog.
export function richHtml(node) {
  const write = (n) => {
    if (typeof n.text === 'string') return esc(n.text);
    if (typeof n.tag !== 'string' || !writableTagName(n.tag)) return '';
    let s = `<${n.tag}`;
    if (n.classes && n.classes.length) s += ` class="${escAttr(n.classes.join(' '))}"`;
    const style = Object.entries(n.style || {}).filter(([, v]) => v).map(([k, v]) => `${k}: ${v};`).join(' ');
    if (style) s += ` style="${escAttr(style)}"`;
    for (const [k, v] of Object.entries(n.attrs || {})) if (writableAttrName(k)) s += v === '' ? ` ${k}` : ` ${k}="${escAttr(v)}"`;
    s += '>';
    if (n.tag === 'br') return s;
    return s + (n.children || []).map(write).join('') + `</${n.tag}>`;
  };
  return (node.children || []).map(write).join('');
}

function styleOf(text) {
  const out = {};
  for (const part of String(text || '').split(';')) {
    const i = part.indexOf(':');
    if (i > 0) out[part.slice(0, i).trim().toLowerCase()] = part.slice(i + 1).trim();
  }
  return out;
}

// The dialog's HTML as nodes: what safeHtml removes goes, other attributes stay.
export function nodesFromRich(html) {
  const t = document.createElement('template');
  t.innerHTML = String(html ?? '');
  clean(t.content);
  const read = (list) => {
    const out = [];
    for (const c of list) {
      if (c.nodeType === 3) { if (c.data) out.push({ id: newId(), text: c.data }); continue; }
      if (c.nodeType !== 1) continue;
      let tag = c.localName;
      const style = styleOf(c.getAttribute('style'));
      const attrs = {};
      for (const a of c.attributes) {
        if (['id', 'class', 'style'].includes(a.name) || !writableAttrName(a.name)) continue;
        if (tag === 'font' && ['color', 'face', 'size'].includes(a.name)) continue;
        attrs[a.name] = a.value;
      }
      if (tag === 'font') {
        tag = 'span';
        if (c.getAttribute('color')) style.color = c.getAttribute('color');
      }
      const classes = [...c.classList];
      const children = read(c.childNodes);
      if (tag === 'span' && !classes.length && !Object.keys(style).length && !Object.keys(attrs).length) { out.push(...children); continue; }
      if (!writableTagName(tag)) { out.push(...children); continue; }
      out.push({ id: newId(), tag, classes, style, attrs, children });
    }
    return out;
  };
  return read(t.content.childNodes);
}
