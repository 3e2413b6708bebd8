// Plain questions to the user: a text or a yes/no.

function ask(message, { input, value, okText = 'OK', cancelText = 'Cancel' }) {
  return new Promise((resolve) => {
    const d = document.createElement('dialog');
    d.className = 'dz-ask';
    const p = document.createElement('p');
    p.className = 'dz-ask-text';
    p.style.whiteSpace = 'pre-wrap';
    p.textContent = message;
    d.append(p);
    let field = null;
    if (input) {
      field = document.createElement('input');
      field.className = 'dz-ask-input';
      field.value = value ?? '';
      d.append(field);
    }
    const row = document.createElement('div');
    const ok = document.createElement('button');
    ok.className = 'dz-ask-ok';
    ok.textContent = okText;
    const cancel = document.createElement('button');
    cancel.className = 'dz-ask-cancel';
    cancel.textContent = cancelText;
    row.append(ok, cancel);
    d.append(row);
    const finish = (answer) => { d.close(); d.remove(); resolve(answer); };
    ok.onclick = () => finish(input ? field.value : true);
    cancel.onclick = () => finish(input ? null : false);
    d.addEventListener('cancel', (e) => { e.preventDefault(); finish(input ? null : false); });
    if (field) field.addEventListener('keydown', (e) => { if (e.key === 'Enter') finish(field.value); });
    document.body.append(d);
    d.showModal();
    (field || ok).focus();
  });
}

// The typed text, or null when cancelled.
export const askText = (message, value = '') => ask(message, { input: true, value });
export const askYes = (message, okText = 'OK') => ask(message, { input: false, okText });
