// The sections of the Variables tab: the stylesheet's resources by kind, the
// spacing scale with the project's grid and columns, and the themes.
import { state, edit, status } from './state.js';
import { h } from './dom.js';
import { section, field, textInput } from './properties.js';
import { askText, askYes } from './dialog.js';
import { variableMap, setVariable, removeVariable } from './css.js';
import {
  KINDS, listResources, listThemes, addTheme, removeTheme, setThemeValue, isThemeName, canBeSmooth, setSmooth,
  updateSmoothInitial, suggestName, usesIn,
} from './resources.js';
import { spacingScale, makeScale, setUnit, suggestUnit, SPACING_PROPS, toPx } from './spacing.js';
import { renameResource, resourceName, exportTheme, importThemeData } from './transfer.js';
import { scheduleRender } from './canvasview.js';

export const RESOURCE_TYPE = 'application/x-dz-resource';
const DEFAULTS = { color: '#ffffff', size: '16px', number: '1', font: 'sans-serif', image: 'url("images/logo.png")', text: '"Text"', other: 'initial' };

// A value that stays one declaration of the stylesheet.
export const isDeclarationValue = (v) => String(v ?? '').trim() !== '' && !/[;{}<]/.test(String(v));

// A colour as #rrggbb for a colour well; what the browser makes of it.
export function toHex(value) {
  const probe = h('span', { style: { color: value } });
  document.body.append(probe);
  const m = /rgba?\((\d+),\s*(\d+),\s*(\d+)/.exec(getComputedStyle(probe).color);
  probe.remove();
  return m ? `#${[m[1], m[2], m[3]].map((x) => Number(x).toString(16).padStart(2, '0')).join('')}` : '#000000';
}

const setSheet = (fn, opts) => edit(() => { state.stylesheet.text = fn(state.stylesheet.text); }, opts);

// An element that can be dragged onto a property field as var(--name).
export function withResource(el, name) {
  el.draggable = true;
  el.dataset.resource = name;
  el.addEventListener('dragstart', (e) => {
    e.dataTransfer.setData(RESOURCE_TYPE, name);
    e.dataTransfer.setData('text/plain', `var(${name})`);
  });
  return el;
}

// Everything of the project that may use a resource.
function projectUse() {
  const css = [];
  const styles = [];
  const attrs = [];
  const walk = (list) => {
    for (const n of list || []) {
      if (!n || typeof n !== 'object') continue;
      if (n.style) styles.push(...Object.values(n.style).map(String));
      for (const o of Object.values(n.overrides || {})) if (o?.style) styles.push(...Object.values(o.style).map(String));
      if (n.attrs) attrs.push(n.attrs);
      walk(n.children);
    }
  };
  for (const e of state.scenes.values()) { css.push(e.doc.css || ''); walk(e.doc.body); }
  for (const e of state.components.values()) { css.push(e.doc.css || ''); walk(e.doc.root ? [e.doc.root] : []); }
  return { stylesheet: state.stylesheet.text, css, styles, attrs };
}

function removeResource(r, uses) {
  return async () => {
    if (uses > 0 && !(await askYes(`--${r.name.slice(2)} is used ${uses}×. Remove it anyway (they get their fallback)?`))) return;
    setSheet((t) => removeVariable(r.smooth ? setSmooth(t, r, 0) : t, r.name));
    status(`${r.name} removed`);
  };
}

function setValue(r, value) {
  if (!isDeclarationValue(value)) { status(`${value.trim() ? `${value} is not taken` : 'An empty value is not taken'}: a value holds no ";", "{", "}" or "<"`, 'error'); return false; }
  setSheet((t) => updateSmoothInitial(setVariable(t, r.name, value.trim()), { ...r, value: value.trim() }));
  return true;
}

function resourceRow(r, use) {
  const uses = usesIn(use, r.name);
  const name = withResource(h('span', {
    class: 'dz-res-name', title: 'Rename it everywhere',
    onclick: async () => {
      const typed = await askText(`New name of ${r.name} (everywhere it is used):`, r.name);
      if (typed !== null) renameResource(r.name, typed);
    },
  }, r.name), r.name);
  const value = textInput(r.value, (v) => { if (!setValue(r, v)) value.value = r.value; }, { commit: true, cls: 'dz-res-value' });
  const well = r.kind === 'color' && !/var\(/i.test(r.value)
    ? h('input', { type: 'color', value: toHex(r.value), title: 'Pick a colour', onchange: (e) => setValue(r, e.target.value) }) : null;
  const smooth = canBeSmooth(r) ? h('input', {
    type: 'number', min: '0', step: '0.1', class: 'dz-res-smooth', title: 'Smooth change on air, in seconds (0: at once)', value: String(r.smooth || 0),
    onchange: (e) => {
      const s = Math.max(0, Number(e.target.value) || 0);
      try { setSheet((t) => setSmooth(t, r, s)); } catch (err) { status(err.message, 'error'); }
    },
  }) : null;
  const usesText = `used ${uses.count} times${uses.data ? `, set from data ${uses.data} times` : ''}`;
  return h('div', { class: 'dz-res-row', 'data-resource': r.name },
    name, well, value, smooth, h('span', { class: 'dz-res-uses' }, usesText),
    h('button', { title: 'Remove', onclick: removeResource(r, uses.count + uses.data) }, '×'));
}

export function resourcesSection() {
  const sec = section('Variables');
  const list = listResources(state.stylesheet.text);
  const use = projectUse();
  const taken = new Set(list.map((r) => r.name));
  for (const [kind, info] of Object.entries(KINDS)) {
    const mine = list.filter((r) => r.kind === kind);
    const add = h('button', {
      title: `New ${info.label.toLowerCase()} variable`,
      onclick: async () => {
        const typed = await askText('Name of the variable (as --name):', suggestName(kind, '', taken));
        if (typed === null) return;
        const n = resourceName(typed);
        if (n === '--') return;
        if (n in variableMap(state.stylesheet.text)) { status(`There is a variable ${n} already`, 'error'); return; }
        setSheet((t) => setVariable(t, n, DEFAULTS[kind]));
        status(`${n} is in ${state.stylesheet.path}`);
      },
    }, '+');
    sec.body.append(h('div', { class: 'dz-res-kind', 'data-kind': kind }, h('strong', {}, info.label), ' ', add),
      ...mine.map((r) => resourceRow(r, use)));
  }
  const file = h('input', {
    type: 'file', accept: '.json,application/json', hidden: true,
    onchange: async () => {
      const f = file.files[0];
      if (!f) return;
      let data;
      try { data = JSON.parse(await f.text()); } catch { status(`${f.name} is not a theme file of the designer`, 'error'); return; }
      await importThemeData(data, f.name);
    },
  });
  sec.body.append(h('div', { class: 'dz-buttons' },
    h('button', { onclick: () => exportTheme() }, 'Export theme file'),
    h('button', { onclick: () => file.click() }, 'Import theme file…'), file));
  return sec;
}

// px → how often spacing properties of the project use it.
export function usedSpacings() {
  const counts = {};
  const vars = variableMap(state.stylesheet.text);
  const add = (value) => {
    for (const part of String(value ?? '').split(/\s+/)) {
      const px = toPx(part, vars);
      if (px > 0 && Number.isFinite(px)) counts[px] = (counts[px] || 0) + 1;
    }
  };
  const fromCss = (text) => {
    for (const m of String(text ?? '').matchAll(/(?:^|[;{\s])([a-z-]+)\s*:\s*([^;}]+)/g)) if (SPACING_PROPS.has(m[1])) add(m[2]);
  };
  const walk = (list) => {
    for (const n of list || []) {
      if (!n || typeof n !== 'object') continue;
      for (const [k, v] of Object.entries(n.style || {})) if (SPACING_PROPS.has(k)) add(v);
      walk(n.children);
    }
  };
  for (const e of state.scenes.values()) { fromCss(e.doc.css); walk(e.doc.body); }
  for (const e of state.components.values()) { fromCss(e.doc.css); walk(e.doc.root ? [e.doc.root] : []); }
  fromCss(state.stylesheet.text);
  return counts;
}

const editProject = (fn) => edit(() => { if (state.project) fn(state.project); });

export function spacingSection() {
  const sec = section('Spacing & layout grid', { open: false });
  const scale = spacingScale(state.stylesheet.text);
  const counts = usedSpacings();
  const total = Object.values(counts).reduce((a, b) => a + b, 0);
  const unitButtons = [2, 4, 5, 6, 8, 10].map((u) => h('button', {
    class: scale?.unit === u ? 'on' : null,
    onclick: () => {
      setSheet((t) => (spacingScale(t) ? setUnit(t, u) : makeScale(t, u)));
      status(scale ? `The spacing unit is ${u}px` : `A spacing scale of ${u}px in ${state.stylesheet.path}`);
    },
  }, `${u}px`));
  sec.body.append(
    h('p', { class: 'dz-hint' }, scale ? `Unit ${scale.unit}px: ${scale.steps.map((s) => `${s.name} ${s.px}px`).join(', ')}` : 'No spacing scale yet: make one from a base unit.'),
    h('div', { class: 'dz-buttons' }, scale ? 'Change the unit: ' : 'Make the scale: ', unitButtons));
  if (total) {
    const share = (u) => Math.round((100 * Object.entries(counts).filter(([px]) => Number(px) % u === 0).reduce((a, [, n]) => a + n, 0)) / total);
    sec.body.append(h('p', { class: 'dz-hint dz-suggested-unit' },
      `Suggested unit: ${suggestUnit(counts)}px for the project's ${total} spacing(s); fits `,
      [8, 6, 5, 4, 3, 2].map((u) => `${u}px ${share(u)} %`).join(', ')));
  }
  const p = state.project || {};
  const cols = p.columns || {};
  const setColumn = (key, v) => editProject((proj) => {
    const c = { ...(proj.columns || {}) };
    const t = String(v).trim();
    if (t === '') delete c[key];
    else if (key === 'count') { const n = Math.round(Number(t)); if (n > 0) c.count = n; else { status(`${t} is no number of columns`, 'error'); return; } }
    else if (/^\d+(\.\d+)?$/.test(t)) c[key] = Number(t);
    else if (isDeclarationValue(t)) c[key] = t;
    else { status(`${t} is no CSS length`, 'error'); return; }
    if (Object.keys(c).length) proj.columns = c; else delete proj.columns;
  });
  sec.body.append(
    field('Grid', textInput(p.grid > 0 ? String(p.grid) : '', (v) => editProject((proj) => {
      const n = Number(v);
      if (v.trim() === '' || !(n > 0)) delete proj.grid; else proj.grid = n;
    }), { commit: true, placeholder: scale ? `${scale.unit} (the spacing unit)` : '10' }), { hint: 'grid unit in px of the canvas and the arrow keys' }),
    field('Columns', textInput(cols.count ?? '', (v) => setColumn('count', v), { commit: true, placeholder: 'none' })),
    field('Gutter', textInput(cols.gutter ?? '', (v) => setColumn('gutter', v), { commit: true, placeholder: 'px or var(--space-4)' })),
    field('Margin', textInput(cols.margin ?? '', (v) => setColumn('margin', v), { commit: true, placeholder: 'px or var(--space-8)' })));
  return sec;
}

export function themesSection() {
  const sec = section('Themes', {
    open: false,
    hint: 'Other values of variables, as html.theme-name { --x: … } of the stylesheet. On air the global Resources.Theme = "name" switches them (empty: none).',
  });
  const text = state.stylesheet.text;
  const resources = listResources(text);
  for (const t of listThemes(text)) {
    const previewing = state.view.theme === t.name;
    const head = h('div', { class: 'dz-theme-row', 'data-theme': t.name }, h('strong', {}, t.name),
      h('button', {
        class: previewing ? 'on' : null, title: 'Show the theme on the canvas',
        onclick: () => { state.view.theme = previewing ? null : t.name; scheduleRender(true); renderAgain(sec); },
      }, previewing ? 'Stop preview' : 'Preview'),
      h('button', {
        onclick: async () => {
          if (!(await askYes(`Delete the theme ${t.name}?`))) return;
          if (state.view.theme === t.name) state.view.theme = null;
          setSheet((x) => removeTheme(x, t.name));
        },
      }, 'Delete'));
    const rows = resources.map((r) => {
      const input = textInput(t.values[r.name] ?? '', (v) => {
        if (v.trim() && !isDeclarationValue(v)) { status(`${v} is not taken: a value holds no ";", "{", "}" or "<"`, 'error'); input.value = t.values[r.name] ?? ''; return; }
        setSheet((x) => setThemeValue(x, t.name, r.name, v.trim()));
      }, { commit: true, placeholder: r.value });
      return field(r.name, input);
    });
    sec.body.append(head, ...rows);
  }
  sec.body.append(h('button', {
    onclick: async () => {
      const name = await askText('Name of the theme (e.g. night, away):', 'night');
      if (name === null) return;
      const n = name.trim();
      if (!isThemeName(n)) { status('A theme name holds letters, digits, "_" and "-" only', 'error'); return; }
      if (listThemes(state.stylesheet.text).some((x) => x.name === n)) { status(`There is a theme ${n} already`, 'error'); return; }
      setSheet((x) => addTheme(x, n));
      status(`Theme ${n}: give its variables other values`);
    },
  }, '+ Theme'));
  return sec;
}

function renderAgain(sec) {
  const fresh = themesSection();
  fresh.open = sec.open;
  sec.replaceWith(fresh);
}

// The Variables tab with one resource shown.
export function showResource(name) {
  window.dzDock?.show('styles');
  const row = document.querySelector(`.dz-panel-styles .dz-res-row[data-resource="${CSS.escape(name)}"]`);
  if (!row) return false;
  row.closest('details')?.setAttribute('open', '');
  row.scrollIntoView({ block: 'nearest' });
  row.classList.add('dz-flash');
  setTimeout(() => row.classList.remove('dz-flash'), 1200);
  return true;
}

