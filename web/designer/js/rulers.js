// Rulers along the canvas and the user guides pulled out of them, kept in the
// project as undo steps.
import { state, edit, status } from './state.js';
import { h } from './dom.js';
import { view, DRAG_START_PX, drawGuides, toFrame, frameSize, setCanvasTools } from './canvasview.js';

const RULER_PX = 18;
export function drawRulers() {
  if (!view.rulers) return;
  const z = view.scale;
  const { width, height } = frameSize();
  let step = 50;
  while (step * z < 40) step *= 2;
  const marks = (len, horizontal) => {
    const out = [];
    for (let v = 0; v <= len; v += step) {
      out.push(h('span', { class: 'dz-ruler-mark', style: horizontal ? { left: `${v * z}px` } : { top: `${v * z}px` } }, String(v)));
    }
    return out;
  };
  view.rulers.top.replaceChildren(...marks(width, true));
  view.rulers.left.replaceChildren(...marks(height, false));
  Object.assign(view.rulers.top.style, { width: `${width * z}px` });
  Object.assign(view.rulers.left.style, { height: `${height * z}px` });
}

function guideValue(e, axis) {
  const p = toFrame(e);
  let v = axis === 'x' ? p.x : p.y;
  if (state.view.grid && !e.altKey) v = Math.round(v / state.view.gridSize) * state.view.gridSize;
  return Math.round(v);
}

// The project keeps its guides as {"x": [...], "y": [...]} (frame pixels); an
// older list of {axis, v} is read too. Here: a list of {axis, v}, x first.
export function guideList(project = state.project) {
  const g = project?.guides;
  if (Array.isArray(g)) return g.filter((x) => x && (x.axis === 'x' || x.axis === 'y') && Number.isFinite(Number(x.v))).map((x) => ({ axis: x.axis, v: Number(x.v) }));
  if (!g || typeof g !== 'object') return [];
  const axis = (a) => (Array.isArray(g[a]) ? g[a] : []).map(Number).filter(Number.isFinite).map((v) => ({ axis: a, v }));
  return [...axis('x'), ...axis('y')];
}
export function guidesValue(list) {
  const of = (a) => list.filter((g) => g.axis === a).map((g) => g.v);
  const x = of('x');
  const y = of('y');
  return x.length || y.length ? { x, y } : undefined;
}

export function setGuides(list, text) {
  edit(() => {
    const value = guidesValue(list);
    if (value) state.project.guides = value;
    else delete state.project.guides;
  }, { tree: false });
  status(text);
  drawGuides();
}

// Dragging out of a ruler makes a guide; back onto it removes one.
export function startGuide(e, axis, index = -1) {
  e.preventDefault();
  e.stopPropagation();
  const start = { x: e.clientX, y: e.clientY };
  let moved = false;
  const line = h('div', { class: 'dz-user-guide dz-guide-new' });
  view.guides.append(line);
  const onRuler = (ev) => {
    const r = view.stage.getBoundingClientRect();
    return axis === 'y' ? ev.clientY < r.top : ev.clientX < r.left;
  };
  const move = (ev) => {
    if (Math.hypot(ev.clientX - start.x, ev.clientY - start.y) >= DRAG_START_PX) moved = true;
    const v = guideValue(ev, axis) * view.scale;
    Object.assign(line.style, axis === 'x' ? { left: `${v}px`, top: 0, height: '100%', width: 0 } : { top: `${v}px`, left: 0, width: '100%', height: 0 });
  };
  const up = (ev) => {
    window.removeEventListener('pointermove', move);
    line.remove();
    if (!moved) return;
    const guides = guideList();
    if (index >= 0) guides.splice(index, 1);
    if (onRuler(ev)) { if (index >= 0) setGuides(guides, 'Guide removed'); return; }
    const v = guideValue(ev, axis);
    guides.push({ axis, v });
    setGuides(guides, `Guide at ${v} px (${axis === 'x' ? 'vertical' : 'horizontal'}): elements snap to it`);
  };
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', up, { once: true });
}

setCanvasTools({ drawRulers, startGuide, setGuides, guideList });
