// The Animation section of Properties: in and out presets with their timing,
// staying through a change, named animations and the stylesheet's animation classes.
import { h } from './dom.js';
import { edit, findNode, state } from './state.js';
import { PRESETS, EFFECTS, nameKey, IN_EASE } from './animations.js';
import {
  PACKS, partsOf, applyPack, clearPack, packLabel, NO_PACK_LABEL, staggerOf, staggerParts, MAX_STAGGER,
} from './packs.js';
import { askText } from './dialog.js';
import { section, field, textInput, putStyle } from './propfields.js';

const sheetText = () => state.stylesheet.text || '';

// The easings offered for presets (any other CSS easing can be typed).
export const EASINGS = [
  [IN_EASE, 'smooth'], ['ease-out', 'ease-out'], ['ease-in', 'ease-in'], ['ease-in-out', 'ease-in-out'], ['linear', 'linear'],
  ['cubic-bezier(0.34, 1.56, 0.64, 1)', 'overshoot'],
];
const EASING_LIST = 'dz-easings';
const easingName = (v) => EASINGS.find(([e]) => e === v)?.[1] || v;
function easingField(node, prop, label, fallback) {
  if (!document.getElementById(EASING_LIST)) {
    document.body.append(h('datalist', { id: EASING_LIST }, EASINGS.map(([v, l]) => (l === v ? new Option(v) : new Option(l, v)))));
  }
  const own = node.style?.[prop] ?? '';
  const input = textInput(own, (v) => putStyle(node.id, (st) => { if (v.trim()) st[prop] = v.trim(); else delete st[prop]; }, { merge: `${node.id}:${prop}`, typing: true }),
    { placeholder: `${easingName(fallback)} (default)`, list: EASING_LIST, cls: 'dz-ease' });
  input.dataset.prop = prop;
  return field(label, input, { own: !!own, hint: 'easing: how it speeds up and slows down' });
}

// The pack row of a box with parts: the packs, none, and the frames between the parts.
function packRows(node) {
  const pick = h('select', {
    class: 'dz-pack',
    onchange: () => { if (pick.value === '-') clearPack(node.id); else if (pick.value) applyPack(node.id, pick.value); },
  }, new Option('Pack: the box and its parts at once…', ''), Object.keys(PACKS).map((k) => new Option(packLabel(k), k)), new Option(NO_PACK_LABEL, '-'));
  const stagger = h('input', { type: 'number', min: '0', max: String(MAX_STAGGER), step: '1', class: 'dz-pack-stagger', value: String(staggerOf(node)) });
  stagger.addEventListener('input', () => {
    const n = Number(stagger.value);
    if (stagger.value.trim() === '' || !Number.isFinite(n)) return;
    staggerParts(node.id, n);
  });
  return [field('Pack', pick, { hint: `${partsOf(node).length} parts, one after another` }),
    field('Stagger', h('span', { class: 'dz-style-row' }, stagger, h('span', { class: 'dz-unit' }, 'frames between the parts')),
      { hint: 'only the stagger: the parts keep their presets' })];
}

export function animationSection(node) {
  const sec = section('Animation', { hint: 'How the element comes in and goes out, and what it does in named animations clients start (AnimateStoryboard "Flash").' });
  const a = node.attrs || {};
  const setAttr = (k, v, { typing = false } = {}) => edit(() => {
    const n = findNode(node.id).node;
    n.attrs = { ...(n.attrs || {}) };
    if (v === null) delete n.attrs[k]; else n.attrs[k] = v;
  }, { merge: `${node.id}:attr:${k}`, panel: !typing });
  if (typeof node.tag === 'string' && partsOf(node).length >= 2) sec.body.append(...packRows(node));
  for (const [kind, label] of [['in', 'In'], ['out', 'Out']]) {
    const cur = a[`data-${kind}`] || '';
    const pick = h('select', {
      onchange: () => edit(() => {
        const n = findNode(node.id).node;
        n.attrs = { ...(n.attrs || {}) };
        n.style = { ...(n.style || {}) };
        if (pick.value) n.attrs[`data-${kind}`] = pick.value;
        else { delete n.attrs[`data-${kind}`]; for (const p of ['dur', 'delay', 'ease']) delete n.style[`--${kind}-${p}`]; }
      }),
    }, new Option('(none)', ''), Object.entries(PRESETS).map(([k, p]) => new Option(p.label, k, false, k === cur)));
    sec.body.append(field(label, pick, { own: !!cur }));
    if (!cur) continue;
    sec.body.append(secondsField(node, `--${kind}-dur`, `${label} duration`, kind === 'in' ? '0.5' : '0.3'),
      secondsField(node, `--${kind}-delay`, `${label} delay`, '0'));
    sec.body.append(easingField(node, `--${kind}-ease`, `${label} easing`, kind === 'in' ? PRESETS[cur]?.ease || IN_EASE : 'ease-in'));
  }
  const keep = 'data-keep' in a;
  const stays = h('input', { type: 'checkbox', checked: keep, onchange: () => setAttr('data-keep', stays.checked ? '' : null) });
  sec.body.append(field('Stays', stays, { own: keep, hint: 'through a change (a new take of a toggle scene or another layout with an element of the same name) it stays and moves to its place instead of going out and coming in' }));
  if (keep) {
    sec.body.append(field('moves in', textInput(a['data-keep'] || '', (v) => {
      const t = v.trim().replace(/s$/, '');
      if (t !== '' && !(Number(t) >= 0)) return;
      setAttr('data-keep', t, { typing: true });
    }, { placeholder: '0.5' }), { own: !!a['data-keep'], hint: 'seconds to its new place and size' }));
  }
  for (const [k, v] of Object.entries(a)) if (k.startsWith('data-on-')) sec.body.append(...namedRows(node, k.slice(8), v));
  const animated = animatedClasses(sheetText());
  if (animated.length) {
    const on = new Set(node.classes || []);
    sec.body.append(field('Animation classes', h('span', { class: 'dz-chips' }, animated.map((c) => h('button', {
      class: `dz-chip${on.has(c) ? ' on' : ''}`, 'data-class': c,
      onclick: (e) => {
        e.preventDefault();
        edit(() => { const n = findNode(node.id).node; const l = n.classes || []; n.classes = l.includes(c) ? l.filter((x) => x !== c) : [...l, c]; });
      },
    }, `.${c}`))), { own: animated.some((c) => on.has(c)), hint: 'classes of the shared stylesheet that animate when the layout comes in or goes out' }));
    if (animated.some((c) => on.has(c))) sec.body.append(secondsField(node, '--d', 'class delay', '0'));
  }
  sec.body.append(h('button', {
    class: 'dz-add-named',
    onclick: async (e) => {
      e.preventDefault();
      const typed = await askText('Name of the animation (clients start it with AnimateStoryboard):', 'Flash');
      const key = typed ? nameKey(typed.trim()) : '';
      if (key && !(`data-on-${key}` in (findNode(node.id)?.node.attrs || {}))) setAttr(`data-on-${key}`, 'flash');
    },
  }, '+ Named animation'));
  return sec;
}

// The classes of the stylesheet that animate under html.lu-in or html.lu-out.
export function animatedClasses(text) {
  const out = new Set();
  for (const m of String(text || '').matchAll(/html\.lu-(?:in|out)\s+\.([A-Za-z_-][\w-]*)/g)) out.add(m[1]);
  return [...out].sort();
}

// A named animation: its effect and its timing, or × to remove it.
function namedRows(node, key, effect) {
  const pick = h('select', {
    onchange: () => edit(() => { const n = findNode(node.id).node; n.attrs = { ...n.attrs, [`data-on-${key}`]: pick.value }; }),
  }, Object.entries(EFFECTS).map(([k, e]) => new Option(e.label, k, false, k === effect)));
  const remove = h('button', {
    title: `Remove ${key}`,
    onclick: (e) => {
      e.preventDefault();
      edit(() => {
        const n = findNode(node.id).node;
        n.attrs = { ...n.attrs };
        delete n.attrs[`data-on-${key}`];
        n.style = { ...(n.style || {}) };
        for (const p of ['dur', 'delay', 'ease']) delete n.style[`--on-${key}-${p}`];
      });
    },
  }, '×');
  return [field(`on ${key}`, h('span', { class: 'dz-style-row' }, pick, remove), { own: true }),
    secondsField(node, `--on-${key}-dur`, `${key} duration`, '0.6'), secondsField(node, `--on-${key}-delay`, `${key} delay`, '0'),
    easingField(node, `--on-${key}-ease`, `${key} easing`, 'ease-in-out')];
}

// Seconds of a timing property, written <n>s, at least 0.
function secondsField(node, prop, label, placeholder) {
  const s = node.style || {};
  return field(label, textInput(String(s[prop] || '').replace(/s$/, ''), (v) => {
    const n = Number(v);
    if (v.trim() !== '' && !(n >= 0)) return;
    putStyle(node.id, (st) => { if (v.trim() === '') delete st[prop]; else st[prop] = `${n}s`; }, { merge: `${node.id}:${prop}`, typing: true });
  }, { placeholder }), { own: !!s[prop], hint: 'seconds' });
}
