// The page of a saved scene that is not published: builds the scene inside
// the channel's page in short slices, so the channel keeps drawing.
import { sceneHtml } from './scenehtml.js';

const SLICE_MS = 4;
const STYLE_PART = 16000;
const LIFT = 'data-lu-lift';

let sliceStart = performance.now();
const pause = () => new Promise((resolve) => setTimeout(resolve, 0));
async function slice() {
  if (performance.now() - sliceStart < SLICE_MS) return;
  await pause();
  sliceStart = performance.now();
}

// CSS cut after whole top-level rules once a part holds STYLE_PART characters.
export function cssParts(css, size = STYLE_PART) {
  const parts = [];
  let depth = 0;
  let quote = '';
  let start = 0;
  for (let i = 0; i < css.length; i++) {
    const c = css[i];
    if (quote) { if (c === '\\') i++; else if (c === quote) quote = ''; continue; }
    if (c === '/' && css[i + 1] === '*') { const end = css.indexOf('*/', i + 2); i = end < 0 ? css.length : end + 1; continue; }
    if (c === '"' || c === "'") quote = c;
    else if (c === '{') depth++;
    else if (c === '}' || (c === ';' && depth === 0)) {
      if (c === '}') depth = Math.max(0, depth - 1);
      if (depth === 0 && i + 1 - start >= size) { parts.push(css.slice(start, i + 1)); start = i + 1; }
    }
  }
  if (start < css.length || !parts.length) parts.push(css.slice(start));
  return parts;
}

function lift(html) {
  const texts = [];
  const text = html.replace(/(<style\b[^>]*)>([\s\S]*?)<\/style>/gi, (all, open, css) => {
    texts.push(css);
    return `${open} ${LIFT}="${texts.length - 1}"></style>`;
  });
  return { text, texts };
}

function restoreInside(root, texts) {
  for (const s of root.querySelectorAll(`style[${LIFT}]`)) {
    s.textContent = texts[Number(s.getAttribute(LIFT))] ?? '';
    s.removeAttribute(LIFT);
  }
  for (const t of root.querySelectorAll('template')) restoreInside(t.content, texts);
}

function copyAttributes(from, to) {
  for (const a of from.attributes) to.setAttribute(a.name, a.value);
}

function waitLoad(el, ms) {
  return new Promise((resolve) => {
    const done = () => { clearTimeout(t); resolve(); };
    const t = ms ? setTimeout(done, ms) : 0;
    el.addEventListener('load', done, { once: true });
    el.addEventListener('error', done, { once: true });
  });
}

async function adopt(node, parent, texts, waits) {
  await slice();
  if (node.nodeType !== 1) { parent.appendChild(document.importNode(node, false)); return; }
  const tag = node.localName;
  if (tag === 'script') {
    const s = document.createElement('script');
    copyAttributes(node, s);
    s.textContent = node.textContent;
    const awaited = s.hasAttribute('src') && s.type !== 'module';
    const loaded = awaited ? waitLoad(s) : null;
    parent.appendChild(s);
    if (loaded) await loaded;
    return;
  }
  if (tag === 'style' && node.hasAttribute(LIFT)) {
    const css = texts[Number(node.getAttribute(LIFT))] ?? '';
    for (const part of cssParts(css)) {
      const s = document.createElement('style');
      copyAttributes(node, s);
      s.removeAttribute(LIFT);
      s.textContent = part;
      parent.appendChild(s);
      await pause();
      sliceStart = performance.now();
    }
    return;
  }
  if (tag === 'template') {
    const t = document.importNode(node, true);
    restoreInside(t.content, texts);
    parent.appendChild(t);
    return;
  }
  const el = document.importNode(node, false);
  if (tag === 'link' && /(^|\s)stylesheet(\s|$)/i.test(node.getAttribute('rel') || '')) waits.push(waitLoad(el, 5000));
  parent.appendChild(el);
  for (const child of [...node.childNodes]) await adopt(child, el, texts, waits);
}

async function build(sceneHref) {
  const html = await sceneHtml(sceneHref, slice);
  await slice();
  const { text, texts } = lift(html);
  const doc = new DOMParser().parseFromString(text, 'text/html');
  await slice();
  copyAttributes(doc.documentElement, document.documentElement);
  copyAttributes(doc.body, document.body);
  const waits = [];
  for (const n of [...doc.head.childNodes]) await adopt(n, document.head, texts, waits);
  await Promise.all(waits);
  for (const n of [...doc.body.childNodes]) await adopt(n, document.body, texts, waits);
  await Promise.all(waits);
  void document.body.offsetHeight;
  if (document.fonts) await document.fonts.ready;
  document.dispatchEvent(new Event('DOMContentLoaded', { bubbles: true }));
  window.dispatchEvent(new Event('load'));
}

const script = document.querySelector('script[data-scene]');
const scene = { error: null };
scene.ready = script
  ? build(script.getAttribute('data-scene')).catch((e) => {
    scene.error = e.message;
    console.error(`the designer scene could not be built: ${e.message}`);
  })
  : Promise.resolve();
window.tesselScene = scene;
