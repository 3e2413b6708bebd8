// Layout editors of Properties: spacing chips, the stack and in-the-stack
// sections, the anchor picker and the Repeat dialog.
import { h } from './dom.js';
import { edit, findNode, state, status } from './state.js';
import { section, field, textInput, styleField, putStyle } from './propfields.js';
import { spacingScale, nearestStep, toPx } from './spacing.js';
import { variableMap } from './css.js';
import { setAnchor, anchorOfSelection } from './arrange.js';
import { frameRect, computedOf } from './canvasview.js';
import { repeatSelection } from './commands.js';

export { putStyle } from './propfields.js';

const isElement = (n) => n && typeof n.tag === 'string';
const isInstance = (n) => n && typeof n.component === 'string';
const setOrDrop = (s, k, v) => { if (v === '' || v === null || v === undefined) delete s[k]; else s[k] = v; };

// Chips of the spacing scale; a click sets var(--space-n). A px value off the
// scale names the nearest step.
export function spacingChips(value, set) {
  const scale = spacingScale(state.stylesheet.text || '');
  const box = h('span', { class: 'dz-space-chips' });
  if (!scale) return box;
  const v = String(value ?? '').trim();
  for (const s of scale.steps) {
    const short = s.name.replace(/^--space-/, '');
    box.append(h('button', {
      class: `dz-chip${v === `var(${s.name})` ? ' on' : ''}`, title: `${s.name}: ${s.px}px`,
      onclick: (e) => { e.preventDefault(); set(`var(${s.name})`); },
    }, short));
  }
  const px = /^-?\d+(\.\d+)?px$/.test(v) ? toPx(v, variableMap(state.stylesheet.text || '')) : NaN;
  if (!Number.isNaN(px)) {
    const near = nearestStep(scale, px);
    if (near && near.px !== px) box.append(h('span', { class: 'dz-hint dz-space-near' }, `off the scale: nearest ${near.name} (${near.px}px)`));
  }
  return box;
}

function spacingField(node, prop, computed, label = prop) {
  const own = node.style?.[prop] ?? '';
  const input = textInput(own, (v) => putStyle(node.id, (s) => setOrDrop(s, prop, v.trim()), { merge: `${node.id}:${prop}`, typing: true }),
    { placeholder: computed?.getPropertyValue?.(prop) || '' });
  const chips = spacingChips(own, (v) => putStyle(node.id, (s) => { s[prop] = v; }));
  return field(label, h('span', { class: 'dz-spacing' }, input, chips), { own: own !== '' });
}

export function spacingSection(node, computed) {
  const sec = section('Spacing');
  sec.body.append(spacingField(node, 'padding', computed), spacingField(node, 'margin', computed));
  return sec;
}

const choice = (options, value, onChange) => {
  const s = h('select', { onchange: () => onChange(s.value) });
  for (const [v, t] of options) s.append(new Option(t, v, false, v === (value ?? '')));
  return s;
};
const buttons = (options, value, onPick) => h('span', { class: 'dz-seg' }, options.map(([v, t, title]) => h('button', {
  class: v === value ? 'on' : null, title: title || null, 'data-value': v, onclick: (e) => { e.preventDefault(); onPick(v); },
}, t)));

const isRow = (style, computed) => !String(style?.['flex-direction'] || computed?.flexDirection || 'row').startsWith('column');

// A flex box: direction, wrap, gap, padding, alignment and spread.
export function stackSection(node, computed) {
  const sec = section('Stack', { hint: 'The elements inside are placed one after the other.' });
  const s = node.style || {};
  const row = isRow(s, computed);
  const set = (k, v) => putStyle(node.id, (st) => setOrDrop(st, k, v));
  sec.body.append(
    field('Direction', buttons([['row', '→ Row', 'side by side'], ['column', '↓ Column', 'one below the other']], row ? 'row' : 'column',
      (v) => set('flex-direction', v === 'row' ? null : 'column')), { own: 'flex-direction' in s }),
    field('Wrap', choice([['', 'no'], ['wrap', 'wrap']], s['flex-wrap'] || '', (v) => set('flex-wrap', v)), { own: 'flex-wrap' in s }),
    spacingField(node, 'gap', computed),
    spacingField(node, 'padding', computed),
    field('Align', choice([['', '(default)'], ['flex-start', 'start'], ['center', 'center'], ['flex-end', 'end'], ['stretch', 'stretch'], ['baseline', 'baseline']],
      s['align-items'] || '', (v) => set('align-items', v)), { own: 'align-items' in s, hint: row ? 'across the row' : 'across the column' }),
    field('Spread', buttons([['', 'Packed'], ['space-between', 'Spread']], s['justify-content'] === 'space-between' ? 'space-between' : '',
      (v) => set('justify-content', v)), { own: 'justify-content' in s }),
  );
  return sec;
}

// How an element of a flex parent sizes along and across the stack.
export function inStackSection(node, parent, computed, parentComputed = parent ? computedOf(parent.id) : null) {
  const sec = section('In the stack');
  const pcs = parentComputed;
  const row = isRow(parent?.style, pcs);
  const along = row ? 'width' : 'height';
  const across = row ? 'height' : 'width';
  const s = node.style || {};
  const alongMode = s.flex === '1 1 0' ? 'fill' : s.flex === 'none' && s[along] ? 'fixed' : s.flex === 'none' ? 'hug' : '';
  const acrossMode = s['align-self'] === 'stretch' ? 'fill' : s[across] ? 'fixed' : s['align-self'] ? 'hug' : '';
  const size = (dim) => {
    const r = frameRect(node.id);
    const v = r ? Math.round(dim === 'width' ? r.width : r.height) : 0;
    return v > 0 ? `${v}px` : '100px';
  };
  const setAlong = (mode) => putStyle(node.id, (st) => {
    const min = `min-${along}`;
    if (mode === 'fill') { st.flex = '1 1 0'; st[min] = '0'; delete st[along]; return; }
    if (st[min] === '0') delete st[min];
    if (mode === 'fixed') { st[along] = st[along] || size(along); st.flex = 'none'; return; }
    delete st[along];
    st.flex = 'none';
  });
  const setAcross = (mode) => putStyle(node.id, (st) => {
    if (mode === 'fill') { st['align-self'] = 'stretch'; delete st[across]; return; }
    if (mode === 'fixed') { st[across] = st[across] || size(across); delete st['align-self']; return; }
    delete st[across];
    const stretches = /^(normal|stretch)$/.test(pcs?.alignItems || parent?.style?.['align-items'] || 'normal');
    if (stretches) st['align-self'] = 'flex-start'; else delete st['align-self'];
  });
  sec.body.append(
    field(row ? 'Width (along)' : 'Height (along)', buttons([['hug', 'Hug'], ['fill', 'Fill'], ['fixed', 'Fixed']], alongMode, setAlong),
      { own: !!alongMode, hint: 'Hug: its content; Fill: the room that is left; Fixed: its size' }),
    field(row ? 'Height (across)' : 'Width (across)', buttons([['fill', 'Fill'], ['fixed', 'Fixed'], ['hug', 'Hug']], acrossMode, setAcross),
      { own: !!acrossMode, hint: acrossMode === 'hug' ? 'Its least and most size: Position & size (min-width, max-width…).' : 'Fill: the stack\'s size; Fixed: its size' }),
  );
  if (computed) sec.body.append(h('p', { class: 'dz-hint' }, `Now ${Math.round(parseFloat(computed.width) || 0)} × ${Math.round(parseFloat(computed.height) || 0)} px`));
  return sec;
}

const H_SIDES = ['left', 'center', 'right'];
const V_SIDES = ['top', 'center', 'bottom'];
// The anchor picker of a freely placed element: 3 × 3 and "both" per axis.
export function anchorField(node) {
  void node;
  const now = anchorOfSelection() || { h: 'left', v: 'top' };
  const grid = h('span', { class: 'dz-anchor' });
  for (const v of V_SIDES) {
    for (const hs of H_SIDES) {
      grid.append(h('button', {
        class: `dz-anchor-cell${now.h === hs && now.v === v ? ' on' : ''}`, title: `${v} ${hs}`, 'data-anchor': `${hs} ${v}`,
        onclick: (e) => { e.preventDefault(); setAnchor(hs, v); },
      }, '·'));
    }
  }
  const both = h('span', { class: 'dz-anchor-both' },
    h('button', { class: now.h === 'both' ? 'on' : null, title: 'left and right: stretches with its parent', onclick: (e) => { e.preventDefault(); setAnchor('both', null); } }, '↔ both'),
    h('button', { class: now.v === 'both' ? 'on' : null, title: 'top and bottom: stretches with its parent', onclick: (e) => { e.preventDefault(); setAnchor(null, 'both'); } }, '↕ both'));
  return field('Anchored', h('span', {}, grid, both), { hint: 'the sides it keeps its distance to when its parent changes size' });
}

// The gap typed into Repeat: px or a variable of the spacing scale; null otherwise.
export function repeatGap(text) {
  const t = String(text ?? '').trim();
  if (/^\d+(\.\d+)?(px)?$/.test(t)) return `${parseFloat(t)}px`;
  if (/^var\(--space-[\w-]+\)$/.test(t)) return t;
  return null;
}

// Repeat…: copies of the selected element as rows, columns or a grid.
export function repeatDialog() {
  const node = findNode(state.selection.main)?.node;
  if (!node) { status('Select an element to repeat it'); return null; }
  const d = h('dialog', { class: 'dz-repeat' });
  const count = h('input', { type: 'number', min: '2', value: '3', class: 'dz-repeat-count' });
  const as = choice([['rows', 'rows one below the other'], ['columns', 'columns side by side'], ['grid', 'a grid filled row by row']], 'rows', () => { cols.parentElement.hidden = as.value !== 'grid'; });
  const cols = h('input', { type: 'number', min: '1', value: '2', class: 'dz-repeat-columns' });
  const gap = h('input', { type: 'text', value: '16px', class: 'dz-repeat-gap' });
  const component = h('input', { type: 'checkbox' });
  const numbered = h('input', { type: 'checkbox', checked: true });
  const error = h('p', { class: 'dz-error', hidden: true });
  const colsField = field('Columns', cols, { hint: 'the first row fills first, then the second...' });
  colsField.hidden = true;
  const ok = h('button', {
    class: 'primary',
    onclick: async (e) => {
      e.preventDefault();
      const g = repeatGap(gap.value);
      if (!g) { error.textContent = 'The gap: px or a variable of the spacing scale'; error.hidden = false; return; }
      d.close();
      d.remove();
      await repeatSelection({
        count: Number(count.value), row: as.value === 'columns', gap: g, component: component.checked,
        columns: as.value === 'grid' ? Math.max(1, Number(cols.value) || 1) : 1, numbered: numbered.checked,
      });
    },
  }, 'Repeat');
  d.append(h('h3', {}, `Repeat ${node.name || node.component || node.tag}`),
    field('How many', count, { hint: 'in all, with this one' }), field('As', as), colsField, field('Gap', gap),
    field('As one component', component), field('Numbered names', numbered), error,
    h('div', { class: 'dz-dialog-buttons' }, ok, h('button', { onclick: (e) => { e.preventDefault(); d.close(); d.remove(); } }, 'Cancel')));
  document.body.append(d);
  d.showModal();
  return d;
}

// ------------------------------------------------------------ grids

function splitColumns(value) {
  const out = [];
  let depth = 0; let cur = '';
  for (const ch of String(value || '').trim()) {
    if (ch === '(') depth++;
    if (ch === ')') depth--;
    if (/\s/.test(ch) && !depth) { if (cur) out.push(cur); cur = ''; } else cur += ch;
  }
  if (cur) out.push(cur);
  return out;
}
const columnWidth = (v) => (/^\d+(\.\d+)?$/.test(v.trim()) ? `${v.trim()}px` : v.trim());

// One row per column of a grid: its width, the alignment in it and ×.
export function columnsSection(node, computed) {
  const sec = section('Columns');
  const s = node.style || {};
  const cols = splitColumns(s['grid-template-columns'] || '');
  const write = (list) => putStyle(node.id, (st) => { if (list.length) st['grid-template-columns'] = list.join(' '); else delete st['grid-template-columns']; });
  const kids = (node.children || []).filter((c) => isElement(c) || isInstance(c));
  cols.forEach((c, i) => {
    const w = textInput(c, (v) => { const l = [...cols]; l[i] = columnWidth(v) || '1fr'; write(l); }, { commit: true, cls: 'dz-col-width' });
    const kid = kids[i];
    const al = h('select', {
      onchange: () => kid && edit(() => {
        const k = findNode(kid.id).node;
        k.style = { ...(k.style || {}) };
        if (al.value) k.style['text-align'] = al.value; else delete k.style['text-align'];
      }),
    }, ['', 'left', 'center', 'right'].map((a) => new Option(a || '(align)', a, false, (kid?.style?.['text-align'] || '') === a)));
    sec.body.append(field(`Column ${i + 1}`, h('span', { class: 'dz-style-row' }, w, al,
      h('button', { title: 'Remove the column', onclick: (e) => { e.preventDefault(); write(cols.filter((_, j) => j !== i)); } }, '×')), { own: true, hint: 'px, fr, auto, minmax(…)' }));
  });
  sec.body.append(h('button', { class: 'dz-add-column', onclick: (e) => { e.preventDefault(); write([...cols, '1fr']); } }, '+ Column'));
  if (cols.length && kids.length > cols.length && s['grid-auto-flow'] !== 'column') {
    sec.body.append(h('p', { class: 'dz-hint' }, `${kids.length} elements in ${cols.length} columns: they go on in further rows.`));
  }
  void computed;
  return sec;
}

export function gridSection(node, computed, sheet) {
  const sec = section('Grid');
  const s = node.style || {};
  const byColumn = s['grid-auto-flow'] === 'column';
  const cols = Math.max(1, splitColumns(s['grid-template-columns']).length);
  const kids = (node.children || []).filter((c) => isElement(c) || isInstance(c)).length;
  const list = findNode(node.id)?.parent;
  const visible = Number(list?.attrs?.['items-visible']) || 0;
  const perColumn = Math.max(1, Math.ceil((visible || kids || 1) / cols));
  const fill = h('select', {
    onchange: () => putStyle(node.id, (st) => {
      if (fill.value === 'column') { st['grid-auto-flow'] = 'column'; st['grid-template-rows'] = `repeat(${perColumn}, auto)`; } else { delete st['grid-auto-flow']; }
    }),
  }, new Option('row by row', 'row', false, !byColumn), new Option('column by column', 'column', false, byColumn));
  sec.body.append(field('Fill', fill, { own: 'grid-auto-flow' in s }));
  if (byColumn) {
    const n = /^repeat\((\d+)/.exec(s['grid-template-rows'] || '')?.[1] || String(perColumn);
    sec.body.append(field('Rows per column', textInput(n, (v) => { if (Number(v) > 0) putStyle(node.id, (st) => { st['grid-template-rows'] = `repeat(${Math.floor(Number(v))}, auto)`; }); }, { commit: true })));
  }
  sec.body.append(styleField(node, 'grid-template-rows', computed, sheet, { label: 'Rows' }),
    styleField(node, 'column-gap', computed, sheet, { label: 'Column gap' }), styleField(node, 'row-gap', computed, sheet, { label: 'Row gap' }));
  return sec;
}
