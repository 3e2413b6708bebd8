// Editing the rundown's tree: new inserts and groups, copies, deleting, moving,
// the item and node clipboards, import and export of the document.
import { askYes, askText } from '../designer/js/dialog.js';
import * as P from './packets.js';
import { S, el, toast, confirmToast, find, targetGroup, view } from './state.js';
import { edit, title } from './editing.js';

const render = () => view.render();
const select = (id) => view.select(id);

export function addInsert(template = null) {
  const insert = P.newInsert(template ? { set: template.set || '', nodes: structuredClone(template.nodes || []) } : {});
  edit(() => { targetGroup().children.push(insert); });
  select(insert.id);
  return insert;
}
export function addGroup() {
  const group = P.newGroup();
  edit(() => { targetGroup().children.push(group); });
  select(group.id);
  return group;
}

function renew(item) {
  item.id = P.uuid();
  if (item.type === 'group') item.children.forEach(renew);
  else { item.preview = 0; item.shown = false; }
  return item;
}
export function duplicate(id) {
  const w = find(id);
  if (!w || !w.parent) return null;
  const copy = renew(structuredClone(w.item));
  copy.name = `${w.item.name} - Copy`;
  edit(() => { w.parent.children.splice(w.parent.children.indexOf(w.item) + 1, 0, copy); });
  select(copy.id);
  return copy;
}
export async function remove(id) {
  const w = find(id);
  if (!w || !w.parent) return false;
  if (!(await askYes(`Delete ${w.item.name}?`, 'Delete'))) return false;
  edit(() => { w.parent.children.splice(w.parent.children.indexOf(w.item), 1); });
  if (S.selected === id) S.selected = null;
  render();
  return true;
}
// where: 'before', 'after' or 'into'.
export function move(id, targetId, where) {
  const w = find(id);
  const t = find(targetId);
  if (!w || !t || !w.parent || id === targetId) return false;
  for (const x of P.walk(w.item.type === 'group' ? w.item : { children: [] })) if (x.item.id === targetId) return false;
  if (where === 'into' && t.item.type !== 'group') return false;
  if (where !== 'into' && !t.parent) return false;
  edit(() => {
    w.parent.children.splice(w.parent.children.indexOf(w.item), 1);
    if (where === 'into') t.item.children.push(w.item);
    else t.parent.children.splice(t.parent.children.indexOf(t.item) + (where === 'after' ? 1 : 0), 0, w.item);
  });
  return true;
}

let clipboardItem = null;
async function copyItem(id) {
  const w = find(id);
  if (!w) return;
  clipboardItem = JSON.stringify(w.item);
  confirmToast('Copied');
}
function pasteItem() {
  if (!clipboardItem) return;
  const item = renew(JSON.parse(clipboardItem));
  edit(() => { targetGroup().children.push(item); });
  select(item.id);
}

// The node clipboard: the Clipboard API where there is one, else a text field.
export async function copyNodes(insert) {
  const text = P.nodesToClipboard(insert.nodes);
  try {
    if (!navigator.clipboard) throw new Error('no clipboard');
    await navigator.clipboard.writeText(text);
    confirmToast('Nodes copied');
  } catch {
    await askText('Copy the nodes from here', text);
  }
  return text;
}
export async function pasteNodes(insert) {
  let text = null;
  try {
    if (!navigator.clipboard) throw new Error('no clipboard');
    text = await navigator.clipboard.readText();
  } catch {
    text = await askText('Paste the nodes here', '');
  }
  const nodes = text == null ? null : P.nodesFromClipboard(text);
  if (!nodes) return 0;
  edit(() => { insert.nodes.push(...nodes); });
  return nodes.length;
}

export async function importText(text) {
  let doc;
  try { doc = P.parseDocument(text); } catch (e) { toast(`Not imported: ${e.message}`); return false; }
  if (!(await askYes(`Replace the rundown with ${doc.name}?`, 'Replace'))) return false;
  edit(() => { S.doc = doc; });
  S.selected = null;
  title();
  render();
  return true;
}
function exportFile() {
  const a = el('a', { href: URL.createObjectURL(new Blob([P.documentText(S.doc)], { type: 'application/json' })), download: P.exportName(S.doc) });
  document.body.append(a);
  a.click();
  setTimeout(() => { URL.revokeObjectURL(a.href); a.remove(); }, 1000);
}

export { copyItem, pasteItem, exportFile };
