'use strict';
// The control UI page: the helpers the data-source forms use as globals, the
// connection, the configuration menu, the menus, the log panel and the native
// monitors. The channel card and its panels come from the scripts before this.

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
  maximize: 'M4 9V4h5M15 4h5v5M20 15v5h-5M9 20H4v-5',
  restore: 'M9 4v5H4M20 9h-5V4M15 20v-5h5M4 15h5v5',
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
    const error = new Error(message);
    error.status = response.status;
    throw error;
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

// The data-source forms read the result; on failure it is undefined.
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

function storageGet(key) {
  try { return localStorage.getItem(key); } catch { return null; }
}
function storageSet(key, value) {
  try { localStorage.setItem(key, value); } catch { /* defaults apply */ }
}

const query = new URLSearchParams(location.search);
const state = { formats: [], devices: { decklink: [], ndi: { available: false } }, displays: undefined, card: null };
let configuration = { file: '', name: '', recent: [], recentText: null };
let previewBg = storageGet('previewBg') === 'black' ? 'black' : 'checker';
const nativeMonitors = { on: query.has('native'), last: null, pending: null, inflight: false, scheduled: false };
const offline = { since: null, timer: null, ticker: null, dismissed: false, shown: false };
const canPickFolders = query.has('native') || location.hostname === 'localhost' || location.hostname === '127.0.0.1';
const inControlWindow = query.has('native');
// Whether the OS dialogs can open on the program's screen (not when it runs
// without a display): the status document's "app"."dialogs".
let dialogsAvailable = true;

function anyDialogOpen() {
  return !!document.querySelector('dialog[open]');
}

// --- lists the editors read ---

async function loadFormats() {
  try { state.formats = (await api.get('/api/formats')) || []; } catch { state.formats = []; }
}

async function loadDevices() {
  try {
    const devices = await api.get('/api/devices');
    if (devices && typeof devices === 'object') state.devices = devices;
  } catch { /* keeps what it had */ }
}

async function loadDisplays() {
  try {
    const displays = await api.get('/api/displays');
    if (Array.isArray(displays)) {
      state.displays = displays;
      if (state.card) state.card.displaysChanged();
    }
  } catch { /* keeps what it had */ }
}

// --- event stream and the offline notice ---

function setBadge(text) {
  const badge = $('#conn-badge');
  badge.textContent = text;
  badge.className = 'badge ' + text.replace(/\s+/g, '-');
  badge.hidden = text === 'connected';
}

function showOffline(shutdown) {
  clearTimeout(offline.timer);
  offline.timer = null;
  if (offline.since === null) offline.since = new Date();
  $('#offline-title').textContent = shutdown ? 'Varnel Lumora Native was closed' : 'Connection to Varnel Lumora Native lost';
  $('#offline-text').textContent = shutdown
    ? 'The application has been shut down on the server. Its outputs have stopped and changes made here have no effect until it is started again.'
    : 'The application is not responding — it may have been closed or crashed, or the network is down. What you see here may be out of date.';
  const tick = () => { $('#offline-since').textContent = '(since ' + offline.since.toLocaleTimeString() + ')'; };
  tick();
  clearInterval(offline.ticker);
  offline.ticker = setInterval(tick, 1000);
  const wasHidden = $('#offline').hidden;
  $('#offline').hidden = false;
  offline.shown = true;
  if (wasHidden) $('#offline-dismiss').focus();
  reportMonitors();
}

function hideOffline() {
  $('#offline').hidden = true;
  clearInterval(offline.ticker);
  offline.ticker = null;
  reportMonitors();
}

function connectEvents() {
  const events = new EventSource('/api/events');
  events.addEventListener('status', (e) => {
    let doc;
    try { doc = JSON.parse(e.data); } catch { return; }
    setBadge('connected');
    clearTimeout(offline.timer);
    offline.timer = null;
    const hadNotice = offline.shown;
    hideOffline();
    offline.since = null;
    offline.dismissed = false;
    offline.shown = false;
    if (hadNotice) loadDevices();
    applyStatus(doc);
  });
  events.addEventListener('pictures', () => { if (state.card) state.card.picturesChanged(); });
  events.addEventListener('shutdown', () => {
    setBadge('app closed');
    offline.dismissed = false;
    showOffline(true);
  });
  events.addEventListener('error', () => {
    if ($('#conn-badge').textContent !== 'app closed') setBadge('reconnecting');
    if (offline.since === null) offline.since = new Date();
    if ($('#offline').hidden && !offline.timer && !offline.dismissed) {
      offline.timer = setTimeout(() => { offline.timer = null; showOffline(false); }, 3000);
    }
    if (events.readyState === EventSource.CLOSED) setTimeout(connectEvents, 2000);
  });
}

function applyStatus(doc) {
  if (!doc || typeof doc !== 'object') return;
  if (doc.app && typeof doc.app === 'object') renderDialogOffers(doc.app.dialogs !== false);
  if (doc.configuration) renderConfiguration(doc.configuration);
  if (typeof renderSystem === 'function') renderSystem(doc.app || {});
  if (typeof renderUpdate === 'function') renderUpdate(doc.update || null);
  if (doc.channel) {
    if (!state.card) {
      state.card = new ChannelCard(doc.channel.config.id);
      $('#channel').append(state.card.root);
    }
    state.card.update(doc.channel);
  }
}

// --- configuration menu ---

function renderConfiguration(c) {
  const recentText = (c.recent || []).map((r) => r.file).join('\n');
  if (c.file === configuration.file && recentText === configuration.recentText && c.name === configuration.name) return;
  configuration = { file: c.file || '', name: c.name || '', recent: c.recent || [], recentText };
  const button = $('#btn-config');
  button.textContent = configuration.name || 'Configuration';
  button.title = 'Configuration in use (saved as it changes): ' + configuration.file + '\nNew, open, save as, its folder';
  button.hidden = !configuration.file;
  if (!configuration.file) closeMenu($('#config-menu'));
  document.title = configuration.name ? 'LumoraNative - ' + configuration.name : 'LumoraNative';
  $('#config-path').textContent = configuration.file;
  renderPickers();
  $('#config-recent').replaceChildren(...configuration.recent.slice(0, 6).map((r) => h('button', {
    type: 'button', role: 'menuitem', class: 'recent', title: r.file,
    onclick: () => openRecent(r),
  }, icon('recent'), r.name)));
}

// The menu entries and "Browse…" buttons that open an OS dialog on the
// program's computer; "Open configuration folder" needs only that computer.
function renderPickers() {
  for (const el of document.querySelectorAll('#config-menu .pick')) {
    el.hidden = !canPickFolders || (el.classList.contains('dialog') && !dialogsAvailable);
  }
  for (const el of document.querySelectorAll('button.browse')) el.hidden = !dialogsAvailable;
}

function renderDialogOffers(available) {
  if (available === dialogsAvailable) return;
  dialogsAvailable = available;
  renderPickers();
}

function quoted(name) {
  return '“' + name + '”';
}

async function configCommand(path, body, message) {
  const answer = await run(() => api.post(path, body));
  if (!answer || answer.cancelled) return;
  if (answer.configuration) applyStatus(answer);
  toast(message((answer.configuration && answer.configuration.name) || ''), true);
}

function openRecent(entry) {
  closeMenus();
  const current = configuration.name ? quoted(configuration.name) : 'the configuration in use';
  if (!confirm('Open the configuration ' + quoted(entry.name) + '? Its layouts folder, format, outputs, data sources and ' +
    'OGraf graphics settings apply at once; ' + current + ' stays as it was saved.')) return;
  configCommand('/api/config/open', { file: entry.file }, (name) => 'Configuration ' + quoted(name) + ' opened');
}

function wireConfigMenu() {
  $('#config-open').addEventListener('click', () => {
    closeMenus();
    configCommand('/api/config/open', {}, (name) => 'Configuration ' + quoted(name) + ' opened');
  });
  $('#config-new').addEventListener('click', () => {
    closeMenus();
    const current = configuration.name ? quoted(configuration.name) : 'The configuration in use';
    if (!confirm('Start a new configuration? You choose its file next; the layouts are in its folder. ' + current + ' stays as it was saved.')) return;
    configCommand('/api/config/new', {}, (name) => 'New configuration ' + quoted(name));
  });
  $('#config-save-as').addEventListener('click', () => {
    closeMenus();
    configCommand('/api/config/save-as', {}, (name) => 'Configuration saved as ' + quoted(name));
  });
  $('#config-reveal').addEventListener('click', () => {
    closeMenus();
    run(() => api.post('/api/config/reveal', {}));
  });
}

function isTextField(target) {
  return target instanceof HTMLTextAreaElement ||
    (target instanceof HTMLInputElement && !['checkbox', 'radio', 'button', 'submit', 'range', 'color'].includes(target.type));
}

function wireDrop() {
  let depth = 0;
  const notice = $('#drop-notice');
  const hasFiles = (e) => e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files');
  document.addEventListener('dragenter', (e) => {
    if (!hasFiles(e) || isTextField(e.target)) return;
    depth++;
    notice.hidden = false;
  });
  document.addEventListener('dragleave', (e) => {
    if (!hasFiles(e) || isTextField(e.target)) return;
    depth = Math.max(0, depth - 1);
    if (!depth) notice.hidden = true;
  });
  document.addEventListener('dragover', (e) => {
    if (hasFiles(e) && !isTextField(e.target)) e.preventDefault();
  });
  document.addEventListener('drop', (e) => {
    if (isTextField(e.target)) return;
    depth = 0;
    notice.hidden = true;
    if (!hasFiles(e)) return;
    e.preventDefault();
    const file = Array.from(e.dataTransfer.files).find((f) => f.name.toLowerCase().endsWith('.lumoranativeconfig'));
    if (!file) {
      toast('Only a Lumora Native configuration (.LumoraNativeConfig) can be dropped here', false);
      return;
    }
    configCommand('/api/config/open', { dropped: file.name }, (name) => 'Configuration ' + quoted(name) + ' opened');
  });
}

// --- menus ---

function visibleItems(menu) {
  return Array.from(menu.querySelectorAll('button')).filter((b) => !b.hidden && b.offsetParent !== null);
}

function closeMenu(menu) {
  if (menu && !menu.hidden) {
    menu.hidden = true;
    reportMonitors();
  }
}

function closeMenus() {
  document.querySelectorAll('.menu').forEach(closeMenu);
}

function wireMenu(button, menu) {
  button.addEventListener('click', () => {
    const open = menu.hidden;
    closeMenus();
    if (!open) return;
    menu.hidden = false;
    const first = visibleItems(menu)[0];
    if (first) first.focus();
    reportMonitors();
  });
  menu.addEventListener('click', (e) => {
    if (e.target.closest('button')) closeMenu(menu);
  });
  menu.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      closeMenu(menu);
      button.focus();
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const items = visibleItems(menu);
      if (!items.length) return;
      const at = items.indexOf(document.activeElement);
      const step = e.key === 'ArrowDown' ? 1 : -1;
      items[(at + step + items.length) % items.length].focus();
    }
  });
  document.addEventListener('pointerdown', (e) => {
    if (!menu.hidden && !menu.contains(e.target) && !button.contains(e.target)) closeMenu(menu);
  });
}

// --- log panel ---

const logPanel = { timer: null };

function timeText(ms) {
  return new Date(ms).toLocaleTimeString();
}

async function refreshLog() {
  let entries = [];
  try { entries = (await api.get('/api/log?limit=300')) || []; } catch { entries = []; }
  if ($('#log-panel').hidden) return;
  const list = $('#log-list');
  const atEnd = list.scrollHeight - list.scrollTop - list.clientHeight <= 20;
  list.replaceChildren(...entries.map((e) => h('div', { class: 'entry ' + String(e.level || '') },
    h('span', { class: 'time' }, timeText(e.time)), ' ', String(e.message ?? ''))));
  if (atEnd) list.scrollTop = list.scrollHeight;
}

function setLogOpen(open) {
  $('#log-panel').hidden = !open;
  clearInterval(logPanel.timer);
  logPanel.timer = null;
  if (open) {
    refreshLog();
    logPanel.timer = setInterval(refreshLog, 2000);
  }
  reportMonitors();
}

// --- transparency ---

function renderTransparency() {
  const item = $('#menu-transparency');
  item.setAttribute('aria-checked', String(previewBg === 'checker'));
  item.querySelector('.check').textContent = previewBg === 'checker' ? '✓' : '';
  document.body.classList.toggle('bg-black', previewBg === 'black');
}

function toggleTransparency() {
  previewBg = previewBg === 'checker' ? 'black' : 'checker';
  storageSet('previewBg', previewBg);
  renderTransparency();
  if (state.card) state.card.fetchProgram();
  nativeMonitors.last = null;
  reportMonitors();
}

// --- folder picker ---

// A "Browse…" button for a folder field, or nothing where the OS dialog would
// open on another computer; hidden while the program has no display.
function browseButton(input, title) {
  if (!canPickFolders) return null;
  const button = h('button', {
    type: 'button', class: 'browse', hidden: !dialogsAvailable,
    onclick: async () => {
      button.disabled = true;
      try {
        const answer = await run(() => api.post('/api/ui/pick-folder', { title, folder: input.value.trim() }));
        if (answer && typeof answer.folder === 'string') {
          input.value = answer.folder;
          input.dispatchEvent(new Event('input', { bubbles: true }));
          input.dispatchEvent(new Event('change', { bubbles: true }));
        }
      } finally {
        button.disabled = false;
      }
    },
  }, 'Browse…');
  return button;
}

// --- native monitors ---

function coveredBy(rect) {
  for (const sel of ['#log-panel', '#config-menu', '#more-menu', '#drop-notice', '#toast']) {
    const el = $(sel);
    if (!el || el.hidden) continue;
    const o = el.getBoundingClientRect();
    if (o.width <= 0 || o.height <= 0) continue;
    if (o.left < rect.right && o.right > rect.left && o.top < rect.bottom && o.bottom > rect.top) return true;
  }
  return false;
}

function monitorArea(el) {
  if (!el) return null;
  const r = el.getBoundingClientRect();
  if (coveredBy(r)) return null;
  const barBottom = $('#topbar').getBoundingClientRect().bottom;
  const left = Math.max(r.left, 0);
  const right = Math.min(r.right, window.innerWidth);
  const top = Math.max(r.top, barBottom);
  const bottom = Math.min(r.bottom, window.innerHeight);
  if (right - left < 2 || bottom - top < 2) return null;
  const d = window.devicePixelRatio || 1;
  const px = (v) => Math.round(v * d);
  const x0 = px(left);
  const y0 = px(top);
  return {
    areaWidth: px(r.width), areaHeight: px(r.height),
    cropX: x0 - px(r.left), cropY: y0 - px(r.top),
    x: x0, y: y0, width: px(right) - x0, height: px(bottom) - y0,
  };
}

function measureMonitors() {
  const card = state.card;
  let program = null;
  let preview = null;
  const hidden = document.hidden || anyDialogOpen() || !$('#offline').hidden || !card.running;
  if (!hidden) {
    program = monitorArea(card.programScreen);
    if (card.previewShown) preview = monitorArea(card.previewScreen);
  }
  // A screen that loses its area shows its JPEG at once; one that gets an
  // area is drawn natively only once the program has taken the report.
  if (!program) card.setNative('program', false);
  if (!preview) card.setNative('preview', false);
  return { views: { program, preview }, checkerboard: previewBg === 'checker' };
}

function reportMonitorsNow() {
  nativeMonitors.scheduled = false;
  if (!nativeMonitors.on || !state.card) return;
  const text = JSON.stringify(measureMonitors());
  // A new viewport size is sent even with the same areas: the program then
  // finds the page anew inside its window (an info bar came or went).
  const key = text + ' ' + window.innerWidth + 'x' + window.innerHeight;
  if (key === nativeMonitors.last) return;
  nativeMonitors.last = key;
  nativeMonitors.pending = { text, key };
  if (!nativeMonitors.inflight) sendMonitors();
}

async function sendMonitors() {
  nativeMonitors.inflight = true;
  while (nativeMonitors.on && nativeMonitors.pending !== null) {
    const { text, key } = nativeMonitors.pending;
    nativeMonitors.pending = null;
    let status = 0;
    try {
      status = (await fetch('/api/ui/monitors', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: text })).status;
    } catch {
      status = 0;
    }
    if (status === 404) {
      stopNativeMonitors();
      break;
    }
    const current = key === nativeMonitors.last;
    if (status === 204) {
      if (current) {
        const { views } = JSON.parse(text);
        state.card.setNative('program', !!views.program);
        state.card.setNative('preview', !!views.preview);
      }
    } else {
      // Nothing drawn over the page (the views are not there yet, or no
      // answer): the JPEGs stay, and the next check sends again.
      state.card.setNative('program', false);
      state.card.setNative('preview', false);
      if (current) nativeMonitors.last = null;
    }
  }
  nativeMonitors.inflight = false;
}

function stopNativeMonitors() {
  nativeMonitors.on = false;
  nativeMonitors.pending = null;
  document.body.classList.remove('native-monitors');
  if (state.card) {
    state.card.setNative('program', false);
    state.card.setNative('preview', false);
    state.card.nativeMonitorsEnded();
  }
}

function reportMonitors() {
  if (!nativeMonitors.on || nativeMonitors.scheduled) return;
  nativeMonitors.scheduled = true;
  requestAnimationFrame(reportMonitorsNow);
}

function startNativeMonitors() {
  document.body.classList.add('native-monitors');
  window.addEventListener('resize', reportMonitors);
  document.addEventListener('scroll', reportMonitors, { capture: true, passive: true });
  new ResizeObserver(reportMonitors).observe(document.body);
  new MutationObserver(reportMonitors).observe($('#channel'), { childList: true });
  new MutationObserver(reportMonitors).observe(document.documentElement,
    { subtree: true, attributes: true, attributeFilter: ['open', 'hidden'] });
  document.addEventListener('visibilitychange', reportMonitorsNow);
  setInterval(reportMonitors, 500);
  reportMonitors();
}

// --- start ---

function wireDialogs() {
  for (const dialog of document.querySelectorAll('dialog')) {
    dialog.addEventListener('click', (e) => {
      if (e.target.closest('[data-close]')) dialog.close();
    });
  }
}

function init() {
  wireDialogs();
  wireMenu($('#btn-config'), $('#config-menu'));
  wireMenu($('#btn-more'), $('#more-menu'));
  wireConfigMenu();
  wireDrop();
  if (inControlWindow) {
    for (const link of [$('#link-rundown'), $('#link-designer')]) link.href += '?window=app';
  }
  $('#btn-log').addEventListener('click', () => setLogOpen($('#log-panel').hidden));
  $('#log-close').addEventListener('click', () => setLogOpen(false));
  $('#btn-settings').addEventListener('click', () => {
    if (state.card) state.card.openSettings();
  });
  $('#menu-transparency').addEventListener('click', toggleTransparency);
  $('#offline-dismiss').addEventListener('click', () => {
    offline.dismissed = true;
    hideOffline();
  });
  if (typeof wireAppDialogs === 'function') wireAppDialogs();
  renderTransparency();
  if (typeof setupSourcesDialog === 'function') setupSourcesDialog();
  (async () => {
    await loadFormats();
    await loadDevices();
    if (nativeMonitors.on) startNativeMonitors();
    connectEvents();
    await loadDisplays();
  })();
}

init();
