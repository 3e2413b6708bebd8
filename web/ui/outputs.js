'use strict';
// The card's outputs editor: one row per output, the add buttons, and the
// PATCHes of the whole "outputs" array, sent one after another.

const CODECS = [['prores', 'ProRes 4444 + transparency'], ['cineform', 'CineForm + transparency'], ['utvideo', 'Ut Video + transparency'],
  ['prores-noalpha', 'ProRes 4444'], ['h264', 'H.264 (.mp4)'], ['mpeg2', 'MPEG-2 (.ts)']];
const SEGMENTS = [[5, 'New file every 5 minutes'], [10, 'New file every 10 minutes'], [30, 'New file every 30 minutes'],
  [60, 'New file every 60 minutes'], [0, 'One file']];
const FLICKER = [[0, 'No flicker filter'], [0.125, 'Flicker filter: light'], [0.25, 'Flicker filter: strong']];

// Each change is built from the settings as they are when its turn comes, so a
// quick second edit does not send an array that undoes the first.
function queueOutputsChange(card, build) {
  card.outputsQueue = (card.outputsQueue || Promise.resolve()).then(async () => {
    const current = (card.config && card.config.outputs) || [];
    const next = build(current.map((o) => ({ ...o })));
    if (!next) return;
    const doc = await card.act(() => api.patch(card.path, { outputs: next }));
    if (!doc && card.status) {
      // Refused: the rows show the stored settings again.
      card.outputsSig = null;
      card.drawOutputs();
    }
  });
  return card.outputsQueue;
}

function sameOutput(a, b, indexA, indexB) {
  return a.id !== undefined && a.id !== null && a.id !== '' ? a.id === b.id : indexA === indexB;
}

function changeOutput(card, output, index, change) {
  return queueOutputsChange(card, (list) => {
    const at = list.findIndex((o, i) => sameOutput(output, o, index, i));
    if (at < 0) return null;
    list[at] = { ...list[at], ...change };
    return list;
  });
}

function removeOutput(card, output, index) {
  return queueOutputsChange(card, (list) => {
    const at = list.findIndex((o, i) => sameOutput(output, o, index, i));
    if (at < 0) return null;
    list.splice(at, 1);
    return list;
  });
}

function addOutput(card, make, okMessage) {
  return queueOutputsChange(card, (list) => {
    const o = make(list);
    if (!o) return null;
    list.push(o);
    if (okMessage) setTimeout(() => toast(okMessage, true), 0);
    return list;
  });
}

// The interlaced mode of the channel's format, if "/api/formats" has one.
function interlacedCounterpart(config) {
  const formats = state.formats || [];
  let width, height, rate;
  if (config.format === 'custom') {
    width = config.width;
    height = config.height;
    rate = config.rateDen > 0 ? config.rateNum / config.rateDen : 0;
  } else {
    const f = formats.find((x) => x.id === config.format);
    if (!f || f.interlaced) return null;
    width = f.width;
    height = f.height;
    rate = f.fps;
  }
  return formats.find((x) => x.interlaced && x.width === width && x.height === height && Math.abs(x.fps * 2 - rate) <= 0.01) || null;
}

function selectOf(options, value, onchange, attrs) {
  const select = h('select', Object.assign({ onchange: () => onchange(select.value) }, attrs || {}),
    options.map(([v, label, disabled]) => h('option', { value: String(v), disabled: !!disabled }, label)));
  select.value = String(value);
  return select;
}

function checkOf(label, checked, onchange, cls) {
  const box = h('input', { type: 'checkbox', checked: !!checked, onchange: () => onchange(box.checked) });
  return h('label', { class: 'check ' + (cls || '') }, box, ' ' + label);
}

function textOf(value, onchange, attrs) {
  const input = h('input', Object.assign({ type: 'text', value: value ?? '', onchange: () => onchange(input.value) }, attrs || {}));
  return input;
}

function numberOf(value, onchange, attrs) {
  const input = h('input', Object.assign({ type: 'number', value: value ?? '', onchange: () => onchange(input.value) }, attrs || {}));
  return input;
}

function buildOutputsEditor(card, outputs) {
  if (!card.outputAdds.childElementCount) card.outputAdds.append(...addButtons(card));
  card.outputRows = new Map();
  card.outputList.replaceChildren();
  if (!outputs.length) {
    card.outputList.append(h('p', { class: 'note empty-outputs' }, 'No outputs yet. The layouts still show here: add NDI, SDI or a window above.'));
    return;
  }
  const interlaced = interlacedCounterpart(card.config || {});
  outputs.forEach((o, index) => {
    const row = card.outputRowShell(o);
    const set = (change) => changeOutput(card, o, index, change);
    const controls = outputControls(card, o, set, interlaced);
    row.el.prepend(h('label', { class: 'switch', title: 'on' }, h('input', {
      type: 'checkbox', class: 'enabled', checked: o.enabled !== false, onchange: (e) => set({ enabled: e.target.checked }),
    }), ' on'));
    row.el.append(...controls, h('button', { type: 'button', class: 'remove', title: 'Remove', onclick: () => removeOutput(card, o, index) }, '✕'));
    card.outputList.append(row.el);
  });
}

function pictureSelect(o, set) {
  return h('label', null, 'Picture ', selectOf([['program', 'On air'], ['preview', 'Preview']], o.picture || 'program', (v) => set({ picture: v }), { class: 'picture' }));
}

function interlaceControls(o, set, interlaced) {
  if (!interlaced) return [];
  const parts = [checkOf('interlaced', o.interlaced, (v) => set({ interlaced: v }), 'interlaced')];
  if (o.interlaced) {
    const value = typeof o.flickerFilter === 'number' ? o.flickerFilter : 0.125;
    parts.push(selectOf(FLICKER, value, (v) => set({ flickerFilter: Number(v) }), { class: 'flicker' }));
  }
  return parts;
}

function outputControls(card, o, set, interlaced) {
  const devices = state.devices || {};
  switch (o.type) {
    case 'ndi':
      return [
        h('label', null, 'Source name ', textOf(o.name, (v) => set({ name: v }), { class: 'name' })),
        pictureSelect(o, set),
        checkOf('alpha (fill and key)', o.alpha, (v) => set({ alpha: v }), 'alpha'),
        ...interlaceControls(o, set, interlaced),
      ];
    case 'window': {
      const displays = state.displays || [];
      const match = displays.find((d) => d.x === o.x && d.y === o.y && d.width === o.width && d.height === o.height);
      const options = displays.map((d, i) => [String(i), String(d.name || d.id || 'Monitor ' + (i + 1)) + ' (' + d.width + '×' + d.height + ')']);
      options.push(['custom', 'Custom position']);
      const whole = (v) => Math.round(Number(v) || 0);
      return [
        selectOf(options, match ? String(displays.indexOf(match)) : 'custom', (v) => {
          const d = displays[Number(v)];
          if (d) set({ x: d.x, y: d.y, width: d.width, height: d.height });
        }, { class: 'monitor' }),
        pictureSelect(o, set),
        ...['x', 'y', 'width', 'height'].map((k) => h('label', null, k + ' ', numberOf(o[k] ?? 0, (v) => set({ [k]: whole(v) }), { class: 'pos-' + k, step: 1 }))),
        checkOf('on top', o.topmost !== false, (v) => set({ topmost: v }), 'topmost'),
        checkOf('hide cursor', o.hideCursor !== false, (v) => set({ hideCursor: v }), 'hide-cursor'),
        checkOf('movable', o.movable, (v) => set({ movable: v }), 'movable'),
        h('label', null, 'background ', h('input', {
          type: 'color', class: 'background', value: /^#[0-9a-fA-F]{6}$/.test(o.background || '') ? o.background : '#000000',
          onchange: (e) => set({ background: e.target.value }),
        })),
      ];
    }
    case 'record': {
      const folder = textOf(o.folder, (v) => set({ folder: v }), { class: 'folder', placeholder: devices.recordFolder || '' });
      return [
        pictureSelect(o, set),
        selectOf(CODECS, o.codec || 'prores', (v) => set({ codec: v }), { class: 'codec' }),
        selectOf(SEGMENTS, typeof o.segmentMinutes === 'number' ? o.segmentMinutes : 10, (v) => set({ segmentMinutes: Number(v) }), { class: 'segment' }),
        checkOf('audio', o.audio, (v) => set({ audio: v }), 'audio'),
        textOf(o.name, (v) => set({ name: v }), { class: 'name', placeholder: 'Recording' }),
        h('span', { class: 'field-row' }, folder, browseButton(folder, 'The recording folder')),
      ];
    }
    case 'audio': {
      const list = devices.audioOutputs || [];
      const options = [['', 'System default']].concat(list.map((d) => [String(d.id), String(d.name) + (d.default ? ' (default)' : '')]));
      if (o.device && !list.some((d) => String(d.id) === String(o.device))) options.push([String(o.device), 'Unavailable device']);
      const volume = h('input', {
        type: 'range', class: 'volume', min: 0, max: 100, step: 1,
        value: String(Math.round((typeof o.volume === 'number' ? o.volume : 1) * 100)),
        onchange: () => set({ volume: Number(volume.value) / 100 }),
      });
      return [selectOf(options, o.device || '', (v) => set({ device: v }), { class: 'device' }), h('label', null, 'volume ', volume)];
    }
    case 'decklink':
      return decklinkControls(card, o, set, interlaced);
    default:
      return [h('span', { class: 'note' }, String(o.type))];
  }
}

function decklinkControls(card, o, set, interlaced) {
  const list = (state.devices && state.devices.decklink) || [];
  const current = o.persistentId ? list.find((d) => d.persistentId === o.persistentId) : list.find((d) => d.index === o.device);
  const options = list.map((d) => [String(d.index), (d.index + 1) + ': ' + d.name + (d.canOutput ? '' : ' — ' + (d.status || '')), !d.canOutput]);
  if (!current) options.unshift(['missing', 'Device ' + ((Number(o.device) || 0) + 1) + ' (not found)']);
  const device = selectOf(options, current ? String(current.index) : 'missing', (v) => {
    const d = list.find((x) => String(x.index) === v);
    if (d) set({ device: d.index, persistentId: d.persistentId });
  }, { class: 'device' });
  const keying = selectOf([['none', 'Fill only'], ['internal', 'Internal key', current && !current.internalKeying],
    ['external', 'External key (fill+key)', current && !current.externalKeying]], o.keying || 'none', (v) => set({ keying: v }), { class: 'keying' });
  const parts = [device, pictureSelect(o, set), keying, ...interlaceControls(o, set, interlaced)];
  if (!(interlaced && o.interlaced)) {
    parts.push(selectOf([['A', 'Level A'], ['B', 'Level B']], o.sdiLevel || 'A', (v) => set({ sdiLevel: v }), { class: 'sdi-level' }));
  }
  parts.push(checkOf('audio', o.audio !== false, (v) => set({ audio: v }), 'audio'));
  return parts;
}

function addButtons(card) {
  const button = (label, cls, onclick) => h('button', { type: 'button', class: 'add ' + cls, onclick }, label);
  return [
    button('+ NDI', 'add-ndi', () => addOutput(card, (list) => {
      const names = new Set(list.filter((o) => o.type === 'ndi').map((o) => o.name));
      let name = 'Lumora Native';
      for (let n = 2; names.has(name); n++) name = 'Lumora Native ' + n;
      return { type: 'ndi', name, alpha: true };
    })),
    button('+ SDI', 'add-sdi', async () => {
      await loadDevices();
      const devices = state.devices || {};
      const list = devices.decklink || [];
      const usable = list.filter((d) => d.canOutput);
      if (!usable.length) {
        toast(devices.decklinkError || (list.length
          ? 'No DeckLink device can output: ' + list.map((d) => d.name + ': ' + d.status).join('; ')
          : 'No DeckLink devices found (driver installed, but no cards detected)'), false);
        return;
      }
      addOutput(card, (outputs) => {
        const used = new Set(outputs.filter((o) => o.type === 'decklink').map((o) => o.device));
        const d = usable.find((x) => !used.has(x.index)) || usable[0];
        return { type: 'decklink', device: d.index, persistentId: d.persistentId, keying: 'none' };
      });
    }),
    button('+ Window', 'add-window', async () => {
      await loadDisplays();
      const displays = state.displays || [];
      const other = displays.find((d) => !d.primary);
      if (other && displays.length > 1) {
        addOutput(card, () => ({ type: 'window', x: other.x, y: other.y, width: other.width, height: other.height,
          topmost: true, hideCursor: true, background: '#000000' }));
      } else {
        addOutput(card, () => ({ type: 'window', x: 100, y: 100, width: 960, height: 540, topmost: false, hideCursor: false,
          background: '#000000' }), 'One monitor only: the window starts small; set its position and size on the output');
      }
    }),
    button('+ Recording', 'add-record', () => addOutput(card, () => ({ type: 'record', name: 'Lumora', codec: 'prores', segmentMinutes: 10, audio: true }))),
    button('+ Local audio', 'add-audio', () => {
      const has = (list) => list.some((o) => o.type === 'audio');
      if (has((card.config && card.config.outputs) || [])) {
        toast('The layouts already play on a local sound device', false);
        return;
      }
      addOutput(card, (list) => (has(list) ? null : { type: 'audio', device: '', volume: 1 }));
    }),
  ];
}
