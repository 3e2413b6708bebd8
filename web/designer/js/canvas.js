// The canvas: the open scene drawn by its own layout in a frame, and an overlay
// to select, move, resize, group and align its elements, and play it.
import {
  state, on, emit, edit, select, toggleSelect, status, currentDoc, findNode, selectionIds, lockedIds,
  componentsObject, designData,
} from './state.js';
import { generateHtml, componentScene } from './scenehtml.js';
import { api } from './api.js';
import { h } from './dom.js';
import { setLayoutHooks, laysOut } from './commands.js';
import { useAssetSized } from './assets.js';
import { editHandles, sizeLabel, distanceMarks } from './handles.js';
import {
  view, tools, setCanvasHooks, hasFrame, frameWindow, DRAG_START_PX, frameSize, elementOf, readAllDrawn, computedOf, rectOf, frameRect, toFrame,
} from './canvasview.js';
import {
  num, fmt, set, isFree, placingSides, movedStyle, snapBox, unionOf, rotation,
} from './placing.js';

export { placingSides, movedStyle, snapBox, unionOf, arrangement, rotation } from './placing.js';
export { hasFrame, frameWindow, frameSize, elementOf, readAllDrawn, computedOf, rectOf, frameRect, toFrame } from './canvasview.js';

const RENDER_MS = 40;
const SNAP_SCREEN_PX = 6;
const DESIGN_STYLE = `<style data-dz-design>
html.dz-static *, html.dz-static *::before, html.dz-static *::after {
  animation-delay: -1000s !important; animation-duration: 0.001s !important; animation-iteration-count: 1 !important;
  transition: none !important;
}
lu-video, lu-ndi { background: repeating-linear-gradient(45deg, #2b3340 0 12px, #1f252e 12px 24px) !important; outline: 1px dashed #7d8da3; }
lu-video::after, lu-ndi::after { content: attr(data-dz-label); position: absolute; left: 8px; top: 8px; font: 16px sans-serif; color: #c9d4e3; }
[data-dz-hidden] { display: none !important; }
</style>`;

export const currentZoom = () => view.scale;
export const viewSize = () => state.view.viewSize || null;

// ------------------------------------------------------------ rendering

function sceneOfOpen() {
  const doc = currentDoc();
  if (!doc) return null;
  return state.open.kind === 'component' ? componentScene(doc) : doc;
}

export function designText() {
  const scene = sceneOfOpen();
  if (!scene) return null;
  const folder = String(scene.output || '').replace(/[^/]*$/, '');
  const base = `${location.origin}${api.fileUrl(folder)}`;
  const pageMedia = api.params.get('media') === 'page';
  return generateHtml(scene, {
    design: true, project: state.project || {}, components: componentsObject(),
    stylesheetText: state.stylesheet.text, base,
    policy: pageMedia ? `script-src ${location.origin}/lumora/layout.js; object-src 'none'; form-action 'none'` : undefined,
    designStyle: DESIGN_STYLE,
  });
}

export function scheduleRender(now = false) {
  clearTimeout(view.timer);
  if (now) render();
  else view.timer = setTimeout(render, RENDER_MS);
}

// A change loads into a hidden spare frame, which takes the visible one's place
// once loaded: the canvas never shows a half-loaded or blank document, and what
// reads the drawn layout meanwhile reads the last one.
function render() {
  if (!view.frame) return;
  const text = designText();
  if (text === null) { view.frame.hidden = true; view.loaded = false; view.pending = null; layoutStage(); return; }
  // Never two loads at once: the newest text waits for the frame.
  if (view.loading) { view.pending = text; return; }
  view.loading = true;
  // Laid out while it loads (a hidden frame would lay out at no size).
  view.spare.hidden = false;
  view.spare.srcdoc = text;
}

// The load of a design text, not of the blank page left behind by a swap.
const isDesignDocument = (frame) => {
  const doc = frame.contentDocument;
  return !!doc && doc.readyState === 'complete' && !!doc.querySelector('style[data-dz-design]');
};

function onFrameLoad(e) {
  if (e.target !== view.spare || !view.loading || !isDesignDocument(view.spare)) return;
  if (view.pending !== null) {
    const text = view.pending;
    view.pending = null;
    view.spare.srcdoc = text;
    return;
  }
  view.loading = false;
  // Closed meanwhile: nothing to show.
  if (!currentDoc()) { blank(view.spare); return; }
  const old = view.frame;
  view.frame = view.spare;
  view.spare = old;
  view.frame.classList.remove('dz-spare');
  old.classList.add('dz-spare');
  view.frame.hidden = false;
  view.loaded = true;
  const win = view.frame.contentWindow;
  const root = win.document.documentElement;
  for (const el of win.document.querySelectorAll('lu-video, lu-ndi')) {
    el.setAttribute('data-dz-label', `${el.tagName.toLowerCase()} ${el.getAttribute('src') || el.getAttribute('source') || el.getAttribute('filename') || ''}`.trim());
  }
  try {
    if (win.tessel && typeof win.tessel._attach === 'function') {
      win.tessel._attach({
        finished: () => {}, log: (level, text) => console.log(`[layout ${level}] ${text}`),
        preview: true, designer: true, mediaUrl: (v) => v, media: () => {},
      }, designData());
      win.tessel._setState('OnAir');
    }
  } catch (err) { status(`The layout's scripts: ${err.message}`, 'error'); }
  win.addEventListener('error', (err) => status(`The layout's scripts: ${err.message}`, 'error'));
  if (!view.playing) root.classList.add('dz-static');
  if (state.view.theme) root.classList.add(`theme-${state.view.theme}`);
  root.classList.add('lu-in');
  if (view.hold) tools.scrub?.(view.hold.kind, view.hold.t);
  win.document.fonts?.ready.then(() => { if (view.frame.contentWindow === win) updateSelection(); });
  setTimeout(() => { if (view.frame.contentWindow === win) updateSelection(); }, 120);
  // The replaced document goes, and its scripts and animations stop: after the
  // new one is on screen, unless the next change is loading into it already.
  requestAnimationFrame(() => setTimeout(() => { if (view.spare === old && !view.loading) blank(old); }, 0));
  layoutStage();
  updateSelection();
  window.dispatchEvent(new CustomEvent('dz:frame-loaded'));
}
function blank(frame) {
  frame.removeAttribute('srcdoc');
  frame.src = 'about:blank';
}

// Live data pushed into the running layout; a failure loads it again.
export function pushData() {
  const win = frameWindow();
  try { win.tessel._update(designData()); } catch { scheduleRender(); }
}

// ------------------------------------------------------------ zoom

export function setZoom(value, keepCentre = false) {
  const vp = view.viewport;
  const cx = vp ? vp.scrollLeft + vp.clientWidth / 2 : 0;
  const cy = vp ? vp.scrollTop + vp.clientHeight / 2 : 0;
  const old = view.scale;
  view.zoom = value === 'fit' ? 'fit' : Math.min(8, Math.max(0.05, Number(value) || 1));
  state.view.zoom = view.zoom;
  layoutStage();
  if (keepCentre && vp && old) {
    const f = view.scale / old;
    vp.scrollLeft = cx * f - vp.clientWidth / 2;
    vp.scrollTop = cy * f - vp.clientHeight / 2;
  }
  emit('zoom', { zoom: view.zoom, scale: view.scale });
}

export function zoomBy(factor, x, y) {
  const vp = view.viewport;
  const r = vp.getBoundingClientRect();
  const px = (x ?? r.left + r.width / 2) - r.left;
  const py = (y ?? r.top + r.height / 2) - r.top;
  const fx = (vp.scrollLeft + px - view.stage.offsetLeft) / view.scale;
  const fy = (vp.scrollTop + py - view.stage.offsetTop) / view.scale;
  setZoom(view.scale * factor);
  vp.scrollLeft = fx * view.scale + view.stage.offsetLeft - px;
  vp.scrollTop = fy * view.scale + view.stage.offsetTop - py;
}

export function layoutStage() {
  if (!view.viewport) return;
  const { width, height } = frameSize();
  const vp = view.viewport;
  const fit = Math.max(0.05, Math.min((vp.clientWidth - 48) / width, (vp.clientHeight - 48) / height));
  view.scale = view.zoom === 'fit' ? fit : view.zoom;
  const pad = view.zoom === 'fit' ? 24 : null;
  view.inner.style.padding = pad !== null ? `${pad}px` : `${Math.round(vp.clientHeight * 0.45)}px ${Math.round(vp.clientWidth * 0.45)}px`;
  Object.assign(view.stage.style, { width: `${width * view.scale}px`, height: `${height * view.scale}px` });
  const shown = viewSize();
  const fw = shown ? shown.width : width;
  const fh = shown ? shown.height : height;
  const s = view.scale * (width / fw);
  for (const f of [view.frame, view.spare]) Object.assign(f.style, { width: `${fw}px`, height: `${fh}px`, transform: `scale(${s})` });
  drawGuides();
  tools.drawRulers?.();
  updateSelection();
}

// ------------------------------------------------------------ guides

export function layoutColumns() {
  const c = state.project?.columns;
  if (!c || !(Number(c.count) > 0)) return [];
  const { width } = frameSize();
  const val = (v) => {
    const s = String(v ?? 0);
    const m = /var\((--[\w-]+)\)/.exec(s);
    if (m) {
      const d = new RegExp(`${m[1]}\\s*:\\s*(-?[\\d.]+)px`).exec(state.stylesheet.text || '');
      return d ? Number(d[1]) : 0;
    }
    return parseFloat(s) || 0;
  };
  const count = Number(c.count);
  const gutter = val(c.gutter);
  const margin = val(c.margin);
  const w = (width - 2 * margin - (count - 1) * gutter) / count;
  return Array.from({ length: count }, (_, i) => ({ x: margin + i * (w + gutter), width: w }));
}

// The safe areas of EBU R95: action 3.5 % and graphics 5 % of each side.
export function safeAreas({ width, height } = frameSize()) {
  const area = (f) => ({ x: width * f, y: height * f, width: width * (1 - 2 * f), height: height * (1 - 2 * f) });
  return { action: area(0.035), graphics: area(0.05) };
}

export function drawGuides(snapLines = [], { dragging = false } = {}) {
  if (!view.guides) return;
  const z = view.scale;
  const { width, height } = frameSize();
  const box = (r, cls) => h('div', { class: cls, style: { left: `${r.x * z}px`, top: `${r.y * z}px`, width: `${r.width * z}px`, height: `${r.height * z}px` } });
  const parts = [];
  if (state.view.safeArea) {
    const s = safeAreas();
    parts.push(box(s.action, 'dz-safe action'), box(s.graphics, 'dz-safe graphics'));
    parts.push(box({ x: width / 2, y: 0, width: 0, height }, 'dz-centre'), box({ x: 0, y: height / 2, width, height: 0 }, 'dz-centre'));
  }
  if (state.view.columns) for (const c of layoutColumns()) parts.push(box({ x: c.x, y: 0, width: c.width, height }, 'dz-column'));
  if (dragging && state.view.grid) {
    // Grid lines every unit, doubled until at least 8 screen pixels apart.
    let unit = state.view.gridSize;
    while (unit * z < 8) unit *= 2;
    const g = box({ x: 0, y: 0, width, height }, 'dz-grid');
    g.style.backgroundSize = `${unit * z}px ${unit * z}px`;
    parts.push(g);
  }
  const guides = tools.guideList();
  guides.forEach((g, i) => {
    const el = g.axis === 'x' ? box({ x: g.v, y: 0, width: 0, height }, 'dz-user-guide') : box({ x: 0, y: g.v, width, height: 0 }, 'dz-user-guide');
    el.dataset.guide = String(i);
    el.classList.add(g.axis);
    el.addEventListener('pointerdown', (e) => { if (e.button === 0) tools.startGuide?.(e, g.axis, i); });
    el.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      e.stopPropagation();
      const list = [...guides];
      list.splice(i, 1);
      tools.setGuides?.(list, 'Guide removed');
    });
    parts.push(el);
  });
  for (const l of snapLines) {
    parts.push(l.axis === 'x' ? box({ x: l.v, y: 0, width: 0, height }, 'dz-snap-line') : box({ x: 0, y: l.v, width, height: 0 }, 'dz-snap-line'));
  }
  view.guides.replaceChildren(...parts);
}

// ------------------------------------------------------------ selection

export function updateSelection() {
  if (!view.overlay) return;
  const z = view.scale;
  const parts = [];
  let mainRect = null;
  if (!view.playing && !viewSize()) {
    for (const id of selectionIds()) {
      const r = frameRect(id);
      if (!r) continue;
      const main = id === state.selection.main;
      if (main) mainRect = r;
      const b = h('div', {
        class: main ? 'dz-sel' : 'dz-sel-more',
        style: { left: `${r.x * z}px`, top: `${r.y * z}px`, width: `${r.width * z}px`, height: `${r.height * z}px` },
      });
      if (main && selectionIds().length === 1) {
        const el = elementOf(id);
        const node = findNode(id)?.node;
        b.append(...editHandles({ id, el, rect: r, scale: z, redraw: updateSelection }));
        for (const hd of ['nw', 'n', 'ne', 'e', 'se', 's', 'sw', 'w']) b.append(h('div', { class: `dz-handle ${hd}`, 'data-handle': hd }));
        b.append(h('div', { class: 'dz-rotate', 'data-rotate': '1', title: 'Rotate (15° steps, Alt: free)' }));
        b.append(h('div', { class: 'dz-size' }, sizeLabel(node, el, r)));
      }
      parts.push(b);
      // In a list's row: every other row shows the element too.
      if (main) {
        const first = elementOf(id);
        for (const other of view.frame.contentDocument.querySelectorAll(`[data-dz-id="${CSS.escape(id)}"]:not([data-dz-in])`)) {
          if (other === first || !other.getClientRects().length) continue;
          const o = rectOf(other);
          parts.push(h('div', { class: 'dz-sel-row', style: { left: `${o.x * z}px`, top: `${o.y * z}px`, width: `${o.width * z}px`, height: `${o.height * z}px` } }));
        }
      }
    }
  }
  view.overlay.classList.toggle('playing', !!view.playing);
  view.selLayer.replaceChildren(...parts);
  const one = selectionIds().length === 1 ? findNode(state.selection.main)?.node : null;
  tools.updateQuickbar?.(one ? mainRect : null, one, z, { hidden: !!view.playing || !!viewSize() });
}

// The topmost element with a designer id that is not locked.
export function hitAt(x, y) {
  const doc = hasFrame() ? view.frame.contentDocument : null;
  if (!doc) return null;
  const locked = lockedIds();
  for (const el of doc.elementsFromPoint(x, y)) {
    const c = el.closest('[data-dz-id]');
    if (!c) continue;
    const id = c.getAttribute('data-dz-id');
    if (!locked.has(id)) return id;
  }
  return null;
}

// ------------------------------------------------------------ placing

const parentLays = (id) => { const p = findNode(id)?.parent; return !!p && laysOut(p); };
function snapLines(exclude) {
  const { width, height } = frameSize();
  const x = [0, width / 2, width, width * 0.05, width * 0.95];
  const y = [0, height / 2, height, height * 0.05, height * 0.95];
  if (state.view.columns) for (const c of layoutColumns()) x.push(c.x, c.x + c.width);
  for (const g of tools.guideList()) (g.axis === 'x' ? x : y).push(g.v);
  const locked = lockedIds();
  const doc = view.frame.contentDocument;
  for (const el of doc.querySelectorAll('[data-dz-id]:not([data-dz-in])')) {
    const id = el.getAttribute('data-dz-id');
    if (locked.has(id) || exclude(id)) continue;
    const r = rectOf(el);
    if (!r.width && !r.height) continue;
    x.push(r.x, r.x + r.width / 2, r.x + r.width);
    y.push(r.y, r.y + r.height / 2, r.y + r.height);
  }
  return { x, y };
}

// The node that moves when the element is dragged, or {stack} / {flow}.
function moverOf(id) {
  const hit = findNode(id);
  if (!hit) return null;
  if (isFree(hit.node)) return { id };
  if (parentLays(id)) return { stack: id };
  for (let i = hit.path.length - 2; i >= 0; i--) {
    const n = findNode(hit.path[i]).node;
    if (isFree(n)) return { id: n.id };
  }
  return { flow: id };
}

const related = (ids) => (other) => ids.some((id) => {
  const a = findNode(id)?.path || [];
  const b = findNode(other)?.path || [];
  return a.includes(other) || b.includes(id);
});

function startMove(e, id) {
  const start = { x: e.clientX, y: e.clientY };
  const base = toFrame(e);
  let ids = selectionIds().includes(id) ? selectionIds() : [id];
  const movers = [];
  for (const sid of ids) {
    const m = moverOf(sid);
    if (!m) continue;
    if (m.stack) { if (ids.length === 1) return startReorder(e, sid); continue; }
    if (m.flow) {
      // An element of the normal flow is taken out where it is.
      const el = elementOf(sid);
      const parent = el?.offsetParent;
      if (!el) continue;
      const r = rectOf(el);
      const pr = parent ? rectOf(parent) : { x: 0, y: 0 };
      movers.push({ id: sid, flow: { left: r.x - pr.x, top: r.y - pr.y } });
    } else if (!movers.some((x) => x.id === m.id)) movers.push({ id: m.id });
  }
  // Those inside another moving one move with it.
  const top = movers.filter((m) => !movers.some((o) => o !== m && (findNode(m.id)?.path || []).slice(0, -1).includes(o.id)));
  if (!top.length) return;
  ids = top.map((m) => m.id);
  const rects = ids.map((mid) => frameRect(mid)).filter(Boolean);
  if (!rects.length) return;
  const union = unionOf(rects);
  const lines = snapLines(related(ids));
  const threshold = SNAP_SCREEN_PX / view.scale;
  const info = top.map((m) => {
    const node = findNode(m.id).node;
    const style = m.flow ? { ...(node.style || {}), position: 'absolute', left: `${fmt(m.flow.left)}px`, top: `${fmt(m.flow.top)}px` } : { ...(node.style || {}) };
    const cs = computedOf(m.id);
    return { id: m.id, style, computed: cs ? { left: cs.left, top: cs.top, right: cs.right, bottom: cs.bottom } : {}, el: elementOf(m.id) };
  });
  let started = false;
  let delta = { dx: 0, dy: 0 };
  const move = (ev) => {
    if (!started && Math.hypot(ev.clientX - start.x, ev.clientY - start.y) < DRAG_START_PX) return;
    started = true;
    const p = toFrame(ev);
    let dx = p.x - base.x;
    let dy = p.y - base.y;
    let shown = [];
    if (!ev.altKey) {
      const s = snapBox({ ...union, x: union.x + dx, y: union.y + dy }, lines, threshold);
      const grid = state.view.grid ? state.view.gridSize : 0;
      if (s.dx !== null) dx += s.dx; else if (grid) dx = Math.round((union.x + dx) / grid) * grid - union.x;
      if (s.dy !== null) dy += s.dy; else if (grid) dy = Math.round((union.y + dy) / grid) * grid - union.y;
      shown = s.lines;
    }
    delta = { dx, dy };
    for (const m of info) {
      if (!m.el) continue;
      Object.assign(m.el.style, { position: m.style.position || 'absolute' });
      for (const [k, v] of Object.entries({ ...m.style, ...movedStyle(m.style, dx, dy, m.computed) })) {
        if (['left', 'top', 'right', 'bottom'].includes(k)) m.el.style.setProperty(k, v);
      }
    }
    drawGuides(shown, { dragging: true });
    updateSelection();
  };
  const up = () => {
    window.removeEventListener('pointermove', move);
    drawGuides();
    if (!started || (!delta.dx && !delta.dy)) return;
    edit(() => {
      for (const m of info) {
        const node = findNode(m.id).node;
        node.style = { ...m.style, ...movedStyle(m.style, delta.dx, delta.dy, m.computed) };
      }
    });
  };
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', up, { once: true });
}

// The place a drop point gives among the stack's other elements, and the
// insert line that shows it (frame px).
function reorderPlace(id, p) {
  const hit = findNode(id);
  const cs = computedOf(hit.parent.id);
  const row = !cs || !String(cs.flexDirection).startsWith('column');
  const reversed = !!cs && String(cs.flexDirection).endsWith('reverse');
  const others = hit.siblings.filter((n) => n.id !== id && (n.tag || n.component)).map((n) => ({ n, r: frameRect(n.id) })).filter((o) => o.r);
  let before = null;
  for (const o of others) {
    const mid = row ? o.r.x + o.r.width / 2 : o.r.y + o.r.height / 2;
    const at = row ? p.x : p.y;
    if (reversed ? at > mid : at < mid) { before = o; break; }
  }
  const ref = before || others.at(-1);
  const box = frameRect(hit.parent.id);
  let line = null;
  if (ref && box) {
    const start = row ? ref.r.x : ref.r.y;
    const end = row ? ref.r.x + ref.r.width : ref.r.y + ref.r.height;
    const v = (before ? !reversed : reversed) ? start : end;
    line = row ? { x: v, y: box.y, width: 0, height: box.height } : { x: box.x, y: v, width: box.width, height: 0 };
  }
  return { before: before?.n || null, line };
}

function startReorder(e, id) {
  const start = { x: e.clientX, y: e.clientY };
  const line = h('div', { class: 'dz-insert-line', hidden: true });
  view.guides.append(line);
  const move = (ev) => {
    if (Math.hypot(ev.clientX - start.x, ev.clientY - start.y) < DRAG_START_PX) return;
    const { line: l } = reorderPlace(id, toFrame(ev));
    line.hidden = !l;
    if (l) Object.assign(line.style, { left: `${l.x * view.scale}px`, top: `${l.y * view.scale}px`, width: `${l.width * view.scale}px`, height: `${l.height * view.scale}px` });
  };
  const up = (ev) => {
    window.removeEventListener('pointermove', move);
    line.remove();
    if (Math.hypot(ev.clientX - start.x, ev.clientY - start.y) < DRAG_START_PX) return;
    const { before } = reorderPlace(id, toFrame(ev));
    edit(() => {
      const h2 = findNode(id);
      h2.siblings.splice(h2.index, 1);
      if (before) h2.siblings.splice(h2.siblings.indexOf(before), 0, h2.node);
      else {
        const lastEl = [...h2.siblings].reverse().find((n) => n.tag || n.component);
        h2.siblings.splice(lastEl ? h2.siblings.indexOf(lastEl) + 1 : h2.siblings.length, 0, h2.node);
      }
    });
  };
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', up, { once: true });
}

function startResize(e, handle) {
  const id = state.selection.main;
  const node = findNode(id)?.node;
  const r0 = frameRect(id);
  const cs = computedOf(id);
  if (!node || !r0 || !cs) return;
  const base = toFrame(e);
  const sides = placingSides(node.style || {});
  const content = cs.boxSizing === 'content-box';
  const extraW = content ? ['paddingLeft', 'paddingRight', 'borderLeftWidth', 'borderRightWidth'].reduce((s, k) => s + (parseFloat(cs[k]) || 0), 0) : 0;
  const extraH = content ? ['paddingTop', 'paddingBottom', 'borderTopWidth', 'borderBottomWidth'].reduce((s, k) => s + (parseFloat(cs[k]) || 0), 0) : 0;
  let out = null;
  const move = (ev) => {
    const p = toFrame(ev);
    let dx = p.x - base.x;
    let dy = p.y - base.y;
    const grid = state.view.grid && !ev.altKey ? state.view.gridSize : 0;
    const style = {};
    const side = (mode, startSide, d, size0, extra, prop, a, b) => {
      if (!handle.includes(startSide.hand) && !handle.includes(startSide.other)) return;
      const onStart = handle.includes(startSide.hand);
      let size = size0 + (onStart ? -d : d);
      if (grid) size = Math.round(size / grid) * grid;
      size = Math.max(1, size);
      style[prop] = `${fmt(size - extra)}px`;
      const change = size - size0;
      // A handle on the anchored side moves that side so the opposite edge stays.
      if (onStart && mode === 'start' && set(node.style?.[a])) style[a] = `${fmt((num(node.style[a]) ?? parseFloat(cs[a])) - change)}px`;
      if (!onStart && mode === 'end' && set(node.style?.[b])) style[b] = `${fmt((num(node.style[b]) ?? parseFloat(cs[b])) - change)}px`;
    };
    side(sides.h, { hand: 'w', other: 'e' }, dx, r0.width, extraW, 'width', 'left', 'right');
    side(sides.v, { hand: 'n', other: 's' }, dy, r0.height, extraH, 'height', 'top', 'bottom');
    out = style;
    const el = elementOf(id);
    for (const [k, v] of Object.entries(style)) el.style.setProperty(k, v);
    updateSelection();
  };
  const up = () => {
    window.removeEventListener('pointermove', move);
    if (out) edit(() => { const n = findNode(id).node; n.style = { ...(n.style || {}), ...out }; });
  };
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', up, { once: true });
}

function startRotate(e) {
  const id = state.selection.main;
  const r = frameRect(id);
  if (!r) return;
  const c = { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  let deg = null;
  const move = (ev) => {
    const p = toFrame(ev);
    deg = rotation((Math.atan2(p.y - c.y, p.x - c.x) * 180) / Math.PI + 90, ev.altKey);
    const el = elementOf(id);
    if (el) el.style.rotate = `${deg}deg`;
  };
  const up = () => {
    window.removeEventListener('pointermove', move);
    if (deg === null) return;
    edit(() => {
      const n = findNode(id).node;
      n.style = { ...(n.style || {}) };
      if (deg === 0) delete n.style.rotate; else n.style.rotate = `${fmt(deg)}deg`;
    });
  };
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', up, { once: true });
}

// ------------------------------------------------------------ keys and commands

// Arrow keys: freely placed elements move; with units the box goes to the next grid line first.
export function nudge(dx, dy, { units = false } = {}) {
  const ids = selectionIds();
  if (!ids.length) return false;
  const free = ids.filter((id) => isFree(findNode(id)?.node));
  if (!free.length) {
    status('This element is placed by its stack, it does not move on its own (Alt + arrows: its order)');
    return false;
  }
  let mx = dx;
  let my = dy;
  if (units) {
    const g = state.view.gridSize;
    // While the frame reloads nothing is drawn: the style's own px values stand in.
    const drawn = free.map(frameRect);
    const u = drawn.every(Boolean) ? unionOf(drawn) : unionOf(free.map((id) => {
      const st = findNode(id).node.style || {};
      return { x: num(st.left) ?? 0, y: num(st.top) ?? 0, width: 0, height: 0 };
    }));
    const step = (pos, d) => {
      if (!d) return 0;
      const n = Math.abs(d);
      const next = d > 0 ? Math.floor(pos / g + 1e-6) * g + g : Math.ceil(pos / g - 1e-6) * g - g;
      return next - pos + Math.sign(d) * (n - 1) * g;
    };
    mx = step(u.x, dx);
    my = step(u.y, dy);
  }
  edit(() => {
    for (const id of free) {
      const node = findNode(id).node;
      const cs = computedOf(id);
      const moved = movedStyle(node.style || {}, mx, my, cs ? { left: cs.left, top: cs.top, right: cs.right, bottom: cs.bottom } : {});
      node.style = { ...(node.style || {}), ...moved };
      // Shown at once, so that the next key starts from where this one went.
      const el = elementOf(id);
      if (el) for (const [k, v] of Object.entries(moved)) el.style.setProperty(k, v);
    }
  }, { merge: `nudge:${free.join(',')}` });
  updateSelection();
  return true;
}

export function setDropHandler(fn) { view.dropHandler = fn; }

// An asset of the Assets tab dropped on an element or the empty frame.
// The frame point of an element's padding box: what a drop into it is placed from.
export function boxOrigin(id) {
  const el = elementOf(id);
  if (!el) return null;
  const r = rectOf(el);
  return { x: r.x + el.clientLeft, y: r.y + el.clientTop };
}

function dropAsset(text, id, at) {
  let asset;
  try { asset = JSON.parse(text); } catch { return; }
  if (!asset || typeof asset.path !== 'string' || !asset.kind) return;
  useAssetSized(asset, id, at, { originOf: boxOrigin }).catch((e) => status(e.message, 'error'));
}

// ------------------------------------------------------------ the canvas itself

export function initCanvas(viewport) {
  view.viewport = viewport;
  view.frame = h('iframe', { class: 'dz-frame', title: 'Canvas' });
  view.spare = h('iframe', { class: 'dz-frame dz-spare', title: 'Canvas (loading)', 'aria-hidden': 'true', tabindex: '-1' });
  view.guides = h('div', { class: 'dz-guides' });
  view.selLayer = h('div', { class: 'dz-sel-layer' });
  view.hover = h('div', { class: 'dz-hover', hidden: true });
  view.distances = h('div', { class: 'dz-distances' });
  view.overlay = h('div', { class: 'dz-overlay' }, view.guides, view.selLayer, view.hover, view.distances);
  view.rulers = { top: h('div', { class: 'dz-ruler top' }), left: h('div', { class: 'dz-ruler left' }) };
  view.rulers.top.addEventListener('pointerdown', (e) => { if (e.button === 0) tools.startGuide?.(e, 'y'); });
  view.rulers.left.addEventListener('pointerdown', (e) => { if (e.button === 0) tools.startGuide?.(e, 'x'); });
  view.stage = h('div', { class: 'dz-stage' }, view.spare, view.frame, view.overlay, view.rulers.top, view.rulers.left);
  tools.createQuickbar?.(view.stage, view.overlay);
  view.inner = h('div', { class: 'dz-stage-wrap' }, view.stage);
  viewport.append(view.inner);
  view.frame.addEventListener('load', onFrameLoad);
  view.spare.addEventListener('load', onFrameLoad);
  setLayoutHooks({
    displayOf: (id) => computedOf(id)?.display || '',
    rectOf: (id, parentId) => {
      const r = frameRect(id);
      if (!r) return null;
      const p = parentId ? frameRect(parentId) : { x: 0, y: 0 };
      return p ? { x: r.x - p.x, y: r.y - p.y } : null;
    },
  });

  view.overlay.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || view.panning) return;
    if (e.target.closest?.('[data-rotate]')) { e.preventDefault(); startRotate(e); return; }
    const handle = e.target.closest?.('[data-handle]');
    if (handle) { e.preventDefault(); startResize(e, handle.dataset.handle); return; }
    if (viewSize()) return;
    const p = toFrame(e);
    let id = hitAt(p.x, p.y);
    if (!id) { if (!e.shiftKey && !e.ctrlKey) select(null); updateSelection(); return; }
    if (e.altKey && selectionIds().includes(id)) id = findNode(id)?.parent?.id || id;
    if (e.shiftKey || e.ctrlKey || e.metaKey) { toggleSelect(id); updateSelection(); return; }
    if (!selectionIds().includes(id)) select(id);
    updateSelection();
    e.preventDefault();
    startMove(e, id);
  });
  view.overlay.addEventListener('dblclick', (e) => {
    const p = toFrame(e);
    const id = hitAt(p.x, p.y);
    if (id) { select(id); emit('edit-text', { id }); }
  });
  view.overlay.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    const p = toFrame(e);
    const id = hitAt(p.x, p.y);
    if (id && !selectionIds().includes(id)) select(id);
    emit('object-menu', { x: e.clientX, y: e.clientY });
  });
  const hover = (e) => {
    const p = toFrame(e);
    const id = e.buttons || viewSize() ? null : hitAt(p.x, p.y);
    const r = id && id !== state.selection.main ? frameRect(id) : null;
    view.hover.hidden = !r;
    if (r) Object.assign(view.hover.style, { left: `${r.x * view.scale}px`, top: `${r.y * view.scale}px`, width: `${r.width * view.scale}px`, height: `${r.height * view.scale}px` });
    // Alt over another element: the selection's distances to it.
    const sel = r && e.altKey && !view.playing ? frameRect(state.selection.main) : null;
    view.distances.replaceChildren(...(sel ? distanceMarks(sel, r, view.scale) : []));
    return p;
  };
  view.overlay.addEventListener('pointermove', (e) => {
    const p = hover(e);
    emit('pointer', { x: Math.round(p.x), y: Math.round(p.y) });
  });
  view.overlay.addEventListener('pointerleave', () => { view.hover.hidden = true; view.distances.replaceChildren(); });
  window.addEventListener('keyup', (e) => { if (e.key === 'Alt') view.distances.replaceChildren(); });
  view.overlay.addEventListener('dragover', hover);
  view.overlay.addEventListener('dragover', (e) => { e.preventDefault(); });
  view.overlay.addEventListener('drop', (e) => {
    e.preventDefault();
    const p = toFrame(e);
    const id = hitAt(p.x, p.y);
    view.hover.hidden = true;
    const asset = e.dataTransfer.getData('application/x-dz-asset');
    if (asset) { dropAsset(asset, id, p); return; }
    view.dropHandler?.(e.dataTransfer, { id, at: p });
  });
  viewport.addEventListener('wheel', (e) => {
    if (!(e.ctrlKey || e.metaKey)) return;
    e.preventDefault();
    const f = e.deltaMode === 1 ? Math.exp(-Math.sign(e.deltaY) * 0.05 * Math.abs(e.deltaY)) : Math.exp(-e.deltaY * 0.0018);
    zoomBy(f, e.clientX, e.clientY);
  }, { passive: false });
  // Space + drag or the middle button pans.
  let space = false;
  let over = false;
  viewport.addEventListener('pointerenter', () => { over = true; });
  viewport.addEventListener('pointerleave', () => { over = false; });
  window.addEventListener('keydown', (e) => { if (e.code === 'Space' && over && !/INPUT|TEXTAREA|SELECT/.test(document.activeElement?.tagName)) { space = true; e.preventDefault(); } });
  window.addEventListener('keyup', (e) => { if (e.code === 'Space') space = false; });
  viewport.addEventListener('pointerdown', (e) => {
    if (!(e.button === 1 || (space && e.button === 0))) return;
    e.preventDefault();
    e.stopPropagation();
    view.panning = true;
    const x0 = e.clientX; const y0 = e.clientY;
    const l0 = viewport.scrollLeft; const t0 = viewport.scrollTop;
    const move = (ev) => { viewport.scrollLeft = l0 - (ev.clientX - x0); viewport.scrollTop = t0 - (ev.clientY - y0); };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', () => { window.removeEventListener('pointermove', move); view.panning = false; }, { once: true });
  }, true);
  new ResizeObserver(() => layoutStage()).observe(viewport);
  on('change', (d) => { if (d.docChanged !== false) scheduleRender(); else updateSelection(); });
  on('select', () => updateSelection());
  on('live', pushData);
  on('sources', pushData);
  layoutStage();
  scheduleRender(true);
}

setCanvasHooks({ scheduleRender, updateSelection, drawGuides });
