// The top bar, the status bar and the window title.
import { state, on, undo, redo, anyDirty, isDirty, currentEntry, statusLine } from './state.js';
import { api } from './api.js';
import { h, clear } from './dom.js';
import { icon } from './icons.js';
import { historyMenu } from './historyui.js';
import * as canvas from './canvas.js';
import * as playing from './playing.js';

export const VIEW_SIZES = [
  { label: 'Design size', value: '' }, { label: '1280 × 720', value: '1280x720' }, { label: '1920 × 1080', value: '1920x1080' },
  { label: '3840 × 2160', value: '3840x2160' }, { label: '1024 × 576', value: '1024x576' }, { label: '1080 × 1920 portrait', value: '1080x1920' },
];
const ZOOMS = [['fit', 'Fit'], ['0.25', '25 %'], ['0.5', '50 %'], ['0.75', '75 %'], ['1', '100 %']];

// The configuration's name, asked of the application only when the page names no product of its own.
export const titleInfo = { configName: '' };

export function windowTitle() {
  const name = titleInfo.configName || state.project?.name || api.product;
  return `${anyDirty() ? '● ' : ''}Designer - ${name}`;
}

export function docLabel() {
  const o = state.open;
  const e = currentEntry();
  if (!o || !e) return 'No scene open';
  return o.kind === 'component' ? `Component ${o.name}` : `Scene ${o.name} → ${e.doc.output}`;
}

export function buildTopBar(bar, actions) {
  const inApp = api.params.get('window') === 'app';
  const zoom = h('select', { class: 'dz-zoom', title: 'Zoom', onchange: () => canvas.setZoom(zoom.value === 'fit' ? 'fit' : Number(zoom.value), true) },
    ZOOMS.map(([v, l]) => h('option', { value: v }, l)));
  const size = h('select', { class: 'dz-viewsize', title: 'View size', onchange: () => {
    const [w, hh] = size.value.split('x').map(Number);
    state.view.viewSize = w ? { width: w, height: hh } : null;
    canvas.layoutStage();
  } }, VIEW_SIZES.map((s) => h('option', { value: s.value }, s.label)));
  const toggle = (label, key, title) => h('button', {
    class: `dz-toggle${state.view[key] ? ' on' : ''}`, title, 'data-toggle': key,
    onclick: (e) => { state.view[key] = !state.view[key]; e.currentTarget.classList.toggle('on', state.view[key]); canvas.layoutStage(); },
  }, label);
  const doc = h('span', { class: 'dz-doc' });
  const save = h('button', { class: 'dz-save', onclick: actions.save }, 'Save');
  const historyBtn = h('button', { class: 'dz-history-btn', title: 'History', onclick: (e) => historyMenu(e.currentTarget) }, '▾');
  clear(bar,
    h('span', { class: 'dz-mark' }, h('span', { class: 'dz-logo' }, '◆'), h('span', { class: 'dz-wordmark' }, 'Lumora Native Designer')),
    doc,
    inApp ? h('button', { class: 'dz-open-browser', onclick: actions.openInBrowser }, 'Open in browser') : null,
    h('button', { class: 'dz-undo', title: 'Undo (Ctrl+Z)', onclick: () => undo() }, 'Undo'),
    h('button', { class: 'dz-redo', title: 'Redo (Ctrl+Y)', onclick: () => redo() }, 'Redo'),
    historyBtn, size, zoom,
    toggle('Grid', 'grid', 'Grid'), toggle('Safe', 'safeArea', 'Action and graphics safe areas (EBU R95)'), toggle('Cols', 'columns', "The project's layout columns"),
    h('button', { class: 'dz-panels-btn', onclick: (e) => actions.panelsMenu(e.currentTarget) }, 'Panels'),
    h('button', { class: 'dz-play-in', onclick: () => playing.playToggle('in') }, '▶ In'),
    h('button', { class: 'dz-play-out', onclick: () => playing.playToggle('out') }, 'Out'),
    h('button', { class: 'dz-settle', title: 'As it is once in', onclick: () => playing.settle() }, icon('stop')),
    save,
    h('button', { class: 'dz-publish', onclick: actions.publish }, 'Publish…'),
  );
  const draw = () => {
    doc.textContent = docLabel();
    const dirty = anyDirty();
    save.classList.toggle('dirty', dirty);
    document.title = windowTitle();
    const z = canvas.currentZoom();
    if (state.view.zoom !== 'fit') {
      const v = String(state.view.zoom);
      if (![...zoom.options].some((o) => o.value === v)) zoom.append(h('option', { value: v }, `${Math.round(state.view.zoom * 100)} %`));
      zoom.value = v;
    } else zoom.value = 'fit';
    void z;
  };
  on('change', draw);
  on('zoom', draw);
  draw();
  if (!document.querySelector('meta[name="lumora-product"]')) {
    api.status().then((s) => {
      const name = s?.configuration?.name;
      if (typeof name === 'string' && name) { titleInfo.configName = name; draw(); }
    });
  }
  return draw;
}

export function buildStatusBar(bar, actions) {
  const text = h('span', { class: 'dz-status-text' });
  const pos = h('span', { class: 'dz-pointer' });
  clear(bar, text,
    h('span', { class: 'dz-hint' }, 'Alt+click: parent · double click: text · arrows: move · Alt+arrows: order'),
    h('button', { class: 'dz-tips-btn', onclick: actions.tips }, 'Tips'),
    h('button', { class: 'dz-keys-btn', onclick: actions.shortcuts }, '?'),
    h('a', { href: `test.html?channel=${encodeURIComponent(api.channel)}`, target: '_blank' }, 'Tests'),
    pos);
  const draw = (s = statusLine) => { text.textContent = s.text || ''; text.className = `dz-status-text ${s.kind || 'info'}`; };
  on('status', draw);
  on('pointer', (p) => { pos.textContent = `${p.x}, ${p.y}`; });
  draw();
}

export { isDirty };
