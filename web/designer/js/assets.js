// Files of the layout folder as assets: kinds, uploads, fonts written into the
// shared stylesheet, and assets put onto elements.
import { state, edit, status, currentEntry, currentRoots, select } from './state.js';
import { api } from './api.js';
import { askYes } from './dialog.js';
import { relativeUrl } from './resolve.js';
import { newId } from './project.js';
import { scanRules } from './css.js';

// A text as a CSS string: a quote or backslash in a file name cannot end it.
export function cssString(text) {
  // eslint-disable-next-line no-control-regex
  return '"' + String(text ?? '').replace(/[\\"]/g, '\\$&').replace(/[\n\r\f\x00-\x1f\x7f]/g, (c) => `\\${c.charCodeAt(0).toString(16)} `) + '"';
}
export const cssUrl = (path) => `url(${cssString(path)})`;

export const ASSET_KINDS = {
  image: { label: 'Images', ext: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'avif', 'bmp'], folder: 'images' },
  video: { label: 'Videos', ext: ['mp4', 'mov', 'webm', 'mkv', 'avi', 'mxf', 'm4v'], folder: 'videos' },
  font: { label: 'Fonts', ext: ['woff2', 'woff', 'ttf', 'otf'], folder: 'fonts' },
  audio: { label: 'Sounds', ext: ['mp3', 'wav', 'ogg', 'm4a', 'aac'], folder: 'sounds' },
};
export const MAX_UPLOAD = 16 * 1024 * 1024;
const FONT_FORMATS = { woff2: 'woff2', woff: 'woff', ttf: 'truetype', otf: 'opentype' };
const extOf = (path) => (/\.([^./]+)$/.exec(String(path).split(/[?#]/)[0]) || [])[1]?.toLowerCase() || '';

// By a path of the folder or an address (query and fragment left out), or a bare file name.
export function kindOf(path, { name = false } = {}) {
  const ext = name ? (/\.([^.]+)$/.exec(String(path)) || [])[1]?.toLowerCase() || '' : extOf(path);
  return Object.keys(ASSET_KINDS).find((k) => ASSET_KINDS[k].ext.includes(ext)) || null;
}
export const uploadPath = (kind, fileName) => `${ASSET_KINDS[kind].folder}/${String(fileName).replace(/[\\/:*?"<>|]+/g, '_')}`;

// The font family of a font file: its name without extension, - and _ runs as spaces.
export const familyOf = (file) => String(file).split('/').pop().replace(/\.[^.]+$/, '').replace(/[-_]+/g, ' ').trim();

export const fontFaceRule = (family, url, ext = 'woff2') =>
  `@font-face { font-family: ${cssString(family)}; src: ${cssUrl(url)} format(${cssString(FONT_FORMATS[ext] || 'woff2')}); font-display: block; }`;

// {family → url} of the shared stylesheet's @font-face rules.
export function fontFaces(text = state.stylesheet.text) {
  const out = {};
  for (const r of scanRules(text)) {
    if (!r.at || !/^@font-face$/i.test(r.selector)) continue;
    const body = text.slice(r.bodyStart, r.bodyEnd);
    const fam = /font-family\s*:\s*("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|[^;]+)/i.exec(body);
    const src = /url\(\s*("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|[^)]*)\s*\)/i.exec(body);
    if (fam) out[fam[1].trim().replace(/^["']|["']$/g, '').replace(/\\(.)/g, '$1')] = src ? src[1].replace(/^["']|["']$/g, '').replace(/\\(.)/g, '$1') : '';
  }
  return out;
}
// The family of a font file, with the @font-face put at the top of the stylesheet when missing.
export function withFontFace(text, fontPath, stylesheetPath) {
  const url = relativeUrl(stylesheetPath, fontPath);
  const faces = fontFaces(text);
  const had = Object.entries(faces).find(([, u]) => u === url || decodeURIComponent(u) === fontPath);
  if (had) return { text, family: had[0] };
  const family = familyOf(fontPath);
  return { text: `${fontFaceRule(family, url, extOf(fontPath))}\n${text}`, family };
}

// Uploads files (File objects) into their kinds' folders; returns the paths written.
export async function uploadFiles(files, { write = api.write, exists = (p) => state.files.includes(p) } = {}) {
  const done = [];
  for (const file of files) {
    const kind = kindOf(file.name, { name: true });
    if (!kind) { status(`${file.name}: not an image, video, font or sound`, 'error'); continue; }
    if (file.size > MAX_UPLOAD) {
      status(`${file.name} is larger than 16 MB: copy it into the layout folder (${ASSET_KINDS[kind].folder}/) yourself`, 'error');
      continue;
    }
    const path = uploadPath(kind, file.name);
    if (exists(path) && !(await askYes(`${path} is there already. Replace it?`))) continue;
    await write(path, file);
    if (!state.files.includes(path)) state.files.push(path);
    done.push(path);
  }
  if (done.length) status(`${done.length} file(s) added to the layout folder`);
  return done;
}

function find(nodes, id, parent = null) {
  for (const n of nodes || []) {
    if (n.id === id) return { node: n, parent };
    const hit = find(n.children, id, n);
    if (hit) return hit;
  }
  return null;
}
const TAKES = { image: ['img', 'lu-wave'], video: ['lu-video'], audio: ['audio'] };
const CONTAINERS = new Set(['div', 'section', 'article', 'header', 'footer', 'main', 'aside', 'nav', 'span']);
function namesIn(nodes, out = new Set()) {
  for (const n of nodes || []) { if (n.name) out.add(n.name); namesIn(n.children, out); }
  return out;
}
// Fits w × h into 800 × 600, never scaled up.
export function fitSize(w, h, maxW = 800, maxH = 600) {
  const k = Math.min(1, maxW / w, maxH / h);
  return { width: Math.round(w * k), height: Math.round(h * k) };
}

// asset {path, kind}; at {x, y} on the canvas for a drop; size {width, height} of a picture;
// originOf(id) the frame point of an element's box (a drop into it is placed from there).
export function useAsset(asset, targetId, at, { size, originOf } = {}) {
  const entry = currentEntry();
  if (!entry) return null;
  const output = entry.doc.output || `${entry.doc.name}.html`;
  const src = relativeUrl(output, asset.path);
  const target = targetId ? find(currentRoots(), targetId)?.node : null;
  if (asset.kind === 'font') {
    let family;
    edit(() => {
      const r = withFontFace(state.stylesheet.text, asset.path, state.stylesheet.path);
      state.stylesheet.text = r.text;
      family = r.family;
      if (target) (target.style ||= {})['font-family'] = cssString(family);
    });
    if (!target) status('The font is in the shared stylesheet now: select an element and click it again to use it');
    return family;
  }
  if (target && (TAKES[asset.kind] || []).includes(target.tag)) {
    edit(() => {
      target.attrs = { ...(target.attrs || {}), src };
      delete target.attrs['data-src'];
      delete target.attrs['data-bind'];
    });
    status(`${target.name || target.tag} shows ${asset.path}`);
    return target;
  }
  if (asset.kind === 'audio') { status('Sounds go with a video element or the layout\'s scripts'); return null; }
  if (asset.kind !== 'image' && asset.kind !== 'video') return null;
  const roots = currentRoots();
  const base = String(asset.path).split('/').pop().replace(/\.[^.]+$/, '').replace(/\W+/g, '') || 'Image';
  const taken = namesIn(roots);
  let name = base;
  for (let n = 2; taken.has(name); n++) name = `${base}${n}`;
  const inside = !!target && CONTAINERS.has(target.tag);
  const o = inside && at && originOf ? originOf(target.id) : null;
  const x = at ? at.x - (o?.x || 0) : 160;
  const y = at ? at.y - (o?.y || 0) : 160;
  const style = { position: 'absolute', left: `${Math.round(x)}px`, top: `${Math.round(y)}px` };
  if (asset.kind === 'image' && size && size.width > 0 && size.height > 0) {
    const s = fitSize(size.width, size.height);
    style.width = `${s.width}px`;
    style.height = `${s.height}px`;
  }
  const node = { id: newId(), tag: asset.kind === 'image' ? 'img' : 'lu-video', name, classes: [], style, attrs: asset.kind === 'image' ? { src, alt: '' } : { src }, children: [] };
  edit(() => {
    if (inside) (target.children ||= []).push(node);
    else if (state.open.kind === 'component' && roots[0]) (roots[0].children ||= []).push(node);
    else roots.push(node);
  });
  select(node.id);
  return node;
}

// The size of a picture of the folder, null when it does not load.
export function pictureSize(path) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(img.naturalWidth > 0 ? { width: img.naturalWidth, height: img.naturalHeight } : null);
    img.onerror = () => resolve(null);
    img.src = api.fileUrl(path);
  });
}
// useAsset with a new image sized to its picture.
export async function useAssetSized(asset, targetId, at, { originOf } = {}) {
  const target = targetId ? find(currentRoots(), targetId)?.node : null;
  const takes = target && (TAKES[asset.kind] || []).includes(target.tag);
  const size = asset.kind === 'image' && !takes ? await pictureSize(asset.path) : null;
  return useAsset(asset, targetId, at, { size, originOf });
}

// The assets panel: files by kind with a filter, uploads by button or drop.
export function renderAssets(panel, { files = state.files, onUse = (asset) => useAssetSized(asset, state.selection.main) } = {}) {
  // Drawn again on changes: the filter keeps what was typed.
  const before = panel.querySelector('.dz-assets-filter');
  const typed = before?.value || '';
  const focused = !!before && before === document.activeElement;
  panel.replaceChildren();
  const add = document.createElement('input');
  add.type = 'file';
  add.multiple = true;
  add.className = 'dz-assets-add';
  add.hidden = true;
  add.onchange = async () => { await uploadFiles([...add.files]); renderAssets(panel, { onUse }); };
  // The browser's own file button does not take the designer's look.
  const upload = document.createElement('button');
  upload.type = 'button';
  upload.className = 'dz-assets-upload';
  upload.textContent = '⇧ Upload files…';
  upload.title = 'Images, videos, fonts and sounds into the layout folder (or drop them here)';
  upload.onclick = () => add.click();
  const filter = document.createElement('input');
  filter.className = 'dz-assets-filter';
  filter.placeholder = 'Filter';
  filter.value = typed;
  const list = document.createElement('div');
  list.className = 'dz-assets-list';
  panel.append(add, upload, filter, list);
  panel.ondragover = (e) => { if (e.dataTransfer?.types.includes('Files')) e.preventDefault(); };
  panel.ondrop = async (e) => {
    if (!e.dataTransfer?.files.length) return;
    e.preventDefault();
    await uploadFiles([...e.dataTransfer.files]);
    renderAssets(panel, { onUse });
  };
  const faces = fontFaces();
  const draw = () => {
    list.replaceChildren();
    const q = filter.value.trim().toLowerCase();
    const assets = files.filter((p) => !p.startsWith('designer/') && (!q || p.toLowerCase().includes(q)))
      .map((path) => ({ path, kind: kindOf(path) })).filter((a) => a.kind);
    for (const kind of Object.keys(ASSET_KINDS)) {
      const of = assets.filter((a) => a.kind === kind);
      if (!of.length) continue;
      const head = document.createElement('h4');
      head.textContent = `${ASSET_KINDS[kind].label} (${of.length})`;
      list.append(head);
      for (const a of of) {
        const item = document.createElement('button');
        item.className = `dz-asset dz-asset-${kind}`;
        item.draggable = true;
        item.title = a.path;
        item.ondragstart = (e) => e.dataTransfer.setData('application/x-dz-asset', JSON.stringify(a));
        item.onclick = () => onUse(a);
        if (kind === 'image') {
          const img = document.createElement('img');
          img.src = api.fileUrl(a.path);
          img.alt = '';
          item.append(img);
        }
        const family = kind === 'font' ? Object.entries(faces).find(([, u]) => decodeURIComponent(u).endsWith(a.path))?.[0] : null;
        item.append(a.path.split('/').pop(), kind === 'font' ? ` ${family || '+ @font-face'}` : '');
        list.append(item);
      }
    }
  };
  filter.oninput = draw;
  draw();
  if (focused) filter.focus();
  return panel;
}
