// The Properties tab.
import { h, clear, isTyping } from './dom.js';
import {
  edit, selectedNode, state, on, findNode, findAnyNode, selectionIds, select, toggleSelect, status,
} from './state.js';
import { elementByTag, TEXT_ATTRS, STYLE_GROUPS, isBindingAttr, describeTag } from './catalog.js';
import { describeStylesheet, setRule, parseDeclarations, variableMap } from './css.js';
import { kindOf as resourceKind } from './resources.js';
import { isAttributeName, POSITION_PROPS } from './html.js';
import { computedOf, frameWindow, frameRect } from './canvasview.js';
import { ungroupSelection, makeStack } from './arrange.js';
import { duplicateSelection, wrapSelection, removeSelection, makeComponent, detachInstance, isContainer } from './commands.js';
import { effectsSection } from './effects.js';
import { maskSection, isMaskAttr, isVideoClip, cachePreview, luMaskFrames, againstOutput } from './masks.js';
import { pictureSection } from './pictures.js';
import { isRichCandidate, editStyledText } from './richtext.js';
import { textStyles, applyTextStyle } from './textstyles.js';
import { keyframesSection } from './kfpanel.js';
import { codeEditor } from './codeeditor.js';
import { newId } from './project.js';
import { askText } from './dialog.js';
import {
  section, field, textInput, filterFields, searchablePanel, focusSearch, styleField, alignSection, sheetText, sheetInfo,
} from './propfields.js';
import {
  stackSection, inStackSection, anchorField, repeatDialog, spacingSection, putStyle, gridSection, columnsSection,
} from './layoutui.js';
import { renderMulti } from './multiprops.js';
import {
  simpleView, setSimpleView, ALL_ONLY, applySimple, sectionOpen, setSectionOpen, recentFields, noteRecent,
} from './simpleview.js';
import { bindingSection, overridesSection } from './propsdata.js';
import { animationSection } from './propsanim.js';

export { pathEntries } from './propsdata.js';
export { columnsSection } from './layoutui.js';
export { animationSection } from './propsanim.js';
export {
  section, field, textInput, marked, markOwn, filterFields, searchablePanel, focusSearch, styleField, alignSection,
} from './propfields.js';

// One edit of the selected node; while typing, edits with the same key merge
// into one undo step and the panel is not rebuilt.
export function editNode(fn, key, typing = false) {
  return edit(() => { const n = selectedNode(); if (n) fn(n); }, { merge: key, panel: !typing });
}

// ------------------------------------------------------------ element facts

const isElement = (n) => n && typeof n.tag === 'string';
const isInstance = (n) => n && typeof n.component === 'string';
const hasElements = (n) => (n.children || []).some((c) => isElement(c) || isInstance(c));
const NOT_DRAWN = new Set(['script', 'style', 'template']);
const KEEP_TAG = new Set(['template', 'script', 'style', 'img', 'video', 'iframe', 'svg']);
const MEDIA = new Set(['img', 'video', 'lu-video', 'lu-ndi', 'lu-stream', 'lu-slideshow', 'lu-mask', 'lu-wave', 'iframe']);
const SRC_TAGS = new Set(['img', 'lu-wave', 'lu-video', 'lu-mask']);
export const COMMON_TAGS = ['div', 'span', 'p', 'h1', 'h2', 'h3', 'b', 'strong', 'i', 'em', 'ul', 'li', 'table', 'section', 'header', 'footer'];

const textOf = (n) => (n.children || []).filter((c) => typeof c.text === 'string').map((c) => c.text).join('');
function holdsOneText(n) {
  if (!isElement(n) || ['img', 'lu-items', 'template', 'script', 'style'].includes(n.tag)) return false;
  if (n.tag.includes('-') && !(n.children || []).length) return false;
  return (n.children || []).every((c) => typeof c.text === 'string');
}
const displayOf = (node, cs) => String(node.style?.display || cs?.display || '');
const inListRow = (id) => (findNode(id)?.path || []).slice(0, -1).some((p) => findNode(p)?.node.tag === 'template');

export function kindOf(node, cs) {
  if (isInstance(node)) return 'component';
  if (MEDIA.has(node.tag)) return 'media';
  if (node.tag === 'lu-items' || node.tag === 'lu-ticker') return 'list';
  const d = displayOf(node, cs);
  if (/(^|-)flex$/.test(d)) return 'stack';
  if (/(^|-)grid$/.test(d)) return 'grid';
  if (!hasElements(node) && ((node.children || []).some((c) => typeof c.text === 'string') || node.attrs?.['data-bind'])) return 'text';
  return 'box';
}

const ORDERS = {
  text: ['Text', 'Data binding', 'Position & size', 'Fill & border', 'Animation', 'Mask', 'Classes'],
  media: ['Settings', 'Image', 'Picture', 'Mask frames', 'Data binding', 'Position & size', 'Animation', 'Mask', 'Fill & border', 'Classes'],
  list: ['Settings', 'Data binding', 'Position & size', 'Text', 'Fill & border', 'Animation', 'Classes'],
  stack: ['Stack', 'Position & size', 'Fill & border', 'Animation', 'In the stack', 'Data binding', 'Text', 'Classes'],
  grid: ['Grid', 'Columns', 'Position & size', 'Fill & border', 'Animation', 'Data binding', 'Text', 'Classes'],
  box: ['Fill & border', 'Position & size', 'Animation', 'Data binding', 'Stack', 'Text', 'Classes'],
  component: ['Overrides', 'Position & size', 'Animation', 'Data binding', 'Classes'],
};

// ------------------------------------------------------------ style fields

// The canvas's computed style read once: reading a live one after each change
// of the panel would restyle the page every time.
export function plainComputed(cs) {
  if (!cs) return null;
  const values = new Map();
  for (const p of COMPUTED_PROPS) values.set(p, cs.getPropertyValue(p));
  const get = (p) => { if (!values.has(p)) values.set(p, cs.getPropertyValue(p)); return values.get(p); };
  return {
    getPropertyValue: get, display: get('display'), flexDirection: get('flex-direction'), alignItems: get('align-items'),
    width: get('width'), height: get('height'), fontSize: get('font-size'),
  };
}
const COMPUTED_PROPS = [...new Set([
  ...STYLE_GROUPS.flatMap((g) => g.props.map(([p]) => p)), 'display', 'flex-direction', 'align-items', 'position', 'left', 'top', 'right',
  'bottom', 'z-index', 'width', 'height', 'min-width', 'max-width', 'min-height', 'max-height', 'overflow', 'grid-template-rows',
  'column-gap', 'row-gap',
])];

// Scrolls Properties to a style field and focuses it.
export function showStyle(name) {
  const panel = document.querySelector('.dz-panel-properties');
  const f = panel?.querySelector(`.dz-field[data-prop="${CSS.escape(name)}"], .dz-field[data-label="${CSS.escape(name)}"]`);
  if (!f) return false;
  f.classList.remove('dz-simple-hidden');
  const sec = f.closest('.dz-sec');
  if (sec) { sec.open = true; sec.classList.remove('dz-simple-sec'); }
  f.scrollIntoView({ block: 'center' });
  f.querySelector('input, select, textarea')?.focus();
  return true;
}

// ------------------------------------------------------------ sections

function setText(node, text) {
  const first = (node.children || []).find((c) => typeof c.text === 'string');
  node.children = text === '' ? [] : [{ id: first?.id || newId(), text }];
}

function elementSection(node) {
  const def = isElement(node) ? elementByTag(node.tag) : null;
  const title = isInstance(node) ? 'Component instance' : def && node.tag.includes('-') ? def.label : 'Element';
  const sec = section(title);
  sec.dataset.key = 'Element';
  const name = textInput(node.name || '', (v) => editNode((n) => {
    const clean = v.replace(/\s+/g, '');
    if (clean) n.name = clean; else delete n.name;
  }, `${node.id}:name`, true), { cls: 'dz-name', placeholder: node.component || node.tag });
  sec.body.append(field('Name', name, { own: !!node.name, hint: 'x:Name: the id clients address the element with' }));
  if (isInstance(node)) {
    const pick = h('select', { onchange: () => editNode((n) => { n.component = pick.value; }) });
    for (const c of state.components.keys()) pick.append(new Option(c, c, false, c === node.component));
    if (!state.components.has(node.component)) pick.append(new Option(`${node.component} (missing)`, node.component, false, true));
    sec.body.append(field('Component', pick), h('div', { class: 'dz-seg' },
      h('button', { onclick: () => import('./documents.js').then((d) => d.openDocument('component', node.component)) }, 'Edit component'),
      h('button', { onclick: () => detachInstance() }, 'Detach')));
    return sec;
  }
  sec.body.append(tagField(node));
  if ((node.tag === 'script' || node.tag === 'style') && !node.attrs?.src) {
    const ed = codeEditor(textOf(node), {
      lang: node.tag === 'style' ? 'css' : 'js', rows: 10, title: node.tag,
      onCommit: (t) => editNode((n) => setText(n, t)),
    });
    sec.body.append(field('Code', ed));
    return sec;
  }
  if (holdsOneText(node) && node.tag !== 'template') {
    const bound = !!node.attrs?.['data-bind'];
    const area = h('textarea', { rows: 2, class: 'dz-text' });
    area.value = textOf(node);
    area.addEventListener('input', () => { noteRecent('Text'); editNode((n) => setText(n, area.value), `${node.id}:text`, true); });
    const styled = isRichCandidate(node) ? h('button', { title: 'Styled text', onclick: (e) => { e.preventDefault(); styledDialog(node); } }, 'Aa') : null;
    sec.body.append(field(bound ? 'Fallback text' : 'Text', h('span', { class: 'dz-text-row' }, area, styled),
      { hint: bound ? 'shown while the bound path has no value (FallbackValue)' : undefined }));
  } else if (isRichCandidate(node) && (node.children || []).length) {
    const preview = h('div', { class: 'dz-rich-preview', title: 'Styled text', onclick: () => styledDialog(node) }, textContentOf(node));
    sec.body.append(field('Text', preview));
  }
  return sec;
}
const textContentOf = (n) => (typeof n.text === 'string' ? n.text : (n.children || []).map(textContentOf).join(''));
const colourVariables = () => {
  const vars = variableMap(sheetText());
  return Object.keys(vars).filter((k) => resourceKind(k, vars[k], vars) === 'color');
};
const styledDialog = (node) => editStyledText(findNode(node.id).node, {
  edit, classes: sheetInfo().classes.map((c) => c.name), colourVars: colourVariables(),
});

function tagField(node) {
  if (node.tag.includes('-') || KEEP_TAG.has(node.tag)) {
    return field('Tag', h('span', { class: 'dz-readonly', title: describeTag(node.tag) }, node.tag), { hint: 'its settings belong to what it is' });
  }
  const list = 'dz-common-tags';
  if (!document.getElementById(list)) document.body.append(h('datalist', { id: list }, COMMON_TAGS.map((t) => new Option(describeTag(t), t))));
  const error = h('span', { class: 'dz-error', hidden: true });
  const input = textInput(node.tag, (v) => {
    const t = v.trim().toLowerCase();
    if (!/^[a-z][a-z0-9]*$/.test(t)) {
      error.textContent = 'A tag of plain HTML: div, span, p, h1… (custom elements are added with + Add)';
      error.hidden = false;
      return;
    }
    editNode((n) => { n.tag = t; });
  }, { commit: true, list, cls: 'dz-tag' });
  return field('Tag', h('span', {}, input, error));
}

export function classesSection(node, sheet = sheetInfo()) {
  const sec = section('Classes');
  const chips = h('div', { class: 'dz-chips' });
  for (const c of node.classes || []) {
    chips.append(h('span', { class: 'dz-chip dz-class', 'data-class': c }, `.${c}`,
      h('button', { title: `Remove .${c}`, onclick: (e) => { e.preventDefault(); editNode((n) => { n.classes = (n.classes || []).filter((x) => x !== c); }); } }, '×')));
  }
  const listId = 'dz-sheet-classes';
  const known = [...sheet.classes.map((c) => c.name), ...sheet.otherClasses];
  document.getElementById(listId)?.remove();
  document.body.append(h('datalist', { id: listId }, known.map((c) => new Option(c))));
  const add = textInput('', (v) => addClass(node.id, v), { placeholder: '+ class', list: listId, commit: true, cls: 'dz-add-class' });
  sec.body.append(field('Classes', h('span', {}, chips, add), { own: (node.classes || []).length > 0 }));
  classDropTarget(sec, node.id);
  return sec;
}

export function addClass(id, name) {
  const c = String(name ?? '').trim().replace(/^\./, '');
  if (!/^[A-Za-z_-][\w-]*$/.test(c)) { if (c) status(`${c} is no class name`, 'error'); return false; }
  const n = findNode(id)?.node;
  if (!n || (n.classes || []).includes(c)) return false;
  edit(() => { const node = findNode(id).node; node.classes = [...(node.classes || []), c]; });
  return true;
}

// A class dragged from the Classes tab onto the element gives it that class.
export function classDropTarget(el, id) {
  el.addEventListener('dragover', (e) => { if (e.dataTransfer.types.includes('application/x-dz-class')) e.preventDefault(); });
  el.addEventListener('drop', (e) => {
    const c = e.dataTransfer.getData('application/x-dz-class');
    if (!c) return;
    e.preventDefault();
    e.stopPropagation();
    addClass(id || state.selection.main, c);
  });
  return el;
}

// The described attributes of a custom element, and the image's src and alt.
function settingsSection(node) {
  const def = elementByTag(node.tag);
  if (!def || !def.attrs.length) {
    if (node.tag !== 'img') return null;
    const sec = section('Image');
    sec.dataset.key = 'Image';
    for (const a of ['src', 'alt']) sec.body.append(attrField(node, { name: a, type: 'text', label: a }));
    return sec;
  }
  const sec = section(`${def.label} settings`);
  sec.dataset.key = 'Settings';
  const listId = `dz-attr-list-${node.id}`;
  for (const d of def.attrs) sec.body.append(attrField(node, d, listId));
  if (node.tag === 'lu-items' || node.tag === 'lu-ticker') {
    const tpl = (node.children || []).find((c) => c.tag === 'template' && !('data-separator' in (c.attrs || {})));
    const first = tpl && (tpl.children || []).find((c) => isElement(c) || isInstance(c));
    sec.body.append(h('button', { onclick: (e) => { e.preventDefault(); if (first) select(first.id); else status('The list has no row yet (a <template> with an element)'); } }, 'Edit the row'));
  }
  if (node.tag === 'lu-ticker') {
    const sep = (node.children || []).find((c) => c.tag === 'template' && 'data-separator' in (c.attrs || {}));
    sec.body.append(sep
      ? h('button', { onclick: (e) => { e.preventDefault(); const el = (sep.children || []).find(isElement); select(el ? el.id : sep.id); } }, 'Edit the separator')
      : h('button', { onclick: (e) => { e.preventDefault(); addSeparator(node.id); } }, '+ Separator (HTML)'));
  }
  return sec;
}

function addSeparator(id) {
  editNode(() => {
    const n = findNode(id).node;
    const old = n.attrs?.separator;
    const text = old === undefined || old === '' ? '•' : old;
    if (n.attrs) delete n.attrs.separator;
    n.children = [...(n.children || []), {
      id: newId(), tag: 'template', classes: [], style: {}, attrs: { 'data-separator': '' },
      children: [{ id: newId(), tag: 'span', classes: ['highlight'], style: { 'font-size': '0.8em' }, attrs: {}, children: [{ id: newId(), text }] }],
    }];
  });
}

// One described attribute: bool (present or absent; "false" counts as absent),
// enum with "(default)", text, number or path.
export function attrField(node, d, datalistId) {
  const name = d.name;
  const a = node.attrs || {};
  const own = name in a;
  const set = (v, typing) => edit(() => {
    const n = findNode(node.id).node;
    n.attrs = { ...(n.attrs || {}) };
    if (v === null) delete n.attrs[name]; else n.attrs[name] = v;
  }, { merge: `${node.id}:attr:${name}`, panel: !typing });
  let control;
  if (d.type === 'bool') {
    control = h('input', { type: 'checkbox', checked: own && a[name] !== 'false', onchange: () => set(control.checked ? '' : null) });
  } else if (d.type === 'enum' && Array.isArray(d.values)) {
    control = h('select', { onchange: () => set(control.value === '' ? null : control.value) });
    control.append(new Option(`(default${d.default !== undefined ? `: ${d.default}` : ''})`, ''));
    for (const v of d.values) control.append(new Option(String(v), String(v), false, String(v) === a[name]));
  } else {
    control = textInput(a[name] ?? '', (v) => set(v === '' ? null : v, true), {
      placeholder: d.default !== undefined ? String(d.default) : '', list: d.type === 'path' ? datalistId : undefined,
    });
    if (d.type === 'number') control.inputMode = 'decimal';
  }
  const reset = own ? h('button', { class: 'dz-reset', title: 'Reset', onclick: (e) => { e.preventDefault(); set(null); } }, '■') : null;
  return field(d.label || name, h('span', { class: 'dz-style-row' }, reset, control), { own, hint: d.description || d.hint });
}

export function positionSection(node, computed, sheet = sheetInfo()) {
  const sec = section('Position & size');
  const s = node.style || {};
  const free = ['absolute', 'fixed'].includes(s.position);
  const place = h('select', {
    onchange: () => putStyle(node.id, (st) => {
      if (place.value === 'free') {
        const r = frameRect(node.id);
        const pr = findNode(node.id)?.parent ? frameRect(findNode(node.id).parent.id) : { x: 0, y: 0 };
        st.position = 'absolute';
        if (!st.left) st.left = `${Math.round((r?.x || 0) - (pr?.x || 0))}px`;
        if (!st.top) st.top = `${Math.round((r?.y || 0) - (pr?.y || 0))}px`;
      } else for (const k of ['position', 'left', 'top', 'right', 'bottom']) delete st[k];
    }),
  }, new Option('Placed freely', 'free', false, free), new Option('By its parent', 'flow', false, !free));
  sec.body.append(field('Placed', place, { own: free }));
  const pair = (...fields) => h('div', { class: 'dz-pair' }, fields);
  const sf = (p, label, o) => styleField(node, p, computed, sheet, { label, ...o });
  if (free) {
    sec.body.append(anchorField(node));
    sec.body.append(pair(sf('left', 'left'), sf('top', 'top')));
    sec.body.append(sf('right', 'right'), sf('bottom', 'bottom'), sf('z-index'));
  }
  sec.body.append(sf('display', 'display', { options: ['', 'block', 'inline-block', 'inline', 'flex', 'grid', 'none'] }));
  sec.body.append(pair(sf('width'), sf('height')));
  const fit = 'data-fit' in (node.attrs || {}) ? ' (with Fit text: the width it is condensed to)' : '';
  // Only X, Y, W and H are short enough to go two to a row.
  sec.body.append(sf('min-width'), styleField(node, 'max-width', computed, sheet, { label: `max-width${fit}` }));
  sec.body.append(sf('min-height'), sf('max-height'), sf('overflow', 'overflow', { options: ['', 'visible', 'hidden', 'clip'] }));
  for (const [p, l] of [['left', 'X'], ['top', 'Y'], ['width', 'W'], ['height', 'H']]) {
    const f = sec.querySelector(`.dz-field[data-prop="${p}"] .dz-field-label`);
    if (f) f.textContent = l;
  }
  return sec;
}

function styleGroupSections(node, computed, sheet) {
  const out = [];
  const d = displayOf(node, computed);
  for (const g of STYLE_GROUPS) {
    // The stack group and the spacing group have editors of their own.
    if (g.label.startsWith('Stack') || g.label === 'Spacing') continue;
    if (g.when && !g.when(d) && !g.props.some(([p]) => node.style?.[p])) continue;
    const sec = section(g.label);
    sec.dataset.key = g.label;
    if (g.label === 'Text') sec.body.append(textStyleField(node, sheet));
    for (const [p, kind] of g.props) {
      sec.body.append(styleField(node, p, computed, sheet, { options: Array.isArray(kind) ? kind : undefined }));
    }
    if (g.label === 'Text') for (const t of TEXT_ATTRS) sec.body.append(textOption(node, t));
    out.push(sec);
  }
  return out;
}

function textStyleField(node, sheet) {
  const styles = textStyles(sheetText());
  const cur = (node.classes || []).find((c) => styles.some((s) => s.name === c)) || '';
  const pick = h('select', {
    onchange: () => edit(() => {
      const n = findNode(node.id).node;
      if (!pick.value) { n.classes = (n.classes || []).filter((c) => !styles.some((s) => s.name === c)); return; }
      const r = applyTextStyle(sheetText(), { ...n, style: {} }, pick.value);
      n.classes = r.classes;
    }),
  }, new Option('(none)', ''), styles.map((s) => new Option(s.name, s.name, false, s.name === cur)));
  void sheet;
  return field('Text style', pick, { own: !!cur });
}

function textOption(node, t) {
  const a = node.attrs || {};
  const set = (v) => edit(() => { const n = findNode(node.id).node; n.attrs = { ...(n.attrs || {}) }; if (v === null) delete n.attrs[t.name]; else n.attrs[t.name] = v; });
  if (t.options) {
    const cur = t.name in a ? a[t.name] : null;
    const s = h('select', { onchange: () => set(s.value === '\u0000' ? null : s.value) });
    for (const [v, label] of t.options) s.append(new Option(label, v === null ? '\u0000' : v, false, v === cur));
    return field(t.label, s, { own: cur !== null, hint: t.hint });
  }
  const box = h('input', { type: 'checkbox', checked: t.name in a, onchange: () => set(box.checked ? '' : null) });
  return field(t.label, box, { own: t.name in a, hint: t.hint });
}

// Every declaration of the inline style as property: value; lines.
function moreStyleSection(node) {
  const sec = section('More style');
  const text = Object.entries(node.style || {}).map(([k, v]) => `${k}: ${v};`).join('\n');
  const area = h('textarea', { rows: Math.min(12, Math.max(3, Object.keys(node.style || {}).length + 1)), class: 'dz-more-style' });
  area.value = text;
  area.addEventListener('change', () => editNode((n) => { n.style = parseDeclarations(area.value); }));
  sec.body.append(field('Inline style', area, { own: !!text }),
    h('button', { onclick: (e) => { e.preventDefault(); styleToShared(node); } }, 'Make class…'));
  return sec;
}

// Moves the inline style (not the position) into a class of the shared stylesheet.
export async function styleToShared(node) {
  const keepProps = new Set([...POSITION_PROPS, 'translate']);
  const moving = Object.fromEntries(Object.entries(node.style || {}).filter(([k]) => !keepProps.has(k)));
  if (!Object.keys(moving).length) { status('The element has no style of its own to move'); return false; }
  const typed = await askText('Name of the class:', (node.name || 'style').toLowerCase());
  const cls = String(typed ?? '').trim().replace(/^\./, '');
  if (!cls) return false;
  if (!/^[A-Za-z_-][\w-]*$/.test(cls)) { status(`${cls} is no class name`, 'error'); return false; }
  edit(() => {
    const n = findNode(node.id).node;
    const existing = describeStylesheet(state.stylesheet.text).classes.find((c) => c.name === cls);
    state.stylesheet.text = setRule(state.stylesheet.text, `.${cls}`, { ...(existing?.declarations || {}), ...moving });
    n.style = Object.fromEntries(Object.entries(n.style || {}).filter(([k]) => keepProps.has(k)));
    if (!(n.classes || []).includes(cls)) n.classes = [...(n.classes || []), cls];
  });
  status(`The style is the class .${cls} now`);
  return true;
}

// The attributes no other section shows, editable; names must be writable.
function attributesSection(node) {
  const sec = section('Attributes');
  const def = elementByTag(node.tag);
  const described = new Set((def?.attrs || []).map((a) => a.name));
  const textAttrs = new Set(TEXT_ATTRS.map((t) => t.name));
  const a = node.attrs || {};
  for (const [k, v] of Object.entries(a)) {
    if (isBindingAttr(k) || described.has(k) || k === 'src' || k === 'alt' || isMaskAttr(k) || textAttrs.has(k)) continue;
    if (k === 'data-in' || k === 'data-out' || k === 'data-keep') continue;
    const input = textInput(v, (val) => edit(() => { const n = findNode(node.id).node; n.attrs = { ...n.attrs, [k]: val }; }, { merge: `${node.id}:attr:${k}`, panel: false }));
    sec.body.append(field(k, h('span', { class: 'dz-style-row' }, input,
      h('button', { title: `Remove ${k}`, onclick: (e) => { e.preventDefault(); edit(() => { const n = findNode(node.id).node; n.attrs = { ...n.attrs }; delete n.attrs[k]; }); } }, '×')), { own: true }));
  }
  sec.body.append(h('button', { class: 'dz-add-attr', onclick: async (e) => { e.preventDefault(); await addAttribute(node.id); } }, '+ Attribute'));
  return sec;
}

// A typed attribute name; null with the reason when it cannot be one.
export function checkAttributeName(typed) {
  const name = String(typed ?? '').trim().toLowerCase();
  if (!name) return { name: null, reason: '' };
  if (!isAttributeName(name)) return { name: null, reason: `${name} is no attribute name: letters, digits, "_", ":", ".", "-", beginning with a letter or "_"` };
  return { name, reason: '' };
}

export async function addAttribute(id) {
  const typed = await askText('Attribute name:', '');
  const { name, reason } = checkAttributeName(typed);
  if (!name) { if (reason) status(reason, 'error'); return false; }
  edit(() => { const n = findNode(id).node; n.attrs = { ...(n.attrs || {}) }; if (!(name in n.attrs)) n.attrs[name] = ''; });
  return true;
}

function actionsSection(node) {
  const sec = section('Actions');
  const b = (text, fn, title) => h('button', { title: title || null, onclick: (e) => { e.preventDefault(); fn(); } }, text);
  const row = h('div', { class: 'dz-seg dz-actions' });
  if (isElement(node) && hasElements(node) && node.tag !== 'lu-items' && node.tag !== 'template') row.append(b('Ungroup', () => ungroupSelection()));
  row.append(b('Duplicate', () => duplicateSelection()), b('Repeat…', () => repeatDialog()), b('Wrap in box', () => wrapSelection(false)),
    b('Wrap in row', () => wrapSelection(true)));
  if (isElement(node)) row.append(b('Make component…', async () => { const n = await askText('Name of the component:', node.name || 'Part'); if (n) makeComponent(n); }));
  row.append(b('Delete', () => removeSelection()));
  sec.body.append(row);
  return sec;
}

// ------------------------------------------------------------ the panel

function simpleTop(body, kind, hidden) {
  const top = h('div', { class: 'dz-props-top' });
  const view = h('span', { class: 'dz-seg dz-props-view' },
    h('button', { class: simpleView() ? 'on' : null, 'data-view': 'simple', onclick: () => { setSimpleView(true); rerender(); } }, 'Simple'),
    h('button', { class: simpleView() ? null : 'on', 'data-view': 'all', onclick: () => { setSimpleView(false); rerender(); } }, 'All'));
  top.append(view);
  if (!simpleView()) return top;
  const labels = [...body.querySelectorAll('.dz-field')].map((f) => f.dataset.label);
  const recent = recentFields().filter((l) => labels.includes(l)).slice(0, 5);
  if (recent.length) top.append(h('div', { class: 'dz-recent' }, 'Recent ', recent.map((l) => h('button', { class: 'dz-chip', onclick: () => showStyle(l) }, l))));
  const listId = 'dz-props-fields';
  document.getElementById(listId)?.remove();
  const hiddenLabels = [...new Set([...body.querySelectorAll('.dz-simple-hidden, .dz-simple-sec .dz-field')].map((f) => f.dataset.label))];
  document.body.append(h('datalist', { id: listId }, hiddenLabels.map((l) => new Option(l))));
  top.append(textInput('', (v) => { if (showStyle(v.trim())) noteRecent(v.trim()); }, { placeholder: '+ Add property', list: listId, commit: true, cls: 'dz-add-prop' }));
  if (hidden) top.append(h('a', { href: '#', class: 'dz-more-all', onclick: (e) => { e.preventDefault(); setSimpleView(false); rerender(); } }, `${hidden} more in All`));
  void kind;
  return top;
}

let lastPanel = null;
const rerender = () => { if (lastPanel) renderProperties(lastPanel); };

function summaryOf(sec) {
  const parts = [];
  for (const f of sec.querySelectorAll('.dz-field.dz-own')) {
    const c = f.querySelector('input:not([type=checkbox]), select, textarea');
    const v = c ? (c.tagName === 'SELECT' ? c.selectedOptions[0]?.textContent : c.value) : '';
    parts.push(!v || v.startsWith(f.dataset.label) ? v || f.dataset.label : `${f.dataset.label} ${v}`);
  }
  return parts.join(', ');
}

export function renderProperties(panel) {
  lastPanel = panel;
  installKeys(panel);
  const ids = selectionIds();
  const hit = ids.length > 1 ? null : findNode(state.selection.main);
  if (!hit || !(isElement(hit.node) || isInstance(hit.node))) delete panel.dataset.nodeId;
  if (ids.length > 1) { renderMulti(panel); return; }
  const leaf = hit ? null : findAnyNode(state.selection.main);
  if (leaf) { leafView(panel, leaf); return; }
  if (!hit) {
    clear(panel, h('p', { class: 'dz-empty' }, 'Select an element on the canvas or in Elements, or add one with + Add (Elements).'));
    return;
  }
  const node = hit.node;
  const query = panel.querySelector('.dz-panel-search')?.value || '';
  // Drawn again for the same element, the sections stay as they were.
  const wasOpen = panel.dataset.nodeId === node.id
    ? new Map([...panel.querySelectorAll('details.dz-sec')].map((d) => [d.dataset.key || d.dataset.title, d.open])) : new Map();
  panel.dataset.nodeId = node.id;
  const computed = plainComputed(computedOf(node.id));
  const sheet = sheetInfo();
  const kind = kindOf(node, computed);
  const parentCs = hit.parent ? plainComputed(computedOf(hit.parent.id)) : null;
  const parentDisplay = hit.parent ? displayOf(hit.parent, parentCs) : '';
  const built = [];
  const add = (sec, key) => { if (sec) { sec.dataset.key = sec.dataset.key || key || sec.dataset.title; built.push(sec); } };

  const own = elementSection(node);
  // A script, a style or a template is what it holds: no drawn element to style.
  const drawn = !NOT_DRAWN.has(node.tag);
  if (drawn) {
    add(alignSection(1), 'Align');
    if (isInstance(node)) add(overridesSection(node), 'Overrides');
    add(classesSection(node, sheet), 'Classes');
    add(bindingSection(node, { sheet, format: formatValue }), 'Data binding');
    if (isElement(node)) {
      add(settingsSection(node));
      if (node.tag === 'img' || node.tag === 'lu-slideshow') { const p = section('Picture'); pictureSection(p.body, field, findNode(node.id).node); add(p, 'Picture'); }
      if (node.tag === 'lu-mask' && node.attrs?.src) add(maskFramesSection(node), 'Mask frames');
    }
    add(positionSection(node, computed, sheet), 'Position & size');
    const stackParent = /(^|-)flex$/.test(parentDisplay) && !inListRow(node.id);
    if (stackParent) add(inStackSection(node, hit.parent, computed, parentCs), 'In the stack');
    if (kind === 'stack') add(stackSection(node, computed), 'Stack');
    else if (isElement(node) && isContainer(node) && (node.children || []).filter(isElement).length >= 2 && kind !== 'grid') {
      const ms = section('Stack');
      ms.body.append(h('button', { onclick: (e) => { e.preventDefault(); stackOf(node.id); } }, 'Make stack'));
      add(ms, 'Stack');
    }
    if (kind === 'grid') { add(gridSection(node, computed, sheet), 'Grid'); add(columnsSection(node, computed), 'Columns'); }
    for (const s of styleGroupSections(node, computed, sheet)) add(s);
    add(spacingSection(node, computed), 'Spacing');
    if (isElement(node)) {
      const fx = section('Effects');
      fx.body.append(effectsSection(findNode(node.id).node, { edit }));
      add(fx, 'Effects');
      const mk = section('Mask');
      mk.body.append(maskSection(findNode(node.id).node, { videos: state.files.filter((f) => !f.startsWith('designer/') && isVideoClip(f)) }));
      add(mk, 'Mask');
    }
    add(animationSection(node), 'Animation');
    const kf = keyframesSection(node);
    if (kf) { const s = kf.matches?.('details.dz-sec') ? kf : section('Keyframes'); if (s !== kf) s.body.append(kf); add(s, 'Keyframes'); }
    if (isElement(node)) { add(moreStyleSection(node), 'More style'); add(attributesSection(node), 'Attributes'); }
  }
  if (!drawn) add(attributesSection(node), 'Attributes');
  add(actionsSection(node), 'Actions');

  // By kind: the element's own section first, then its kind's order, then the rest.
  const order = ORDERS[kind];
  const rank = (s) => { const i = order.indexOf(s.dataset.key); return i < 0 ? order.length : i; };
  const ranked = built.map((s, i) => [s, i]).sort((a, b) => rank(a[0]) - rank(b[0]) || a[1] - b[1]).map(([s]) => s);
  const simple = simpleView();
  let hidden = 0;
  const body = searchablePanel(panel);
  if (inListRow(node.id)) body.append(h('p', { class: 'dz-row-note' }, '☰ In the row of a list: every row shows it (outlined on the canvas). Its bindings are relative to the row\'s item.'));
  body.append(own);
  own.open = true;
  ranked.forEach((sec) => {
    const key = sec.dataset.key;
    const inOrder = order.indexOf(key);
    const chosen = sectionOpen(kind, key);
    sec.open = wasOpen.get(key) ?? chosen ?? (inOrder >= 0 && inOrder < 3);
    const hasOwn = !!sec.querySelector('.dz-own');
    const useless = kind === 'media' && key === 'Text';
    if (simple && (ALL_ONLY.has(key) || useless) && !hasOwn) { sec.classList.add('dz-simple-sec'); hidden += sec.querySelectorAll('.dz-field').length; }
    else if (simple) hidden += applySimple(sec, key, { shown: new Set(recentFields().slice(0, 5)) });
    const sum = summaryOf(sec);
    if (sum) sec.querySelector('summary').append(h('span', { class: 'dz-sec-sum' }, sum));
    sec.querySelector('summary').addEventListener('click', () => setSectionOpen(kind, key, !sec.open));
    body.append(sec);
  });
  if (simple) applySimple(own, 'Element');
  body.prepend(simpleTop(body, kind, hidden));
  if (query) { const s = panel.querySelector('.dz-panel-search'); s.value = query; filterFields(body, query); }
}

// A text or a comment between elements: its text, typed as one undo step.
function leafView(panel, hit) {
  const id = hit.node.id;
  const isText = typeof hit.node.text === 'string';
  const body = searchablePanel(panel);
  const sec = section(isText ? 'Text' : 'Comment', { hint: isText ? null : 'A note in the layout\'s HTML; it is not shown.' });
  const area = h('textarea', { rows: 4, class: isText ? 'dz-text' : 'dz-comment' });
  area.value = isText ? hit.node.text : hit.node.comment;
  area.addEventListener('input', () => {
    let value = area.value;
    if (!isText) {
      const clean = safeComment(value);
      if (clean !== value) {
        const caret = area.selectionStart + clean.length - value.length;
        area.value = clean;
        area.setSelectionRange(caret, caret);
        value = clean;
      }
    }
    edit(() => {
      const n = findAnyNode(id)?.node;
      if (!n) return;
      if (isText) n.text = value; else n.comment = value;
    }, { merge: `${id}:text`, panel: false });
  });
  sec.body.append(field(isText ? 'Text' : 'Comment', area));
  const actions = section('Actions');
  actions.body.append(h('div', { class: 'dz-seg' }, h('button', { class: 'dz-leaf-delete', onclick: (e) => { e.preventDefault(); removeLeaf(id); } }, 'Delete')));
  body.append(sec, actions);
}

// A comment can't hold what ends it: the rest would be markup in the layout.
export const safeComment = (text) => String(text).replace(/--(!?)>/g, '- -$1>').replace(/^(-?)>/, ' $1>');

function removeLeaf(id) {
  const hit = findAnyNode(id);
  if (!hit) return;
  edit(() => {
    const h2 = findAnyNode(id);
    if (h2) h2.siblings.splice(h2.index, 1);
  });
  select(hit.parent?.id || null);
}

function stackOf(id) {
  const n = findNode(id)?.node;
  const kids = (n?.children || []).filter(isElement).map((c) => c.id);
  if (kids.length < 2) return;
  select(kids[0]);
  for (const k of kids.slice(1)) toggleSelect(k);
  makeStack();
}

function maskFramesSection(node) {
  const sec = section('Mask frames');
  const a = node.attrs || {};
  if (isVideoClip(a.src)) {
    sec.body.append(attrField(node, { name: 'src', type: 'text' }), cachePreview(againstOutput(a.src), { fps: a.fps }));
    return sec;
  }
  for (const name of ['src', 'frames', 'columns', 'fps', 'first']) sec.body.append(attrField(node, { name, type: name === 'src' ? 'text' : 'number' }));
  const f = luMaskFrames(a);
  sec.body.append(h('p', { class: 'dz-hint' }, `${f.frames} frame(s) at ${f.fps} fps: ${f.sequence ? `a PNG sequence from ${f.sequence(0)}` : `a sprite sheet of ${f.columns} × ${f.rows}`}`));
  return sec;
}

// The layout API's format function of the canvas; null without a drawn frame.
export function formatValue(value, format) {
  const f = frameWindow()?.tessel?.format;
  if (typeof f !== 'function') return null;
  try { return String(f(value, format)); } catch (e) { return `(${e.message})`; }
}

// ------------------------------------------------------------ keys

let keysFor = null;
function installKeys(panel) {
  if (keysFor === panel) return;
  keysFor = panel;
  panel.addEventListener('keydown', (e) => {
    // In its own search the page's Ctrl+F goes on to the layers' search.
    if (e.target.matches?.('.dz-panel-search')) return;
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'f' && !e.shiftKey) { e.preventDefault(); e.stopPropagation(); focusSearch(panel); }
  });
  window.addEventListener('keydown', (e) => {
    if (e.key !== '/' || e.ctrlKey || e.metaKey || e.altKey || isTyping(e.target) || !panel.isConnected) return;
    if (document.querySelector('dialog[open]')) return;
    e.preventDefault();
    focusSearch(panel);
  });
  on('find', (d) => {
    if (d.panel !== 'properties') return;
    document.querySelector('.dz-tab[data-panel="properties"]:not(.active)')?.click();
    const s = panel.querySelector('.dz-panel-search');
    if (!s) return;
    if (d.text !== undefined) { s.value = d.text; s.dispatchEvent(new Event('input')); }
    focusSearch(panel);
  });
}

