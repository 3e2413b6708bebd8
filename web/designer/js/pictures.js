// The Picture section of img elements: fit, focus point and crop.
import { edit, currentDoc } from './state.js';
import { api } from './api.js';

export const FITS = ['', 'contain', 'cover', 'fill', 'none', 'scale-down'];

// A click at x, y (0..1 of the thumbnail): the focus point, cover when no fit is set.
export function focusStyle(style, x, y) {
  const out = { ...(style || {}) };
  out['object-position'] = `${Math.round(x * 100)}% ${Math.round(y * 100)}%`;
  if (!out['object-fit']) out['object-fit'] = 'cover';
  return out;
}

const side = (v) => {
  const s = String(v ?? '').trim();
  if (!s) return '0';
  return /^-?\d*\.?\d+$/.test(s) ? (Number(s) === 0 ? '0' : `${s}px`) : s;
};
// clip-path: inset(t r b l), null when all are zero.
export function cropValue(t, r, b, l) {
  const sides = [t, r, b, l].map(side);
  return sides.every((s) => /^0(px|%)?$/.test(s)) ? null : `inset(${sides.join(' ')})`;
}
export function readCrop(clip) {
  const m = /^inset\(([^)]*)\)$/.exec(String(clip ?? '').trim());
  if (!m) return ['0', '0', '0', '0'];
  const p = m[1].trim().split(/\s+/);
  const [t, r = t, b = t, l = r] = p;
  return [t, r, b, l];
}

// A picture's address as the layout reads it: relative to the file the scene writes.
export function pictureUrl(src, output = currentDoc()?.output || '') {
  const folder = String(output).replace(/[^/]*$/, '');
  try { return new URL(String(src).trim(), `${location.origin}${api.fileUrl(folder)}`).href; } catch { return ''; }
}

// Where the thumbnail draws the picture: the whole of it, centred in its box.
function pictureRect(thumb) {
  const box = thumb.getBoundingClientRect();
  const img = thumb.querySelector('img');
  if (!img?.naturalWidth || !img.naturalHeight || !box.width || !box.height) return box;
  const k = Math.min(box.width / img.naturalWidth, box.height / img.naturalHeight);
  const width = img.naturalWidth * k;
  const height = img.naturalHeight * k;
  return { left: box.left + (box.width - width) / 2, top: box.top + (box.height - height) / 2, width, height };
}

export function pictureSection(section, field, node) {
  const style = () => node.style || {};
  const put = (fn) => edit(() => { node.style = fn({ ...style() }); });
  const fit = document.createElement('select');
  for (const f of FITS) fit.append(new Option(f || '(contain)', f, false, (style()['object-fit'] || '') === f));
  fit.onchange = () => put((s) => { if (fit.value) s['object-fit'] = fit.value; else delete s['object-fit']; return s; });
  section.append(field('Fit', fit));
  const thumb = document.createElement('div');
  thumb.className = 'dz-picture-thumb';
  const src = node.attrs && node.attrs.src;
  if (src && !node.attrs['data-src'] && !node.attrs['data-bind']) {
    const img = document.createElement('img');
    img.src = pictureUrl(src);
    img.alt = '';
    thumb.append(img);
  } else thumb.textContent = 'a picture from data';
  thumb.onclick = (e) => {
    const r = pictureRect(thumb);
    const at = (v) => Math.min(1, Math.max(0, v));
    put((s) => focusStyle(s, at((e.clientX - r.left) / r.width), at((e.clientY - r.top) / r.height)));
  };
  section.append(thumb);
  const crop = readCrop(style()['clip-path']);
  const inputs = ['Top', 'Right', 'Bottom', 'Left'].map((label, i) => {
    const input = document.createElement('input');
    input.className = `dz-crop-${label.toLowerCase()}`;
    input.value = crop[i];
    section.append(field(label, input));
    return input;
  });
  const write = () => put((s) => {
    const v = cropValue(...inputs.map((x) => x.value));
    if (v) s['clip-path'] = v; else delete s['clip-path'];
    return s;
  });
  for (const input of inputs) input.onchange = write;
  const reset = document.createElement('button');
  reset.textContent = 'No crop, centred';
  reset.onclick = () => put((s) => { delete s['clip-path']; delete s['object-position']; return s; });
  section.append(reset);
  return section;
}
