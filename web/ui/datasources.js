'use strict';
// The data-source editor of the control UI: the list with live status, a
// source's value as the tree of bindings a layout can use, and the forms.
// Uses the page helpers of app.js ($, h, api, run, toast, icon).

const SOURCE_TYPES = [
  ['file', 'File', 'XML or JSON, read when it changes'],
  ['http', 'HTTP', 'JSON from a URL, again and again'],
  ['port', 'Port', 'Lines of a serial, TCP or UDP port'],
  ['raceresult', 'RACE RESULT', 'An event of RACE RESULT 14 (RACE RESULT Online or a local RACE RESULT web server): any fields, rankings, counts, lists'],
  ['zeitscore', 'Scory', 'An event of Scory (in the network or online): its public lists, the single start desk, the race clock'],
];
const PORT_LAYERS = [
  ['serial', 'Serial port'],
  ['tcpClient', 'TCP client (connects to)'],
  ['tcpServer', 'TCP server (listens)'],
  ['udpReceiver', 'UDP (receives)'],
];
const PORT_ENCODINGS = [['utf8', 'UTF-8'], ['ascii', 'ASCII'], ['latin1', 'ISO-8859-1'], ['default', 'Windows-1252']];
const SOURCE_STATE_DOT = { ok: 'running', waiting: 'waiting', error: 'error', disabled: '' };
const SOURCE_BASE_NAMES = { file: 'File', http: 'Http', port: 'Port', raceresult: 'RR', zeitscore: 'ZS' };
const PORT_DEFAULTS = {
  layer: 'serial', portName: '', baudrate: 9600, dataBits: 8, parity: 'none', stopBits: 'one', handshake: 'none',
  host: 'localhost', port: 4001, fromHost: '', lineEnd: [13], lineEndOnPacket: false, encoding: 'utf8',
  format: 'text', hold: 0, minHold: 1,
};

const sourcesView = {
  data: { sources: [], serialPorts: [] },
  timer: null, // the one polling timer
  listKey: '', // the settings the rows were built from
  selected: null,
  detailKey: null,
};

function sourceConfig(source) {
  const copy = Object.assign({}, source);
  delete copy.state;
  delete copy.message;
  delete copy.result;
  return copy;
}

function sourcesSettingsKey(sources) {
  return JSON.stringify((sources || []).map(sourceConfig));
}

function sourceTime(ms) {
  return typeof ms === 'number' ? new Date(ms).toLocaleTimeString() : '?';
}

function sourceStatusText(s) {
  if (s.enabled === false || s.state === 'disabled') return 'off';
  const r = s.result;
  if (s.state === 'ok' && r) {
    return `${s.message || (s.type === 'port' ? 'line' : 'read')} at ${sourceTime(r.updatedAt)} · ${r.count}×`;
  }
  if (s.message) return s.message;
  if (r) return `last at ${sourceTime(r.updatedAt)}`;
  return 'waiting…';
}

function sourceTarget(s) {
  const refresh = (list) => (Array.isArray(list) && list.length ? ' and on ' + list.join(', ') : '');
  switch (s.type) {
    case 'file':
      return s.filename || 'no file chosen';
    case 'http':
      return s.url ? `${s.url} · every ${s.interval} s` : 'no URL';
    case 'raceresult': {
      const rr = s.raceResult || {};
      return `event ${rr.eventId || '?'} ${rr.online !== false ? 'online' : rr.host + ':' + rr.port} · ` +
        `${(rr.queries || []).length} queries · every ${s.interval} s${refresh(rr.refreshOn)}`;
    }
    case 'zeitscore': {
      const zs = s.zeitScore || {};
      return `event ${zs.eventId || '?'} on ${zs.server || '?'} · ${(zs.queries || []).length} queries · ` +
        `every ${s.interval} s${refresh(zs.refreshOn)}`;
    }
    default: {
      const p = Object.assign({}, PORT_DEFAULTS, s.port || {});
      let text;
      if (p.layer === 'tcpClient') text = `TCP ${p.host}:${p.port}`;
      else if (p.layer === 'tcpServer') text = `TCP server, port ${p.port}`;
      else if (p.layer === 'udpReceiver') text = `UDP port ${p.port}${p.fromHost ? ' from ' + p.fromHost : ''}`;
      else text = `${p.portName || 'no port chosen'} · ${p.baudrate} baud`;
      if (p.hold > 0) {
        text += ` · each line ${p.hold} s`;
        const queued = s.result && s.result.queued;
        if (queued > 0) text += `, ${queued} waiting`;
      }
      return text;
    }
  }
}

function stopSourcesPoll() {
  if (sourcesView.timer !== null) clearInterval(sourcesView.timer);
  sourcesView.timer = null;
}

function setupSourcesDialog() {
  const dialog = $('#sources-dialog');
  for (const button of dialog.querySelectorAll('[data-close]')) button.addEventListener('click', () => dialog.close());
  // Escape closes the dialog too; either way the polling ends.
  dialog.addEventListener('close', stopSourcesPoll);
  $('#btn-sources').addEventListener('click', () => {
    if (!dialog.open) dialog.showModal();
    editSources();
  });
}

async function loadSourcesAnswer() {
  try {
    const answer = await api.get('/api/sources');
    return answer && Array.isArray(answer.sources) ? answer : { sources: [], serialPorts: [] };
  } catch {
    return { sources: [], serialPorts: [] };
  }
}

// The RACE RESULT and Scory forms come as scripts of their own, once: the
// control UI's page loads them itself, a page without them gets them here
// (a classic script loaded twice would declare its names twice).
let sourceFormsLoaded = null;
function loadSourceForms() {
  const forms = [['/raceresult.js', () => typeof raceResultForm === 'function'],
    ['/zeitscore.js', () => typeof zeitScoreForm === 'function']];
  sourceFormsLoaded ??= Promise.all(forms.map(([src, loaded]) => new Promise((resolve) => {
    const name = src.slice(1);
    if (loaded() || document.querySelector(`script[src="${src}"], script[src="${name}"]`)) return resolve();
    document.head.append(h('script', { src, onload: resolve, onerror: resolve }));
  })));
  return sourceFormsLoaded;
}

async function editSources(select) {
  stopSourcesPoll();
  await loadSourceForms();
  if (select !== undefined) sourcesView.selected = select;
  const data = await loadSourcesAnswer();
  sourcesView.data = data;
  sourcesView.detailKey = null;
  $('#sources-title').textContent = 'Data sources';
  const hasForm = { raceresult: typeof raceResultForm === 'function', zeitscore: typeof zeitScoreForm === 'function' };
  $('#sources-body').replaceChildren(
    h('p', { class: 'note' },
      'Files, HTTP requests and ports whose data the layouts bind to, as with Lumora Server: ',
      h('code', null, '{Binding Sources.Name.Value…}'), ' (XAML) and ',
      h('code', null, 'data-bind="Sources.Name.Value…"'), ' (HTML).'),
    h('div', { id: 'sources-list' }),
    h('div', { class: 'source-adds' }, SOURCE_TYPES.map(([type, label, hint]) => h('button', {
      type: 'button',
      class: 'add-source',
      title: hint,
      dataset: { type },
      // RACE RESULT and Scory come with their own forms.
      disabled: type in hasForm && !hasForm[type],
      onclick: () => editSource({ type }, sourcesView.data),
    }, '+ ' + label))),
    h('div', { id: 'sources-detail', class: 'source-detail' }));
  $('#sources-actions').replaceChildren();
  renderSourceRows();
  showSourceDetail();
  sourcesView.timer = setInterval(pollSources, 1000);
}

function findSource(name) {
  return sourcesView.data.sources.find((s) => s.name === name);
}

function renderSourceRows() {
  const list = $('#sources-list');
  if (!list) return;
  const sources = sourcesView.data.sources;
  sourcesView.listKey = sourcesSettingsKey(sources);
  if (!sources.length) {
    list.replaceChildren(h('p', { class: 'note' }, 'No data sources yet.'));
    return;
  }
  list.replaceChildren(...sources.map((s) => {
    const name = s.name;
    return h('div', {
      class: 'source-row',
      dataset: { name },
      onclick: (e) => {
        if (e.target.closest('button')) return;
        sourcesView.selected = name;
        updateSourceRows();
        showSourceDetail();
      },
    },
    h('span', { class: 'dot' }),
    h('span', { class: 'source-name' }, name, h('span', { class: 'tag' }, String(s.type).toUpperCase())),
    h('span', { class: 'source-status' }),
    h('span', { class: 'source-buttons' },
      h('button', { type: 'button', class: 'edit', onclick: () => editSource(findSource(name), sourcesView.data) },
        icon('edit'), 'Edit'),
      h('button', {
        type: 'button', class: 'restart', title: 'Open the port, read the file or request again',
        onclick: () => run(() => api.post(`/api/sources/${encodeURIComponent(name)}/restart`)),
      }, icon('restart'), 'Restart'),
      h('button', { type: 'button', class: 'delete', onclick: () => deleteSource(name) }, icon('delete'), 'Delete')));
  }));
  updateSourceRows();
}

// Only what changes while polling: the buttons stay where they are.
function updateSourceRows() {
  for (const row of document.querySelectorAll('#sources-list .source-row')) {
    const s = findSource(row.dataset.name);
    if (!s) continue;
    row.querySelector('.dot').className = 'dot ' + (SOURCE_STATE_DOT[s.state] || '');
    const status = row.querySelector('.source-status');
    const target = sourceTarget(s);
    status.textContent = `${sourceStatusText(s)} · ${target}`;
    status.title = target + (s.message ? '\n' + s.message : '');
    row.classList.toggle('selected', s.name === sourcesView.selected);
    row.querySelector('button.restart').disabled = s.state === 'disabled';
  }
}

async function pollSources() {
  const timer = sourcesView.timer;
  let answer;
  try {
    answer = await api.get('/api/sources');
  } catch {
    return; // the next tick tries again
  }
  if (timer === null || timer !== sourcesView.timer || !answer || !Array.isArray(answer.sources)) return;
  sourcesView.data = answer;
  if (sourcesSettingsKey(answer.sources) !== sourcesView.listKey) renderSourceRows();
  else updateSourceRows();
  showSourceDetail();
}

async function deleteSource(name) {
  if (!confirm(`Delete the source ${name}? Layouts bound to Sources.${name} show nothing then.`)) return;
  const list = sourcesView.data.sources.filter((s) => s.name !== name).map(sourceConfig);
  const answer = await run(() => api.put('/api/sources', { sources: list }), 'Source deleted');
  if (answer) editSources(sourcesView.selected === name ? null : sourcesView.selected);
}

async function showSourceDetail() {
  const area = $('#sources-detail');
  if (!area) return;
  const s = findSource(sourcesView.selected);
  if (!s) {
    area.replaceChildren();
    sourcesView.detailKey = null;
    return;
  }
  const key = JSON.stringify([s.name, s.result ? s.result.count : null, s.result ? s.result.updatedAt : null]);
  if (key === sourcesView.detailKey) return;
  sourcesView.detailKey = key;
  let answer;
  try {
    answer = await api.get('/api/sources/' + encodeURIComponent(s.name));
  } catch {
    sourcesView.detailKey = null; // asked again on the next tick
    return;
  }
  if (sourcesView.selected !== s.name || !$('#sources-detail')) return;
  const path = 'Sources.' + s.name;
  if (!answer || !answer.result) {
    area.replaceChildren(h('p', { class: 'note' }, path + ': nothing read yet.'));
    return;
  }
  const o = window.tesselSources.build(answer.result, null);
  let shown;
  if (s.type !== 'port') shown = ['Value'];
  else if ((s.port && s.port.format) === 'json') shown = ['Value', 'Line', 'Queued'];
  else shown = ['Line', 'Mappings', 'Queued'];
  const meta = ['IsSuccess', 'ErrorText', 'ValueText', 'StatusText', 'UpdatedAt', 'Duration'];
  if (s.type === 'http') meta.push('HttpCode');
  const metaObject = {};
  for (const name of meta) metaObject[name] = o[name];
  area.replaceChildren(
    h('p', null, h('code', null, path), ' ',
      h('span', { class: o.IsSuccess ? 'status' : 'status warn' }, o.StatusText === null ? '' : String(o.StatusText))),
    h('div', { class: 'source-tree' },
      shown.map((name) => sourceTree(name, o[name], path + '.' + name, 0)),
      h('details', { class: 'meta' }, h('summary', null, 'IsSuccess, ErrorText, UpdatedAt, Duration…'),
        h('div', null, meta.map((name) => sourceTree(name, metaObject[name], path + '.' + name, 1))))),
    h('p', { class: 'note' }, 'Click a name to copy its binding, e.g. for ItemsSource or Text in a layout.'));
}

function copySourceBinding(path) {
  const binding = '{Binding ' + path + '}';
  const done = () => toast('Copied ' + binding, true);
  const fallback = () => toast(binding, true);
  if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(binding).then(done, fallback);
  else fallback();
}

function sourceTree(label, value, path, depth) {
  const key = h('span', { class: 'key', title: '{Binding ' + path + '}', onclick: (e) => {
    e.preventDefault();
    copySourceBinding(path);
  } }, label);
  if (value !== null && typeof value === 'object') {
    const isArray = Array.isArray(value);
    const children = [];
    if (isArray) {
      value.slice(0, 50).forEach((item, i) => children.push(sourceTree(`[${i}]`, item, `${path}[${i}]`, depth + 1)));
      if (value.length > 50) children.push(h('div', { class: 'leaf note' }, `… ${value.length - 50} more`));
    } else {
      for (const [k, v] of Object.entries(value)) children.push(sourceTree('.' + k, v, path + '.' + k, depth + 1));
    }
    const size = isArray ? `[${value.length}]` : `{${Object.keys(value).length}}`;
    return h('details', { open: depth <= 1 }, h('summary', null, key, ' ', h('span', { class: 'note' }, size)),
      h('div', null, children));
  }
  let text;
  if (typeof value === 'string') text = '"' + (value.length > 200 ? value.slice(0, 200) + '…' : value) + '"';
  else text = value === undefined ? 'null' : JSON.stringify(value);
  return h('div', { class: 'leaf' }, key, ' ', h('span', { class: 'value' }, text));
}

function uniqueSourceName(base, names) {
  if (!names.includes(base)) return base;
  for (let i = 2; ; ++i) if (!names.includes(base + i)) return base + i;
}

function sourceField(label, input) {
  return [h('label', null, label), input];
}

function fileSourceForm(settings) {
  const format = h('select', { name: 'format' },
    h('option', { value: 'xml' }, 'XML'), h('option', { value: 'json' }, 'JSON'));
  format.value = settings.format === 'json' ? 'json' : 'xml';
  const file = h('input', {
    type: 'text', name: 'filename', placeholder: '/home/me/Scores/results.json', value: settings.filename || '',
    oninput: () => {
      const m = /\.(json|xml)$/i.exec(file.value.trim());
      if (m) format.value = m[1].toLowerCase();
    },
  });
  return {
    element: [
      h('div', { class: 'form-grid' }, sourceField('File on this computer', file), sourceField('Format', format)),
      h('p', { class: 'note' }, "Read again whenever it changes. While it can't be read (or parsed), the layouts keep what was read before."),
    ],
    collect: () => ({ filename: file.value.trim(), format: format.value }),
  };
}

function httpSourceForm(settings) {
  const url = h('input', { type: 'text', name: 'url', placeholder: 'https://example.com/results.json', value: settings.url || '' });
  const interval = h('input', { type: 'number', name: 'interval', min: '0.1', step: '0.1', value: String(settings.interval ?? 5) });
  return {
    element: [
      h('div', { class: 'form-grid' }, sourceField('URL (GET, JSON)', url), sourceField('Every (seconds)', interval)),
      h('p', { class: 'note' }, 'Asked again that long after the last answer. While it fails, the layouts keep the last answer.'),
    ],
    collect: () => ({ url: url.value.trim(), interval: Number(interval.value) || 5 }),
  };
}

function sourceSelect(name, options, value) {
  const select = h('select', { name }, options.map(([v, label]) => h('option', { value: v }, label)));
  select.value = value;
  return select;
}

function portSourceForm(settings, source, data) {
  const p = Object.assign({}, PORT_DEFAULTS, settings.port || {});
  const num = (name, value, attrs) => h('input', Object.assign({ type: 'number', name, value: String(value) }, attrs || {}));
  const text = (name, value, attrs) => h('input', Object.assign({ type: 'text', name, value: value || '' }, attrs || {}));
  const layer = sourceSelect('layer', PORT_LAYERS, p.layer);
  const ports = [...new Set([...(data.serialPorts || []), p.portName].filter(Boolean))];
  const portName = text('portName', p.portName, { list: 'source-serial-ports' });
  const baudrate = num('baudrate', p.baudrate, { min: '50', list: 'source-bauds' });
  const dataBits = sourceSelect('dataBits', [8, 7, 6, 5].map((n) => [String(n), String(n)]), String(p.dataBits));
  const parity = sourceSelect('parity', [['none', 'None'], ['odd', 'Odd'], ['even', 'Even'], ['mark', 'Mark'], ['space', 'Space']], p.parity);
  const stopBits = sourceSelect('stopBits', [['one', '1'], ['onePointFive', '1.5'], ['two', '2']], p.stopBits);
  const handshake = sourceSelect('handshake', [['none', 'None'], ['xOnXOff', 'XON / XOFF'], ['requestToSend', 'RTS / CTS'],
    ['requestToSendXOnXOff', 'RTS / CTS and XON / XOFF']], p.handshake);
  const host = text('host', p.host);
  const port = num('port', p.port, { min: '1', max: '65535' });
  const portLabel = h('label', null, 'Port');
  const fromHost = text('fromHost', p.fromHost, { placeholder: 'any' });
  const onPacket = h('input', { type: 'checkbox', name: 'lineEndOnPacket', checked: !!p.lineEndOnPacket });
  const lineEnd = text('lineEnd', (p.lineEnd || []).join(' '), { title: '13 = CR, 10 = LF, 13 10 = CR LF, 3 = ETX' });
  const encoding = sourceSelect('encoding', PORT_ENCODINGS, p.encoding);
  const format = sourceSelect('lineFormat', [['text', 'Text (Line, Mappings)'], ['json', 'JSON (Value)']], p.format);
  const paced = h('input', { type: 'checkbox', name: 'paced', checked: p.hold > 0 });
  const hold = num('hold', p.hold > 0 ? p.hold : 5, { min: '0.1', step: '0.5' });
  const minHold = num('minHold', p.minHold ?? 1, { min: '0.1' });

  const serialPart = h('div', { class: 'form-grid' },
    sourceField('Port name', portName), sourceField('Baud rate', baudrate), sourceField('Data bits', dataBits),
    sourceField('Parity', parity), sourceField('Stop bits', stopBits), sourceField('Handshake', handshake));
  const hostRow = h('div', { class: 'form-grid' }, sourceField('Host', host));
  const portRow = h('div', { class: 'form-grid' }, portLabel, port);
  const udpPart = h('div', { class: 'form-grid' }, sourceField('Only from host', fromHost),
    h('label', null, onPacket, ' Every datagram ends a line too'), h('span'));
  const pacing = h('div', { class: 'form-grid' }, sourceField('Each line (seconds)', hold),
    sourceField('In a burst at least (seconds)', minHold),
    h('p', { class: 'note' }, 'Lines that come in faster wait their turn (Queued).'));

  const rows = [];
  const mappingList = h('div', { class: 'mappings' });
  const preview = h('div', { class: 'mapping-preview mono' });
  const lastLine = source && source.result && typeof source.result.line === 'string' ? source.result.line : null;
  const collectMappings = () => rows.map((r) => ({
    name: r.name.value.trim(), offset: Number(r.offset.value) || 0, length: Number(r.length.value) || 0, trim: r.trim.checked,
  })).filter((m) => m.name !== '');
  const updatePreview = () => {
    if (lastLine === null) {
      preview.replaceChildren(h('p', { class: 'note' }, 'The last line shows here once one has come in.'));
      return;
    }
    const values = window.tesselSources.mappings(lastLine, collectMappings());
    preview.replaceChildren(h('div', null, 'Line: ', JSON.stringify(lastLine)),
      Object.entries(values).map(([k, v]) => h('div', null, k + ': ', JSON.stringify(v))));
  };
  const addMapping = (m) => {
    const r = {
      name: text('mappingName', m.name, { placeholder: 'Name', oninput: updatePreview }),
      offset: num('mappingOffset', m.offset, { min: '0', oninput: updatePreview }),
      length: num('mappingLength', m.length, { min: '0', oninput: updatePreview }),
      trim: h('input', { type: 'checkbox', checked: !!m.trim, onchange: updatePreview }),
    };
    r.element = h('div', { class: 'mapping-row' }, r.name, r.offset, r.length, h('label', null, r.trim, ' Trim'),
      h('button', { type: 'button', class: 'remove-mapping', title: 'Remove', onclick: () => {
        rows.splice(rows.indexOf(r), 1);
        r.element.remove();
        updatePreview();
      } }, '×'));
    rows.push(r);
    mappingList.append(r.element);
  };
  for (const m of settings.mappings || []) addMapping(m);
  const mappingsPart = h('div', { class: 'mappings-part' }, h('h3', null, 'Mappings'), mappingList,
    h('button', { type: 'button', class: 'add-mapping', onclick: () => {
      addMapping({ name: '', offset: 0, length: 1, trim: true });
      updatePreview();
    } }, '+ Mapping'), preview);

  const show = () => {
    const kind = layer.value;
    serialPart.hidden = kind !== 'serial';
    hostRow.hidden = kind !== 'tcpClient';
    portRow.hidden = kind === 'serial';
    udpPart.hidden = kind !== 'udpReceiver';
    portLabel.textContent = kind === 'tcpServer' ? 'Port (listens on it)' : kind === 'udpReceiver' ? 'Port (receives on it)' : 'Port';
    pacing.hidden = !paced.checked;
    mappingsPart.hidden = format.value === 'json';
  };
  layer.addEventListener('change', show);
  paced.addEventListener('change', show);
  format.addEventListener('change', show);
  show();
  updatePreview();

  return {
    element: [
      h('datalist', { id: 'source-serial-ports' }, ports.map((name) => h('option', { value: name }))),
      h('datalist', { id: 'source-bauds' }, [1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200].map((b) => h('option', { value: String(b) }))),
      h('div', { class: 'form-grid' }, sourceField('Port', layer)),
      serialPart, hostRow, portRow, udpPart,
      h('div', { class: 'form-grid' }, sourceField('Line end (bytes)', lineEnd), sourceField('Text encoding', encoding),
        sourceField('Each line is', format)),
      h('label', null, paced, ' One line at a time: show each a while'),
      pacing, mappingsPart,
    ],
    collect: () => {
      const bytes = lineEnd.value.split(/[\s,]+/).filter((t) => t !== '').map(Number);
      return {
        port: {
          layer: layer.value,
          portName: portName.value.trim(),
          baudrate: Number(baudrate.value) || 9600,
          dataBits: Number(dataBits.value),
          parity: parity.value,
          stopBits: stopBits.value,
          handshake: handshake.value,
          host: host.value.trim(),
          port: Number(port.value) || 4001,
          fromHost: fromHost.value.trim(),
          lineEnd: bytes.length ? bytes : [13],
          lineEndOnPacket: onPacket.checked,
          encoding: encoding.value,
          format: format.value,
          hold: paced.checked ? Math.max(0.1, Number(hold.value) || 5) : 0,
          minHold: Math.max(0.1, Number(minHold.value) || 1),
        },
        mappings: collectMappings(),
      };
    },
  };
}

function editSource(source, data) {
  stopSourcesPoll();
  data = data || sourcesView.data;
  const isNew = !('name' in source);
  const type = source.type;
  const info = SOURCE_TYPES.find((t) => t[0] === type) || [type, type, ''];
  const settings = isNew ? { type } : sourceConfig(source);
  const names = data.sources.map((s) => s.name);
  const nameField = h('input', {
    type: 'text', name: 'name',
    value: isNew ? uniqueSourceName(SOURCE_BASE_NAMES[type] || 'Source', names) : source.name,
  });
  const enabled = h('input', { type: 'checkbox', name: 'enabled', checked: settings.enabled !== false });
  let form;
  if (type === 'file') form = fileSourceForm(settings);
  else if (type === 'http') form = httpSourceForm(settings);
  else if (type === 'raceresult' && typeof raceResultForm === 'function') form = raceResultForm(settings, source, data, nameField);
  else if (type === 'zeitscore' && typeof zeitScoreForm === 'function') form = zeitScoreForm(settings, source, data, nameField);
  else if (type === 'port') form = portSourceForm(settings, source, data);
  else form = { element: h('p', { class: 'note' }, 'This kind of source is edited in a later version.'), collect: () => ({}) };

  $('#sources-title').textContent = isNew ? `New ${info[1].toLowerCase()} source` : 'Source ' + source.name;
  $('#sources-body').replaceChildren(
    h('div', { class: 'form-grid' }, sourceField('Name (Sources.Name)', nameField),
      h('label', null, enabled, ' Enabled'), h('span')),
    ...[].concat(form.element));

  const save = async () => {
    const next = Object.assign({}, settings, { name: nameField.value.trim(), type, enabled: enabled.checked }, form.collect());
    const list = data.sources.map(sourceConfig);
    const at = isNew ? -1 : list.findIndex((s) => s.name === source.name);
    if (at < 0) list.push(next);
    else list[at] = next;
    const answer = await run(() => api.put('/api/sources', { sources: list }), 'Source saved');
    if (answer) editSources(next.name);
  };
  $('#sources-actions').replaceChildren(
    h('button', { type: 'button', class: 'back', onclick: () => editSources() }, 'Back'),
    h('button', { type: 'button', class: 'primary save', onclick: save }, icon('save'), 'Save'));
}
