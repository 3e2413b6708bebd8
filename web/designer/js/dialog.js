// The designer's own dialogs: a text, a yes/no or a text to read. One at a
// time: a new one cancels the open one.
let current = null;

// The confirming button's label, from what the message asks.
export function confirmLabel(message) {
  const m = String(message || '');
  if (/^Delete\b/.test(m) || m.includes('Delete it anyway')) return { text: 'Delete', danger: true };
  if (/^Remove\b/.test(m) || m.includes('Remove it anyway')) return { text: 'Remove', danger: true };
  if (/\bOverwrite\b/i.test(m)) return { text: 'Overwrite', danger: false };
  if (/\bReplace\b/i.test(m)) return { text: 'Replace', danger: false };
  return { text: 'OK', danger: false };
}

export const dialogOpen = () => !!current;

function ask(message, { input, multiline, value, okText = 'OK', danger = false, cancelText = 'Cancel', title, copy }) {
  if (current) current.cancel();
  return new Promise((resolve) => {
    const d = document.createElement('dialog');
    d.className = 'dz-ask';
    const text = String(message ?? '');
    const p = document.createElement('p');
    p.className = 'dz-ask-text';
    p.style.whiteSpace = 'pre-wrap';
    if (title) {
      const t = document.createElement('h3');
      t.className = 'dz-ask-title';
      t.textContent = title;
      d.append(t);
      p.textContent = text;
    } else {
      // The first line is the title; the text stays whole for reading back.
      const nl = text.indexOf('\n');
      const t = document.createElement('strong');
      t.className = 'dz-ask-title';
      t.textContent = nl < 0 ? text : text.slice(0, nl);
      p.append(t);
      if (nl >= 0) p.append(text.slice(nl));
    }
    d.append(p);
    let field = null;
    if (input) {
      field = document.createElement(multiline ? 'textarea' : 'input');
      field.className = 'dz-ask-input';
      field.value = value ?? '';
      if (multiline) field.rows = 8;
      d.append(field);
    }
    const row = document.createElement('div');
    row.className = 'dz-ask-buttons';
    const ok = document.createElement('button');
    ok.className = 'dz-ask-ok' + (danger ? ' danger' : '');
    ok.textContent = okText;
    row.append(ok);
    if (copy !== undefined) {
      const c = document.createElement('button');
      c.className = 'dz-ask-copy';
      c.textContent = 'Copy';
      c.onclick = () => navigator.clipboard?.writeText(copy).catch(() => {});
      row.append(c);
    }
    let cancel = null;
    if (cancelText) {
      cancel = document.createElement('button');
      cancel.className = 'dz-ask-cancel';
      cancel.textContent = cancelText;
      row.append(cancel);
    }
    d.append(row);
    const no = input ? null : false;
    const finish = (answer) => {
      if (current?.dialog !== d) return;
      current = null;
      d.close();
      d.remove();
      resolve(answer);
    };
    current = { dialog: d, cancel: () => finish(no) };
    ok.onclick = () => finish(input ? field.value : true);
    if (cancel) cancel.onclick = () => finish(no);
    d.addEventListener('cancel', (e) => { e.preventDefault(); finish(no); });
    // A click on the backdrop lands on the dialog itself, outside its box.
    d.addEventListener('pointerdown', (e) => {
      if (e.target !== d) return;
      const r = d.getBoundingClientRect();
      if (e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom) finish(no);
    });
    d.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' || e.target.tagName === 'BUTTON') return;
      if (multiline && !(e.ctrlKey || e.metaKey)) return;
      e.preventDefault();
      finish(input ? field.value : true);
    });
    document.body.append(d);
    d.showModal();
    (field || ok).focus();
  });
}

// The typed text, or null when cancelled.
export const askText = (message, value = '', { multiline = false, title } = {}) => ask(message, { input: true, multiline, value, title });
export function askYes(message, okText) {
  const label = confirmLabel(message);
  return ask(message, { input: false, okText: okText || label.text, danger: label.danger });
}
export const showText = (title, text) => ask(String(text ?? ''), { input: false, okText: 'Close', cancelText: null, title, copy: String(text ?? '') });
