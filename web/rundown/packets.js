// The rundown document and the packets the older inserts program sends for it.
// No page state here: everything takes the document or an insert and gives values.

export const FORMAT = 'lumora-native-rundown';
export const PREFIX = 'Rundown_';

export const packetType = (name) => `Tessel.Packets.${name}, Tessel.Packets`;
const packet = (name, members) => ({ $type: packetType(name), ...members });

// ------------------------------------------------------------ ids

// A version-4 UUID text. Pages opened by a host name are no secure context and
// have no crypto.randomUUID, but getRandomValues works everywhere.
export function uuid() {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// ------------------------------------------------------------ document

export const newGroup = (name = 'New group') => ({ type: 'group', id: uuid(), name, color: '', enabled: true, children: [] });
export const newInsert = (more = {}) => ({
  type: 'insert', id: uuid(), name: 'New insert', set: '', color: '', enabled: true, shown: false,
  key: '', alt: false, toggle: false, nodes: [], preview: 0, ...more,
});
export const newNode = (more = {}) => ({ node: '', property: '', value: '', description: '', ...more });

export function newDocument() {
  const root = newGroup('Root');
  root.children.push(newGroup());
  return { format: FORMAT, version: 1, name: 'Rundown', root, sequences: [], templates: [], colors: [], settings: { fadeShown: false, hideDisabled: false } };
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function fillItem(item) {
  if (!isObject(item)) return null;
  if (item.type === 'group') {
    const g = { ...newGroup(), ...item };
    if (typeof g.id !== 'string' || !g.id) g.id = uuid();
    g.children = (Array.isArray(item.children) ? item.children : []).map(fillItem).filter(Boolean);
    return g;
  }
  if (item.type !== 'insert') return null;
  const i = { ...newInsert(), ...item };
  if (typeof i.id !== 'string' || !i.id) i.id = uuid();
  i.nodes = (Array.isArray(item.nodes) ? item.nodes : []).filter(isObject).map((n) => newNode(n));
  return i;
}

// The document from a file's text; throws with the refusal texts.
export function parseDocument(text) {
  let raw;
  try {
    raw = JSON.parse(String(text).replace(/^\uFEFF/, ''));
  } catch {
    throw new Error('The file is no Lumora Native rundown (not JSON)');
  }
  if (!isObject(raw) || raw.format !== FORMAT) throw new Error('The file is no Lumora Native rundown');
  if ('root' in raw && (!isObject(raw.root) || raw.root.type !== 'group')) throw new Error('The file is no Lumora Native rundown');
  const base = newDocument();
  const doc = { ...base, ...raw };
  doc.root = 'root' in raw ? fillItem(raw.root) : base.root;
  doc.name = typeof raw.name === 'string' ? raw.name : base.name;
  doc.sequences = Array.isArray(raw.sequences) ? raw.sequences.filter(isObject).map((s) => ({
    id: uuid(), name: 'New sequence', ...s, steps: Array.isArray(s.steps) ? s.steps.filter(isObject) : [],
  })) : [];
  doc.templates = Array.isArray(raw.templates) ? raw.templates.filter(isObject) : [];
  doc.colors = Array.isArray(raw.colors) ? raw.colors.filter(isObject) : [];
  doc.settings = { ...base.settings, ...(isObject(raw.settings) ? raw.settings : {}) };
  return doc;
}

export const documentText = (doc) => JSON.stringify(doc, null, 2) + '\n';

// Every item in tree order, with its parent group.
export function* walk(group, parent = null) {
  yield { item: group, parent };
  for (const c of group.children || []) {
    if (c.type === 'group') yield* walk(c, group);
    else yield { item: c, parent: group };
  }
}
export const inserts = (doc) => [...walk(doc.root)].map((w) => w.item).filter((i) => i.type === 'insert');

// "#AARRGGBB" as CSS "#RRGGBBAA"; "#RRGGBB" as it is.
export function cssColor(c) {
  const s = String(c || '').trim();
  if (/^#[0-9a-f]{8}$/i.test(s)) return `#${s.slice(3)}${s.slice(1, 3)}`;
  if (/^#[0-9a-f]{6}$/i.test(s)) return s;
  return '';
}

export const exportName = (doc) => `${String(doc.name || 'Rundown').replace(/[<>:"/\\|?*\u0000-\u001f]/g, '_')}.rundown.json`;

// ------------------------------------------------------------ layout names

export function nameKey(name) {
  return String(name ?? '').normalize('NFD').replace(/\p{M}/gu, '').replace(/[^\p{L}\p{N}]/gu, '').toLowerCase();
}
export const sameLayout = (a, b) => nameKey(a) === nameKey(b);
export const isRundownLayout = (name) => nameKey(name).startsWith(nameKey(PREFIX));

export function layoutName(insert) {
  const n = String(insert?.name ?? '').trim() || 'NewLayout';
  return PREFIX + (/^\d/.test(n) ? `X${n}` : n);
}

// ------------------------------------------------------------ nodes

// The first of Left, left, Right, right in the text, replaced everywhere by its counterpart.
const SIDES = [['Left', 'Right'], ['left', 'right'], ['Right', 'Left'], ['right', 'left']];
export function swapSide(text) {
  const s = String(text ?? '');
  for (const [from, to] of SIDES) if (s.includes(from)) return s.split(from).join(to);
  return s;
}

export function sortNodes(nodes, right = false) {
  const data = [];
  const elements = [];
  const methods = [];
  for (const n of nodes || []) {
    let node = String(n.node ?? '').trim();
    let property = String(n.property ?? '').trim();
    if (right) { node = swapSide(node); property = swapSide(property); }
    const value = n.value == null ? '' : String(n.value);
    if (property.includes('()')) methods.push({ node, method: property.replace(/\(\)/g, '').trim(), value });
    else if (node && property) elements.push({ node, property, value });
    else if (!node && property) data.push({ path: property, value });
  }
  return { data, elements, methods };
}

// ------------------------------------------------------------ data context

function merge(a, b) {
  if (a === undefined) return b;
  if (b === undefined) return a;
  if (Array.isArray(a) && Array.isArray(b)) {
    const out = [];
    for (let i = 0; i < Math.max(a.length, b.length); i++) {
      const x = a[i];
      const y = b[i];
      out.push(x == null ? (y ?? null) : y == null ? x : merge(x, y));
    }
    return out;
  }
  if (isObject(a) && isObject(b)) {
    const out = { ...a };
    for (const [k, v] of Object.entries(b)) out[k] = merge(out[k], v);
    return out;
  }
  return b;
}

const setAt = (list, index, value) => {
  while (list.length < index) list.push(null);
  list[index] = value;
};

// The data context of (path, value) entries: Title, Team.Name, Names[], Rows[].Name ...
export function buildContext(entries) {
  const slots = new Map();
  const slot = (name) => {
    if (!slots.has(name)) slots.set(name, { leaf: undefined, list: null, object: [], indexed: new Map(), rows: [], seen: null });
    return slots.get(name);
  };
  for (const { path, value } of entries) {
    const p = String(path ?? '').trim();
    if (!p) continue;
    const dot = p.indexOf('.');
    const head = dot < 0 ? p : p.slice(0, dot);
    const rest = dot < 0 ? '' : p.slice(dot + 1);
    const m = /^(.*?)\[(\d*)\]$/.exec(head);
    const name = m ? m[1] : head;
    if (!name) continue;
    const s = slot(name);
    if (dot < 0) {
      if (!m) { s.leaf = value; continue; }
      s.list ??= [];
      if (m[2] === '') s.list.push(value);
      else setAt(s.list, Number(m[2]), value);
    } else if (!m) {
      s.object.push({ path: rest, value });
    } else if (m[2] !== '') {
      const i = Number(m[2]);
      if (!s.indexed.has(i)) s.indexed.set(i, []);
      s.indexed.get(i).push({ path: rest, value });
    } else {
      const plain = !rest.includes('[]');
      if (!s.rows.length || (plain && s.seen.has(rest))) { s.rows.push([]); s.seen = new Set(); }
      if (plain) s.seen.add(rest);
      s.rows[s.rows.length - 1].push({ path: rest, value });
    }
  }
  const out = {};
  for (const [name, s] of slots) {
    let v = s.leaf;
    if (s.list) v = merge(v, s.list);
    if (s.object.length) v = merge(v, buildContext(s.object));
    if (s.indexed.size) {
      const list = [];
      for (const [i, sub] of [...s.indexed].sort((x, y) => x[0] - y[0])) setAt(list, i, buildContext(sub));
      v = merge(v, list);
    }
    if (s.rows.length) v = merge(v, s.rows.map(buildContext));
    out[name] = v;
  }
  return out;
}

// ------------------------------------------------------------ packets

export function dataPackets(insert, { right = false } = {}) {
  const LayoutName = layoutName(insert);
  const { data, elements, methods } = sortNodes(insert.nodes, right);
  const out = [];
  if (data.length) out.push(packet('SetDataContextPropertyPacket', { LayoutName, BypassHistory: false, DataContext: JSON.stringify(buildContext(data)) }));
  for (const e of elements) {
    out.push(packet('SetPropertyPacket', { LayoutName, BypassHistory: false, ElementName: e.node, PropertyName: e.property, Value: e.value }));
  }
  for (const c of methods) {
    out.push(packet('CallMethodPacket', {
      LayoutName, BypassHistory: false, ElementName: c.node, MethodName: c.method, Values: c.value === '' ? [] : c.value.split('|'),
    }));
  }
  return out;
}

export const loadPacket = (insert, pinned = false) => packet('LoadLayoutPacket', {
  LayoutName: layoutName(insert), Filename: insert.set, Properties: [], Methods: [],
  IsBackgroundLayout: pinned, IsForegroundLayout: false, BypassHistory: false,
});
export const showPacket = (LayoutName, Filename, only = true) => packet('ShowLayoutPacket', {
  LayoutName, Filename, ShouldBeOnlyLayout: only, Properties: [], Methods: [],
});
export const unloadPacket = (LayoutName) => packet('UnloadLayoutPacket', { LayoutName, BypassHistory: false });
export const batch = (Packets) => packet('BatchPacket', { LayoutName: null, Packets });

export function sequencePacket(sequence, findInsert) {
  const Layouts = [];
  for (const step of sequence?.steps || []) {
    const insert = findInsert(step.insertId);
    if (!insert) continue;
    const sent = dataPackets(insert);
    const context = sent.find((p) => p.$type === packetType('SetDataContextPropertyPacket'));
    const mode = step.mode || 'duration';
    Layouts.push({
      LayoutName: layoutName(insert), Filename: insert.set, IsBackgroundLayout: false, IsForegroundLayout: false,
      Properties: sent.filter((p) => p.$type === packetType('SetPropertyPacket')),
      Methods: sent.filter((p) => p.$type === packetType('CallMethodPacket')),
      DataContext: context ? JSON.parse(context.DataContext) : null,
      SecondsElapsed: mode === 'finished' ? null : Number(step.seconds) || 0,
      CountFinished: mode === 'duration' ? null : Number(step.times) || 0,
    });
  }
  return packet('SequencePacket', { SequenceName: sequence?.name ?? '', Layouts });
}

// ------------------------------------------------------------ capture from the channel

const asText = (v) => (v == null ? '' : typeof v === 'string' ? v : typeof v === 'object' ? JSON.stringify(v) : String(v));

export function flattenContext(value, prefix = '', out = []) {
  if (Array.isArray(value)) {
    value.forEach((v, i) => flattenContext(v, `${prefix}[${i}]`, out));
  } else if (isObject(value)) {
    for (const [k, v] of Object.entries(value)) flattenContext(v, prefix ? `${prefix}.${k}` : k, out);
  } else if (prefix) {
    out.push({ path: prefix, value: asText(value) });
  }
  return out;
}

// The name without the prefix, also as the channel spells it (RundownScore).
export function withoutPrefix(name) {
  const s = String(name ?? '');
  const want = nameKey(PREFIX);
  for (let k = 1; k <= s.length; k++) {
    const key = nameKey(s.slice(0, k));
    if (key === want) {
      while (k < s.length && !nameKey(s[k])) k++;
      return s.slice(k);
    }
    if (!want.startsWith(key)) break;
  }
  return s;
}

// An insert made from one layout's inspection.
export function insertFromInspection(layout) {
  const insert = newInsert({ name: withoutPrefix(layout.name), set: String(layout.file || '') });
  for (const d of flattenContext(layout.dataContext)) insert.nodes.push(newNode({ property: d.path, value: d.value }));
  for (const p of layout.properties || []) insert.nodes.push(newNode({ node: p.element || '', property: p.property || '', value: asText(p.value) }));
  for (const c of layout.calls || []) {
    insert.nodes.push(newNode({ node: c.element || '', property: `${c.method || ''}()`, value: (c.values || []).map(asText).join('|') }));
  }
  return insert;
}

// ------------------------------------------------------------ node clipboard

export const nodesToClipboard = (nodes) => JSON.stringify(nodes.map((n) => ({
  Description: n.description || '', Node: n.node || '', Property: n.property || '', Value: n.value ?? '', IsVisible: true,
})));

export function nodesFromClipboard(text) {
  let list;
  try { list = JSON.parse(text); } catch { return null; }
  if (!Array.isArray(list)) return null;
  return list.filter(isObject).map((n) => newNode({
    node: asText(n.Node ?? n.node), property: asText(n.Property ?? n.property),
    value: asText(n.Value ?? n.value), description: asText(n.Description ?? n.description),
  }));
}

// Paths the layout binds to that the insert has no data node for yet.
export function missingPaths(paths, insert) {
  const norm = (p) => String(p).trim().replace(/\[\d+\]/g, '[]');
  const have = new Set(sortNodes(insert.nodes).data.map((d) => norm(d.path)));
  const out = [];
  for (const p of paths) {
    const k = norm(p);
    if (!have.has(k)) { have.add(k); out.push(p); }
  }
  return out;
}

// ------------------------------------------------------------ keys

// The key name as the older program wrote it, or '' for keys it had none for.
export function keyName(e) {
  const code = e.code || '';
  let m;
  if ((m = /^F([1-9]|1[0-2])$/.exec(code))) return code;
  if ((m = /^Digit(\d)$/.exec(code))) return `D${m[1]}`;
  if ((m = /^Numpad(\d)$/.exec(code))) return `NumPad${m[1]}`;
  if ((m = /^Key([A-Z])$/.exec(code))) return m[1];
  const named = { Space: 'Space', Insert: 'Insert', Home: 'Home', End: 'End', PageUp: 'PageUp', PageDown: 'Next' };
  return named[code] || '';
}
export const KEY_NAMES = [
  ...Array.from({ length: 12 }, (_, i) => `F${i + 1}`), ...Array.from({ length: 10 }, (_, i) => `D${i}`),
  ...Array.from({ length: 10 }, (_, i) => `NumPad${i}`), ...'ABCDEFGHIJKLMNOPQRSTUVWXYZ'.split(''),
  'Space', 'Insert', 'Home', 'End', 'PageUp', 'Next',
];

// What search looks at: the name, the layout and the node values.
export const summary = (insert) => (insert.nodes || []).map((n) => n.value).filter(Boolean).join(' · ');
export function matches(insert, text) {
  const t = String(text || '').trim().toLowerCase();
  if (!t) return true;
  return `${insert.name}\n${insert.set}\n${summary(insert)}`.toLowerCase().includes(t);
}
