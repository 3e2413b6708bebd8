// Live data of the channel's layout: while on, the canvas shows what the
// channel's layout really has instead of the sample data.
import { state, emit, status, currentDoc } from './state.js';
import { api } from './api.js';

const POLL_MS = 1000;
let timer = null;

// The channel's name comparison: canonical decomposition, marks dropped,
// letters and decimal digits only, lower case.
export const nameKey = (name) => String(name ?? '').normalize('NFD').replace(/\p{M}/gu, '').replace(/[^\p{L}\p{Nd}]/gu, '').toLowerCase();
export const sameName = (a, b) => nameKey(a) === nameKey(b);

const stateOf = () => {
  if (!state.live) state.live = { on: false, layout: '', data: null, loaded: [], error: null, at: null };
  return state.live;
};

export function liveData() {
  const live = state.live;
  return live && live.on ? live.data : null;
}

// One round: ask the inspection, find the followed layout, pass on changes.
export async function pollLive() {
  const live = stateOf();
  if (!live.on) return false;
  let answer;
  try {
    answer = await api.inspect();
  } catch (e) {
    status(e.message, 'error');
    return false;
  }
  if (!live.on) return false;
  const layouts = (answer && Array.isArray(answer.layouts) ? answer.layouts : []).filter((l) => l && l.state !== 'Unloaded');
  const name = live.layout || currentDoc()?.name || '';
  // The followed name may also be the layout's file (a scene's output).
  const hit = layouts.find((l) => sameName(l.name, name)) || layouts.find((l) => l.file && sameName(l.file, name));
  const next = {
    loaded: layouts.map((l) => l.name),
    error: hit ? null : `${name || 'This scene'} is not loaded on the channel`,
    data: hit ? { local: hit.dataContext ?? {}, globals: answer.globals ?? {}, sources: answer.sources ?? {} } : null,
  };
  const key = (v) => JSON.stringify([v.data, v.loaded, v.error]);
  const changed = key(next) !== key(live);
  live.at = Date.now();
  live.updated = live.at;
  if (!changed) return false;
  Object.assign(live, next);
  emit('live', { ...live });
  emit('change', { panel: true, tree: false, docChanged: false });
  return true;
}

export function setLive(on, layout) {
  const live = stateOf();
  live.on = !!on;
  live.layout = layout || '';
  clearInterval(timer);
  timer = null;
  if (!live.on) {
    Object.assign(live, { data: null, loaded: [], error: null });
    emit('live', { ...live });
    emit('change', { panel: true, tree: false, docChanged: false });
    return;
  }
  timer = setInterval(() => { pollLive().catch(() => {}); }, POLL_MS);
  pollLive().catch(() => {});
}
