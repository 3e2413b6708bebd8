'use strict';
// The channel settings form of the "Settings" dialog, drawn from the card's
// settings each time and saved as one PATCH.

const TRANSITION_MODES = [['client', 'As the client asks'], ['single', 'One at a time (transition)'], ['multiple', 'Several at once']];
const TRANSITIONS = [['none', 'None'], ['fade', 'Fade'], ['fadeInOut', 'Fade out, then in'], ['fadeAndGrow', 'Fade and grow'],
  ['fadeInOutGrow', 'Fade and grow, out then in'], ['moveDown', 'Move down'], ['moveUp', 'Move up'], ['moveRight', 'Move right'],
  ['moveLeft', 'Move left'], ['arrow', 'Arrow']];
const SNAPSHOT_WIDTHS = [[480, '480'], [960, '960'], [1920, '1920'], [3840, 'Full size']];

function renderSettingsForm(card) {
  const c = card.config || {};
  const l = c.lumora || {};
  const t = l.transition || {};
  const area = t.area || {};
  const f = {};
  const field = (label, input, extra) => [h('label', null, label), extra ? h('span', { class: 'field-row' }, input, extra) : input];
  const text = (name, value, attrs) => (f[name] = h('input', Object.assign({ type: 'text', name, value: value ?? '' }, attrs || {})));
  const number = (name, value, attrs) => (f[name] = h('input', Object.assign({ type: 'number', name, value: value === undefined || value === null ? '' : String(value) }, attrs || {})));
  const check = (name, checked) => (f[name] = h('input', { type: 'checkbox', name, checked: !!checked }));
  const select = (name, options, value) => {
    f[name] = h('select', { name }, options.map(([v, label]) => h('option', { value: String(v) }, label)));
    f[name].value = String(value);
    return f[name];
  };
  const lines = (name, list) => (f[name] = h('textarea', { name, rows: 2, class: 'mono' }, (list || []).join('\n')));

  const formats = (state.formats || []).filter((x) => !x.interlaced && x.id !== 'custom').map((x) => [x.id, x.label || x.id]);
  formats.push(['custom', 'Custom resolution (NDI and window)']);
  if (c.format && !formats.some(([id]) => id === c.format)) formats.unshift([c.format, c.format]);
  const formatSelect = select('format', formats, c.format || '1080p50');
  const custom = h('div', { class: 'form-grid custom-format' },
    field('Width', number('width', c.width || 1920, { min: 16, step: 4 })),
    field('Height', number('height', c.height || 1080, { min: 16 })),
    field('Frame rate', number('rateNum', c.rateNum || 50, { min: 1 })),
    field('Divided by', number('rateDen', c.rateDen || 1, { min: 1 })));
  const showCustom = () => { custom.hidden = formatSelect.value !== 'custom'; };
  formatSelect.addEventListener('change', showCustom);
  showCustom();

  const bind = text('bindAddress', l.bindAddress ?? '0.0.0.0', { list: 'listen-suggestions' });
  const folder = text('folder', l.folder ?? '', { placeholder: 'the folder of the configuration file' });
  const body = h('div', { class: 'settings-form' },
    h('h3', null, 'Channel'),
    h('div', { class: 'form-grid' },
      field('Name', text('name', c.name ?? '')),
      field('Video format', formatSelect)),
    custom,
    h('div', { class: 'checks' },
      h('label', null, check('transparent', c.transparent), ' transparent'),
      h('label', null, check('externalBeginFrame', c.externalBeginFrame), ' output-clocked rendering'),
      h('label', null, check('audio', c.audio), ' audio'),
      h('label', null, check('autoStart', c.autoStart), ' start with the program')),
    h('h3', null, 'Lumora'),
    h('datalist', { id: 'listen-suggestions' },
      h('option', { value: '0.0.0.0' }, 'all network interfaces'), h('option', { value: '127.0.0.1' }, 'only this computer')),
    h('div', { class: 'form-grid' },
      field('Listen on', bind),
      field('TCP port', number('port', l.port ?? 6610, { min: 1, max: 65535 })),
      field('Layout folder', folder, browseButton(folder, 'The layout folder')),
      field('Transition mode', select('transitionMode', TRANSITION_MODES, l.transitionMode || 'client')),
      field('Transition', select('transitionType', TRANSITIONS, t.type || 'none')),
      field('Duration (s)', number('duration', t.duration ? t.duration : '', { min: 0, max: 10, step: 0.01, placeholder: 'the effect\'s own' })),
      field('Distance (px)', number('distance', t.distance ?? 128, { min: 0, max: 8192 })),
      field('Arrow area', h('span', { class: 'field-row' },
        number('areaX', area.x || '', { placeholder: 'x' }), number('areaY', area.y || '', { placeholder: 'y' }),
        number('areaWidth', area.width || '', { placeholder: 'width' }), number('areaHeight', area.height || '', { placeholder: 'height' }))),
      field('Start layouts: background', lines('backgroundLayouts', l.backgroundLayouts)),
      field('Start layouts: main', lines('startLayouts', l.startLayouts)),
      field('Start layouts: foreground', lines('foregroundLayouts', l.foregroundLayouts)),
      field('Preview', select('preview', [['on', 'On'], ['off', 'Off']], l.preview === false ? 'off' : 'on')),
      field('Snapshot width for clients', select('snapshotWidth', SNAPSHOT_WIDTHS, l.snapshotWidth || 960)),
      field('Frame-timing alarm (missed frames per minute)', number('frameAlarm', l.frameAlarm ?? 3, { min: 0, max: 3000 }))),
    h('div', { class: 'checks' },
      h('label', null, check('layoutAnimations', t.layoutAnimations), ' layout animations'),
      h('label', null, check('autoReload', l.autoReload !== false), ' reload changed layouts'),
      h('label', null, check('logPackets', l.logPackets), ' log packets'),
      h('label', null, check('preload', l.preload !== false), ' preload')));
  $('#settings-body').replaceChildren(body);
  $('#settings-actions').replaceChildren(h('button', { type: 'button', class: 'primary save-settings', onclick: () => saveSettings(card, f) }, 'Save changes'));
}

function settingsBody(card, f) {
  const c = card.config || {};
  const num = (input, fallback) => {
    const v = input.value.trim();
    return v === '' || !Number.isFinite(Number(v)) ? fallback : Number(v);
  };
  const layoutLines = (input) => input.value.split('\n').map((s) => s.trim()).filter(Boolean);
  const port = num(f.port, 0);
  const body = {
    name: f.name.value.trim() || c.name,
    format: f.format.value,
    transparent: f.transparent.checked,
    externalBeginFrame: f.externalBeginFrame.checked,
    audio: f.audio.checked,
    autoStart: f.autoStart.checked,
    lumora: {
      bindAddress: f.bindAddress.value.trim(),
      port: port || 6610,
      folder: f.folder.value.trim(),
      autoReload: f.autoReload.checked,
      preview: f.preview.value === 'on',
      snapshotWidth: Number(f.snapshotWidth.value),
      startLayouts: layoutLines(f.startLayouts),
      backgroundLayouts: layoutLines(f.backgroundLayouts),
      foregroundLayouts: layoutLines(f.foregroundLayouts),
      transitionMode: f.transitionMode.value,
      transition: {
        type: f.transitionType.value,
        duration: num(f.duration, 0),
        distance: num(f.distance, 0),
        layoutAnimations: f.layoutAnimations.checked,
        area: { x: num(f.areaX, 0), y: num(f.areaY, 0), width: num(f.areaWidth, 0), height: num(f.areaHeight, 0) },
      },
      logPackets: f.logPackets.checked,
      preload: f.preload.checked,
      frameAlarm: Math.max(0, num(f.frameAlarm, 0)),
    },
  };
  if (body.format === 'custom') {
    body.width = num(f.width, 1920);
    body.height = num(f.height, 1080);
    body.rateNum = num(f.rateNum, 50);
    body.rateDen = num(f.rateDen, 1);
  }
  return body;
}

async function saveSettings(card, f) {
  const doc = await run(() => api.patch(card.path, settingsBody(card, f)));
  if (!doc || !doc.config) return;
  $('#settings-dialog').close();
  card.update(doc, true);
  toast('Settings saved', true);
}
