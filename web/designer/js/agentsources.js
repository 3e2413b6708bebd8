// What the agent does with data sources: addresses masked before Claude sees
// them, results shortened, sources saved over the stored list, each with an
// Undo that reads the list afresh and changes only its own source.
import { api, watchSourcesOnce } from './api.js';
import { state } from './state.js';
import { askYes } from './dialog.js';

export const MASK = '•••';
const s = (v) => (typeof v === 'string' ? v : v === null || v === undefined ? '' : String(v));

// Keys in addresses: the userinfo, every query value and every long run after
// "/" or "=" that ends the address or a segment.
export function maskAddress(url) {
  let out = s(url);
  out = out.replace(/^([a-z][a-z0-9+.-]*:\/\/)([^/?#@]*)@/i, `$1${MASK}@`);
  out = out.replace(/([?&][^=&#]*=)([^&#]*)/g, (m, k, v) => (v ? k + MASK : m));
  out = out.replace(/([/=])[A-Za-z0-9_-]{20,}(?=$|[/?&#])/g, `$1${MASK}`);
  return out;
}
export const maskText = (text) => s(text).replace(/\bhttps?:\/\/[^\s"'<>]+/gi, (u) => maskAddress(u));

function splitUrl(url) {
  const hash = url.indexOf('#');
  const main = hash < 0 ? url : url.slice(0, hash);
  const q = main.indexOf('?');
  return { base: q < 0 ? main : main.slice(0, q), query: q < 0 ? null : main.slice(q + 1), hash: hash < 0 ? null : url.slice(hash) };
}

// The address to store for one Claude sent: parts it kept masked take the
// stored address's values, so the masked form saved back keeps the stored one.
export function unmaskAddress(typed, stored) {
  let url = s(typed).trim();
  const old = s(stored);
  if (old && url === maskAddress(old)) url = old;
  else if (old && url.includes(MASK)) {
    const a = splitUrl(url);
    const b = splitUrl(old);
    const base = a.base === maskAddress(b.base) ? b.base : a.base;
    let query = a.query;
    if (a.query !== null && b.query !== null) {
      const storedValues = new Map();
      for (const part of b.query.split('&')) {
        const i = part.indexOf('=');
        if (i < 0) continue;
        const k = part.slice(0, i);
        if (!storedValues.has(k)) storedValues.set(k, []);
        storedValues.get(k).push(part.slice(i + 1));
      }
      const used = new Map();
      query = a.query.split('&').map((part) => {
        const i = part.indexOf('=');
        if (i < 0 || part.slice(i + 1) !== MASK) return part;
        const k = part.slice(0, i);
        const n = used.get(k) || 0;
        used.set(k, n + 1);
        const v = storedValues.get(k)?.[n];
        return v === undefined ? part : `${k}=${v}`;
      }).join('&');
    }
    const hash = a.hash !== null && b.hash !== null && a.hash === maskAddress(b.hash) ? b.hash : a.hash;
    url = base + (query !== null ? `?${query}` : '') + (hash ?? '');
  }
  if (url.includes(MASK) || !/^https?:\/\//i.test(url)) throw new Error('an http:// or https:// address');
  return url;
}

// Data as Claude gets it: a few items of each list, the first members, not too deep.
export function shorten(v, depth = 0) {
  if (typeof v === 'string') return v.length > 240 ? `${v.slice(0, 240)}…` : v;
  if (!v || typeof v !== 'object') return v;
  if (depth >= 7) return '{…}';
  if (Array.isArray(v)) {
    const out = v.slice(0, 4).map((x) => shorten(x, depth + 1));
    if (v.length > 4) out.push(`… ${v.length} items in all`);
    return out;
  }
  const entries = Object.entries(v);
  const out = {};
  for (const [k, x] of entries.slice(0, 50)) out[k] = shorten(x, depth + 1);
  if (entries.length > 50) out['…'] = `${entries.length} members in all`;
  return out;
}

// "Top", "Top[0]", "Rows[2].Name" in a value.
export function valueAtPath(value, path) {
  let v = value;
  for (const part of s(path).split('.').filter(Boolean)) {
    const m = /^([^[\]]*)((?:\[\d+\])*)$/.exec(part);
    if (!m) return undefined;
    if (m[1]) v = v === null || v === undefined ? undefined : v[m[1]];
    for (const idx of m[2].matchAll(/\[(\d+)\]/g)) v = Array.isArray(v) ? v[Number(idx[1])] : undefined;
    if (v === undefined) return undefined;
  }
  return v;
}

// ------------------------------------------------------------ the stored list

const LIVE_MEMBERS = ['state', 'message', 'result'];
const settingsOf = (item) => {
  const o = JSON.parse(JSON.stringify(item));
  for (const k of LIVE_MEMBERS) delete o[k];
  return o;
};
export async function readList() {
  return ((await api.sources()).sources || []).map(settingsOf);
}
async function store(list) {
  await api.storeSources(list);
  await watchSourcesOnce().catch(() => false);
}

const originOf = (url) => {
  try { return new URL(s(url)).origin; } catch { return s(url); }
};
const raceResultOrigin = (rr) => (rr && !rr.online ? `http://${s(rr.host) || 'localhost'}:${Number(rr.port) || 80}` : null);
export function sourceOrigin(src) {
  if (!src) return null;
  if (src.type === 'http') return src.url ? originOf(src.url) : null;
  if (src.type === 'raceresult') return raceResultOrigin(src.raceResult);
  if (src.type === 'zeitscore') return src.zeitScore?.server ? originOf(src.zeitScore.server) : null;
  return null;
}

// An address no source of the project reads is the user's to allow: outside
// data Claude reads must not steer the program to other addresses unseen.
const allowed = new Set();
export async function allowOrigin(name, origin, list) {
  if (!origin) return;
  const key = origin.toLowerCase();
  if (allowed.has(key)) return;
  const used = (list || await readList()).some((x) => s(sourceOrigin(x)).toLowerCase() === key);
  if (used) return;
  if (!(await askYes(`Claude wants the data source ${name} to read ${origin}. Allow?`, 'Allow'))) throw new Error(`the user did not allow ${origin}`);
  allowed.add(key);
}
export const forgetAllowed = () => allowed.clear();

// ------------------------------------------------------------ saving

const KINDS_RR = ['data', 'count', 'list', 'contests', 'settings', 'get'];
const KINDS_ZS = ['list', 'desk', 'event', 'athletes', 'get'];
const int = (v, d = 0) => (Number.isFinite(Number(v)) && s(v) !== '' ? Math.trunc(Number(v)) : d);
const texts = (v) => (Array.isArray(v) ? v.map(s).filter(Boolean) : s(v) ? s(v).split(',').map((x) => x.trim()).filter(Boolean) : []);
const given = (v) => v !== undefined && v !== null && v !== '';
const pick = (input, old, fallback) => (given(input) ? input : given(old) ? old : fallback);

export function cleanRaceResultQuery(q) {
  const kind = KINDS_RR.includes(s(q?.kind)) ? s(q.kind) : 'data';
  const o = { name: s(q?.name) || 'Query', kind };
  const is = (...k) => k.includes(kind);
  if (is('data')) {
    o.fields = (Array.isArray(q.fields) ? q.fields : []).filter((f) => f && s(f.expression)).map((f) => ({ name: s(f.name), expression: s(f.expression) }));
    o.sort = texts(q.sort);
    o.reverse = q.reverse === true;
    o.limit = int(q.limit);
  }
  if (is('data', 'count', 'list')) o.filter = s(q.filter);
  if (is('data', 'count', 'list', 'contests')) o.contest = int(q.contest);
  if (is('list')) { o.list = s(q.list); o.selector = s(q.selector); }
  if (is('settings')) o.names = texts(q.names);
  if (is('get')) o.path = s(q.path);
  return o;
}
export function cleanZeitScoreQuery(q) {
  const kind = KINDS_ZS.includes(s(q?.kind)) ? s(q.kind) : 'list';
  const o = { name: s(q?.name) || 'Query', kind };
  if (kind === 'list') { o.list = int(q.list); o.competition = int(q.competition); o.heat = s(q.heat); }
  if (kind === 'list' || kind === 'athletes') o.limit = int(q.limit);
  if (kind === 'athletes') o.search = s(q.search);
  if (kind === 'get') o.path = s(q.path);
  return o;
}

// The source save_source stores, from its input and the source of that name.
export function sourceFromInput(i, old) {
  const name = s(i.name);
  const type = s(i.type);
  const same = old && old.type === type ? old : null;
  const base = { name, type, enabled: pick(typeof i.enabled === 'boolean' ? i.enabled : undefined, same?.enabled ?? old?.enabled, true) };
  if (type === 'http') {
    return { ...(same || {}), ...base, url: unmaskAddress(i.url, same?.url), format: pick(s(i.format), same?.format, 'json'), interval: Number(pick(i.interval, same?.interval, 5)) };
  }
  if (type === 'raceresult') {
    const r = i.raceresult || {};
    const queries = (Array.isArray(r.queries) ? r.queries : []).map(cleanRaceResultQuery);
    if (!queries.length) throw new Error('a RACE RESULT source needs at least one query');
    const was = same?.raceResult || {};
    return {
      ...(same || {}), ...base, interval: Number(pick(i.interval, same?.interval, 5)),
      raceResult: {
        ...was, online: typeof r.online === 'boolean' ? r.online : !!was.online, host: pick(s(r.host), was.host, 'localhost'),
        port: int(pick(r.port, was.port, 80), 80), eventId: s(pick(r.event_id, was.eventId, '')), queries, refreshOn: was.refreshOn || [],
        apiKey: '',
      },
    };
  }
  if (type === 'zeitscore') {
    const z = i.zeitscore || {};
    const queries = (Array.isArray(z.queries) ? z.queries : []).map(cleanZeitScoreQuery);
    if (!queries.length) throw new Error('a Scory source needs at least one query');
    const was = same?.zeitScore || {};
    return {
      ...(same || {}), ...base, interval: Number(pick(i.interval, same?.interval, 2)),
      zeitScore: {
        ...was, server: s(pick(z.server, was.server, '')).replace(/\/+$/, ''), eventId: s(pick(z.event_id, was.eventId, '')),
        language: ['', 'de', 'en'].includes(s(z.language)) ? s(z.language) : s(was.language), queries,
      },
    };
  }
  throw new Error('type: http, raceresult or zeitscore');
}

const KEY_NOTE = 'It needs a RACE RESULT API key: tell the user to enter it on the source\'s form.';
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
export const timing = { settleMs: 2500 };

// Makes or changes a source: {result, undo: {label, run}}.
export async function saveSource(i) {
  const name = s(i.name);
  if (!/^[A-Za-z][A-Za-z0-9_]*$/.test(name)) throw new Error('a name of letters, digits and _, starting with a letter');
  const list = await readList();
  const old = list.find((x) => x.name === name) || null;
  if (old && !['http', 'raceresult', 'zeitscore', 'file'].includes(old.type)) {
    throw new Error(`${name} is a ${old.type} source: set in the app / on the channel's page`);
  }
  const src = sourceFromInput(i, old);
  const origin = sourceOrigin(src);
  await allowOrigin(name, origin, list);
  await store(old ? list.map((x) => (x.name === name ? src : x)) : [...list, src]);
  const undo = {
    label: old ? `${name} as it was` : `${name} removed again`,
    run: () => putBack(name, old),
  };
  await wait(timing.settleMs);
  const now = ((await api.sources().catch(() => null))?.sources || []).find((x) => x.name === name);
  const result = { saved: name, state: now?.state ?? '', message: maskText(now?.message ?? '') };
  const onlineRr = src.type === 'raceresult' && src.raceResult.online;
  const newOnline = onlineRr && !(old?.type === 'raceresult' && old.raceResult?.online);
  if (onlineRr && (newOnline || /API key/i.test(s(now?.message)))) result.note = KEY_NOTE;
  return { result, undo, queries: (src.raceResult || src.zeitScore)?.queries?.length || 0 };
}

export async function removeSource(name) {
  const list = await readList();
  const old = list.find((x) => x.name === s(name));
  if (!old) throw new Error(`no source "${s(name)}"`);
  await store(list.filter((x) => x.name !== old.name));
  return { result: { removed: old.name }, undo: { label: `${old.name} back`, run: () => putBack(old.name, old) } };
}

// The source of that name as it was (null: none), in the list as it is now.
async function putBack(name, previous) {
  const list = await readList();
  const present = list.some((x) => x.name === name);
  let next;
  if (previous) next = present ? list.map((x) => (x.name === name ? previous : x)) : [...list, previous];
  else next = list.filter((x) => x.name !== name);
  await store(next);
  const keyLost = previous && !present && previous.type === 'raceresult' && previous.raceResult?.online;
  return keyLost ? `${name}'s RACE RESULT key must be entered again on the source's form` : '';
}

// ------------------------------------------------------------ reading

export function describeSource(x) {
  const o = { name: x.name, type: x.type, enabled: x.enabled, state: x.state ?? '', message: maskText(x.message ?? '') };
  if (x.type === 'raceresult') {
    const r = x.raceResult || {};
    o.event = r.online ? `${r.eventId} online` : `${r.eventId} ${r.host}:${r.port}`;
    o.queries = (r.queries || []).map((q) => `${q.name} (${q.kind})`);
  } else if (x.type === 'zeitscore') {
    const z = x.zeitScore || {};
    o.event = `${z.eventId} on ${z.server}`;
    o.queries = (z.queries || []).map((q) => `${q.name} (${q.kind})`);
  } else if (x.type === 'http') o.url = maskAddress(x.url);
  return o;
}

// Settings as Claude sees them: no key, addresses masked.
function shownSettings(x) {
  const o = settingsOf(x);
  if (o.url) o.url = maskAddress(o.url);
  if (o.raceResult) {
    const needs = o.raceResult.online && /API key/i.test(s(x.message));
    o.raceResult.apiKey = !o.raceResult.online ? '' : needs ? '(none: the user sets it on the source\'s form)' : '(set)';
  }
  if (o.zeitScore?.server) o.zeitScore.server = maskAddress(o.zeitScore.server);
  return o;
}

async function sourceValue(name) {
  const one = await api.sourceResult(name);
  const result = one?.result;
  const build = globalThis.tesselSources && globalThis.tesselSources.build;
  if (build && result) return build(result, null);
  if (result && result.format === 'json' && typeof result.text === 'string') {
    let v = null;
    try { v = JSON.parse(result.text); } catch { v = null; }
    return { Value: v, IsSuccess: !!result.ok, ErrorText: s(result.error) };
  }
  return state.sources?.[name] ?? null;
}

export async function getSource(name, path) {
  const all = (await api.sources()).sources || [];
  const x = all.find((y) => y.name === s(name));
  if (!x) throw new Error(`no source "${s(name)}"`);
  const value = await sourceValue(x.name);
  const out = { settings: shownSettings(x), state: x.state ?? '', message: maskText(x.message ?? ''), ok: !!x.result?.ok, error: maskText(x.result?.error ?? '') };
  const v = value && typeof value === 'object' ? value.Value : undefined;
  if (s(path)) out[`Value.${s(path)}`] = shorten(valueAtPath(v, path));
  else out.Value = shorten(v);
  return out;
}
