// The Classes tab: the shared stylesheet's single-class rules with their
// declarations, the text styles, the whole stylesheet source and the open
// document's own CSS.
import { state, edit, status, currentDoc, selectedNode } from './state.js';
import { h, clear } from './dom.js';
import { icon } from './icons.js';
import { section } from './properties.js';
import { askText, askYes } from './dialog.js';
import { describeStylesheet, setRule, parseDeclarations, serializeDeclarations, variableMap } from './css.js';
import { STYLE_GROUPS } from './catalog.js';
import { textStyles, saveAsTextStyle } from './textstyles.js';
import { codeEditor } from './codeeditor.js';
import { RESOURCE_TYPE, isDeclarationValue, withResource, toHex } from './resourceui.js';

export const CLASS_TYPE = 'application/x-dz-class';
const MORE_PROPS = ['opacity', 'width', 'height', 'min-width', 'max-width', 'display', 'gap', 'filter', 'transform'];
// Properties that would move the preview out of its box.
const PLACING = /^(position|left|top|right|bottom|inset|z-index|animation.*|transition.*|translate|margin.*)$/;

// Elements of all scenes and components that have the class.
export function countUses(name) {
  let n = 0;
  const walk = (list) => {
    for (const x of list || []) {
      if (!x || typeof x !== 'object') continue;
      if ((x.classes || []).includes(name)) n++;
      walk(x.children);
    }
  };
  for (const e of state.scenes.values()) walk(e.doc.body);
  for (const e of state.components.values()) walk(e.doc.root ? [e.doc.root] : []);
  return n;
}

// Suggested properties: the Properties groups', then the common ones, then every one the browser knows.
let known = null;
export function propertyList() {
  if (!known) {
    const out = [];
    const add = (p) => { if (p && !out.includes(p)) out.push(p); };
    for (const g of STYLE_GROUPS) for (const [p] of g.props) add(p);
    MORE_PROPS.forEach(add);
    const browser = [...getComputedStyle(document.documentElement)].filter((p) => !p.startsWith('-')).sort();
    browser.forEach(add);
    known = out;
  }
  return known;
}
export const isProperty = (p) => p.startsWith('--') ? /^--[\w-]+$/.test(p) : propertyList().includes(p) || (typeof CSS !== 'undefined' && CSS.supports(p, 'initial'));
export const className = (typed) => String(typed ?? '').trim().replace(/^\./, '').replace(/[^\w-]/g, '-');

const setSheet = (fn) => edit(() => { state.stylesheet.text = fn(state.stylesheet.text); });
const setDeclarations = (name, decls) => setSheet((t) => setRule(t, `.${name}`, decls));
const isColour = (v) => /^(#[0-9a-f]{3,8}|(rgb|hsl)a?\(.*\))$/i.test(String(v).trim());
function preview(c) {
  const el = h('div', { class: 'dz-class-preview' }, 'Aa Text 123');
  for (const [k, v] of Object.entries(variableMap(state.stylesheet.text))) el.style.setProperty(k, v);
  for (const [k, v] of Object.entries(c.declarations)) if (!PLACING.test(k)) el.style.setProperty(k, v);
  return el;
}

function declarationRow(c, prop, value) {
  const decls = () => ({ ...c.declarations });
  const set = (v) => {
    if (!isDeclarationValue(v)) { status(`${v} is not taken: a value holds no ";", "{", "}" or "<"`, 'error'); return; }
    setDeclarations(c.name, { ...decls(), [prop]: v.trim() });
  };
  const input = h('input', { type: 'text', value });
  input.addEventListener('change', () => set(input.value));
  input.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); set(input.value); } });
  const ref = /^var\((--[\w-]+)/.exec(value);
  const row = h('div', { class: 'dz-decl-row', 'data-prop': prop },
    h('span', { class: 'dz-decl-prop' }, prop),
    ref ? withResource(h('span', { class: 'dz-chip', title: `the variable ${ref[1]}` }, `◆ ${ref[1].slice(2)}`), ref[1]) : null,
    isColour(value) ? h('input', { type: 'color', value: toHex(value), onchange: (e) => set(e.target.value) }) : null,
    input,
    h('button', {
      title: `Remove ${prop}`, onclick: () => { const d = decls(); delete d[prop]; setDeclarations(c.name, d); },
    }, '×'));
  row.addEventListener('dragover', (e) => { if (e.dataTransfer.types.includes(RESOURCE_TYPE)) e.preventDefault(); });
  row.addEventListener('drop', (e) => {
    const name = e.dataTransfer.getData(RESOURCE_TYPE);
    if (!name) return;
    e.preventDefault();
    set(`var(${name})`);
  });
  return row;
}

function addPropertyRow(c) {
  const prop = h('input', { type: 'text', class: 'dz-add-prop', placeholder: '+ property', list: 'dz-class-props' });
  const value = h('input', { type: 'text', class: 'dz-add-value', placeholder: 'value' });
  const add = () => {
    const p = prop.value.trim().toLowerCase();
    if (!p) return;
    if (!isProperty(p)) { status(`${p} is no CSS property`, 'error'); return; }
    if (p in c.declarations) { status(`.${c.name} has ${p} already`, 'error'); return; }
    const v = value.value.trim() || 'initial';
    if (!isDeclarationValue(v)) { status(`${v} is not taken: a value holds no ";", "{", "}" or "<"`, 'error'); return; }
    setDeclarations(c.name, { ...c.declarations, [p]: v });
  };
  value.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); add(); } });
  value.addEventListener('dragover', (e) => { if (e.dataTransfer.types.includes(RESOURCE_TYPE)) e.preventDefault(); });
  value.addEventListener('drop', (e) => { const n = e.dataTransfer.getData(RESOURCE_TYPE); if (n) { e.preventDefault(); value.value = `var(${n})`; } });
  return h('div', { class: 'dz-decl-row dz-decl-add' }, prop, value, h('button', { onclick: add }, 'Add'));
}

function classBox(c) {
  const uses = countUses(c.name);
  const head = h('div', { class: 'dz-class-head', draggable: 'true', title: 'Drag onto an element to give it the class' },
    h('span', { class: 'dz-class-name' }, `.${c.name}`),
    h('span', { class: 'dz-res-uses' }, `${uses} element(s)`),
    h('button', {
      title: 'The whole rule as CSS text',
      onclick: () => { text.hidden = !text.hidden; },
    }, 'CSS'),
    h('button', {
      title: 'Copy under another name',
      onclick: async () => {
        const typed = await askText(`Name of the copy of .${c.name}:`, `${c.name}-2`);
        if (typed === null) return;
        const n = className(typed);
        if (!validClass(n)) return;
        setDeclarations(n, c.declarations);
        status(`.${n} is a copy of .${c.name}`);
      },
    }, icon('copy')),
    h('button', {
      title: 'Delete',
      onclick: async () => {
        const more = uses ? ` ${uses} element(s) have it - they keep the class name, without its look.` : '';
        if (!(await askYes(`Delete the class .${c.name}?${more}`))) return;
        setSheet((t) => setRule(t, `.${c.name}`, null));
      },
    }, '×'));
  head.addEventListener('dragstart', (e) => { e.dataTransfer.setData(CLASS_TYPE, c.name); e.dataTransfer.setData('text/plain', c.name); });
  const text = h('textarea', { class: 'dz-class-css', rows: 4, hidden: true, spellcheck: 'false' });
  text.value = serializeDeclarations(c.declarations, '\n');
  text.addEventListener('change', () => {
    if (/[{}<]/.test(text.value)) { status('Not taken: the declarations of one rule hold no "{", "}" or "<"', 'error'); return; }
    setDeclarations(c.name, parseDeclarations(text.value));
  });
  return h('div', { class: 'dz-class', 'data-class': c.name }, head, preview(c),
    Object.entries(c.declarations).map(([p, v]) => declarationRow(c, p, v)), addPropertyRow(c), text);
}

function validClass(n) {
  if (!/^[A-Za-z_-][\w-]*$/.test(n)) { status(`${n || 'An empty name'} is no class name: it starts with a letter, "_" or "-"`, 'error'); return false; }
  if (describeStylesheet(state.stylesheet.text).classes.some((x) => x.name === n)) { status(`.${n} is there already`, 'error'); return false; }
  return true;
}

function classesSection(desc) {
  const sec = section('Classes', { hint: 'Rules of a single class; other rules (combined selectors, animations) are in the source below.' });
  const styles = new Set(textStyles(state.stylesheet.text).map((c) => c.name));
  sec.body.append(
    h('datalist', { id: 'dz-class-props' }, propertyList().map((p) => h('option', { value: p }))),
    ...desc.classes.filter((c) => !styles.has(c.name)).map(classBox),
    h('button', {
      onclick: async () => {
        const typed = await askText('Class name:', 'title');
        if (typed === null) return;
        const n = className(typed);
        if (!validClass(n)) return;
        setDeclarations(n, {});
        status(`.${n} is in ${state.stylesheet.path}: give it properties`);
      },
    }, '+ Class'));
  return sec;
}

function textStylesSection() {
  const sec = section('Text styles', { hint: 'Classes with text properties only: a font, size, colour… to give texts one look.' });
  const list = textStyles(state.stylesheet.text);
  sec.body.append(...list.map(classBox),
    ...(list.length ? [] : [h('p', { class: 'dz-empty' }, 'None yet')]),
    h('button', {
      onclick: () => {
        const n = selectedNode();
        if (!n) { status('Select a text first'); return; }
        saveAsTextStyle(n);
      },
    }, 'Save the selected text as a style'));
  return sec;
}

function sourceSection() {
  const sec = section('Stylesheet source', { open: false });
  const text = h('textarea', { class: 'dz-stylesheet-source', rows: 14, spellcheck: 'false' });
  text.value = state.stylesheet.text;
  sec.body.append(text, h('div', { class: 'dz-buttons' }, h('button', {
    class: 'dz-stylesheet-apply',
    onclick: () => {
      if (text.value === state.stylesheet.text) return;
      edit(() => { state.stylesheet.text = text.value; });
      status(`${state.stylesheet.path} changed: Save keeps it`);
    },
  }, 'Apply')));
  return sec;
}

function docCssSection() {
  const doc = currentDoc();
  if (!doc) return null;
  const comp = state.open.kind === 'component';
  const sec = section(comp ? 'Component CSS (goes with every scene that uses it)' : 'Scene CSS (this layout only)', { open: false });
  sec.body.append(codeEditor(doc.css || '', {
    lang: 'css', rows: 10, title: comp ? 'Component CSS' : 'Scene CSS', current: () => currentDoc()?.css || '',
    onInput: (v) => edit((d) => { if (d) d.css = v; }, { merge: 'doc-css', panel: false }),
  }));
  return sec;
}

export function renderClasses(panel) {
  if (!state.project) { clear(panel, h('p', { class: 'dz-empty' }, 'Loading…')); return; }
  const folded = new Map([...panel.querySelectorAll(':scope > details.dz-sec')].map((d) => [d.dataset.title, d.open]));
  const desc = describeStylesheet(state.stylesheet.text);
  const secs = [classesSection(desc), textStylesSection(), sourceSection(), docCssSection()].filter(Boolean);
  for (const s of secs) if (folded.has(s.dataset.title)) s.open = folded.get(s.dataset.title);
  clear(panel, h('p', { class: 'dz-hint' }, `Classes of ${state.stylesheet.path}: every element with one looks the same. Drag one onto an element (canvas or Properties) to give it the class.`), secs);
}
