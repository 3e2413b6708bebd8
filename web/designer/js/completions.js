// Suggestions while typing code: the layout API, the scene's elements, classes
// and data paths for layout scripts; resources, property names, ids and
// classes for CSS. HTML gets none.
import { LineStates, caretContext, JS_KEYWORDS } from './codescan.js';
import { state, walkNodes, currentDoc, designData } from './state.js';
import { describeStylesheet } from './css.js';
import { listResources } from './resources.js';
import { STYLE_GROUPS, elementByTag } from './catalog.js';

export const MAX_ITEMS = 80;

const item = (label, kind, detail = '', doc = '', insert = label, rank = 1) => ({ label, insert, kind, detail, doc, rank });

const API = [
  item('onData', 'method', 'onData(fn)', 'called when the globals, the local data or a data source change, with local, globals, sources and get(path)', 'onData(($0) => {})', 0),
  item('onIn', 'method', 'onIn(fn)', 'called with the in animation; a returned promise is waited for', 'onIn(() => {$0})', 0),
  item('onOut', 'method', 'onOut(fn)', 'called with the out animation; a returned promise is waited for', 'onOut(() => {$0})', 0),
  item('onState', 'method', 'onState(fn)', 'called with the element state: Preview, OnAir, None', 'onState((s) => {$0})', 0),
  item('onSettle', 'method', 'onSettle(fn)', 'called before the preview pictures: bring what the script animates to its end', 'onSettle(() => {$0})', 0),
  item('get', 'method', "get('Path')", 'the value at a data path of the local data', "get('$0')", 0),
  item('finished', 'method', "finished('ElementName')", 'sends ElementFinished to the clients', "finished('$0')", 0),
  item('bind', 'method', 'bind(element)', 'applies the bindings to an element the script added', 'bind($0)'),
  item('setText', 'method', 'setText(element, text)', 'sets an element\'s text as a binding would', 'setText($0)'),
  item('log', 'method', 'log(text)', 'a line in the channel\'s log', 'log($0)'),
  item('mediaUrl', 'method', 'mediaUrl(value)', 'the address of a file of the layout folder', 'mediaUrl($0)'),
  item('format', 'method', 'format(value, format)', 'a value formatted as data-format does', 'format($0)'),
  item('condition', 'method', "condition('Diff < 0', data)", 'a condition as data-show reads it', "condition('$0')"),
  item('local', 'property', 'local', 'the layout\'s data context'),
  item('globals', 'property', 'globals', 'the global values of the channel'),
  item('sources', 'property', 'sources', 'the values of the data sources by name'),
  item('state', 'property', 'state', 'Preview, OnAir or None'),
  item('time', 'property', 'time', 'parseTimeSpan, parseDateTime, parseTarget, formatClock, formatDuration, formatVarnel'),
];
const TIME = ['parseTimeSpan', 'parseDateTime', 'parseTarget', 'formatClock', 'formatDuration', 'formatVarnel']
  .map((n) => item(n, 'method', `time.${n}()`, 'a time helper of the layout API', `${n}($0)`));
const DOCUMENT = [
  item('getElementById', 'method', "getElementById('Name')", 'a named element of the scene', "getElementById('$0')", 0),
  item('querySelector', 'method', "querySelector('#Name')", 'the first element the selector matches', "querySelector('$0')", 0),
  item('querySelectorAll', 'method', "querySelectorAll('.class')", 'every element the selector matches', "querySelectorAll('$0')", 0),
  item('createElement', 'method', "createElement('div')", '', "createElement('$0')"),
  item('body', 'property'), item('documentElement', 'property', '', 'the root element (classes lu-in, lu-out)'),
  item('addEventListener', 'method', '', '', 'addEventListener($0)'), item('fonts', 'property'),
];
const WINDOW = [
  item('tessel', 'property', 'the layout API', '', 'tessel', 0), item('document', 'property'),
  item('addEventListener', 'method', "addEventListener('tessel:data', fn)", '', 'addEventListener($0)'),
  item('setTimeout', 'method', '', '', 'setTimeout($0)'), item('setInterval', 'method', '', '', 'setInterval($0)'),
  item('requestAnimationFrame', 'method', '', '', 'requestAnimationFrame($0)'), item('getComputedStyle', 'method', '', '', 'getComputedStyle($0)'),
];
const ELEMENT = [
  ['textContent', 'property'], ['innerHTML', 'property'], ['style', 'property'], ['classList', 'property'], ['dataset', 'property'],
  ['hidden', 'property'], ['id', 'property'], ['children', 'property'], ['parentElement', 'property'],
  ['setAttribute', 'method', 'setAttribute($0)'], ['getAttribute', 'method', 'getAttribute($0)'], ['removeAttribute', 'method', 'removeAttribute($0)'],
  ['addEventListener', 'method', 'addEventListener($0)'], ['querySelector', 'method', "querySelector('$0')"],
  ['querySelectorAll', 'method', "querySelectorAll('$0')"], ['closest', 'method', "closest('$0')"], ['animate', 'method', 'animate($0)'],
  ['getAnimations', 'method', 'getAnimations()'], ['getBoundingClientRect', 'method', 'getBoundingClientRect()'],
  ['append', 'method', 'append($0)'], ['remove', 'method', 'remove()'], ['replaceChildren', 'method', 'replaceChildren($0)'],
].map(([n, k, ins]) => item(n, k, '', '', ins || n, 2));
const CLASS_LIST = ['add', 'remove', 'toggle', 'contains', 'replace'].map((n) => item(n, 'method', '', '', `${n}('$0')`));

// What the custom elements take from clients: properties for SetProperty and
// methods for CallMethod.
const STOPWATCH = ['Start', 'StartWithTime', 'StartBackwards', 'StartedAt', 'Stop', 'Pause', 'Resume', 'Set', 'Reset'];
const CUSTOM = {
  'lu-clock': { properties: ['Text', 'Format', 'Offset'], methods: [] },
  'lu-stopwatch': { properties: ['Text', 'Format', 'RunningFormat', 'StoppedFormat', 'IsRunning', 'StartTime'], methods: STOPWATCH },
  'lu-targettime': { properties: ['Text', 'Format', 'TargetTime', 'TargetDate', 'Mode', 'RunningFormat'], methods: [] },
  'lu-items': {
    properties: ['Items', 'ItemsSource', 'ItemsVisible', 'ChangeInterval', 'PerItemDelay', 'DataContentChangedDelayMode',
      'DataContentChangedMode', 'DataChangedDelayMode', 'DataChangedMode'], methods: [],
  },
  'lu-ticker': { properties: [], methods: ['Start', 'Stop', 'Pause', 'Resume'] },
  'lu-wave': { properties: ['Speed', 'Amplitude', 'Wavelength', 'Shading', 'Anchor', 'Slant', 'Fabric', 'FabricSize', 'PhaseOffset', 'Phase'], methods: [] },
  'lu-video': { properties: ['Loop', 'LoopVideo', 'Source', 'Path', 'Filename'], methods: ['Play', 'Pause', 'Stop', 'Restart', 'Seek'] },
  'lu-stream': { properties: ['Source', 'Transport'], methods: [] },
  'lu-ndi': { properties: ['Source', 'Machine'], methods: [] },
  'lu-mask': {
    properties: ['key', 'animation', 'clips', 'Frames', 'Columns', 'Rows', 'Fps', 'Delay', 'Sequence', 'Invert'],
    methods: ['prepareFrames', 'Restart', 'Stop', 'Finish', 'frame', 'maskGeometry'],
  },
};

const SNIPPETS = [
  item('onData handler', 'snippet', 'tessel.onData((t) => { … })', 'runs when the data changes', 'tessel.onData((t) => {\n  $0\n});'),
  item('onIn handler', 'snippet', 'tessel.onIn(() => { … })', 'runs as the layout comes in', 'tessel.onIn(() => {\n  $0\n});'),
  item('onOut handler', 'snippet', 'tessel.onOut(() => { … })', 'runs as the layout goes out', 'tessel.onOut(() => {\n  $0\n});'),
  item('onState handler', 'snippet', 'tessel.onState((state) => { … })', 'Preview, OnAir, None', 'tessel.onState((state) => {\n  $0\n});'),
  item('element by name', 'snippet', "const el = document.getElementById('…')", '', "const el = document.getElementById('$0');"),
  item('method for CallMethod', 'snippet', 'window.Name = () => { … }', 'window.Name = () => … is a method for CallMethod', 'window.$0 = () => {\n};'),
  item('for of', 'snippet', 'for (const x of list) { … }', '', 'for (const $0 of ) {\n}'),
];
const GLOBALS = ['console', 'Math', 'JSON', 'Number', 'String', 'Array', 'Object', 'Promise', 'Date', 'parseInt', 'parseFloat', 'setTimeout', 'setInterval', 'clearTimeout', 'clearInterval'];

// ------------------------------------------------------------ what the project holds

function namedElements() {
  const out = [];
  try { walkNodes((n) => { if (n.name) out.push({ name: String(n.name), tag: n.tag || n.component || '' }); }); } catch { /* no document */ }
  return out;
}
function classNames() {
  const out = new Set();
  try { walkNodes((n) => { for (const c of n.classes || []) out.add(c); }); } catch { /* no document */ }
  for (const text of [state.stylesheet?.text, currentDoc()?.css]) {
    if (!text) continue;
    const d = describeStylesheet(String(text));
    for (const c of d.classes) out.add(c.name);
    for (const c of d.otherClasses) out.add(c);
  }
  return [...out].filter(Boolean);
}
function dataPaths() {
  const out = [];
  const walk = (v, path, depth) => {
    if (out.length > 400 || depth > 4 || v === null || typeof v !== 'object') return;
    if (Array.isArray(v)) { if (v.length && path) walk(v[0], `${path}[0]`, depth + 1); return; }
    for (const [k, x] of Object.entries(v)) {
      const p = path ? `${path}.${k}` : k;
      out.push({ path: p, value: x });
      walk(x, p, depth + 1);
    }
  };
  let data = {};
  try { data = designData(); } catch { /* no project */ }
  walk(data.local, '', 0);
  for (const k of Object.keys(data.globals || {})) out.push({ path: `Globals.${k}`, value: data.globals[k] });
  for (const k of Object.keys(data.sources || {})) out.push({ path: `Sources.${k}`, value: data.sources[k] });
  return out;
}
const preview = (v) => {
  if (v === null || v === undefined) return '';
  if (typeof v === 'object') return Array.isArray(v) ? `list of ${v.length}` : 'object';
  return String(v).slice(0, 40);
};

// ------------------------------------------------------------ filtering

function finish(from, items, typed, force) {
  const q = typed.toLowerCase();
  const seen = new Set();
  const hits = items.filter((it) => {
    if (seen.has(it.label)) return false;
    seen.add(it.label);
    return !q || it.label.toLowerCase().includes(q);
  });
  hits.sort((a, b) => {
    const pa = a.label.toLowerCase().startsWith(q) ? 0 : 1;
    const pb = b.label.toLowerCase().startsWith(q) ? 0 : 1;
    return pa - pb || a.rank - b.rank || (a.label < b.label ? -1 : a.label > b.label ? 1 : 0);
  });
  if (!hits.length) return null;
  if (!force && hits.length === 1 && hits[0].label === typed) return null;
  return { from, items: hits.slice(0, MAX_ITEMS).map(({ label, insert, kind, detail, doc }) => ({ label, insert, kind, detail, doc })) };
}

// ------------------------------------------------------------ JavaScript

// The expression right before the dot at `end` (which is the dot's index).
function expressionBefore(text, end) {
  let i = end;
  let depth = 0;
  while (i > 0) {
    const c = text[i - 1];
    if (c === ')' || c === ']') { depth++; i--; continue; }
    if (c === '(' || c === '[') { if (!depth) break; depth--; i--; continue; }
    if (depth) { i--; continue; }
    if (/[\w$.]/.test(c) || c === '?') { i--; continue; }
    break;
  }
  return text.slice(i, end).replace(/\?$/, '');
}

// Splits a.b('x').c into ['a', '.b', "('x')", '.c'].
function chainOf(expr) {
  const parts = [];
  let i = 0;
  while (i < expr.length) {
    const c = expr[i];
    if (c === '.' || c === '?') { i++; continue; }
    if (c === '(' || c === '[') {
      let depth = 0;
      const s = i;
      for (; i < expr.length; i++) {
        if (expr[i] === '(' || expr[i] === '[') depth++;
        else if ((expr[i] === ')' || expr[i] === ']') && --depth === 0) { i++; break; }
      }
      parts.push(expr.slice(s, i));
      continue;
    }
    const m = /^[A-Za-z_$][\w$]*/.exec(expr.slice(i));
    if (!m) return null;
    parts.push(m[0]);
    i += m[0].length;
  }
  return parts;
}
const firstString = (args) => /^\(\s*(['"`])([^'"`]*)\1/.exec(args)?.[2] ?? null;

// Declarations of the text: name → the expression it stands for, or a type.
function declarations(text) {
  const out = new Map();
  for (const m of text.matchAll(/\b(?:const|let|var)\s+([A-Za-z_$][\w$]*)\s*=\s*([^;\n]+)/g)) if (!out.has(m[1])) out.set(m[1], { expr: m[2].trim() });
  for (const m of text.matchAll(/\b(?:const|let|var)\s*\{([^}]*)\}\s*=\s*([A-Za-z_$][\w$.]*)/g)) {
    for (const part of m[1].split(',')) {
      const [key, alias] = part.split(':').map((s) => s.trim().split('=')[0].trim());
      if (key && /^[A-Za-z_$][\w$]*$/.test(alias || key)) out.set(alias || key, { expr: `${m[2]}.${key}` });
    }
  }
  // The layout object handed to a data handler.
  for (const m of text.matchAll(/\bonData\(\s*(?:async\s+)?(?:function\s*\w*\s*)?\(?\s*([A-Za-z_$][\w$]*)/g)) if (!out.has(m[1])) out.set(m[1], { type: { kind: 'tessel' } });
  for (const m of text.matchAll(/\b(?:function|class)\s+([A-Za-z_$][\w$]*)/g)) if (!out.has(m[1])) out.set(m[1], { expr: null });
  return out;
}

function typeOf(expr, decls, depth = 0) {
  if (depth > 6 || !expr) return null;
  const parts = chainOf(expr.replace(/\s+/g, ''));
  if (!parts || !parts.length) return null;
  let t;
  const root = parts[0];
  if (root === 'tessel') t = { kind: 'tessel' };
  else if (root === 'document') t = { kind: 'document' };
  else if (root === 'window' || root === 'globalThis') t = { kind: 'window' };
  else if (decls.has(root)) {
    const d = decls.get(root);
    t = d.type || typeOf(d.expr, decls, depth + 1);
  } else return null;
  for (let i = 1; i < parts.length && t; i++) t = step(t, parts[i], parts[i + 1]?.startsWith('(') ? parts[++i] : null);
  return t;
}

function elementNamed(name) {
  const el = namedElements().find((e) => e.name === name);
  return { kind: 'element', tag: el ? el.tag : '' };
}
function step(t, name, args) {
  if (name.startsWith('[') || name.startsWith('(')) return t.kind === 'data' ? { kind: 'data', value: Array.isArray(t.value) ? t.value[0] : undefined } : null;
  switch (t.kind) {
    case 'window':
      if (name === 'tessel') return { kind: 'tessel' };
      if (name === 'document') return { kind: 'document' };
      return null;
    case 'tessel':
      if (name === 'time') return { kind: 'time' };
      if (['local', 'globals', 'sources'].includes(name)) {
        const d = designData();
        return { kind: 'data', value: d[name] };
      }
      if (name === 'get' && args) return { kind: 'data', value: undefined };
      return null;
    case 'document':
      if (name === 'getElementById' && args) return elementNamed(firstString(args));
      if (name === 'querySelector' && args) {
        const sel = firstString(args) || '';
        return /^#[\w-]+$/.test(sel) ? elementNamed(sel.slice(1)) : { kind: 'element', tag: '' };
      }
      if (['body', 'documentElement', 'createElement'].includes(name)) return { kind: 'element', tag: '' };
      return null;
    case 'element':
      if (name === 'classList') return { kind: 'classList' };
      if (['querySelector', 'closest', 'parentElement', 'firstElementChild', 'lastElementChild'].includes(name)) return { kind: 'element', tag: '' };
      return null;
    case 'data':
      return { kind: 'data', value: t.value && typeof t.value === 'object' ? t.value[name] : undefined };
    default:
      return null;
  }
}

function membersOf(t) {
  switch (t.kind) {
    case 'tessel': return API;
    case 'time': return TIME;
    case 'document': return DOCUMENT;
    case 'window': return WINDOW;
    case 'classList': return CLASS_LIST;
    case 'data': {
      const v = t.value;
      if (!v || typeof v !== 'object' || Array.isArray(v)) return [];
      return Object.entries(v).map(([k, x]) => item(k, 'data', preview(x)));
    }
    case 'element': {
      const own = CUSTOM[t.tag] || { properties: [], methods: [] };
      const desc = t.tag ? elementByTag(t.tag) : null;
      const props = [...own.properties, ...(Array.isArray(desc?.properties) ? desc.properties : [])];
      const methods = [...own.methods, ...(Array.isArray(desc?.methods) ? desc.methods : [])];
      return [
        ...methods.map((m) => item(String(m), 'method', `${t.tag}: for CallMethod`, '', `${m}($0)`, 0)),
        ...props.map((p) => item(String(p), 'property', `${t.tag}: for SetProperty`, '', String(p), 0)),
        ...ELEMENT,
      ];
    }
    default: return [];
  }
}

// The string argument the caret is in: what the called function wants there.
function stringArgument(code) {
  const m = /([\w$.]*?)(getElementById|querySelectorAll|querySelector|get|finished|add|remove|toggle|contains)\s*\(\s*(?:(['"`])[^'"`]*\3\s*,\s*)*$/.exec(code);
  if (!m) return null;
  const owner = m[1];
  const fn = m[2];
  if (['add', 'remove', 'toggle', 'contains'].includes(fn)) return owner.endsWith('classList.') ? 'classes' : null;
  if (m[0].includes(',')) return null;
  if (fn === 'getElementById') return 'ids';
  if (fn === 'querySelector' || fn === 'querySelectorAll') return 'selector';
  if (fn === 'get') return owner.endsWith('.') || owner === '' ? 'paths' : null;
  if (fn === 'finished') return 'ids';
  return null;
}

const jsStates = new LineStates('js');
const cssStates = new LineStates('css');

function jsCompletions(text, caret, force) {
  const ctx = caretContext('js', text, caret, jsStates);
  const open = ctx.open;
  if (open && (open.kind === 'comment' || open.kind === 'regex')) return null;
  if (open && (open.kind === 'string' || open.kind === 'template')) {
    const s = ctx.lineStart + open.start - (open.kind === 'template' ? 1 : 0);
    if (open.kind === 'template' && text[s] !== '`') return null;
    const want = stringArgument(text.slice(ctx.lineStart, s));
    if (!want) return null;
    const inside = text.slice(s + 1, caret);
    if (/['"`]/.test(inside)) return null;
    if (want === 'ids') return finish(s + 1, namedElements().map((e) => item(e.name, 'element', e.tag)), inside, force);
    if (want === 'classes') {
      const typed = /[\w-]*$/.exec(inside)[0];
      return finish(caret - typed.length, classNames().map((c) => item(c, 'class')), typed, force);
    }
    if (want === 'paths') return finish(s + 1, dataPaths().map((p) => item(p.path, 'data', preview(p.value))), inside, force);
    // a selector: ids after "#", classes after ".", both at a word's start
    const m = /([#.]?)([\w-]*)$/.exec(inside);
    const from = caret - m[2].length;
    if (m[1] === '#') return finish(from, namedElements().map((e) => item(e.name, 'element', e.tag)), m[2], force);
    if (m[1] === '.') return finish(from, classNames().map((c) => item(c, 'class')), m[2], force);
    return finish(from, [...namedElements().map((e) => item(`#${e.name}`, 'element', e.tag)), ...classNames().map((c) => item(`.${c}`, 'class'))], m[2], force);
  }
  const typed = /[A-Za-z_$][\w$]*$/.exec(ctx.before)?.[0] || '';
  const from = caret - typed.length;
  const beforeWord = text.slice(0, from);
  if (/[\w$]$/.test(beforeWord) || /\d\.$/.test(beforeWord)) return null;
  const dot = /\.\s*$/.exec(beforeWord);
  if (dot) {
    const t = typeOf(expressionBefore(beforeWord, dot.index), declarations(text));
    if (!t) return null;
    return finish(from, membersOf(t), typed, force);
  }
  if (!typed && !force) return null;
  const decls = declarations(text);
  const items = [
    ...SNIPPETS,
    item('tessel', 'object', 'the layout API', '', 'tessel', 0),
    item('document', 'object', '', '', 'document', 0),
    item('window', 'object', 'window.Name = () => … is a method for CallMethod', '', 'window', 0),
    ...[...decls.keys()].filter((n) => n !== typed).map((n) => item(n, 'name', 'declared here', '', n, 1)),
    ...[...JS_KEYWORDS].map((w) => item(w, 'keyword', '', '', w, 3)),
    ...GLOBALS.map((w) => item(w, 'global', '', '', w, 3)),
  ];
  return finish(from, items, typed, force);
}

// ------------------------------------------------------------ CSS

let propertyNames = null;
function cssProperties() {
  if (!propertyNames) {
    const first = STYLE_GROUPS.flatMap((g) => g.props.map((p) => p[0]));
    let known = [];
    try { known = [...getComputedStyle(document.documentElement)]; } catch { /* no document */ }
    const extra = ['background', 'border', 'margin', 'padding', 'font', 'inset', 'flex', 'grid', 'animation', 'transition', 'gap', 'overflow', 'outline', 'mask', 'text-decoration', 'place-items', 'border-radius'];
    propertyNames = [...new Set([...first, ...extra, ...known])].map((p, i) => ({ p, rank: i < first.length ? 0 : 1 }));
  }
  return propertyNames.map(({ p, rank }) => item(p, 'property', '', '', `${p}: `, rank));
}

function cssCompletions(text, caret, force) {
  const typed = /[\w-]*$/.exec(text.slice(Math.max(0, caret - 200), caret))[0];
  const from = caret - typed.length;
  const ctx = caretContext('css', text, from, cssStates);
  if (ctx.open) return null;
  const before = ctx.before;
  const v = /var\(\s*$/.exec(before);
  if (v || (/var\(\s*-*$/.test(text.slice(0, caret)) && typed.startsWith('-'))) {
    const after = text[caret] === ')' ? '' : ')';
    return finish(from, listResources(state.stylesheet?.text || '').map((r) => item(r.name, 'resource', r.value, '', `${r.name}${after}`)), typed, force);
  }
  const [stack, , decl] = ctx.state.split('|');
  const inDecl = stack.replace(/C/g, '').at(-1) === 'd';
  const mark = before.at(-1);
  if (mark === '#' || mark === '.') {
    if (inDecl && decl !== '1') return null;
    const list = mark === '#' ? namedElements().map((e) => item(e.name, 'element', e.tag)) : classNames().map((c) => item(c, 'class'));
    return finish(from, list, typed, force);
  }
  if (inDecl && decl === '1') {
    if (!typed && !force) return null;
    return finish(from, cssProperties(), typed, force);
  }
  return null;
}

// {from, items: [{label, insert, kind, detail, doc}]} or null; an insert may
// hold "$0", where the caret goes.
export function completionsAt(lang, text, caret, force = false) {
  const t = String(text ?? '');
  const c = Math.max(0, Math.min(t.length, caret ?? t.length));
  if (lang === 'js') return jsCompletions(t, c, force);
  if (lang === 'css') return cssCompletions(t, c, force);
  return null;
}
