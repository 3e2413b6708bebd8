// What the canvas and its panels share: its frames, zoom, loading and playing
// state, the drawn elements' geometry, and hooks each side registers for the other.
import { state } from './state.js';

// Screen px a pointer goes before a press becomes a drag.
export const DRAG_START_PX = 3;

export const view = {
  viewport: null, stage: null, frame: null, overlay: null, guides: null,
  zoom: 'fit', scale: 1, timer: null, loading: false, pending: null, loaded: false,
  playing: null, hold: null, last: { kind: null, backward: false }, loopTimer: null, dropHandler: null,
};

export const hasFrame = () => view.loaded && !!view.frame?.contentDocument;
export const frameWindow = () => (hasFrame() ? view.frame.contentWindow : null);

// The canvas's own redraws, registered by the canvas when it loads.
const canvasHooks = { scheduleRender: () => {}, updateSelection: () => {}, drawGuides: () => {} };
export const setCanvasHooks = (fns) => { Object.assign(canvasHooks, fns); };
export const scheduleRender = (now = false) => canvasHooks.scheduleRender(now);
export const updateSelection = () => canvasHooks.updateSelection();
export const drawGuides = (snapLines, opts) => canvasHooks.drawGuides(snapLines, opts);

// What the canvas asks of the tools around it (playing, rulers, quickbar):
// each registers its part when it loads, so the canvas never imports them.
export const tools = { guideList: () => [] };
export const setCanvasTools = (fns) => { Object.assign(tools, fns); };

export function frameSize() {
  const p = state.project || {};
  return { width: Number(p.width) > 0 ? Number(p.width) : 1920, height: Number(p.height) > 0 ? Number(p.height) : 1080 };
}

// Within readAllDrawn(), one pass over the drawn document finds every element.
let drawnIndex = null;
export function elementOf(id) {
  const doc = hasFrame() ? view.frame.contentDocument : null;
  if (!doc || !id) return null;
  if (drawnIndex?.doc === doc) {
    const el = drawnIndex.byId.get(id);
    if (el?.isConnected) return el;
  }
  return doc.querySelector(`[data-dz-id="${CSS.escape(id)}"]:not([data-dz-in])`) || doc.querySelector(`[data-dz-id="${CSS.escape(id)}"]`);
}
// For passes that read (and never change) the drawn element of every node:
// the same element elementOf() would find, the first one not inside an
// instance's copy, else the first.
export function readAllDrawn(fn) {
  const doc = hasFrame() ? view.frame.contentDocument : null;
  if (!doc || drawnIndex) return fn();
  const byId = new Map();
  for (const el of doc.querySelectorAll('[data-dz-id]')) {
    const id = el.getAttribute('data-dz-id');
    const had = byId.get(id);
    if (!had || (had.hasAttribute('data-dz-in') && !el.hasAttribute('data-dz-in'))) byId.set(id, el);
  }
  drawnIndex = { doc, byId };
  try { return fn(); } finally { drawnIndex = null; }
}
export const computedOf = (id) => { const el = elementOf(id); return el ? frameWindow().getComputedStyle(el) : null; };

export const rectOf = (el) => {
  const r = el.getBoundingClientRect();
  return { x: r.left, y: r.top, width: r.width, height: r.height };
};
export function frameRect(id) { const el = elementOf(id); return el ? rectOf(el) : null; }

export function toFrame(e) {
  const r = view.stage.getBoundingClientRect();
  return { x: (e.clientX - r.left) / view.scale, y: (e.clientY - r.top) / view.scale };
}
