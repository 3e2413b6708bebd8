// Claude in the designer: a change said in words, and a graphic made from a
// picture or a description. Requests go through the application's AI route,
// which holds the key; every operation Claude answers is checked here first.
import { state, on, emit, edit, status, currentEntry, currentRoots, findNode, selectedNode, select } from './state.js';
import { api } from './api.js';
import { h } from './dom.js';
import { askText } from './dialog.js';
import { variableMap, describeStylesheet, setVariable } from './css.js';
import { textStyles } from './textstyles.js';
import { PRESETS } from './animations.js';
import { ELEMENTS } from './catalog.js';
import { newId } from './project.js';
import * as documents from './documents.js';
import {
  isSafeTag, isClassName, isElementName, isVariableName, isSafeStyle, isSafeStyleValue, isSafeAttribute,
} from './aicheck.js';

export const MAX_PICTURE_PX = 1568;
const MAX_DEPTH = 12;

// ------------------------------------------------------------ instructions and tools

export const CHANGE_INSTRUCTIONS = `You change a scene of a broadcast graphics designer for TV, as normal edits.
The scene model: elements {id, tag, name, classes, style, attrs, text, children}. "style" is the element's own CSS (property → value); "classes" come from the project's shared stylesheet; values may use var(--name) of the project's variables.
Attributes: data-in and data-out name the in and out animations (presets), timed by the CSS variables --in-dur, --in-delay and --in-ease in the style; data-bind binds the text (or the src of an img) to a data field; data-show and data-hide show or hide the element on a condition; data-mask and data-mask-play set a mask clip and when it plays. Names are how client programs address elements: keep them unless asked.
Make the smallest change asked: keep positions and sizes unless asked, prefer the project's variables, text styles and classes, use px, and treat colour words as colour values.
Answer with one call of apply_changes. When the request is unclear or impossible, call it with no operations and say why in the summary. The summary is one short sentence in the language of the request.`;

export const BUILD_RULES = `The frame is the TV picture. Top-level elements are placed absolutely with left/top (or right/bottom) in px inside the title-safe area (5 % from the edges) unless the graphic fills the screen, about as large as in the picture.
Inside a box, line the parts up with flex stacks (flex-direction, gap, align-items, padding); texts get no widths unless needed.
Colours, sizes, weights and corners close to the picture; the project's variables, text styles and classes where one fits; px sizes, hex or rgba colours.
Texts that change per use are bound with data-bind (short PascalCase field names) with sample values in sample_data_json; fixed labels are plain text.
Repeated rows are one lu-items with items="Rows" (and items-visible) holding one template with one row; give 3 to 8 sample items for the rows.
Flags and pictures are an img with a bound data-src such as images/flags/{Nation}.png, or a coloured placeholder box: never an outside address.
Animate the main box in with data-in and its parts after it with growing --in-delay; data-out with the same presets.
Give the main elements short PascalCase names. No scripts, no event attributes, no outside files.`;

export const BUILD_INSTRUCTIONS = `You build the elements of a broadcast graphic for TV from a picture of a graphic, a sketch and/or words.
${BUILD_RULES}
Answer with one call of create_elements, with a one-sentence summary in the language of the request.`;

export const OPERATIONS = ['set_style', 'remove_style', 'set_attribute', 'remove_attribute', 'set_text', 'add_class', 'remove_class', 'rename', 'set_variable'];

const str = { type: 'string' };
const operationSchema = (ops) => ({
  type: 'object', additionalProperties: false, required: ['op', 'id', 'name', 'value'],
  properties: { op: { type: 'string', enum: ops }, id: str, name: str, value: str },
});
export const APPLY_CHANGES_TOOL = {
  name: 'apply_changes',
  description: 'Applies the change to the scene as a list of operations. id: the element; name: the style property, attribute, class or variable; value: the new value. Fields not used are "".',
  strict: true,
  input_schema: {
    type: 'object', additionalProperties: false, required: ['summary', 'operations'],
    properties: { summary: str, operations: { type: 'array', items: operationSchema(OPERATIONS) } },
  },
};

const pairList = {
  type: 'array',
  items: { type: 'object', additionalProperties: false, required: ['name', 'value'], properties: { name: str, value: str } },
};
// One element of a flat list, parents before children.
export const elementSchema = (required = ['key', 'parent', 'tag', 'name', 'text', 'classes', 'style', 'attrs']) => ({
  type: 'object', additionalProperties: false, required,
  properties: {
    key: { type: 'string', description: 'unique in the list' },
    parent: { type: 'string', description: 'the key of the parent, "" at the top' },
    tag: { type: 'string', description: 'div, span, h1-h3, p, img, template or a custom element' },
    name: str, text: str, classes: { type: 'array', items: str }, style: pairList, attrs: pairList,
  },
});
export const CREATE_ELEMENTS_TOOL = {
  name: 'create_elements',
  description: 'Creates the elements of the graphic.',
  strict: true,
  input_schema: {
    type: 'object', additionalProperties: false, required: ['summary', 'name', 'sample_data_json', 'elements'],
    properties: {
      summary: str,
      name: { type: 'string', description: 'PascalCase, e.g. NameBar' },
      sample_data_json: { type: 'string', description: 'a JSON object text, or ""' },
      elements: { type: 'array', items: elementSchema() },
    },
  },
};

// ------------------------------------------------------------ the key

export const aiState = { configured: false, model: '', loaded: false };

export async function refresh() {
  try {
    const s = await api.aiState();
    for (const k of Object.keys(aiState)) if (!['configured', 'model', 'loaded'].includes(k)) delete aiState[k];
    Object.assign(aiState, s, { configured: !!s.configured, loaded: true });
  } catch { aiState.loaded = true; }
  emit('ai', { ...aiState });
  return aiState;
}

export const KEY_TEXT = 'The changes are made by Claude (the Claude API, Anthropic). The application keeps the key in this computer\'s protected storage, not in the browser and not in config.json. The selected element or scene and the project\'s styles are sent with each request.';

// The key dialog: true when a key was saved; an empty text forgets the key.
export function setAiKey({ text = KEY_TEXT } = {}) {
  return new Promise((resolve) => {
    const input = h('input', { type: 'password', class: 'dz-ask-input dz-ai-key-input', placeholder: 'sk-ant-api03-…', autocomplete: 'off' });
    const error = h('p', { class: 'dz-ai-error' });
    const save = h('button', { class: 'dz-ask-ok' }, 'Save the key');
    const cancel = h('button', { class: 'dz-ask-cancel' }, 'Cancel');
    const d = h('dialog', { class: 'dz-ask dz-ai-key' }, h('h3', { class: 'dz-ask-title' }, 'A Claude API key'),
      h('p', { class: 'dz-ask-text' }, text), input, h('p', { class: 'dz-hint' }, 'Empty: forget the key.'), error,
      h('div', { class: 'dz-ask-buttons' }, save, cancel));
    const finish = (v) => { d.close(); d.remove(); resolve(v); };
    cancel.onclick = () => finish(false);
    d.addEventListener('cancel', (e) => { e.preventDefault(); finish(false); });
    const submit = async () => {
      const key = input.value.trim();
      save.disabled = true;
      try {
        await api.setAiKey(key);
        await refresh();
        status(key ? 'Claude is set up' : 'The key is forgotten');
        finish(!!key);
      } catch {
        error.textContent = 'The key could not be saved';
        save.disabled = false;
      }
    };
    save.onclick = submit;
    input.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); submit(); } });
    document.body.append(d);
    d.showModal();
    input.focus();
  });
}

// The key state asked again when not configured (another tab may have set it).
export async function aiReady({ ask = true } = {}) {
  if (!aiState.configured) await refresh();
  if (aiState.configured) return true;
  return ask ? setAiKey() : false;
}

async function forgetKey() {
  try { await api.setAiKey(''); } catch { /* the state says what is left */ }
  await refresh();
}

// ------------------------------------------------------------ the request

// {data} or {error, status}; a 401 of the service forgets the stored key.
export async function postMessages(body, { signal } = {}) {
  let r;
  try {
    r = await fetch(`/api/ai/messages?channel=${encodeURIComponent(api.channel)}`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body), cache: 'no-store', signal,
    });
  } catch (e) { return { error: e.message || String(e), status: 0 }; }
  let data = null;
  try { data = await r.json(); } catch { /* not JSON */ }
  if (!r.ok) {
    const e = data && data.error;
    const message = (e && typeof e === 'object' && e.message) || (typeof e === 'string' && e) || `HTTP ${r.status}`;
    if (r.status === 401) await forgetKey();
    return { error: String(message), status: r.status };
  }
  return { data: data || {} };
}

export const toolCalls = (data) => (Array.isArray(data?.content) ? data.content : []).filter((b) => b && b.type === 'tool_use');
export const answerText = (data) => (Array.isArray(data?.content) ? data.content : [])
  .filter((b) => b && b.type === 'text' && b.text).map((b) => b.text).join('\n').trim();

// ------------------------------------------------------------ describing the project

const isText = (n) => n && typeof n.text === 'string' && !n.tag && !n.component;
export const nodeLabel = (n) => (n ? n.name || n.component || n.tag || 'element' : '');

export function describeNode(node, depth = 0) {
  if (!node) return null;
  if (isText(node)) return { text: node.text };
  const out = { id: node.id, tag: node.component ? `component ${node.component}` : node.tag };
  if (node.name) out.name = node.name;
  if (node.classes?.length) out.classes = [...node.classes];
  if (node.style && Object.keys(node.style).length) out.style = { ...node.style };
  const attrs = Object.fromEntries(Object.entries(node.attrs || {}).filter(([k]) => !k.startsWith('data-dz')));
  if (Object.keys(attrs).length) out.attrs = attrs;
  const kids = (node.children || []).filter((c) => c && (c.tag || c.component || (isText(c) && c.text.trim())));
  if (kids.length === 1 && isText(kids[0])) out.text = kids[0].text;
  else if (kids.length && depth < MAX_DEPTH) out.children = kids.map((c) => describeNode(c, depth + 1));
  return out;
}

const stylesheet = () => state.stylesheet.text || '';
const frameText = () => `${state.project?.width || 1920} x ${state.project?.height || 1080}`;
const singleClasses = () => describeStylesheet(stylesheet()).classes.map((c) => c.name);
export const customElements = () => Object.fromEntries(ELEMENTS.filter((e) => e.tag && e.tag.includes('-')).map((e) => [e.tag, e.label]));

export function changeContext() {
  const hit = findNode(state.selection.main);
  return {
    frame: frameText(),
    variables: variableMap(stylesheet()),
    textStyles: textStyles(stylesheet()).map((c) => c.name),
    classes: singleClasses(),
    animationPresets: Object.keys(PRESETS),
    selected: hit ? describeNode(hit.node) : null,
    selectedPath: hit ? `${hit.parent ? nodeLabel(hit.parent) : 'scene'} > ${nodeLabel(hit.node)}` : null,
    scene: hit ? null : currentRoots().map((n) => describeNode(n)),
  };
}

export function projectContext() {
  return {
    frame: frameText(),
    variables: variableMap(stylesheet()),
    textStyles: textStyles(stylesheet()).map((c) => ({ name: c.name, ...c.declarations })),
    classes: singleClasses(),
    animationPresets: Object.keys(PRESETS),
    customElements: customElements(),
  };
}

export function changeBody(request) {
  return {
    max_tokens: 16000,
    output_config: { effort: 'low' },
    system: [{ type: 'text', text: CHANGE_INSTRUCTIONS, cache_control: { type: 'ephemeral' } }],
    tools: [APPLY_CHANGES_TOOL],
    tool_choice: { type: 'auto' },
    messages: [{
      role: 'user',
      content: [
        { type: 'text', text: `The scene (the part to change):\n${JSON.stringify(changeContext())}` },
        { type: 'text', text: `The change: ${request}` },
      ],
    }],
  };
}

export function pictureBody(request, picture) {
  const content = [];
  if (picture) content.push({ type: 'image', source: { type: 'base64', media_type: 'image/jpeg', data: picture } });
  content.push({ type: 'text', text: `The project:\n${JSON.stringify(projectContext())}` });
  content.push({ type: 'text', text: request ? `Make: ${request}` : 'Make the graphic in the picture.' });
  return {
    max_tokens: 16000,
    output_config: { effort: 'medium' },
    system: [{ type: 'text', text: BUILD_INSTRUCTIONS, cache_control: { type: 'ephemeral' } }],
    tools: [CREATE_ELEMENTS_TOOL],
    tool_choice: { type: 'auto' },
    messages: [{ role: 'user', content }],
  };
}

// ------------------------------------------------------------ applying the answer

const s = (v) => (typeof v === 'string' ? v : v === null || v === undefined ? '' : String(v));

function applyOne(op, extra) {
  const kind = s(op?.op);
  const id = s(op?.id);
  const name = s(op?.name);
  const value = s(op?.value);
  if (kind === 'set_variable') {
    if (!isVariableName(name) || !isSafeStyleValue(value)) return false;
    state.stylesheet.text = setVariable(state.stylesheet.text, name, value.trim());
    return true;
  }
  if (extra && Object.hasOwn(extra, kind)) return !!extra[kind](op);
  if (!OPERATIONS.includes(kind)) return false;
  const node = findNode(id)?.node;
  if (!node || isText(node)) return false;
  switch (kind) {
    case 'set_style':
      if (!isSafeStyle(name, value)) return false;
      node.style = { ...(node.style || {}), [name]: value.trim() };
      return true;
    case 'remove_style':
      if (!node.style || !Object.hasOwn(node.style, name)) return false;
      delete node.style[name];
      return true;
    case 'set_attribute':
      if (!isSafeAttribute(name, value)) return false;
      node.attrs = { ...(node.attrs || {}), [name.toLowerCase()]: value };
      return true;
    case 'remove_attribute': {
      const key = node.attrs && [name, name.toLowerCase()].find((k) => Object.hasOwn(node.attrs, k));
      if (!key) return false;
      delete node.attrs[key];
      return true;
    }
    case 'set_text': {
      if (node.component) return false;
      const kids = (node.children || []).filter((c) => c && !(c.comment !== undefined && !c.tag));
      if (kids.length > 1 || (kids.length === 1 && !isText(kids[0]))) return false;
      node.children = [{ id: kids[0]?.id || newId(), text: value }];
      return true;
    }
    case 'add_class':
      if (!isClassName(name) || (node.classes || []).includes(name)) return false;
      node.classes = [...(node.classes || []), name];
      return true;
    case 'remove_class':
      if (!(node.classes || []).includes(name)) return false;
      node.classes = node.classes.filter((c) => c !== name);
      return true;
    case 'rename':
      if (!isElementName(value)) return false;
      node.name = value;
      return true;
    default:
      return false;
  }
}

// The checked operations as one undo step over all documents: {done, skipped}.
// `extra` adds operations of the caller (op → fn(op) → done).
export function apply(operations, { extra } = {}) {
  const list = Array.isArray(operations) ? operations : [];
  let done = 0;
  let skipped = 0;
  if (!list.length) return { done, skipped };
  const before = state.undo.length;
  edit(() => {
    for (const op of list) {
      let ok = false;
      try { ok = applyOne(op, extra); } catch { ok = false; }
      if (ok) done++; else skipped++;
    }
  }, { all: true });
  if (!done && state.undo.length > before) state.undo.pop();
  return { done, skipped };
}

// The elements of a create_elements list: {roots, made, skipped}.
export function buildElements(list) {
  const byKey = new Map();
  const roots = [];
  let made = 0;
  let skipped = 0;
  for (const item of Array.isArray(list) ? list : []) {
    const key = s(item?.key);
    const tag = s(item?.tag);
    if (!item || typeof item !== 'object' || !key || byKey.has(key) || !isSafeTag(tag)) { skipped++; continue; }
    const node = { id: newId(), tag, classes: [], style: {}, attrs: {}, children: [] };
    if (item.name && isElementName(s(item.name))) node.name = s(item.name);
    for (const c of Array.isArray(item.classes) ? item.classes : []) if (isClassName(c) && !node.classes.includes(c)) node.classes.push(c);
    for (const e of Array.isArray(item.style) ? item.style : []) if (isSafeStyle(s(e?.name), s(e?.value))) node.style[s(e.name)] = s(e.value).trim();
    for (const e of Array.isArray(item.attrs) ? item.attrs : []) if (isSafeAttribute(s(e?.name), s(e?.value))) node.attrs[s(e.name).toLowerCase()] = s(e.value);
    if (s(item.text)) node.children.push({ id: newId(), text: s(item.text) });
    const parent = byKey.get(s(item.parent));
    if (parent && parent.tag !== 'img') parent.children.push(node); else roots.push(node);
    byKey.set(key, node);
    made++;
  }
  return { roots, made, skipped };
}

export function sampleObject(text) {
  try {
    const v = JSON.parse(s(text));
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch { return {}; }
}

export const leftOut = (n) => (n ? ` (${n} left out)` : '');

// ------------------------------------------------------------ Describe a change

let busy = false;

export async function describeChange(text) {
  if (busy) { status('Claude is still working on the last change', 'error'); return false; }
  if (!currentEntry()) { status('Open a scene first', 'error'); return false; }
  if (!(await aiReady())) return false;
  const sel = selectedNode();
  const target = sel ? nodeLabel(sel) : 'the scene';
  let request = s(text).trim();
  if (!request) {
    const typed = await askText(`Describe the change (${target}):`, '', { multiline: true, title: 'Describe a change' });
    request = s(typed).trim();
    if (!request) return false;
  }
  busy = true;
  document.body.classList.add('dz-ai-busy');
  status(`Claude is changing ${target}…`);
  try {
    const r = await postMessages(changeBody(request));
    if (r.error) { status(`Claude: ${r.error}`, 'error'); return false; }
    if (r.data.stop_reason === 'refusal') { status('Claude declined this change', 'error'); return false; }
    const call = toolCalls(r.data).find((c) => c.name === 'apply_changes');
    if (!call) {
      const said = answerText(r.data);
      status(said ? `Claude: ${said}` : 'Claude made no change', 'error');
      return false;
    }
    const input = call.input || {};
    const { done, skipped } = apply(input.operations);
    const summary = s(input.summary).trim();
    if (done) status(`${summary || `${done} change(s)`} - Undo takes it back${leftOut(skipped)}`);
    else status(`${summary || 'Nothing to change'}${leftOut(skipped)}`, 'error');
    return { done, skipped };
  } finally {
    busy = false;
    document.body.classList.remove('dz-ai-busy');
  }
}

// ------------------------------------------------------------ From a picture or description

// A picture (a Blob) as base64 JPEG at quality 0.9, at most 1568 px on its long side, over black.
export async function pictureData(blob) {
  const bitmap = await createImageBitmap(blob);
  const scale = Math.min(1, MAX_PICTURE_PX / Math.max(bitmap.width, bitmap.height));
  const width = Math.max(1, Math.round(bitmap.width * scale));
  const height = Math.max(1, Math.round(bitmap.height * scale));
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const g = canvas.getContext('2d');
  g.fillStyle = '#000';
  g.fillRect(0, 0, width, height);
  g.drawImage(bitmap, 0, 0, width, height);
  bitmap.close?.();
  const url = canvas.toDataURL('image/jpeg', 0.9);
  return { data: url.slice(url.indexOf(',') + 1), width, height };
}

// Where elements built into the open document go: the selected box, else the top.
function intoTarget() {
  const n = selectedNode();
  if (n && n.tag && !n.component && !['img', 'template'].includes(n.tag) && !n.tag.startsWith('lu-')) return n;
  return null;
}

async function placeBuilt(tool, built, asNewScene) {
  const summary = s(tool.summary).trim();
  const sample = sampleObject(tool.sample_data_json);
  if (asNewScene) {
    const base = s(tool.name).replace(/\W+/g, '') || 'Graphic';
    const name = await documents.newSceneFrom({ label: base, body: built.roots, css: '', sample: { local: sample } });
    if (!name) return null;
    status(`${summary} - Save keeps it, Publish… writes the layout${leftOut(built.skipped)}`);
    return name;
  }
  const target = intoTarget();
  edit((doc) => {
    if (target) target.children = [...(target.children || []), ...built.roots];
    else if (state.open.kind === 'component' && doc.root) doc.root.children = [...(doc.root.children || []), ...built.roots];
    else doc.body.push(...built.roots);
    doc.sample = doc.sample || { local: {} };
    doc.sample.local = doc.sample.local || {};
    for (const [k, v] of Object.entries(sample)) if (!Object.hasOwn(doc.sample.local, k)) doc.sample.local[k] = v;
  });
  select(built.roots[0].id);
  status(`${summary} - Undo takes it back${leftOut(built.skipped)}`);
  return state.open.name;
}

export async function createFromPicture({ newScene } = {}) {
  if (!(await aiReady())) return null;
  const hasDoc = !!currentEntry();
  return new Promise((resolve) => {
    let picture = null;
    let working = false;
    const preview = h('img', { class: 'dz-ai-drop-picture', alt: '', hidden: true });
    const zoneText = h('span', {}, 'Drop a picture here, paste one with Ctrl+V, or click to choose one');
    const file = h('input', { type: 'file', accept: 'image/*', hidden: true });
    const zone = h('div', { class: 'dz-ai-drop', tabindex: '0' }, zoneText, preview, file);
    const words = h('textarea', { class: 'dz-ask-input dz-ai-words', rows: 4, placeholder: 'A few words: what it shows, what changes per use' });
    const asNew = h('input', { type: 'radio', name: 'dz-ai-where', value: 'new', checked: newScene !== false || !hasDoc });
    const into = h('input', { type: 'radio', name: 'dz-ai-where', value: 'into', checked: newScene === false && hasDoc });
    const error = h('p', { class: 'dz-ai-error' });
    const make = h('button', { class: 'dz-ask-ok dz-ai-make' }, 'Make it');
    const cancel = h('button', { class: 'dz-ask-cancel' }, 'Cancel');
    const d = h('dialog', { class: 'dz-ask dz-ai-picture' },
      h('h3', { class: 'dz-ask-title' }, 'A graphic from a picture or a description'), zone, words,
      h('div', { class: 'dz-ai-where' }, h('label', {}, asNew, 'as a new scene'),
        hasDoc ? h('label', {}, into, 'into this scene (into the selected box)') : null),
      h('p', { class: 'dz-hint' }, 'Sent to Claude: the picture, your words and the project\'s variables, text styles and classes.'),
      error, h('div', { class: 'dz-ask-buttons' }, make, cancel));
    const close = () => { d.close(); d.remove(); };
    const finish = (v) => { close(); resolve(v); };
    const take = (blob) => {
      if (!blob || !String(blob.type).startsWith('image/')) return;
      picture = blob;
      preview.src = URL.createObjectURL(blob);
      preview.hidden = false;
      zoneText.hidden = true;
    };
    zone.addEventListener('click', () => file.click());
    zone.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); file.click(); } });
    file.addEventListener('change', () => take(file.files[0]));
    zone.addEventListener('dragover', (e) => { e.preventDefault(); zone.classList.add('over'); });
    zone.addEventListener('dragleave', () => zone.classList.remove('over'));
    zone.addEventListener('drop', (e) => { e.preventDefault(); zone.classList.remove('over'); take(e.dataTransfer?.files?.[0]); });
    d.addEventListener('paste', (e) => {
      const f = [...(e.clipboardData?.files || [])].find((x) => String(x.type).startsWith('image/'));
      if (f) { e.preventDefault(); take(f); }
    });
    d.addEventListener('cancel', (e) => { e.preventDefault(); if (!working) finish(null); });
    cancel.onclick = () => { if (!working) finish(null); };
    make.onclick = async () => {
      const request = words.value.trim();
      if (!picture && !request) { error.textContent = 'A picture or a few words, please.'; return; }
      working = true;
      make.disabled = true;
      cancel.disabled = true;
      make.textContent = 'Claude is drawing… (up to a minute)';
      error.textContent = '';
      const fail = (message) => {
        error.textContent = `Claude: ${message}`;
        working = false;
        make.disabled = false;
        cancel.disabled = false;
        make.textContent = 'Make it';
      };
      try {
        const data = picture ? (await pictureData(picture)).data : null;
        const r = await postMessages(pictureBody(request, data));
        if (r.error) return fail(r.error);
        if (r.data.stop_reason === 'refusal') return fail('Claude declined it');
        const call = toolCalls(r.data).find((c) => c.name === 'create_elements');
        if (!call) return fail(answerText(r.data) || 'nothing was made');
        const tool = call.input || {};
        const built = buildElements(tool.elements);
        if (!built.roots.length) return fail(s(tool.summary).trim() || 'nothing was made');
        const wantNew = asNew.checked || !currentEntry();
        close();
        resolve(await placeBuilt(tool, built, wantNew));
      } catch (e) {
        if (d.isConnected) fail(e.message || String(e));
        else { status(`Claude: ${e.message || e}`, 'error'); resolve(null); }
      }
    };
    document.body.append(d);
    d.showModal();
    words.focus();
  });
}

// The palette's Claude commands.
export const paletteEntries = () => [
  { label: 'Describe a change… (Claude)', group: 'Claude', action: true, run: () => describeChange('') },
  { label: 'From a picture or description… (Claude)', group: 'Claude', action: true, run: () => createFromPicture() },
  { label: 'Claude API key…', group: 'Claude', action: true, run: () => setAiKey() },
];

// The palette's "Describe: …" row.
on('describe', (d) => { describeChange(d?.text).catch((e) => status(`Claude: ${e.message}`, 'error')); });
if (globalThis.document) refresh();
