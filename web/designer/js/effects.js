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

// ------------------------------------------------------------ the Effects section

const has = (s, k) => s[k] !== undefined && s[k] !== '';
const COLOUR_FNS = ['blur', 'brightness', 'contrast', 'saturate', 'grayscale', 'hue-rotate'];
const scaleParts = (s) => String(s.scale || '1').trim().split(/\s+/).map(parseFloat);
const mirrored = (s) => scaleParts(s).some((v) => v < 0);
const drop = (s, ...keys) => { for (const k of keys) delete s[k]; return s; };
const cropOf = (clip) => {
  const m = /^inset\(\s*([\d.]+)%\s+([\d.]+)%\s+([\d.]+)%\s+([\d.]+)%(?:\s+round\s+([\d.]+)px)?\s*\)$/.exec(String(clip || ''));
  return m ? m.slice(1).map((v) => Number(v || 0)) : [0, 0, 0, 0, 0];
};
const cropText = ([t, r, b, l, n]) => `inset(${t}% ${r}% ${b}% ${l}%${n ? ` round ${n}px` : ''})`;

export const EFFECT_CARDS = {
  opacity: {
    label: 'Opacity', present: (s) => has(s, 'opacity'), add: (s) => { s.opacity = '1'; }, remove: (s) => drop(s, 'opacity'),
    values: [{ label: 'Opacity', min: 0, max: 100, get: (s) => Math.round(parseFloat(s.opacity ?? 1) * 100), set: (s, v) => { s.opacity = String(Math.round(v * 10) / 1000); } }],
  },
  transform: {
    label: 'Transform',
    present: (s) => has(s, 'transform') || has(s, 'rotate') || has(s, 'transform-origin') || scaleParts(s).some((v) => Math.abs(v) !== 1),
    add: (s) => { s['transform-origin'] = 'center'; },
    remove: (s) => { drop(s, 'transform', 'rotate', 'transform-origin'); if (has(s, 'scale')) { const p = scaleParts(s).map(Math.sign); if (p.every((v) => v === 1)) delete s.scale; else s.scale = p.join(' '); } },
    values: [{ label: 'Rotate', min: -180, max: 180, get: (s) => parseFloat(s.rotate) || 0, set: (s, v) => { if (Number(v) === 0) delete s.rotate; else s.rotate = `${round2(v)}deg`; } }],
  },
  mirror: {
    label: 'Mirror', present: (s) => mirrored(s) || has(s, '-webkit-box-reflect'),
    add: (s) => { s['-webkit-box-reflect'] = 'below 2px linear-gradient(transparent 60%, rgba(0, 0, 0, 0.5))'; },
    remove: (s) => { if (has(s, 'scale')) s.scale = scaleParts(s).map((v) => Math.round(Math.abs(v) * 1000) / 1000).join(' '); drop(s, '-webkit-box-reflect'); if (s.scale === '1' || s.scale === '1 1') delete s.scale; },
    values: [],
  },
  colour: {
    label: 'Blur & colour', present: (s) => filterFunctions(s.filter).some((f) => COLOUR_FNS.includes(f.name)),
    add: (s) => { s.filter = setFilterFunction(s.filter, 'blur', 4); },
    remove: (s) => { const f = filterFunctions(s.filter).filter((x) => !COLOUR_FNS.includes(x.name)).map((x) => x.text).join(' '); if (f) s.filter = f; else delete s.filter; },
    values: [['Blur', 'blur', 0, 40], ['Brightness', 'brightness', 0, 200], ['Contrast', 'contrast', 0, 200], ['Saturation', 'saturate', 0, 300], ['Grey', 'grayscale', 0, 100], ['Hue', 'hue-rotate', -180, 180]]
      .map(([label, fn, min, max]) => ({ label, min, max, get: (s) => filterValue(s.filter, fn), set: (s, v) => { const f = setFilterFunction(s.filter, fn, Number(v)); if (f) s.filter = f; else delete s.filter; } })),
  },
  shadow: {
    label: 'Shadow / glow', present: (s) => filterFunctions(s.filter).some((f) => f.name === 'drop-shadow'),
    add: (s) => { s.filter = [...filterFunctions(s.filter).map((x) => x.text), 'drop-shadow(0px 6px 12px rgba(0, 0, 0, 0.6))'].join(' '); },
    remove: (s) => { const f = filterFunctions(s.filter).filter((x) => x.name !== 'drop-shadow').map((x) => x.text).join(' '); if (f) s.filter = f; else delete s.filter; },
    values: [],
  },
  wipe: {
    label: 'Soft wipe', present: (s) => !!readSoftWipe(s), add: (s) => { Object.assign(s, softWipe('right', 20, 100)); },
    remove: (s) => drop(s, 'mask-image', 'mask-size', 'mask-repeat', 'mask-position'),
    values: [
      { label: 'Reveal', min: 0, max: 100, get: (s) => readSoftWipe(s)?.reveal ?? 100, set: (s, v) => { const w = readSoftWipe(s); Object.assign(s, softWipe(w.direction, w.soft, Number(v))); } },
      { label: 'Softness', min: 0, max: 100, get: (s) => readSoftWipe(s)?.soft ?? 20, set: (s, v) => { const w = readSoftWipe(s); Object.assign(s, softWipe(w.direction, Number(v), w.reveal)); } },
    ],
  },
  crop: {
    label: 'Crop', present: (s) => /^inset\(/.test(String(s['clip-path'] || '').trim()), add: (s) => { s['clip-path'] = 'inset(0% 0% 0% 0% round 12px)'; },
    remove: (s) => drop(s, 'clip-path'),
    values: ['Top', 'Right', 'Bottom', 'Left', 'Round'].map((label, i) => ({
      label, min: 0, max: i === 4 ? 200 : 100, get: (s) => cropOf(s['clip-path'])[i], set: (s, v) => { const c = cropOf(s['clip-path']); c[i] = round2(Number(v)); s['clip-path'] = cropText(c); },
    })),
  },
  blend: { label: 'Blend', present: (s) => has(s, 'mix-blend-mode'), add: (s) => { s['mix-blend-mode'] = 'screen'; }, remove: (s) => drop(s, 'mix-blend-mode'), values: [] },
};

// The cards of the element's effects, and "+ Effect…" for the others.
export function effectsSection(node, { edit, added = new Set() } = {}) {
  const section = document.createElement('section');
  section.className = 'dz-effects';
  const change = (fn, merge) => edit(() => { node.style = node.style || {}; fn(node.style); }, merge ? { merge } : {});
  const draw = () => {
    section.replaceChildren();
    const style = node.style || {};
    const shown = Object.keys(EFFECT_CARDS).filter((k) => EFFECT_CARDS[k].present(style) || added.has(k));
    for (const key of shown) {
      const card = EFFECT_CARDS[key];
      const box = document.createElement('div');
      box.className = `dz-effect dz-effect-${key}`;
      const head = document.createElement('h4');
      head.textContent = card.label;
      const x = document.createElement('button');
      x.className = 'dz-effect-remove';
      x.textContent = '×';
      x.onclick = () => { added.delete(key); change(card.remove); draw(); };
      head.append(' ', x);
      box.append(head);
      for (const v of card.values) {
        const input = document.createElement('input');
        input.type = 'number';
        input.min = v.min;
        input.max = v.max;
        input.value = v.get(style);
        input.dataset.value = v.label;
        input.oninput = () => change((s) => v.set(s, Math.min(v.max, Math.max(v.min, Number(input.value) || 0))), `${node.id}:${key}:${v.label}`);
        const label = document.createElement('label');
        label.append(v.label, input);
        box.append(label);
      }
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
