// Layouts drawn side by side, element by element, as the channel shows them
// once in: the checks page compares a hand-written layout with what its import
// generates again, and publishing asks before it overwrites one that differs.
import { api } from './api.js';
import { generateHtml, importHtml } from './scenehtml.js';
import { escapeAttr } from './html.js';

const FRAME = { width: 1920, height: 1080 };
const CLOCK_MS = Date.UTC(2026, 0, 1, 12, 0, 0);
const SETTLE_MS = 400;
const SHOWN_DIFFERENCES = 6;
const LOAD_TIMEOUT_MS = 20000;
const LAYOUT_API = '/lumora/layout.js';

// Runs in the frame before anything else: every clock reads the same instant.
function clockScript(ms) {
  const Real = Date;
  function Fixed(...args) {
    if (!new.target) return new Real(ms).toString();
    return args.length ? new Real(...args) : new Real(ms);
  }
  Fixed.prototype = Real.prototype;
  Fixed.now = () => ms;
  Fixed.UTC = Real.UTC;
  Fixed.parse = Real.parse;
  window.Date = Fixed;
}

function prelude(base) {
  return `<base href="${escapeAttr(base)}">` +
    `<script>(${clockScript.toString()})(${CLOCK_MS});</script>` +
    '<style>*, *::before, *::after { transition: none !important; }</style>';
}

// The layout's text with the prelude first in its head.
export function withPrelude(text, base) {
  const pre = prelude(base);
  const head = /<head(\s[^>]*)?>/i.exec(text);
  if (head) return text.slice(0, head.index + head[0].length) + pre + text.slice(head.index + head[0].length);
  const html = /<html(\s[^>]*)?>/i.exec(text);
  if (html) return text.slice(0, html.index + html[0].length) + pre + text.slice(html.index + html[0].length);
  const doctype = /^\s*<!doctype[^>]*>/i.exec(text);
  return doctype ? doctype[0] + pre + text.slice(doctype[0].length) : pre + text;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function loadFrame(text) {
  const frame = document.createElement('iframe');
  frame.setAttribute('aria-hidden', 'true');
  frame.style.cssText = `position: fixed; left: -${FRAME.width * 2}px; top: 0; width: ${FRAME.width}px; height: ${FRAME.height}px; border: 0;`;
  const loaded = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the layout did not load')), LOAD_TIMEOUT_MS);
    frame.addEventListener('load', () => { clearTimeout(timer); resolve(frame); }, { once: true });
  });
  frame.srcdoc = text;
  document.body.append(frame);
  return loaded;
}

// The channel gives a layout that does not link the layout script API one of
// its own once it has loaded: so is it drawn here.
function withLayoutApi(frame) {
  const win = frame.contentWindow;
  if (win.tessel && typeof win.tessel._attach === 'function') return Promise.resolve();
  const doc = frame.contentDocument;
  return new Promise((resolve) => {
    const s = doc.createElement('script');
    s.src = LAYOUT_API;
    s.onload = s.onerror = () => resolve();
    (doc.head || doc.documentElement).appendChild(s);
  });
}

function startLayout(frame, data) {
  const win = frame.contentWindow;
  if (win.tessel && typeof win.tessel._attach === 'function') {
    win.tessel._attach({
      finished: () => {}, log: () => {}, preview: false, designer: true, mediaUrl: (v) => v, media: () => {},
    }, data);
    win.tessel._setState('OnAir');
  }
  win.document.documentElement.classList.add('lu-in');
}

// Every animation at its end: endless ones after their first round.
function holdAnimations(doc) {
  for (const a of doc.getAnimations()) {
    try {
      const timing = a.effect.getComputedTiming();
      if (!Number.isFinite(timing.iterations)) a.effect.updateTiming({ iterations: 1 });
      a.effect.updateTiming({ fill: 'forwards' });
      a.finish();
    } catch { /* an animation without an end stays as it is */ }
  }
}

const round = (n) => Math.round(n);

export function drawnElements(doc) {
  const win = doc.defaultView;
  const out = [];
  for (const el of doc.body ? doc.body.querySelectorAll('*') : []) {
    const tag = el.localName;
    if (tag === 'script' || tag === 'template' || tag === 'style') continue;
    const r = el.getBoundingClientRect();
    const cs = win.getComputedStyle(el);
    out.push(`${tag}${el.id ? '#' + el.id : ''} ${round(r.left)},${round(r.top)} ${round(r.width)}x${round(r.height)} ` +
      `${cs.color} ${cs.backgroundColor} ${cs.fontFamily} ${cs.fontSize} ${cs.fontWeight} ${cs.textAlign} ${cs.opacity} ${cs.visibility}`);
  }
  return out;
}

// Texts drawn side by side and read in one go, so time moves for none of them.
export async function drawAll(texts, base, data) {
  const frames = await Promise.all(texts.map((t) => loadFrame(withPrelude(t, base))));
  try {
    await Promise.all(frames.map(withLayoutApi));
    for (const f of frames) startLayout(f, data);
    await Promise.all(frames.map((f) => f.contentDocument.fonts.ready));
    await sleep(SETTLE_MS);
    for (const f of frames) holdAnimations(f.contentDocument);
    return frames.map((f) => drawnElements(f.contentDocument));
  } finally {
    for (const f of frames) f.remove();
  }
}

export function differences(a, b, max = SHOWN_DIFFERENCES) {
  const out = [];
  const n = Math.max(a.length, b.length);
  let count = 0;
  for (let i = 0; i < n; i++) {
    if (a[i] === b[i]) continue;
    count++;
    if (out.length < max) out.push(`${a[i] ?? '(none)'}\n  <> ${b[i] ?? '(none)'}`);
  }
  return { count, shown: out };
}

const folderOf = (path) => path.replace(/[^/]*$/, '');
export const baseOf = (path) => `${location.origin}${api.fileUrl(folderOf(path))}`;

// A layout of the folder imported (no components of the project), generated
// again and both drawn: {count, total, shown} of the elements that differ.
export async function roundTrip(text, { path, project, sharedCss, files }) {
  const made = {};
  const { scene, created } = importHtml(text, {
    name: 'T', output: path, components: made, projectStylesheet: project.stylesheet, sharedCss: sharedCss ?? undefined, files,
  });
  for (const c of created) made[c.name] = c;
  const again = generateHtml(scene, { project, components: made });
  const data = { globals: project.sample?.globals || {}, sources: {}, local: scene.sample?.local || {} };
  const [before, after] = await drawAll([text, again], baseOf(path), data);
  return { ...differences(before, after), total: Math.max(before.length, after.length) };
}
