// Keyframe tracks of elements written as CSS animations over registered
// custom properties.

const clamp = (v, a, b) => Math.min(b, Math.max(a, v));
export const TRACKS = {
  wipe: { decl: (v) => `--kf-wipe: ${clamp(Number(v), 0, 100)}%;`, from: 0, to: 100 },
  x: { decl: (v) => `--kf-x: ${v}px;`, from: -60, to: 0 },
  y: { decl: (v) => `--kf-y: ${v}px;`, from: 40, to: 0 },
  scale: { decl: (v) => `--kf-scale: ${v};`, from: 0.6, to: 1 },
  rotate: { decl: (v) => `--kf-rotate: ${v}deg;`, from: -90, to: 0 },
  opacity: { decl: (v) => `opacity: ${v};`, from: 0, to: 1 },
  spacing: { decl: (v) => `letter-spacing: ${v}em;`, from: 0.05, to: 0 },
  blur: { decl: (v) => `--kf-blur: ${v}px;`, from: 16, to: 0 },
  maskframe: { decl: (v) => `--mask-frame: ${Math.max(0, Number(v))};`, from: 0, to: 30 },
  maskplay: { decl: (v) => `--mask-play: ${Number(v) >= 0.5 ? 1 : 0};`, from: 1, to: 1 },
  maskinvert: { decl: (v) => `--mask-invert: ${Number(v) >= 0.5 ? 1 : 0};`, from: 1, to: 1 },
  maskshow: { decl: (v) => `--mask-show: ${['none', 'clip', 'all'][clamp(Math.round(Number(v)), 0, 2)]};`, from: 1, to: 1 },
};
const REGISTERED = {
  '--kf-x': ['<length>', '0px'], '--kf-y': ['<length>', '0px'], '--kf-scale': ['<number>', '1'],
  '--kf-rotate': ['<angle>', '0deg'], '--kf-wipe': ['<percentage>', '100%'], '--kf-blur': ['<length>', '0px'],
};
const PROP_OF = { x: '--kf-x', y: '--kf-y', scale: '--kf-scale', rotate: '--kf-rotate', wipe: '--kf-wipe', blur: '--kf-blur' };
export const WIPE_ANGLES = { right: '90deg', left: '270deg', up: '0deg', down: '180deg', 'diag-right': '45deg', 'diag-left': '225deg' };
const EASES = { smooth: 'cubic-bezier(0.2, 0.8, 0.2, 1)', linear: 'linear', 'ease-in': 'ease-in', 'ease-out': 'ease-out', 'ease-in-out': 'ease-in-out', overshoot: 'cubic-bezier(0.34, 1.56, 0.64, 1)', hold: 'step-end' };

export function easeCss(e) {
  if (typeof e === 'string' && (e.startsWith('cubic-bezier(') || e.startsWith('steps('))) return e;
  return EASES[e] || EASES.smooth;
}

const r3 = (v) => Math.round(v * 1000) / 1000;
const safe = (s) => String(s).replace(/\W/g, '_');
const withKeys = (tracks) => (Array.isArray(tracks) ? tracks : []).filter((t) => t && TRACKS[t.p] && Array.isArray(t.keys) && t.keys.length);

export function kindsOf(anim) {
  return Object.keys(anim || {}).filter((k) => (k === 'in' || k === 'out' || /^on-\w[\w-]*$/.test(k)) && withKeys(anim[k]).length);
}

// entries: [{key, anim, row}] from trackedElements.
export function keyframesCss(entries) {
  const used = new Set();
  const rules = [];
  for (const { key, anim, row } of entries) {
    const sel = `[data-kf="${key}"]`;
    const all = kindsOf(anim).flatMap((k) => withKeys(anim[k]));
    const ps = new Set(all.map((t) => t.p));
    for (const p of ps) if (PROP_OF[p]) used.add(PROP_OF[p]);
    const base = [];
    const parts = [];
    if (ps.has('x') || ps.has('y')) parts.push('translate(var(--kf-x, 0px), var(--kf-y, 0px))');
    if (ps.has('rotate')) parts.push('rotate(var(--kf-rotate, 0deg))');
    if (ps.has('scale')) parts.push('scale(var(--kf-scale, 1))');
    if (parts.length) base.push(`transform: ${parts.join(' ')};`);
    if (ps.has('wipe')) {
      const dir = all.find((t) => t.p === 'wipe').dir;
      const g = `linear-gradient(${WIPE_ANGLES[dir] || '90deg'}, #000 var(--kf-wipe, 100%), transparent var(--kf-wipe, 100%))`;
      base.push(`-webkit-mask-image: ${g};`, `mask-image: ${g};`);
    }
    if (ps.has('blur')) base.push('filter: blur(var(--kf-blur, 0px));');
    if (base.length) rules.push(`${sel} { ${base.join(' ')} }`);
    for (const kind of kindsOf(anim)) {
      const items = [];
      withKeys(anim[kind]).forEach((track, i) => {
        const keys = [...track.keys].sort((a, b) => a.t - b.t);
        const first = keys[0].t;
        const last = keys[keys.length - 1].t;
        const name = `kf-${safe(key)}-${safe(kind)}-${i}`;
        const frames = keys.length === 1
          ? [0, 100].map((pc) => `${pc}% { ${TRACKS[track.p].decl(keys[0].v)} animation-timing-function: ${easeCss(keys[0].e)}; }`)
          : keys.map((k) => `${r3(((k.t - first) / (last - first)) * 100)}% { ${TRACKS[track.p].decl(k.v)} animation-timing-function: ${easeCss(k.e)}; }`);
        rules.push(`@keyframes ${name} { ${frames.join(' ')} }`);
        const delay = row && (kind === 'in' || kind === 'out') ? `calc(${r3(first)}s + var(--lu-delay, 0s))` : `${r3(first)}s`;
        items.push(`${name} ${Math.max(0.001, r3(last - first))}s linear ${delay} both`);
      });
      for (const kept of Array.isArray(anim[`${kind}Css`]) ? anim[`${kind}Css`] : []) items.push(kept);
      let target;
      if (kind === 'in') target = row ? `.lu-row-in${sel}, .lu-row-in ${sel}` : `html.lu-in ${sel}`;
      else if (kind === 'out') target = row ? `html.lu-out ${sel}, .lu-row-out${sel}, .lu-row-out ${sel}` : `html.lu-out ${sel}`;
      else { const n = kind.slice(3); target = `html.lu-anim-${n} ${sel}, html ${sel}.lu-anim-${n}`; }
      rules.push(`${target} { animation: ${items.join(', ')}; }`);
      if (kind === 'in' && !row) {
        const state = withKeys(anim.in).map((t) => TRACKS[t.p].decl([...t.keys].sort((a, b) => a.t - b.t)[0].v)).join(' ');
        rules.push(`html:not(.lu-in):not(.lu-out) ${sel} { ${state} }`);
      }
    }
  }
  const props = [...used].map((p) => `@property ${p} { syntax: '${REGISTERED[p][0]}'; inherits: false; initial-value: ${REGISTERED[p][1]}; }`);
  return [...props, ...rules].join('\n');
}
