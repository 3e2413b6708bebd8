// The code editor of layout scripts, CSS and HTML: a text area under a
// coloured copy of its text, so typing, selecting, undo and the clipboard stay
// the browser's own. Only the lines in view are coloured.
import { h } from './dom.js';
import { LineStates, SCANNERS, lineHtml } from './codescan.js';
import { completionsAt } from './completions.js';

const LINE_PX = 18;
const PAD_PX = 4;
const INDENT = '  ';
const MARGIN_LINES = 6;
export const KEY_HINT = 'Ctrl+Space: suggestions · Ctrl+Enter / Ctrl+S: OK · Tab indents · Ctrl+/ comments · Esc: close';
const COMMENTS = { js: ['// ', ''], css: ['/* ', ' */'], html: ['<!-- ', ' -->'] };

// Comments the lines, or takes the comments off when every non-empty line has one.
export function toggleComments(block, lang) {
  const [open, close] = COMMENTS[lang] || COMMENTS.js;
  const o = open.trim();
  const c = close.trim();
  const lines = block.split('\n');
  const commented = (l) => { const t = l.trim(); return t.startsWith(o) && (!c || (t.endsWith(c) && t.length >= o.length + c.length)); };
  const filled = lines.filter((l) => l.trim());
  const off = filled.length > 0 && filled.every(commented);
  return lines.map((l) => {
    if (!l.trim()) return l;
    const lead = /^\s*/.exec(l)[0];
    let body = l.slice(lead.length).trimEnd();
    if (!off) return lead + open + body + close;
    body = body.slice(o.length);
    if (body.startsWith(' ')) body = body.slice(1);
    if (c) {
      body = body.slice(0, -c.length);
      if (body.endsWith(' ')) body = body.slice(0, -1);
    }
    return lead + body;
  }).join('\n');
}

let charWidth = 0;
function measureChar(area) {
  if (charWidth) return charWidth;
  const ctx = document.createElement('canvas').getContext('2d');
  ctx.font = getComputedStyle(area).font;
  charWidth = ctx.measureText('0000000000').width / 10 || 7.2;
  return charWidth;
}

// current(): the text as it is now, when it can change elsewhere (another panel).
export function codeEditor(text, { lang = 'js', rows = 8, onInput, onCommit, title, large = false, current } = {}) {
  const scan = SCANNERS[lang] || SCANNERS.js;
  const states = new LineStates(lang);
  const area = h('textarea', {
    class: 'dz-code-input', rows, spellcheck: 'false', wrap: 'off', autocomplete: 'off', autocapitalize: 'off',
    title: title || null, 'aria-label': title || 'Code',
  });
  area.value = text ?? '';
  const hl = h('pre', { class: 'dz-code-hl', 'aria-hidden': 'true' });
  const nums = h('div', { class: 'dz-code-nums', 'aria-hidden': 'true' });
  const view = h('div', { class: 'dz-code-view' }, hl);
  const gutter = h('div', { class: 'dz-code-gutter' }, nums);
  const list = h('div', { class: 'dz-code-suggest', hidden: true, role: 'listbox' });
  const big = large ? null : h('button', { type: 'button', class: 'dz-code-big', title: 'Edit large' }, '⤢');
  const root = h('div', { class: `dz-codeedit dz-code-${lang}`, 'data-lang': lang }, gutter, area, view, big, list);

  // The drawn rows are kept: a row is drawn again only when its line or the
  // state it starts in changed, so a keystroke redraws one row.
  let digits = 0;
  let firstShown = -1;
  const rowsShown = [];
  function render() {
    const lines = area.value.split('\n');
    states.update(lines);
    if (String(lines.length).length !== digits) {
      digits = String(lines.length).length;
      root.style.setProperty('--dz-gutter', `${Math.max(2, digits) + 1.5}ch`);
    }
    const top = area.scrollTop;
    const height = area.clientHeight || rows * LINE_PX;
    const first = Math.max(0, Math.floor((top - PAD_PX) / LINE_PX) - MARGIN_LINES);
    const last = Math.min(lines.length, Math.ceil((top + height) / LINE_PX) + MARGIN_LINES);
    const count = last - first;
    while (hl.children.length < count) { hl.append(h('div', { class: 'dz-code-line' })); nums.append(h('div')); rowsShown.push({}); }
    while (hl.children.length > count) { hl.lastChild.remove(); nums.lastChild.remove(); rowsShown.pop(); }
    let st = states.stateAt(first);
    for (let i = first; i < last; i++) {
      const k = i - first;
      const row = rowsShown[k];
      const r = scan(lines[i], st);
      if (row.text !== lines[i] || row.state !== st) {
        hl.children[k].innerHTML = lineHtml(lines[i], r.tokens);
        row.text = lines[i];
        row.state = st;
      }
      if (first !== firstShown || row.n !== i + 1) { nums.children[k].textContent = String(i + 1); row.n = i + 1; }
      st = r.state;
      if (states.states.length === i + 1) states.states.push(st);
    }
    firstShown = first;
    const y = first * LINE_PX - top;
    hl.style.transform = `translate(${-area.scrollLeft}px, ${y}px)`;
    nums.style.transform = `translateY(${y}px)`;
  }
  const fit = () => {
    view.style.width = `${area.clientWidth}px`;
    view.style.height = `${area.clientHeight}px`;
    render();
  };
  if (typeof ResizeObserver !== 'undefined') new ResizeObserver(fit).observe(area);

  // Replaces [a, b) through the browser's editing, so its undo keeps the step.
  let own = false;
  function replace(a, b, str, selA = a + str.length, selB = selA) {
    own = true;
    try {
      area.focus();
      area.setSelectionRange(a, b);
      let done = false;
      try { done = document.execCommand(str ? 'insertText' : 'delete', false, str); } catch { done = false; }
      if (!done && (str || a !== b)) {
        area.setRangeText(str, a, b, 'end');
        area.dispatchEvent(new Event('input', { bubbles: true }));
      }
    } finally { own = false; }
    area.setSelectionRange(selA, selB);
  }
  // [start of the first, end of the last] selected line.
  function selectedLines() {
    const v = area.value;
    const s = area.selectionStart;
    let e = area.selectionEnd;
    if (e > s && v[e - 1] === '\n') e--;
    const a = v.lastIndexOf('\n', s - 1) + 1;
    let b = v.indexOf('\n', e);
    if (b < 0) b = v.length;
    return [a, b];
  }
  function mapLines(fn) {
    const [a, b] = selectedLines();
    const block = fn(area.value.slice(a, b));
    replace(a, b, block, a, a + block.length);
  }

  // ---------------------------------------------------------- suggestions
  let offer = null;
  let chosen = 0;
  function hide() { offer = null; list.hidden = true; list.replaceChildren(); }
  function suggest(force) {
    const r = completionsAt(lang, area.value, area.selectionStart, force);
    if (!r || !r.items.length) { hide(); return; }
    offer = r;
    chosen = 0;
    list.replaceChildren(...r.items.map((it, i) => h('div', {
      class: 'dz-code-item', role: 'option', 'data-index': i, title: it.doc || null,
      onmousedown: (e) => e.preventDefault(), onclick: () => accept(i),
    }, h('span', { class: `dz-code-kind dz-code-kind-${it.kind}` }, it.kind[0] || ''), h('span', { class: 'dz-code-label' }, it.label),
    it.detail ? h('span', { class: 'dz-code-detail' }, it.detail) : null)));
    mark();
    const head = area.value.slice(0, area.selectionStart);
    const line = head.split('\n').length - 1;
    const col = head.length - head.lastIndexOf('\n') - 1;
    const r2 = area.getBoundingClientRect();
    const left = parseFloat(getComputedStyle(area).paddingLeft) || 0;
    list.style.left = `${Math.min(r2.right - 40, r2.left + left + col * measureChar(area) - area.scrollLeft)}px`;
    list.style.top = `${r2.top + PAD_PX + (line + 1) * LINE_PX - area.scrollTop}px`;
    list.hidden = false;
  }
  function mark() {
    [...list.children].forEach((el, i) => el.classList.toggle('active', i === chosen));
    list.children[chosen]?.scrollIntoView({ block: 'nearest' });
  }
  function accept(i) {
    const it = offer?.items[i];
    if (!it) return;
    const caret = area.selectionStart;
    const head = area.value.slice(0, offer.from);
    const lead = /^[ \t]*/.exec(head.slice(head.lastIndexOf('\n') + 1))[0];
    const raw = it.insert.replace(/\n/g, `\n${lead}`);
    const at = raw.indexOf('$0');
    const str = raw.replace('$0', '');
    const from = offer.from;
    hide();
    replace(from, caret, str, from + (at < 0 ? str.length : at));
  }

  // ---------------------------------------------------------- keys
  area.addEventListener('keydown', (e) => {
    const ctrl = e.ctrlKey || e.metaKey;
    if (offer) {
      const n = offer.items.length;
      const moves = { ArrowDown: 1, ArrowUp: -1, PageDown: 8, PageUp: -8 };
      if (moves[e.key] && !ctrl) { e.preventDefault(); chosen = Math.max(0, Math.min(n - 1, chosen + moves[e.key])); mark(); return; }
      if ((e.key === 'Enter' || e.key === 'Tab') && !ctrl && !e.shiftKey) { e.preventDefault(); accept(chosen); return; }
      if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); hide(); return; }
    }
    if (ctrl && (e.key === ' ' || e.code === 'Space')) { e.preventDefault(); suggest(true); return; }
    if (ctrl && (e.key === '/' || e.code === 'Slash')) { e.preventDefault(); mapLines((b) => toggleComments(b, lang)); return; }
    if (e.key === 'Tab' && !ctrl && !e.altKey) {
      e.preventDefault();
      if (e.shiftKey) mapLines((b) => b.split('\n').map((l) => l.replace(/^( {1,2}|\t)/, '')).join('\n'));
      else if (area.selectionStart !== area.selectionEnd) mapLines((b) => b.split('\n').map((l) => (l ? INDENT + l : l)).join('\n'));
      else replace(area.selectionStart, area.selectionEnd, INDENT);
      return;
    }
    if (e.key === 'Enter' && !ctrl && !e.altKey && !e.shiftKey) {
      e.preventDefault();
      const s = area.selectionStart;
      const head = area.value.slice(0, s);
      const lead = /^[ \t]*/.exec(head.slice(head.lastIndexOf('\n') + 1))[0];
      replace(s, area.selectionEnd, `\n${lead}`);
    }
  });
  area.addEventListener('input', (e) => {
    render();
    onInput?.(area.value);
    if (own) return;
    const typedName = e.inputType === 'insertText' && /[\w$.'"`(#-]$/.test(e.data || '');
    if (typedName || (offer && e.inputType?.startsWith('delete'))) suggest(false);
    else hide();
  });
  area.addEventListener('scroll', () => { render(); if (offer) hide(); });
  area.addEventListener('blur', hide);
  area.addEventListener('click', hide);
  if (onCommit) area.addEventListener('change', () => onCommit(area.value));
  // Typing must go on from the text as it is, never write an old one back.
  if (current) area.addEventListener('focus', () => { const now = current() ?? ''; if (now !== area.value) { area.value = now; render(); } });
  big?.addEventListener('click', async () => {
    const r = await editCode(title || 'Code', area.value, { lang });
    if (r === null || r === area.value) return;
    replace(0, area.value.length, r, 0);
    onCommit?.(area.value);
  });

  Object.defineProperty(root, 'value', { get: () => area.value, set: (v) => { area.value = v ?? ''; render(); } });
  root.textarea = area;
  root.focus = () => area.focus();
  root.suggest = suggest;
  render();
  return root;
}

// The text edited in a large dialog: the edited text, or null when closed.
export function editCode(title, text, { lang = 'js' } = {}) {
  return new Promise((resolve) => {
    const d = h('dialog', { class: 'dz-code-dialog' });
    const editor = codeEditor(text ?? '', { lang, rows: 30, title, large: true });
    let over = false;
    const done = (v) => {
      if (over) return;
      over = true;
      d.close();
      d.remove();
      resolve(v);
    };
    d.append(
      h('h3', { class: 'dz-code-title' }, title || 'Code'),
      editor,
      h('p', { class: 'dz-hint dz-code-keys' }, KEY_HINT),
      h('div', { class: 'dz-ask-buttons' },
        h('button', { class: 'dz-code-ok', onclick: () => done(editor.value) }, 'OK'),
        h('button', { class: 'dz-code-cancel', onclick: () => done(null) }, 'Cancel')));
    d.addEventListener('cancel', (e) => { e.preventDefault(); done(null); });
    d.addEventListener('keydown', (e) => {
      const ctrl = e.ctrlKey || e.metaKey;
      if (ctrl && (e.key === 'Enter' || e.key.toLowerCase() === 's')) { e.preventDefault(); e.stopPropagation(); done(editor.value); }
      else if (e.key === 'Escape' && !e.defaultPrevented) { e.preventDefault(); done(null); }
    });
    document.body.append(d);
    d.showModal();
    editor.focus();
  });
}
