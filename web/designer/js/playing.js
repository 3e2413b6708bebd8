// Playing the canvas's layout: in, out and named animations with the playback
// rate and loop, settling it as once in, and holding it at a playhead.
import { state, emit, status } from './state.js';
import { view, frameWindow, updateSelection, setCanvasTools } from './canvasview.js';

export const RATES = [1, 0.5, 0.25, 0.1];
const PLAYBACK_KEY = 'dz-playback';

export const playback = (() => {
  try {
    const p = JSON.parse(localStorage.getItem(PLAYBACK_KEY) || 'null');
    if (p && RATES.includes(p.rate)) return { rate: p.rate, loop: !!p.loop };
  } catch { /* no storage */ }
  return { rate: 1, loop: false };
})();
export function savePlayback() {
  try { localStorage.setItem(PLAYBACK_KEY, JSON.stringify(playback)); } catch { /* no storage */ }
}

const finite = (a) => { const t = a.effect?.getComputedTiming?.(); return t && Number.isFinite(t.endTime); };
function runHandlers(win, kind) {
  try { for (const fn of win.tessel?._handlers?.(kind) || []) fn(); } catch (e) { status(`The layout's scripts: ${e.message}`, 'error'); }
}

export const isPlaying = () => !!view.playing;
export const holdPlaying = () => !!view.hold;
export const scrubTime = () => view.hold?.t ?? null;
export const playsBackward = (kind) => view.last.kind === kind && !view.last.backward;

export function playToggle(kind) {
  const backward = view.last.kind === kind ? !view.last.backward : false;
  return play(kind, { backward });
}

export function play(kind, { backward = false, rate = playback.rate, loop = playback.loop, from } = {}) {
  const win = frameWindow();
  if (!win) return false;
  clearTimeout(view.loopTimer);
  const heldAt = view.hold && view.hold.kind === kind ? view.hold.t : from;
  view.hold = null;
  const doc = win.document;
  const root = doc.documentElement;
  for (const a of doc.getAnimations()) if (a.playState === 'paused') a.play();
  let before;
  if (kind === 'in') {
    root.classList.remove('dz-static', 'lu-in', 'lu-out');
    before = new Set(doc.getAnimations());
    void root.offsetWidth;
    root.classList.add('lu-in');
    runHandlers(win, 'in');
  } else if (kind === 'out') {
    // The out comes over the layout as it is once in.
    root.classList.remove('dz-static', 'lu-out');
    root.classList.add('lu-in');
    void root.offsetWidth;
    for (const a of doc.getAnimations()) if (finite(a)) { a.playbackRate = 1; a.finish(); }
    before = new Set(doc.getAnimations());
    root.classList.add('lu-out');
    runHandlers(win, 'out');
  } else {
    root.classList.remove('dz-static', `lu-anim-${kind}`);
    before = new Set(doc.getAnimations());
    void root.offsetWidth;
    root.classList.add(`lu-anim-${kind}`);
  }
  const started = doc.getAnimations().filter((a) => !before.has(a) && finite(a));
  for (const a of started) {
    if (heldAt !== undefined && heldAt !== null) a.currentTime = heldAt * 1000;
    else if (backward) a.currentTime = a.effect.getComputedTiming().endTime;
    a.playbackRate = backward ? -rate : rate;
    a.play();
  }
  view.last = { kind, backward };
  view.playing = { kind, animations: started };
  state.view.playing = true;
  updateSelection();
  emit('playing', { kind, backward });
  Promise.all(started.map((a) => a.finished.catch(() => {}))).then(() => {
    if (view.playing?.animations !== started) return;
    view.playing = null;
    state.view.playing = false;
    updateSelection();
    emit('playing', { kind: null });
    if (loop) view.loopTimer = setTimeout(() => play(kind === 'in' ? 'out' : kind === 'out' ? 'in' : kind, { rate, loop }), 500);
  });
  return true;
}

export function settle() {
  clearTimeout(view.loopTimer);
  view.playing = null;
  view.hold = null;
  state.view.playing = false;
  const win = frameWindow();
  if (win) {
    const root = win.document.documentElement;
    root.classList.remove('lu-out');
    for (const c of [...root.classList]) if (c.startsWith('lu-anim-')) root.classList.remove(c);
    root.classList.add('lu-in', 'dz-static');
  }
  updateSelection();
  emit('playing', { kind: null });
}

// The layout held at t seconds of an animation.
export function scrub(kind, t) {
  const win = frameWindow();
  view.hold = { kind, t };
  if (!win) return;
  const doc = win.document;
  const root = doc.documentElement;
  const want = kind === 'in' ? ['lu-in'] : kind === 'out' ? ['lu-in', 'lu-out'] : ['lu-in', `lu-anim-${kind}`];
  const had = [...root.classList].filter((c) => c === 'lu-in' || c === 'lu-out' || c.startsWith('lu-anim-'));
  const changed = had.join() !== want.join();
  root.classList.remove('dz-static', 'lu-out', ...had);
  void root.offsetWidth;
  let inAnims = [];
  if (kind === 'out') { root.classList.add('lu-in'); void root.offsetWidth; inAnims = doc.getAnimations(); }
  root.classList.add(...want);
  if (changed) runHandlers(win, kind === 'in' || kind === 'out' ? kind : 'in');
  for (const a of doc.getAnimations()) {
    a.pause();
    if (inAnims.includes(a)) { if (finite(a)) a.currentTime = a.effect.getComputedTiming().endTime; } else a.currentTime = t * 1000;
  }
}

setCanvasTools({ scrub });
