// Test data generated into a scene's sample data: rows, long texts, gaps.

export const SAMPLE_NAMES = ['Anna Berger', 'Lukas Meier', 'Sofia Rossi', 'Jonas Keller', 'Emma Laine', 'Noah Dubois', 'Mia Novak',
  'Elias Brandt', 'Lea Fischer', 'Finn Olsen', 'Clara Weiss', 'Leon Moreau', 'Ida Nieminen', 'Paul Horvat', 'Nora Lindqvist',
  'Felix Bauer', 'Lina Costa', 'Max Jensen', 'Ella Kowalski', 'Tim Sato', 'Zoe Martin', 'Ben Haas', 'Maja Eriksen', 'Jan Vogel'];
export const LONG_NAMES = ['Maximiliane Alexandra von Hohenberg-Wittelsbach', 'Jean-Baptiste Emmanuel Fontaine-Delacroix',
  'Anna-Katharina Oberhollenzer-Schwarzenbacher', 'Konstantinos Papadopoulos-Alexandropoulos', 'Maria-Magdalena Dos Santos Ferreira'];
export const NATIONS = ['AUT', 'SUI', 'GER', 'ITA', 'FRA', 'NOR', 'SWE', 'FIN', 'CAN', 'USA', 'SLO', 'CZE', 'POL', 'NED', 'JPN'];

const has = (key, words) => words.some((w) => key.toLowerCase().includes(w));
const RANK_KEYS = ['rank', 'pos', 'place', 'pl', 'nr', 'no', 'bib'];
const isRankKey = (key) => RANK_KEYS.includes(key.toLowerCase());
const TIME = /^(\d+):(\d{2})(\.\d+)?$/;

// The flag codes of the folder: images/flags/<AAA>.<ext>.
export const flagCodes = (files) => [...new Set((files || []).map((f) => /^images\/flags\/([A-Z]{3})\.[^/.]+$/.exec(f)?.[1]).filter(Boolean))];

function vary(key, value, i, n, codes) {
  if (isRankKey(key)) return typeof value === 'string' ? String(i + 1) : i + 1;
  if (typeof value === 'number') {
    if (has(key, ['diff', 'behind', 'gap'])) return i === 0 ? null : Math.round(i * 0.37 * 100) / 100;
    if (has(key, ['time'])) return Math.round((value || 60) * (1 + 0.004 * i) * 1000) / 1000;
    if (has(key, ['point', 'score', 'total'])) { const v = value || 100; return Math.max(0, Math.round(v - (i * v) / (n + 2))); }
    return value + i;
  }
  if (typeof value === 'string') {
    if (/^[A-Z]{3}$/.test(value) || ['nation', 'nat', 'country', 'code'].includes(key.toLowerCase())) return codes[i % codes.length];
    const t = TIME.exec(value);
    if (t) {
      const s = Number(t[1]) * 60 + Number(t[2]) + Number(t[3] || 0) + i * 0.37;
      const m = Math.floor(s / 60);
      return `${m}:${(s - m * 60).toFixed(2).padStart(5, '0')}`;
    }
    if (/^-?\d+(\.\d+)?$/.test(value)) return String(Number(value) + i);
    if (has(key, ['name', 'athlete', 'team', 'player'])) return SAMPLE_NAMES[i % SAMPLE_NAMES.length];
    return `${value.replace(/\s*\d+$/, '')} ${i + 1}`;
  }
  return value;
}

export const rowCount = (list) => Math.max(20, (list || []).length);
const clampCount = (n) => Math.min(500, Math.max(1, Math.round(Number(n) || 1)));

// n rows varied from the list's first row.
export function fillRows(list, count, files = []) {
  const first = list && list[0] && typeof list[0] === 'object' ? list[0] : { Name: 'Name' };
  const n = clampCount(count);
  const codes = flagCodes(files).length ? flagCodes(files) : NATIONS;
  return Array.from({ length: n }, (_, i) => Object.fromEntries(Object.entries(first).map(([k, v]) => [k, vary(k, v, i, n, codes)])));
}

const isShort = (v) => /^[A-Za-z]{2,3}$/.test(v) || /^-?\d+([.,]\d+)?$/.test(v) || /^\d+(:\d{2})+(\.\d+)?$/.test(v);
// Every plain text value made long, in place; returns the count.
export function longTexts(value, state = { n: 0 }, key = '') {
  if (Array.isArray(value)) { value.forEach((v, i) => { if (typeof v === 'string' && !isShort(v)) value[i] = longOf(key, v, state); else longTexts(v, state, key); }); }
  else if (value && typeof value === 'object') {
    for (const [k, v] of Object.entries(value)) {
      if (typeof v === 'string') { if (v && !isShort(v)) value[k] = longOf(k, v, state); }
      else longTexts(v, state, k);
    }
  }
  return state.n;
}
function longOf(key, v, state) {
  state.n++;
  return has(key, ['name', 'athlete', 'player']) ? LONG_NAMES[(state.n - 1) % LONG_NAMES.length] : `${v} – a much longer text than expected here`;
}

// In every third row (i mod 3 = 1) one value, not a rank, made "".
export function emptyValues(rows) {
  let k = 0;
  return rows.map((row, i) => {
    if (i % 3 !== 1 || !row || typeof row !== 'object') return row;
    const keys = Object.keys(row).filter((key) => !['rank', 'pos', 'place'].includes(key.toLowerCase()));
    if (!keys.length) return row;
    return { ...row, [keys[k++ % keys.length]]: '' };
  });
}

export function shuffled(rows, random = Math.random) {
  const out = [...rows];
  for (let i = out.length - 1; i > 0; i--) {
    const j = Math.floor(random() * (i + 1));
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}

// The lists of sample data: [{path, rows}].
export function listsOf(data, prefix = '') {
  const out = [];
  for (const [k, v] of Object.entries(data || {})) {
    const path = prefix ? `${prefix}.${k}` : k;
    if (Array.isArray(v) && v.every((x) => x && typeof x === 'object' && !Array.isArray(x))) out.push({ path, rows: v });
    else if (v && typeof v === 'object' && !Array.isArray(v)) out.push(...listsOf(v, path));
  }
  return out;
}

// ------------------------------------------------------------ the test-data section

// section: an element to fill; doc: the open scene; edit: the state's edit; files: the folder's paths.
export function testDataSection(section, { doc, edit, status = () => {}, files = [] }) {
  section.replaceChildren();
  const local = () => (doc.sample ||= { local: {} }).local || (doc.sample.local = {});
  const rowsAt = (path) => path.split('.').reduce((o, k) => (o ? o[k] : undefined), local());
  const setAt = (path, rows) => {
    const keys = path.split('.');
    const parent = keys.slice(0, -1).reduce((o, k) => o[k], local());
    parent[keys[keys.length - 1]] = rows;
  };
  const button = (parent, text, fn) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = text;
    b.onclick = fn;
    parent.append(b);
    return b;
  };
  for (const { path, rows } of listsOf(local())) {
    const row = document.createElement('div');
    row.className = 'dz-testdata-list';
    row.dataset.path = path;
    const count = document.createElement('input');
    count.type = 'number';
    count.min = 1;
    count.max = 500;
    count.value = rowCount(rows);
    row.append(`${path} `, count);
    button(row, 'Fill', () => {
      const n = Math.min(500, Math.max(1, Math.round(Number(count.value) || 1)));
      edit(() => setAt(path, fillRows(rowsAt(path), n, files)));
      status(`${path}: ${n} rows of test data`);
    });
    button(row, 'Long texts', () => edit(() => longTexts(rowsAt(path))));
    button(row, 'Empty values', () => edit(() => setAt(path, emptyValues(rowsAt(path)))));
    button(row, 'Shuffle', () => edit(() => setAt(path, shuffled(rowsAt(path)))));
    section.append(row);
  }
  button(section, 'Long texts everywhere', () => edit(() => longTexts(local())));
  return section;
}
