// Frame export: the channel renders the open scene in its preview frame by
// frame, held at each moment, into a zip of pictures or a video.
import { h } from './dom.js';
import { state, status, report, currentEntry, componentsObject } from './state.js';
import { api, showPreview, previewName } from './api.js';
import { makeZip } from './package.js';
import { fileSafe } from './project.js';
import { timelineKind } from './timeline.js';
import { sameName } from './live.js';
import { MAX_DEPTH } from './scenehtml.js';

const LOAD_TRIES = 40;
const LOAD_GAP_MS = 150;
const SETTLE_MS = 600;
// The channel hands on a picture a few of its frames after the page changed.
const PAINT_FRAMES = 6;
// Until a change has been seen: how long a picture may take to change.
const FIRST_CHANGE_MS = 1500;
const VIDEO_BITS = 20000000;
const PRESET_DEFAULTS = { in: 0.5, out: 0.3 };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A CSS time in seconds; `fallback` when not one.
function seconds(value, fallback) {
  const m = /^\s*(-?\d*\.?\d+)\s*(ms|s)?\s*$/i.exec(String(value ?? ''));
  if (!m) return fallback;
  const v = Number(m[1]);
  return m[2] && m[2].toLowerCase() === 'ms' ? v / 1000 : v;
}

export const kindTitle = (kind) => (kind === 'in' ? 'In' : kind === 'out' ? 'Out' : String(kind).slice(3));

// Seconds until the kind's animation ends: the latest last key of its tracks,
// and for in and out the latest preset delay + duration.
export function animationEnd(doc, kind) {
  const components = componentsObject();
  let end = 0;
  const walk = (nodes, depth) => {
    for (const n of nodes || []) {
      if (!n || typeof n !== 'object') continue;
      for (const track of (n.anim && Array.isArray(n.anim[kind]) ? n.anim[kind] : [])) {
        for (const k of (track && Array.isArray(track.keys) ? track.keys : [])) if (Number.isFinite(Number(k?.t))) end = Math.max(end, Number(k.t));
      }
      if ((kind === 'in' || kind === 'out') && n.attrs && n.attrs[`data-${kind}`]) {
        const style = n.style || {};
        end = Math.max(end, seconds(style[`--${kind}-delay`], 0) + seconds(style[`--${kind}-dur`], PRESET_DEFAULTS[kind]));
      }
      if (typeof n.component === 'string' && depth < MAX_DEPTH) walk([components[n.component]?.root], depth + 1);
      walk(n.children, depth);
    }
  };
  walk(doc?.body, 0);
  return end;
}

export const defaultLastFrame = (end, fps) => Math.max(1, Math.ceil(end * fps) + Math.round(fps / 5));

async function previewLoaded(name, wanted = true) {
  for (let i = 0; i < LOAD_TRIES; i++) {
    try {
      const answer = await api.inspect(name);
      if ((answer.layouts || []).some((l) => sameName(l.name, name) && l.state !== 'Unloaded') === wanted) return true;
    } catch { /* asked again */ }
    await sleep(LOAD_GAP_MS);
  }
  return false;
}

// A second load of a loaded layout keeps it as it was (its file is read again
// only later, by the resource watch): the copy of an earlier preview goes first.
async function unloadPreview(name) {
  let loaded = false;
  try { loaded = ((await api.inspect(name)).layouts || []).some((l) => sameName(l.name, name) && l.state !== 'Unloaded'); } catch { return; }
  if (!loaded) return;
  await api.packet('UnloadLayoutPacket', { LayoutName: name });
  await previewLoaded(name, false);
}

function download(blob, fileName) {
  const a = h('a', { href: URL.createObjectURL(blob), download: fileName });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 60000);
}

// Frames per second of the channel's pages, from its format ("1080i50": 25).
export function channelFrameRate(info) {
  const m = /\d{3,4}([pi])(\d+(?:\.\d+)?)/i.exec(String(info?.format || info?.config?.format || ''));
  if (!m || !(Number(m[2]) > 0)) return 25;
  return m[1].toLowerCase() === 'i' ? Number(m[2]) / 2 : Number(m[2]);
}

async function sameBytes(a, b) {
  if (!a || !b || a.size !== b.size) return false;
  const [x, y] = (await Promise.all([a.arrayBuffer(), b.arrayBuffer()])).map((v) => new Uint8Array(v));
  for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) return false;
  return true;
}

async function previewPicture(width, bg) {
  const r = await fetch(api.previewPictureUrl(width, bg), { cache: 'no-store' });
  if (!r.ok) throw new Error(`The channel's preview picture: ${r.status} ${await r.text()}`);
  return r.blob();
}

// The preview's picture of the moment just held. The channel hands a change
// on some frames after the page made it: a picture counts once it differs
// from the one before the seek and stays so for a frame; one that does not
// change (the same picture, or the layouts around it moving) is taken once
// the longest delay seen so far has passed three times over.
async function heldPicture({ width, bg, since, floorMs, frameMs, capMs, before }) {
  const wait = floorMs - (performance.now() - since);
  if (wait > 0) await sleep(wait);
  let last = null;
  let seenMs = null;
  for (;;) {
    const blob = await previewPicture(width, bg);
    const elapsed = performance.now() - since;
    if (!(await sameBytes(before, blob))) {
      seenMs ??= elapsed;
      if (await sameBytes(last, blob)) return { blob, seenMs };
    }
    if (elapsed >= capMs) return { blob, seenMs };
    last = blob;
    await sleep(frameMs);
  }
}

const pictureName = (base, f) => `${base}/${base}-${String(f).padStart(4, '0')}.jpg`;

function videoType() {
  const R = globalThis.MediaRecorder;
  for (const t of ['video/webm;codecs=vp9', 'video/webm;codecs=vp8']) if (R && R.isTypeSupported(t)) return t;
  return 'video/webm';
}

// The pictures drawn on a canvas whose stream is recorded, one frame each.
async function recordVideo(pictures, fps) {
  const first = await createImageBitmap(pictures[0]);
  const canvas = h('canvas', { width: first.width, height: first.height });
  const g = canvas.getContext('2d');
  const stream = canvas.captureStream(0);
  const track = stream.getVideoTracks()[0];
  const mimeType = videoType();
  const recorder = new MediaRecorder(stream, { mimeType, videoBitsPerSecond: VIDEO_BITS });
  const chunks = [];
  recorder.ondataavailable = (e) => { if (e.data && e.data.size) chunks.push(e.data); };
  const stopped = new Promise((r) => { recorder.onstop = r; });
  recorder.start();
  const gap = 1000 / fps;
  for (let i = 0; i < pictures.length; i++) {
    const bitmap = i ? await createImageBitmap(pictures[i]) : first;
    g.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
    bitmap.close();
    track.requestFrame();
    await sleep(gap);
  }
  recorder.stop();
  await stopped;
  track.stop();
  return new Blob(chunks, { type: 'video/webm' });
}

// Renders the frames from..to of the kind on the channel's preview; the
// layout plays again afterwards, also after a failure.
export async function exportFrames({ kind = 'in', from = 0, to, fps = 50, format = 'zip', bg = 'black', width = 1920, onProgress = () => {}, save = true } = {}) {
  const entry = state.open && state.open.kind === 'scene' ? currentEntry() : null;
  if (!entry) throw new Error('Open a scene to export its frames');
  const doc = entry.doc;
  const name = previewName(doc);
  const last = Number.isFinite(to) ? to : defaultLastFrame(animationEnd(doc, kind), fps);
  if (!(last >= from)) throw new Error('Nothing to export: the last frame comes before the first');
  const pictures = [];
  try {
    await unloadPreview(name);
    if (!await showPreview()) throw new Error('Open a scene to export its frames');
    if (!await previewLoaded(name)) throw new Error(`${name} did not load in the channel's preview`);
    await sleep(SETTLE_MS);
    const n = last - from + 1;
    const frameMs = 1000 / channelFrameRate(await api.channelInfo());
    const floorMs = Math.max(60, 2000 / fps, PAINT_FRAMES * frameMs);
    let longestMs = 0;
    let before = await previewPicture(width, bg);
    for (let f = from, i = 1; f <= last; f++, i++) {
      onProgress(`Frame ${i} of ${n}…`, i, n);
      await api.packet('DesignerSeekPacket', { LayoutName: name, Kind: kind, Time: f / fps });
      const capMs = longestMs ? Math.max(floorMs + 2 * frameMs, 3 * longestMs) : FIRST_CHANGE_MS;
      const held = await heldPicture({ width, bg, since: performance.now(), floorMs, frameMs, capMs, before });
      if (held.seenMs !== null) longestMs = Math.max(longestMs, held.seenMs);
      pictures.push(held.blob);
      before = held.blob;
    }
  } finally {
    await api.packet('DesignerSeekPacket', { LayoutName: name, Time: null }).catch(() => {});
  }
  const base = `${fileSafe(doc.name)}-${kind}`;
  let blob;
  let fileName;
  if (format === 'video') {
    blob = await recordVideo(pictures, fps);
    fileName = `${base}.webm`;
  } else {
    blob = await makeZip(pictures.map((bytes, i) => ({ name: pictureName(base, from + i), bytes })));
    fileName = `${base}.zip`;
  }
  if (save) download(blob, fileName);
  status(`${pictures.length} frames of ${doc.name} exported`);
  return { blob, fileName, frames: pictures.length };
}

const choice = (cls, options, value) => {
  const s = h('select', { class: cls }, options.map(([v, label]) => h('option', { value: v }, label)));
  s.value = value;
  return s;
};
const row = (label, control) => h('label', { class: 'dz-field' }, h('span', { class: 'dz-field-label' }, label), control);

// The dialog for the kind the timeline shows.
export function exportDialog(kind = timelineKind()) {
  const entry = state.open && state.open.kind === 'scene' ? currentEntry() : null;
  if (!entry) { status('Open a scene to export its frames'); return null; }
  const doc = entry.doc;
  const fps = Number(state.project?.fps) > 0 ? Number(state.project.fps) : 50;
  const fromIn = h('input', { type: 'number', class: 'dz-export-from', min: '0', step: '1', value: '0' });
  const toIn = h('input', { type: 'number', class: 'dz-export-to', min: '0', step: '1', value: String(defaultLastFrame(animationEnd(doc, kind), fps)) });
  const format = choice('dz-export-format', [['video', 'Video (.webm)'], ['zip', 'Pictures (JPEG, .zip)']], 'video');
  const bg = choice('dz-export-bg', [['black', 'black'], ['checker', 'checkerboard (shows what is transparent)']], 'black');
  const width = choice('dz-export-width', [['1920', '1920 px'], ['1280', '1280 px'], ['960', '960 px']], '1920');
  const progress = h('p', { class: 'dz-export-progress' });
  const go = h('button', { class: 'dz-export-go' }, 'Export');
  const close = h('button', { class: 'dz-export-close' }, 'Close');
  const d = h('dialog', { class: 'dz-ask dz-export' },
    h('h3', { class: 'dz-ask-title' }, `Export the ${kindTitle(kind)} animation`),
    h('p', { class: 'dz-hint' }, `The channel renders ${doc.name} as it is here (not published) in its preview, frame by frame at ${fps} fps. Other layouts in the channel's preview show too.`),
    row('From frame', fromIn), row('To frame', toIn), row('Format', format), row('Background', bg), row('Width', width),
    progress, h('div', { class: 'dz-ask-buttons' }, go, close));
  close.onclick = () => { d.close(); d.remove(); };
  go.onclick = async () => {
    go.disabled = true;
    try {
      await exportFrames({
        kind, fps, from: Math.max(0, Math.round(Number(fromIn.value) || 0)), to: Math.max(0, Math.round(Number(toIn.value) || 0)),
        format: format.value, bg: bg.value, width: Number(width.value), onProgress: (t) => { progress.textContent = t; },
      });
      d.close();
      d.remove();
    } catch (e) {
      progress.textContent = e.message;
      report(e);
    } finally {
      go.disabled = false;
    }
  };
  document.body.append(d);
  d.showModal();
  return d;
}
