// The Scene tab: the scene's settings, head, layout scripts, body attributes,
// clients, history and CSS; for a component its name, description and CSS.
import { state, edit, status, currentDoc, componentsObject } from './state.js';
import { h, clear } from './dom.js';
import { section, field, textInput } from './properties.js';
import { codeEditor, editCode } from './codeeditor.js';
import { clientsSection } from './clients.js';
import { isAttributeName, escapeAttr } from './html.js';
import { generateHtml, importHtml, componentScene } from './scenehtml.js';
import { fileSafe, newId } from './project.js';
import { scenePath } from './documents.js';

// ------------------------------------------------------------ texts of the tab

// Head text into its elements and comments, each kept as written.
export function splitHead(text) {
  const s = String(text ?? '');
  const out = [];
  let i = 0;
  const VOIDS = /^(meta|link|base|br|hr|img|input|source)$/i;
  const endOfTag = (from) => {
    let q = '';
    for (let j = from; j < s.length; j++) {
      const c = s[j];
      if (q) { if (c === q) q = ''; } else if (c === '"' || c === "'") q = c; else if (c === '>') return j + 1;
    }
    return s.length;
  };
  while (i < s.length) {
    if (/\s/.test(s[i])) { i++; continue; }
    if (s.startsWith('<!--', i)) {
      const end = s.indexOf('-->', i + 4);
      const stop = end < 0 ? s.length : end + 3;
      out.push(s.slice(i, stop));
      i = stop;
      continue;
    }
    const m = /^<([A-Za-z][\w-]*)/.exec(s.slice(i, i + 64));
    if (!m) {
      const next = s.indexOf('<', i + 1);
      const stop = next < 0 ? s.length : next;
      const t = s.slice(i, stop).trim();
      if (t) out.push(t);
      i = stop;
      continue;
    }
    const tag = m[1].toLowerCase();
    const openEnd = endOfTag(i + m[0].length);
    if (VOIDS.test(tag) || s[openEnd - 2] === '/') { out.push(s.slice(i, openEnd)); i = openEnd; continue; }
    // The matching close tag; script and style hold no elements.
    const raw = tag === 'script' || tag === 'style';
    const re = new RegExp(raw ? `</${tag}\\s*>` : `<(/?)${tag}(?=[\\s>/])[^>]*>`, 'gi');
    re.lastIndex = openEnd;
    let depth = 1;
    let stop = s.length;
    for (let hit = re.exec(s); hit; hit = re.exec(s)) {
      if (raw || hit[1] === '/') depth--; else depth++;
      if (!depth) { stop = hit.index + hit[0].length; break; }
    }
    out.push(s.slice(i, stop));
    i = stop;
  }
  return out;
}

// name="value" text into attributes; names that could not be written as
// themselves into a layout are refused.
export function parseAttrs(text) {
  const attrs = {};
  const refused = [];
  const re = /\s*([^\s=]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"']+)))?/gy;
  const unescape = (v) => v.replace(/&quot;/g, '"').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');
  const s = String(text ?? '').trim();
  let at = 0;
  for (let m = re.exec(s); m; m = re.exec(s)) {
    at = re.lastIndex;
    const name = m[1];
    const value = m[2] ?? m[3] ?? m[4] ?? '';
    if (isAttributeName(name)) attrs[name.toLowerCase()] = unescape(value);
    else refused.push(name);
  }
  const rest = s.slice(at).trim();
  if (rest) refused.push(rest);
  return { attrs, refused };
}
const attrsText = (attrs) => Object.entries(attrs || {})
  .map(([k, v]) => (v === '' || v === true ? k : `${k}="${escapeAttr(v)}"`)).join(' ');

// A typed layout file: backslashes become "/"; it stays in the layout folder
// and is an HTML file. {path} or {error}.
export function layoutFile(typed) {
  const path = String(typed ?? '').trim().replace(/\\/g, '/').replace(/\/{2,}/g, '/');
  if (!/\.html?$/i.test(path) || /\/\.html?$/i.test(path) || /^\.html?$/i.test(path)) return { error: `${path || 'An empty name'} is not taken: the layout file ends in .html or .htm` };
  if (path.startsWith('/') || /^[A-Za-z]:/.test(path) || path.split('/').some((p) => p === '..' || p === '.')) {
    return { error: `${path} is not taken: the layout file is in the layout folder` };
  }
  if (/^designer\//i.test(path)) return { error: `${path} is not taken: designer/ holds the designer's own files` };
  return { path };
}

const firstLine = (code) => {
  const lines = String(code ?? '').split('\n').map((l) => l.trim()).filter(Boolean);
  const comment = lines.find((l) => l.startsWith('//') || l.startsWith('/*'));
  const line = comment ? comment.replace(/^\/[/*]+\s*/, '').replace(/\*\/\s*$/, '') : lines[0] || '(empty)';
  return line.length > 80 ? line.slice(0, 80) : line;
};
const SCRIPT_TEMPLATE = `// What this script does
tessel.onData((data) => {
  return data;
});
`;

// ------------------------------------------------------------ history

const stampLabel = (path) => {
  const m = /(\d{4}-\d\d-\d\d)_(\d\d)-(\d\d)-(\d\d)(?:_(\d+))?\.[^./]+$/.exec(path);
  return m ? `${m[1]} ${m[2]}:${m[3]}:${m[4]}${m[5] ? ` (${m[5]})` : ''}` : path.split('/').pop();
};
const stampKey = (path) => {
  const m = /\/([^/]+?)(?:_(\d+))?\.[^./]+$/.exec(path);
  return m ? [m[1], Number(m[2] || 1)] : [path, 0];
};

// kind: "scenes", "components" or "styles".
export function historySection(sec, kind, name) {
  const folder = `designer/history/${kind}/${fileSafe(name)}/`;
  const files = state.files.filter((p) => p.startsWith(folder) && !p.slice(folder.length).includes('/'))
    .sort((a, b) => {
      const [sa, na] = stampKey(a);
      const [sb, nb] = stampKey(b);
      return sa < sb ? 1 : sa > sb ? -1 : nb - na;
    });
  const body = sec.body || sec;
  clear(body,
    h('p', { class: 'dz-hint' }, files.length
      ? 'The versions before each save (UTC). Restore puts one here: Save keeps it, Undo takes it back.'
      : 'Every save keeps the version before here.'),
    files.map((path) => h('div', { class: 'dz-history-row', 'data-path': path },
      h('span', {}, stampLabel(path)),
      h('button', { onclick: () => globalThis.dispatchEvent(new CustomEvent('dz:restore', { detail: { path, kind } })) }, 'Restore'))));
  return sec;
}

// ------------------------------------------------------------ CSS onto the elements

function moveSceneCss() {
  const doc = currentDoc();
  if (!String(doc.css || '').trim()) { status('The scene has no CSS of its own'); return; }
  const before = doc.css.length;
  const components = componentsObject();
  const text = generateHtml(doc, { project: state.project || {}, components, sceneFile: scenePath(doc.name) });
  const { scene } = importHtml(text, {
    name: doc.name, output: doc.output, components, projectStylesheet: state.project?.stylesheet, sharedCss: state.stylesheet.text, files: state.files,
  });
  edit((d) => {
    for (const k of ['css', 'body', 'head', 'htmlAttrs', 'bodyAttrs', 'stylesheets']) d[k] = scene[k];
    if (scene.htmlClasses) d.htmlClasses = scene.htmlClasses; else delete d.htmlClasses;
  });
  status(`Scene CSS moved onto the elements (${before} → ${currentDoc().css.length} characters of CSS left)`);
}

function moveComponentCss() {
  const doc = currentDoc();
  if (!String(doc.css || '').trim()) { status('The component has no CSS of its own'); return; }
  const before = doc.css.length;
  const others = componentsObject();
  const text = generateHtml(componentScene(doc), { project: state.project || {}, components: others });
  const { scene } = importHtml(text, { name: doc.name, components: others, projectStylesheet: state.project?.stylesheet, sharedCss: state.stylesheet.text });
  const strip = (list) => {
    for (const n of list || []) {
      if (n && n.attrs) delete n.attrs['data-part'];
      if (n) strip(n.children);
    }
  };
  strip(scene.body);
  const root = scene.body.find((n) => n && (typeof n.tag === 'string' || typeof n.component === 'string')) || null;
  edit((d) => { d.root = root; d.css = scene.css; });
  status(`Component CSS moved onto its elements (${before} → ${scene.css.length} characters of CSS left)`);
}

// ------------------------------------------------------------ the tab

const setDoc = (fn, merge, typing = false) => edit((d) => { if (d) fn(d); }, { merge, panel: !typing });

function cssEditor(doc, label) {
  return codeEditor(doc.css || '', {
    lang: 'css', rows: 10, title: label, current: () => currentDoc()?.css || '',
    onInput: (v) => setDoc((d) => { d.css = v; }, 'doc-css', true),
    onCommit: (v) => { if (v !== currentDoc()?.css) setDoc((d) => { d.css = v; }, 'doc-css'); },
  });
}

function sceneSections(doc) {
  const settings = section('Scene');
  const file = textInput(doc.output || '', (v) => {
    const r = layoutFile(v);
    if (r.error) { status(r.error, 'error'); file.value = currentDoc()?.output || ''; return; }
    file.value = r.path;
    if (r.path !== doc.output) { setDoc((d) => { d.output = r.path; }); status(`The layout file is ${r.path}`); }
  }, { commit: true, placeholder: `${doc.name}.html` });
  const toggle = h('input', {
    type: 'checkbox', checked: Object.hasOwn(doc.htmlAttrs || {}, 'data-toggle'),
    onchange: (e) => setDoc((d) => {
      d.htmlAttrs = { ...(d.htmlAttrs || {}) };
      if (e.target.checked) d.htmlAttrs['data-toggle'] = ''; else delete d.htmlAttrs['data-toggle'];
    }),
  });
  const sheets = Array.isArray(doc.stylesheets) ? doc.stylesheets.join(', ') : '@project';
  settings.body.append(
    field('Title', textInput(doc.title || '', (v) => setDoc((d) => { d.title = v; }), { commit: true })),
    field('Layout file', file, { hint: 'the HTML file written on save, in the layout folder' }),
    field('Language', textInput(doc.lang || '', (v) => setDoc((d) => {
      d.lang = v.trim();
      d.htmlAttrs = { ...(d.htmlAttrs || {}) };
      if (d.lang) d.htmlAttrs.lang = d.lang; else delete d.htmlAttrs.lang;
    }), { commit: true, placeholder: 'en' })),
    field('Toggle', toggle, { hint: 'a new take on air swaps in a new copy while this one goes' }),
    field('Stylesheets', textInput(sheets, (v) => {
      const list = v.split(',').map((x) => x.trim()).filter(Boolean);
      setDoc((d) => { d.stylesheets = list.length === 1 && list[0] === '@project' ? null : list; });
    }, { commit: true }), { hint: 'comma-separated; "@project" = the shared stylesheet' }));

  const head = section('Head', { hint: 'Scripts and other elements of the head, one per line, kept as written.' });
  head.body.append(codeEditor((doc.head || []).join('\n'), {
    lang: 'html', rows: 5, title: 'Head',
    onCommit: (v) => {
      const list = splitHead(v);
      if (JSON.stringify(list) !== JSON.stringify(currentDoc()?.head || [])) setDoc((d) => { d.head = list; });
    },
  }));

  const scripts = section('Layout scripts');
  const own = [];
  const walk = (list) => {
    for (const n of list || []) {
      if (n && n.tag === 'script' && !(n.attrs && n.attrs.src)) own.push(n);
      else if (n && Array.isArray(n.children)) walk(n.children);
    }
  };
  walk(doc.body);
  const codeOf = (n) => (n.children || []).filter((c) => typeof c.text === 'string').map((c) => c.text).join('');
  scripts.body.append(
    ...(own.length ? own.map((n, i) => h('div', { class: 'dz-script-row', 'data-id': n.id },
      h('span', { class: 'dz-script-line' }, firstLine(codeOf(n))),
      h('button', {
        onclick: async () => {
          const text = await editCode(`Layout script ${i + 1}`, codeOf(n), { lang: 'js' });
          if (text === null || text === undefined || text === codeOf(n)) return;
          edit(() => { n.children = [{ id: newId(), text }]; });
        },
      }, 'Edit'))) : [h('p', { class: 'dz-empty' }, 'No scripts of its own')]),
    h('button', {
      onclick: () => {
        edit((d) => { (d.body ||= []).push({ id: newId(), tag: 'script', classes: [], style: {}, attrs: {}, children: [{ id: newId(), text: SCRIPT_TEMPLATE }] }); });
        status('A script at the end of the body: Edit it');
      },
    }, '+ Script'));

  const body = section('Body', { hint: 'The body attributes as name="value"' });
  body.body.append(textInput(attrsText(doc.bodyAttrs), (v) => {
    const { attrs, refused } = parseAttrs(v);
    if (refused.length) status(`Not taken: ${refused.map((r) => JSON.stringify(r)).join(', ')} - an attribute name has letters, digits, "_", ":", "." and "-" only, and starts with a letter or "_"`, 'error');
    setDoc((d) => { d.bodyAttrs = attrs; });
  }, { commit: true, cls: 'dz-body-attrs', placeholder: 'class="night"' }));

  const clients = section('Clients', { open: false });
  clientsSection(clients, doc);
  const history = historySection(section('History', { open: false }), 'scenes', doc.name);
  const css = section('Scene CSS', { hint: 'CSS of this layout only' });
  css.body.append(cssEditor(doc, 'Scene CSS'), h('button', { onclick: moveSceneCss }, 'Move scene CSS onto the elements'));
  return [settings, head, scripts, body, clients, history, css];
}

function componentSections(doc) {
  const info = section('Component');
  const name = h('input', { type: 'text', readOnly: true, value: doc.name });
  info.body.append(field('Name', name),
    field('Description', textInput(doc.description || '', (v) => setDoc((d) => { d.description = v; }), { commit: true })));
  const history = historySection(section('History', { open: false }), 'components', doc.name);
  const css = section('Component CSS', { hint: 'goes with every scene that uses it' });
  css.body.append(cssEditor(doc, 'Component CSS'), h('button', { onclick: moveComponentCss }, 'Move component CSS onto its elements'));
  return [info, history, css];
}

export function renderScene(panel) {
  const doc = currentDoc();
  if (!doc) { clear(panel, h('p', { class: 'dz-empty' }, 'No scene open')); return; }
  // Keep the folding of the sections across redraws.
  const folded = new Map([...panel.querySelectorAll('details.dz-sec')].map((d) => [d.dataset.title, d.open]));
  const secs = state.open.kind === 'component' ? componentSections(doc) : sceneSections(doc);
  for (const s of secs) if (folded.has(s.dataset.title)) s.open = folded.get(s.dataset.title);
  clear(panel, secs);
}
