'use strict';
// Application-wide panels: the update bar and the footer's update part, About,
// the OGraf graphics settings and the media cache.

const BUSY_PHASES = ['checking', 'downloading', 'verifying', 'starting'];
const INSTALL_PHASES = ['downloading', 'verifying', 'starting'];
const onThisComputer = ['localhost', '127.0.0.1', '[::1]', '::1'].includes(location.hostname);
let updateState = null;

function updatePhaseText(u) {
  switch (u.phase) {
    case 'checking': return 'checking…';
    case 'upToDate': return 'up to date';
    case 'available': return 'version ' + ((u.offer && u.offer.version) || '') + ' is available';
    case 'downloading': return 'downloading the update…';
    case 'verifying': return 'checking the setup\'s signature…';
    case 'starting': return 'starting the setup…';
    case 'failed': return String(u.error || '');
    default: return '';
  }
}

function renderUpdate(u) {
  updateState = u;
  const supported = !!(u && u.supported);
  $('#update-footer').hidden = !supported;
  if (!supported) {
    $('#update-bar').hidden = true;
    return;
  }
  const phase = updatePhaseText(u);
  $('#update-status').textContent = 'Updates: last checked ' + (u.lastCheck ? new Date(u.lastCheck).toLocaleString() : 'never') +
    (phase ? ' · ' + phase : '');
  const auto = $('#update-auto');
  if (document.activeElement !== auto) auto.checked = u.automatic !== false;
  const busy = BUSY_PHASES.includes(u.phase);
  $('#update-check').disabled = busy;

  const offer = u.offer || null;
  const version = offer ? String(offer.version || '') : '';
  const installing = INSTALL_PHASES.includes(u.phase);
  const failed = u.phase === 'failed';
  const bar = $('#update-bar');
  bar.hidden = !(offer && (installing || failed || version !== storageGet('updateLater')));
  if (bar.hidden) return;
  const text = $('#update-text');
  const progress = $('#update-progress');
  progress.hidden = true;
  if (u.phase === 'downloading') {
    if (u.total > 0) {
      const pct = Math.floor((Number(u.received) || 0) * 100 / u.total);
      text.textContent = 'Downloading Lumora Native ' + version + '… ' + pct + ' %';
      progress.hidden = false;
      progress.value = pct;
    } else {
      text.textContent = 'Downloading Lumora Native ' + version + '… ' + Math.floor((Number(u.received) || 0) / 1e6) + ' MB';
    }
  } else if (u.phase === 'verifying') {
    text.textContent = 'Checking the signature of the setup…';
  } else if (u.phase === 'starting') {
    text.textContent = 'Starting the setup – Lumora Native closes now and starts again when the update is installed.';
  } else if (failed) {
    text.textContent = 'Update to ' + version + ': ' + String(u.error || '');
  } else {
    text.replaceChildren(h('b', null, 'Varnel Lumora Native ' + version),
      ' is available (installed: ' + String(u.current || '') + ').' +
      (onThisComputer ? '' : ' Install it on the computer that runs Lumora Native.'));
  }
  const install = $('#update-install');
  install.textContent = failed ? 'Try again' : 'Install update';
  install.hidden = !onThisComputer || busy;
  $('#update-later').hidden = busy;
  $('#update-news').hidden = !(offer && offer.changelogUrl);
  $('#news-install').hidden = !onThisComputer || busy;
}

function installUpdate() {
  const version = (updateState && updateState.offer && updateState.offer.version) || '';
  if (!confirm('Install Varnel Lumora Native ' + version + '?\n\nThe update is downloaded and its signature checked. Lumora Native ' +
    'closes – all outputs stop –, the update is installed and Lumora Native starts again. Channels and settings are kept.')) return;
  run(() => api.post('/api/update/install', {}));
}

async function showChangelog() {
  const version = (updateState && updateState.offer && updateState.offer.version) || '';
  $('#news-title').textContent = 'What\'s new in Lumora Native ' + version;
  const text = $('#news-text');
  text.textContent = 'Loading…';
  $('#news-dialog').showModal();
  try {
    const response = await fetch('/api/update/changelog');
    const body = await response.text();
    if (!response.ok) {
      let message = response.status + ' ' + response.statusText;
      try { message = JSON.parse(body).error || message; } catch { /* plain text */ }
      throw new Error(message);
    }
    text.textContent = body;
  } catch (e) {
    text.textContent = e.message;
  }
}

// --- About ---

function renderSystem(app) {
  const rendering = app.gpuRendering ? 'GPU shared textures'
    : (app.softwareAdapter ? 'software (no graphics card, only ' + app.softwareAdapter + ')' : 'software');
  const ndi = app.ndi ? String(app.ndi).trim().split(/\s+/).pop() : (app.ndiError ? 'unavailable: ' + app.ndiError : '–');
  const rows = [['Built', app.buildTime || ''], ['GPU', app.gpu || 'n/a'], ['Rendering', rendering], ['NDI', ndi],
    ['DeckLink', app.decklink || 'not installed']];
  const sig = JSON.stringify(rows) + app.name + app.version;
  const body = $('#about-body');
  if (body.dataset.sig === sig) return;
  body.dataset.sig = sig;
  body.replaceChildren(
    h('div', { class: 'about-head' }, h('img', { src: 'lumora.png', width: 64, height: 64, alt: '' }),
      h('div', null, h('h3', { class: 'about-name' }, String(app.name || '')), h('div', { class: 'about-version' }, 'Version ' + String(app.version || '')))),
    h('div', { class: 'form-grid about-rows' }, rows.flatMap(([k, v]) => [h('label', null, k), h('span', { class: 'mono' }, String(v))])));
}

// --- OGraf graphics ---

const ografDialog = { fields: null };

async function openOgrafDialog() {
  const folder = h('input', { type: 'text', class: 'ograf-folder' });
  const enabled = h('input', { type: 'checkbox', class: 'amcp-enabled' });
  const bind = h('input', { type: 'text', class: 'amcp-bind', placeholder: '0.0.0.0' });
  const port = h('input', { type: 'number', class: 'amcp-port', min: 1, max: 65535, value: '5250' });
  const status = h('p', { class: 'note ograf-status' });
  const count = h('p', { class: 'note ograf-count' });
  ografDialog.fields = { folder, enabled, bind, port, status, count };
  $('#ograf-body').replaceChildren(
    h('p', null, 'OGraf API: ', h('code', { class: 'ograf-address' }, location.origin + '/ograf/v1')),
    h('div', { class: 'form-grid' }, h('label', null, 'Graphics folder'),
      h('span', { class: 'field-row' }, folder, browseButton(folder, 'The graphics folder')),
      h('label', null, 'AMCP'), h('label', null, enabled, ' AMCP server on'),
      h('label', null, 'Listen on'), bind, h('label', null, 'Port'), port),
    status, count);
  $('#ograf-actions').replaceChildren(h('button', { type: 'button', class: 'primary ograf-save', onclick: saveOgraf }, 'Save'));
  $('#ograf-dialog').showModal();
  try {
    const g = await api.get('/api/graphics');
    folder.value = g.folder || '';
    const amcp = g.amcp || {};
    enabled.checked = !!amcp.enabled;
    bind.value = amcp.bindAddress || '';
    port.value = String(amcp.port || 5250);
    renderOgrafStatus(g.status || {});
  } catch { /* the fields stay as they were */ }
  loadOgrafCount();
}

function renderOgrafStatus(s) {
  const f = ografDialog.fields;
  if (!f) return;
  f.folder.placeholder = s.folder || '';
  const amcp = s.amcp || {};
  f.status.textContent = amcp.error ? String(amcp.error)
    : amcp.listening ? 'AMCP is listening, ' + (amcp.clients || 0) + ' client(s) connected. AMCP channel 1 is this app\'s channel.'
      : 'AMCP is off.';
}

async function loadOgrafCount() {
  const f = ografDialog.fields;
  try {
    const answer = await api.get('/ograf/v1/graphics');
    const list = (answer && answer.graphics) || [];
    f.count.textContent = list.length ? list.length + ' graphic(s): ' + list.map((g) => g.name || g.id).join(', ')
      : 'There are no graphics in the folder yet.';
  } catch {
    f.count.textContent = '';
  }
}

async function saveOgraf() {
  const f = ografDialog.fields;
  const body = { folder: f.folder.value.trim(), amcp: { enabled: f.enabled.checked, bindAddress: f.bind.value.trim() || '0.0.0.0',
    port: Number(f.port.value) || 5250 } };
  const answer = await run(() => api.patch('/api/graphics', body), 'Graphics settings saved');
  if (answer && answer.status) renderOgrafStatus(answer.status);
  if (answer) loadOgrafCount();
}

// --- media cache ---

function sizeText(mb) {
  const v = Number(mb) || 0;
  if (v >= 1024) return (v / 1024).toFixed(1) + ' GB';
  return (v > 0 ? Math.max(1, Math.round(v)) : 0) + ' MB';
}

function limitText(mb) {
  return Number(mb) > 0 ? sizeText(mb) : 'no limit';
}

function agoText(ms, recent) {
  if (recent) return 'in the last 10 min';
  if (!(Number(ms) > 0)) return '–';
  const minutes = Math.max(0, Math.floor((Date.now() - Number(ms)) / 60000));
  if (minutes < 60) return minutes + ' min ago';
  if (minutes < 1440) return Math.floor(minutes / 60) + ' h ago';
  return Math.floor(minutes / 1440) + ' days ago';
}

const cacheDialog = { timer: null, disk: null, diskTouched: false, diskLoaded: false, fields: null };

function openCacheDialog() {
  const card = state.card;
  const l = (card && card.config && card.config.lumora) || {};
  const memory = h('input', { type: 'number', class: 'mask-memory', min: 0, value: String(l.maskMemoryMB ?? 3072) });
  const clip = h('input', { type: 'number', class: 'mask-clip', min: 0, value: String(l.maskClipMB ?? 1024) });
  const disk = h('input', { type: 'number', class: 'disk-limit', min: 0, step: 0.5, placeholder: 'no limit',
    oninput: () => { cacheDialog.diskTouched = true; } });
  cacheDialog.diskTouched = false;
  cacheDialog.diskLoaded = false;
  const memoryPart = h('div', { class: 'cache-memory' });
  const preloadPart = h('div', { class: 'cache-preload' });
  const diskPart = h('div', { class: 'cache-disk' });
  cacheDialog.fields = { memory, clip, disk, memoryPart, preloadPart, diskPart };
  $('#cache-body').replaceChildren(
    h('h3', null, 'Memory'), memoryPart,
    h('div', { class: 'form-grid' }, h('label', null, 'Mask memory (MB)'), memory, h('label', null, 'One clip at most (MB)'), clip,
      h('label', null, 'Disk cache (GB)'), disk),
    h('h3', null, 'Preload'), preloadPart,
    h('h3', null, 'Disk'), diskPart);
  $('#cache-actions').replaceChildren(
    h('button', { type: 'button', class: 'cache-empty', onclick: emptyCache }, 'Empty the cache'),
    h('button', { type: 'button', class: 'primary cache-save', onclick: saveLimits }, 'Save the limits'));
  const dialog = $('#cache-dialog');
  dialog.showModal();
  clearInterval(cacheDialog.timer);
  refreshCache();
  cacheDialog.timer = setInterval(refreshCache, 2000);
}

function table(heads, rows) {
  return h('table', { class: 'grid' }, h('thead', null, h('tr', null, heads.map((t) => h('th', null, t)))),
    h('tbody', null, rows.map((cells) => h('tr', null, cells.map((c) => h('td', null, c))))));
}

// replaceChildren writes null as the text "null": a part left out is skipped.
function fillPart(el, ...parts) {
  el.replaceChildren(...parts.filter((p) => p !== null && p !== undefined && p !== false));
}

const cacheText = (v, empty) => (v === null || v === undefined || v === '' ? empty : String(v));
const cacheList = (v) => (Array.isArray(v) ? v : []);
// The page reports lists where the dialog shows how many.
const cacheCount = (v) => (Array.isArray(v) ? v.length : Math.max(0, Math.floor(Number(v) || 0)));

function cacheMemoryPart(lum, settings) {
  if (lum.pageReady === false) return [h('p', { class: 'note' }, 'The layouts page isn\'t running.')];
  const masks = lum.masks && typeof lum.masks === 'object' ? lum.masks : {};
  // Before the page's first report its limits are the settings'.
  const budget = masks.budgetMB ?? settings.maskMemoryMB ?? 3072;
  const clipLimit = masks.clipMB ?? settings.maskClipMB ?? 1024;
  const variants = { full: 'full size', half: 'half size', sheet: 'small sheet' };
  const used = (c) => {
    const how = variants[c.variant] || cacheText(c.variant, '');
    const size = Number(c.width) > 0 && Number(c.height) > 0 ? c.width + '×' + c.height : '';
    return [how, size].filter(Boolean).join(' ');
  };
  const clips = cacheList(masks.clips);
  return [
    h('p', null, 'Mask memory: ' + sizeText(masks.usedMB) + ' of ' + limitText(budget) + ' · one clip at most ' + limitText(clipLimit)),
    clips.length ? table(['File', 'Used as', 'Frames', 'Memory', 'Layouts'], clips.map((c) => [cacheText(c.file, ''), used(c),
      cacheText(c.frames, ''), sizeText(c.mb), Array.isArray(c.layouts) ? c.layouts.join(', ') : cacheText(c.layouts, '')]))
      : h('p', { class: 'note' }, 'No layout with a mask clip is loaded.'),
  ];
}

function cachePreloadPart(lum, settings) {
  const masks = lum.masks && typeof lum.masks === 'object' ? lum.masks : {};
  const media = lum.media && typeof lum.media === 'object' ? lum.media : {};
  const sources = masks.sources && typeof masks.sources === 'object' ? masks.sources : {};
  const ready = cacheList(masks.ready).map(String);
  const feeds = cacheList(media.feeds).map((m) => [cacheText(m.source, ''),
    cacheText(m.state, '') + (m.message ? ' · ' + m.message : '') + (m.pinned ? ' · pinned' : ''),
    Array.isArray(m.layers) ? m.layers.join(', ') : cacheText(m.layers, '')]);
  const waiting = cacheList(media.waiting).map((w) => [cacheText(w.source, ''),
    'paused, ' + cacheCount(w.secondsLeft) + ' s left', '']);
  return [
    settings.preload === false
      ? h('p', { class: 'note' }, 'Preload is off (Settings): layouts and their sources load when a client asks for them.')
      : h('p', null, 'Ready: ' + (ready.length ? ready.join(', ') : 'none') + ' · files read ahead: ' + cacheCount(sources.files) +
        ' · pages loaded: ' + cacheCount(sources.web)),
    feeds.length || waiting.length ? table(['Source', 'State', 'Layers'], feeds.concat(waiting)) : null,
  ];
}

function cacheDiskPart(c) {
  const newest = (list) => cacheList(list).slice().sort((a, b) => (Number(b.lastUsed) || 0) - (Number(a.lastUsed) || 0));
  const del = (key) => h('button', { type: 'button', class: 'cache-delete',
    onclick: () => run(async () => { await api.del('/api/media-cache?key=' + encodeURIComponent(key)); refreshCache(); }) }, 'Delete');
  const mb = (bytes) => sizeText((Number(bytes) || 0) / 1048576);
  const masks = newest(c.masks);
  const videos = newest(c.videos);
  const skipped = cacheList(c.skipped);
  const working = cacheCount(c.working);
  const queued = cacheCount(c.queued);
  return [
    h('p', null, 'Cache: ' + mb(c.bytes) + ' of ' + limitText(c.maxDiskMB) + ' · ' + masks.length + ' mask clips · ' +
      videos.length + ' HAP copies' + (working || queued ? ' · working on ' + working + ', ' + queued + ' queued' : '')),
    c.root ? h('p', { class: 'note mono' }, String(c.root)) : null,
    masks.length ? table(['Mask clip', 'Frames', 'Size', 'Used', ''], masks.map((m) => [cacheText(m.source, ''),
      cacheText(m.frames, ''), mb(m.bytes), agoText(m.lastUsed, m.recent), del(m.key)])) : null,
    videos.length ? table(['HAP copy', 'Codec', 'Size', 'Used', ''], videos.map((v) => [cacheText(v.source, ''),
      cacheText(v.codec, ''), mb(v.bytes), agoText(v.lastUsed, v.recent), del(v.key)])) : null,
    skipped.length ? table(['Played as it is', 'Why'], skipped.map((x) => [cacheText(x.source, ''), cacheText(x.reason, '')])) : null,
  ];
}

async function refreshCache() {
  const f = cacheDialog.fields;
  if (!f || !$('#cache-dialog').open) return;
  const lum = (state.card && state.card.status && state.card.status.lumora) || {};
  const settings = (state.card && state.card.config && state.card.config.lumora) || {};
  fillPart(f.memoryPart, ...cacheMemoryPart(lum, settings));
  fillPart(f.preloadPart, ...cachePreloadPart(lum, settings));
  let c;
  try {
    c = await api.get('/api/media-cache');
  } catch {
    if (cacheDialog.fields === f) fillPart(f.diskPart, h('p', { class: 'error-text' }, 'The cache can\'t be read.'));
    return;
  }
  if (cacheDialog.fields !== f || !c || typeof c !== 'object') return;
  if (!cacheDialog.diskLoaded) {
    cacheDialog.diskLoaded = true;
    if (!cacheDialog.diskTouched && Number(c.maxDiskMB) > 0) f.disk.value = String(c.maxDiskMB / 1024);
  }
  fillPart(f.diskPart, ...cacheDiskPart(c));
}

// The disk limit the user did not touch (or that has not been read yet) is
// sent as null: no change.
function diskLimitBody(f) {
  if (!cacheDialog.diskTouched && !cacheDialog.diskLoaded) return { maxDiskMB: null };
  const text = f.disk.value.trim();
  if (!cacheDialog.diskTouched && text === '') return { maxDiskMB: null };
  const gb = Number(text);
  return { maxDiskMB: text === '' || !Number.isFinite(gb) ? 0 : Math.max(0, Math.round(gb * 1024)) };
}

async function saveLimits() {
  const f = cacheDialog.fields;
  const card = state.card;
  const whole = (input) => Math.max(0, Math.round(Number(input.value) || 0));
  const done = await run(async () => {
    await api.patch('/api/media-cache', diskLimitBody(f));
    if (card) {
      const doc = await api.patch(card.path, { lumora: { maskMemoryMB: whole(f.memory), maskClipMB: whole(f.clip) } });
      if (doc && doc.config) card.update(doc, true);
    }
    return true;
  }, 'Limits saved');
  if (done) refreshCache();
}

async function emptyCache() {
  if (!confirm('Delete the frames of every mask clip and every HAP copy in the cache? They are made again when a layout needs them.')) return;
  const answer = await run(() => api.del('/api/media-cache'));
  if (answer === undefined) return;
  const freed = answer && answer.freed;
  toast(sizeText((Number(freed) || 0) / 1048576) + ' freed', true);
  refreshCache();
}

function wireAppDialogs() {
  $('#menu-about').addEventListener('click', () => $('#about-dialog').showModal());
  $('#menu-ograf').addEventListener('click', openOgrafDialog);
  $('#menu-cache').addEventListener('click', openCacheDialog);
  $('#cache-dialog').addEventListener('close', () => {
    clearInterval(cacheDialog.timer);
    cacheDialog.timer = null;
    cacheDialog.fields = null;
  });
  $('#update-install').addEventListener('click', installUpdate);
  $('#news-install').addEventListener('click', installUpdate);
  $('#update-news').addEventListener('click', showChangelog);
  $('#update-later').addEventListener('click', () => {
    const version = updateState && updateState.offer && updateState.offer.version;
    if (version) storageSet('updateLater', String(version));
    $('#update-bar').hidden = true;
  });
  $('#update-check').addEventListener('click', () => run(() => api.post('/api/update/check', {})));
  $('#update-auto').addEventListener('change', (e) => {
    const automatic = e.target.checked;
    run(() => api.patch('/api/update', { automatic }), automatic ? 'Checking for updates daily' : 'Automatic update checks off');
  });
}
