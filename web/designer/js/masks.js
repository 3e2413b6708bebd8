// Mask clips of elements: the data-mask attributes, the cache preview of a
// video clip (asked again every 600 ms while the app makes its frames), and
// the frames of lu-mask elements.
import { api } from './api.js';
import { kindOf } from './assets.js';
import { edit, status, currentDoc } from './state.js';
import { relativeUrl, resolveRelative } from './resolve.js';

export const MASK_ATTRS = ['data-mask', 'data-mask-play', 'data-mask-invert', 'data-mask-fit', 'data-mask-delay', 'data-mask-fps',
  'data-mask-channel', 'data-mask-frames', 'data-mask-columns', 'data-mask-first', 'data-mask-sheet'];
export const isMaskAttr = (name) => MASK_ATTRS.includes(name);
export const isVideoClip = (src) => kindOf(String(src ?? '').split(/[?#]/)[0]) === 'video';
export const POLL_MS = 600;

// The attributes after choosing a clip: an empty one removes every mask attribute.
export function withClip(attrs, clip) {
  const out = { ...(attrs || {}) };
  if (!clip) { for (const k of MASK_ATTRS) delete out[k]; return out; }
  out['data-mask'] = clip;
  if (out['data-mask-play'] === undefined) out['data-mask-play'] = 'in out';
  return out;
}

export const maskInfo = (path, channel) => api.mask(path, channel);

export function infoText(info) {
  if (!info || info.state === 'failed') return `Can't be a mask: ${info?.error || "the video can't be read"}`;
  if (info.state === 'working') return `The app is making its frames (once)${info.frames ? `: ${info.frames} so far` : ''}…`;
  return `${info.frames} frames, ${info.width} × ${info.height}, ${Math.round(info.fps * 100) / 100} fps, the clip's ${info.channel === 'luma' ? 'brightness (a black and white matte)' : 'alpha'} - made once, kept by the app`;
}

// An element showing the clip's state; resolves `done` with the last info.
export function cachePreview(src, { channel, fps, ask = maskInfo, intervalMs = POLL_MS, maxMs = 10 * 60 * 1000 } = {}) {
  const box = document.createElement('div');
  box.className = 'dz-mask-preview';
  const text = document.createElement('p');
  text.className = 'dz-mask-state';
  box.append(text);
  let stopped = false;
  const started = Date.now();
  box.stop = () => { stopped = true; };
  box.done = (async () => {
    for (;;) {
      const info = await ask(src, channel);
      if (stopped) return info;
      text.textContent = infoText(info);
      if (info?.state !== 'working' || Date.now() - started > maxMs) {
        if (info?.state === 'ready') box.append(framesCanvas(info, fps));
        return info;
      }
      await new Promise((r) => setTimeout(r, intervalMs));
    }
  })();
  return box;
}

// The sprite sheet's frames played once on a 320-pixel-wide canvas.
function framesCanvas(info, fps) {
  const canvas = document.createElement('canvas');
  canvas.className = 'dz-mask-frames';
  canvas.width = 320;
  canvas.height = Math.max(1, Math.round((320 * (info.height || 180)) / (info.width || 320)));
  const label = document.createElement('span');
  const wrap = document.createElement('div');
  const again = document.createElement('button');
  again.textContent = '▶ Play the frames';
  wrap.append(canvas, label, again);
  const rate = Number(fps) || info.fps || 50;
  const play = () => {
    if (!info.sheet) return;
    const img = new Image();
    img.onload = () => {
      const g = canvas.getContext('2d');
      const cols = info.columns || 1;
      const w = img.naturalWidth / cols;
      const h = img.naturalHeight / (info.rows || Math.ceil(info.frames / cols));
      let n = 0;
      const step = () => {
        g.clearRect(0, 0, canvas.width, canvas.height);
        g.drawImage(img, (n % cols) * w, Math.floor(n / cols) * h, w, h, 0, 0, canvas.width, canvas.height);
        label.textContent = `frame ${n + 1} / ${info.frames}`;
        if (++n < info.frames) setTimeout(step, 1000 / rate);
      };
      step();
    };
    img.src = info.sheet;
  };
  again.onclick = play;
  play();
  return wrap;
}

// Frames of a lu-mask element that is no video: a PNG sequence or a sprite sheet.
export function luMaskFrames(attrs) {
  const a = attrs || {};
  const frames = Math.max(1, Math.floor(Number(a.frames)) || 1);
  const columns = Math.min(frames, Math.max(1, Math.floor(Number(a.columns)) || frames));
  const out = { frames, columns, rows: Math.ceil(frames / columns), fps: Number(a.fps) || 50 };
  const m = /%(0(\d+))?d/.exec(String(a.src || ''));
  if (m) {
    const first = Math.floor(Number(a.first)) || 0;
    const pad = m[2] ? Number(m[2]) : 0;
    out.sequence = (n) => String(a.src).replace(m[0], String(first + n).padStart(pad, '0'));
  } else out.cells = Math.min(400, frames);
  return out;
}

const field = (label, own, ...controls) => {
  const l = document.createElement('label');
  l.className = `dz-field${own ? ' dz-own' : ''}`;
  l.dataset.label = label;
  l.dataset.hint = '';
  const name = document.createElement('span');
  name.className = 'dz-field-label';
  name.textContent = label;
  l.append(name, ...controls);
  return l;
};
const select = (options, value) => {
  const s = document.createElement('select');
  for (const [v, t] of options) s.append(new Option(t, v, false, v === value));
  return s;
};

// Addresses in a layout are relative to the file the scene writes.
const outputOf = () => currentDoc()?.output || '';
export const againstOutput = (clip) => resolveRelative(outputOf(), clip) ?? clip;
export const ASSET_TYPE = 'application/x-dz-asset';

// The Mask section of an element: the clip field, and with a clip its options.
// videos: the folder's video files; a video asset dropped onto the clip field
// becomes the clip.
export function maskSection(node, { videos = [], resolve = againstOutput } = {}) {
  const section = document.createElement('section');
  section.className = 'dz-mask';
  const setClip = (value) => { edit(() => { node.attrs = withClip(node.attrs, value.trim()); }); draw(); };
  const draw = () => {
    section.replaceChildren();
    const a = node.attrs || {};
    const clip = document.createElement('input');
    clip.type = 'text';
    clip.className = 'dz-mask-clip';
    clip.value = a['data-mask'] || '';
    clip.placeholder = 'a video: drop one from Assets';
    const list = document.createElement('datalist');
    list.id = `dz-mask-videos-${node.id}`;
    for (const v of videos) list.append(new Option(relativeUrl(outputOf(), v)));
    clip.setAttribute('list', list.id);
    clip.onchange = () => setClip(clip.value);
    clip.addEventListener('dragover', (e) => { if (e.dataTransfer?.types.includes(ASSET_TYPE)) e.preventDefault(); });
    clip.addEventListener('drop', (e) => {
      const raw = e.dataTransfer?.getData(ASSET_TYPE);
      if (!raw) return;
      e.preventDefault();
      e.stopPropagation();
      let asset = null;
      try { asset = JSON.parse(raw); } catch { /* not an asset */ }
      if (asset?.kind !== 'video') { status('A mask is a video', 'error'); return; }
      setClip(relativeUrl(outputOf(), asset.path));
    });
    section.append(field('Clip', !!a['data-mask'], clip), list);
    if (!a['data-mask']) return;
    const set = (k, v) => edit(() => {
      node.attrs = { ...node.attrs };
      if (v === null || v === undefined) delete node.attrs[k]; else node.attrs[k] = v;
    });
    // Typed numbers: one undo step while typing; empty removes the attribute.
    const frames = (k, placeholder, ok) => {
      const input = document.createElement('input');
      input.type = 'text';
      input.className = `dz-${k}`;
      input.value = a[k] ?? '';
      input.placeholder = placeholder;
      input.oninput = () => {
        const t = input.value.trim();
        if (t !== '' && !ok(Number(t))) return;
        edit(() => {
          node.attrs = { ...node.attrs };
          if (t === '') delete node.attrs[k]; else node.attrs[k] = String(Number(t));
        }, { merge: `${node.id}:${k}`, panel: false });
      };
      return input;
    };
    const plays = select([['in out', 'In and out'], ['in', 'In'], ['out', 'Out'], ['none', 'None (keyframes or RestartMask)']], a['data-mask-play'] || 'in out');
    plays.onchange = () => set('data-mask-play', plays.value);
    const over = select([['', 'The element'], ['scene', 'The scene']], a['data-mask-fit'] === 'scene' ? 'scene' : '');
    over.onchange = () => set('data-mask-fit', over.value || null);
    const invert = document.createElement('input');
    invert.type = 'checkbox';
    invert.checked = a['data-mask-invert'] !== undefined;
    invert.onchange = () => set('data-mask-invert', invert.checked ? '' : null);
    const channel = select([['', 'automatic'], ['alpha', 'alpha'], ['luma', 'luma']], a['data-mask-channel'] || '');
    channel.onchange = () => set('data-mask-channel', channel.value || null);
    const none = document.createElement('button');
    none.textContent = 'No mask';
    none.onclick = () => setClip('');
    const delay = field('Delay', a['data-mask-delay'] !== undefined, frames('data-mask-delay', '0', (n) => Number.isFinite(n) && n >= 0));
    delay.title = 'frames after the animation starts';
    const speed = field('Speed', a['data-mask-fps'] !== undefined, frames('data-mask-fps', "the clip's", (n) => Number.isFinite(n) && n > 0));
    speed.title = 'frames per second; empty: the clip\'s';
    section.append(field('Plays', a['data-mask-play'] !== undefined, plays), field('Over', !!a['data-mask-fit'], over), field('Invert', invert.checked, invert), delay, speed,
      field('Mask is', !!a['data-mask-channel'], channel), none);
    if (node.style && /linear-gradient/.test(node.style['mask-image'] || '')) {
      const w = document.createElement('p');
      w.className = 'dz-warning';
      w.textContent = 'The clip replaces the soft wipe of Effects (a mask of its own).';
      section.append(w);
    }
    if (isVideoClip(a['data-mask'])) section.append(cachePreview(resolve(a['data-mask']), { channel: a['data-mask-channel'], fps: a['data-mask-fps'] }));
    else {
      const hint = document.createElement('p');
      hint.textContent = 'Not a video: a PNG sequence names its frames with %04d, a sprite sheet gives data-mask-frames and data-mask-columns.';
      section.append(hint);
    }
  };
  draw();
  return section;
}
