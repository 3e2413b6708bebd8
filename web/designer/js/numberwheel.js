// Shift + wheel over a text field steps the number at the text cursor by one
// unit of the digit right of the cursor.
const NUMBER = /-?\d+(?:\.\d+)?|-?\.\d+/g;
const STEP_PX = 50;

// {value, caret} after one step up (dir 1) or down (-1); null without a number.
export function stepNumber(text, caret, dir) {
  const s = String(text ?? '');
  const found = [...s.matchAll(NUMBER)].map((m) => ({ start: m.index, end: m.index + m[0].length, text: m[0] }));
  if (!found.length) return null;
  // The number at or before the cursor, else the first.
  const num = [...found].reverse().find((n) => n.start <= caret) || found[0];
  const at = Math.min(Math.max(caret, num.start), num.end);
  const body = num.text.replace(/^-/, '');
  const lead = num.text.length - body.length;
  const dot = body.indexOf('.');
  const intLen = dot < 0 ? body.length : dot;
  const decimals = dot < 0 ? 0 : body.length - dot - 1;
  // Position of the cursor inside the digits; the unit is the digit right of it.
  let pos = at - num.start - lead;
  if (pos < 0) pos = 0;
  if (pos >= body.length) pos = body.length - 1;
  if (dot >= 0 && pos === dot) pos += 1;
  const exp = pos < intLen ? intLen - 1 - pos : -(pos - intLen);
  const scale = 10 ** decimals;
  const value = Math.round(Number(num.text) * scale) + dir * Math.round(10 ** exp * scale);
  let out = (value / scale).toFixed(decimals);
  if (out.startsWith('-') && Number(out) === 0) out = out.slice(1);
  const fromEnd = s.length - at;
  const next = s.slice(0, num.start) + out + s.slice(num.end);
  return { value: next, caret: Math.max(0, next.length - fromEnd) };
}

const textual = (el) => el instanceof HTMLInputElement && ['text', 'search', ''].includes(el.type) || el instanceof HTMLTextAreaElement;

export function installNumberWheel(root = document) {
  let rest = 0;
  root.addEventListener('wheel', (e) => {
    if (!e.shiftKey || !textual(e.target) || e.target.readOnly || e.target.disabled) return;
    const el = e.target;
    e.preventDefault();
    // Shift turns a vertical wheel into a horizontal one in some browsers.
    const delta = e.deltaY || e.deltaX;
    let steps;
    if (e.deltaMode !== 0) steps = -Math.sign(delta);
    else {
      rest += delta;
      steps = -Math.trunc(rest / STEP_PX);
      rest -= -steps * STEP_PX;
    }
    if (!steps) return;
    const caret = el === document.activeElement ? el.selectionStart ?? el.value.length : el.value.length;
    let r = { value: el.value, caret };
    for (let i = 0; i < Math.abs(steps); i++) r = stepNumber(r.value, r.caret, Math.sign(steps)) || r;
    if (r.value === el.value) return;
    el.value = r.value;
    if (el === document.activeElement) el.setSelectionRange(r.caret, r.caret);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, { passive: false, capture: true });
}
