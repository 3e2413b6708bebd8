// Line-by-line scanners of JavaScript, CSS and HTML for the code editor's
// colours and its suggestions. Each line is scanned from the state the line
// before left (block comments, template strings, CSS blocks), so an edit only
// scans again from its own line.

export const JS_KEYWORDS = new Set(['break', 'case', 'catch', 'class', 'const', 'continue', 'debugger', 'default', 'delete',
  'do', 'else', 'export', 'extends', 'finally', 'for', 'function', 'if', 'import', 'in', 'instanceof', 'let', 'new', 'of',
  'return', 'static', 'super', 'switch', 'this', 'throw', 'try', 'typeof', 'var', 'void', 'while', 'with', 'yield', 'async',
  'await', 'true', 'false', 'null', 'undefined']);
// After these a "/" starts a regular expression, not a division.
const REGEX_AFTER_WORDS = new Set(['return', 'typeof', 'case', 'do', 'else', 'in', 'of', 'new', 'delete', 'void', 'throw', 'yield', 'await', 'instanceof']);

const IDENT_START = /[A-Za-z_$\u00c0-\uffff]/;
const IDENT = /[\w$\u00c0-\uffff]/;
const NUMBER = /^(?:0[xX][\da-fA-F_]+|0[bB][01_]+|0[oO][0-7_]+|(?:\d[\d_]*\.?[\d_]*|\.\d[\d_]*)(?:[eE][+-]?\d+)?)n?/;

// One line of JavaScript. state: a stack of characters, "C" a block comment,
// "T" template text, "$" a ${ } expression, "b" a brace inside one.
// Returns {tokens: [[start, end, kind]], state, open}; open tells what the
// line ends inside: null, or {kind: "comment" | "string" | "template" | "regex", start}.
export function jsLine(line, state = '') {
  const tokens = [];
  let st = state;
  let i = 0;
  const n = line.length;
  let open = null;
  let valueBefore = false; // a value ended just before: "/" divides
  const push = (s, e, k) => { if (e > s) tokens.push([s, e, k]); };
  while (i < n) {
    const top = st.at(-1);
    if (top === 'C') {
      const e = line.indexOf('*/', i);
      if (e < 0) { push(i, n, 'c'); open = { kind: 'comment', start: i }; i = n; break; }
      push(i, e + 2, 'c');
      i = e + 2;
      st = st.slice(0, -1);
      continue;
    }
    if (top === 'T') {
      const s = i;
      while (i < n && line[i] !== '`' && !(line[i] === '$' && line[i + 1] === '{')) i += line[i] === '\\' ? 2 : 1;
      if (i >= n) { push(s, n, 's'); open = { kind: 'template', start: s }; i = n; break; }
      if (line[i] === '`') { push(s, i + 1, 's'); i++; st = st.slice(0, -1); valueBefore = true; continue; }
      push(s, i, 's');
      push(i, i + 2, 'p');
      i += 2;
      st += '$';
      valueBefore = false;
      continue;
    }
    const c = line[i];
    if (c === ' ' || c === '\t' || c === '\r') { i++; continue; }
    if (c === '/' && line[i + 1] === '/') { push(i, n, 'c'); open = { kind: 'comment', start: i, line: true }; i = n; break; }
    if (c === '/' && line[i + 1] === '*') { st += 'C'; push(i, i + 2, 'c'); i += 2; continue; }
    if (c === '"' || c === "'") {
      const s = i;
      i++;
      while (i < n && line[i] !== c) i += line[i] === '\\' ? 2 : 1;
      if (i >= n) { push(s, n, 's'); open = { kind: 'string', start: s, quote: c }; i = n; break; }
      push(s, i + 1, 's');
      i++;
      valueBefore = true;
      continue;
    }
    if (c === '`') { push(i, i + 1, 's'); i++; st += 'T'; continue; }
    if (/\d/.test(c) || (c === '.' && /\d/.test(line[i + 1] || ''))) {
      const m = NUMBER.exec(line.slice(i, i + 64));
      const len = m ? m[0].length : 1;
      push(i, i + len, 'n');
      i += len;
      valueBefore = true;
      continue;
    }
    if (IDENT_START.test(c)) {
      const s = i;
      while (i < n && IDENT.test(line[i])) i++;
      const word = line.slice(s, i);
      const dotted = line[s - 1] === '.';
      let j = i;
      while (line[j] === ' ') j++;
      if (!dotted && JS_KEYWORDS.has(word)) push(s, i, 'k');
      else if (!dotted && word === 'tessel') push(s, i, 'a');
      else if (line[j] === '(') push(s, i, 'f');
      valueBefore = !REGEX_AFTER_WORDS.has(word);
      continue;
    }
    if (c === '/' && !valueBefore) {
      const s = i;
      i++;
      let cls = false;
      while (i < n && (line[i] !== '/' || cls)) {
        if (line[i] === '\\') i++;
        else if (line[i] === '[') cls = true;
        else if (line[i] === ']') cls = false;
        i++;
      }
      if (i >= n) { push(s, n, 'r'); open = { kind: 'regex', start: s }; i = n; break; }
      i++;
      while (i < n && /[a-z]/.test(line[i])) i++;
      push(s, i, 'r');
      valueBefore = true;
      continue;
    }
    if (c === '{' && (top === '$' || top === 'b')) st += 'b';
    else if (c === '}' && top === 'b') st = st.slice(0, -1);
    else if (c === '}' && top === '$') { st = st.slice(0, -1); push(i, i + 1, 'p'); i++; continue; }
    push(i, i + 1, 'p');
    valueBefore = c === ')' || c === ']' || c === '}';
    i++;
  }
  return { tokens, state: st, open };
}

// One line of CSS. state "<stack>|<prelude>|<decl>": the stack holds "r" for
// blocks of rules (@media ...) and "d" for blocks of declarations, "C" a
// comment; prelude "a" when an at-rule whose block holds rules is being read,
// "f" one whose block holds declarations; decl "1" at the start of a declaration.
const RULE_BLOCKS = /^@(media|supports|container|layer|document|scope|starting-style|keyframes|-webkit-keyframes)\b/i;
export function cssLine(line, state = '||') {
  let [stack, prelude, decl] = state.split('|');
  const tokens = [];
  let open = null;
  let i = 0;
  const n = line.length;
  const push = (s, e, k) => { if (e > s) tokens.push([s, e, k]); };
  const inDecl = () => stack.replace(/C/g, '').at(-1) === 'd';
  while (i < n) {
    if (stack.at(-1) === 'C') {
      const e = line.indexOf('*/', i);
      if (e < 0) { push(i, n, 'c'); open = { kind: 'comment', start: i }; i = n; break; }
      push(i, e + 2, 'c');
      i = e + 2;
      stack = stack.slice(0, -1);
      continue;
    }
    const c = line[i];
    if (c === ' ' || c === '\t' || c === '\r') { i++; continue; }
    if (c === '/' && line[i + 1] === '*') { stack += 'C'; push(i, i + 2, 'c'); i += 2; continue; }
    if (c === '"' || c === "'") {
      const s = i;
      i++;
      while (i < n && line[i] !== c) i += line[i] === '\\' ? 2 : 1;
      if (i >= n) { push(s, n, 's'); open = { kind: 'string', start: s, quote: c }; i = n; break; }
      push(s, i + 1, 's');
      i++;
      decl = '';
      continue;
    }
    if (c === '{') {
      push(i, i + 1, 'b');
      stack += prelude === 'a' ? 'r' : 'd';
      prelude = '';
      decl = '1';
      i++;
      continue;
    }
    if (c === '}') { push(i, i + 1, 'b'); stack = stack.slice(0, -1); prelude = ''; decl = inDecl() ? '1' : ''; i++; continue; }
    if (c === ';') { push(i, i + 1, 'p'); decl = inDecl() ? '1' : ''; prelude = ''; i++; continue; }
    if (c === '@') {
      const m = /^@[\w-]+/.exec(line.slice(i));
      const len = m ? m[0].length : 1;
      push(i, i + len, 'at');
      if (!inDecl() || decl === '1') prelude = m && RULE_BLOCKS.test(m[0]) ? 'a' : 'f';
      i += len;
      decl = '';
      continue;
    }
    if (inDecl()) {
      if (decl === '1' && /[\w-]/.test(c)) {
        const m = /^-?-?[A-Za-z_][\w-]*/.exec(line.slice(i)) || /^[\w-]+/.exec(line.slice(i));
        const word = m[0];
        const after = line.slice(i + word.length).trimStart();
        if (after.startsWith(':') && !after.startsWith('::')) {
          push(i, i + word.length, word.startsWith('--') ? 'v' : 'pr');
          i += word.length;
          decl = '';
          continue;
        }
        // a nested rule's selector
        i += word.length;
        decl = '';
        continue;
      }
      if (c === '#') {
        const m = /^#[0-9a-fA-F]{3,8}\b/.exec(line.slice(i));
        if (m) { push(i, i + m[0].length, 'col'); i += m[0].length; continue; }
      }
      if (c === '-' && line[i + 1] === '-') {
        const m = /^--[\w-]*/.exec(line.slice(i));
        push(i, i + m[0].length, 'v');
        i += m[0].length;
        continue;
      }
      if (/\d/.test(c) || (c === '.' && /\d/.test(line[i + 1] || '')) || ((c === '-' || c === '+') && /[\d.]/.test(line[i + 1] || '') && !/[\w-]/.test(line[i - 1] || ''))) {
        const m = /^[+-]?(\d*\.?\d+)(e[+-]?\d+)?(%|[A-Za-z]+)?/.exec(line.slice(i));
        const len = m ? m[0].length : 1;
        push(i, i + len, 'n');
        i += len;
        continue;
      }
      if (/[\w-]/.test(c)) {
        const m = /^[\w-]+/.exec(line.slice(i));
        const word = m[0];
        if (line[i + word.length] === '(') push(i, i + word.length, 'f');
        i += word.length;
        decl = '';
        continue;
      }
      if (c === ':' || c === ',' || c === '(' || c === ')' || c === '!') push(i, i + 1, 'p');
      decl = '';
      i++;
      continue;
    }
    // a selector or an at-rule's prelude
    if (c === '#' || c === '.') {
      const m = /^[#.][\w-]*/.exec(line.slice(i));
      push(i, i + m[0].length, c === '#' ? 'id' : 'cls');
      i += m[0].length;
      continue;
    }
    if (/[\w-]/.test(c)) {
      const m = /^[\w-]+/.exec(line.slice(i));
      push(i, i + m[0].length, 'tag');
      i += m[0].length;
      continue;
    }
    i++;
  }
  return { tokens, state: `${stack}|${prelude}|${decl}`, open };
}

// One line of HTML. state: "" text, "C" a comment, "T" inside a tag, "T"" or
// "T'" inside a quoted attribute value.
export function htmlLine(line, state = '') {
  const tokens = [];
  let st = state;
  let i = 0;
  const n = line.length;
  let open = null;
  const push = (s, e, k) => { if (e > s) tokens.push([s, e, k]); };
  while (i < n) {
    if (st === 'C') {
      const e = line.indexOf('-->', i);
      if (e < 0) { push(i, n, 'c'); open = { kind: 'comment', start: i }; i = n; break; }
      push(i, e + 3, 'c');
      i = e + 3;
      st = '';
      continue;
    }
    if (st === 'T"' || st === "T'") {
      const q = st[1];
      const e = line.indexOf(q, i);
      if (e < 0) { push(i, n, 's'); open = { kind: 'string', start: i }; i = n; break; }
      push(i, e + 1, 's');
      i = e + 1;
      st = 'T';
      continue;
    }
    if (st === 'T') {
      const c = line[i];
      if (c === '>' || (c === '/' && line[i + 1] === '>')) {
        const len = c === '>' ? 1 : 2;
        push(i, i + len, 'tag');
        i += len;
        st = '';
        continue;
      }
      if (c === '"' || c === "'") { st = `T${c}`; push(i, i + 1, 's'); i++; continue; }
      if (c === '=') { push(i, i + 1, 'p'); i++; continue; }
      if (/[^\s"'>/=]/.test(c)) {
        const m = /^[^\s"'>/=]+/.exec(line.slice(i));
        const word = m[0];
        push(i, i + word.length, line.slice(0, i).trimEnd().endsWith('=') ? 's' : 'attr');
        i += word.length;
        continue;
      }
      i++;
      continue;
    }
    const lt = line.indexOf('<', i);
    if (lt < 0) { i = n; break; }
    i = lt;
    if (line.startsWith('<!--', i)) { st = 'C'; push(i, i + 4, 'c'); i += 4; continue; }
    const m = /^<\/?[A-Za-z!?][\w:.-]*/.exec(line.slice(i));
    if (!m) { i++; continue; }
    push(i, i + m[0].length, 'tag');
    i += m[0].length;
    st = 'T';
  }
  return { tokens, state: st, open };
}

export const SCANNERS = { js: jsLine, css: cssLine, html: htmlLine };
export const START = { js: '', css: '||', html: '' };

// The states at the start of each line, kept across edits: only lines from
// the first changed one on are scanned again, and only as far as asked.
export class LineStates {
  constructor(lang) {
    this.scan = SCANNERS[lang] || jsLine;
    this.lang = lang;
    this.lines = [];
    this.states = [START[lang] ?? ''];
  }
  update(lines) {
    const old = this.lines;
    let i = 0;
    const max = Math.min(old.length, lines.length);
    while (i < max && old[i] === lines[i]) i++;
    this.lines = lines;
    if (this.states.length > i + 1) this.states.length = i + 1;
    return i;
  }
  // The state at the start of line `index`.
  stateAt(index) {
    for (let k = this.states.length - 1; k < index; k++) this.states.push(this.scan(this.lines[k] ?? '', this.states[k]).state);
    return this.states[index];
  }
}

const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;' };
export const escapeCode = (s) => s.replace(/[&<>]/g, (c) => ESC[c]);

// The HTML of one line: every piece escaped first, then wrapped in its colour.
export function lineHtml(line, tokens) {
  let out = '';
  let at = 0;
  for (const [s, e, k] of tokens) {
    if (s > at) out += escapeCode(line.slice(at, s));
    out += `<span class="dz-t-${k}">${escapeCode(line.slice(s, e))}</span>`;
    at = e;
  }
  if (at < line.length) out += escapeCode(line.slice(at));
  return out;
}

// What the caret stands in: {line, col, lineText, before, open} where before
// is the line up to the caret and open what is open there (see jsLine).
export function caretContext(lang, text, caret, states = null) {
  const head = text.slice(0, caret);
  const lineStart = head.lastIndexOf('\n') + 1;
  const line = lineIndexOf(head);
  let st;
  if (states) {
    states.update(text.split('\n'));
    st = states.stateAt(line);
  } else {
    const scan = SCANNERS[lang] || jsLine;
    st = START[lang] ?? '';
    if (lineStart > 0) for (const l of text.slice(0, lineStart - 1).split('\n')) st = scan(l, st).state;
  }
  const before = text.slice(lineStart, caret);
  const r = (SCANNERS[lang] || jsLine)(before, st);
  return { line, lineStart, before, state: r.state, open: r.open, tokens: r.tokens };
}

function lineIndexOf(head) {
  let count = 0;
  for (let i = head.indexOf('\n'); i >= 0; i = head.indexOf('\n', i + 1)) count++;
  return count;
}
