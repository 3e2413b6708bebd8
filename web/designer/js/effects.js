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
