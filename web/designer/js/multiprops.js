// Properties of several selected elements: a field shows what all of them
// have, "(mixed)" when they differ; a change sets it on all in one undo step.
import { h } from './dom.js';
import { edit, findNode, selectionIds, select, status } from './state.js';
import { STYLE_GROUPS } from './catalog.js';
import { PRESETS } from './animations.js';
import { groupSelection, makeStack } from './arrange.js';
import { removeSelection } from './commands.js';
import { section, field, textInput, searchablePanel, alignSection } from './propfields.js';

export const MIXED = '(mixed)';

// The common value of a getter over the nodes: {value, mixed}.
export function common(nodes, get) {
  const values = nodes.map((n) => get(n) ?? '');
  const mixed = values.some((v) => v !== values[0]);
  return { value: mixed ? '' : values[0], mixed };
}

// Sets the same change on every selected node in one undo step; while typing
// the steps merge and the panel is not rebuilt.
function onAll(ids, fn, { merge, typing = false } = {}) {
  return edit(() => {
    for (const id of ids) { const n = findNode(id)?.node; if (n) fn(n); }
  }, { merge: merge ? `multi:${ids.join(',')}:${merge}` : undefined, panel: !typing });
}

function multiStyleField(ids, nodes, prop, options) {
  const { value, mixed } = common(nodes, (n) => n.style?.[prop]);
  const put = (v, typing) => onAll(ids, (n) => {
    n.style = { ...(n.style || {}) };
    if (v === '') delete n.style[prop]; else n.style[prop] = v;
  }, { merge: prop, typing });
  let control;
  if (Array.isArray(options)) {
    control = h('select', { onchange: () => { if (control.value !== '\u0000') put(control.value, false); } });
    if (mixed) control.append(new Option(MIXED, '\u0000', false, true));
    for (const o of options) control.append(new Option(o || '(as its style)', o, false, !mixed && o === value));
  } else {
    control = textInput(value, (v) => put(v.trim(), true), { placeholder: mixed ? MIXED : '', cls: 'dz-style-input' });
    control.dataset.prop = prop;
  }
  const f = field(prop, control, { own: !!value || mixed });
  f.dataset.prop = prop;
  f.classList.toggle('dz-mixed', mixed);
  return f;
}

export function renderMulti(panel) {
  const ids = selectionIds().filter((id) => findNode(id));
  const nodes = ids.map((id) => findNode(id).node);
  const body = searchablePanel(panel);
  const label = (n) => n.name || n.component || n.tag || 'text';
  body.append(alignSection(ids.length));
  const head = section(`${ids.length} elements`, { hint: 'A field shows what all of them have; "mixed" when they differ. A change sets it on all of them.' });
  const b = (text, fn) => h('button', { onclick: (e) => { e.preventDefault(); fn(); } }, text);
  head.body.append(
    h('div', { class: 'dz-seg' }, b('Group in a new panel', () => groupSelection({ panel: true })), b('Group', () => groupSelection()),
      b('Make stack', () => makeStack()), b(`Delete ${ids.length}`, () => removeSelection())),
    h('div', { class: 'dz-chips' }, nodes.map((n) => h('button', { class: 'dz-chip', 'data-id': n.id, onclick: () => select(n.id) }, label(n)))));
  body.append(head);

  const elements = nodes.filter((n) => typeof n.tag === 'string' || typeof n.component === 'string');
  const shared = (elements[0]?.classes || []).filter((c) => elements.every((n) => (n.classes || []).includes(c)));
  const cls = section('Classes');
  cls.body.append(field('Classes', h('span', {},
    shared.map((c) => h('span', { class: 'dz-chip dz-class' }, `.${c}`, h('button', { onclick: (e) => { e.preventDefault(); onAll(ids, (n) => { n.classes = (n.classes || []).filter((x) => x !== c); }); } }, '×'))),
    textInput('', (v) => addToAll(ids, v), { placeholder: '+ class', commit: true })), { own: shared.length > 0 }));
  body.append(cls);

  const size = section('Size');
  size.body.append(multiStyleField(ids, elements, 'width'), multiStyleField(ids, elements, 'height'));
  body.append(size);
  for (const g of STYLE_GROUPS) {
    if (g.when) continue;
    const sec = section(g.label);
    for (const [p, kind] of g.props) sec.body.append(multiStyleField(ids, elements, p, Array.isArray(kind) ? kind : undefined));
    body.append(sec);
  }
  const anim = section('Animation');
  for (const [kind, text] of [['in', 'In'], ['out', 'Out']]) {
    const { value, mixed } = common(elements, (n) => n.attrs?.[`data-${kind}`]);
    const pick = h('select', {
      onchange: () => {
        if (pick.value === '\u0000') return;
        onAll(ids, (n) => {
          n.attrs = { ...(n.attrs || {}) };
          if (pick.value) n.attrs[`data-${kind}`] = pick.value; else delete n.attrs[`data-${kind}`];
        });
      },
    }, mixed ? new Option(MIXED, '\u0000', false, true) : null, new Option('(none)', '', false, !mixed && !value),
    Object.entries(PRESETS).map(([k, p]) => new Option(p.label, k, false, !mixed && k === value)));
    anim.body.append(field(text, pick, { own: !!value || mixed }));
  }
  body.append(anim);
}

function addToAll(ids, typed) {
  const c = String(typed ?? '').trim().replace(/^\./, '');
  if (!/^[A-Za-z_-][\w-]*$/.test(c)) { if (c) status(`${c} is no class name`, 'error'); return; }
  onAll(ids, (n) => { if (!(n.classes || []).includes(c)) n.classes = [...(n.classes || []), c]; });
}
