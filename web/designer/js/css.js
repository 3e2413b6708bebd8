// CSS text changed in place, without a full parser: one declaration, one
// rule or one variable, every other byte as written. And a layout's own CSS
// moved onto its elements the way the cascade applies it.

// Ends of the constructs the scanners step over.
function skipString(text, i) {
  const q = text[i];
  for (i++; i < text.length; i++) {
    if (text[i] === '\\') i++;
    else if (text[i] === q) return i + 1;
  }
  return text.length;
}
function skipComment(text, i) {
  const end = text.indexOf('*/', i + 2);
  return end < 0 ? text.length : end + 2;
}
const stripComments = (s) => s.replace(/\/\*[\s\S]*?(\*\/|$)/g, '');

// Parts of a text split at a separator outside strings, parentheses and comments.
export function splitTop(text, separator) {
  const s = String(text ?? '');
  const parts = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < s.length;) {
    const c = s[i];
    if (c === '"' || c === "'") { i = skipString(s, i); continue; }
    if (c === '/' && s[i + 1] === '*') { i = skipComment(s, i); continue; }
    if (c === '(' || c === '[') depth++;
    else if ((c === ')' || c === ']') && depth) depth--;
    else if (!depth && s.startsWith(separator, i)) { parts.push(s.slice(start, i)); i += separator.length; start = i; continue; }
    i++;
  }
  parts.push(s.slice(start));
  return parts;
}

// property → value, in order; a later declaration replaces an earlier one.
export function parseDeclarations(text) {
  const out = {};
  for (const part of splitTop(text, ';')) {
    const p = stripComments(part);
    const i = p.indexOf(':');
    if (i < 0) continue;
    const name = p.slice(0, i).trim();
    const value = p.slice(i + 1).trim();
    if (!name || !value) continue;
    const key = name.startsWith('--') ? name : name.toLowerCase();
    delete out[key];
    out[key] = value;
  }
  return out;
}

export function serializeDeclarations(map, separator = ' ') {
  return Object.entries(map || {}).filter(([k, v]) => k && v !== '' && v != null).map(([k, v]) => `${k}: ${v};`).join(separator);
}

// The rules of a stylesheet as offsets into its text.
export function scanRules(text) {
  const s = String(text ?? '');
  const rules = [];
  let i = 0;
  while (i < s.length) {
    if (/\s/.test(s[i])) { i++; continue; }
    if (s[i] === '/' && s[i + 1] === '*') { i = skipComment(s, i); continue; }
    const start = i;
    while (i < s.length && s[i] !== '{' && s[i] !== ';' && s[i] !== '}') {
      if (s[i] === '"' || s[i] === "'") i = skipString(s, i);
      else if (s[i] === '/' && s[i + 1] === '*') i = skipComment(s, i);
      else i++;
    }
    const selector = stripComments(s.slice(start, i)).trim();
    if (i >= s.length) break;
    if (s[i] === '}') { i++; continue; }
    if (s[i] === ';') {
      rules.push({ selector, start, end: i + 1, bodyStart: i, bodyEnd: i, at: selector.startsWith('@'), statement: true });
      i++;
      continue;
    }
    const bodyStart = i + 1;
    let depth = 1;
    i++;
    while (i < s.length && depth) {
      const c = s[i];
      if (c === '"' || c === "'") { i = skipString(s, i); continue; }
      if (c === '/' && s[i + 1] === '*') { i = skipComment(s, i); continue; }
      if (c === '{') depth++;
      else if (c === '}') depth--;
      i++;
    }
    rules.push({ selector, start, end: i, bodyStart, bodyEnd: depth ? i : i - 1, at: selector.startsWith('@') });
  }
  return rules;
}

const rootRule = (text) => scanRules(text).find((r) => !r.at && r.selector === ':root');

export function variableMap(text) {
  const r = rootRule(text);
  if (!r) return {};
  const out = {};
  for (const [k, v] of Object.entries(parseDeclarations(text.slice(r.bodyStart, r.bodyEnd)))) if (k.startsWith('--')) out[k] = v;
  return out;
}

export function describeStylesheet(text) {
  const rules = scanRules(text);
  const variables = Object.entries(variableMap(text)).map(([name, value]) => ({ name, value }));
  const classes = [];
  const other = new Set();
  for (const r of rules) {
    if (r.at) continue;
    if (/^\.[A-Za-z_-][\w-]*$/.test(r.selector)) classes.push({ name: r.selector.slice(1), declarations: parseDeclarations(text.slice(r.bodyStart, r.bodyEnd)) });
    else for (const m of r.selector.matchAll(/\.([A-Za-z_-][\w-]*)/g)) other.add(m[1]);
  }
  const own = new Set(classes.map((c) => c.name));
  const otherClasses = [...other].filter((c) => !own.has(c) && !c.startsWith('lu-')).sort();
  return { variables, classes, otherClasses };
}

// Where a declaration of `name` lies in a body: [start, end] of "name: value;".
function findDeclaration(text, from, to, name) {
  let i = from;
  for (const part of splitTop(text.slice(from, to), ';')) {
    const p = stripComments(part);
    const c = p.indexOf(':');
    if (c >= 0 && p.slice(0, c).trim() === name) {
      const lead = part.length - part.trimStart().length;
      const end = i + part.length;
      return { start: i + lead, end: end < to && text[end] === ';' ? end + 1 : end };
    }
    i += part.length + 1;
  }
  return null;
}

export function setVariable(text, name, value) {
  const s = String(text ?? '');
  const r = rootRule(s);
  if (!r) return `:root {\n  ${name}: ${value};\n}\n\n${s}`;
  const found = findDeclaration(s, r.bodyStart, r.bodyEnd, name);
  if (found) return s.slice(0, found.start) + `${name}: ${value};` + s.slice(found.end);
  const body = s.slice(r.bodyStart, r.bodyEnd);
  const trimmed = body.replace(/\s+$/, '');
  const needsSemi = trimmed.trim() && !/[;{]$/.test(stripComments(trimmed).trim());
  const insertAt = r.bodyStart + trimmed.length;
  return s.slice(0, insertAt) + (needsSemi ? ';' : '') + `\n  ${name}: ${value};` + (body.endsWith('\n') ? '\n' : '\n') + s.slice(r.bodyEnd).replace(/^[ \t]*/, '');
}

export function removeVariable(text, name) {
  const s = String(text ?? '');
  const r = rootRule(s);
  if (!r) return s;
  const found = findDeclaration(s, r.bodyStart, r.bodyEnd, name);
  if (!found) return s;
  let start = found.start;
  while (start > r.bodyStart && (s[start - 1] === ' ' || s[start - 1] === '\t')) start--;
  if (start > r.bodyStart && s[start - 1] === '\n') start--;
  return s.slice(0, start) + s.slice(found.end);
}

export function setRule(text, selector, declarations) {
  const s = String(text ?? '');
  const r = scanRules(s).find((x) => !x.at && x.selector === selector);
  if (declarations === null) {
    if (!r) return s;
    let end = r.end;
    while (end < s.length && /[\r\n]/.test(s[end])) end++;
    return s.slice(0, r.start) + s.slice(end);
  }
  const body = serializeDeclarations(declarations);
  if (r) return s.slice(0, r.bodyStart) + ` ${body} ` + s.slice(r.bodyEnd);
  const head = s.replace(/\s+$/, '');
  return `${head}${head ? '\n\n' : ''}${selector} { ${body} }\n`;
}

// ids × 1,000,000 + classes, attributes and pseudo-classes × 1,000 + types.
export function specificity(selector) {
  let s = String(selector ?? '');
  let total = 0;
  // Functional pseudo-classes first: :where() counts nothing, the others their most specific argument.
  for (;;) {
    const m = /:(where|is|not|matches|has)\(/i.exec(s);
    if (!m) break;
    let depth = 1;
    let j = m.index + m[0].length;
    while (j < s.length && depth) { if (s[j] === '(') depth++; else if (s[j] === ')') depth--; j++; }
    const inner = s.slice(m.index + m[0].length, j - 1);
    if (m[1].toLowerCase() !== 'where') total += Math.max(0, ...splitTop(inner, ',').map(specificity));
    s = s.slice(0, m.index) + ' ' + s.slice(j);
  }
  s = s.replace(/"[^"]*"|'[^']*'/g, '');
  const ids = (s.match(/#[\w-]+/g) || []).length;
  const attrs = (s.match(/\[[^\]]*\]/g) || []).length;
  s = s.replace(/\[[^\]]*\]/g, ' ');
  const classes = (s.match(/\.[\w-]+/g) || []).length;
  const elementsPseudo = (s.match(/::[\w-]+(\([^)]*\))?/g) || []).length;
  s = s.replace(/::[\w-]+(\([^)]*\))?/g, ' ');
  const pseudo = (s.match(/:[\w-]+(\([^)]*\))?/g) || []).length;
  s = s.replace(/[#.:][\w-]+(\([^)]*\))?/g, ' ');
  const types = (s.match(/(^|[\s>+~(])([a-zA-Z][\w-]*|\*)/g) || []).filter((t) => !t.trim().endsWith('*')).length;
  return total + ids * 1000000 + (classes + attrs + pseudo) * 1000 + types + elementsPseudo;
}

const STATES = ['hover', 'focus', 'focus-within', 'focus-visible', 'active', 'visited', 'link', 'any-link', 'target', 'checked',
  'empty', 'defined', 'has', 'placeholder-shown', 'disabled', 'enabled', 'indeterminate', 'fullscreen', 'playing', 'paused'];
const STATE_RE = new RegExp(`:(${STATES.join('|')})(?![\\w-])(\\([^)]*\\))?`, 'i');
const PSEUDO_ELEMENT = /::[\w-]+(\([^)]*\))?|:(before|after|first-line|first-letter)(?![\w-])/i;

function changingSelector(sel, runtime) {
  if (PSEUDO_ELEMENT.test(sel) || STATE_RE.test(sel)) return true;
  if (/\.lu-[\w-]*/.test(sel)) return true;
  if (/(^|[\s>+~(,])(html|body)[^\s>+~,]*\./i.test(sel)) return true;
  for (const m of sel.matchAll(/\.([\w-]+)/g)) if (runtime.has(m[1])) return true;
  return false;
}

function loosen(sel, runtime) {
  let s = sel.replace(/::[\w-]+(\([^)]*\))?/g, '').replace(/:(before|after|first-line|first-letter)(?![\w-])/gi, '');
  s = s.replace(new RegExp(`:(${STATES.join('|')})(?![\\w-])(\\([^)]*\\))?`, 'gi'), '');
  s = s.replace(/\.lu-[\w-]*/g, '');
  s = s.replace(/\.([\w-]+)/g, (all, name) => (runtime.has(name) ? '' : all));
  s = s.replace(/(^|[\s>+~(])(html|body)([^\s>+~]*)/gi, (all, lead, tag) => lead + tag);
  s = s.replace(/(^|[\s>+~(,])(?=[\s>+~)]|$)/g, '$1*').trim();
  return s || '*';
}

// The classes a layout's own scripts set or take away while it runs (classList,
// className, setAttribute('class'), jQuery's addClass and its kin): rules with
// them style a state, not the element as it is.
const CLASS_CALL = /\b(?:classList\s*\.\s*(?:add|remove|toggle|replace)|(?:add|remove|toggle)Class|setAttribute\s*\(\s*(['"])class\1\s*,)\s*\(?([^)]*)\)/g;
const CLASS_SET = /\bclassName\s*\+?=\s*([^;\n]*)/g;
const STRING = /(['"`])((?:\\.|(?!\1)[^\\])*)\1/g;
export function scriptClasses(doc) {
  const out = new Set();
  const take = (args) => {
    for (const m of args.matchAll(STRING)) {
      for (const name of m[2].split(/\s+/)) if (/^-?[_a-zA-Z][\w-]*$/.test(name)) out.add(name);
    }
  };
  for (const s of doc.querySelectorAll('script')) {
    const text = s.textContent || '';
    for (const m of text.matchAll(CLASS_CALL)) take(m[2]);
    for (const m of text.matchAll(CLASS_SET)) take(m[1]);
  }
  return out;
}

function declarationsWithPriority(text) {
  const out = [];
  for (const [prop, value] of Object.entries(parseDeclarations(text))) {
    const important = /!\s*important\s*$/i.test(value);
    out.push({ prop, value, important });
  }
  return out;
}

// Moves the scene CSS onto the elements of `doc`; returns the CSS that stays.
// sources: [{css, kind: 'shared' | 'components' | 'scene'}] in cascade order.
// keepComponents: names of components whose elements keep their CSS.
export function inlineSceneCss(doc, sources, keepComponents = []) {
  const keep = new Set(keepComponents);
  const all = [];
  const mark = (root) => {
    for (const el of root.querySelectorAll('*')) {
      el.setAttribute('data-lu-i', String(all.length));
      all.push(el);
      if (el.localName === 'template') mark(el.content);
    }
  };
  mark(doc);
  const copy = doc.cloneNode(true);
  const unwrap = (root) => {
    for (const t of [...root.querySelectorAll('template')]) {
      unwrap(t.content);
      t.replaceWith(t.content.cloneNode(true));
    }
  };
  unwrap(copy);
  const runtime = scriptClasses(doc);
  for (const el of all) for (const a of el.attributes) if (a.name.startsWith('data-class-')) runtime.add(a.name.slice(11));
  const matchesOf = (sel) => {
    try {
      return [...copy.querySelectorAll(sel)].map((e) => all[Number(e.getAttribute('data-lu-i'))]).filter(Boolean);
    } catch { return null; }
  };
  const units = [];
  let order = 0;
  for (const src of sources || []) {
    const css = String(src.css || '');
    for (const rule of scanRules(css)) {
      if (rule.at) continue;
      const decls = declarationsWithPriority(css.slice(rule.bodyStart, rule.bodyEnd));
      for (const raw of splitTop(rule.selector, ',')) {
        const selector = raw.trim();
        if (!selector) continue;
        const matches = matchesOf(selector);
        const changing = matches === null || changingSelector(selector, runtime);
        const unit = { selector, rule, decls, order: order++, spec: specificity(selector), matches: changing ? [] : matches, changing, kind: src.kind, gave: false, kept: new Set() };
        unit.movable = src.kind === 'scene' && !changing && unit.matches.length > 0 && unit.matches.every((e) => {
          const tag = e.localName;
          if (tag === 'html' || tag === 'body' || e.closest('head')) return false;
          const holder = e.closest('[data-component]');
          return !(holder && keep.has(holder.getAttribute('data-component')));
        });
        units.push(unit);
      }
    }
  }
  // What changing rules could style may not move.
  const blocked = new Map();
  for (const u of units) {
    if (!u.changing) continue;
    const could = matchesOf(loosen(u.selector, runtime)) || [];
    for (const e of could) {
      if (!blocked.has(e)) blocked.set(e, new Set());
      for (const d of u.decls) blocked.get(e).add(d.prop);
    }
  }
  for (const u of units) {
    for (const d of u.decls) {
      if (!u.movable || u.matches.some((e) => blocked.get(e)?.has(d.prop))) u.kept.add(d.prop);
    }
  }
  // Winners per element and property.
  const rank = (a, b) => (a.d.important - b.d.important) || (a.u.spec - b.u.spec) || (a.u.order - b.u.order);
  const moved = new Map();
  const perElement = new Map();
  for (const u of units) {
    for (const e of u.matches) {
      if (!perElement.has(e)) perElement.set(e, new Map());
      const props = perElement.get(e);
      for (const d of u.decls) {
        const c = { u, d };
        const best = props.get(d.prop);
        if (!best || rank(c, best) >= 0) props.set(d.prop, c);
      }
    }
  }
  for (const [e, props] of perElement) {
    const own = parseDeclarationsRaw(e.getAttribute('style') || '');
    for (const [prop, w] of props) {
      if (w.u.kind !== 'scene' || w.u.kept.has(prop)) continue;
      if (prop in own && !w.d.important) continue;
      if (!moved.has(e)) moved.set(e, []);
      moved.get(e).push(w);
    }
  }
  for (const u of units) if (u.kind === 'scene' && u.decls.some((d) => !u.kept.has(d.prop))) u.gave = true;
  for (const [e, list] of moved) {
    list.sort(rank);
    const own = parseDeclarationsRaw(e.getAttribute('style') || '');
    const style = {};
    for (const { d } of list) if (!(d.prop in own) || d.important) style[d.prop] = d.value;
    for (const [k, v] of Object.entries(own)) if (!(k in style)) style[k] = v;
    e.setAttribute('style', serializeDeclarations(style));
  }
  for (const el of all) el.removeAttribute('data-lu-i');
  // The scene CSS that stays.
  const scene = (sources || []).find((s) => s.kind === 'scene');
  if (!scene) return '';
  const css = String(scene.css || '');
  const byRule = new Map();
  for (const u of units) if (u.kind === 'scene') { if (!byRule.has(u.rule.start)) byRule.set(u.rule.start, []); byRule.get(u.rule.start).push(u); }
  let out = '';
  let at = 0;
  for (const rule of scanRules(css)) {
    const list = byRule.get(rule.start);
    if (rule.at || !list || !list.some((u) => u.gave)) continue;
    const whole = list.filter((u) => !u.gave).map((u) => u.selector);
    const pieces = [];
    if (whole.length) pieces.push(`${whole.join(', ')} {${css.slice(rule.bodyStart, rule.bodyEnd)}}`);
    for (const u of list.filter((x) => x.gave)) {
      const kept = {};
      for (const d of u.decls) if (u.kept.has(d.prop)) kept[d.prop] = d.value;
      if (Object.keys(kept).length) pieces.push(`${u.selector} { ${serializeDeclarations(kept)} }`);
    }
    let start = rule.start;
    let end = rule.end;
    if (!pieces.length) {
      // An emptied rule takes its comment along: the one on the lines just
      // before it, or the one after it on its line.
      const before = css.slice(at, start);
      const m = /\/\*[\s\S]*?\*\/[ \t]*\n?[ \t]*$/.exec(before);
      if (m) start = at + m.index;
      const after = /^[ \t]*\/\*[\s\S]*?\*\//.exec(css.slice(end));
      if (after && !after[0].includes('\n')) end += after[0].length;
      // The line it leaves empty goes too.
      const rest = /^[ \t]*(\r?\n|$)/.exec(css.slice(end));
      const lineStart = css.lastIndexOf('\n', start - 1) + 1;
      if (rest && !css.slice(lineStart, start).trim()) { start = lineStart; end += rest[0].length; }
    }
    out += css.slice(at, start) + pieces.join('\n');
    at = end;
  }
  out += css.slice(at);
  return out.trim();
}

// An inline style as written (a later declaration wins), names as they stand.
function parseDeclarationsRaw(text) {
  return parseDeclarations(text);
}
