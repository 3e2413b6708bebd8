// The code editor of layout scripts, CSS and HTML.
import { h } from './dom.js';
import { askText } from './dialog.js';

export function codeEditor(text, { lang = 'js', rows = 8, onInput, onCommit, title } = {}) {
  const area = h('textarea', { class: `dz-code dz-code-${lang}`, rows, spellcheck: 'false', title: title || null });
  area.value = text ?? '';
  if (onInput) area.addEventListener('input', () => onInput(area.value));
  if (onCommit) area.addEventListener('change', () => onCommit(area.value));
  return area;
}

export async function editCode(title, text, { lang = 'js' } = {}) {
  void lang;
  return askText(title, text, { multiline: true });
}
