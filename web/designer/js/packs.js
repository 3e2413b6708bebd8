// Animation packs: presets for a box and its parts at once, with stagger.
import { state, edit, currentRoots, status } from './state.js';
import { PRESETS } from './animations.js';

export const PACKS = {
  'bar-texts': { label: 'The bar wipes in, then its texts slide in', box: 'wipe-right', parts: 'slide-left', first: 6, stagger: 3 },
  'bar-fade': { label: 'The bar wipes in, then its texts fade in', box: 'wipe-right', parts: 'fade', first: 8, stagger: 2 },
  drop: { label: 'The box wipes down, then its parts rise', box: 'wipe-down', parts: 'slide-up', first: 6, stagger: 3 },
  rise: { label: 'The parts rise one after another', box: null, parts: 'slide-up', first: 0, stagger: 3 },
  slide: { label: 'The parts slide in one after another', box: null, parts: 'slide-left', first: 0, stagger: 3 },
  pop: { label: 'The parts pop in one after another', box: null, parts: 'pop', first: 0, stagger: 4 },
  fade: { label: 'The box fades in, then its parts', box: 'fade', parts: 'fade', first: 4, stagger: 2 },
};

const isPart = (n) => n && (typeof n.component === 'string' || (typeof n.tag === 'string' && !['template', 'script', 'style'].includes(n.tag)));

// The element and instance children of a box; one such child with children of its own stands for them.
export function partsOf(box) {
  const kids = (box.children || []).filter(isPart);
  if (kids.length === 1 && (kids[0].children || []).some(isPart)) return kids[0].children.filter(isPart);
  return kids;
}

function find(nodes, id) {
  for (const n of nodes || []) {
    if (n.id === id) return n;
    const hit = find(n.children, id);
    if (hit) return hit;
  }
  return null;
}

const fps = () => Number(state.project && state.project.fps) || 50;
const seconds = (frames) => Math.round((frames / fps()) * 1000) / 1000;

function setPreset(node, kind, preset, delayFrames) {
  node.attrs ||= {};
  node.style ||= {};
  if (!preset) {
    delete node.attrs[`data-${kind}`];
    for (const k of ['dur', 'delay', 'ease']) delete node.style[`--${kind}-${k}`];
    return;
  }
  node.attrs[`data-${kind}`] = preset;
  const d = seconds(delayFrames);
  if (d) node.style[`--${kind}-delay`] = `${d}s`;
  else delete node.style[`--${kind}-delay`];
}

// "<label> (<box preset> + <parts preset>)", or with the parts' preset only.
export function packLabel(key) {
  const p = PACKS[key];
  const name = (k) => PRESETS[k]?.label || k;
  return p.box ? `${p.label} (${name(p.box)} + ${name(p.parts)})` : `${p.label} (${name(p.parts)})`;
}
export const NO_PACK_LABEL = 'None (no In / Out for the box and its parts)';
export const MAX_STAGGER = 50;

const delayFrames = (n) => Math.round((parseFloat(n?.style?.['--in-delay']) || 0) * fps());
// The stagger shown: the frames between the first two parts' in delays, else 3.
export function staggerOf(box) {
  const parts = partsOf(box).filter((p) => p.attrs?.['data-in']);
  return parts.length >= 2 ? delayFrames(parts[1]) - delayFrames(parts[0]) : 3;
}

// Only the stagger: the parts with an in preset keep their presets and the
// first one's delay; one undo step while it is typed.
export function staggerParts(id, frames) {
  const step = Math.max(0, Math.min(MAX_STAGGER, Math.round(Number(frames) || 0)));
  edit(() => {
    const box = find(currentRoots(), id);
    if (!box) return;
    const parts = partsOf(box).filter((p) => p.attrs?.['data-in']);
    const first = parts.length ? delayFrames(parts[0]) : 0;
    parts.forEach((p, i) => setPreset(p, 'in', p.attrs['data-in'], first + i * step));
  }, { merge: `${id}:stagger`, panel: false });
  return step;
}

const PLAY_AFTER_MS = 150;
// The canvas shows what a pack does: its in plays once the change is drawn.
function playInSoon() {
  setTimeout(async () => {
    const [{ play }, { view }] = await Promise.all([import('./playing.js'), import('./canvasview.js')]);
    if (!view.frame) return;
    if (view.loading) window.addEventListener('dz:frame-loaded', () => play('in'), { once: true });
    else play('in');
  }, PLAY_AFTER_MS);
}

export function applyPack(id, key, { stagger, reverseOut = true } = {}) {
  const pack = PACKS[key];
  if (!pack) return false;
  const step = stagger ?? pack.stagger;
  edit(() => {
    const box = find(currentRoots(), id);
    if (!box) return;
    const parts = partsOf(box);
    setPreset(box, 'in', pack.box, 0);
    const start = pack.box ? pack.first : 0;
    parts.forEach((p, i) => setPreset(p, 'in', pack.parts, start + i * step));
    if (reverseOut) {
      const out = Math.max(1, Math.round(step / 2));
      parts.forEach((p, i) => setPreset(p, 'out', pack.parts, (parts.length - 1 - i) * out));
      setPreset(box, 'out', pack.box, parts.length ? parts.length * out : 0);
    }
  });
  status(`${pack.label} - ▶ In / Out plays it, Undo takes it back`);
  playInSoon();
  return true;
}

export function clearPack(id) {
  edit(() => {
    const box = find(currentRoots(), id);
    if (!box) return;
    for (const n of [box, ...partsOf(box)]) { setPreset(n, 'in', null); setPreset(n, 'out', null); }
  });
}
