// The spacing scale of the shared stylesheet: --space-unit and its steps.
import { variableMap, setVariable, removeVariable } from './css.js';

export const DEFAULT_STEPS = [1, 2, 3, 4, 6, 8, 12, 16];
export const SPACING_PROPS = new Set(['gap', 'row-gap', 'column-gap', 'padding', 'padding-top', 'padding-right', 'padding-bottom',
  'padding-left', 'padding-inline', 'padding-block', 'margin', 'margin-top', 'margin-right', 'margin-bottom', 'margin-left',
  'margin-inline', 'margin-block']);

// A value in px: var() followed (8 levels), calc() of one operator; else NaN.
export function toPx(value, vars = {}, depth = 0) {
  const v = String(value ?? '').trim();
  if (depth > 8) return NaN;
  let m = /^var\(\s*(--[\w-]+)\s*(?:,\s*(.+))?\)$/.exec(v);
  if (m) {
    if (m[1] in vars) return toPx(vars[m[1]], vars, depth + 1);
    return m[2] !== undefined ? toPx(m[2], vars, depth + 1) : NaN;
  }
  m = /^calc\((.+)\)$/.exec(v);
  if (m) {
    const parts = /^(.+?)\s+([*/+-])\s+(.+)$/.exec(m[1].trim());
    if (!parts) return toPx(m[1], vars, depth + 1);
    const a = parts[1].trim();
    const b = parts[3].trim();
    const num = (x) => (/^-?\d*\.?\d+$/.test(x) ? Number(x) : NaN);
    const pa = toPx(a, vars, depth + 1);
    const pb = toPx(b, vars, depth + 1);
    switch (parts[2]) {
      case '*': return Number.isNaN(pa) ? num(a) * pb : pa * (Number.isNaN(pb) ? num(b) : pb);
      case '/': return pa / num(b);
      case '+': return pa + pb;
      default: return pa - pb;
    }
  }
  m = /^(-?\d*\.?\d+)(px)?$/.exec(v);
  return m ? Number(m[1]) : NaN;
}

// {unit, steps: [{name, factor, px}]} sorted by px; null without a unit.
export function spacingScale(text) {
  const vars = variableMap(text);
  const unit = toPx(vars['--space-unit'], vars);
  if (!(unit > 0)) return null;
  const steps = Object.keys(vars).filter((k) => /^--space-[\w-]+$/.test(k) && k !== '--space-unit')
    .map((name) => ({ name, px: toPx(`var(${name})`, vars) }))
    .filter((s) => !Number.isNaN(s.px)).sort((a, b) => a.px - b.px);
  return { unit, steps };
}

export function makeScale(text, unit, steps = DEFAULT_STEPS) {
  let t = setVariable(text, '--space-unit', `${unit}px`);
  for (const f of steps) t = setVariable(t, `--space-${f}`, `calc(var(--space-unit) * ${f})`);
  return t;
}
export const setUnit = (text, unit) => setVariable(text, '--space-unit', `${unit}px`);
export function removeScale(text) {
  let t = text;
  for (const name of Object.keys(variableMap(text))) if (name.startsWith('--space-')) t = removeVariable(t, name);
  return t;
}

export function nearestStep(scale, px) {
  if (!scale || !scale.steps.length) return null;
  let best = null;
  for (const s of scale.steps) if (!best || Math.abs(s.px - px) < Math.abs(best.px - px)) best = s;
  return best;
}

// var(--space-<n>) of the nearest step within half the unit (at least 1 px), else <px>px.
export function spacingValue(scale, px) {
  const step = nearestStep(scale, px);
  const near = (s) => Math.abs(s.px - px);
  if (step && near(step) <= Math.max(1, scale.unit / 2) && !scale.steps.some((s) => s !== step && near(s) === near(step))) {
    return `var(${step.name})`;
  }
  return `${Math.round(px)}px`;
}

export function gridUnit(project, text) {
  if (project && project.grid > 0) return project.grid;
  const scale = spacingScale(text);
  return scale ? scale.unit : 10;
}

// The unit that most used spacings are whole multiples of.
export function suggestUnit(counts) {
  const values = [];
  for (const [px, n] of Object.entries(counts || {})) for (let i = 0; i < n; i++) values.push(Number(px));
  const share = (u) => (values.length ? values.filter((v) => v % u === 0).length / values.length : 0);
  for (const u of [8, 6, 5, 4]) if (share(u) >= 0.7) return u;
  return [8, 6, 5, 4].reduce((a, b) => (share(b) > share(a) ? b : a));
}
