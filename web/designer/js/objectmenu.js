// The right-click menu of the selection, on the canvas and in the layer tree.
import { state, selectionIds, findNode, currentDoc, edit, status } from './state.js';
import { h } from './dom.js';
import { askText } from './dialog.js';
import { duplicateSelection, removeSelection, wrapSelection, makeComponent, isContainer } from './commands.js';
import { groupSelection, ungroupSelection, makeStack } from './arrange.js';
import { repeatDialog } from './layoutui.js';

let menu = null;
export function closeObjectMenu() { menu?.remove(); menu = null; }

function setFlag(flag) {
  const ids = selectionIds();
  const on = !ids.every((id) => findNode(id)?.node.dz?.[flag]);
  edit(() => {
    for (const id of ids) {
      const n = findNode(id)?.node;
      if (!n) continue;
      n.dz = { ...(n.dz || {}), [flag]: on };
      if (!on) delete n.dz[flag];
      if (!Object.keys(n.dz).length) delete n.dz;
    }
  }, { tree: true });
}

// Make component… of the selected element, its name asked first.
export async function askMakeComponent() {
  const node = findNode(state.selection.main)?.node;
  if (!node?.tag) { status('Select an element to make a component of it', 'error'); return null; }
  const n = await askText('Name of the component (a reusable part of the project):', node.name || 'Part');
  return n ? makeComponent(n) : null;
}

export function objectMenuItems(hooks = {}) {
  const ids = selectionIds().filter((id) => findNode(id));
  if (!ids.length) return [];
  const one = ids.length === 1 ? findNode(ids[0]).node : null;
  const root = state.open?.kind === 'component' ? currentDoc()?.root?.id : null;
  const hasRoot = ids.includes(root);
  const kids = one ? (one.children || []).filter((c) => c.tag || c.component) : [];
  const items = [
    { label: 'Group in a new panel', run: () => groupSelection({ panel: true }), disabled: hasRoot },
    ids.length > 1 && { label: 'Group', run: () => groupSelection(), disabled: hasRoot },
    one && kids.length && one.tag !== 'lu-items' && one.tag !== 'template' && { label: 'Ungroup', run: ungroupSelection, disabled: hasRoot },
    (ids.length > 1 || kids.length > 0) && { label: 'Make stack', run: makeStack },
    { label: 'Wrap in box', run: () => wrapSelection(false), disabled: hasRoot },
    { label: 'Repeat…', run: () => repeatDialog(), disabled: hasRoot },
    one && { label: 'Duplicate', run: duplicateSelection, disabled: hasRoot },
    { label: 'Copy', run: () => hooks.copy?.(), disabled: !hooks.copy },
    { label: 'Paste', run: () => hooks.paste?.(), disabled: !hooks.paste },
    one && one.tag && { label: 'Make component…', run: askMakeComponent },
    { label: ids.every((id) => findNode(id).node.dz?.hidden) ? 'Unhide' : 'Hide', run: () => setFlag('hidden') },
    { label: ids.every((id) => findNode(id).node.dz?.locked) ? 'Unlock' : 'Lock', run: () => setFlag('locked') },
    { label: ids.length > 1 ? `Delete ${ids.length}` : 'Delete', run: removeSelection, disabled: hasRoot },
  ];
  return items.filter(Boolean);
}

export function objectMenu(x, y, hooks) {
  closeObjectMenu();
  const items = objectMenuItems(hooks);
  if (!items.length) return;
  menu = h('div', { class: 'dz-menu dz-object-menu' }, items.map((it) => h('div', {
    class: `dz-menu-item${it.disabled ? ' disabled' : ''}`,
    onclick: () => { if (it.disabled) return; closeObjectMenu(); it.run(); },
  }, it.label)));
  Object.assign(menu.style, { left: `${x}px`, top: `${y}px` });
  document.body.append(menu);
  const outside = (e) => { if (menu && !menu.contains(e.target)) { closeObjectMenu(); document.removeEventListener('pointerdown', outside, true); } };
  document.addEventListener('pointerdown', outside, true);
}

export { isContainer };
