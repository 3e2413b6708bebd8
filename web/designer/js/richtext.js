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

// The "Styled text" dialog; OK replaces the element's children in one edit.
// Resolves true when the content changed.
export function editStyledText(node, { edit, classes = [], colourVars = [] } = {}) {
  return new Promise((resolve) => {
    const d = document.createElement('dialog');
    d.className = 'dz-styled';
    const title = document.createElement('h3');
    title.textContent = `Styled text${node.name ? ` - ${node.name}` : ''}`;
    const area = document.createElement('div');
    area.className = 'dz-styled-area';
    area.contentEditable = 'true';
    const before = richHtml(node);
    area.innerHTML = safeHtml(before);
    const bar = document.createElement('div');
    bar.className = 'dz-styled-bar';
    // The part chosen in the text, kept while a button or the colour well has the focus.
    let chosen = null;
    const onSelection = () => {
      const sel = getSelection();
      if (sel.rangeCount && area.contains(sel.anchorNode) && area.contains(sel.focusNode)) chosen = sel.isCollapsed ? null : sel.getRangeAt(0).cloneRange();
    };
    document.addEventListener('selectionchange', onSelection);
    const wrap = (make) => {
      onSelection();
      if (!chosen) return;
      const range = chosen;
      const el = make();
      el.append(range.extractContents());
      range.insertNode(el);
      chosen = null;
    };
    const button = (text, fn) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = text;
      b.onclick = fn;
      // A click keeps the selection in the text.
      b.onmousedown = (e) => e.preventDefault();
      bar.append(b);
      return b;
    };
    for (const [t, tag] of [['B', 'b'], ['I', 'i'], ['U', 'u']]) button(t, () => wrap(() => document.createElement(tag)));
    const colour = document.createElement('input');
    colour.type = 'color';
    colour.onchange = () => wrap(() => { const s = document.createElement('span'); s.style.color = colour.value; return s; });
    bar.append(colour);
    for (const v of colourVars) {
      const b = button(v, () => wrap(() => { const s = document.createElement('span'); s.style.color = `var(${v})`; return s; }));
      b.className = 'dz-styled-var';
      b.title = `The colour ${v} of the shared stylesheet`;
    }
    for (const c of classes) button(`.${c}`, () => wrap(() => { const s = document.createElement('span'); s.className = c; return s; }));
    button('Plain', () => {
      onSelection();
      if (chosen) {
        const text = document.createTextNode(chosen.toString());
        chosen.deleteContents();
        chosen.insertNode(text);
        chosen = null;
      } else area.textContent = area.textContent;
    });
    const ok = document.createElement('button');
    ok.className = 'dz-styled-ok';
    ok.textContent = 'OK';
    const cancel = document.createElement('button');
    cancel.className = 'dz-styled-cancel';
    cancel.textContent = 'Cancel';
    const done = (changed) => { document.removeEventListener('selectionchange', onSelection); d.close(); d.remove(); resolve(changed); };
    ok.onclick = () => {
      const html = area.innerHTML;
      if (html === before || html === safeHtml(before)) { done(false); return; }
      edit(() => { node.children = nodesFromRich(html); });
      done(true);
    };
    cancel.onclick = () => done(false);
    d.addEventListener('keydown', (e) => {
      // The designer's own shortcuts stay out while the dialog is open.
      if ((e.ctrlKey || e.metaKey) && /^[biuzy]$/i.test(e.key)) e.stopPropagation();
      if ((e.ctrlKey || e.metaKey) && e.key === 'Enter') { e.preventDefault(); ok.click(); }
      if (e.key === 'Escape') { e.preventDefault(); done(false); }
    });
    const row = document.createElement('div');
    row.className = 'dz-ask-buttons';
    row.append(ok, cancel);
    d.append(title, bar, area, row);
    document.body.append(d);
    d.showModal();
  });
}
