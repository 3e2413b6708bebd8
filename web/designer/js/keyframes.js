// Keyframe tracks of elements written as CSS animations over registered
// custom properties.

import { scanRules, parseDeclarations, splitTop, setRule } from './css.js';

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

// ------------------------------------------------------------ CSS animations back to tracks



const EASE_KEYS = Object.fromEntries(Object.entries(EASES).map(([k, v]) => [v, k]));
export function easeKey(e) {
  const v = String(e ?? '').trim().replace(/\s*,\s*/g, ', ').replace(/\(\s+/g, '(').replace(/\s+\)/g, ')');
  if (!v || v === 'ease') return 'ease-in-out';
  return EASE_KEYS[v] || v;
}
const TIMING = /^(ease|linear|ease-in|ease-out|ease-in-out|step-start|step-end|cubic-bezier\(.*\)|steps\(.*\)|linear\(.*\))$/;
const seconds = (t) => (/ms$/.test(t) ? parseFloat(t) / 1000 : parseFloat(t));

// One item of an "animation" shorthand: {name, dur, delay, ease, once} or null.
export function parseAnimation(value) {
  const out = { name: null, dur: 0, delay: 0, ease: '', once: true };
  let times = 0;
  for (const tok of splitTop(String(value).trim(), ' ').map((s) => s.trim()).filter(Boolean)) {
    if (/^-?\d*\.?\d+m?s$/.test(tok)) { if (times++ === 0) out.dur = seconds(tok); else out.delay = seconds(tok); }
    else if (TIMING.test(tok)) out.ease = tok;
    else if (/^(\d*\.?\d+|infinite)$/.test(tok)) { if (tok !== '1') out.once = false; }
    else if (/^(reverse|alternate|alternate-reverse)$/.test(tok)) out.once = false;
    else if (/^(normal|none|forwards|backwards|both|running|paused)$/.test(tok)) { /* fill and play state */ }
    else if (!out.name) out.name = tok;
    else return null;
  }
  return out.name ? out : null;
}

const MASK = { '--mask-frame': 'maskframe', '--mask-play': 'maskplay', '--mask-invert': 'maskinvert', '--mask-show': 'maskshow' };
const CONVERTIBLE = new Set(['clip-path', 'letter-spacing', 'opacity', 'translate', ...Object.keys(MASK)]);
const KEEP_STYLE = new Set(['opacity', ...Object.keys(MASK)]);

// The frames of @keyframes <name>: [{offset, decls}] sorted, or null.
function framesOf(css, name) {
  const r = scanRules(css).find((x) => x.at && new RegExp(`^@(-webkit-)?keyframes\\s+${name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`).test(x.selector));
  if (!r) return null;
  const body = css.slice(r.bodyStart, r.bodyEnd);
  const frames = [];
  for (const f of scanRules(body)) {
    const decls = parseDeclarations(body.slice(f.bodyStart, f.bodyEnd));
    for (const sel of f.selector.split(',').map((s) => s.trim().toLowerCase())) {
      const offset = sel === 'from' ? 0 : sel === 'to' ? 1 : /^\d*\.?\d+%$/.test(sel) ? parseFloat(sel) / 100 : NaN;
      if (Number.isNaN(offset)) return null;
      frames.push({ offset, decls });
    }
  }
  return frames.sort((a, b) => a.offset - b.offset);
}

const insetSides = (v) => {
  const m = /^inset\(([^)]*)\)$/.exec(String(v).trim());
  if (!m) return null;
  const p = m[1].split(/\s+round\s+/)[0].trim().split(/\s+/);
  if (p.length < 1 || p.length > 4) return null;
  const [t, r = t, b = t, l = r] = p;
  return [t, r, b, l].map((x) => (x === '0' ? '0%' : x));
};
const polygonX = (v) => {
  const m = /^polygon\(\s*([^\s,]+)/.exec(String(v).trim());
  return m ? parseFloat(m[1]) : null;
};
const num = (v) => (/^-?\d*\.?\d+$/.test(String(v).trim()) ? Number(v) : NaN);
function lengthPx(v) {
  const s = String(v).trim();
  if (s === '0') return 0;
  const m = /^(-?\d*\.?\d+)px$/.exec(s);
  return m ? Number(m[1]) : NaN;
}

// Tracks of one item's frames, or null when it has to stay CSS.
function tracksOf(frames, item) {
  const props = new Set(frames.flatMap((f) => Object.keys(f.decls).filter((k) => k !== 'animation-timing-function')));
  if (!props.size || ![...props].every((p) => CONVERTIBLE.has(p))) return null;
  const at = (f) => r3(item.delay + f.offset * item.dur);
  const ease = (f) => easeKey(f.decls['animation-timing-function'] || item.ease);
  const tracks = [];
  for (const prop of props) {
    const fs = frames.filter((f) => prop in f.decls);
    if (!fs.length) return null;
    // One end only animates from or to the element as it is: that stays CSS.
    if (!MASK[prop] && (fs[0].offset !== 0 || fs[fs.length - 1].offset !== 1)) return null;
    const vals = fs.map((f) => f.decls[prop]);
    if (MASK[prop]) {
      const v = (x) => (prop === '--mask-show' ? ['none', 'clip', 'all'].indexOf(String(x).trim()) : num(x));
      if (vals.some((x) => Number.isNaN(v(x)) || v(x) < 0)) return null;
      tracks.push({ p: MASK[prop], keys: fs.map((f, i) => ({ t: at(f), v: v(vals[i]), e: ease(f) })), raw: true });
    } else if (prop === 'opacity') {
      if (vals.some((x) => Number.isNaN(num(x)))) return null;
      tracks.push({ p: 'opacity', keys: fs.map((f, i) => ({ t: at(f), v: num(vals[i]), e: ease(f) })) });
    } else if (prop === 'letter-spacing') {
      const em = (x) => { const s = String(x).trim(); const m = /^(-?\d*\.?\d+)em$/.exec(s); return m ? Number(m[1]) : lengthPx(s) / 40; };
      if (vals.some((x) => Number.isNaN(em(x)))) return null;
      tracks.push({ p: 'spacing', keys: fs.map((f, i) => ({ t: at(f), v: r3(em(vals[i])), e: ease(f) })) });
    } else if (prop === 'translate') {
      const parts = vals.map((x) => String(x).trim().split(/\s+/));
      if (parts.some((p) => p.length > 2 || p.some((x) => Number.isNaN(lengthPx(x))))) return null;
      tracks.push({ p: 'x', keys: fs.map((f, i) => ({ t: at(f), v: lengthPx(parts[i][0]), e: ease(f) })) });
      if (parts.some((p) => p.length === 2)) tracks.push({ p: 'y', keys: fs.map((f, i) => ({ t: at(f), v: p2(parts[i]), e: ease(f) })) });
    } else if (prop === 'clip-path') {
      const first = vals[0];
      const last = vals[vals.length - 1];
      let dir = null;
      // The end whose side cuts away more is the hidden one: an out-wipe goes
      // from shown to hidden.
      let hiddenFirst = true;
      const a = insetSides(first);
      const b = insetSides(last);
      if (a && b) {
        const diff = [0, 1, 2, 3].filter((i) => a[i] !== b[i]);
        if (diff.length === 1) {
          dir = ['up', 'right', 'down', 'left'][diff[0]];
          const [x, y] = [a[diff[0]], b[diff[0]]];
          const unit = (v) => v.replace(/^-?\d*\.?\d+/, '');
          if (unit(x) === unit(y) && parseFloat(x) < parseFloat(y)) hiddenFirst = false;
        }
      } else if (polygonX(first) !== null && polygonX(last) !== null) dir = polygonX(first) > polygonX(last) ? 'diag-left' : 'diag-right';
      if (!dir || fs.length < 2) return null;
      const [from, to] = hiddenFirst ? [0, 100] : [100, 0];
      tracks.push({ p: 'wipe', dir, keys: fs.map((f, i) => ({ t: at(f), v: i === 0 ? from : i === fs.length - 1 ? to : 50, e: ease(f) })) });
    }
  }
  return tracks;
}
const p2 = (p) => (p.length === 2 ? lengthPx(p[1]) : 0);

// Leading and trailing repeats dropped; a last "hold" becomes smooth.
export function simplify(keys) {
  const k = [...keys];
  while (k.length > 1 && k[0].v === k[1].v) k.shift();
  while (k.length > 1 && k[k.length - 1].v === k[k.length - 2].v) k.pop();
  if (k.length && k[k.length - 1].e === 'hold') k[k.length - 1] = { ...k[k.length - 1], e: 'smooth' };
  return k;
}

function namedNodes(nodes, out = new Map()) {
  for (const n of nodes || []) {
    if (n && n.tag && n.name) out.set(n.name, n);
    if (n && n.children) namedNodes(n.children, out);
  }
  return out;
}

// The scene's html.lu-in/lu-out #name animations as keyframe tracks of its elements.
export function cssAnimationsToTracks(scene) {
  let css = String(scene.css || '');
  const named = namedNodes(scene.body);
  const converted = new Set();
  let count = 0;
  const selectors = scanRules(css).filter((x) => !x.at).map((x) => x.selector);
  for (const selector of selectors) {
    const m = /^html\.lu-(in|out)\s+#([A-Za-z_][\w-]*)$/.exec(selector);
    const node = m && named.get(m[2]);
    // Offsets change with every rewrite: the rule is found again in the text as it is now.
    const rule = node && scanRules(css).find((x) => !x.at && x.selector === selector);
    if (!rule) continue;
    const kind = m[1];
    const decls = parseDeclarations(css.slice(rule.bodyStart, rule.bodyEnd));
    if (!decls.animation) continue;
    const kept = [];
    const tracks = [];
    const props = new Set();
    for (const text of splitTop(decls.animation, ',').map((s) => s.trim()).filter(Boolean)) {
      const item = parseAnimation(text);
      const frames = item && item.once ? framesOf(css, item.name) : null;
      const t = frames ? tracksOf(frames, item) : null;
      if (!t) { kept.push(text); continue; }
      for (const f of frames) for (const p of Object.keys(f.decls)) if (p !== 'animation-timing-function') props.add(p);
      tracks.push(...t);
      converted.add(item.name);
    }
    if (!tracks.length) continue;
    count += tracks.length;
    node.anim = node.anim || {};
    node.anim[kind] = [...(node.anim[kind] || []), ...tracks.map(({ raw, ...t }) => ({ ...t, keys: raw ? t.keys : simplify(t.keys) }))];
    if (kept.length) node.anim[`${kind}Css`] = [...(node.anim[`${kind}Css`] || []), ...kept];
    delete decls.animation;
    for (const p of props) delete decls[p];
    css = setRule(css, rule.selector, Object.keys(decls).length ? decls : null);
    for (const p of props) {
      if (KEEP_STYLE.has(p)) continue;
      if (node.style) delete node.style[p];
      const own = scanRules(css).find((x) => !x.at && x.selector === `#${node.name}`);
      if (own) {
        const d = parseDeclarations(css.slice(own.bodyStart, own.bodyEnd));
        if (p in d) { delete d[p]; css = setRule(css, own.selector, Object.keys(d).length ? d : null); }
      }
    }
  }
  // Keyframes nothing refers to any more go with their line ends.
  const allKept = JSON.stringify(scene.body);
  for (const name of converted) {
    const rules = scanRules(css);
    const kf = rules.find((x) => x.at && new RegExp(`^@(-webkit-)?keyframes\\s+${name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`).test(x.selector));
    if (!kf) continue;
    const word = new RegExp(`(^|[\\s,:])${name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}(?![\\w-])`);
    const used = rules.some((x) => x !== kf && /animation(-name)?\s*:/.test(css.slice(x.bodyStart, x.bodyEnd)) && word.test(css.slice(x.bodyStart, x.bodyEnd))) || word.test(allKept);
    if (used) continue;
    let end = kf.end;
    while (end < css.length && /[\r\n]/.test(css[end])) end++;
    css = css.slice(0, kf.start) + css.slice(end);
  }
  scene.css = css.replace(/\n{3,}/g, '\n\n').trim();
  return count;
}
