// A scene written as the HTML layout the channel shows, and an HTML layout
// read back into a scene. Both keep what they do not understand.
import {
  VOID, RAW_TEXT, PHRASING, POSITION_PROPS, escapeText, escapeAttr, writableAttrName, writableTagName,
} from './html.js';
import { resolveRelative, relativeUrl } from './resolve.js';
import { parseStyle, dedent, joinHoldSize } from './nodes.js';
import { newId } from './project.js';
import { inlineSceneCss } from './css.js';
import { animationCss, namedCss } from './animations.js';
import { keyframesCss, cssAnimationsToTracks } from './keyframes.js';

export { resolveRelative, relativeUrl, joinHoldSize };

export const GENERATOR = 'Lumora Native Designer';
export const MAX_DEPTH = 8;

const isElement = (n) => n && typeof n.tag === 'string';
const isInstance = (n) => n && typeof n.component === 'string';
const clone = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));
const compOf = (components, name) => {
  if (!components || typeof name !== 'string') return null;
  const c = components instanceof Map ? components.get(name) : (Object.hasOwn(components, name) ? components[name] : null);
  return c && (c.doc || c);
};

// ------------------------------------------------------------ writing

function attrText(name, value) {
  if (value === false || value === null || value === undefined) return '';
  if (!writableAttrName(name)) return '';
  if (value === '' || value === true) return ` ${name}`;
  return ` ${name}="${escapeAttr(value)}"`;
}

const styleText = (style) => Object.entries(style || {})
  .filter(([k, v]) => k && v !== '' && v !== null && v !== undefined)
  .map(([k, v]) => `${k}: ${v};`).join(' ');

function startTag(node, design) {
  let s = `<${node.tag}`;
  if (node.name) s += attrText('id', node.name);
  if (node.classes && node.classes.length) s += attrText('class', node.classes.join(' '));
  const st = styleText(node.style);
  if (st) s += attrText('style', st);
  for (const [k, v] of Object.entries(node.attrs || {})) {
    if (k === 'id' || k === 'class' || k === 'style') continue;
    s += attrText(k, v);
  }
  if (hasTracks(node.anim)) s += attrText('data-kf', node.id);
  if (hasTracks(node.anim, 'on-change')) s += ' data-kf-change';
  if (design) {
    s += attrText('data-dz-id', node._dzOf || node.id);
    if (node._dzIn) s += ' data-dz-in="1"';
    if (node.dz && node.dz.hidden) s += ' data-dz-hidden';
  }
  return s + '>';
}

function hasTracks(anim, kind) {
  if (!anim || typeof anim !== 'object') return false;
  const kinds = kind ? [kind] : Object.keys(anim).filter((k) => k === 'in' || k === 'out' || k.startsWith('on-'));
  return kinds.some((k) => Array.isArray(anim[k]) && anim[k].some((t) => t && Array.isArray(t.keys) && t.keys.length));
}

function isInline(node) {
  const kids = node.children || [];
  if (kids.some((c) => typeof c.text === 'string')) return true;
  if (kids.length && kids.every((c) => isElement(c) && PHRASING.has(c.tag))) return true;
  const ws = node.style && node.style['white-space'];
  return ws === 'pre' || ws === 'pre-wrap' || ws === 'break-spaces';
}

class Writer {
  constructor(options) {
    this.components = options.components || {};
    this.design = !!options.design;
  }

  // One node as text; `indent` null writes it inline.
  node(n, indent, depth = 0, copy = false) {
    const pad = indent ?? '';
    if (!n || typeof n !== 'object') return '';
    if (typeof n.text === 'string' && !isElement(n)) return pad + escapeText(n.text);
    if (typeof n.comment === 'string') return `${pad}<!--${n.comment}-->`;
    if (isInstance(n)) {
      const el = depth < MAX_DEPTH ? expandInstance(n, this.components, this.design) : null;
      if (!el) return `${pad}<!-- component "${String(n.component).replace(/--/g, '- -')}" is missing -->`;
      return this.node(el, indent, depth + 1);
    }
    if (!isElement(n) || !writableTagName(n.tag)) return '';
    if (!copy && n.attrs && n.attrs['data-hold-size'] !== undefined && n.attrs['data-hold-size'] !== false) {
      return pad + this.holdBox(n, depth);
    }
    const open = startTag(n, this.design);
    if (VOID.has(n.tag)) return pad + open;
    const kids = n.children || [];
    const close = `</${n.tag}>`;
    if (RAW_TEXT.has(n.tag)) {
      return pad + open + kids.map((c) => (typeof c.text === 'string' ? c.text : this.node(c, null, depth))).join('') + close;
    }
    if (!kids.length) return pad + open + close;
    if (indent === null || isInline(n)) {
      return pad + open + kids.map((c) => this.node(c, null, depth)).join('') + close;
    }
    const inner = kids.map((c) => this.node(c, pad + '  ', depth)).filter((l) => l !== '');
    return [pad + open, ...inner, pad + close].join('\n');
  }

  holdBox(n, depth) {
    const box = {};
    const rest = {};
    for (const [k, v] of Object.entries(n.style || {})) (isPlacing(k) ? box : rest)[k] = v;
    const block = BLOCK_TAGS.has(n.tag);
    const boxStyle = { display: block ? 'block' : 'inline-block' };
    if (!box.position) boxStyle.position = 'relative';
    Object.assign(boxStyle, box);
    const sized = !!(box.width || box.height);
    const fill = sized ? { height: '100%', 'box-sizing': 'border-box' } : {};
    const attrs = { ...(n.attrs || {}) };
    delete attrs['data-hold-size'];
    const boxAttrs = { class: 'lu-hold' };
    for (const k of ['data-show', 'data-hide']) if (k in attrs) { boxAttrs[k] = attrs[k]; delete attrs[k]; }
    let open = `<${block ? 'div' : 'span'}`;
    open += attrText('class', 'lu-hold') + attrText('style', styleText(boxStyle));
    for (const k of ['data-show', 'data-hide']) if (k in boxAttrs) open += attrText(k, boxAttrs[k]);
    if (this.design) {
      open += attrText('data-dz-id', n._dzOf || n.id);
      if (n._dzIn) open += ' data-dz-in="1"';
      if (n.dz && n.dz.hidden) open += ' data-dz-hidden';
    }
    open += '>';
    const sizerAttrs = {};
    for (const [k, v] of Object.entries(attrs)) {
      if (!/^data-(in|out|on-)/.test(k)) sizerAttrs[k] = v;
    }
    sizerAttrs['aria-hidden'] = 'true';
    sizerAttrs['data-lu-sizer'] = '';
    const sizer = {
      ...n, name: undefined, anim: undefined, attrs: sizerAttrs,
      style: { ...rest, position: 'static', visibility: 'hidden', ...(sized ? { width: '100%', ...fill } : {}) },
    };
    const moving = {
      ...n, attrs, style: { ...rest, position: 'absolute', left: '0', top: '0', width: '100%', ...fill },
    };
    return open + this.node(sizer, null, depth, true) + this.node(moving, null, depth, true) + `</${block ? 'div' : 'span'}>`;
  }
}

const BLOCK_TAGS = new Set(['div', 'p', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'section', 'article', 'header', 'footer',
  'ul', 'ol', 'li', 'figure', 'main', 'nav', 'aside']);
const PLACING = new Set(['position', 'left', 'top', 'right', 'bottom', 'inset', 'z-index', 'translate', 'rotate', 'scale',
  'order', 'align-self', 'justify-self', 'width', 'height', 'min-width', 'min-height']);
const isPlacing = (k) => PLACING.has(k) || k === 'margin' || k.startsWith('margin-') || k === 'flex' || k.startsWith('flex-')
  || /^grid-(area|row|column)(-start|-end)?$/.test(k);

// The element an instance stands for.
export function expandInstance(instance, components, design) {
  const comp = compOf(components, instance && instance.component);
  if (!comp || !isElement(comp.root)) return null;
  const root = clone(comp.root);
  const classes = [...(root.classes || [])];
  for (const c of instance.classes || []) if (!classes.includes(c)) classes.push(c);
  const el = {
    ...root,
    name: instance.name || undefined,
    classes,
    style: { ...(root.style || {}), ...(instance.style || {}) },
    attrs: { ...(root.attrs || {}), ...(instance.attrs || {}), 'data-component': comp.name ?? instance.component },
    children: root.children || [],
  };
  if (instance.dz) el.dz = instance.dz;
  if (design) el._dzOf = instance.id;
  const overrides = instance.overrides || {};
  const walk = (nodes) => {
    for (const n of nodes) {
      if (!isElement(n) && !isInstance(n)) continue;
      if (design) { n._dzOf = instance.id; n._dzIn = true; }
      if (n.name) {
        const o = Object.hasOwn(overrides, n.name) ? overrides[n.name] : null;
        if (o && isElement(n)) {
          if (typeof o.text === 'string') n.children = o.text ? [{ id: newId(), text: o.text }] : [];
          if (o.style) n.style = { ...(n.style || {}), ...o.style };
          if (o.attrs) n.attrs = { ...(n.attrs || {}), ...o.attrs };
        }
        n.attrs = { ...(n.attrs || {}), 'data-part': n.name };
        if (instance.name) n.name = `${instance.name}_${n.name}`;
      }
      if (isElement(n)) walk(n.children || []);
    }
  };
  walk(el.children);
  return el;
}

function walkUse(nodes, components, visit, depth = 0) {
  for (const n of nodes || []) {
    if (isInstance(n)) {
      visit(n, depth);
      const c = compOf(components, n.component);
      if (c && isElement(c.root) && depth < MAX_DEPTH) walkUse([c.root], components, visit, depth + 1);
    } else if (isElement(n)) {
      visit(n, depth);
      walkUse(n.children, components, visit, depth);
    }
  }
}

// Component names in order of first use, through instances also inside components.
export function usedComponents(nodes, components) {
  const used = [];
  walkUse(nodes, components, (n) => { if (isInstance(n) && !used.includes(n.component)) used.push(n.component); });
  return used;
}

// The in and out presets and the named effects ([name key, effect]) the nodes use.
export function usedAnimations(nodes, components) {
  const used = { in: [], out: [], named: [] };
  const add = (list, v) => { if (v && !list.includes(v)) list.push(v); };
  const fromAttrs = (attrs) => {
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === 'data-in') add(used.in, v);
      else if (k === 'data-out') add(used.out, v);
      else if (k.startsWith('data-on-') && typeof v === 'string' && v
        && !used.named.some(([a, b]) => a === k.slice(8) && b === v)) used.named.push([k.slice(8), v]);
    }
  };
  walkUse(nodes, components, (n) => {
    fromAttrs(n.attrs);
    for (const o of Object.values((isInstance(n) && n.overrides) || {})) fromAttrs(o && o.attrs);
  });
  return used;
}

// The elements with keyframe tracks: {key (their id), anim, row (inside a list row's template)}.
export function trackedElements(nodes, components) {
  const out = [];
  const seen = new Set();
  const walk = (list, row, depth) => {
    for (const n of list || []) {
      if (isInstance(n)) {
        const c = compOf(components, n.component);
        if (c && isElement(c.root) && depth < MAX_DEPTH) walk([c.root], row, depth + 1);
      } else if (isElement(n)) {
        if (hasTracks(n.anim) && !seen.has(n.id)) {
          seen.add(n.id);
          out.push({ key: n.id, anim: n.anim, row });
        }
        walk(n.children, row || n.tag === 'template', depth);
      }
    }
  };
  walk(nodes, false, 0);
  return out;
}

// A component as a one-element scene for the canvas.
export function componentScene(component) {
  const name = component.name || 'Component';
  return {
    format: 'lumora-designer-scene', version: 1, name, output: `${name}.html`, title: name, lang: 'en',
    stylesheets: null, head: [], htmlAttrs: { lang: 'en' }, bodyAttrs: {}, css: component.css || '',
    body: component.root ? [clone(component.root)] : [], sample: clone(component.sample) || { local: {} },
  };
}

function componentCss(scene, components) {
  const parts = [];
  for (const name of usedComponents(scene.body, components)) {
    const c = compOf(components, name);
    const css = c && typeof c.css === 'string' ? c.css.trim() : '';
    if (css) parts.push(`/* ${name} */\n${css}`);
  }
  return parts.join('\n\n');
}

function defaultAnimationCss(scene, components) {
  const used = usedAnimations(scene.body, components);
  return [animationCss(used), keyframesCss(trackedElements(scene.body, components)), namedCss(used.named)].filter(Boolean).join('\n');
}

// The layout's text.
export function generateHtml(scene, options = {}) {
  const project = options.project || {};
  const design = !!options.design;
  const w = new Writer(options);
  const lines = ['<!doctype html>'];
  const htmlAttrs = { ...(scene.htmlAttrs || {}) };
  delete htmlAttrs.class;
  if (scene.lang) htmlAttrs.lang = scene.lang;
  else delete htmlAttrs.lang;
  let html = '<html';
  if (scene.htmlClasses && scene.htmlClasses.length) html += attrText('class', scene.htmlClasses.join(' '));
  for (const [k, v] of Object.entries(htmlAttrs)) html += attrText(k, v);
  lines.push(html + '>');
  lines.push('<head>', '<meta charset="utf-8">');
  if (design && options.policy) lines.push(`<meta http-equiv="Content-Security-Policy" content="${escapeAttr(options.policy)}">`);
  if (options.base) lines.push(`<base href="${escapeAttr(options.base)}">`);
  lines.push(`<meta name="generator" content="${GENERATOR}">`);
  if (project.width && project.height) lines.push(`<meta name="lumora-size" content="${escapeAttr(`${project.width}x${project.height}`)}">`);
  lines.push(`<title>${escapeText(scene.title || scene.name || '')}</title>`);
  if (!design && options.sceneFile) {
    const file = String(options.sceneFile).replace(/--/g, '- -');
    lines.push(`<!-- ${GENERATOR}: made from ${file}. Edit it there; saving the scene writes this file again. -->`);
  }
  lines.push('<script src="/lumora/layout.js"></script>');
  const sheets = Array.isArray(scene.stylesheets) ? scene.stylesheets : ['@project'];
  for (const s of sheets) {
    if (s === '@project') {
      if (!project.stylesheet) continue;
      if ((design || options.inlineStylesheet) && typeof options.stylesheetText === 'string') {
        lines.push(`<style data-dz-shared>\n${options.stylesheetText.replace(/<\/style/gi, '<\\/style')}\n</style>`);
      } else {
        lines.push(`<link rel="stylesheet" href="${escapeAttr(relativeUrl(scene.output || '', project.stylesheet))}">`);
      }
    } else if (typeof s === 'string') {
      lines.push(`<link rel="stylesheet" href="${escapeAttr(s)}">`);
    }
  }
  for (const h of scene.head || []) if (typeof h === 'string') lines.push(h);
  const comp = componentCss(scene, w.components);
  if (comp) lines.push(`<style data-designer="components">\n${comp}\n</style>`);
  const anim = (options.animationCss || defaultAnimationCss)(scene, w.components);
  if (anim) lines.push(`<style data-designer="animations">\n${anim}\n</style>`);
  const css = typeof scene.css === 'string' ? scene.css.trim() : '';
  if (css) lines.push('<style>', css.split('\n').map((l) => (l.trim() ? '  ' + l : l)).join('\n'), '</style>');
  if (design && options.designStyle) lines.push(options.designStyle);
  lines.push('</head>');
  let body = '<body';
  for (const [k, v] of Object.entries(scene.bodyAttrs || {})) body += attrText(k, v);
  lines.push(body + '>');
  for (const n of scene.body || []) {
    const t = w.node(n, '  ');
    if (t !== '') lines.push(t);
  }
  lines.push('</body>', '</html>');
  return lines.join('\n') + '\n';
}

// ------------------------------------------------------------ reading

const SCHEME = /^[a-zA-Z][a-zA-Z0-9+.-]*:/;

class Reader {
  constructor(opts, brings) {
    this.components = opts.components || {};
    this.created = [];
    this.left = [];
    this.brings = brings;
  }

  attrsOf(el, where) {
    const out = {};
    for (const a of el.attributes) {
      const k = a.name;
      if (k === 'id' || k === 'class' || k === 'style' || k.startsWith('data-dz-')) continue;
      if (!writableAttrName(k)) { this.left.push(`the attribute ${JSON.stringify(k)} of <${where}>`); continue; }
      out[k] = a.value;
    }
    return out;
  }

  nodes(list, depth) {
    const kids = [...list];
    const keepTexts = kids.some((c) => c.nodeType === 3 && c.data.trim() !== '');
    const out = [];
    for (const c of kids) {
      if (c.nodeType === 3) {
        if (keepTexts) out.push({ id: newId(), text: c.data });
      } else if (c.nodeType === 8) {
        out.push({ id: newId(), comment: c.data });
      } else if (c.nodeType === 1) {
        const n = this.element(c, depth);
        if (n) out.push(n);
      }
    }
    return out;
  }

  element(el, depth, plain = false) {
    const tag = el.localName.toLowerCase();
    if (!writableTagName(tag)) { this.left.push(`the element <${tag}>`); return null; }
    if (!plain && el.hasAttribute('data-component') && depth < MAX_DEPTH) return this.instance(el, depth);
    const node = { id: newId(), tag };
    if (el.id) node.name = el.id;
    node.classes = [...el.classList];
    node.style = parseStyle(el.getAttribute('style') || '');
    node.attrs = this.attrsOf(el, tag);
    if (plain) delete node.attrs['data-component'];
    if (RAW_TEXT.has(tag)) {
      const t = el.textContent;
      node.children = t ? [{ id: newId(), text: t }] : [];
    } else if (tag === 'template') {
      node.children = this.nodes(el.content.childNodes, depth);
    } else {
      node.children = this.nodes(el.childNodes, depth);
    }
    return node;
  }

  instance(el, depth) {
    const compName = el.getAttribute('data-component');
    const read = this.element(el, depth + 1, true);
    const instName = read.name || '';
    const parts = new Map();
    const strip = (nodes) => {
      for (const n of nodes) {
        if (!isElement(n) && !isInstance(n)) continue;
        if (instName && n.name && n.name.startsWith(instName + '_')) n.name = n.name.slice(instName.length + 1);
        const part = n.attrs && n.attrs['data-part'];
        if (part !== undefined) {
          if (!n.name) n.name = part;
          delete n.attrs['data-part'];
        }
        if (n.name && isElement(n)) parts.set(n.name, n);
        if (isElement(n)) strip(n.children || []);
      }
    };
    strip(read.children);
    let comp = compOf(this.components, compName);
    const madeHere = !comp;
    const inst = { id: newId(), component: compName };
    if (instName) inst.name = instName;
    if (!comp) {
      const root = clone(read);
      delete root.name;
      delete root.attrs['data-context'];
      for (const p of POSITION_PROPS) delete root.style[p];
      comp = { format: 'lumora-designer-component', version: 1, name: compName, description: '', css: '', root, sample: { local: {} } };
      if (this.components instanceof Map) this.components.set(compName, comp);
      else this.components[compName] = comp;
      this.created.push(comp);
    }
    const root = comp.root || { classes: [], style: {}, attrs: {} };
    const classes = (read.classes || []).filter((c) => !(root.classes || []).includes(c));
    if (classes.length) inst.classes = classes;
    const style = diff(read.style, root.style);
    if (Object.keys(style).length) inst.style = style;
    const attrs = diff(read.attrs, root.attrs);
    if (Object.keys(attrs).length) inst.attrs = attrs;
    // A later instance of a component made from an earlier one keeps its own texts.
    if (!madeHere) {
      const overrides = {};
      const compParts = new Map();
      const collect = (nodes) => {
        for (const n of nodes || []) if (isElement(n)) { if (n.name) compParts.set(n.name, n); collect(n.children); }
      };
      collect(root.children);
      for (const [name, n] of parts) {
        const c = compParts.get(name);
        if (!c) continue;
        const o = {};
        const a = soleText(n);
        const b = soleText(c);
        if (a !== null && a !== b) o.text = a;
        const s = diff(n.style, c.style);
        if (Object.keys(s).length) o.style = s;
        const at = diff(n.attrs, c.attrs);
        if (Object.keys(at).length) o.attrs = at;
        if (Object.keys(o).length) overrides[name] = o;
      }
      if (Object.keys(overrides).length) inst.overrides = overrides;
    }
    return inst;
  }
}

function soleText(n) {
  const kids = n.children || [];
  if (!kids.length) return '';
  if (kids.every((k) => typeof k.text === 'string')) return kids.map((k) => k.text).join('');
  return null;
}

function diff(a = {}, b = {}) {
  const out = {};
  for (const [k, v] of Object.entries(a || {})) if (!b || b[k] !== v) out[k] = v;
  return out;
}

// A layout of the folder read into a scene.
export function importHtml(text, opts = {}) {
  const doc = new DOMParser().parseFromString(String(text ?? '').replace(/\r\n?/g, '\n'), 'text/html');
  const components = opts.components || {};
  const projectComponents = components instanceof Map ? [...components.keys()] : Object.keys(components);
  const brings = [...doc.querySelectorAll('[data-component]')].some((e) => !compOf(components, e.getAttribute('data-component')));
  const r = new Reader({ ...opts, components }, brings);
  const name = opts.name || 'Untitled';
  const output = opts.output || `${name}.html`;
  const htmlEl = doc.documentElement;
  const htmlAttrs = r.attrsOf(htmlEl, 'html');
  const scene = {
    format: 'lumora-designer-scene', version: 1, name, output,
    title: doc.title || name,
    lang: htmlEl.getAttribute('lang') || '',
    stylesheets: [], head: [], htmlAttrs,
  };
  if (htmlEl.classList.length) scene.htmlClasses = [...htmlEl.classList];
  const bodyAttrs = {};
  for (const a of doc.body ? doc.body.attributes : []) {
    if (a.name.startsWith('data-dz-')) continue;
    if (!writableAttrName(a.name)) { r.left.push(`the attribute ${JSON.stringify(a.name)} of <body>`); continue; }
    bodyAttrs[a.name] = a.value;
  }
  scene.bodyAttrs = bodyAttrs;
  let compCss = '';
  const styles = [];
  for (const n of [...doc.head.childNodes]) {
    if (n.nodeType === 8) {
      if (!n.data.includes(GENERATOR)) scene.head.push(`<!--${n.data}-->`);
      continue;
    }
    if (n.nodeType !== 1) continue;
    const tag = n.localName;
    const metaName = tag === 'meta' ? (n.getAttribute('name') || '').toLowerCase() : '';
    if (tag === 'title' || (tag === 'meta' && (n.hasAttribute('charset') || metaName === 'generator' || metaName === 'lumora-size'))) continue;
    if (tag === 'script' && /\/lumora\/layout\.js$/.test(n.getAttribute('src') || '')) continue;
    if (tag === 'link' && /(^|\s)stylesheet(\s|$)/i.test(n.getAttribute('rel') || '') && n.hasAttribute('href')) {
      scene.stylesheets.push(n.getAttribute('href'));
      continue;
    }
    if (tag === 'style') {
      const kind = n.getAttribute('data-designer');
      if (kind === 'components') compCss = n.textContent;
      else if (kind === 'animations') { /* made again from the attributes */ } else styles.push(n.textContent.replace(/^\n+/, '').replace(/\s+$/, ''));
      continue;
    }
    if (!writableTagName(tag)) { r.left.push(`the element <${tag}>`); continue; }
    const copy = n.cloneNode(true);
    for (const el of [copy, ...copy.querySelectorAll('*')]) {
      for (const a of [...el.attributes]) {
        if (!writableAttrName(a.name)) { r.left.push(`the attribute ${JSON.stringify(a.name)} of <${el.localName}>`); el.removeAttribute(a.name); }
      }
    }
    scene.head.push(copy.outerHTML);
  }
  const project = opts.projectStylesheet ? String(opts.projectStylesheet).toLowerCase() : null;
  scene.stylesheets = scene.stylesheets.map((href) => {
    if (!project || SCHEME.test(href) || href.startsWith('/')) return href;
    const to = resolveRelative(output, href);
    return to !== null && to.toLowerCase() === project ? '@project' : href;
  });
  if (scene.stylesheets.length === 1 && scene.stylesheets[0] === '@project') scene.stylesheets = null;
  const cssParts = [];
  if (brings && compCss.trim()) cssParts.push(dedent(compCss));
  for (const s of styles) cssParts.push(dedent(s));
  scene.css = cssParts.filter((s) => s.trim()).join('\n\n');
  if (scene.css.trim() && opts.inlineCss !== false) {
    const sources = [];
    if (opts.sharedCss) sources.push({ css: opts.sharedCss, kind: 'shared' });
    if (!brings && compCss.trim()) sources.push({ css: compCss, kind: 'components' });
    sources.push({ css: scene.css, kind: 'scene' });
    scene.css = inlineSceneCss(doc, sources, projectComponents);
  }
  scene.body = joinHoldSize(r.nodes(doc.body ? doc.body.childNodes : [], 0));
  if (scene.css.trim() && opts.inlineCss !== false) cssAnimationsToTracks(scene);
  scene.sample = { local: sampleFromBindings(scene.body, components, opts.files || []) };
  return { scene, created: r.created, left: r.left };
}

// ------------------------------------------------------------ sample data

const OPS = ['==', '!=', '<=', '>=', '<', '>'];
function condPath(v) {
  let p = String(v ?? '').trim();
  if (p.startsWith('!')) p = p.slice(1).trim();
  let cut = p.length;
  for (const op of OPS) { const i = p.indexOf(op); if (i >= 0 && i < cut) cut = i; }
  return p.slice(0, cut).trim();
}
const lastSeg = (p) => String(p).split('.').pop().replace(/\[\]$/, '');
const isOuter = (p) => /^(globals|sources)(\.|$)/i.test(p);

function put(ctx, path, value) {
  let p = String(path || '').trim();
  if (!p || isOuter(p) || /^local$/i.test(p)) return;
  let target = ctx;
  if (/^local\./i.test(p)) { target = ctx.top; p = p.slice(6); }
  const segs = p.split('.').filter(Boolean);
  let o = target.obj;
  for (let i = 0; i < segs.length - 1; i++) {
    const s = segs[i].replace(/\[\]$/, '');
    if (!o[s] || typeof o[s] !== 'object') o[s] = {};
    o = Array.isArray(o[s]) ? (o[s][0] ??= {}) : o[s];
  }
  const k = segs[segs.length - 1].replace(/\[\]$/, '');
  const old = o[k];
  if (old !== undefined && old !== null && typeof old === 'object' && !(value && typeof value === 'object')) return;
  if (typeof old === 'string' && typeof value === 'boolean') return;
  o[k] = value;
}

function matchFiles(template, files) {
  const m = /^(.*)\{([^}]+)\}(.*)$/.exec(template);
  if (!m || (!m[1] && !m[3])) return null;
  const [, before, inner, after] = m;
  const ext = /\[(\.[^\]]+)\]$/.exec(inner);
  const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const re = new RegExp('^' + esc(before) + '([^/]+?)' + esc(ext ? ext[1] : '') + esc(after) + '$');
  const out = [];
  for (const f of files) {
    const path = typeof f === 'string' ? f : f.path;
    const hit = re.exec(path || '');
    if (hit) out.push(hit[1]);
    if (out.length >= 12) break;
  }
  return out;
}

// Sample data that makes every binding show something.
export function sampleFromBindings(nodes, components, files = []) {
  const top = { obj: {} };
  top.top = top;
  const walk = (list, ctx, depth) => {
    if (depth > 10) return;
    for (const raw of list || []) {
      let n = raw;
      if (isInstance(raw)) {
        const c = compOf(components, raw.component);
        if (!c || !isElement(c.root)) continue;
        n = { ...c.root, attrs: { ...(c.root.attrs || {}), ...(raw.attrs || {}) } };
      }
      if (!isElement(n)) continue;
      const a = n.attrs || {};
      let here = ctx;
      const context = a['data-context'];
      if (typeof context === 'string' && context.trim()) {
        const p = context.trim();
        if (isOuter(p)) here = { obj: {}, top: ctx.top };
        else if (/^local$/i.test(p)) here = ctx.top;
        else {
          const rel = p.replace(/^local\./i, '');
          const base = /^local\./i.test(p) ? ctx.top : ctx;
          let o = base.obj;
          for (const s of rel.split('.').filter(Boolean)) { if (!o[s] || typeof o[s] !== 'object') o[s] = {}; o = o[s]; }
          here = { obj: o, top: ctx.top };
        }
      }
      if (typeof a['data-bind'] === 'string') {
        const p = condPath(a['data-bind']);
        const t = soleText(n);
        put(here, p, t && t.trim() ? t.trim() : lastSeg(p));
      }
      for (const k of ['data-show', 'data-hide']) if (typeof a[k] === 'string') put(here, condPath(a[k]), true);
      for (const k of ['data-src', 'src']) {
        if (typeof a[k] !== 'string') continue;
        const re = /\{([^}]+)\}/g;
        let m;
        while ((m = re.exec(a[k]))) {
          const path = m[1].replace(/\[\.[^\]]+\]$/, '');
          const found = matchFiles(a[k], files);
          put(here, path, found && found.length ? found[0] : lastSeg(path));
        }
      }
      for (const [k, v] of Object.entries(a)) {
        if (k.startsWith('data-set-') || k.startsWith('data-var-')) put(here, condPath(v), '');
        else if (k === 'data-name-first' || k === 'data-name-last') put(here, condPath(v), lastSeg(condPath(v)));
        else if (k.startsWith('data-class-')) {
          const q = /(==|!=)\s*(['"])(.*?)\2/.exec(String(v));
          put(here, condPath(v), q ? q[3] : false);
        }
      }
      const items = a.items;
      if ((n.tag === 'lu-items' || n.tag === 'lu-ticker') && typeof items === 'string' && items.trim()) {
        const tpl = (n.children || []).find((c) => isElement(c) && c.tag === 'template');
        if (!tpl && n.tag === 'lu-ticker') {
          put(here, items.trim(), ['The first news of the ticker', 'A second, longer one, to see how it runs', 'The third']);
        } else if (tpl) {
          const row = { obj: {}, top: ctx.top };
          walk(tpl.children, row, depth + 1);
          const rows = [];
          for (let i = 1; i <= 4; i++) {
            const r = {};
            for (const [k, v] of Object.entries(row.obj)) {
              if (typeof v !== 'string') r[k] = v;
              else if (/^(nation|flag|country|code|nat)/i.test(k)) r[k] = v;
              else if (/^(pos|rank|place|pl|no|nr)$/i.test(k)) r[k] = String(i);
              else r[k] = `${v} ${i}`;
            }
            rows.push(r);
          }
          put(here, items.trim(), rows);
        }
        continue;
      }
      walk(n.children, here, depth + 1);
    }
  };
  walk(nodes, top, 0);
  return top.obj;
}

// ------------------------------------------------------------ scene page

const fetchText = async (url) => {
  const r = await fetch(url, { cache: 'no-store' });
  if (r.status === 404) return null;
  if (!r.ok) throw new Error(`${decodeURIComponent(new URL(url, location.href).pathname)}: ${r.status} ${r.statusText}`);
  return r.text();
};

// The generated page of a saved scene, read from the disk.
export async function sceneHtml(sceneHref, between) {
  const sceneUrl = new URL(sceneHref, location.href);
  const at = sceneUrl.pathname.indexOf('/layouts/');
  const folder = at >= 0 ? sceneUrl.pathname.slice(0, at + '/layouts/'.length) : sceneUrl.pathname.replace(/[^/]*$/, '');
  const segs = sceneUrl.pathname.split('/');
  const channel = segs[2] ? decodeURIComponent(segs[2]) : 'main';
  const fileUrl = (p) => folder + p.split('/').map(encodeURIComponent).join('/');
  const listing = fetch(`/api/channels/${encodeURIComponent(channel)}/lumora/layouts?files=1`, { cache: 'no-store' })
    .then((r) => (r.ok ? r.json() : { files: [] })).catch(() => ({ files: [] }));
  const [sceneText, projectText, list] = await Promise.all([
    fetchText(sceneUrl.href), fetchText(fileUrl('designer/project.json')).catch(() => null), listing,
  ]);
  let scene = null;
  try { scene = sceneText ? JSON.parse(sceneText) : null; } catch { scene = null; }
  if (!scene || scene.format !== 'lumora-designer-scene') throw new Error(`${decodeURIComponent(sceneUrl.pathname)} is not a designer scene`);
  let project = null;
  try { project = projectText ? JSON.parse(projectText) : null; } catch { project = null; }
  if (project && project.format !== 'lumora-designer-project') project = null;
  const paths = (list.files || []).map((f) => f.path).filter((p) => /^designer\/components\/[^/]+\.json$/i.test(p));
  const components = {};
  await Promise.all(paths.map(async (p) => {
    try {
      const c = JSON.parse(await fetchText(fileUrl(p)));
      if (c && c.format === 'lumora-designer-component' && typeof c.name === 'string') components[c.name] = c;
    } catch { /* an unreadable component shows as missing */ }
  }));
  if (between) await between();
  let k = 0;
  const ids = (nodes) => {
    for (const n of nodes || []) {
      if (n && typeof n === 'object') {
        if (!n.id) n.id = `s${++k}`;
        if (Array.isArray(n.children)) ids(n.children);
      }
    }
  };
  ids(scene.body);
  return generateHtml(scene, { project: project || {}, components });
}
