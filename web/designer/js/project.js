// Project files: names, ids, the frame size and what a new project starts with.

export const PROJECT_FORMAT = 'lumora-designer-project';
export const SCENE_FORMAT = 'lumora-designer-scene';
export const COMPONENT_FORMAT = 'lumora-designer-component';

// The name part of a path under designer/.
export function fileSafe(name) {
  const s = String(name ?? '').trim().replace(/[\\/:*?"<>|]+/g, '_').replace(/\.+$/, '');
  return s || 'Untitled';
}

let counter = 0;
const rand36 = (n) => {
  let s = '';
  const bytes = crypto.getRandomValues(new Uint8Array(n));
  for (const b of bytes) s += (b % 36).toString(36);
  return s;
};
export const newId = () => `n${(++counter).toString(36)}${rand36(4)}`;
export const randomId = (n) => rand36(n);

// Ids kept where they are present and unique; missing and repeated ones made anew.
export function checkIds(nodes, seen = new Set()) {
  for (const n of Array.isArray(nodes) ? nodes : []) {
    if (!n || typeof n !== 'object') continue;
    if (typeof n.id !== 'string' || !n.id || seen.has(n.id)) n.id = newId();
    seen.add(n.id);
    if (Array.isArray(n.children)) checkIds(n.children, seen);
  }
  return seen;
}

// New ids everywhere (copies).
export function renewIds(nodes) {
  for (const n of Array.isArray(nodes) ? nodes : []) {
    if (!n || typeof n !== 'object') continue;
    n.id = newId();
    if (Array.isArray(n.children)) renewIds(n.children);
  }
  return nodes;
}

const WIDTHS = { 480: 720, 576: 1024, 720: 1280, 1080: 1920, 1440: 2560, 2160: 3840 };

// The frame size from the channel information.
export function frameSize(info) {
  // The channel document may hold its settings under "config".
  const pick = (k) => (info && info[k] != null ? info[k] : info && info.config ? info.config[k] : undefined);
  const w = Number(pick('width'));
  const h = Number(pick('height'));
  if (w > 0 && h > 0) return { width: w, height: h };
  const m = /(\d{3,4})[pi]/i.exec(String(pick('format') || ''));
  const lines = m ? Number(m[1]) : 1080;
  return { width: WIDTHS[lines] ?? Math.round((lines * 16) / 9), height: lines };
}

export function newProject(folder, info) {
  const last = String(folder || '').split(/[\\/]/).filter(Boolean).pop();
  const { width, height } = frameSize(info);
  return {
    format: PROJECT_FORMAT, version: 1, name: last || 'Project', width, height,
    stylesheet: 'styles.css', sample: { globals: {} },
  };
}

export function newScene(name) {
  return {
    format: SCENE_FORMAT, version: 1, name, output: `${name}.html`, title: name, lang: 'en', stylesheets: null,
    head: [], htmlAttrs: { lang: 'en' }, bodyAttrs: {}, css: '', body: [], sample: { local: {} },
  };
}

// UTC to the second: 2026-12-15_07-16-04.
export const historyStamp = (date = new Date()) => date.toISOString().slice(0, 19).replace('T', '_').replace(/:/g, '-');

// The JSON of a file: two-space indentation and a final line feed.
export const fileJson = (value) => JSON.stringify(value, null, 2) + '\n';

export const NEW_STYLESHEET = `/* The shared styles of the project's layouts: every scene links this file. */

:root {
  --ink: #0a1224;
  --panel: rgba(10, 18, 36, 0.92);
  --accent: #00c2ff;
  --text: #ffffff;
  --muted: rgba(255, 255, 255, 0.66);
  --ease: cubic-bezier(0.2, 0.8, 0.2, 1);
}

* { box-sizing: border-box; }

html, body {
  margin: 0;
  width: 100vw;
  height: 100vh;
  overflow: hidden;
  background: transparent;
  color: var(--text);
  font-family: "Segoe UI", system-ui, sans-serif;
  font-size: 32px;
}

.panel { background: var(--panel); border-radius: 12px; overflow: hidden; }
.highlight { font-weight: 700; color: var(--accent); }
.number { font-variant-numeric: tabular-nums; }
lu-items { display: block; }
.row { display: grid; align-items: center; column-gap: 16px; }

/* In and out: html gets lu-in while the layout comes in, lu-out while it goes. */
.fade { opacity: 0; }
.wipe { clip-path: inset(0 100% 0 0); }
html.lu-in .fade { animation: fade-in 0.4s ease-out calc(var(--d, 0) * 1s) both; }
html.lu-in .wipe { animation: wipe-in 0.55s var(--ease) calc(var(--d, 0) * 1s) both; }
html.lu-out .fade { animation: fade-out 0.3s ease-in both; }
html.lu-out .wipe { animation: wipe-out 0.3s ease-in both; }
@keyframes fade-in { from { opacity: 0; } to { opacity: 1; } }
@keyframes fade-out { from { opacity: 1; } to { opacity: 0; } }
@keyframes wipe-in { from { clip-path: inset(0 100% 0 0); } to { clip-path: inset(0 0 0 0); } }
@keyframes wipe-out { from { clip-path: inset(0 0 0 0); } to { clip-path: inset(0 0 0 100%); } }
`;

// A scene or component name made a file name: file-safe, no white space.
export const cleanName = (name) => fileSafe(String(name ?? '').replace(/\s+/g, ''));
