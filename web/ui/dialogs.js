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

async function refreshCache() {
  const f = cacheDialog.fields;
  if (!f || !$('#cache-dialog').open) return;
  const lum = (state.card && state.card.status && state.card.status.lumora) || {};
  const masks = lum.masks || {};
  if (lum.pageReady === false) {
    f.memoryPart.replaceChildren(h('p', { class: 'note' }, 'The layouts page isn\'t running.'));
  } else {
    const variants = { full: 'full size', half: 'half size', sheet: 'small sheet' };
    f.memoryPart.replaceChildren(
      h('p', null, 'Mask memory: ' + sizeText(masks.usedMB) + ' of ' + limitText(masks.budgetMB) + ' · one clip at most ' + limitText(masks.clipMB)),
      (masks.clips || []).length ? table(['File', 'Used as', 'Frames', 'Memory', 'Layouts'], masks.clips.map((c) => [String(c.file ?? ''),
        (variants[c.variant] || String(c.variant ?? '')) + ' ' + c.width + '×' + c.height, String(c.frames ?? ''), sizeText(c.mb),
        Array.isArray(c.layouts) ? c.layouts.join(', ') : String(c.layouts ?? '')]))
        : h('p', { class: 'note' }, 'No layout with a mask clip is loaded.'));
  }
  const media = lum.media || {};
  const cfg = (state.card && state.card.config && state.card.config.lumora) || {};
  f.preloadPart.replaceChildren(
    cfg.preload === false ? h('p', { class: 'note' }, 'Preload is off (Settings): layouts and their sources load when a client asks for them.')
      : h('p', null, 'Ready: ' + (Array.isArray(masks.ready) ? masks.ready.join(', ') || '–' : String(masks.ready ?? '–')) +
        ' · files read ahead: ' + ((masks.sources && masks.sources.files) ?? 0) + ' · pages loaded: ' + ((masks.sources && masks.sources.web) ?? 0)),
    (media.feeds || []).length || (media.waiting || []).length ? table(['Source', 'State', 'Layers'],
      (media.feeds || []).map((m) => [String(m.source ?? ''), String(m.state ?? '') + (m.message ? ' · ' + m.message : '') + (m.pinned ? ' · pinned' : ''),
        Array.isArray(m.layers) ? m.layers.join(', ') : String(m.layers ?? '')])
        .concat((media.waiting || []).map((w) => [String(w.source ?? ''), 'paused, ' + w.secondsLeft + ' s left', '']))) : null);
  let c;
  try {
    c = await api.get('/api/media-cache');
  } catch {
    if (cacheDialog.fields === f) f.diskPart.replaceChildren(h('p', { class: 'error-text' }, 'The cache can\'t be read.'));
    return;
  }
  if (cacheDialog.fields !== f || !c) return;
  if (!cacheDialog.diskLoaded) {
    cacheDialog.diskLoaded = true;
    if (!cacheDialog.diskTouched && Number(c.maxDiskMB) > 0) f.disk.value = String(c.maxDiskMB / 1024);
  }
  const newest = (list) => (list || []).slice().sort((a, b) => (Number(b.lastUsed) || 0) - (Number(a.lastUsed) || 0));
  const del = (key) => h('button', { type: 'button', class: 'cache-delete',
    onclick: () => run(async () => { await api.del('/api/media-cache?key=' + encodeURIComponent(key)); refreshCache(); }) }, 'Delete');
  f.diskPart.replaceChildren(
    h('p', null, 'Cache: ' + sizeText((Number(c.bytes) || 0) / 1048576) + ' of ' + limitText(c.maxDiskMB) + ' · ' +
      (c.masks || []).length + ' mask clips · ' + (c.videos || []).length + ' HAP copies' +
      ((c.working || []).length || c.queued ? ' · working on ' + (c.working || []).length + ', ' + (c.queued || 0) + ' queued' : '')),
    h('p', { class: 'note mono' }, String(c.root ?? '')),
    (c.masks || []).length ? table(['Mask clip', 'Frames', 'Size', 'Used', ''], newest(c.masks).map((m) => [String(m.source ?? ''),
      String(m.frames ?? ''), sizeText((Number(m.bytes) || 0) / 1048576), agoText(m.lastUsed, m.recent), del(m.key)])) : null,
    (c.videos || []).length ? table(['HAP copy', 'Codec', 'Size', 'Used', ''], newest(c.videos).map((v) => [String(v.source ?? ''),
      String(v.codec ?? ''), sizeText((Number(v.bytes) || 0) / 1048576), agoText(v.lastUsed, v.recent), del(v.key)])) : null,
    (c.skipped || []).length ? table(['Played as it is', 'Why'], c.skipped.map((s) => [String(s.source ?? ''), String(s.reason ?? '')])) : null);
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
