// The timeline under the canvas: the open scene's animations of one kind in
// frames, a playhead that holds the canvas, keys and bars dragged in frames.
import {
  state, on, emit, edit, status, select, selectionIds, selectedNode, findNode, walkNodes, currentDoc,
} from './state.js';
import * as playing from './playing.js';
import { frameWindow } from './canvasview.js';
import { h, clear, isTyping } from './dom.js';
import { icon } from './icons.js';
import { dialogOpen } from './dialog.js';
import { paletteOpen } from './palette.js';
import { kindsOf } from './keyframes.js';
import {
  fps, r3, snapTime, timingOf, presetLabel, sortedKeys, trackValue, spanOf, TRACK_INFO, FPS_CHOICES,
} from './tracks.js';
import {
  listOf, sheetRows, listRowBars, cssAnimatedIds, sceneCssRows, animatesStyle,
} from './tlrows.js';

const LABEL_PX = 170;
const MIN_LANE_PX = 100;
const MAX_ZOOM = 32;
const STORE_KEY = 'dz-timeline';
const RULER_STEPS = [1, 2, 5, 10, 25, 50, 100];
const RULER_LABEL_PX = 34;
const TICK_PX = 4;
const ROOM_S = 0.4;
const SPEEDS = [[1, '1×'], [0.5, '½×'], [0.25, '¼×'], [0.1, '⅒×']];

const tl = {
  el: null, head: null, body: null, open: true, zoom: 0, sel: [], clip: null,
  active: false, over: false, held: null, drag: null, model: null,
};

try {
  const s = JSON.parse(localStorage.getItem(STORE_KEY) || 'null');
  if (s) { tl.open = s.open !== false; tl.zoom = Math.min(MAX_ZOOM, Math.max(0, Number(s.zoom) || 0)); }
} catch { /* no storage */ }
const store = () => { try { localStorage.setItem(STORE_KEY, JSON.stringify({ open: tl.open, zoom: tl.zoom })); } catch { /* no storage */ } };

export const timelineKind = () => state.animKind || 'in';
// The canvas names a named animation by its key alone.
const canvasKind = (kind) => (kind.startsWith('on-') ? kind.slice(3) : kind);
const kindLabel = (kind) => {
  if (kind === 'in') return 'In';
  if (kind === 'out') return 'Out';
  const key = kind.slice(3);
  return `▶ ${key === 'change' ? 'Change' : key.charAt(0).toUpperCase() + key.slice(1)}`;
};
const nodeName = (n) => n.name || n.component || n.tag;
const sameT = (a, b) => Math.abs(a - b) < 1e-6;

export function setKind(kind) {
  if (kind === timelineKind()) return;
  state.animKind = kind;
  tl.sel = [];
  draw();
  // Properties shows the Keyframes of the kind.
  emit('select', { id: state.selection.main });
}

// The named animations the elements have, as kinds "on-<key>".
function namedKinds() {
  const out = [];
  const add = (k) => { if (!out.includes(k)) out.push(k); };
  walkNodes((n) => {
    for (const [k, v] of Object.entries(n.attrs || {})) if (k.startsWith('data-on-') && v) add(`on-${k.slice(8)}`);
    for (const k of kindsOf(n.anim)) if (k.startsWith('on-')) add(k);
  });
  return out;
}

// ------------------------------------------------------------ the hold

// Where the playhead holds the canvas for this kind, or null.
export function heldTime(kind = timelineKind()) {
  if (!playing.holdPlaying()) return null;
  if (tl.held && tl.held.kind !== kind) return null;
  return playing.scrubTime();
}
function holdAt(kind, t) {
  const at = Math.max(0, r3(t));
  tl.held = { kind, t: at };
  playing.scrub(canvasKind(kind), at);
  drawPlayhead();
}

// ------------------------------------------------------------ the rows

function buildModel(kind) {
  const f = fps();
  const rows = [];
  const animated = new Set();
  let end = 0;
  const doc = currentDoc();
  if (doc) {
    walkNodes((n) => {
      if (!n.id) return;
      const t = timingOf(n, kind);
      if (t.preset) {
        animated.add(n.id);
        rows.push({ type: 'preset', id: n.id, kind, t, label: `${presetLabel(t.preset)}: from frame ${Math.round(t.delay * f)} for ${Math.round(t.dur * f)} frames`, name: nodeName(n) });
        end = Math.max(end, t.delay + t.dur);
      }
      const tracks = Array.isArray(n.anim?.[kind]) ? n.anim[kind] : [];
      if (!tracks.some((tr) => tr?.keys?.length)) return;
      animated.add(n.id);
      const [a, b] = spanOf(tracks);
      const list = listOf(n.id);
      rows.push({ type: 'span', id: n.id, from: a, to: b, name: nodeName(n) });
      let stagger = 0;
      if (list && list.step > 0) {
        rows.push({ type: 'ghost', id: n.id, from: a, to: b, step: list.step, count: list.count, label: `· rows +${Math.round(list.step * f)}f` });
        stagger = list.step * (list.count - 1);
      }
      end = Math.max(end, b + stagger);
      tracks.forEach((track, ti) => {
        if (!track?.keys?.length) return;
        rows.push({ type: 'track', id: n.id, ti, track, name: TRACK_INFO[track.p]?.label || track.p });
      });
    });
  }
  const frameDoc = frameWindow()?.document || null;
  const css = doc ? sceneCssRows(doc, kind, frameDoc) : [];
  const sheet = doc ? sheetRows(frameDoc, doc, kind) : [];
  const lists = doc && (kind === 'in' || kind === 'out') ? listRowBars(frameDoc, kind) : [];
  for (const r of [...css, ...sheet]) for (const it of r.items) end = Math.max(end, it.delay + it.dur);
  for (const r of lists) for (const b of r.bars) end = Math.max(end, b.start + b.dur);
  const cssNodes = [...css, ...sheet];
  rows.push(...cssNodes, ...lists);
  return {
    kind, rows, last: end, length: Math.max(1, end) + ROOM_S,
    count: animated.size + cssNodes.length,
  };
}

// The elements that move in any animation: presets, keyframes and CSS rules
// with an animation that match them.
export function animatedIds() {
  const ids = new Set();
  walkNodes((n) => {
    const a = n.attrs || {};
    if (a['data-in'] || a['data-out'] || Object.keys(a).some((k) => k.startsWith('data-on-') && a[k])) ids.add(n.id);
    if (kindsOf(n.anim).length) ids.add(n.id);
  });
  for (const id of cssAnimatedIds(frameWindow()?.document, currentDoc())) ids.add(id);
  return ids;
}

// ------------------------------------------------------------ scale

function pxPerFrame(model = tl.model) {
  const frames = Math.max(1, (model?.length || 1.4) * fps());
  const width = Math.max(MIN_LANE_PX, (tl.body?.clientWidth || 800) - LABEL_PX - 12);
  return tl.zoom > 0 ? tl.zoom : width / frames;
}
const xOf = (t, px) => t * fps() * px;

function fitPx() { const z = tl.zoom; tl.zoom = 0; const v = pxPerFrame(); tl.zoom = z; return v; }
export function zoomTimeline(dir) {
  const fit = fitPx();
  const now = tl.zoom > 0 ? tl.zoom : fit;
  let next = dir > 0 ? Math.min(MAX_ZOOM, now * 2) : now / 2;
  // Narrower than the width holds: back to fitting it.
  if (dir < 0 && next <= fit) next = 0;
  tl.zoom = next;
  store();
  draw();
}

// ------------------------------------------------------------ drawing

export function initTimeline(container) {
  tl.el = container;
  container.classList.add('dz-timeline');
  tl.head = h('div', { class: 'dz-tl-head' });
  tl.body = h('div', { class: 'dz-tl-body' });
  container.append(tl.head, tl.body);
  container.addEventListener('pointerenter', () => { tl.over = true; });
  container.addEventListener('pointerleave', () => { tl.over = false; });
  document.addEventListener('pointerdown', (e) => { tl.active = container.contains(e.target); }, true);
  window.addEventListener('keydown', onKey, true);
  tl.body.addEventListener('pointerdown', onPointerDown);
  tl.body.addEventListener('dblclick', onDoubleClick);
  on('change', () => draw());
  on('select', () => draw());
  on('playing', () => { drawHead(); drawPlayhead(); });
  window.addEventListener('dz:frame-loaded', () => draw());
  new ResizeObserver(() => { if (!tl.zoom) draw(); }).observe(tl.body);
  draw();
}

export function draw() {
  if (!tl.el || tl.drag) return;
  tl.model = buildModel(timelineKind());
  drawHead();
  tl.el.classList.toggle('folded', !tl.open);
  if (!tl.open) { clear(tl.body); return; }
  drawBody();
}

function drawHead() {
  if (!tl.head) return;
  const kind = timelineKind();
  const ck = canvasKind(kind);
  const kinds = ['in', 'out', ...namedKinds()];
  const t = heldTime(kind);
  const f = fps();
  const speed = h('select', { class: 'dz-tl-speed', title: 'Playing speed (on air always 1×)', onchange: (e) => { playing.playback.rate = Number(e.target.value); playing.savePlayback(); } },
    SPEEDS.map(([v, l]) => h('option', { value: String(v), selected: playing.playback.rate === v }, l)));
  const rate = h('select', { class: 'dz-tl-fps', title: 'Frame rate of the project', onchange: (e) => setFps(Number(e.target.value)) },
    [...new Set([...FPS_CHOICES, f])].sort((a, b) => a - b).map((v) => h('option', { value: String(v), selected: v === f }, `${v} fps`)));
  clear(tl.head,
    h('button', { class: 'dz-tl-fold', title: tl.open ? 'Fold the timeline' : 'Open the timeline', onclick: () => { tl.open = !tl.open; store(); draw(); } }, tl.open ? '▾' : '▸'),
    h('strong', { class: 'dz-tl-title' }, 'Timeline'),
    h('span', { class: 'dz-tl-kinds' }, kinds.map((k) => h('button', { class: `dz-tl-kind${k === kind ? ' on' : ''}`, 'data-kind': k, onclick: () => setKind(k) }, kindLabel(k)))),
    h('button', { class: 'dz-tl-play', title: 'Play (Space)', onclick: () => playing.playToggle(ck) }, playing.playsBackward(ck) ? '◀' : '▶'),
    h('button', { class: 'dz-tl-stop', title: 'Stop: the layout as it is once in', onclick: () => { tl.held = null; playing.settle(); } }, icon('stop')),
    speed,
    h('button', { class: `dz-tl-loop${playing.playback.loop ? ' on' : ''}`, title: 'Loop in and out', onclick: () => { playing.playback.loop = !playing.playback.loop; playing.savePlayback(); drawHead(); } }, '⟳'),
    h('button', { class: 'dz-tl-export', onclick: exportFrames }, '⇩ Export'),
    h('span', { class: 'dz-tl-time' }, t === null ? '' : `${r3(t).toFixed(3)} s · frame ${Math.round(t * f)}`),
    rate,
    h('button', { class: 'dz-tl-zoom-out', title: 'Zoom out', onclick: () => zoomTimeline(-1) }, '−'),
    h('button', { class: 'dz-tl-zoom-in', title: 'Zoom in', onclick: () => zoomTimeline(1) }, '+'),
    h('span', { class: 'dz-tl-hint' }, `${tl.model?.count || 0} animated · Space: play / stop · , . step a frame · Home / End: start / end`));
}

async function exportFrames() {
  let mod = null;
  try { mod = await import('./frames.js'); } catch { mod = null; }
  if (mod && typeof mod.exportDialog === 'function') mod.exportDialog();
  else status('Frame export is not in this build');
}

function setFps(v) {
  if (!state.project || !FPS_CHOICES.includes(v)) return;
  edit(() => { state.project.fps = v; }, { tree: false });
  status(`${v} fps: keys and bars are shown in frames of ${v} per second`);
}

function rulerStep(px) { return RULER_STEPS.find((s) => s * px >= RULER_LABEL_PX) || RULER_STEPS.at(-1); }

function drawBody() {
  const m = tl.model;
  const px = pxPerFrame(m);
  const f = fps();
  const frames = Math.ceil(m.length * f);
  const laneW = frames * px;
  const ruler = h('div', { class: 'dz-tl-ruler', style: { width: `${laneW}px` } });
  const step = rulerStep(px);
  const marks = [];
  for (let i = 0; i <= frames; i++) {
    const label = i % step === 0;
    if (!label && px < TICK_PX) continue;
    marks.push(h('span', { class: `dz-tl-tick${label ? ' label' : ''}`, style: { left: `${i * px}px` } }, label ? String(i) : null));
  }
  ruler.append(...marks);
  const lines = [h('div', { class: 'dz-tl-line dz-tl-ruler-line' }, h('div', { class: 'dz-tl-label' }, `${f} fps`), ruler)];
  const selIds = new Set(selectionIds());
  for (const row of m.rows) lines.push(drawRow(row, px, laneW, selIds));
  if (m.rows.length === 0) lines.push(h('p', { class: 'dz-empty dz-tl-empty' }, 'Nothing moves in this animation yet: give an element an In preset or keyframes (Properties)'));
  const grid = h('div', { class: 'dz-tl-grid', style: { width: `${LABEL_PX + laneW}px` } }, lines, h('div', { class: 'dz-tl-playhead', hidden: true }));
  const scroll = tl.body.scrollLeft;
  clear(tl.body, grid);
  tl.body.scrollLeft = scroll;
  drawPlayhead();
}

const bar = (cls, from, to, px, props = {}, ...kids) => h('div', {
  class: `dz-tl-bar ${cls}`, style: { left: `${xOf(from, px)}px`, width: `${Math.max(2, xOf(to - from, px))}px` }, ...props,
}, ...kids);

function drawRow(row, px, laneW, selIds) {
  const lane = h('div', { class: 'dz-tl-lane', style: { width: `${laneW}px` } });
  let label = row.name || row.label;
  let cls = `dz-tl-line row-${row.type}`;
  if (row.id && selIds.has(row.id) && row.type !== 'track') cls += ' selected';
  if (row.type === 'preset') {
    const t = row.t;
    lane.append(bar('preset', t.delay, t.delay + t.dur, px, { 'data-id': row.id, title: row.label }, h('span', {}, row.label), h('i', { class: 'dz-tl-bar-end', title: 'Drag: duration' })));
  } else if (row.type === 'span') {
    lane.append(bar('span', row.from, row.to, px, { 'data-id': row.id }));
  } else if (row.type === 'ghost') {
    label = row.label;
    for (let i = 1; i < row.count; i++) lane.append(bar('ghost', row.from + i * row.step, row.to + i * row.step, px));
  } else if (row.type === 'track') {
    label = row.name;
    lane.dataset.id = row.id;
    lane.dataset.ti = String(row.ti);
    const keys = sortedKeys(row.track);
    for (let i = 0; i + 1 < keys.length; i++) {
      lane.append(bar(`seg${keys[i].e === 'hold' ? ' hold' : ''}`, keys[i].t, keys[i + 1].t, px));
    }
    for (const k of keys) {
      const on = tl.sel.some((s) => s.id === row.id && s.ti === row.ti && sameT(s.t, k.t));
      lane.append(h('div', {
        class: `dz-tl-key${on ? ' selected' : ''}`, style: { left: `${xOf(k.t, px)}px` },
        'data-id': row.id, 'data-ti': String(row.ti), 'data-t': String(k.t), title: `frame ${Math.round(k.t * fps())}: ${k.v}`,
      }));
    }
  } else if (row.type === 'css' || row.type === 'sheet') {
    label = row.label;
    for (const it of row.items) {
      const b = bar(row.type === 'sheet' ? 'sheet' : 'css', it.delay, it.delay + it.dur, px,
        row.type === 'sheet' ? { 'data-id': row.id, 'data-d0': String(row.d0), 'data-min': String(Math.min(...row.items.map((x) => x.delay))), title: `${it.name}: drag to change the class delay --d of ${row.name}` } : { title: `${it.name} (the scene's CSS)` },
        h('span', {}, it.name));
      for (const o of it.offsets) b.append(h('i', { class: 'dz-tl-offset', style: { left: `${o * 100}%` } }));
      lane.append(b);
    }
  } else if (row.type === 'list') {
    label = row.label;
    for (const b of row.bars) lane.append(bar('listrow', b.start, b.start + b.dur, px));
  }
  const lab = h('div', { class: 'dz-tl-label', title: label }, row.type === 'track' ? h('span', { class: 'dz-tl-indent' }, label) : label);
  if (row.id) lab.addEventListener('click', () => select(row.id));
  return h('div', { class: cls }, lab, lane);
}

function drawPlayhead() {
  const ph = tl.body?.querySelector('.dz-tl-playhead');
  const t = heldTime();
  if (tl.head) {
    const time = tl.head.querySelector('.dz-tl-time');
    if (time) time.textContent = t === null ? '' : `${r3(t).toFixed(3)} s · frame ${Math.round(t * fps())}`;
  }
  if (!ph) return;
  ph.hidden = t === null;
  if (t !== null) ph.style.left = `${LABEL_PX + xOf(t, pxPerFrame())}px`;
}

// ------------------------------------------------------------ pointer

function timeAt(e, free) {
  const lane = tl.body.querySelector('.dz-tl-ruler');
  const x = e.clientX - lane.getBoundingClientRect().left;
  return snapTime(Math.max(0, x / pxPerFrame() / fps()), free);
}

// A drag in frames (Alt: free to the millisecond), in seconds.
const dragSeconds = (dx, alt) => {
  const frames = dx / pxPerFrame();
  return alt ? r3(frames / fps()) : Math.round(frames) / fps();
};

function track(e, onMove, onUp) {
  const x0 = e.clientX;
  let moved = false;
  const move = (ev) => {
    if (Math.abs(ev.clientX - x0) >= 2) moved = true;
    if (moved) onMove(ev.clientX - x0, ev);
  };
  const up = (ev) => {
    window.removeEventListener('pointermove', move);
    window.removeEventListener('pointerup', up);
    tl.drag = null;
    onUp(moved, ev.clientX - x0, ev);
  };
  tl.drag = true;
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', up);
}

function onPointerDown(e) {
  if (e.button !== 0) return;
  const kind = timelineKind();
  if (e.target.closest('.dz-tl-ruler-line')) {
    e.preventDefault();
    holdAt(kind, timeAt(e, e.altKey));
    track(e, (dx, ev) => holdAt(kind, timeAt(ev, ev.altKey)), () => draw());
    return;
  }
  const key = e.target.closest('.dz-tl-key');
  if (key) { e.preventDefault(); startKeyDrag(e, key); return; }
  const b = e.target.closest('.dz-tl-bar.preset');
  if (b) { e.preventDefault(); startPresetDrag(e, b, !!e.target.closest('.dz-tl-bar-end')); return; }
  const s = e.target.closest('.dz-tl-bar.sheet');
  if (s) { e.preventDefault(); startSheetDrag(e, s); }
}

function startKeyDrag(e, el) {
  const me = { id: el.dataset.id, ti: Number(el.dataset.ti), t: Number(el.dataset.t) };
  const has = (k) => tl.sel.some((s) => s.id === k.id && s.ti === k.ti && sameT(s.t, k.t));
  if (e.shiftKey || e.ctrlKey || e.metaKey) {
    tl.sel = has(me) ? tl.sel.filter((s) => !(s.id === me.id && s.ti === me.ti && sameT(s.t, me.t))) : [...tl.sel, me];
    emit('select', { id: state.selection.main });
    return;
  }
  if (!has(me)) tl.sel = [me];
  // Properties shows the key's element with the key's curve; this draws the timeline again, before the drag.
  if (selectionIds().includes(me.id)) emit('select', { id: state.selection.main });
  else select(me.id);
  const kind = timelineKind();
  const moving = [...tl.sel];
  const els = [...tl.body.querySelectorAll('.dz-tl-key')].filter((k) => moving.some((s) => s.id === k.dataset.id && s.ti === Number(k.dataset.ti) && sameT(s.t, Number(k.dataset.t))));
  for (const k of tl.body.querySelectorAll('.dz-tl-key')) k.classList.toggle('selected', els.includes(k));
  const earliest = Math.min(...moving.map((s) => s.t));
  let dd = 0;
  track(e, (dx, ev) => {
    dd = Math.max(-earliest, dragSeconds(dx, ev.altKey));
    for (const k of els) k.style.transform = `translateX(${xOf(dd, pxPerFrame())}px)`;
    holdAt(kind, me.t + dd);
  }, (moved) => {
    if (moved && dd) moveKeys(kind, moving, dd);
    else draw();
  });
}

function moveKeys(kind, keys, dd) {
  // The selection follows first: the edit's change draws the timeline.
  tl.sel = keys.map((s) => ({ ...s, t: r3(s.t + dd) }));
  edit(() => {
    for (const s of keys) {
      const tr = findNode(s.id)?.node.anim?.[kind]?.[s.ti];
      const k = tr?.keys.find((x) => sameT(x.t, s.t) && !x.moved);
      if (k) { k.t = r3(s.t + dd); k.moved = true; }
    }
    for (const s of keys) {
      const tr = findNode(s.id)?.node.anim?.[kind]?.[s.ti];
      if (!tr) continue;
      // A moved key takes the place of one it lands on.
      tr.keys = tr.keys.filter((x) => x.moved || !tr.keys.some((y) => y.moved && sameT(y.t, x.t)));
      for (const k of tr.keys) delete k.moved;
      tr.keys.sort((a, b) => a.t - b.t);
    }
  }, { tree: false });
}

function startPresetDrag(e, el, end) {
  const id = el.dataset.id;
  const kind = timelineKind();
  const node = findNode(id)?.node;
  if (!node) return;
  const t0 = timingOf(node, kind);
  const px = pxPerFrame();
  let next = t0;
  track(e, (dx, ev) => {
    const dd = dragSeconds(dx, ev.altKey);
    next = end ? { ...t0, dur: Math.max(1 / fps(), r3(t0.dur + dd)) } : { ...t0, delay: Math.max(0, r3(t0.delay + dd)) };
    next = { ...next, dur: r3(next.dur) };
    el.style.left = `${xOf(next.delay, px)}px`;
    el.style.width = `${Math.max(2, xOf(next.dur, px))}px`;
  }, (moved) => {
    if (!moved || (next.delay === t0.delay && next.dur === t0.dur)) { draw(); return; }
    edit(() => {
      const n = findNode(id)?.node;
      if (!n) return;
      n.style = { ...(n.style || {}) };
      if (next.delay) n.style[`--${kind}-delay`] = `${next.delay}s`;
      else delete n.style[`--${kind}-delay`];
      n.style[`--${kind}-dur`] = `${next.dur}s`;
    });
  });
}

// The class delay --d after a drag of dd seconds.
export const classDelayAfter = (d0, dd) => r3(Math.max(0, Number(d0) + Number(dd)));

function startSheetDrag(e, el) {
  const id = el.dataset.id;
  const d0 = Number(el.dataset.d0) || 0;
  const minDelay = Number(el.dataset.min) || 0;
  const bars = [...el.parentElement.querySelectorAll('.dz-tl-bar.sheet')];
  const px = pxPerFrame();
  let dd = 0;
  track(e, (dx, ev) => {
    // Never so early that an animation would start before 0.
    dd = Math.max(-minDelay, -d0, dragSeconds(dx, ev.altKey));
    for (const b of bars) b.style.transform = `translateX(${xOf(dd, px)}px)`;
  }, (moved) => {
    if (!moved || !dd) { draw(); return; }
    const v = classDelayAfter(d0, dd);
    edit(() => {
      const n = findNode(id)?.node;
      if (!n) return;
      n.style = { ...(n.style || {}), '--d': `${v}s` };
    });
    status(`--d of ${findNode(id)?.node.name || 'the element'}: ${v}s`);
  });
}

function onDoubleClick(e) {
  const lane = e.target.closest('.dz-tl-line.row-track .dz-tl-lane');
  if (!lane || e.target.closest('.dz-tl-key')) return;
  addKey(lane.dataset.id, timelineKind(), Number(lane.dataset.ti), timeAt(e, e.altKey));
}

// A key at t with the track's value there, replacing one at the same time.
export function addKey(id, kind, trackIndex, t) {
  const tr0 = findNode(id)?.node.anim?.[kind]?.[trackIndex];
  if (!tr0) return false;
  const at = r3(Math.max(0, t));
  const v = trackValue(tr0, at);
  tl.sel = [{ id, ti: trackIndex, t: at }];
  edit(() => {
    const tr = findNode(id).node.anim[kind][trackIndex];
    tr.keys = [...tr.keys.filter((k) => !sameT(k.t, at)), { t: at, v, e: 'smooth' }].sort((a, b) => a.t - b.t);
  }, { tree: false });
  return true;
}

// ------------------------------------------------------------ keys selected, copied, pasted

export const selectedKeys = () => tl.sel.map((s) => ({ ...s }));
export function selectKeys(list) { tl.sel = (list || []).map((s) => ({ id: s.id, ti: Number(s.ti), t: Number(s.t) })); draw(); }

// A kind without tracks goes, and "anim" when nothing is left in it.
export function pruneAnim(node) {
  if (!node?.anim) return;
  for (const k of Object.keys(node.anim)) {
    if (k.endsWith('Css')) { if (!node.anim[k]?.length) delete node.anim[k]; continue; }
    if (!Array.isArray(node.anim[k])) continue;
    node.anim[k] = node.anim[k].filter((t) => t?.keys?.length);
    if (!node.anim[k].length) delete node.anim[k];
  }
  if (!Object.keys(node.anim).length) delete node.anim;
}

export function deleteSelectedKeys() {
  const kind = timelineKind();
  const keys = tl.sel;
  if (!keys.length) return 0;
  tl.sel = [];
  edit(() => {
    for (const s of keys) {
      const tr = findNode(s.id)?.node.anim?.[kind]?.[s.ti];
      if (tr) tr.keys = tr.keys.filter((k) => !sameT(k.t, s.t));
    }
    // Pruning shifts track indexes: only after every key is gone.
    for (const id of new Set(keys.map((s) => s.id))) pruneAnim(findNode(id)?.node);
  }, { tree: false });
  status(`${keys.length} key(s) deleted`);
  return keys.length;
}

export const hasKeyClipboard = () => !!tl.clip;

export function copyKeys() {
  const kind = timelineKind();
  const groups = new Map();
  if (tl.sel.length) {
    for (const s of tl.sel) {
      const tr = findNode(s.id)?.node.anim?.[kind]?.[s.ti];
      const k = tr?.keys.find((x) => sameT(x.t, s.t));
      if (!k) continue;
      const g = `${s.id}:${s.ti}`;
      if (!groups.has(g)) groups.set(g, { p: tr.p, dir: tr.dir, keys: [] });
      groups.get(g).keys.push({ ...k });
    }
  } else {
    const n = selectedNode();
    for (const tr of n?.anim?.[kind] || []) if (tr?.keys?.length) groups.set(groups.size, { p: tr.p, dir: tr.dir, keys: tr.keys.map((k) => ({ ...k })) });
  }
  const tracks = [...groups.values()];
  const all = tracks.flatMap((t) => t.keys);
  if (!all.length) { status('No keys to copy: select keys on the timeline or an element with keyframes'); return 0; }
  const first = Math.min(...all.map((k) => k.t));
  tl.clip = {
    kind, from: first,
    tracks: tracks.map((t) => ({ p: t.p, ...(t.dir ? { dir: t.dir } : {}), keys: sortedKeys(t).map((k) => ({ t: r3(k.t - first), v: k.v, e: k.e })) })),
  };
  status(`${all.length} key(s) copied: Ctrl+V puts them on the selected elements, from the playhead`);
  return all.length;
}

export function pasteKeys(ids = selectionIds()) {
  const clip = tl.clip;
  if (!clip) { status('No keys copied yet (Ctrl+C on the timeline)'); return 0; }
  const targets = ids.filter((id) => findNode(id)?.node?.tag);
  if (!targets.length) { status('Select an element first'); return 0; }
  const kind = timelineKind();
  const start = heldTime(kind) ?? clip.from;
  let count = 0;
  edit(() => {
    for (const id of targets) {
      const node = findNode(id).node;
      node.anim = node.anim || {};
      const tracks = Array.isArray(node.anim[kind]) ? node.anim[kind] : (node.anim[kind] = []);
      for (const ct of clip.tracks) {
        const keys = ct.keys.map((k) => ({ t: r3(start + k.t), v: k.v, e: k.e }));
        let tr = tracks.find((t) => t.p === ct.p);
        if (!tr) { tr = { p: ct.p, ...(ct.dir ? { dir: ct.dir } : {}), keys: [] }; tracks.push(tr); }
        tr.keys = [...tr.keys.filter((k) => !keys.some((x) => sameT(x.t, k.t))), ...keys].sort((a, b) => a.t - b.t);
        count += keys.length;
      }
    }
  }, { tree: false });
  status(`${count} key(s) pasted from ${r3(start)} s`);
  return count;
}

// Each selected element's keys start stepFrames later than the previous one's.
export function offsetElements(stepFrames, ids = selectionIds()) {
  const kind = timelineKind();
  const withKeys = ids.filter((id) => (findNode(id)?.node.anim?.[kind] || []).some((t) => t?.keys?.length));
  if (withKeys.length < 2) { status('Select two elements or more with keyframes of this animation'); return false; }
  const step = Number(stepFrames) / fps();
  const base = spanOf(findNode(withKeys[0]).node.anim[kind])[0];
  edit(() => {
    withKeys.forEach((id, i) => {
      const tracks = findNode(id).node.anim[kind];
      const shift = base + i * step - spanOf(tracks)[0];
      for (const tr of tracks) for (const k of tr.keys || []) k.t = r3(Math.max(0, k.t + shift));
    });
  }, { tree: false });
  status(`${withKeys.length} elements, each ${stepFrames} frame(s) after the one before`);
  return true;
}

function selectAllKeys() {
  const kind = timelineKind();
  const out = [];
  walkNodes((n) => (n.anim?.[kind] || []).forEach((tr, ti) => { for (const k of tr?.keys || []) out.push({ id: n.id, ti, t: k.t }); }));
  tl.sel = out;
  draw();
}

// ------------------------------------------------------------ keys

// Whether a stylesheet rule gives an animation (a shorthand with var() counts).
export const animates = (rule) => !!rule?.style && animatesStyle(rule.style);

function togglePlay(kind) {
  const ck = canvasKind(kind);
  if (playing.isPlaying()) {
    // Stops where it is and holds there.
    const running = frameWindow()?.document.getAnimations().find((a) => a.playState === 'running');
    const t = running ? snapTime(Math.max(0, Number(running.currentTime) / 1000)) : (heldTime(kind) ?? 0);
    playing.settle();
    holdAt(kind, t);
    return;
  }
  const from = heldTime(kind);
  playing.play(ck, { from: from ?? undefined });
}

function onKey(e) {
  if (dialogOpen() || paletteOpen() || document.querySelector('dialog[open]') || isTyping(e.target)) return;
  const kind = timelineKind();
  const ctrl = e.ctrlKey || e.metaKey;
  const k = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  const take = () => { e.preventDefault(); e.stopImmediatePropagation(); };
  if (tl.active && tl.model) {
    if (!ctrl && (k === 'Home' || k === 'End')) { take(); holdAt(kind, k === 'Home' ? 0 : tl.model.last); return; }
    if (!ctrl && e.code === 'Space' && tl.over) {
      take();
      // A head button keeping the focus would be pressed by the same Space.
      if (tl.el.contains(document.activeElement)) document.activeElement.blur();
      togglePlay(kind);
      return;
    }
    if ((k === 'Delete' || k === 'Backspace') && tl.sel.length) { take(); deleteSelectedKeys(); return; }
    // Without keys to copy, Ctrl+C stays the elements' copy.
    if (ctrl && k === 'c' && (tl.sel.length || (selectedNode()?.anim?.[kind] || []).some((tr) => tr?.keys?.length))) { take(); copyKeys(); return; }
    if (ctrl && k === 'v' && tl.clip) { take(); pasteKeys(); return; }
    if (ctrl && k === 'a') { take(); selectAllKeys(); return; }
  }
  const held = heldTime(kind);
  if (held !== null && !ctrl && !e.altKey) {
    // By the key's place: with Shift, "," and "." are other characters.
    if (e.code === 'Comma' || e.code === 'Period') {
      take();
      const f = fps();
      const n = (e.shiftKey ? 10 : 1) * (e.code === 'Comma' ? -1 : 1);
      holdAt(kind, Math.max(0, Math.round(held * f) + n) / f);
      return;
    }
    if (k === 'Home' || k === 'End') { take(); holdAt(kind, k === 'Home' ? 0 : (tl.model?.last ?? 0)); }
  }
}
