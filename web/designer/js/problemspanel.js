// The Problems tab: the checks of the open document plus the rules of the
// scene as the canvas draws it, and the count on the tab.
import { state, on, select, currentEntry, walkNodes } from './state.js';
import { elementOf, frameSize, hasFrame, readAllDrawn } from './canvasview.js';
import { problemsOf, broadcastRules, renderProblems, LEVELS } from './problems.js';

const COUNT_DELAY_MS = 300;

export function problemsContext(entry = currentEntry()) {
  return {
    kind: state.open?.kind || 'scene', output: entry?.doc.output, files: state.files,
    components: [...state.components.keys()], sources: Object.keys(state.sources || {}), stylesheet: state.stylesheet,
  };
}

// Every problem of the open document, with the drawn rules of an open scene.
export function openProblems() {
  const entry = currentEntry();
  if (!entry) return [];
  const list = problemsOf(entry.doc, problemsContext(entry));
  if (state.open.kind === 'scene' && hasFrame()) {
    const frame = frameSize();
    readAllDrawn(() => walkNodes((n) => {
      const el = elementOf(n.id);
      if (el) list.push(...broadcastRules(n, el, frame));
    }));
  }
  return list.sort((a, b) => LEVELS.indexOf(a.level) - LEVELS.indexOf(b.level));
}

// Errors, warnings and all but the design rules.
export function problemCount(list) {
  const of = (level) => list.filter((p) => p.level === level).length;
  return { errors: of('error'), warnings: of('warning'), all: list.filter((p) => p.level !== 'design').length };
}

let counted = { errors: 0, warnings: 0, all: 0 };
function showCount() {
  const tab = document.querySelector('.dz-tab[data-panel="problems"]');
  if (!tab) return;
  let badge = tab.querySelector('.dz-tab-count');
  if (!counted.all) { badge?.remove(); return; }
  if (!badge) {
    badge = document.createElement('span');
    tab.insertBefore(badge, tab.querySelector('.dz-tab-close'));
  }
  badge.className = `dz-tab-count ${counted.errors ? 'errors' : counted.warnings ? 'warnings' : 'infos'}`;
  badge.textContent = String(counted.all);
  badge.title = `${counted.errors} error(s), ${counted.warnings} warning(s)`;
}

// Drawn only while its tab is in front (its element is in the page).
function draw(panel, list) {
  counted = problemCount(list);
  showCount();
  if (panel.isConnected) renderProblems(panel, list, { select });
}
export function renderProblemsPanel(panel) {
  if (panel.isConnected) draw(panel, openProblems());
}

let timer = null;
export function initProblemsPanel(panel) {
  window.addEventListener('dz:frame-loaded', () => {
    clearTimeout(timer);
    timer = setTimeout(() => draw(panel, openProblems()), COUNT_DELAY_MS);
  });
  on('panels', () => { showCount(); renderProblemsPanel(panel); });
}
