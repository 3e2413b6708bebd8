// The commands that change the open document: add, remove, duplicate, repeat,
// move in the tree, wrap, components and data fields.
import {
  state, edit, select, status, currentDoc, findNode, walkNodes, selectionIds,
  contextPathOf, relativePath, valueAt, designData, componentsObject,
} from './state.js';
import { newId, renewIds } from './project.js';
import { POSITION_PROPS } from './html.js';
import { expandInstance, sampleFromBindings } from './scenehtml.js';
import { askText } from './dialog.js';

const NOT_CONTAINERS = new Set(['img', 'br', 'hr', 'input', 'source', 'wbr']);
const isElement = (n) => n && typeof n.tag === 'string';
const isInstance = (n) => n && typeof n.component === 'string';
const clone = (v) => JSON.parse(JSON.stringify(v));

// What the canvas knows of the drawn layout; the commands work without it.
export const layout = { displayOf: () => '', rectOf: () => null };
export function setLayoutHooks(hooks) { Object.assign(layout, hooks); }

export function isContainer(node) {
  if (!isElement(node) || NOT_CONTAINERS.has(node.tag)) return false;
  if (node.tag.startsWith('lu-') && node.tag !== 'lu-mask') return false;
  return !(node.children || []).some((c) => typeof c.text === 'string' && !isElement(c) && c.text.trim() !== '');
}

const displayOf = (node) => String(node?.style?.display || layout.displayOf(node?.id) || '');
export const laysOut = (node) => /(^|-)(flex|grid)$/.test(displayOf(node).trim());
const inTemplate = (id) => (findNode(id)?.path || []).some((p) => findNode(p).node.tag === 'template');
const isRoot = (id) => state.open?.kind === 'component' && currentDoc()?.root?.id === id;

function dropPosition(node) {
  for (const k of POSITION_PROPS) if (node.style) delete node.style[k];
}
function dropPlacing(node) {
  dropPosition(node);
  if (node.style) delete node.style.translate;
}

export function namesInUse() {
  const names = new Set();
  walkNodes((n) => { if (n.name) names.add(n.name); });
  return names;
}
export function uniqueName(base, taken = namesInUse()) {
  const b = String(base || 'Element');
  if (!taken.has(b)) { taken.add(b); return b; }
  for (let i = 2; ; i++) if (!taken.has(`${b}${i}`)) { taken.add(`${b}${i}`); return `${b}${i}`; }
}
const wordsOf = (label) => String(label || '').replace(/\W+/g, '') || 'Element';

// Where a new element goes: {list, index, parent}.
function insertPlace(target = state.selection.main) {
  const doc = currentDoc();
  const hit = findNode(target);
  if (hit) {
    if (isContainer(hit.node)) {
      hit.node.children = hit.node.children || [];
      return { list: hit.node.children, index: hit.node.children.length, parent: hit.node };
    }
    return { list: hit.siblings, index: hit.index + 1, parent: hit.parent };
  }
  if (state.open?.kind === 'component') {
    const root = doc.root;
    if (isContainer(root)) { root.children = root.children || []; return { list: root.children, index: root.children.length, parent: root }; }
    return null;
  }
  doc.body = doc.body || [];
  return { list: doc.body, index: doc.body.length, parent: null };
}

function placeNew(node, place, at) {
  if (place.parent && (laysOut(place.parent) || inTemplate(place.parent.id) || place.parent.tag === 'template')) dropPosition(node);
  else if (at) {
    node.style = { ...(node.style || {}), position: 'absolute', left: `${Math.round(at.x)}px`, top: `${Math.round(at.y)}px` };
  }
  place.list.splice(place.index, 0, node);
}

// A catalogue description ({tag, label, attrs, style, children, script, sample}) or a tag name.
export function addElement(type, { at, target } = {}) {
  const desc = typeof type === 'string' ? { tag: type, label: type } : type;
  if (!currentDoc() || !desc?.tag) return null;
  let made = null;
  edit((doc) => {
    const place = insertPlace(target);
    if (!place) return;
    const node = {
      id: newId(), tag: desc.tag, classes: [...(desc.classes || [])], style: { ...(desc.style || {}) },
      attrs: { ...(desc.attrs || {}) }, children: clone(desc.children || []),
    };
    renewIds(node.children);
    if (desc.tag.includes('-') || desc.tag === 'img') node.name = uniqueName(wordsOf(desc.label || desc.tag));
    else if (desc.name) node.name = uniqueName(desc.name);
    if (desc.script && state.open.kind === 'scene') {
      const tag = `<script src="${desc.script}"></script>`;
      doc.head = doc.head || [];
      if (!doc.head.includes(tag)) doc.head.push(tag);
    }
    if (desc.sample && (node.tag === 'lu-items' || node.tag === 'lu-ticker')) {
      doc.sample = doc.sample || { local: {} };
      doc.sample.local = doc.sample.local || {};
      for (const [k, v] of Object.entries(desc.sample)) if (!(k in doc.sample.local)) doc.sample.local[k] = clone(v);
    }
    placeNew(node, place, at);
    made = node;
  });
  if (made) select(made.id);
  return made;
}

export function addInstance(component, { at } = {}) {
  if (!currentDoc()) return null;
  if (state.open.kind === 'component' && (component === state.open.name || containsComponent(component, state.open.name))) {
    status('A component cannot contain itself', 'error');
    return null;
  }
  let made = null;
  edit(() => {
    const place = insertPlace();
    if (!place) return;
    const node = {
      id: newId(), component, name: uniqueName(wordsOf(component)),
      style: { position: 'absolute', left: `${Math.round(at?.x ?? 160)}px`, top: `${Math.round(at?.y ?? 160)}px`, right: 'auto', bottom: 'auto' },
    };
    placeNew(node, place, null);
    made = node;
  });
  if (made) select(made.id);
  return made;
}

function containsComponent(name, wanted, depth = 0) {
  const c = state.components.get(name)?.doc;
  if (!c || depth > 8) return false;
  let found = false;
  walkNodes((n) => { if (isInstance(n) && (n.component === wanted || containsComponent(n.component, wanted, depth + 1))) found = true; }, [c.root]);
  return found;
}

export function removeSelection() {
  const ids = selectionIds().filter((id) => findNode(id));
  if (!ids.length) return false;
  if (ids.length === 1 && isRoot(ids[0])) {
    status('The root of a component stays; delete the component in the project list', 'error');
    return false;
  }
  const gone = ids.filter((id) => !isRoot(id));
  let next = null;
  if (gone.length === 1) {
    const hit = findNode(gone[0]);
    const sib = (i) => hit.siblings.slice(i).find((n) => isElement(n) || isInstance(n));
    const prev = hit.siblings.slice(0, hit.index).reverse().find((n) => isElement(n) || isInstance(n));
    next = sib(hit.index + 1)?.id || prev?.id || hit.parent?.id || null;
  }
  edit(() => {
    for (const id of gone) {
      const hit = findNode(id);
      if (hit) hit.siblings.splice(hit.index, 1);
    }
  });
  select(next);
  return true;
}

// A copy with new ids and names made unique.
function copyOf(node, taken) {
  const copy = clone(node);
  const rename = (n) => {
    if (n.name) n.name = uniqueName(n.name.replace(/\d+$/, '') || n.name, taken);
    for (const c of n.children || []) if (isElement(c) || isInstance(c)) rename(c);
  };
  renewIds([copy]);
  rename(copy);
  return copy;
}

const SIDES = ['left', 'top', 'right', 'bottom'];
const px = (v) => { const m = /^(-?\d+(?:\.\d+)?)px$/.exec(String(v ?? '').trim()); return m ? Number(m[1]) : null; };
const fmt = (n) => String(Math.round(n * 100) / 100);

let lastDuplicate = null;
export function duplicateSelection() {
  const hit = findNode(state.selection.main);
  if (!hit) { status('Select an element first'); return null; }
  if (isRoot(hit.node.id)) { status('The root of a component stays: duplicate what is in it', 'error'); return null; }
  let copy = null;
  let stepped = false;
  edit(() => {
    const h2 = findNode(hit.node.id);
    copy = copyOf(h2.node, namesInUse());
    copy.style = copy.style || {};
    const prev = lastDuplicate && lastDuplicate.copy === h2.node.id ? findNode(lastDuplicate.source)?.node : null;
    if (prev) {
      for (const k of SIDES) {
        const a = px(prev.style?.[k]);
        const b = px(h2.node.style?.[k]);
        if (a !== null && b !== null) copy.style[k] = `${fmt(b + (b - a))}px`;
      }
      stepped = true;
    } else {
      for (const k of ['left', 'top']) {
        const v = px(copy.style[k]);
        if (v !== null) copy.style[k] = `${fmt(v + 20)}px`;
      }
    }
    h2.siblings.splice(h2.index + 1, 0, copy);
  });
  lastDuplicate = { source: hit.node.id, copy: copy.id };
  select(copy.id);
  if (stepped) status('Duplicated with the same step as the last copy (step and repeat)');
  return copy;
}

// The name with its number `from` (as a separate number) replaced by `to`; null without it.
export function renumber(name, from, to) {
  const re = new RegExp(`(^|\\D)${from}(?!\\d)`);
  if (!re.test(name)) return null;
  return name.replace(re, (all, before) => `${before}${to}`);
}
const numberOf = (name) => { const m = /\d+/.exec(String(name || '')); return m ? Number(m[0]) : 0; };

export async function repeatSelection({ count = 3, row = true, gap = 16, component = false, columns = 1, numbered = true } = {}) {
  let hit = findNode(state.selection.main);
  if (!hit || !isElement(hit.node) && !isInstance(hit.node)) { status('Select an element first'); return false; }
  if (isRoot(hit.node.id)) { status('The root of a component stays: repeat what is in it', 'error'); return false; }
  const n = Math.max(2, Math.floor(Number(count) || 0));
  const gapText = typeof gap === 'number' || /^\d+(\.\d+)?$/.test(String(gap)) ? `${gap}px` : String(gap);
  if (component && isElement(hit.node)) {
    const made = await makeComponent(uniqueComponentName(hit.node.name || 'Part'));
    if (!made) return false;
    hit = findNode(state.selection.main);
  }
  let text = '';
  edit(() => {
    const h2 = findNode(hit.node.id);
    const el = h2.node;
    const taken = namesInUse();
    const base = numberOf(el.name);
    const copies = [];
    for (let i = 1; i < n; i++) {
      const c = clone(el);
      renewIds([c]);
      const rename = (x) => {
        if (x.name) {
          const num = numbered ? renumber(x.name, base, base + i) : null;
          x.name = num && !taken.has(num) ? (taken.add(num), num) : uniqueName(x.name.replace(/\d+$/, '') || x.name, taken);
        }
        for (const k of x.children || []) if (isElement(k) || isInstance(k)) rename(k);
      };
      rename(c);
      c.style = c.style || {};
      dropPlacing(c);
      copies.push(c);
    }
    const parent = h2.parent;
    const slots = `: slots ${base + 1} to ${base + n - 1}`;
    if (parent && laysOut(parent)) {
      h2.siblings.splice(h2.index + 1, 0, ...copies);
      text = `${n} in ${parent.name || 'its box'} (it places them)${component ? ', one component' : slots}`;
      return;
    }
    const grid = columns > 1;
    const box = {
      id: newId(), tag: 'div', name: uniqueName(grid ? 'Slots' : row ? 'Row' : 'Column', taken), classes: [], attrs: {},
      style: {}, children: [],
    };
    for (const k of [...POSITION_PROPS, 'translate']) if (el.style?.[k] !== undefined) box.style[k] = el.style[k];
    if (grid) Object.assign(box.style, { display: 'grid', 'grid-template-columns': `repeat(${columns}, max-content)`, 'grid-auto-flow': 'row', gap: gapText });
    else Object.assign(box.style, { display: 'flex', 'flex-direction': row ? 'row' : 'column', gap: gapText });
    dropPlacing(el);
    box.children = [el, ...copies];
    h2.siblings.splice(h2.index, 1, box);
    const how = grid ? `in ${columns} columns, row by row` : row ? 'side by side' : 'one below the other';
    text = `${n} ${how}, ${gapText} apart, in ${box.name}`;
  });
  status(text);
  return true;
}

function uniqueComponentName(base) {
  const b = wordsOf(base);
  if (!state.components.has(b)) return b;
  for (let i = 2; ; i++) if (!state.components.has(`${b}${i}`)) return `${b}${i}`;
}

const contains = (outerId, innerId) => (findNode(innerId)?.path || []).includes(outerId);

// where: "before", "after" or "inside".
export function moveNode(id, targetId, where) {
  const hit = findNode(id);
  let target = findNode(targetId);
  if (!hit || !target || id === targetId || contains(id, targetId)) return false;
  if (state.open?.kind === 'component' && (isRoot(id) || (isRoot(targetId) && where !== 'inside'))) return false;
  if (where === 'inside' && target.node.tag === 'lu-items') {
    const tpl = (target.node.children || []).find((c) => c.tag === 'template' && !('data-separator' in (c.attrs || {})));
    if (tpl) target = findNode(tpl.id);
  }
  if (where === 'inside' && !isContainer(target.node)) return false;
  const newParent = where === 'inside' ? target.node : target.parent;
  const rect = layout.rectOf(id, newParent?.id ?? null);
  edit(() => {
    const from = findNode(id);
    const node = from.node;
    const fromLays = from.parent && laysOut(from.parent);
    from.siblings.splice(from.index, 1);
    const t = findNode(target.node.id);
    if (where === 'inside') (t.node.children = t.node.children || []).push(node);
    else t.siblings.splice(t.index + (where === 'after' ? 1 : 0), 0, node);
    const free = !(newParent && (laysOut(newParent) || newParent.tag === 'template' || newParent.tag === 'lu-items'
      || (newParent.children || []).some((c) => typeof c.text === 'string' && c.text.trim())));
    if (fromLays && free && node.style?.position !== 'absolute' && rect) {
      node.style = { ...(node.style || {}), position: 'absolute', left: `${Math.round(rect.x)}px`, top: `${Math.round(rect.y)}px` };
    }
  });
  return true;
}

// One place among the siblings (Alt + arrows).
export function moveSelection(delta) {
  const hit = findNode(state.selection.main);
  if (!hit || isRoot(hit.node.id)) return false;
  const items = hit.siblings.map((n, i) => [n, i]).filter(([n]) => isElement(n) || isInstance(n));
  const at = items.findIndex(([n]) => n.id === hit.node.id);
  const other = items[at + (delta < 0 ? -1 : 1)];
  if (!other) return false;
  edit(() => {
    const h2 = findNode(hit.node.id);
    h2.siblings.splice(h2.index, 1);
    const to = h2.siblings.indexOf(other[0]);
    h2.siblings.splice(delta < 0 ? to : to + 1, 0, h2.node);
  });
  return true;
}

export function wrapSelection(stack = false) {
  const hit = findNode(state.selection.main);
  if (!hit) { status('Select an element first'); return null; }
  if (isRoot(hit.node.id)) { status('The root of a component stays: wrap what is in it', 'error'); return null; }
  let box = null;
  edit(() => {
    const h2 = findNode(hit.node.id);
    box = { id: newId(), tag: 'div', name: uniqueName(stack ? 'Row' : 'Box'), classes: [], attrs: {}, style: {}, children: [h2.node] };
    for (const k of [...POSITION_PROPS, 'translate']) {
      if (h2.node.style?.[k] !== undefined) { box.style[k] = h2.node.style[k]; delete h2.node.style[k]; }
    }
    if (stack) Object.assign(box.style, { display: 'flex', 'align-items': 'center', gap: '16px' });
    h2.siblings.splice(h2.index, 1, box);
  });
  select(box.id);
  return box;
}

// CSS rules of the scene whose selectors reach only elements inside the new component.
function splitCss(css, inside) {
  const keep = [];
  const moved = [];
  const re = /([^{}]+)\{([^{}]*)\}/g;
  let last = 0;
  let m;
  while ((m = re.exec(css))) {
    const sel = m[1].trim();
    const ids = [...sel.matchAll(/#([\w-]+)/g)].map((x) => x[1]);
    const only = ids.length && !/[.[:]|^[a-z]/i.test(sel.replace(/#[\w-]+/g, '').replace(/[\s>+~,]/g, ''))
      && ids.every((id) => inside.has(id));
    const text = css.slice(last, re.lastIndex);
    last = re.lastIndex;
    if (only) moved.push(`${sel.replace(/#([\w-]+)/g, (all, id) => `[data-part="${id}"]`)} {${m[2]}}`);
    else keep.push(text);
  }
  keep.push(css.slice(last));
  return { keep: keep.join('').trim(), moved: moved.join('\n') };
}

export async function makeComponent(name) {
  const hit = findNode(state.selection.main);
  if (!hit || !isElement(hit.node)) { status('Select an element to make a component of it', 'error'); return null; }
  const compName = String(name ?? '').trim();
  if (!compName) return null;
  if (state.components.has(compName)) { status(`${compName} is taken`, 'error'); return null; }
  let made = null;
  edit((doc) => {
    const h2 = findNode(hit.node.id);
    const el = h2.node;
    const root = clone(el);
    delete root.name;
    root.style = { ...(root.style || {}) };
    for (const k of [...POSITION_PROPS, 'translate']) delete root.style[k];
    root.attrs = { ...(root.attrs || {}) };
    delete root.attrs['data-context'];
    const inside = new Set();
    walkNodes((n) => { if (n.name) inside.add(n.name); }, root.children || []);
    const css = state.open.kind === 'scene' && typeof doc.css === 'string' ? splitCss(doc.css, inside) : { keep: doc.css, moved: '' };
    if (state.open.kind === 'scene') doc.css = css.keep;
    const comp = {
      format: 'lumora-designer-component', version: 1, name: compName, description: '', css: css.moved, root,
      sample: { local: {} },
    };
    try { comp.sample.local = sampleFromBindings([root], componentsObject()) || {}; } catch { /* sample data is a help only */ }
    const instance = { id: newId(), component: compName, name: el.name || uniqueName(compName), style: {} };
    for (const k of [...POSITION_PROPS, 'translate']) if (el.style?.[k] !== undefined) instance.style[k] = el.style[k];
    if (el.attrs?.['data-context']) instance.attrs = { 'data-context': el.attrs['data-context'] };
    state.components.set(compName, { doc: comp, path: null, saved: null, oldPath: null });
    h2.siblings.splice(h2.index, 1, instance);
    made = instance;
  }, { all: true });
  if (made) select(made.id);
  return made;
}

export function detachInstance() {
  const hit = findNode(state.selection.main);
  if (!hit || !isInstance(hit.node)) { status('Select an instance of a component first'); return null; }
  const el = expandInstance(clone(hit.node), componentsObject(), false);
  if (!el) { status(`The component ${hit.node.component} is missing`, 'error'); return null; }
  delete el.attrs['data-component'];
  const strip = (n) => {
    if (n.attrs) delete n.attrs['data-part'];
    for (const c of n.children || []) if (isElement(c)) strip(c);
  };
  strip(el);
  renewIds([el]);
  edit(() => { const h2 = findNode(hit.node.id); h2.siblings.splice(h2.index, 1, el); });
  select(el.id);
  return el;
}

const COLOUR = /^(#[0-9a-f]{3,8}|(rgb|hsl)a?\(.*\)|oklch\(.*\))$/i;
const lastSegment = (path) => (String(path).split('.').filter(Boolean).pop() || '').replace(/\[\]$/, '');
const hasElementChildren = (n) => (n.children || []).some((c) => isElement(c) || isInstance(c));

// A data field dropped on the canvas or a node: {path, kind: "value" | "list" | "object"}.
export async function bindField(field, targetId, at) {
  if (!currentDoc()) return false;
  const target = findNode(targetId)?.node || null;
  const ctxOf = (id) => (id ? contextPathOf(id) : '');
  const unreachable = () => { status(`${field.path} can't be reached from here`, 'error'); return false; };
  if (field.kind === 'list') {
    if (target?.tag === 'lu-items') {
      const parentCtx = ctxOf(findNode(target.id).parent?.id);
      const rel = relativePath(field.path, parentCtx);
      if (rel === null) return unreachable();
      edit(() => { const n = findNode(target.id).node; n.attrs = { ...(n.attrs || {}), items: rel }; });
      status(`${target.name || target.tag} shows ${rel}`);
      return true;
    }
    const into = target && isContainer(target) ? target : null;
    const rel = relativePath(field.path, ctxOf(into?.id));
    if (rel === null) return unreachable();
    const made = addElement({ tag: 'lu-items', label: lastSegment(field.path) || 'List', attrs: { items: rel } }, { at, target: into?.id ?? null });
    if (made && !into) select(made.id);
    return !!made;
  }
  if (field.kind === 'object' && target && isContainer(target)) {
    const rel = relativePath(field.path, ctxOf(findNode(target.id).parent?.id));
    if (rel === null) return unreachable();
    edit(() => { const n = findNode(target.id).node; n.attrs = { ...(n.attrs || {}), 'data-context': rel }; });
    status(`${target.name || target.tag} takes its data from ${rel}`);
    return true;
  }
  if (!target || isInstance(target) || (isContainer(target) && hasElementChildren(target))) {
    const rel = relativePath(field.path, ctxOf(target?.id));
    if (rel === null) return unreachable();
    const seg = lastSegment(field.path);
    let made = null;
    edit(() => {
      const place = insertPlace(target && !isInstance(target) ? target.id : target?.id ?? null);
      if (!place) return;
      const node = {
        id: newId(), tag: 'div', name: uniqueName(seg.replace(/\W+/g, '') || 'Text'), classes: [],
        style: { position: 'absolute', 'font-size': '48px' }, attrs: { 'data-bind': rel },
        children: [{ id: newId(), text: seg }],
      };
      if (at) Object.assign(node.style, { left: `${Math.round(at.x)}px`, top: `${Math.round(at.y)}px` });
      place.list.splice(place.index, 0, node);
      made = node;
    });
    if (made) { select(made.id); status(`${made.name} is bound to ${rel}`); }
    return !!made;
  }
  const rel = relativePath(field.path, ctxOf(target.id));
  if (rel === null) return unreachable();
  const label = target.name || target.tag;
  const sample = valueAt(field.path, designData());
  if (typeof sample === 'string' && COLOUR.test(sample.trim())) {
    const vars = colourVariables();
    const answer = await askText(`${field.path} is a colour. Variable of the element to set from it (${vars.length ? vars.join(', ') : 'a new name'}), or empty to bind it as text:`, vars[0] || 'accent');
    if (answer === null) return false;
    const name = answer.trim().replace(/^--/, '');
    if (name) {
      edit(() => { const n = findNode(target.id).node; n.attrs = { ...(n.attrs || {}), [`data-var-${name}`]: rel }; });
      status(`--${name} of ${label} comes from ${rel}`);
      return true;
    }
  }
  edit(() => {
    const n = findNode(target.id).node;
    n.attrs = { ...(n.attrs || {}) };
    const fileTemplate = /\{[^}]*\}/.test(String(sample ?? '')) || field.file;
    if (n.tag === 'lu-wave' || (n.tag === 'img' && fileTemplate)) n.attrs['data-src'] = `{${rel}}`;
    else n.attrs['data-bind'] = rel;
    if (!n.name) n.name = uniqueName(lastSegment(field.path).replace(/\W+/g, '') || 'Text');
    const hasText = (n.children || []).some((c) => typeof c.text === 'string' && c.text.trim());
    if (!hasText && !NOT_CONTAINERS.has(n.tag) && n.tag !== 'lu-wave') n.children = [...(n.children || []), { id: newId(), text: lastSegment(field.path) }];
  });
  status(`${label} is bound to ${rel}`);
  return true;
}

// Colour variables of the shared stylesheet (--name: #...).
function colourVariables() {
  const out = [];
  for (const m of String(state.stylesheet.text || '').matchAll(/--([\w-]+)\s*:\s*([^;]+);/g)) {
    if (COLOUR.test(m[2].trim()) && !out.includes(m[1])) out.push(m[1]);
  }
  return out;
}
