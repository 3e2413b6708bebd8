// The clients section of the Scene tab: the scene's fields handed to a Lumora
// Client configuration of the folder, and the data packet an integration sends.
import { h, clear } from './dom.js';
import { state, status, report, joinPath, valueAt, componentsObject } from './state.js';
import { api, packetType } from './api.js';
import { expandInstance, MAX_DEPTH } from './scenehtml.js';
import { showText } from './dialog.js';
import { sameName } from './live.js';

const CONFIG_EXT = '.LumoraClientConfig';
const isElement = (n) => n && typeof n === 'object' && typeof n.tag === 'string';
const isInstance = (n) => n && typeof n === 'object' && typeof n.component === 'string';

const soleText = (n) => {
  const kids = (n.children || []).filter((c) => c && typeof c.text === 'string');
  return kids.length === 1 && (n.children || []).length === 1 ? kids[0].text : '';
};
const asText = (v) => (v === undefined || v === null ? '' : typeof v === 'object' ? JSON.stringify(v) : String(v));

// The named, bound elements of a scene, instances expanded, templates left out.
export function sceneFields(doc) {
  const components = componentsObject();
  const data = { local: doc?.sample?.local || {}, globals: state.project?.sample?.globals || {}, sources: state.sources || {} };
  const fields = [];
  const walk = (nodes, ctx, depth) => {
    for (const raw of nodes || []) {
      let n = raw;
      let d = depth;
      if (isInstance(n)) {
        if (d >= MAX_DEPTH) continue;
        n = expandInstance(n, components);
        if (!n) continue;
        d += 1;
      }
      if (!isElement(n) || n.tag === 'template') continue;
      const a = n.attrs || {};
      const here = a['data-context'] ? joinPath(ctx, a['data-context']) : ctx;
      if (n.name && typeof a['data-bind'] === 'string' && a['data-bind'].trim()) {
        const path = joinPath(here, a['data-bind']);
        const v = valueAt(path, data);
        fields.push({ name: n.name, path, value: v === undefined ? soleText(n) : asText(v) });
      }
      walk(n.children, here, d);
    }
  };
  walk(doc?.body, '', 0);
  return fields;
}

// Names clients can start with AnimateStoryboard: data-on-<name> attributes
// and on-<name> keyframe sets (on-change runs by itself).
export function namedAnimations(doc) {
  const names = [];
  const add = (n) => { if (n && n !== 'change' && !names.includes(n)) names.push(n); };
  const components = componentsObject();
  const walk = (nodes, depth) => {
    for (const n of nodes || []) {
      if (!n || typeof n !== 'object') continue;
      for (const k of Object.keys(n.attrs || {})) if (k.startsWith('data-on-')) add(k.slice(8));
      for (const k of Object.keys(n.anim || {})) if (/^on-\w[\w-]*$/.test(k) && !k.endsWith('Css')) add(k.slice(3));
      if (isInstance(n) && depth < MAX_DEPTH) walk([components[n.component]?.root], depth + 1);
      walk(n.children, depth);
    }
  };
  walk(doc?.body, 0);
  return names;
}

const filenameOf = (doc) => String(doc.output || `${doc.name}.html`).replace(/\.html?$/i, '');

// The configuration's new text: the scene's layout added or updated.
export function updatedConfig(text, doc, fields) {
  const bom = text.startsWith('\uFEFF');
  const config = JSON.parse(bom ? text.slice(1) : text);
  if (!config || typeof config !== 'object' || Array.isArray(config)) throw new Error('not a Lumora Client configuration');
  if (!Array.isArray(config.Layouts)) config.Layouts = [];
  let layout = config.Layouts.find((l) => l && sameName(l.LayoutName, doc.name));
  const isNew = !layout;
  if (isNew) {
    layout = { Filename: filenameOf(doc), Properties: [], Methods: [], IsForegroundLayout: false, IsBackgroundLayout: false, LayoutName: doc.name, BypassHistory: false };
    config.Layouts.push(layout);
  }
  layout.Filename = filenameOf(doc);
  const old = Array.isArray(layout.Properties) ? layout.Properties.filter((p) => p && typeof p === 'object') : [];
  const used = new Set();
  const plain = (p) => !p.PropertyName || p.PropertyName === 'Text';
  const props = fields.map((f) => {
    const hit = old.find((p) => !used.has(p) && p.ElementName === f.name && plain(p));
    if (hit) { used.add(hit); return hit; }
    return { ElementName: f.name, PropertyName: null, Value: f.value, LayoutName: null, BypassHistory: false };
  });
  // What the user gave a property name (a colour, a method's value...) stays.
  for (const p of old) if (!used.has(p) && p.PropertyName) props.push(p);
  layout.Properties = props;
  return { text: (bom ? '\uFEFF' : '') + JSON.stringify(config, null, 2), isNew };
}

export async function addToConfig(path, doc) {
  const text = await api.read(path);
  if (text === null) throw new Error(`${path} is not there`);
  const fields = sceneFields(doc);
  const { text: next, isNew } = updatedConfig(text, doc, fields);
  await api.write(path, next);
  status(`${doc.name} ${isNew ? 'added to' : 'updated in'} ${path} with ${fields.length} field(s): open it in Lumora Client`);
  return { isNew, fields };
}

export const dataPacket = (doc) => JSON.stringify({
  $type: packetType('SetDataContextPropertyPacket'), LayoutName: doc.name, DataContext: doc?.sample?.local || {},
});

export async function copyDataPacket(doc) {
  const line = dataPacket(doc);
  try {
    await navigator.clipboard.writeText(line);
    status('The data packet is on the clipboard (one line of JSON, as clients send it to port 6610)');
  } catch {
    showText('The data packet (one line of JSON, as clients send it to port 6610)', line);
  }
  return line;
}

export function clientsSection(section, doc) {
  const body = section.body || section;
  if (!doc) { clear(body); return; }
  const fields = sceneFields(doc);
  const configs = (state.files || []).filter((f) => f.endsWith(CONFIG_EXT));
  const parts = [];
  if (fields.length) {
    parts.push(h('table', { class: 'dz-client-fields' }, fields.map((f) => h('tr', {},
      h('td', {}, f.name), h('td', { class: 'dz-client-path' }, f.path), h('td', { class: 'dz-client-value' }, f.value)))));
  } else {
    parts.push(h('p', { class: 'dz-hint' }, 'No fields: give bound text elements a name (Properties → Name) to fill them from Lumora Client.'));
  }
  if (configs.length) {
    const choice = h('select', { class: 'dz-client-config' }, configs.map((c) => h('option', { value: c }, c)));
    parts.push(h('div', { class: 'dz-buttons' }, choice,
      h('button', { class: 'dz-client-add', onclick: () => addToConfig(choice.value, doc).catch(report) }, 'Add to / update in Lumora Client')));
  } else {
    parts.push(h('p', { class: 'dz-hint' }, 'No Lumora Client configuration (*.LumoraClientConfig) in the layout folder.'));
  }
  const named = namedAnimations(doc);
  if (named.length) parts.push(h('p', { class: 'dz-hint' }, `Named animations clients start (AnimateStoryboard, no element name): ${named.join(', ')}`));
  parts.push(h('button', { class: 'dz-client-packet', onclick: () => copyDataPacket(doc) }, 'Copy the data packet'));
  clear(body, parts);
}
