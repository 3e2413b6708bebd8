// The timeline's rows that come from CSS: the scene's own animation rules,
// the stylesheets' rules read from the canvas, and the rows of lists.
import { findNode, walkNodes, contextPathOf, joinPath, valueAt } from './state.js';
import { parseAnimation } from './keyframes.js';
import { scanRules, parseDeclarations, splitTop } from './css.js';
import { parseSeconds } from './tracks.js';

const LISTS = new Set(['lu-items', 'lu-ticker']);
const DEFAULT_ROWS = 4;
const MIN_ROWS = 2;
const MAX_ROWS = 6;
// Targets of the designer's own generated rules.
const OWN = /\[data-(in|out|on-|kf|mask)/;
const esc = (s) => String(s).replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const norm = (s) => String(s).trim().replace(/\s+/g, ' ');
const clampRows = (n) => Math.min(MAX_ROWS, Math.max(MIN_ROWS, n));
const nameOf = (n) => n?.name || n?.component || n?.tag || '';

// The target of a selector for the kind: "html.lu-in X" → "X"; null when it is another kind's.
export function kindTarget(kind, selector) {
  const s = norm(selector);
  const m = kind === 'in' || kind === 'out'
    ? new RegExp(`^html\\.lu-${kind} (.+)$`).exec(s)
    : new RegExp(`^(?:html|:root)?\\.lu-anim-${esc(kind.slice(3))} (.+)$`).exec(s);
  return m ? m[1] : null;
}

export const animatesStyle = (style) => {
  const v = String(style.getPropertyValue('animation') || style.getPropertyValue('animation-name') || '').trim();
  return !!v && !/^none(\s|,|$)/.test(v);
};

function styleRules(doc) {
  const out = [];
  const walk = (rules) => {
    for (const r of rules || []) {
      if (r.selectorText !== undefined && r.style) out.push(r);
      else if (r.cssRules && !r.keyText && r.name === undefined) walk(r.cssRules);
    }
  };
  for (const sheet of doc?.styleSheets || []) {
    try { walk(sheet.cssRules); } catch { /* a sheet we may not read */ }
  }
  return out;
}

function keyframeOffsets(doc, sceneCss, name) {
  const r = scanRules(sceneCss || '').find((x) => x.at && new RegExp(`^@(-webkit-)?keyframes\\s+${esc(name)}$`).test(x.selector));
  const texts = [];
  if (r) for (const f of scanRules(sceneCss.slice(r.bodyStart, r.bodyEnd))) texts.push(f.selector);
  else {
    for (const sheet of doc?.styleSheets || []) {
      let rules = [];
      try { rules = [...sheet.cssRules]; } catch { /* unreadable */ }
      const kf = rules.find((x) => x.type === CSSRule.KEYFRAMES_RULE && x.name === name);
      if (kf) { for (const k of kf.cssRules) texts.push(k.keyText); break; }
    }
  }
  const offsets = texts.flatMap((t) => t.split(',')).map((s) => s.trim().toLowerCase())
    .map((s) => (s === 'from' ? 0 : s === 'to' ? 1 : parseFloat(s) / 100)).filter((v) => Number.isFinite(v));
  return [...new Set(offsets)].sort((a, b) => a - b);
}

function namedIds() {
  const out = new Map();
  walkNodes((n) => { if (n.name && n.id && !out.has(n.name)) out.set(n.name, n.id); });
  return out;
}

// The scene's own "html.lu-<kind> X { animation }" rules, read only.
export function sceneCssRows(scene, kind, frameDoc = null) {
  const css = String(scene?.css || '');
  const rows = [];
  const ids = namedIds();
  for (const rule of scanRules(css)) {
    if (rule.at) continue;
    const decls = parseDeclarations(css.slice(rule.bodyStart, rule.bodyEnd));
    if (!decls.animation || /^none\b/.test(decls.animation.trim())) continue;
    for (const part of splitTop(rule.selector, ',')) {
      const target = kindTarget(kind, part);
      if (!target) continue;
      const items = splitTop(decls.animation, ',').map((x) => parseAnimation(x.trim())).filter(Boolean)
        .map((it) => ({ name: it.name, delay: it.delay, dur: it.dur, offsets: keyframeOffsets(frameDoc, css, it.name) }));
      if (!items.length) continue;
      const m = /^#([A-Za-z_][\w-]*)$/.exec(target);
      const id = m ? ids.get(m[1]) || null : null;
      rows.push({ type: 'css', id, name: m ? m[1] : target, label: target, items });
    }
  }
  return rows;
}

// The animation a rule gives an element, resolved with the element's custom
// properties on a hidden probe, so var() and the class delay --d apply.
function resolved(doc, el, rule) {
  const probe = doc.createElement('div');
  probe.style.display = 'none';
  const cs = el ? doc.defaultView.getComputedStyle(el) : null;
  const text = rule.style.cssText;
  const vars = new Set(['--d', ...[...text.matchAll(/var\(\s*(--[\w-]+)/g)].map((m) => m[1])]);
  for (const v of vars) { const value = cs?.getPropertyValue(v); if (value) probe.style.setProperty(v, value); }
  // Important, so that the designer's own hold of every animation at its end
  // (html.dz-static *) does not change what is read.
  probe.style.setProperty('animation', 'none', 'important');
  for (const p of ['animation', 'animation-name', 'animation-duration', 'animation-delay']) {
    const v = rule.style.getPropertyValue(p);
    if (v) probe.style.setProperty(p, v, 'important');
  }
  (doc.body || doc.documentElement).append(probe);
  const pcs = doc.defaultView.getComputedStyle(probe);
  const names = pcs.animationName.split(',').map((s) => s.trim());
  const durs = pcs.animationDuration.split(',').map((s) => parseSeconds(s.trim()) ?? 0);
  const delays = pcs.animationDelay.split(',').map((s) => parseSeconds(s.trim()) ?? 0);
  probe.remove();
  return names.map((name, i) => ({ name, dur: durs[i % durs.length], delay: delays[i % delays.length] })).filter((it) => it.name && it.name !== 'none');
}

function sceneSelectors(scene) {
  const out = new Set();
  for (const r of scanRules(String(scene?.css || ''))) if (!r.at) for (const p of splitTop(r.selector, ',')) out.add(norm(p));
  return out;
}

// The stylesheets' rules for the kind that match elements of the scene, one row per element and rule.
export function sheetRows(doc, scene, kind) {
  if (!doc) return [];
  const shown = sceneSelectors(scene);
  const rows = [];
  const seen = new Set();
  for (const rule of styleRules(doc)) {
    if (!animatesStyle(rule.style)) continue;
    for (const part of splitTop(rule.selectorText, ',')) {
      if (shown.has(norm(part))) continue;
      const target = kindTarget(kind, part);
      if (!target || OWN.test(target)) continue;
      let els = [];
      try { els = [...doc.querySelectorAll(target)]; } catch { continue; }
      for (const el of els) {
        const id = el.getAttribute('data-dz-id');
        if (!id || el.hasAttribute('data-dz-in') || seen.has(`${id}\n${part}`)) continue;
        seen.add(`${id}\n${part}`);
        const items = resolved(doc, el, rule).map((it) => ({ ...it, offsets: keyframeOffsets(doc, '', it.name) }));
        if (!items.length) continue;
        const d0 = parseSeconds(doc.defaultView.getComputedStyle(el).getPropertyValue('--d')) ?? 0;
        const name = nameOf(findNode(id)?.node) || id;
        rows.push({ type: 'sheet', id, name, label: `${name} · ${norm(target)}`, items, d0 });
      }
    }
  }
  return rows;
}

// The list whose rows the node is in: {list, step (s), count}, or null.
export function listOf(id) {
  const hit = findNode(id);
  if (!hit) return null;
  for (let i = hit.path.length - 1; i >= 1; i--) {
    const n = findNode(hit.path[i]).node;
    const parent = findNode(hit.path[i - 1]).node;
    if (n.tag === 'template' && LISTS.has(parent.tag) && !('data-separator' in (n.attrs || {}))) return listRows(parent);
  }
  return null;
}

// A list's rows as the timeline shows them: per-item delay and 2 to 6 rows.
export function listRows(list) {
  const a = list.attrs || {};
  const visible = Number(a['items-visible']) > 0 ? Math.round(Number(a['items-visible'])) : DEFAULT_ROWS;
  let shown = visible;
  try {
    const sample = valueAt(joinPath(contextPathOf(list.id), a.items));
    if (Array.isArray(sample)) shown = Math.min(visible, sample.length);
  } catch { /* no sample */ }
  return { list, step: parseSeconds(a['per-item-delay']) ?? 0, count: clampRows(shown) };
}

// The rows of each list coming in or going out with the stylesheet's row animation.
export function listRowBars(doc, kind) {
  if (!doc) return [];
  const cls = new RegExp(`\\.lu-row-${kind}(?![\\w-])`);
  const rule = styleRules(doc).find((r) => animatesStyle(r.style) && splitTop(r.selectorText, ',').some((p) => cls.test(p)));
  if (!rule) return [];
  const rows = [];
  walkNodes((n) => {
    if (!LISTS.has(n.tag)) return;
    const a = n.attrs || {};
    const step = parseSeconds(a['per-item-delay']) ?? 0;
    const count = clampRows(Number(a['items-visible']) > 0 ? Math.round(Number(a['items-visible'])) : DEFAULT_ROWS);
    const el = doc.querySelector(`[data-dz-id="${CSS.escape(n.id)}"]`);
    const items = resolved(doc, el, rule);
    if (!items.length) return;
    const bars = [];
    for (let i = 0; i < count; i++) for (const it of items) bars.push({ start: it.delay + i * step, dur: it.dur });
    rows.push({ type: 'list', id: n.id, label: `${nameOf(n)}: ${count} rows, ${step}s apart`, bars });
  });
  return rows;
}

// Elements that CSS rules with an animation reach, whatever the kind.
const STATE_PREFIX = /^\s*(?:html|:root)?(?:\.lu-(?:in|out|anim-[\w-]+)|:not\([^)]*\))+\s+/;
export function cssAnimatedIds(doc, scene) {
  const ids = new Set();
  if (doc) {
    for (const rule of styleRules(doc)) {
      if (!animatesStyle(rule.style)) continue;
      for (const part of splitTop(rule.selectorText, ',')) {
        let els = [];
        try { els = doc.querySelectorAll(part.replace(STATE_PREFIX, '')); } catch { continue; }
        for (const el of els) { const id = el.getAttribute('data-dz-id'); if (id) ids.add(id); }
      }
    }
    return ids;
  }
  const named = namedIds();
  const css = String(scene?.css || '');
  for (const r of scanRules(css)) {
    if (r.at || !/animation(-name)?\s*:/.test(css.slice(r.bodyStart, r.bodyEnd))) continue;
    for (const part of splitTop(r.selector, ',')) {
      const m = /#([A-Za-z_][\w-]*)\s*$/.exec(part);
      if (m && named.has(m[1])) ids.add(named.get(m[1]));
    }
  }
  return ids;
}
