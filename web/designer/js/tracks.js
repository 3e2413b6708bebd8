// Timing of presets and the arithmetic of keyframe tracks: seconds on the
// page, frames of the project's rate for the user.
import { state } from './state.js';
import { TRACKS } from './keyframes.js';
import { PRESETS, EFFECTS, IN_EASE } from './animations.js';

export const FPS_CHOICES = [25, 30, 50, 60];
export const fps = () => (Number(state.project?.fps) > 0 ? Number(state.project.fps) : 50);
export const r3 = (v) => Math.round(v * 1000) / 1000;
// A time snapped to a frame, or with `free` only to the millisecond.
export const snapTime = (t, free = false) => r3(free ? t : Math.round(t * fps()) / fps());

// "0.5s", "500ms", a bare number or h:m:s; null when it is none of them.
export function parseSeconds(value) {
  const s = String(value ?? '').trim();
  if (!s) return null;
  if (s.includes(':')) {
    const parts = s.split(':').map(Number);
    if (parts.some((n) => !Number.isFinite(n))) return null;
    return parts.reduce((acc, n) => acc * 60 + n, 0);
  }
  const m = /^(-?\d*\.?\d+)(ms|s)?$/.exec(s);
  if (!m) return null;
  return m[2] === 'ms' ? Number(m[1]) / 1000 : Number(m[1]);
}

export const TRACK_INFO = {
  wipe: { label: 'Wipe', unit: '%', hint: '0 hidden, 100 all shown' },
  x: { label: 'Move x', unit: 'px' },
  y: { label: 'Move y', unit: 'px' },
  scale: { label: 'Scale', unit: '' },
  rotate: { label: 'Rotate', unit: 'deg' },
  opacity: { label: 'Opacity', unit: '', hint: '0 invisible, 1 fully shown' },
  spacing: { label: 'Letter spacing', unit: 'em', hint: 'Changes the layout: "Keeps its final size" holds the box' },
  blur: { label: 'Blur', unit: 'px' },
  maskframe: { label: 'Mask frame', unit: 'frame', hint: 'The frame of the mask clip shown', mask: true },
  maskplay: { label: 'Mask clip plays', unit: '', hint: '1 plays, 0 stops', mask: true },
  maskinvert: { label: 'Mask inverted', unit: '', hint: '1 inverted, 0 not', mask: true },
  maskshow: { label: 'Mask shows', unit: '', hint: '0 none, 1 clip, 2 all', mask: true },
};

export const WIPES = {
  right: '→', left: '←', up: '↑', down: '↓', 'diag-right': '↗ slanted →', 'diag-left': '↙ slanted ←',
};

export const KEY_EASES = [
  ['smooth', 'smooth'], ['linear', 'linear'], ['ease-in', 'ease-in'], ['ease-out', 'ease-out'],
  ['ease-in-out', 'ease-in-out'], ['overshoot', 'overshoot'], ['hold', 'hold (jump at the next key)'],
];

const DEFAULTS = {
  in: { dur: 0.5, ease: IN_EASE },
  out: { dur: 0.3, ease: 'ease-in' },
  named: { dur: 0.6, ease: 'ease-in-out' },
};

// kind: "in", "out" or "on-<key>"; its preset and timing from the element's own style.
export function timingOf(node, kind) {
  const attrs = node?.attrs || {};
  const style = node?.style || {};
  const preset = attrs[`data-${kind}`] || null;
  const d = DEFAULTS[kind] || DEFAULTS.named;
  const presetEase = kind === 'in' && preset && PRESETS[preset]?.ease;
  return {
    preset,
    delay: parseSeconds(style[`--${kind}-delay`]) ?? 0,
    dur: parseSeconds(style[`--${kind}-dur`]) ?? d.dur,
    ease: style[`--${kind}-ease`] || presetEase || d.ease,
  };
}
export const presetLabel = (key) => PRESETS[key]?.label || EFFECTS[key]?.label || key;

export const sortedKeys = (track) => [...(track?.keys || [])].sort((a, b) => a.t - b.t);

// The track's value at t: held before the first and after the last key,
// linear between keys unless the earlier one holds.
export function trackValue(track, t) {
  const keys = sortedKeys(track);
  if (!keys.length) return TRACKS[track?.p]?.to ?? 0;
  if (t <= keys[0].t) return Number(keys[0].v);
  const last = keys[keys.length - 1];
  if (t >= last.t) return Number(last.v);
  let i = 0;
  while (keys[i + 1].t <= t) i++;
  const a = keys[i];
  const b = keys[i + 1];
  if (a.e === 'hold' || b.t === a.t) return Number(a.v);
  return r3(Number(a.v) + ((Number(b.v) - Number(a.v)) * (t - a.t)) / (b.t - a.t));
}

export function spanOf(tracks) {
  const times = (tracks || []).flatMap((t) => (t?.keys || []).map((k) => Number(k.t)));
  return times.length ? [Math.min(...times), Math.max(...times)] : [0, 0];
}

const TWO_KEY_SECONDS = 0.3;
export function newTrack(p, at = 0) {
  const spec = TRACKS[p];
  if (!spec) return null;
  const t = r3(Math.max(0, at));
  if (p === 'maskplay' || p === 'maskinvert' || p === 'maskshow') return { p, keys: [{ t, v: 1, e: 'hold' }] };
  const e = p === 'maskframe' ? 'linear' : 'smooth';
  const track = { p, keys: [{ t, v: spec.from, e }, { t: r3(t + TWO_KEY_SECONDS), v: spec.to, e }] };
  if (p === 'wipe') return { p, dir: 'right', keys: track.keys };
  return track;
}

// What each preset moves: [property, hidden value, shown value].
const PRESET_TRACKS = {
  fade: [['opacity', 0, 1]],
  'slide-up': [['opacity', 0, 1], ['y', 40, 0]],
  'slide-down': [['opacity', 0, 1], ['y', -40, 0]],
  'slide-left': [['opacity', 0, 1], ['x', 60, 0]],
  'slide-right': [['opacity', 0, 1], ['x', -60, 0]],
  'wipe-right': [['wipe', 0, 100, 'right', 'left']],
  'wipe-left': [['wipe', 0, 100, 'left', 'right']],
  'wipe-down': [['wipe', 0, 100, 'down', 'up']],
  'wipe-up': [['wipe', 0, 100, 'up', 'down']],
  scale: [['opacity', 0, 1], ['scale', 0.6, 1]],
  pop: [['opacity', 0, 1], ['scale', 0.4, 1]],
  blur: [['opacity', 0, 1], ['blur', 16, 0]],
};

// The tracks that play like the preset, or null when it has none. A wipe going
// out leaves on the far side, as the preset's own out does.
export function fromPreset(preset, delay, dur, kind) {
  const spec = PRESET_TRACKS[preset];
  if (!spec) return null;
  const t0 = r3(delay);
  const t1 = r3(delay + dur);
  return spec.map(([p, hidden, shown, inDir, outDir]) => {
    const keys = kind === 'out'
      ? [{ t: t0, v: shown, e: 'ease-in' }, { t: t1, v: hidden, e: 'ease-in' }]
      : [{ t: t0, v: hidden, e: 'smooth' }, { t: t1, v: shown, e: 'smooth' }];
    return inDir ? { p, dir: kind === 'out' ? outDir : inDir, keys } : { p, keys };
  });
}
