// In and out presets and named effects, written as plain CSS.

// The shown end of a wipe: an inset() of zero draws what no clip-path draws,
// and unlike "none" it interpolates with the hidden end.
const WIPE_SHOWN = 'clip-path: inset(0 0 0 0);';

export const PRESETS = {
  fade: { label: 'Fade', state: 'opacity: 0;' },
  'slide-up': { label: 'Slide up', state: 'opacity: 0; transform: translateY(40px);' },
  'slide-down': { label: 'Slide down', state: 'opacity: 0; transform: translateY(-40px);' },
  'slide-left': { label: 'Slide left', state: 'opacity: 0; transform: translateX(60px);' },
  'slide-right': { label: 'Slide right', state: 'opacity: 0; transform: translateX(-60px);' },
  'wipe-right': { label: 'Wipe →', state: 'clip-path: inset(0 100% 0 0);', outState: 'clip-path: inset(0 0 0 100%);', shown: WIPE_SHOWN },
  'wipe-left': { label: 'Wipe ←', state: 'clip-path: inset(0 0 0 100%);', outState: 'clip-path: inset(0 100% 0 0);', shown: WIPE_SHOWN },
  'wipe-down': { label: 'Wipe ↓', state: 'clip-path: inset(0 0 100% 0);', outState: 'clip-path: inset(100% 0 0 0);', shown: WIPE_SHOWN },
  'wipe-up': { label: 'Wipe ↑', state: 'clip-path: inset(100% 0 0 0);', outState: 'clip-path: inset(0 0 100% 0);', shown: WIPE_SHOWN },
  scale: { label: 'Scale', state: 'opacity: 0; transform: scale(0.6);' },
  pop: { label: 'Pop', state: 'opacity: 0; transform: scale(0.4);', ease: 'cubic-bezier(0.34, 1.56, 0.64, 1)' },
  blur: { label: 'Blur', state: 'opacity: 0; filter: blur(16px);' },
};

export const IN_EASE = 'cubic-bezier(0.2, 0.8, 0.2, 1)';

export const EFFECTS = {
  pulse: { label: 'Pulse', frames: '50% { transform: scale(1.08); }', fill: 'both' },
  flash: { label: 'Flash', frames: '25%, 75% { opacity: 0.25; } 50% { opacity: 1; }', fill: 'both' },
  shake: { label: 'Shake', frames: '20%, 60% { transform: translateX(-12px); } 40%, 80% { transform: translateX(12px); }', fill: 'both' },
  glow: { label: 'Glow', frames: '50% { filter: drop-shadow(0 0 18px var(--accent, #00c2ff)) brightness(1.4); }', fill: 'both' },
  bounce: { label: 'Bounce', frames: '30% { transform: translateY(-24px); } 55% { transform: translateY(0); } 75% { transform: translateY(-8px); }', fill: 'both' },
  highlight: { label: 'Highlight', frames: '30% { background-color: var(--accent, #00c2ff); color: var(--ink, #000); }', fill: 'both' },
  spin: { label: 'Spin', frames: 'to { transform: rotate(360deg); }', fill: 'both' },
  'fade-out': { label: 'Fade out (stays)', frames: 'to { opacity: 0; }', fill: 'forwards' },
  'fade-in': { label: 'Fade in', frames: 'from { opacity: 0; }', fill: 'both' },
};

// The class and attribute keys of a named animation.
export const animClass = (name) => 'lu-anim-' + String(name).toLowerCase().replace(/[^\p{L}\p{N}_-]+/gu, '-');
export const nameKey = (name) => String(name).toLowerCase().replace(/[^a-z0-9_-]+/g, '-');

// used: {in: [keys], out: [keys]}.
export function animationCss(used) {
  const out = [];
  for (const key of used.in || []) {
    const p = PRESETS[key];
    if (!p) continue;
    out.push(`html:not(.lu-in):not(.lu-out) [data-in="${key}"] { ${p.state} }`);
    out.push(`html.lu-in [data-in="${key}"] { animation: dz-in-${key} var(--in-dur, 0.5s) var(--in-ease, ${p.ease || IN_EASE}) var(--in-delay, 0s) both; }`);
    out.push(`@keyframes dz-in-${key} { from { ${p.state} }${p.shown ? ` to { ${p.shown} }` : ''} }`);
  }
  for (const key of used.out || []) {
    const p = PRESETS[key];
    if (!p) continue;
    out.push(`html.lu-out [data-out="${key}"] { animation: dz-out-${key} var(--out-dur, 0.3s) var(--out-ease, ease-in) var(--out-delay, 0s) both; }`);
    out.push(`@keyframes dz-out-${key} { ${p.shown ? `from { ${p.shown} } ` : ''}to { ${p.outState || p.state} } }`);
  }
  return out.join('\n');
}

// named: [[name key, effect], ...].
export function namedCss(named) {
  const out = [];
  const frames = new Set();
  for (const [key, effect] of named) {
    const e = EFFECTS[effect];
    if (!e) continue;
    const cls = `lu-anim-${key}`;
    out.push(`[data-on-${key}="${effect}"].${cls}.${cls}, :root.${cls} [data-on-${key}="${effect}"] { animation: dz-fx-${effect} var(--on-${key}-dur, 0.6s) var(--on-${key}-ease, ease-in-out) var(--on-${key}-delay, 0s) ${e.fill}; }`);
    frames.add(effect);
  }
  for (const effect of frames) out.push(`@keyframes dz-fx-${effect} { ${EFFECTS[effect].frames} }`);
  return out.join('\n');
}
