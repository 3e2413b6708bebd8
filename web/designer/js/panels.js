// The panels' contents that belong to the shell: the project list and the
// element tree; the other panels draw into their element when they load.
import { state, on, isDirty, edit, status } from './state.js';
import { h, clear } from './dom.js';
import * as documents from './documents.js';
import { askText } from './dialog.js';
import { renderProperties } from './properties.js';
import { renderData } from './datapanel.js';
import { renderStyles } from './stylespanel.js';
import { renderClasses } from './classespanel.js';
import { renderScene } from './scenepanel.js';
import { renderTry } from './trypanel.js';
import { renderAgent } from './agent.js';
import { renderTree } from './tree.js';
import { newSceneDialog } from './newscene.js';
import { renderAssets } from './assets.js';
import { renderProblemsPanel, initProblemsPanel } from './problemspanel.js';
import { exportComponent } from './transfer.js';
import { importComponents, exportProjectZip, importProjectZip } from './projectio.js';

export const panelElements = {};
export function panelElement(key) {
  if (!panelElements[key]) panelElements[key] = h('div', { class: `dz-panel dz-panel-${key}`, 'data-panel': key });
  return panelElements[key];
}

const byName = (a, b) => a.localeCompare(b, undefined, { numeric: true, sensitivity: 'base' });

export function drawProject() {
  const el = panelElement('project');
  const p = state.project;
  if (!p) { clear(el, h('p', { class: 'dz-empty' }, 'Loading…')); return; }
  const search = h('input', { class: 'dz-project-search', type: 'search', placeholder: 'Search scenes, components, layouts' });
  const list = h('div', { class: 'dz-project-list' });
  const sceneRow = (name) => {
    const e = state.scenes.get(name);
    const mark = isDirty(e) ? '●' : documents.sceneUnpublished(e) ? '◐' : '';
    return h('div', { class: `dz-row${state.open?.kind === 'scene' && state.open.name === name ? ' open' : ''}`, 'data-scene': name, onclick: () => documents.openDocument('scene', name) },
      h('span', { class: 'dz-row-name' }, name), h('span', { class: 'dz-row-mark' }, mark),
      h('button', { title: 'Copy', onclick: (ev) => { ev.stopPropagation(); documents.openDocument('scene', name); documents.copyScene(); } }, '⧉'),
      h('button', { title: 'Delete', onclick: (ev) => { ev.stopPropagation(); documents.deleteDocument('scene', name); } }, '×'));
  };
  const compRow = (name) => h('div', { class: `dz-row${state.open?.kind === 'component' && state.open.name === name ? ' open' : ''}`, 'data-component': name, onclick: () => documents.openDocument('component', name) },
    h('span', { class: 'dz-row-name' }, name), h('span', { class: 'dz-row-mark' }, isDirty(state.components.get(name)) ? '●' : ''),
    h('button', { title: 'Rename', onclick: async (ev) => { ev.stopPropagation(); const n = await askText('New name of the component:', name); if (n && n !== name) documents.renameDocument('component', name, n); } }, '✎'),
    h('button', { title: 'Export (with the components it uses)', class: 'dz-export', onclick: (ev) => { ev.stopPropagation(); exportComponent(name); } }, '⇩'),
    h('button', { title: 'Delete', onclick: (ev) => { ev.stopPropagation(); documents.deleteDocument('component', name); } }, '×'));
  const written = new Set([...state.scenes.values()].map((e) => String(e.doc.output).toLowerCase()));
  const fill = () => {
    const q = search.value.trim().toLowerCase();
    const hit = (n) => !q || n.toLowerCase().includes(q);
    const scenes = [...state.scenes.keys()].sort(byName).filter(hit);
    const comps = [...state.components.keys()].sort(byName).filter(hit);
    const layouts = (state.layouts || []).filter((l) => !written.has(l.toLowerCase())).filter(hit);
    clear(list,
      h('div', { class: 'dz-section' }, 'Scenes', h('button', { title: 'New scene', onclick: newSceneDialog }, '+')), scenes.map(sceneRow),
      h('div', { class: 'dz-section' }, 'Components', h('span', {},
        h('button', { title: 'Import components (.lucomponent.json)', class: 'dz-import', onclick: () => importComponents() }, '⇧'),
        h('button', { title: 'New component', onclick: () => documents.newComponent() }, '+'))), comps.map(compRow),
      h('div', { class: 'dz-section' }, 'Layouts to import'),
      layouts.length ? layouts.map((l) => h('div', { class: 'dz-row', onclick: () => documents.importLayout(l) }, l)) : h('p', { class: 'dz-empty' }, 'Every HTML layout of the folder is a scene.'));
    return { scenes, comps, layouts };
  };
  search.addEventListener('input', fill);
  search.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    const r = fill();
    if (r.scenes[0]) documents.openDocument('scene', r.scenes[0]);
    else if (r.comps[0]) documents.openDocument('component', r.comps[0]);
    else if (r.layouts[0]) documents.importLayout(r.layouts[0]);
  });
  const size = h('button', { class: 'dz-frame-size', onclick: askFrameSize }, `${p.width} × ${p.height}`);
  clear(el, h('div', { class: 'dz-project-head' }, h('strong', {}, p.name), size,
    h('span', {}, `${state.scenes.size} scene(s) · ${state.components.size} component(s)`)), search, list,
  h('div', { class: 'dz-project-files' },
    h('button', { class: 'dz-export-project', title: 'The layout folder as one zip file', onclick: () => exportProjectZip().catch((e) => status(e.message, 'error')) }, 'Export project'),
    h('button', { class: 'dz-import-project', title: 'Unpack a project zip into the layout folder', onclick: () => importProjectZip() }, 'Import project')),
  h('label', { class: 'dz-autosave' }, h('input', { type: 'checkbox', checked: !!state.autoSave, onchange: (e) => { state.autoSave = e.target.checked; try { localStorage.setItem('dz-autosave', state.autoSave ? '1' : '0'); } catch { /* */ } } }), 'Save automatically every minute'));
  fill();
}

async function askFrameSize() {
  const w = Number(await askText('Frame width in pixels:', String(state.project.width)));
  if (!(w > 0)) return;
  const hh = Number(await askText('Frame height in pixels:', String(state.project.height)));
  if (!(hh > 0)) return;
  edit(() => { state.project.width = Math.round(w); state.project.height = Math.round(hh); });
  status(`Frame size ${Math.round(w)} × ${Math.round(hh)}`);
}

// The layer tree of the open document.
export function drawObjects() { renderTree(panelElement('objects')); }

// Each side panel draws itself into its element; a panel rebuilt while the
// user types into it would lose the caret, so edits made while typing say
// panel: false.
const RENDERERS = {
  properties: renderProperties, data: renderData, styles: renderStyles, classes: renderClasses, scene: renderScene, try: renderTry, claude: renderAgent,
  assets: (el) => { if (el.isConnected) renderAssets(el); }, problems: renderProblemsPanel,
};
// A panel whose tab is behind another is drawn when it comes to the front:
// redrawing every hidden panel on each change slows the canvas on a large scene.
const stale = new Set();
function drawPanels(keys = Object.keys(RENDERERS)) {
  for (const key of keys) {
    const el = panelElement(key);
    if (!el.isConnected) { stale.add(key); continue; }
    stale.delete(key);
    try { RENDERERS[key](el); } catch (e) { console.error(e); }
  }
}
const drawFront = () => drawPanels([...stale].filter((key) => panelElement(key).isConnected));

export function initPanels() {
  on('change', (d) => { drawProject(); if (d.tree !== false) drawObjects(); if (d.panel !== false) drawPanels(); });
  on('select', () => { drawObjects(); drawPanels(['properties']); });
  initProblemsPanel(panelElement('problems'));
  on('panels', () => { RENDERERS.assets(panelElement('assets')); stale.delete('assets'); drawFront(); });
  drawPanels();
}
