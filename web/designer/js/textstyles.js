// Text styles: classes of the shared stylesheet holding text properties only.
import { describeStylesheet, setRule } from './css.js';
import { state, edit, status } from './state.js';
import { askText, askYes } from './dialog.js';

export const TEXT_PROPS = new Set(['font-family', 'font-size', 'font-weight', 'font-style', 'font-stretch', 'font-variant',
  'font-variant-numeric', 'font-feature-settings', 'line-height', 'letter-spacing', 'word-spacing', 'text-transform',
  'text-decoration', 'text-shadow', 'color', 'text-align', 'white-space', '-webkit-text-stroke', 'text-indent', 'font-kerning']);
const isStyleProp = (p) => TEXT_PROPS.has(p) || p.startsWith('--');

// [{name, declarations}] of the classes that are text styles.
export function textStyles(text) {
  return describeStylesheet(text).classes.filter((c) => {
    const keys = Object.keys(c.declarations);
    return keys.length > 0 && keys.every(isStyleProp);
  });
}

export const ownTextProps = (node) => Object.fromEntries(Object.entries(node?.style || {}).filter(([k]) => TEXT_PROPS.has(k)));
export const textStyleName = (typed) => String(typed ?? '').trim().replace(/^\./, '').replace(/[^A-Za-z0-9_-]+/g, '-');

// The stylesheet with .cls overlaid by the node's text properties, and the node
// without them, in this style only.
export function applyTextStyle(text, node, cls) {
  const own = ownTextProps(node);
  const existing = describeStylesheet(text).classes.find((c) => c.name === cls);
  const sheet = setRule(text, `.${cls}`, { ...(existing?.declarations || {}), ...own });
  const others = new Set(textStyles(text).map((c) => c.name));
  const style = { ...(node.style || {}) };
  for (const k of Object.keys(own)) delete style[k];
  const classes = (node.classes || []).filter((c) => c !== cls && !others.has(c)).concat(cls);
  return { text: sheet, style, classes };
}

export async function saveAsTextStyle(node) {
  if (!Object.keys(ownTextProps(node)).length) {
    status('This element has no text properties of its own (Properties → Text) to save', 'error');
    return null;
  }
  const typed = await askText('Name of the text style (a class of the shared stylesheet):', node.name ? node.name.toLowerCase() : 'title');
  if (typed === null) return null;
  const cls = textStyleName(typed);
  if (!cls) return null;
  if (describeStylesheet(state.stylesheet.text).classes.some((c) => c.name === cls)
    && !(await askYes(`There is a style .${cls} already. Replace its text properties with these?`))) return null;
  edit(() => {
    const r = applyTextStyle(state.stylesheet.text, node, cls);
    state.stylesheet.text = r.text;
    node.style = r.style;
    node.classes = r.classes;
  });
  status(`Text style .${cls} saved in ${state.stylesheet.path}`);
  return cls;
}
