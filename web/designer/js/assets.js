// Files of the layout folder written into CSS.

// A text as a CSS string: a quote or backslash in a file name cannot end it.
export function cssString(text) {
  // eslint-disable-next-line no-control-regex
  return '"' + String(text ?? '').replace(/[\\"]/g, '\\$&').replace(/[\n\r\f\x00-\x1f\x7f]/g, (c) => `\\${c.charCodeAt(0).toString(16)} `) + '"';
}
export const cssUrl = (path) => `url(${cssString(path)})`;

// The font family of a font file: its name without extension.
export const familyOf = (file) => String(file).split('/').pop().replace(/\.[^.]+$/, '');

export const fontFaceRule = (family, path) => `@font-face { font-family: ${cssString(family)}; src: ${cssUrl(path)}; }`;
