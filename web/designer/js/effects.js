// Effect formulas: every value is one of the element's own style properties.
import { splitTop } from './css.js';

const round2 = (v) => Math.round(v * 100) / 100;

export const WIPE_DIRECTIONS = {
  right: { grad: 'to right', horizontal: true, forward: false },
  left: { grad: 'to left', horizontal: true, forward: true },
  down: { grad: 'to bottom', horizontal: false, forward: false },
  up: { grad: 'to top', horizontal: false, forward: true },
};

// The mask properties of a soft wipe: softness and reveal in %.
export function softWipe(direction, soft, reveal) {
  const w = WIPE_DIRECTIONS[direction] || WIPE_DIRECTIONS.right;
  const k = 1 + (2 * soft) / 100;
  const p = round2(w.forward ? reveal * k - soft : 100 + soft - reveal * k);
  return {
    'mask-image': `linear-gradient(${w.grad}, #000 ${Math.round(50 - soft / 2)}%, transparent ${Math.round(50 + soft / 2)}%)`,
    'mask-size': w.horizontal ? '200% 100%' : '100% 200%',
    'mask-repeat': 'no-repeat',
    'mask-position': w.horizontal ? `${p}% 0%` : `0% ${p}%`,
  };
}

// A soft wipe read back from the style, or null.
export function readSoftWipe(style) {
  const m = /^linear-gradient\(to (right|left|bottom|top), #000 (-?[\d.]+)%, transparent (-?[\d.]+)%\)$/.exec(String(style['mask-image'] || '').trim());
  if (!m) return null;
  const direction = { right: 'right', left: 'left', bottom: 'down', top: 'up' }[m[1]];
  const w = WIPE_DIRECTIONS[direction];
  const soft = Number(m[3]) - Number(m[2]);
  const pos = String(style['mask-position'] || '').trim().split(/\s+/).map((v) => parseFloat(v));
  const p = (w.horizontal ? pos[0] : pos[1]) || 0;
  const k = 1 + (2 * soft) / 100;
  const reveal = w.forward ? (p + soft) / k : (100 + soft - p) / k;
  return { direction, soft, reveal: Math.round(Math.min(100, Math.max(0, reveal)) * 10) / 10 };
}

// Values at which a colour function does nothing.
export const FILTER_REST = { blur: 0, brightness: 100, contrast: 100, saturate: 100, grayscale: 0, 'hue-rotate': 0 };
const UNIT = { blur: 'px', brightness: '%', contrast: '%', saturate: '%', grayscale: '%', 'hue-rotate': 'deg' };

export function filterFunctions(filter) {
  return splitTop(String(filter || '').trim(), ' ').filter((p) => p.trim()).map((p) => {
    const m = /^([\w-]+)\((.*)\)$/.exec(p.trim());
    return m ? { name: m[1], arg: m[2], text: p.trim() } : { name: '', arg: '', text: p.trim() };
  });
}

// A colour function's value as a number in its unit (% functions: 1.2 → 120).
export function filterValue(filter, name) {
  const f = filterFunctions(filter).find((x) => x.name === name);
  if (!f) return FILTER_REST[name];
  const v = parseFloat(f.arg);
  if (Number.isNaN(v)) return FILTER_REST[name];
  return UNIT[name] === '%' && !f.arg.includes('%') ? v * 100 : v;
}

// The filter with one function set; at rest it goes; the others stay in order.
export function setFilterFunction(filter, name, value) {
  const list = filterFunctions(filter);
  const text = `${name}(${round2(value)}${UNIT[name]})`;
  const at = list.findIndex((x) => x.name === name);
  if (value === FILTER_REST[name]) { if (at >= 0) list.splice(at, 1); } else if (at >= 0) list[at] = { name, text };
  else list.push({ name, text });
  return list.map((x) => x.text).join(' ');
}

// The "scale" with the sign of one axis flipped; its size stays.
export function flip(scale, axis) {
  const parts = String(scale || '1').trim().split(/\s+/).map((v) => (v.endsWith('%') ? parseFloat(v) / 100 : parseFloat(v)));
  const x = Number.isNaN(parts[0]) ? 1 : parts[0];
  const y = parts.length > 1 && !Number.isNaN(parts[1]) ? parts[1] : x;
  const r3 = (v) => Math.round(v * 1000) / 1000;
  return axis === 'y' ? `${r3(x)} ${r3(-y)}` : `${r3(-x)} ${r3(y)}`;
}

// ------------------------------------------------------------ transform and mirror values

const r3 = (v) => Math.round(v * 1000) / 1000;

// [x, y] of the "scale" property: one value stands for both, a % value is a fraction.
export function scaleOf(style) {
  const parts = String(style.scale ?? '').trim().split(/\s+/).filter(Boolean)
    .map((v) => (v.endsWith('%') ? parseFloat(v) / 100 : parseFloat(v)));
  const x = Number.isFinite(parts[0]) ? parts[0] : 1;
  const y = parts.length > 1 && Number.isFinite(parts[1]) ? parts[1] : x;
  return [x, y];
}
// Written as one value when both are equal, unless it had two.
function setScale(style, x, y) {
  const [a, b] = [r3(x), r3(y)];
  const pair = String(style.scale ?? '').trim().split(/\s+/).length > 1;
  if (a === 1 && b === 1) delete style.scale;
  else style.scale = a === b && !pair ? `${a}` : `${a} ${b}`;
}

// Move and skew of a "transform" made of translate and skew functions only;
// null when it holds other functions (then it is edited as text).
export function readMoveSkew(transform) {
  const out = { x: 0, y: 0, ax: 0, ay: 0 };
  const text = String(transform ?? '').trim();
  if (!text || text === 'none') return out;
  const num = (v, unit) => (v !== undefined && new RegExp(`^-?(\\d+\\.?\\d*|\\.\\d+)(${unit})?$`).test(v.trim()) ? parseFloat(v) : NaN);
  const seen = new Set();
  for (const f of filterFunctions(text)) {
    if (!f.name || seen.has(f.name)) return null;
    seen.add(f.name);
    const args = splitTop(f.arg, ',').map((a) => a.trim());
    const second = (unit) => (args.length > 1 ? num(args[1], unit) : 0);
    if (f.name === 'translate') { out.x = num(args[0], 'px'); out.y = second('px'); } else if (f.name === 'translateX') out.x = num(args[0], 'px');
    else if (f.name === 'translateY') out.y = num(args[0], 'px');
    else if (f.name === 'skew') { out.ax = num(args[0], 'deg'); out.ay = second('deg'); } else if (f.name === 'skewX') out.ax = num(args[0], 'deg');
    else if (f.name === 'skewY') out.ay = num(args[0], 'deg');
    else return null;
  }
  if (seen.has('translate') && (seen.has('translateX') || seen.has('translateY'))) return null;
  if (seen.has('skew') && (seen.has('skewX') || seen.has('skewY'))) return null;
  return Object.values(out).every(Number.isFinite) ? out : null;
}
// The transform of a move and a skew; a part at 0 is left out.
export function moveSkewText({ x, y, ax, ay }) {
  const parts = [];
  if (round2(x) || round2(y)) parts.push(`translate(${round2(x)}px, ${round2(y)}px)`);
  if (Math.round(ax) || Math.round(ay)) parts.push(`skew(${Math.round(ax)}deg, ${Math.round(ay)}deg)`);
  return parts.join(' ');
}
function setMoveSkew(style, patch) {
  const t = { ...(readMoveSkew(style.transform) || { x: 0, y: 0, ax: 0, ay: 0 }), ...patch };
  const text = moveSkewText(t);
  if (text) style.transform = text; else delete style.transform;
}

export const PIVOTS = ['left top', 'top', 'right top', 'left', 'center', 'right', 'left bottom', 'bottom', 'right bottom'];

// The reflection below the element: gap in px, strength in %.
export const reflection = (gap, strength) => `below ${round2(gap)}px linear-gradient(transparent ${round2(100 - strength)}%, rgba(0, 0, 0, 0.5))`;
export function readReflection(style) {
  const v = String(style['-webkit-box-reflect'] ?? '').trim();
  if (!v) return null;
  const gap = /^below\s+(-?[\d.]+)px/.exec(v);
  const fade = /linear-gradient\(\s*transparent\s+(-?[\d.]+)%/.exec(v);
  return { gap: gap ? Number(gap[1]) : 0, strength: fade ? round2(100 - Number(fade[1])) : 100 };
}

// ------------------------------------------------------------ shadow values

export const SHADOW = { x: 0, y: 6, blur: 12, colour: 'rgba(0, 0, 0, 0.6)' };
export const GLOW = { x: 0, y: 0, blur: 16, colour: 'var(--accent, #00c2ff)' };
const LENGTH = /^-?(\d+\.?\d*|\.\d+)(px)?$/;

// The first drop-shadow of a filter: offsets and blur in px and its colour.
export function readShadow(filter) {
  const f = filterFunctions(filter).find((x) => x.name === 'drop-shadow');
  if (!f) return null;
  const lengths = [];
  const colour = [];
  for (const t of splitTop(f.arg.trim(), ' ').map((p) => p.trim()).filter(Boolean)) {
    if (LENGTH.test(t) && lengths.length < 3) lengths.push(parseFloat(t)); else colour.push(t);
  }
  return { x: lengths[0] ?? 0, y: lengths[1] ?? 0, blur: lengths[2] ?? 0, colour: colour.join(' ') || 'currentColor' };
}
export function setShadow(filter, patch) {
  const list = filterFunctions(filter);
  const s = { ...(readShadow(filter) || SHADOW), ...patch };
  const text = `drop-shadow(${round2(s.x)}px ${round2(s.y)}px ${round2(s.blur)}px ${String(s.colour).trim() || 'currentColor'})`;
  const at = list.findIndex((x) => x.name === 'drop-shadow');
  if (at >= 0) list[at] = { name: 'drop-shadow', text }; else list.push({ name: 'drop-shadow', text });
  return list.map((x) => x.text).join(' ');
}

// ------------------------------------------------------------ the Effects section

const has = (s, k) => s[k] !== undefined && s[k] !== '';
const COLOUR_FNS = ['blur', 'brightness', 'contrast', 'saturate', 'grayscale', 'hue-rotate'];
const mirrored = (s) => scaleOf(s).some((v) => v < 0);
const drop = (s, ...keys) => { for (const k of keys) delete s[k]; return s; };
const cropOf = (clip) => {
  const m = /^inset\(\s*([\d.]+)%\s+([\d.]+)%\s+([\d.]+)%\s+([\d.]+)%(?:\s+round\s+([\d.]+)px)?\s*\)$/.exec(String(clip || ''));
  return m ? m.slice(1).map((v) => Number(v || 0)) : [0, 0, 0, 0, 0];
};
const cropText = ([t, r, b, l, n]) => `inset(${t}% ${r}% ${b}% ${l}%${n ? ` round ${n}px` : ''})`;
const editable = (s) => readMoveSkew(s.transform) !== null;
const moveSkew = (label, key, min, max) => ({
  label, min, max, show: editable, get: (s) => round2(readMoveSkew(s.transform)?.[key] ?? 0), set: (s, v) => setMoveSkew(s, { [key]: Number(v) }),
});
const scaleValue = (label, axis) => ({
  label, min: 0, max: 300,
  get: (s) => round2(Math.abs(scaleOf(s)[axis]) * 100),
  set: (s, v) => { const xy = scaleOf(s); xy[axis] = (Math.sign(xy[axis]) || 1) * (Number(v) / 100); setScale(s, ...xy); },
});
const flipButton = (label, title, axis) => ({
  label, title, on: (s) => scaleOf(s)[axis === 'x' ? 0 : 1] < 0,
  run: (s) => { const [x, y] = flip(s.scale, axis).split(' ').map(Number); setScale(s, x, y); },
});
const shadowValue = (label, key, min, max) => ({ label, min, max, get: (s) => round2(readShadow(s.filter)?.[key] ?? SHADOW[key]), set: (s, v) => { s.filter = setShadow(s.filter, { [key]: Number(v) }); } });
const wipeOf = (s) => readSoftWipe(s) || { direction: 'right', soft: 20, reveal: 100 };
export const BLEND_MODES = ['normal', 'multiply', 'screen', 'overlay', 'darken', 'lighten', 'color-dodge', 'color-burn', 'hard-light', 'soft-light',
  'difference', 'exclusion', 'hue', 'saturation', 'color', 'luminosity', 'plus-lighter'];

export const EFFECT_CARDS = {
  opacity: {
    label: 'Opacity', present: (s) => has(s, 'opacity'), add: (s) => { s.opacity = '1'; }, remove: (s) => drop(s, 'opacity'),
    values: [{ label: 'Opacity', min: 0, max: 100, get: (s) => Math.round(parseFloat(s.opacity ?? 1) * 100), set: (s, v) => { s.opacity = String(Math.round(v * 10) / 1000); } }],
  },
  transform: {
    label: 'Transform',
    present: (s) => has(s, 'transform') || has(s, 'rotate') || has(s, 'transform-origin') || scaleOf(s).some((v) => Math.abs(v) !== 1),
    add: (s) => { s['transform-origin'] = 'center'; },
    remove: (s) => { drop(s, 'transform', 'rotate', 'transform-origin'); if (has(s, 'scale')) { const [x, y] = scaleOf(s).map((v) => Math.sign(v) || 1); setScale(s, x, y); } },
    values: [
      moveSkew('Move X', 'x', -500, 500), moveSkew('Move Y', 'y', -500, 500), moveSkew('Skew X', 'ax', -60, 60), moveSkew('Skew Y', 'ay', -60, 60),
      { label: 'Transform', kind: 'text', show: (s) => !editable(s), get: (s) => s.transform || '', set: (s, v) => { if (v.trim()) s.transform = v.trim(); else delete s.transform; } },
      scaleValue('Scale X', 0), scaleValue('Scale Y', 1),
      { label: 'Rotate', min: -180, max: 180, get: (s) => parseFloat(s.rotate) || 0, set: (s, v) => { if (Number(v) === 0) delete s.rotate; else s.rotate = `${round2(v)}deg`; } },
      { label: 'Pivot', kind: 'select', options: PIVOTS.map((p) => [p, p]), get: (s) => s['transform-origin'] || 'center', set: (s, v) => { s['transform-origin'] = v; } },
    ],
  },
  mirror: {
    label: 'Mirror', present: (s) => mirrored(s) || has(s, '-webkit-box-reflect'),
    add: (s) => { s['-webkit-box-reflect'] = reflection(2, 40); },
    remove: (s) => { if (has(s, 'scale')) { const [x, y] = scaleOf(s).map(Math.abs); setScale(s, x, y); } drop(s, '-webkit-box-reflect'); },
    values: [
      { label: 'Flip', kind: 'buttons', buttons: [flipButton('Flip ⇋', 'Flip left to right', 'x'), flipButton('Flip ⇵', 'Flip upside down', 'y')] },
      { label: 'Reflection', kind: 'toggle', get: (s) => has(s, '-webkit-box-reflect'), set: (s, on) => { if (on) s['-webkit-box-reflect'] = reflection(2, 40); else delete s['-webkit-box-reflect']; } },
      { label: 'Gap', min: 0, max: 100, show: (s) => !!readReflection(s), get: (s) => readReflection(s).gap, set: (s, v) => { s['-webkit-box-reflect'] = reflection(Number(v), readReflection(s).strength); } },
      { label: 'Strength', min: 0, max: 100, show: (s) => !!readReflection(s), get: (s) => readReflection(s).strength, set: (s, v) => { s['-webkit-box-reflect'] = reflection(readReflection(s).gap, Number(v)); } },
    ],
  },
  colour: {
    label: 'Blur & colour', present: (s) => filterFunctions(s.filter).some((f) => COLOUR_FNS.includes(f.name)),
    add: (s) => { s.filter = setFilterFunction(s.filter, 'blur', 4); },
    remove: (s) => { const f = filterFunctions(s.filter).filter((x) => !COLOUR_FNS.includes(x.name)).map((x) => x.text).join(' '); if (f) s.filter = f; else delete s.filter; },
    values: [['Blur', 'blur', 0, 40, 0.5], ['Brightness', 'brightness', 0, 200], ['Contrast', 'contrast', 0, 200], ['Saturation', 'saturate', 0, 300], ['Grey', 'grayscale', 0, 100], ['Hue', 'hue-rotate', -180, 180]]
      .map(([label, fn, min, max, step]) => ({ label, min, max, step, get: (s) => filterValue(s.filter, fn), set: (s, v) => { const f = setFilterFunction(s.filter, fn, Number(v)); if (f) s.filter = f; else delete s.filter; } })),
  },
  shadow: {
    label: 'Shadow / glow', present: (s) => filterFunctions(s.filter).some((f) => f.name === 'drop-shadow'),
    add: (s) => { s.filter = setShadow(s.filter, SHADOW); },
    remove: (s) => { const f = filterFunctions(s.filter).filter((x) => x.name !== 'drop-shadow').map((x) => x.text).join(' '); if (f) s.filter = f; else delete s.filter; },
    values: [
      shadowValue('X', 'x', -50, 50), shadowValue('Y', 'y', -50, 50), shadowValue('Blur', 'blur', 0, 80),
      { label: 'Colour', kind: 'colour', get: (s) => readShadow(s.filter)?.colour ?? SHADOW.colour, set: (s, v) => { s.filter = setShadow(s.filter, { colour: v }); } },
      { label: 'Look', kind: 'buttons', buttons: [
        { label: 'Shadow', title: 'A dark shadow below', run: (s) => { s.filter = setShadow(s.filter, SHADOW); } },
        { label: 'Glow', title: 'A glow in the accent colour', run: (s) => { s.filter = setShadow(s.filter, GLOW); } },
      ] },
    ],
  },
  wipe: {
    label: 'Soft wipe', present: (s) => !!readSoftWipe(s), add: (s) => { Object.assign(s, softWipe('right', 20, 100)); },
    remove: (s) => drop(s, 'mask-image', 'mask-size', 'mask-repeat', 'mask-position'),
    values: [
      { label: 'Direction', kind: 'select', options: [['right', '→ from the left'], ['left', '← from the right'], ['down', '↓ from the top'], ['up', '↑ from the bottom']],
        get: (s) => wipeOf(s).direction, set: (s, v) => { const w = wipeOf(s); Object.assign(s, softWipe(v, w.soft, w.reveal)); } },
      { label: 'Reveal', min: 0, max: 100, get: (s) => wipeOf(s).reveal, set: (s, v) => { const w = wipeOf(s); Object.assign(s, softWipe(w.direction, w.soft, Number(v))); } },
      { label: 'Softness', min: 0, max: 100, get: (s) => wipeOf(s).soft, set: (s, v) => { const w = wipeOf(s); Object.assign(s, softWipe(w.direction, Number(v), w.reveal)); } },
    ],
  },
  crop: {
    label: 'Crop', present: (s) => /^inset\(/.test(String(s['clip-path'] || '').trim()), add: (s) => { s['clip-path'] = 'inset(0% 0% 0% 0% round 12px)'; },
    remove: (s) => drop(s, 'clip-path'),
    values: ['Top', 'Right', 'Bottom', 'Left', 'Round'].map((label, i) => ({
      label, min: 0, max: i === 4 ? 200 : 100, get: (s) => cropOf(s['clip-path'])[i], set: (s, v) => { const c = cropOf(s['clip-path']); c[i] = round2(Number(v)); s['clip-path'] = cropText(c); },
    })),
  },
  blend: {
    label: 'Blend', present: (s) => has(s, 'mix-blend-mode'), add: (s) => { s['mix-blend-mode'] = 'screen'; }, remove: (s) => drop(s, 'mix-blend-mode'),
    values: [{ label: 'Mode', kind: 'select', options: BLEND_MODES.map((m) => [m, m]), get: (s) => s['mix-blend-mode'] || 'normal', set: (s, v) => { s['mix-blend-mode'] = v; } }],
  },
};

// Cards added since the page was opened stay while their values are neutral.
const ADDED = new Map();
const addedOf = (id) => { if (!ADDED.has(id)) ADDED.set(id, new Set()); return ADDED.get(id); };

// A colour as #rrggbb for the colour well; black when the browser can't read it.
function hexOf(colour) {
  const probe = document.createElement('span');
  probe.style.color = colour;
  if (!probe.style.color) return '#000000';
  document.body.append(probe);
  const m = /rgba?\((\d+),\s*(\d+),\s*(\d+)/.exec(getComputedStyle(probe).color);
  probe.remove();
  return m ? `#${m.slice(1, 4).map((x) => Number(x).toString(16).padStart(2, '0')).join('')}` : '#000000';
}

const el = (tag, props = {}, ...kids) => { const e = Object.assign(document.createElement(tag), props); e.append(...kids); return e; };
// A value row; searched by its label and its card's, marked when the element has the effect.
function row(label, card, own, ...controls) {
  const r = el('label', { className: `dz-field dz-effect-value${own ? ' dz-own' : ''}` }, el('span', { className: 'dz-field-label' }, label), ...controls);
  r.dataset.label = label;
  r.dataset.hint = card;
  return r;
}

// The cards of the element's effects, and "+ Effect…" for the others. Typing
// or dragging a value previews it as one undo step per value and leaves the
// panel as it is; choices and buttons are steps of their own.
export function effectsSection(node, { edit, added = addedOf(node.id) } = {}) {
  const section = document.createElement('section');
  section.className = 'dz-effects';
  const change = (fn, merge) => edit(() => { node.style = node.style || {}; fn(node.style); }, merge ? { merge, panel: false } : {});
  const control = (key, v, style) => {
    const merge = `${node.id}:${key}:${v.label}`;
    const card = EFFECT_CARDS[key];
    const own = card.present(style);
    if (v.kind === 'select') {
      const pick = el('select', { className: 'dz-effect-pick' });
      pick.dataset.value = v.label;
      for (const [value, text] of v.options) pick.append(new Option(text, value, false, value === v.get(style)));
      pick.onchange = () => { change((s) => v.set(s, pick.value)); draw(); };
      return row(v.label, card.label, own, pick);
    }
    if (v.kind === 'toggle') {
      const box = el('input', { type: 'checkbox', checked: !!v.get(style) });
      box.dataset.value = v.label;
      box.onchange = () => { change((s) => v.set(s, box.checked)); draw(); };
      return row(v.label, card.label, own, box);
    }
    if (v.kind === 'buttons') {
      return el('div', { className: 'dz-seg dz-effect-buttons' }, ...v.buttons.map((b) => {
        const button = el('button', { type: 'button', title: b.title || '', className: b.on?.(style) ? 'on' : '' }, b.label);
        button.dataset.action = b.label;
        button.onclick = (e) => { e.preventDefault(); change(b.run); draw(); };
        return button;
      }));
    }
    if (v.kind === 'text' || v.kind === 'colour') {
      const text = el('input', { type: 'text', value: v.get(style), className: 'dz-effect-text' });
      text.dataset.value = v.label;
      text.oninput = () => change((s) => v.set(s, text.value), merge);
      if (v.kind === 'text') return row(v.label, card.label, own, text);
      const well = el('input', { type: 'color', value: hexOf(v.get(style)), className: 'dz-effect-well', title: 'Pick a colour' });
      well.oninput = () => { text.value = well.value; change((s) => v.set(s, well.value), merge); };
      return row(v.label, card.label, own, well, text);
    }
    const clamp = (x) => Math.min(v.max, Math.max(v.min, Number(x) || 0));
    const value = v.get(style);
    const slider = el('input', { type: 'range', min: v.min, max: v.max, step: v.step || 1, value, className: 'dz-effect-slider' });
    const input = el('input', { type: 'number', min: v.min, max: v.max, step: v.step || 1, value });
    input.dataset.value = v.label;
    slider.oninput = () => { input.value = slider.value; change((s) => v.set(s, clamp(slider.value)), merge); };
    input.oninput = () => { slider.value = input.value; change((s) => v.set(s, clamp(input.value)), merge); };
    return row(v.label, card.label, own, slider, input);
  };
  const draw = () => {
    section.replaceChildren();
    const style = node.style || {};
    const shown = Object.keys(EFFECT_CARDS).filter((k) => EFFECT_CARDS[k].present(style) || added.has(k));
    for (const key of shown) {
      const card = EFFECT_CARDS[key];
      const x = el('button', { type: 'button', className: 'dz-effect-remove', title: `Remove ${card.label}` }, '×');
      x.onclick = () => { added.delete(key); change(card.remove); draw(); };
      const box = el('div', { className: `dz-effect dz-effect-${key}` }, el('h4', {}, card.label, ' ', x));
      for (const v of card.values) if (!v.show || v.show(style)) box.append(control(key, v, style));
      section.append(box);
    }
    const rest = Object.keys(EFFECT_CARDS).filter((k) => !shown.includes(k));
    if (rest.length) {
      const pick = document.createElement('select');
      pick.className = 'dz-effect-add';
      pick.append(new Option('+ Effect…', ''));
      for (const k of rest) pick.append(new Option(EFFECT_CARDS[k].label, k));
      pick.onchange = () => { const k = pick.value; if (!k) return; added.add(k); change(EFFECT_CARDS[k].add); draw(); };
      section.append(pick);
    }
  };
  draw();
  section.redraw = draw;
  return section;
}
