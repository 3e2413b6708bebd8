// Who else has the project open: the beat in designer/lock.json.
import { api } from './api.js';
import { randomId } from './project.js';

export const LOCK_PATH = 'designer/lock.json';
const BEAT_MS = 10000;
const FRESH_MS = 30000;
const TURN_MS = 5000;

export function agentName(ua = navigator.userAgent) {
  const browser = /Edg\//.test(ua) ? 'Edge' : /OPR\//.test(ua) ? 'Opera' : /Chrome\//.test(ua) ? 'Chrome'
    : /Firefox\//.test(ua) ? 'Firefox' : /Safari\//.test(ua) ? 'Safari' : 'a browser';
  const system = /Windows/.test(ua) ? 'Windows' : /Mac OS/.test(ua) ? 'macOS' : /Linux/.test(ua) ? 'Linux' : '';
  return system ? `${browser} on ${system}` : browser;
}

export const lock = { id: randomId(8), since: Date.now(), lastBeat: 0, holding: false, dismissed: new Set(), timer: null, now: () => Date.now() };

function bar() { return document.querySelector('.dz-lockbar'); }

function showBar(other) {
  if (lock.dismissed.has(other.id)) return;
  let b = bar();
  if (!b) {
    b = document.createElement('div');
    b.className = 'dz-lockbar';
    b.setAttribute('role', 'alert');
    const text = document.createElement('span');
    const ok = document.createElement('button');
    ok.textContent = 'OK';
    ok.onclick = () => { lock.dismissed.add(b.dataset.id); b.remove(); };
    b.append(text, ok);
    document.body.prepend(b);
  }
  b.dataset.id = other.id;
  const since = new Date(Number(other.since) || 0).toLocaleTimeString();
  b.firstChild.textContent = `⚠ This project is open in another designer (${other.agent || 'a browser'}, open since ${since}). `
    + 'Changes saved there and here can overwrite each other: Save asks first.';
}

// One beat: look at the file, show or remove the bar, write ours.
export async function lockBeat() {
  let other = null;
  try {
    const t = await api.read(LOCK_PATH);
    other = t ? JSON.parse(t) : null;
  } catch { other = null; }
  const now = lock.now();
  lock.holding = !!other && other.id === lock.id;
  const theirs = other && typeof other.id === 'string' && other.id !== lock.id;
  const fresh = theirs && now - Number(other.beat) < FRESH_MS;
  if (fresh) showBar(other);
  else if (bar() && (!other || other.id === lock.id)) bar().remove();
  if (fresh && Number(other.beat) > lock.lastBeat && now - Number(other.beat) < TURN_MS) return;
  try {
    await api.write(LOCK_PATH, JSON.stringify({ id: lock.id, since: lock.since, beat: now, agent: agentName() }) + '\n');
    lock.lastBeat = now;
    lock.holding = true;
  } catch { /* the next beat tries again */ }
}

// Starts the beat; the promise is the first beat's.
export function startLock() {
  if (lock.timer) return Promise.resolve();
  const first = lockBeat();
  lock.timer = setInterval(lockBeat, BEAT_MS);
  window.addEventListener('pagehide', (e) => {
    if (e.persisted) return;
    clearInterval(lock.timer);
    lock.timer = null;
    // The page is going: no answer would arrive, so what the last beat saw
    // decides, and the request is made to outlive the page.
    if (lock.holding) {
      fetch(`${api.base}/lumora/files?path=${encodeURIComponent(LOCK_PATH)}`, { method: 'DELETE', keepalive: true }).catch(() => {});
    }
  });
  return first;
}
