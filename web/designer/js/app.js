// The designer page's start: the dock, the top bar and keys, the canvas, the
// project, the lock beat and the automatic save.
import { state, on, emit, undo, redo, anyDirty, select, status, selectionIds, findNode, currentDoc } from './state.js';
import { api, listenForPages, showPreview } from './api.js';
import * as documents from './documents.js';
import * as canvas from './canvas.js';
import * as playing from './playing.js';
import * as arrange from './arrange.js';
// The rulers and the quickbar register with the canvas as they load.
import './rulers.js';
import './quickbar.js';
import * as commands from './commands.js';
import { h, isTyping } from './dom.js';
import { installCombos } from './combo.js';
import { installNumberWheel } from './numberwheel.js';
import { Dock, PANELS } from './dock.js';
import { panelElement, initPanels, drawProject, drawObjects } from './panels.js';
import { buildTopBar, buildStatusBar } from './ui.js';
import { openPalette, paletteOpen } from './palette.js';
import { dialogOpen } from './dialog.js';
import { showShortcuts, showTips } from './help.js';
import { objectMenu } from './objectmenu.js';
import { setSnapshotSource } from './historyui.js';
import { snapshotNow } from './state.js';
import { paletteEntries as claudeEntries } from './ai.js';
import { initTimeline } from './timeline.js';
import { addClass } from './properties.js';
import { CLASS_TYPE } from './classespanel.js';
import { newSceneDialog } from './newscene.js';
import { copySelection, paste, clipboardNodes } from './transfer.js';
import { openFindReplace } from './findreplace.js';
import { PACKS, applyPack } from './packs.js';
import { ELEMENTS } from './catalog.js';
import { simpleView, setSimpleView } from './simpleview.js';
import { askMakeComponent } from './objectmenu.js';
import { leaving } from './projectio.js';

const AUTOSAVE_MS = 60000;
const QUIET_MS = 3000;
export const typing = { last: 0 };

// Saving on its own: when on, something unsaved, no dialog, nothing typed for 3 s.
export function autoSaveDue(now = Date.now()) {
  return !!state.autoSave && anyDirty() && !dialogOpen() && !paletteOpen() && now - typing.last >= QUIET_MS;
}
export async function autoSaveTick() {
  if (!autoSaveDue()) return false;
  await documents.save({ auto: true });
  return true;
}

const modalOpen = () => dialogOpen() || paletteOpen() || !!document.querySelector('dialog[open]');

// Ctrl+F: the search of the panel under the mouse, else the layers'; pressed
// in the layers' or the properties' search, the other one.
const SEARCHES = { objects: '.dz-tree-search', properties: '.dz-panel-search', data: '.dz-data-search', project: '.dz-project-search' };
const mouse = { x: -1, y: -1 };
function searchPanel(target) {
  const inSearch = (key) => target instanceof Element && target.matches(SEARCHES[key]) && !!target.closest(`.dz-panel-${key}`);
  if (inSearch('objects')) return 'properties';
  if (inSearch('properties')) return 'objects';
  const under = document.elementFromPoint(mouse.x, mouse.y)?.closest?.('.dz-panel[data-panel]')?.dataset.panel;
  return SEARCHES[under] ? under : 'objects';
}
function focusSearch(key) {
  if (key === 'properties') { emit('find', { panel: 'properties' }); return; }
  if (!dock.isFront(key)) dock.show(key);
  const s = document.querySelector(`.dz-panel-${key} ${SEARCHES[key]}`);
  if (s) { s.focus(); s.select(); }
}

function onKey(e) {
  const ctrl = e.ctrlKey || e.metaKey;
  const k = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (ctrl && k === 's' && !e.altKey) {
    e.preventDefault();
    if (modalOpen()) return;
    if (e.shiftKey) documents.publishDialog(); else documents.save();
    return;
  }
  if (ctrl && k === 'p' && !e.shiftKey) { e.preventDefault(); if (!modalOpen()) openPalette(paletteItems, { findInProperties: (t) => emit('find', { panel: 'properties', text: t }), describe: (t) => emit('describe', { text: t }) }); return; }
  if (ctrl && k === 'f' && !e.altKey) {
    if (modalOpen()) return;
    if (e.shiftKey) { e.preventDefault(); openFindReplace(); return; }
    if (isTyping(e.target) && !e.target.matches?.(`${SEARCHES.objects}, ${SEARCHES.properties}`)) return;
    e.preventDefault();
    focusSearch(searchPanel(e.target));
    return;
  }
  if (modalOpen() || isTyping(e.target)) return;
  if (ctrl && k === 'z') { e.preventDefault(); if (e.shiftKey) redo(); else undo(); return; }
  if (ctrl && k === 'y') { e.preventDefault(); redo(); return; }
  if (ctrl && k === 'd') { e.preventDefault(); commands.duplicateSelection(); return; }
  if (ctrl && (k === '+' || k === '=')) { e.preventDefault(); canvas.zoomBy(1.25); return; }
  if (ctrl && k === '-') { e.preventDefault(); canvas.zoomBy(1 / 1.25); return; }
  if (ctrl && k === '0') { e.preventDefault(); canvas.setZoom('fit'); return; }
  if (k === '?') { e.preventDefault(); showShortcuts(); return; }
  if (k === 'Delete' || k === 'Backspace') { if (selectionIds().length) { e.preventDefault(); commands.removeSelection(); } return; }
  if (k === 'Escape') { if (playing.holdPlaying()) playing.settle(); else select(null); return; }
  const dirs = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
  if (dirs[k] && selectionIds().length) {
    e.preventDefault();
    const [dx, dy] = dirs[k];
    if (e.altKey) { commands.moveSelection(dx + dy); return; }
    const grid = state.view.grid && !ctrl;
    const n = e.shiftKey ? (grid ? 4 : 10) : 1;
    canvas.nudge(dx * n, dy * n, { units: grid });
  }
}

// Ctrl+C and Ctrl+V copy and paste elements unless a field or a text selection has them.
const pageHasKeys = (e) => !modalOpen() && !isTyping(e.target) && !isTyping() && (document.getSelection()?.isCollapsed ?? true);
function onCopy(e) {
  if (!pageHasKeys(e) || !selectionIds().length) return;
  e.preventDefault();
  copySelection({ clipboard: e.clipboardData });
}
function onPaste(e) {
  if (!pageHasKeys(e) || !state.open) return;
  e.preventDefault();
  paste(clipboardNodes(e.clipboardData?.getData('text/plain')), { system: false });
}

const need = (fn) => () => (selectionIds().length ? fn() : status('Select an element first'));
function paletteItems() {
  const act = (label, run, hint) => ({ label, run, hint, group: 'Actions', action: true });
  const items = [
    act('Save', () => documents.save(), 'Ctrl+S'), act('Publish…', () => documents.publishDialog(), 'Ctrl+Shift+S'),
    act('Undo', undo, 'Ctrl+Z'), act('Redo', redo, 'Ctrl+Y'),
    act('Duplicate', need(commands.duplicateSelection), 'Ctrl+D'), act('Delete', need(commands.removeSelection)),
    act('Group', need(() => arrange.groupSelection())), act('Ungroup', need(arrange.ungroupSelection)), act('Make stack', need(arrange.makeStack)),
    act('Wrap in box', need(() => commands.wrapSelection(false))), act('Wrap in row', need(() => commands.wrapSelection(true))),
    act('Play In', () => playing.play('in')), act('Play Out', () => playing.play('out')),
    act('Play In backwards', () => playing.play('in', { backward: true })),
    act(playing.playback.loop ? 'Loop off' : 'Loop on', () => { playing.playback.loop = !playing.playback.loop; playing.savePlayback(); }),
    ...[['1×', 1], ['½×', 0.5], ['¼×', 0.25], ['⅒×', 0.1]].map(([l, r]) => act(`Play speed ${l}`, () => { playing.playback.rate = r; playing.savePlayback(); })),
    act('As once in', playing.settle), act(state.view.grid ? 'Grid off' : 'Grid on', () => { state.view.grid = !state.view.grid; canvas.layoutStage(); }),
    act('Zoom fit', () => canvas.setZoom('fit')), act('New scene…', newSceneDialog), act('Duplicate scene…', () => documents.copyScene()),
    act("Load into the channel's preview", () => showPreview().catch((e) => status(e.message, 'error')), 'the scene as it is here'),
    act('Make component…', need(askMakeComponent)), act('Find and replace…', () => openFindReplace(), 'Ctrl+Shift+F'),
    act(simpleView() ? 'Properties All' : 'Properties Simple', () => {
      setSimpleView(!simpleView());
      dock.show('properties');
      emit('change', { docChanged: false, tree: false });
    }),
    ...Object.entries(PACKS).map(([key, p]) => ({ label: p.label, hint: 'animation pack', group: 'Animation', action: true, run: need(() => applyPack(state.selection.main, key)) })),
    act('Keyboard shortcuts', showShortcuts),
    ...PANELS.map((p) => ({ label: `Show ${p.title}`, group: 'Panels', action: true, run: () => dock.show(p.key) })),
  ];
  items.push(...claudeEntries());
  for (const el of ELEMENTS) {
    items.push({ label: `Add ${el.label}`, hint: el.group, group: 'Add', run: () => (state.open ? commands.addElement({ ...el.create, label: el.label, script: el.script, sample: el.sample }) : status('Open a scene first')) });
  }
  const walk = (list) => {
    for (const n of list || []) {
      if (!n || (!n.tag && !n.component)) continue;
      items.push({ label: n.name || n.component || n.tag, hint: n.component || n.tag, group: 'Elements', run: () => select(n.id) });
      walk(n.children);
    }
  };
  const doc = currentDoc();
  if (doc) walk(state.open.kind === 'component' ? [doc.root] : doc.body);
  for (const name of state.scenes.keys()) items.push({ label: `Open ${name}`, group: 'Scenes', run: () => documents.openDocument('scene', name) });
  for (const name of state.components.keys()) items.push({ label: `Edit component ${name}`, group: 'Components', run: () => documents.openDocument('component', name) });
  return items;
}

let dock = null;
function panelsMenu(anchor) {
  const old = document.querySelector('.dz-panels-menu');
  if (old) { old.remove(); return; }
  const m = h('div', { class: 'dz-menu dz-panels-menu' },
    PANELS.map((p) => h('div', { class: 'dz-menu-item', onclick: () => { m.remove(); dock.show(p.key); } }, `${dock.shown().includes(p.key) ? '✓ ' : '  '}${p.title}`)),
    h('div', { class: 'dz-menu-item', onclick: () => { m.remove(); dock.reset(); } }, 'Reset the layout'));
  const r = anchor.getBoundingClientRect();
  Object.assign(m.style, { left: `${r.left}px`, top: `${r.bottom + 2}px` });
  document.body.append(m);
}

// A drop into a free box is placed from the box, not from the frame.
function pointIn(id, at) {
  const o = id && at && commands.isContainer(findNode(id)?.node) ? canvas.boxOrigin(id) : null;
  return o ? { x: at.x - o.x, y: at.y - o.y } : at;
}

function dropHandler(data, { id, at }) {
  const field = data.getData('application/x-dz-field');
  if (field) { try { commands.bindField(JSON.parse(field), id, pointIn(id, at)); } catch (e) { status(e.message, 'error'); } return; }
  const cls = data.getData(CLASS_TYPE);
  if (cls) {
    if (id) addClass(id, cls);
    else status('Drop the class onto an element', 'error');
    return;
  }
  const element = data.getData('application/x-dz-element');
  if (element) {
    const target = id && commands.isContainer(findNode(id)?.node) ? id : null;
    const place = { at: target ? pointIn(target, at) : at, target };
    try { commands.addElement(JSON.parse(element), place); } catch { commands.addElement(element, place); }
  }
}

export async function start() {
  const body = document.body;
  const viewport = document.querySelector('.dz-viewport');
  const panels = Object.fromEntries(PANELS.map((p) => [p.key, panelElement(p.key)]));
  dock = new Dock({ left: document.querySelector('.dz-left'), right: document.querySelector('.dz-right'), canvas: viewport, panels, onShow: () => emit('panels') });
  dock.draw();
  window.dzDock = dock;
  const actions = {
    save: () => documents.save(), publish: () => documents.publishDialog(), panelsMenu, tips: () => showTips(true), shortcuts: showShortcuts,
    openInBrowser: () => {
      const u = new URL(location.href);
      u.searchParams.delete('window');
      window.open(u.href, '_blank');
    },
  };
  buildTopBar(document.querySelector('.dz-topbar'), actions);
  buildStatusBar(document.querySelector('.dz-statusbar'), actions);
  document.addEventListener('keydown', onKey);
  document.addEventListener('copy', onCopy);
  document.addEventListener('paste', onPaste);
  document.addEventListener('pointermove', (e) => { mouse.x = e.clientX; mouse.y = e.clientY; }, { capture: true, passive: true });
  document.addEventListener('input', () => { typing.last = Date.now(); }, true);
  installNumberWheel();
  installCombos();
  canvas.initCanvas(viewport);
  canvas.setDropHandler(dropHandler);
  initTimeline(document.querySelector('.dz-timeline'));
  initPanels();
  on('object-menu', ({ x, y }) => objectMenu(x, y, { repeat: () => commands.repeatSelection({ count: 3 }), copy: () => copySelection(), paste: () => paste() }));
  setSnapshotSource(() => snapshotNow());
  const empty = h('div', { class: 'dz-empty-state' }, h('p', {}, 'No scene open'), h('button', { onclick: newSceneDialog }, 'New scene'));
  viewport.append(empty);
  on('change', () => { empty.hidden = !!state.open; });
  try { state.autoSave = localStorage.getItem('dz-autosave') !== '0'; } catch { state.autoSave = true; }
  await documents.loadProject();
  const wanted = api.params.get('layout');
  if (wanted) await documents.openLayout(wanted);
  listenForPages((layout) => documents.openLayout(layout));
  documents.startLock();
  documents.startDiskCheck();
  setInterval(() => { autoSaveTick().catch(() => {}); }, AUTOSAVE_MS);
  window.addEventListener('beforeunload', (e) => { if (anyDirty() && !leaving.now) { e.preventDefault(); e.returnValue = ''; } });
  // In the application's window a new window goes to the system browser.
  if (api.params.get('window') === 'app') {
    document.addEventListener('click', (e) => {
      const a = e.target.closest?.('a[target="_blank"]');
      if (a) { e.preventDefault(); window.open(a.href, '_blank'); }
    });
  }
  showTips();
  drawProject();
  drawObjects();
  canvas.layoutStage();
  body.classList.add('dz-ready');
}

start().catch((e) => { console.error(e); status(e.message || String(e), 'error'); });
