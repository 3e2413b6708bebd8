// The element catalogue: basic elements, the runtime's custom elements and the
// project's own descriptions; the bindings and style groups of the Properties tab.
import { newId } from './project.js';

const at = (extra) => ({ position: 'absolute', left: '160px', top: '160px', ...extra });
const BASIC = [
  { type: 'text', label: 'Text', icon: 'T', create: { tag: 'div', style: at({ 'font-size': '48px' }), children: [{ text: 'Text' }] } },
  { type: 'box', label: 'Box', icon: '▭', create: { tag: 'div', classes: ['panel'], style: at({ width: '600px', height: '200px' }) } },
  {
    type: 'row', label: 'Row (stack)', icon: '⇻',
    create: {
      tag: 'div', classes: ['panel'], style: at({ display: 'flex', 'align-items': 'center', gap: '24px', padding: '16px 32px' }),
      children: [{ tag: 'span', children: [{ text: 'First' }] }, { tag: 'span', children: [{ text: 'Second' }] }],
    },
  },
  {
    type: 'column', label: 'Column (stack)', icon: '⇊',
    create: {
      tag: 'div', classes: ['panel'], style: at({ display: 'flex', 'flex-direction': 'column', gap: '8px', padding: '16px 32px' }),
      children: [{ tag: 'div', children: [{ text: 'Title' }] }, { tag: 'div', children: [{ text: 'Subtitle' }] }],
    },
  },
  {
    type: 'image', label: 'Image', icon: '▨',
    create: { tag: 'img', style: at({ width: '320px', height: '180px', 'object-fit': 'contain' }), attrs: { src: 'images/logo.png', alt: '' } },
  },
  { type: 'html', label: 'HTML', icon: '</>', create: { tag: 'div', style: at({}), children: [{ tag: 'b', children: [{ text: 'HTML' }] }] } },
].map((e) => ({ ...e, group: 'Basic', description: '', attrs: [], bindings: [] }));

export const ELEMENTS = [];
const reset = () => { ELEMENTS.length = 0; ELEMENTS.push(...BASIC.map((e) => ({ ...e }))); };
reset();

export const BINDINGS = [
  { name: 'data-bind', label: 'Text / source', hint: 'the element\'s text, or the source of img and video; its content shows while the path has no value' },
  { name: 'data-context', label: 'Data context', hint: 'paths inside are relative to it' },
  { name: 'data-show', label: 'Show when', hint: "a value that is there, or a condition such as Diff < 0, Rank == 1, Status != 'DNF', !IsFinished" },
  { name: 'data-hide', label: 'Hide when', hint: 'the opposite' },
  { name: 'data-src', label: 'Source template', hint: 'images/flags/{Nation}.svg; {Name}[.png] adds .png when the value has no extension' },
];
export const TEXT_ATTRS = [
  { name: 'data-fit', label: 'Fit text', options: [[null, 'off'], ['', 'condense'], ['size', 'smaller font'], ['lines', 'shrink over lines']] },
  { name: 'data-styled', label: 'Styled text', hint: 'the text is HTML or holds style codes' },
];
const BINDING_NAMES = new Set(['data-bind', 'data-context', 'data-show', 'data-hide', 'data-src', 'data-format', 'data-empty', 'items', 'data-show-default']);
export const isBindingAttr = (name) => BINDING_NAMES.has(name) || /^data-(set|class|var|on)-/.test(String(name));

export const STYLE_GROUPS = [
  {
    label: 'Text',
    props: [['font-family'], ['font-size', 'px'], ['font-weight', ['', '300', '400', '500', '600', '700', '800', '900']],
      ['font-style', ['', 'normal', 'italic']], ['color'], ['text-align', ['', 'left', 'center', 'right']],
      ['text-transform', ['', 'none', 'uppercase', 'lowercase', 'capitalize']], ['letter-spacing'], ['line-height'],
      ['white-space', ['', 'normal', 'nowrap', 'pre-wrap']], ['text-shadow']],
  },
  { label: 'Fill & border', props: [['background', 'colour'], ['border'], ['border-radius', 'px'], ['box-shadow']] },
  { label: 'Spacing', props: [['padding'], ['margin']] },
  {
    label: 'Stack (flex / grid)', when: (display) => /flex|grid/.test(display || ''),
    props: [['flex-direction', ['', 'row', 'column']], ['align-items', ['', 'flex-start', 'center', 'flex-end', 'stretch', 'baseline']],
      ['justify-content', ['', 'flex-start', 'center', 'flex-end', 'space-between']], ['gap', 'px'], ['grid-template-columns']],
  },
];

function describe(d, from) {
  const tag = String(d.tag).toLowerCase();
  return {
    type: tag, tag, label: String(d.label || tag), description: String(d.description || ''),
    group: d.group ? String(d.group) : from === 'runtime' ? 'Custom' : 'Project', icon: d.icon ? String(d.icon) : '◇',
    attrs: Array.isArray(d.attrs) ? d.attrs : [], bindings: Array.isArray(d.bindings) ? d.bindings : [], from,
    script: typeof d.script === 'string' ? d.script : undefined,
    create: d.create && typeof d.create === 'object' ? d.create : { tag, style: at({}) },
  };
}
// Adds or replaces by tag; the project's may redescribe a runtime element.
export function addDescriptions(doc, from) {
  for (const d of doc.elements) {
    if (!d || typeof d.tag !== 'string' || !/^[a-z][a-z0-9-]*$/i.test(d.tag)) continue;
    const e = describe(d, from);
    const i = ELEMENTS.findIndex((x) => x.tag === e.tag);
    if (i >= 0) ELEMENTS[i] = e; else ELEMENTS.push(e);
  }
}

export const RUNTIME_MISSING = 'The app has no element descriptions (/lumora/elements.json): only the basic elements can be added';

// read(path) → text or null, for the project's file.
export async function loadElements(projectFile, { fetchRuntime = () => fetch('/lumora/elements.json', { cache: 'no-store' }), read } = {}) {
  reset();
  const loaded = [];
  const take = (text, from) => {
    try {
      const doc = JSON.parse(text);
      if (!doc || !Array.isArray(doc.elements)) return false;
      addDescriptions(doc, from);
      loaded.push(`${from}: ${doc.elements.length}`);
      return true;
    } catch { return false; }
  };
  let runtime = false;
  try {
    const r = await fetchRuntime();
    if (r.ok) runtime = take(await r.text(), 'runtime');
  } catch { /* missing */ }
  if (projectFile && read) {
    try {
      const text = await read(projectFile);
      if (text !== null) take(text, 'project');
    } catch { /* unreadable: skipped */ }
  }
  loaded.runtimeMissing = !runtime;
  return loaded;
}

export const elementByTag = (tag) => ELEMENTS.find((e) => e.tag === String(tag).toLowerCase()) || null;

const COMMON = {
  div: 'a block', span: 'a piece of text inside a line', img: 'a picture', video: 'a video', audio: 'a sound', p: 'a paragraph',
  b: 'bold text', strong: 'bold text', i: 'italic text', em: 'emphasised text', br: 'a line break', template: 'the pattern of list rows',
  script: 'a script of the layout', style: 'CSS of the layout', h1: 'a heading', h2: 'a heading', h3: 'a heading', ul: 'a list', li: 'an item of a list',
  table: 'a table', svg: 'a vector drawing', canvas: 'a drawing surface', iframe: 'another page inside this one',
};
export function describeTag(tag) {
  const t = String(tag).toLowerCase();
  const e = ELEMENTS.find((x) => x.tag === t);
  if (e) return `${t}: ${e.label}${e.description ? ` - ${e.description}` : ''}`;
  if (COMMON[t]) return `${t}: ${COMMON[t]}`;
  if (t.includes('-')) return `${t}: a custom element (of the layout's scripts)`;
  return t;
}

// A node tree from a description's create, with new ids.
export function createNode(spec) {
  if (!spec || typeof spec !== 'object') return null;
  if ('text' in spec) return { id: newId(), text: String(spec.text) };
  if ('comment' in spec) return { id: newId(), comment: String(spec.comment) };
  const node = {
    id: newId(), tag: String(spec.tag || 'div').toLowerCase(), classes: [...(spec.classes || [])],
    style: { ...(spec.style || {}) }, attrs: { ...(spec.attrs || {}) },
    children: (spec.children || []).map(createNode).filter(Boolean),
  };
  if (spec.name) node.name = String(spec.name);
  return node;
}
