// The Simple and All views of Properties, the sections' open state per element
// kind and the recently changed fields, kept in the browser.

const VIEW_KEY = 'dz-props-view';
const RECENT_KEY = 'dz-props-recent';
const OPEN_KEY = 'dz-props-open';
const RECENT_MAX = 8;

const read = (key, fallback) => {
  try { const v = localStorage.getItem(key); return v === null ? fallback : v; } catch { return fallback; }
};
const write = (key, value) => { try { localStorage.setItem(key, value); } catch { /* no storage */ } };
const readJson = (key, fallback) => {
  try { const v = JSON.parse(read(key, 'null')); return v ?? fallback; } catch { return fallback; }
};

export const simpleView = () => read(VIEW_KEY, 'simple') !== 'all';
export function setSimpleView(on) { write(VIEW_KEY, on ? 'simple' : 'all'); }

// Sections that show in Simple only when the element has a value of its own in them.
export const ALL_ONLY = new Set(['Align', 'Attributes', 'More style', 'Effects', 'Grid', 'In the stack', 'Spacing', 'Comment', 'Columns', 'Keyframes']);

// The fields each section shows in Simple; a section not listed shows all of them.
export const SIMPLE_FIELDS = {
  Element: ['Name', 'Text', 'Fallback text', 'Code'],
  'Data binding': ['Text / source'],
  'Position & size': ['left', 'top', 'width', 'height'],
  Text: ['Text style', 'font-family', 'font-size', 'font-weight', 'color', 'text-align'],
  'Fill & border': ['background', 'border-radius'],
  Mask: ['Clip'],
  Animation: ['In', 'Out'],
};

// The open state the user chose for a section of a kind; undefined: the default.
export function sectionOpen(kind, title) {
  const v = readJson(OPEN_KEY, {})[`${kind}:${title}`];
  return typeof v === 'boolean' ? v : undefined;
}
export function setSectionOpen(kind, title, open) {
  const all = readJson(OPEN_KEY, {});
  all[`${kind}:${title}`] = !!open;
  write(OPEN_KEY, JSON.stringify(all));
}

export function recentFields() {
  const list = readJson(RECENT_KEY, []);
  return Array.isArray(list) ? list.filter((x) => typeof x === 'string').slice(0, RECENT_MAX) : [];
}
export function noteRecent(label) {
  if (!label) return;
  const list = [label, ...recentFields().filter((x) => x !== label)].slice(0, RECENT_MAX);
  write(RECENT_KEY, JSON.stringify(list));
}

// Hides, in Simple, the fields a section does not show there (unless own or
// recent); returns how many it hid. `own` fields carry the class dz-own.
export function applySimple(sec, title, { shown = new Set() } = {}) {
  const keep = SIMPLE_FIELDS[title];
  if (!keep) return 0;
  let hidden = 0;
  for (const f of sec.querySelectorAll('.dz-field')) {
    if (keep.includes(f.dataset.label) || f.classList.contains('dz-own') || shown.has(f.dataset.label)) continue;
    f.classList.add('dz-simple-hidden');
    hidden++;
  }
  if (hidden) {
    const more = document.createElement('button');
    more.className = 'dz-more-fields';
    more.textContent = `${hidden} more`;
    more.onclick = (e) => {
      e.preventDefault();
      for (const f of sec.querySelectorAll('.dz-simple-hidden')) f.classList.remove('dz-simple-hidden');
      more.remove();
    };
    sec.body.append(more);
  }
  return hidden;
}
