// Broadcast rules of the Problems check: composite-safe colours, contrast,
// text size for the frame.
import { resolveRelative } from './resolve.js';
import { variableMap, setVariable, splitTop } from './css.js';
import { spacingScale, spacingValue, SPACING_PROPS } from './spacing.js';
import { textStyles, applyTextStyle, saveAsTextStyle, textStyleName, TEXT_PROPS } from './textstyles.js';
import { fontFaces } from './assets.js';
import { edit, status } from './state.js';
import { askText } from './dialog.js';

// [r, g, b] of 0..255 → null when composite-safe, else the peak in IRE.
export function compositeExcess([r, g, b]) {
  const R = r / 255;
  const G = g / 255;
  const B = b / 255;
  const Y = 0.299 * R + 0.587 * G + 0.114 * B;
  const U = 0.492 * (B - Y);
  const V = 0.877 * (R - Y);
  const C = Math.sqrt(U * U + V * V);
  if (Y + C > 1.2) return Math.round((Y + C) * 100);
  if (Y - C < -0.2) return Math.round((Y - C) * 100);
  return null;
}

const channel = (v) => {
  const c = v / 255;
  return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
};
const luminance = ([r, g, b]) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);

// The contrast ratio of two colours.
export function contrast(a, b) {
  const la = luminance(a) + 0.05;
  const lb = luminance(b) + 0.05;
  return Math.max(la, lb) / Math.min(la, lb);
}

// The smallest text that reads on air for a frame height.
export const minTextPx = (frameHeight) => Math.ceil(frameHeight / 60);
export function smallText(label, size, frameHeight) {
  const min = minTextPx(frameHeight);
  return size < min ? `${label}: text of ${Math.round(size)} px is small for ${frameHeight} lines (at least ${min} px reads on air)` : null;
}

// ------------------------------------------------------------ the Problems list


export const LEVELS = ['error', 'warning', 'info', 'design'];
const PATH_ATTRS = /^(data-bind|data-show|data-hide|data-context|items|data-(class|set|var)-.+)$/;
const present = (folder, from, href) => {
  const h = String(href ?? '').trim();
  if (!h || /^[a-zA-Z][a-zA-Z0-9+.-]*:/.test(h) || h.startsWith('/') || h.startsWith('#')) return true;
  const p = resolveRelative(from, h);
  return p !== null && folder.has(p.toLowerCase());
};
const folderOf = (path) => path.split('/').slice(0, -1).join('/');
const isSequence = (src) => /%0?\d*d/.test(src);

// context: {kind, output, files, components, sources, stylesheet: {path, text}, stylesheets}
export function problemsOf(doc, context) {
  const out = [];
  const files = new Set((context.files || []).map((f) => f.toLowerCase()));
  const folders = new Set([...files].flatMap((f) => { const parts = f.split('/'); return parts.slice(1).map((_, i) => parts.slice(0, i + 1).join('/')); }));
  const output = doc.output || context.output || 'scene.html';
  const vars = variableMap(context.stylesheet?.text || '');
  const sources = new Set(context.sources || []);
  const components = new Set(context.components || []);
  const names = new Map();
  const add = (level, text, id, more = {}) => out.push({ level, text, id: id || null, ...more });
  const urlsIn = (text) => [...String(text).matchAll(/url\(\s*(["']?)([^"')]*)\1\s*\)/g)].map((m) => m[2]);
  const varsIn = (where, text, id) => {
    for (const m of String(text).matchAll(/var\(\s*(--[\w-]+)\s*\)/g)) {
      if (!(m[1] in vars)) add('warning', `${where}: var(${m[1]}) is no variable of the shared stylesheet (no value, no fallback)`, id);
    }
  };
  const faces = Object.keys(fontFaces(context.stylesheet?.text || ''));
  const hasFont = context.fontPresent || fontPresent;
  const fontsSeen = new Set();
  const fontsIn = (where, value, id) => {
    for (const fam of splitTop(value, ',')) {
      const key = `${where}\n${fam.trim().toLowerCase()}`;
      if (!fam.trim() || fontsSeen.has(key)) continue;
      fontsSeen.add(key);
      if (!hasFont(fam, faces)) add('info', `${where}: the font ${fam.trim()} isn't in this browser (nor an @font-face): a fallback shows`, id);
    }
  };
  const walk = (nodes, inRow) => {
    for (const n of nodes || []) {
      if (!n || typeof n.text === 'string' || typeof n.comment === 'string') continue;
      const label = n.name || n.tag || n.component;
      const a = n.attrs || {};
      if (n.component && !components.has(n.component)) add('error', `The component "${n.component}" is missing`, n.id);
      if (n.name && !inRow) {
        if (names.has(n.name)) { if (names.get(n.name) === 1) add('error', `The name ${n.name} is used twice: SetProperty / CallMethod reach the first only`, n.id); names.set(n.name, 2); }
        else names.set(n.name, 1);
      }
      for (const [k, v] of Object.entries(a)) {
        if (!PATH_ATTRS.test(k)) continue;
        for (const m of String(v).matchAll(/\bSources\.([A-Za-z_][\w]*)/gi)) {
          if (!sources.has(m[1])) add('error', `${label}: the data source ${m[1]} is not in the app`, n.id);
        }
        if (k.startsWith('data-var-') && !(`--${k.slice(9)}` in vars)) add('warning', `${label}: --${k.slice(9)} set from the data is no variable of the shared stylesheet`, n.id);
      }
      if (['img', 'lu-video', 'lu-wave', 'lu-mask'].includes(n.tag) && a.src && !(n.tag === 'lu-mask' && isSequence(a.src)) && !present(files, output, a.src)) {
        add('error', `${label}: ${a.src} is not in the layout folder`, n.id);
      }
      if (a['data-src'] !== undefined) {
        const src = String(a['data-src']);
        if (!/\{/.test(src)) { if (!present(files, output, src)) add('error', `${label}: ${src} is not in the layout folder`, n.id); }
        else {
          const dir = resolveRelative(output, folderOf(src.split('{')[0]) + '/x');
          if (dir !== null && folderOf(dir) && !folders.has(folderOf(dir).toLowerCase())) add('warning', `${label}: the folder of ${src} is not in the layout folder`, n.id);
        }
      }
      if (n.tag === 'lu-slideshow' && a.folder) {
        const dir = resolveRelative(output, `${String(a.folder).replace(/\/+$/, '')}/x`);
        if (dir !== null && !folders.has(folderOf(dir).toLowerCase())) add('error', `${label}: the folder ${a.folder} is not in the layout folder`, n.id);
      }
      for (const v of Object.values(n.style || {})) {
        for (const u of urlsIn(v)) if (!present(files, output, u)) add('error', `${label}: ${u} is not in the layout folder`, n.id);
        varsIn(label, v, n.id);
      }
      if (n.style?.['font-family']) fontsIn(label, n.style['font-family'], n.id);
      walk(n.children, inRow || n.tag === 'template');
    }
  };
  const roots = context.kind === 'component' ? (doc.root ? [doc.root] : []) : doc.body || [];
  walk(roots, false);
  for (const u of urlsIn(doc.css || '')) if (!present(files, output, u)) add('error', `CSS: ${u} is not in the layout folder`);
  varsIn('CSS', doc.css || '');
  for (const m of String(doc.css || '').matchAll(/(?:^|[;{\s])font-family\s*:\s*([^;{}]+)/gi)) fontsIn('CSS', m[1].replace(/!important\s*$/i, ''));
  for (const h of doc.head || []) {
    for (const m of String(h).matchAll(/\b(?:src|href)\s*=\s*["']([^"']*)["']/gi)) if (!present(files, output, m[1])) add('error', `Head: ${m[1]} is not in the layout folder`);
  }
  for (const s of Array.isArray(doc.stylesheets) ? doc.stylesheets : []) {
    if (s !== '@project' && !present(files, output, s)) add('error', `The stylesheet ${s} is not in the layout folder`);
  }
  out.push(...designRules(roots, { vars, scale: spacingScale(context.stylesheet?.text || ''), stylesheet: context.stylesheet }));
  return out.sort((x, y) => LEVELS.indexOf(x.level) - LEVELS.indexOf(y.level));
}

export function countProblems(doc, context) {
  const list = problemsOf(doc, context);
  const errors = list.filter((p) => p.level === 'error').length;
  const warnings = list.filter((p) => p.level === 'warning').length;
  return { errors, warnings, all: list.filter((p) => p.level !== 'design').length };
}

const COLOUR_PROPS = ['color', 'background', 'background-color', 'border-color', 'fill', 'stroke', 'outline-color'];
const NOT_A_COLOUR = /^(transparent|currentcolor|inherit|initial|unset|revert|none)$/i;
const isColour = (v) => {
  const t = String(v).trim();
  if (NOT_A_COLOUR.test(t) || /var\(/i.test(t)) return false;
  if (/^(#[0-9a-f]{3,8}|(rgba?|hsla?)\([^()]*\))$/i.test(t)) return true;
  return typeof CSS !== 'undefined' && /^[a-z]+$/i.test(t) && CSS.supports('color', t);
};
const same = (a, b) => String(a).trim().toLowerCase() === String(b).trim().toLowerCase();
// A typed variable name as --name: leading "-" dropped, other runs of characters as "-".
export const variableName = (typed) => {
  const n = String(typed ?? '').trim().replace(/^-+/, '').replace(/[^A-Za-z0-9_-]+/g, '-');
  return n ? `--${n}` : '';
};

// Own styles of elements outside instances: spacing off the scale, colours and
// font sizes that are (or could be) variables and text styles. A rule whose fix
// needs a name says what to ask (ask, default value) and runs with the answer;
// run() asks and applies it as one undo step.
export function designRules(nodes, { vars, scale, stylesheet = null }) {
  const out = [];
  const colourVars = Object.entries(vars).filter(([, v]) => isColour(v));
  const styles = stylesheet ? textStyles(stylesheet.text) : [];
  const walk = (list) => {
    for (const n of list || []) {
      if (!n || !n.tag) continue;
      const label = n.name || n.tag;
      const style = n.style || {};
      if (scale) {
        for (const [k, v] of Object.entries(style)) {
          if (!SPACING_PROPS.has(k) || !/\d+(\.\d+)?px/.test(v)) continue;
          const fixed = String(v).replace(/(-?)(\d*\.?\d+)px/g, (all, neg, num) => {
            const px = Number(num);
            if (px === 0) return all;
            const s = spacingValue(scale, px);
            if (!s.startsWith('var(')) return all;
            return neg ? `calc(${s} * -1)` : s;
          });
          if (fixed !== v) out.push({ level: 'design', text: `${label}: ${k} ${v} is off the spacing scale`, id: n.id, fixLabel: 'Use the scale', fix: () => { n.style[k] = fixed; } });
        }
      }
      for (const k of COLOUR_PROPS) {
        const v = style[k];
        if (!v || !isColour(v)) continue;
        const hit = colourVars.find(([, c]) => same(c, v));
        if (hit) out.push({ level: 'design', text: `${label}: ${k} ${v} is the colour of ${hit[0]}`, id: n.id, fixLabel: `Use ${hit[0]}`, fix: () => { n.style[k] = `var(${hit[0]})`; } });
        else if (stylesheet) out.push(colourVariableRule(n, k, v, label, stylesheet));
      }
      const size = style['font-size'];
      if (size && stylesheet && !/var\(/i.test(size)) {
        const hit = styles.find((c) => c.declarations['font-size'] && same(c.declarations['font-size'], size));
        if (hit) {
          out.push({
            level: 'design', text: `${label}: font-size ${size} is the size of the text style .${hit.name}`, id: n.id, fixLabel: `Use .${hit.name}`,
            fix: () => {
              n.classes = [...new Set([...(n.classes || []), hit.name])];
              for (const [p, val] of Object.entries(hit.declarations)) if (TEXT_PROPS.has(p) && n.style[p] !== undefined && same(n.style[p], val)) delete n.style[p];
            },
          });
        } else {
          const ask = { message: 'Name of the text style (a class of the shared stylesheet):', value: n.name ? n.name.toLowerCase() : 'title' };
          out.push({
            level: 'design', text: `${label}: font-size ${size} is in no text style`, id: n.id, fixLabel: 'Save as text style…', ask,
            fix: (typed) => {
              const cls = textStyleName(typed);
              if (!cls) return false;
              const r = applyTextStyle(stylesheet.text, n, cls);
              stylesheet.text = r.text;
              n.style = r.style;
              n.classes = r.classes;
              return cls;
            },
            run: () => saveAsTextStyle(n),
          });
        }
      }
      if (!n.component) walk(n.children);
    }
  };
  walk(nodes);
  return out;
}

function colourVariableRule(n, k, v, label, stylesheet) {
  const ask = { message: `Name of the colour variable for ${v} (as --name; the same colour elsewhere can use it then):`, value: 'color' };
  const p = {
    level: 'design', text: `${label}: ${k} ${v} is in no colour variable`, id: n.id, fixLabel: 'Make variable…', ask,
    // A taken name is refused: its other uses would change colour.
    fix: (typed) => {
      const name = variableName(typed);
      if (!name) return false;
      if (name in variableMap(stylesheet.text)) throw new Error(`There is a variable ${name} already`);
      stylesheet.text = setVariable(stylesheet.text, name, String(v).trim());
      n.style[k] = `var(${name})`;
      return name;
    },
    run: async () => {
      const typed = await askText(ask.message, ask.value);
      if (typed === null || !variableName(typed)) return null;
      try {
        const name = edit(() => p.fix(typed));
        status(`${name}: ${String(v).trim()} - a change in Variables changes all that use it`);
        return name;
      } catch (e) { status(e.message, 'error'); return null; }
    },
  };
  return p;
}

// The fixes that need no name, applied in order.
export function applyFixes(list, argument) {
  let n = 0;
  for (const p of list) if (p.fix && !p.ask) { p.fix(argument); n++; }
  return n;
}

// list: problems; select(id) shows an element; fixAll(fixable) and apply(p) change
// the document (by default each as one undo step).
export function renderProblems(panel, list, {
  select = () => {}, fixAll = (fixable) => edit(() => applyFixes(fixable)),
  apply = (p) => (p.run ? p.run() : edit(() => p.fix())),
} = {}) {
  panel.replaceChildren();
  const fixable = list.filter((p) => p.fix && !p.ask);
  if (fixable.length && fixAll) {
    const b = document.createElement('button');
    b.className = 'dz-problems-fixall';
    b.textContent = `Fix all ${fixable.length}`;
    b.onclick = () => fixAll(fixable);
    panel.append(b);
  }
  if (!list.length) {
    const p = document.createElement('p');
    p.className = 'dz-problems-none';
    p.textContent = 'No problems';
    panel.append(p);
  }
  for (const p of list) {
    const row = document.createElement('div');
    row.className = `dz-problem dz-problem-${p.level}`;
    row.textContent = p.text;
    if (p.id) row.onclick = () => select(p.id);
    if (p.fix && p.fixLabel) {
      const b = document.createElement('button');
      b.textContent = p.fixLabel;
      b.onclick = (e) => { e.stopPropagation(); apply(p); };
      row.append(' ', b);
    }
    panel.append(row);
  }
  return panel;
}

// ------------------------------------------------------------ rules of the scene as drawn

const rgbOf = (css) => {
  const m = /rgba?\(\s*([\d.]+)[,\s]+([\d.]+)[,\s]+([\d.]+)(?:[,\s/]+([\d.]+%?))?\s*\)/.exec(String(css));
  if (!m) return null;
  const a = m[4] === undefined ? 1 : m[4].endsWith('%') ? parseFloat(m[4]) / 100 : Number(m[4]);
  return { rgb: [Number(m[1]), Number(m[2]), Number(m[3])], a };
};
// The first opaque background behind an element.
const styleOf = (el) => (el.ownerDocument.defaultView || window).getComputedStyle(el);
function backgroundOf(el) {
  for (let e = el; e && e.nodeType === 1; e = e.parentElement) {
    const c = rgbOf(styleOf(e).backgroundColor);
    if (c && c.a >= 0.99) return c.rgb;
  }
  return null;
}
const hasText = (el) => [...el.childNodes].some((c) => c.nodeType === 3 && c.data.trim());

// node: the designer node; element: its element on the canvas; frame: {width, height} and the
// element's box in frame pixels as frame.box.
export function broadcastRules(node, element, frame) {
  const out = [];
  const label = node.name || node.tag;
  // Not drawn (hidden, a template, display: none): nothing to judge.
  if (!element.getClientRects().length) return out;
  const cs = styleOf(element);
  const box = frame.box || element.getBoundingClientRect();
  if (box.right <= 0 || box.bottom <= 0 || box.left >= frame.width || box.top >= frame.height) {
    out.push({ level: 'info', text: `${label} is outside the frame`, id: node.id });
    return out;
  }
  const text = hasText(element);
  if (text) {
    const small = smallText(label, parseFloat(cs.fontSize), frame.height);
    if (small) out.push({ level: 'design', text: small, id: node.id });
    const fg = rgbOf(cs.color);
    const bg = backgroundOf(element);
    if (fg && bg && contrast(fg.rgb, bg) < 3) out.push({ level: 'design', text: `${label}: the text and its background have a contrast of ${contrast(fg.rgb, bg).toFixed(1)}:1 (at least 3:1 reads on air)`, id: node.id });
    const mx = frame.width * 0.05;
    const my = frame.height * 0.05;
    if (box.left < mx || box.top < my || box.right > frame.width - mx || box.bottom > frame.height - my) {
      out.push({ level: 'design', text: `${label}: text outside the graphics safe area`, id: node.id });
    }
  }
  for (const [what, value] of [['text', text ? cs.color : null], ['background', cs.backgroundColor]]) {
    const c = value && rgbOf(value);
    if (!c || c.a === 0) continue;
    const ire = compositeExcess(c.rgb);
    if (ire !== null) out.push({ level: 'design', text: `${label}: the ${what} colour ${value} is beyond composite-safe (${ire} IRE)`, id: node.id });
  }
  return out;
}

const GENERIC = new Set(['serif', 'sans-serif', 'monospace', 'cursive', 'fantasy', 'system-ui', 'ui-sans-serif', 'ui-serif', 'ui-monospace',
  'inherit', 'initial', 'unset', 'emoji', 'math']);
let measure = null;
// A font family counts as present when generic, a var(), one of the faces, or measured
// different from a base font.
export function fontPresent(family, faces = []) {
  const f = String(family).trim().replace(/^["']|["']$/g, '');
  if (!f || GENERIC.has(f.toLowerCase()) || /^var\(/i.test(f) || faces.some((x) => x.toLowerCase() === f.toLowerCase())) return true;
  measure ||= document.createElement('canvas').getContext('2d');
  const sample = 'mmmmmmmmmmlli WWW 0123456789';
  const width = (font) => { measure.font = `40px ${font}`; return measure.measureText(sample).width; };
  const quoted = JSON.stringify(f);
  return ['monospace', 'serif', 'sans-serif'].some((base) => width(`${quoted}, ${base}`) !== width(base));
}
