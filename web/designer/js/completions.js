// Suggestions while typing code.
export function completionsAt(lang, text, caret, force = false) {
  void lang; void text; void caret; void force;
  return null;
}
