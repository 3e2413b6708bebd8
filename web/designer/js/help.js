// The first-start tips and the shortcut list.
import { h } from './dom.js';

const TIPS_KEY = 'dz-tips-seen';
export const TIPS = [
  ['Scenes are layouts', 'Each scene is saved as an HTML layout of the channel\'s folder: publishing writes it, the channel shows it.'],
  ['Shared look', 'Colours, fonts and sizes live in the shared stylesheet: change a variable and every scene follows.'],
  ['Data', 'Drag a field from Data onto the canvas to bind it; the canvas shows the sample data or the channel\'s live data.'],
  ['Reusable parts', 'Make a component of an element and place it many times; a change to the component shows in all of them.'],
  ['Pictures and fonts', 'Drop pictures and fonts into Assets: they are copied into the layout folder next to the scenes.'],
  ['Try it on the channel', 'The Try panel plays the scene on the channel and sends it what its clients send.'],
];

export const SHORTCUTS = [
  ['Ctrl+S', 'Save'], ['Ctrl+Shift+S', 'Publish'], ['Ctrl+P', 'Command palette'], ['Ctrl+F', 'Search the panel under the mouse'],
  ['Ctrl+Shift+F', 'Search the project'], ['Ctrl+Z / Ctrl+Shift+Z', 'Undo / redo'], ['Ctrl+Y', 'Redo'], ['Ctrl+D', 'Duplicate'],
  ['Ctrl+C / Ctrl+V', 'Copy / paste'], ['Delete, Backspace', 'Remove the selection'], ['Esc', 'End a held frame, else select nothing'],
  ['Arrows', 'Move by the grid unit (Shift: 4 units); Ctrl or grid off: 1 px (Shift: 10 px)'], ['Alt+arrows', 'Order among the siblings'],
  ['Click', 'Select'], ['Shift/Ctrl+click', 'Add to or take from the selection'], ['Alt+click', 'Select the parent'], ['Double click', 'Edit the text'],
  ['Drag', 'Move (snaps within 6 px; Alt: free)'], ['Alt (hold)', 'Distances to the element under the mouse'],
  ['Ctrl+wheel', 'Zoom about the mouse'], ['Ctrl++ / Ctrl+− / Ctrl+0', 'Zoom in / out / fit'], ['Space+drag, middle button', 'Pan'],
  ['Shift+wheel on a field', 'Step the number at the cursor'], ['?', 'This list'],
];

export function shortcutTable() {
  return h('table', { class: 'dz-shortcuts' }, SHORTCUTS.map(([k, v]) => h('tr', {}, h('th', {}, k), h('td', {}, v))));
}

export function showShortcuts() {
  const d = h('dialog', { class: 'dz-ask dz-help' }, h('h3', {}, 'Keyboard and mouse'), shortcutTable(),
    h('div', { class: 'dz-ask-buttons' }, h('button', { class: 'dz-ask-ok', onclick: () => { d.close(); d.remove(); } }, 'Close')));
  d.addEventListener('close', () => d.remove());
  document.body.append(d);
  d.showModal();
}

export const tipsOff = () => { try { return localStorage.getItem(TIPS_KEY) === '1'; } catch { return true; } };

export function showTips(force = false) {
  if (!force && tipsOff()) return;
  let i = 0;
  const title = h('h3');
  const text = h('p');
  const draw = () => { title.textContent = TIPS[i][0]; text.textContent = TIPS[i][1]; };
  const d = h('dialog', { class: 'dz-ask dz-tips' }, title, text, h('div', { class: 'dz-ask-buttons' },
    h('button', { onclick: () => { i = (i + TIPS.length - 1) % TIPS.length; draw(); } }, '‹'),
    h('button', { onclick: () => { i = (i + 1) % TIPS.length; draw(); } }, '›'),
    h('button', { class: 'dz-tips-off', onclick: () => { try { localStorage.setItem(TIPS_KEY, '1'); } catch { /* */ } d.close(); } }, "Don't show this again"),
    h('button', { class: 'dz-ask-ok', onclick: () => d.close() }, 'Close')));
  d.addEventListener('close', () => d.remove());
  draw();
  document.body.append(d);
  d.showModal();
}
