// The Variables tab: the shared stylesheet's resources, its spacing scale and
// the project's grid, and the themes.
import { state } from './state.js';
import { h, clear } from './dom.js';
import { resourcesSection, spacingSection, themesSection } from './resourceui.js';

export function renderStyles(panel) {
  if (!state.project) { clear(panel, h('p', { class: 'dz-empty' }, 'Loading…')); return; }
  const folded = new Map([...panel.querySelectorAll(':scope > details.dz-sec')].map((d) => [d.dataset.title, d.open]));
  const secs = [resourcesSection(), spacingSection(), themesSection()];
  for (const s of secs) if (folded.has(s.dataset.title)) s.open = folded.get(s.dataset.title);
  clear(panel, h('p', { class: 'dz-hint' }, `Variables of ${state.stylesheet.path}, shared by all scenes: drag one onto a property (Properties) or onto a property of a class (Classes).`), secs);
}
