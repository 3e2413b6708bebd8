// Text and name rules of the HTML the designer writes.

export const VOID = new Set(['area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'source', 'track', 'wbr']);
export const RAW_TEXT = new Set(['script', 'style', 'textarea', 'pre']);
export const PHRASING = new Set(['span', 'b', 'i', 'em', 'strong', 'u', 's', 'small', 'sub', 'sup', 'br', 'a', 'mark', 'code']);
export const POSITION_PROPS = ['position', 'left', 'top', 'right', 'bottom', 'inset', 'z-index'];

export const escapeText = (s) => String(s ?? '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
export const escapeAttr = (s) => String(s ?? '').replace(/&/g, '&amp;').replace(/"/g, '&quot;');

// A name that, written into a start tag, can only be read back as that one
// name: nothing that ends it, starts a value or closes the tag.
// eslint-disable-next-line no-control-regex
const UNWRITABLE = /[\s\x00-\x1f\x7f"'<>/=]/;
export const writableAttrName = (name) => typeof name === 'string' && name !== '' && !UNWRITABLE.test(name);
export const writableTagName = (name) => typeof name === 'string' && /^[a-zA-Z]/.test(name) && !UNWRITABLE.test(name);

// Names that come from people or from outside (typed, pasted, imported JSON,
// the AI): the plain forms only.
export const isAttributeName = (name) => typeof name === 'string' && /^[A-Za-z_][A-Za-z0-9_:.-]*$/.test(name);
export const isTagName = (name) => typeof name === 'string' && /^[a-z][a-z0-9-]*$/.test(name);
