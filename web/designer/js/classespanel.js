// A side panel of the designer.
import { h, clear } from './dom.js';

export function renderClasses(panel) {
  if (!panel.childNodes.length) clear(panel, h('p', { class: 'dz-empty' }, ''));
}
