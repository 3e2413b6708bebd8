// The Keyframes section of Properties: the selected element's tracks of the
// timeline's animation kind, key by key, with a curve editor for a key's easing.
import { edit, findNode, selectionIds, status } from './state.js';
import { h, clear } from './dom.js';
import { section, field } from './propfields.js';
import { TRACKS } from './keyframes.js';
import {
  fps, r3, timingOf, presetLabel, fromPreset, newTrack, TRACK_INFO, WIPES, KEY_EASES,
} from './tracks.js';
import {
  timelineKind, heldTime, selectedKeys, selectKeys, copyKeys, pasteKeys, offsetElements, pruneAnim, hasKeyClipboard,
} from './timeline.js';
import { listOf } from './tlrows.js';

export const BEZIERS = {
  smooth: [0.2, 0.8, 0.2, 1],
  linear: [0, 0, 1, 1],
  'ease-in': [0.42, 0, 1, 1],
  'ease-out': [0, 0, 0.58, 1],
  'ease-in-out': [0.42, 0, 0.58, 1],
  overshoot: [0.34, 1.56, 0.64, 1],
};

// The cubic-bezier of a key easing; null for a hold or steps, which have no curve.
export function bezierOf(easing) {
  const e = String(easing ?? '').trim();
  if (BEZIERS[e]) return [...BEZIERS[e]];
  if (e === 'hold' || e === 'step-end' || e.startsWith('steps(')) return null;
  const m = /^cubic-bezier\(([^)]*)\)$/.exec(e);
  if (m) {
    const v = m[1].split(',').map((x) => Number(x.trim()));
    if (v.length === 4 && v.every(Number.isFinite)) return v;
  }
  return [...BEZIERS.smooth];
}
const two = (v) => Math.round(v * 100) / 100;
export const bezierText = (b) => `cubic-bezier(${b.map(two).join(', ')})`;

const sameT = (a, b) => Math.abs(a - b) < 1e-6;
const DEFAULT_OFFSET_FRAMES = 3;

function hintFor(node, kind) {
  if (kind === 'on-change') return 'Change: plays by itself on air when a text in this element shows something else';
  if (kind.startsWith('on-')) {
    const name = kind.slice(3);
    return `Clients start it by its name: AnimateStoryboard "${name}", on the layout or on this element`;
  }
  const rows = listOf(node.id) ? ' · in a list, the rows play it one after another' : '';
  return `${kind === 'in' ? 'In' : 'Out'} as tracks of keys, in frames (${fps()} fps)${rows}`;
}

const hasMask = (node) => node.tag === 'lu-mask' || !!node.attrs?.['data-mask'];

// One change of this element's tracks; typing edits merge per key and keep the panel.
function change(id, fn, { merge, typing = false } = {}) {
  edit(() => {
    const n = findNode(id)?.node;
    if (!n) return;
    fn(n);
    pruneAnim(n);
  }, { merge, panel: !typing, tree: false });
}

export function keyframesSection(node) {
  const sec = section('Keyframes', { hint: hintFor(node, timelineKind()) });
  sec.classList.add('dz-kf');
  const id = node.id;
  const fill = () => {
    const n = findNode(id)?.node;
    if (n) clear(sec.body, ...body(n, fill));
  };
  fill();
  return sec;
}

function body(node, refill) {
  const id = node.id;
  const kind = timelineKind();
  const f = fps();
  const parts = [];
  const t = timingOf(node, kind);
  if (t.preset) {
    parts.push(h('button', {
      class: 'dz-kf-from-preset',
      onclick: () => {
        const tracks = fromPreset(t.preset, t.delay, t.dur, kind);
        if (!tracks) { status(`${t.preset} has no keyframes equivalent`, 'error'); return; }
        change(id, (n) => {
          n.anim = n.anim || {};
          n.anim[kind] = [...(Array.isArray(n.anim[kind]) ? n.anim[kind] : []), ...tracks];
          delete n.attrs[`data-${kind}`];
          n.style = { ...(n.style || {}) };
          for (const k of ['dur', 'delay', 'ease']) delete n.style[`--${kind}-${k}`];
        });
        refill();
      },
    }, `Turn ${presetLabel(t.preset)} into keyframes`));
  }
  const tracks = Array.isArray(node.anim?.[kind]) ? node.anim[kind] : [];
  tracks.forEach((track, ti) => parts.push(trackBlock(id, kind, track, ti, f, refill)));
  parts.push(addTrackRow(node, kind, refill));
  const several = selectionIds().length > 1;
  const offset = h('input', { type: 'number', class: 'dz-kf-offset', min: '0', step: '1', value: String(DEFAULT_OFFSET_FRAMES), title: 'Frames between the elements' });
  parts.push(h('div', { class: 'dz-kf-actions' },
    h('button', { class: 'dz-kf-copy', onclick: () => copyKeys() }, 'Copy keys'),
    h('button', { class: 'dz-kf-paste', disabled: !hasKeyClipboard(), onclick: () => { pasteKeys(selectionIds()); refill(); } }, 'Paste keys'),
    several ? [offset, h('button', { class: 'dz-kf-offset-go', onclick: () => { offsetElements(Number(offset.value) || 0, selectionIds()); refill(); } }, 'Offset')] : null));
  const box = (label, on, set) => h('label', { class: 'dz-kf-check' },
    h('input', { type: 'checkbox', checked: on, onchange: (e) => { change(id, (n) => set(n, e.target.checked)); refill(); } }), label);
  parts.push(box('Keeps its final size', 'data-hold-size' in (node.attrs || {}), (n, v) => {
    n.attrs = { ...(n.attrs || {}) };
    if (v) n.attrs['data-hold-size'] = ''; else delete n.attrs['data-hold-size'];
  }));
  parts.push(box('Clip what moves inside', node.style?.overflow === 'clip', (n, v) => {
    n.style = { ...(n.style || {}) };
    if (v) n.style.overflow = 'clip'; else delete n.style.overflow;
  }));
  return parts;
}

function trackBlock(id, kind, track, ti, f, refill) {
  const info = TRACK_INFO[track.p] || { label: track.p, unit: '' };
  const at = (n) => n.anim?.[kind]?.[ti];
  const head = h('div', { class: 'dz-kf-track-head', title: info.hint || null },
    h('strong', {}, info.label), info.unit ? h('span', { class: 'dz-kf-unit' }, ` ${info.unit}`) : null);
  if (track.p === 'wipe') {
    head.append(h('select', {
      class: 'dz-kf-dir', title: 'Direction of the wipe',
      onchange: (e) => { change(id, (n) => { at(n).dir = e.target.value; }); refill(); },
    }, Object.entries(WIPES).map(([k, l]) => h('option', { value: k, selected: (track.dir || 'right') === k }, l))));
  }
  head.append(h('button', { class: 'dz-kf-remove-track', title: 'Remove the track', onclick: () => { change(id, (n) => { n.anim[kind].splice(ti, 1); }); selectKeys([]); refill(); } }, '×'));
  const sel = selectedKeys();
  const keys = track.keys || [];
  const rows = keys.map((k, ki) => {
    const merge = (what) => `kf:${id}:${kind}:${ti}:${ki}:${what}`;
    const frame = h('input', { type: 'number', class: 'dz-kf-frame', step: '1', min: '0', value: String(Math.round(k.t * f)), title: 'Frame' });
    frame.addEventListener('input', () => {
      const v = Number(frame.value);
      if (Number.isFinite(v) && v >= 0) change(id, (n) => { at(n).keys[ki].t = r3(v / f); }, { merge: merge('t'), typing: true });
    });
    // Sorted once the frame is entered, so the keys keep their places while typing.
    frame.addEventListener('change', () => { change(id, (n) => { at(n).keys.sort((a, b) => a.t - b.t); }); refill(); });
    const value = h('input', { type: 'number', class: 'dz-kf-value', step: 'any', value: String(k.v), title: info.unit ? `Value in ${info.unit}` : 'Value' });
    value.addEventListener('input', () => {
      const v = Number(value.value);
      if (value.value.trim() !== '' && Number.isFinite(v)) change(id, (n) => { at(n).keys[ki].v = v; }, { merge: merge('v'), typing: true });
    });
    const known = KEY_EASES.some(([key]) => key === k.e);
    const ease = h('select', { class: 'dz-kf-ease', title: 'Easing on the way to the next key', onchange: (e) => { change(id, (n) => { at(n).keys[ki].e = e.target.value; }); refill(); } },
      KEY_EASES.map(([key, label]) => h('option', { value: key, selected: (k.e || 'smooth') === key }, label)),
      !known && k.e ? h('option', { value: k.e, selected: true }, k.e) : null);
    const on = sel.some((s) => s.id === id && s.ti === ti && sameT(s.t, k.t));
    const row = h('div', { class: `dz-kf-key${on ? ' selected' : ''}`, 'data-ki': String(ki) },
      frame, value, ease,
      h('button', { class: 'dz-kf-remove-key', title: 'Remove the key', onclick: () => { change(id, (n) => { at(n).keys.splice(ki, 1); }); selectKeys([]); refill(); } }, '×'));
    row.addEventListener('pointerdown', (e) => {
      if (on || e.target.closest('button')) return;
      // Selecting draws the section again: the field clicked keeps the focus in the new one.
      const sec = row.closest('.dz-kf');
      const cls = ['dz-kf-frame', 'dz-kf-value', 'dz-kf-ease'].find((c) => e.target.classList.contains(c));
      if (cls) e.preventDefault();
      selectKeys([{ id, ti, t: k.t }]);
      refill();
      if (cls) sec?.querySelector(`.dz-kf-track[data-ti="${ti}"] .dz-kf-key[data-ki="${ki}"] .${cls}`)?.focus();
    });
    const sorted = [...keys].sort((a, b) => a.t - b.t);
    const b = bezierOf(k.e);
    if (on && b && sorted.indexOf(k) < sorted.length - 1) {
      return [row, curveEditor(b, (nb) => { change(id, (n) => { at(n).keys[ki].e = bezierText(nb); }); refill(); })];
    }
    return row;
  });
  return h('div', { class: 'dz-kf-track', 'data-p': track.p, 'data-ti': String(ti) }, head, rows);
}

function addTrackRow(node, kind, refill) {
  const mask = hasMask(node);
  const choice = h('select', { class: 'dz-kf-add' },
    h('option', { value: '' }, '+ Add a track…'),
    Object.keys(TRACKS).filter((p) => mask || !TRACK_INFO[p]?.mask).map((p) => h('option', { value: p }, TRACK_INFO[p]?.label || p)));
  choice.addEventListener('change', () => {
    const p = choice.value;
    if (!p) return;
    // New keys at the playhead when it holds this animation.
    const tr = newTrack(p, heldTime(kind) ?? 0);
    change(node.id, (n) => {
      n.anim = n.anim || {};
      n.anim[kind] = [...(Array.isArray(n.anim[kind]) ? n.anim[kind] : []), tr];
      if (TRACK_INFO[p]?.mask) {
        n.attrs = { ...(n.attrs || {}) };
        // The keys drive the mask, so it does not play by itself.
        if (n.tag === 'lu-mask') n.attrs.play = 'none'; else n.attrs['data-mask-play'] = 'none';
      }
    });
    refill();
  });
  return field('Add', choice, { hint: 'A property moved by keys' });
}

// ------------------------------------------------------------ curve editor

const SVG = 'http://www.w3.org/2000/svg';
const svg = (tag, attrs = {}) => {
  const el = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  return el;
};
const CURVE_PX = 150;
const PAD_PX = 10;
const Y_TOP = 1.6;
const Y_BOTTOM = -0.6;

// b: [a, b, c, d]; done gets the dragged curve.
export function curveEditor(b, done) {
  const size = CURVE_PX + 2 * PAD_PX;
  const X = (x) => PAD_PX + x * CURVE_PX;
  const Y = (y) => PAD_PX + ((Y_TOP - y) / (Y_TOP - Y_BOTTOM)) * CURVE_PX;
  const root = svg('svg', { class: 'dz-kf-curve', width: size, height: size, viewBox: `0 0 ${size} ${size}` });
  const box = svg('rect', { x: X(0), y: Y(1), width: CURVE_PX, height: Y(0) - Y(1), class: 'dz-kf-curve-box' });
  const path = svg('path', { class: 'dz-kf-curve-path', fill: 'none' });
  const l1 = svg('line', { class: 'dz-kf-curve-arm' });
  const l2 = svg('line', { class: 'dz-kf-curve-arm' });
  const h1 = svg('circle', { r: 5, class: 'dz-kf-curve-handle', 'data-handle': '1' });
  const h2 = svg('circle', { r: 5, class: 'dz-kf-curve-handle', 'data-handle': '2' });
  const text = h('code', { class: 'dz-kf-curve-text' });
  const cur = [...b];
  const drawCurve = () => {
    const [a, bb, c, d] = cur;
    path.setAttribute('d', `M ${X(0)} ${Y(0)} C ${X(a)} ${Y(bb)} ${X(c)} ${Y(d)} ${X(1)} ${Y(1)}`);
    Object.entries({ x1: X(0), y1: Y(0), x2: X(a), y2: Y(bb) }).forEach(([k, v]) => l1.setAttribute(k, v));
    Object.entries({ x1: X(1), y1: Y(1), x2: X(c), y2: Y(d) }).forEach(([k, v]) => l2.setAttribute(k, v));
    h1.setAttribute('cx', X(a)); h1.setAttribute('cy', Y(bb));
    h2.setAttribute('cx', X(c)); h2.setAttribute('cy', Y(d));
    text.textContent = bezierText(cur);
  };
  root.append(box, l1, l2, path, h1, h2);
  root.addEventListener('pointerdown', (e) => {
    const handle = e.target.closest?.('[data-handle]');
    if (!handle) return;
    e.preventDefault();
    const i = handle.dataset.handle === '1' ? 0 : 2;
    const r = root.getBoundingClientRect();
    const move = (ev) => {
      const x = (ev.clientX - r.left - PAD_PX) / CURVE_PX;
      const y = Y_TOP - ((ev.clientY - r.top - PAD_PX) / CURVE_PX) * (Y_TOP - Y_BOTTOM);
      cur[i] = two(Math.min(1, Math.max(0, x)));
      cur[i + 1] = two(Math.min(Y_TOP, Math.max(Y_BOTTOM, y)));
      drawCurve();
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      if (cur.some((v, k) => v !== b[k])) done([...cur]);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  });
  drawCurve();
  return h('div', { class: 'dz-kf-curve-wrap' }, root, text);
}
