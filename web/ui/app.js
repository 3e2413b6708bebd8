'use strict';
// The control UI page: its shared helpers (used as globals by the data-source
// forms) and the connection state from the event stream.

function $(selector, root) {
  return (root || document).querySelector(selector);
}

// h('button', {class: 'x', onclick: fn}, 'Text', child...)
function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'class') el.className = value;
    else if (name === 'dataset') Object.assign(el.dataset, value);
    else if (name.startsWith('on') && typeof value === 'function') el.addEventListener(name.slice(2), value);
    else if (name === 'value' || name === 'checked') el[name] = value;
    else el.setAttribute(name, value === true ? '' : String(value));
  }
  const add = (child) => {
    if (child === undefined || child === null || child === false) return;
    if (Array.isArray(child)) child.forEach(add);
    else el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  };
  children.forEach(add);
  return el;
}

const ICONS = {
  play: 'M8 5v14l11-7z',
  stop: 'M6 6h12v12H6z',
  restart: 'M4 12a8 8 0 1 0 2.3-5.7M4 4v5h5',
  edit: 'M4 20h4L19 9l-4-4L4 16zM14 6l4 4',
  delete: 'M5 7h14M10 7V4h4v3M7 7l1 13h8l1-13',
  info: 'M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18M12 11v6M12 7v1',
  settings: 'M12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6M12 2v3M12 19v3M2 12h3M19 12h3',
  sources: 'M4 6c0-2 16-2 16 0v12c0 2-16 2-16 0zM4 6c0 2 16 2 16 0M4 12c0 2 16 2 16 0',
  log: 'M5 5h14M5 10h14M5 15h10M5 20h7',
  export: 'M12 15V3M7 8l5-5l5 5M4 15v5h16v-5',
  import: 'M12 3v12M7 10l5 5l5-5M4 15v5h16v-5',
  add: 'M12 5v14M5 12h14',
  folder: 'M3 6h6l2 2h10v11H3z',
  open: 'M3 6h6l2 2h10v3M3 6v13h16l3-8H6l-3 8',
  recent: 'M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18M12 7v5l3 3',
  save: 'M5 4h11l3 3v13H5zM8 4v5h8V4M8 20v-6h8v6',
  maximize: 'M5 5h14v14H5z',
  restore: 'M8 8h11v11H8zM5 16V5h11',
};

function icon(name) {
  const span = document.createElement('span');
  span.className = 'icon';
  span.innerHTML = '<svg viewBox="0 0 24 24" width="24" height="24" fill="none" stroke="currentColor" stroke-width="1.8" ' +
    'stroke-linecap="round" stroke-linejoin="round"><path></path></svg>';
  span.querySelector('path').setAttribute('d', ICONS[name] || '');
  return span;
}

async function request(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const response = await fetch(path, init);
  let data = null;
  if (response.status !== 204) {
    const text = await response.text();
    try { data = JSON.parse(text); } catch { data = null; }
  }
  if (response.status < 200 || response.status > 299) {
    const message = data && typeof data.error === 'string' ? data.error : `${response.status} ${response.statusText}`;
    throw new Error(message);
  }
  return data;
}

const api = {
  get: (path) => request('GET', path),
  post: (path, body) => request('POST', path, body === undefined ? {} : body),
  patch: (path, body) => request('PATCH', path, body),
  put: (path, body) => request('PUT', path, body),
  del: (path) => request('DELETE', path),
};

let toastTimer = null;
function toast(message, ok) {
  const el = $('#toast');
  el.textContent = message;
  el.className = ok ? 'ok' : 'error';
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { el.hidden = true; }, ok ? 2000 : 5000);
}

async function run(fn, okMessage) {
  try {
    const result = await fn();
    if (okMessage) toast(okMessage, true);
    return result;
  } catch (e) {
    toast(e && e.message ? e.message : String(e), false);
    return undefined;
  }
}

function connectEvents() {
  const state = $('#state');
  const events = new EventSource('/api/events');
  events.addEventListener('status', (e) => {
    const status = JSON.parse(e.data);
    const channel = status.channel;
    state.textContent = `${status.app.name} ${status.app.version}: ` +
      (channel ? (channel.status.running ? 'on air' : 'stopped') : 'no channel');
  });
  events.addEventListener('shutdown', () => { state.textContent = 'Closed'; events.close(); });
}

function init() {
  if (typeof setupSourcesDialog === 'function') setupSourcesDialog();
  connectEvents();
}

init();
