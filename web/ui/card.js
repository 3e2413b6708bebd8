'use strict';
// The channel card: header, pictures, statistics, meters and the outputs'
// status. The Lumora and OGraf panels and the editors hang off it.

function plural(n, one, many) {
  return n + ' ' + (n === 1 ? one : many);
}

function uptimeText(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  const two = (n) => String(n).padStart(2, '0');
  if (s >= 3600) return Math.floor(s / 3600) + 'h' + two(Math.floor((s % 3600) / 60)) + 'm';
  return Math.floor(s / 60) + 'm' + two(s % 60) + 's';
}

function meterWidth(db) {
  return Math.min(100, Math.max(0, ((Number(db) + 60) / 60) * 100));
}

function meterText(db) {
  return Number(db) <= -99 ? '–∞' : Number(db).toFixed(1);
}

function durationText(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const two = (n) => String(n).padStart(2, '0');
  return two(Math.floor(s / 3600)) + ':' + two(Math.floor((s % 3600) / 60)) + ':' + two(s % 60);
}

// The width asked of the server: the frame's device pixels in 128-pixel steps.
function pictureWidth(cssWidth, ratio, formatWidth) {
  const device = cssWidth * (ratio || 1);
  const stepped = Math.ceil(device / 128) * 128;
  return Math.min(Math.max(stepped, 256), formatWidth || 1920);
}

const OUTPUT_KINDS = { ndi: 'NDI', decklink: 'SDI', window: 'Window', record: 'Recording', audio: 'Local audio' };

class ChannelCard {
  constructor(id) {
    this.id = id;
    this.path = '/api/channels/' + encodeURIComponent(id);
    this.config = null;
    this.status = null;
    this.configSig = null;
    this.outputsSig = null;
    this.running = false;
    this.visible = true;
    this.lastPreview = 0;
    this.fastUntil = 0;
    this.lastPvw = 0;
    this.pvwFastUntil = 0;
    this.holdUntil = 0;
    this.live = false;
    this.liveLoopRunning = false;
    this.liveUrl = null;
    this.previewBusy = false;
    this.pvwBusy = false;
    this.nativeProgram = false;
    this.nativePreview = false;
    this.maximized = null;
    this.format = null;
    this.layoutStates = [];
    this.previewShown = false;
    this.liveOffered = !inControlWindow;
    this.outputRows = new Map();
    this.build();
    this.lumora = new LumoraPanel(this);
    this.gfx = new OgrafPanel(this);
    this.root.querySelector('.card-panels').append(this.lumora.root, this.gfx.root);
    if (!inControlWindow && storageGet('livePreview:' + id) === '1') this.setLive(true);
    setInterval(() => this.tick(), 50);
    window.addEventListener('resize', () => this.placeMaximized());
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && this.maximized && !anyDialogOpen()) this.toggleMaximize(this.maximized);
    });
  }

  build() {
    this.nameEl = h('h2', { class: 'card-name' });
    this.pill = h('span', { class: 'pill stopped' }, 'stopped');
    this.formatTag = h('span', { class: 'tag format' });
    this.clockTag = h('span', { class: 'tag clock' });
    this.startButton = h('button', { type: 'button', class: 'start', onclick: () => this.startStop() });
    this.restartButton = h('button', {
      type: 'button', class: 'restart',
      onclick: () => this.act(() => api.post(this.path + '/restart', {}), 'Restarted'),
    }, icon('restart'), 'Restart');
    this.reloadButton = h('button', {
      type: 'button', class: 'reload-layouts', hidden: true,
      onclick: () => run(() => api.post(this.path + '/lumora/reload', {}), 'Layouts reloaded'),
    }, 'Reload layouts');
    this.resetButton = h('button', {
      type: 'button', class: 'reset', hidden: true,
      onclick: () => {
        if (!confirm('Reset the layouts? Every layout is unloaded (also those on air) and the start layouts are shown again.')) return;
        run(() => api.post(this.path + '/reload', { ignoreCache: true }), 'Layouts reset');
      },
    }, 'Reset');

    this.programScreen = h('div', { class: 'screen program' });
    this.previewScreen = h('div', { class: 'screen preview' });
    this.programFrame = this.pictureFrame(this.programScreen, 'PGM', 'Stopped');
    this.previewFrame = this.pictureFrame(this.previewScreen, 'PVW', 'No preview');
    this.previewFrame.hidden = true;
    this.resolution = h('span', { class: 'resolution mono' });
    this.liveButton = h('button', {
      type: 'button', class: 'live', hidden: inControlWindow,
      onclick: () => this.setLive(!this.live),
    }, '▶ Live');
    this.programFrame.querySelector('.frame-tools').prepend(this.liveButton, this.resolution);
    this.line = h('div', { class: 'card-line' });

    const stat = (label, cls) => h('div', { class: 'stat ' + cls }, h('span', { class: 'label' }, label), h('span', { class: 'value mono' }, '–'));
    this.stats = h('div', { class: 'stats' },
      stat('Output fps', 'output-fps'), stat('Layout fps', 'layout-fps'), stat('Convert ms', 'convert-ms'),
      stat('Skipped', 'skipped'), stat('Missed this minute', 'missed'), stat('Uptime', 'uptime'));
    const meter = (side) => h('div', { class: 'meter ' + side },
      h('span', { class: 'label' }, side === 'left' ? 'L' : 'R'),
      h('span', { class: 'bar' }, h('span', { class: 'fill' })), h('span', { class: 'db mono' }, '–∞'));
    this.meters = h('div', { class: 'meters' }, meter('left'), meter('right'), h('div', { class: 'audio-line note' }));

    this.outputList = h('div', { class: 'output-list' });
    this.outputAdds = h('div', { class: 'output-adds' });
    this.root = h('section', { class: 'card', dataset: { channel: this.id } },
      h('header', { class: 'card-head' }, this.nameEl, this.pill, this.formatTag, this.clockTag,
        h('span', { class: 'spacer' }), this.reloadButton, this.resetButton, this.startButton, this.restartButton),
      h('div', { class: 'pictures' }, this.programFrame, this.previewFrame),
      this.line,
      h('div', { class: 'card-row' }, this.stats, this.meters),
      h('div', { class: 'card-panels' }),
      h('section', { class: 'outputs' }, h('h3', null, 'Outputs'), this.outputAdds, this.outputList));
  }

  pictureFrame(screen, label, emptyText) {
    const frame = h('div', { class: 'frame' });
    screen.append(h('img', { class: 'pic', alt: '' }), h('span', { class: 'empty' }, emptyText));
    const max = h('button', { type: 'button', class: 'maximize', title: 'Maximize', onclick: () => this.toggleMaximize(frame) }, icon('maximize'));
    frame.append(screen, h('div', { class: 'frame-tools' }, h('span', { class: 'screen-label ' + label.toLowerCase() }, label),
      h('span', { class: 'spacer' }), max));
    return frame;
  }

  // --- update from a channel document ---

  update(doc, force) {
    if (!doc || !doc.config || !doc.status) return;
    this.config = doc.config;
    this.status = doc.status;
    const sig = JSON.stringify(doc.config);
    if (force || sig !== this.configSig) {
      this.configSig = sig;
      this.nameEl.textContent = doc.config.name || doc.config.id || this.id;
      if (force || !$('#settings-dialog').open) this.renderSettings();
      this.outputsSig = null;
    }
    this.drawStatus();
  }

  drawStatus() {
    const st = this.status;
    const wasRunning = this.running;
    this.running = !!st.running;
    this.format = st.format || null;
    const lum = st.lumora || null;
    this.layoutStates = (lum && lum.layouts) || [];
    const outputs = st.outputs || [];
    const warning = !!st.error || outputs.some((o) => o.state === 'error');
    const pill = this.running ? (warning ? 'warning' : 'live') : 'stopped';
    this.pill.className = 'pill ' + pill;
    this.pill.textContent = pill;
    this.formatTag.textContent = (this.format && this.format.label) || '';
    this.clockTag.textContent = this.running ? ((st.stats && st.stats.clock) === 'hardware' ? 'SDI clock' : 'system clock') : '';
    if (this.startButton.dataset.running !== String(this.running)) {
      this.startButton.dataset.running = String(this.running);
      this.startButton.replaceChildren(icon(this.running ? 'stop' : 'play'), this.running ? 'Stop' : 'Start');
    }
    this.resolution.textContent = this.format ? this.format.width + '×' + this.format.height : '';
    this.root.classList.toggle('running', this.running);
    this.drawLiveButton();
    this.reloadButton.hidden = !(lum && this.running);
    this.resetButton.hidden = !this.running;
    const showPreview = !!(lum && lum.preview);
    if (showPreview !== this.previewShown) {
      this.previewShown = showPreview;
      this.previewFrame.hidden = !showPreview;
      this.root.classList.toggle('with-preview', showPreview);
      reportMonitors();
    }
    if (wasRunning !== this.running) {
      reportMonitors();
      if (this.running && this.live) this.runLiveLoop();
    }
    this.drawLine(lum);
    this.drawStats();
    this.drawMeters();
    this.drawOutputs();
    this.lumora.update(st);
    this.gfx.update(st);
  }

  drawLine(lum) {
    const st = this.status;
    let text = '';
    let error = false;
    if (lum && this.running && 'port' in lum) {
      if (lum.error) {
        text = '⚠ ' + lum.error;
        error = true;
      } else if (lum.pageReady) {
        const onAir = (lum.layouts || []).filter((l) => l.state === 'Showing' || l.state === 'Shown').map((l) => l.name);
        const clients = (lum.clients || []).length;
        text = plural(clients, 'client', 'clients') + ' on port ' + lum.port + ' · ' +
          (onAir.length ? 'on air: ' + onAir.join(', ') : 'nothing on air');
      } else {
        text = 'Loading…';
      }
    } else if (st.error) {
      text = String(st.error);
      error = true;
    } else if (st.loading) {
      text = 'Loading…';
    }
    this.line.textContent = text;
    this.line.classList.toggle('error', error);
  }

  drawStats() {
    const st = this.status;
    const s = st.stats || {};
    const set = (cls, value) => { this.stats.querySelector('.' + cls + ' .value').textContent = this.running ? value : '–'; };
    const num = (v, digits) => (typeof v === 'number' ? v.toFixed(digits) : '–');
    set('output-fps', num(s.outputFps, 2));
    set('layout-fps', num(s.browserFps, 1));
    set('convert-ms', num(s.convertMs, 2));
    set('skipped', String(s.framesSkipped ?? 0));
    set('uptime', uptimeText(s.uptime));
    const timing = (st.lumora && st.lumora.timing) || {};
    const minutes = timing.minutes || [];
    const last = minutes[minutes.length - 1];
    const missed = last ? Number(last.missed) || 0 : 0;
    set('missed', String(missed));
    const alarm = this.config && this.config.lumora && typeof this.config.lumora.frameAlarm === 'number'
      ? this.config.lumora.frameAlarm : (typeof timing.alarm === 'number' ? timing.alarm : 3);
    const missedEl = this.stats.querySelector('.missed');
    missedEl.classList.toggle('alarm', this.running && alarm > 0 && missed >= alarm);
    missedEl.title = minutes.slice(-15).reverse().map((m) => {
      const t = new Date(m.t);
      const hm = String(t.getHours()).padStart(2, '0') + ':' + String(t.getMinutes()).padStart(2, '0');
      const onAir = Array.isArray(m.onAir) ? m.onAir.join(', ') : String(m.onAir ?? '');
      return hm + ' ' + String(m.missed ?? 0).padStart(4) + '  ' + onAir;
    }).join('\n');
  }

  drawMeters() {
    const audio = this.status.audio || {};
    const peaks = audio.peakDb || [-99, -99];
    ['left', 'right'].forEach((side, i) => {
      const db = this.running && typeof peaks[i] === 'number' ? peaks[i] : -99;
      const meter = this.meters.querySelector('.meter.' + side);
      const fill = meter.querySelector('.fill');
      fill.style.width = meterWidth(db) + '%';
      fill.classList.toggle('hot', db > -3);
      fill.classList.toggle('warm', db > -12 && db <= -3);
      meter.querySelector('.db').textContent = meterText(db);
    });
    const line = this.meters.querySelector('.audio-line');
    line.textContent = audio.enabled === false ? 'muted' : (this.running && typeof audio.bufferMs === 'number' ? 'buffer ' + audio.bufferMs + ' ms' : '');
  }

  // --- outputs ---

  drawOutputs() {
    const outputs = (this.config && this.config.outputs) || [];
    const sig = JSON.stringify(outputs);
    const editing = this.outputList.contains(document.activeElement) &&
      document.activeElement.matches('input, select, textarea');
    if (sig !== this.outputsSig && !editing) {
      this.outputsSig = sig;
      this.buildOutputRows(outputs);
    }
    const byId = new Map((this.status.outputs || []).map((o) => [o.id, o]));
    for (const [id, row] of this.outputRows) this.drawOutputStatus(row, byId.get(id));
  }

  // Replaced by the outputs editor when it is loaded.
  buildOutputRows(outputs) {
    if (typeof buildOutputsEditor === 'function') {
      buildOutputsEditor(this, outputs);
      return;
    }
    this.outputRows = new Map();
    this.outputList.replaceChildren();
    if (!outputs.length) {
      this.outputList.append(h('p', { class: 'note empty-outputs' }, 'No outputs yet. The layouts still show here: add NDI, SDI or a window above.'));
      return;
    }
    for (const o of outputs) {
      const row = this.outputRowShell(o);
      row.el.append(h('span', { class: 'output-name' }, String(o.name || o.id || '')));
      this.outputList.append(row.el);
    }
  }

  // The parts of a row the status refreshes; the editor adds its controls.
  outputRowShell(o) {
    const row = {
      output: o,
      el: h('div', { class: 'output-row', dataset: { id: String(o.id ?? ''), type: String(o.type ?? '') } }),
      statusLine: h('div', { class: 'output-status' }),
      tally: h('span', { class: 'tally' }, h('span', { class: 'light pgm', title: 'PGM' }), h('span', { class: 'light pvw', title: 'PVW' })),
      record: null,
      sig: '',
    };
    row.el.append(h('span', { class: 'kind' }, OUTPUT_KINDS[o.type] || String(o.type)));
    if (o.type === 'ndi' || o.type === 'decklink') row.el.append(row.tally);
    if (o.type === 'record') {
      row.record = h('button', { type: 'button', class: 'record', disabled: true, onclick: () => this.toggleRecording(row) }, '● Record');
      row.el.append(row.record);
    }
    this.outputRows.set(o.id, row);
    return row;
  }

  drawOutputStatus(row, os) {
    const sig = JSON.stringify(os || null) + (this.format ? this.format.label : '') + this.running;
    if (sig === row.sig) return;
    row.sig = sig;
    row.statusLine.replaceChildren(...outputStatusParts(row.output, os, this.frameRate(), this.running));
    if (row.el.querySelector('.output-status') !== row.statusLine) row.el.append(row.statusLine);
    const tally = (os && os.tally) || {};
    row.tally.querySelector('.pgm').classList.toggle('on', !!tally.program);
    row.tally.querySelector('.pvw').classList.toggle('on', !!tally.preview);
    if (row.record) {
      const recording = !!(os && os.recording);
      row.record.textContent = recording ? '■ Stop' : '● Record';
      row.record.classList.toggle('recording', recording);
      row.record.disabled = !(os && (os.state === 'running' || recording));
      row.recording = recording;
    }
  }

  frameRate() {
    const name = this.config && this.config.format;
    const f = (state.formats || []).find((x) => x.id === name);
    if (f && f.fps > 0) return f.fps;
    if (name === 'custom' && this.config.rateNum > 0 && this.config.rateDen > 0) return this.config.rateNum / this.config.rateDen;
    return 50;
  }

  toggleRecording(row) {
    const on = !row.recording;
    this.act(() => api.post(this.path + '/outputs/' + encodeURIComponent(row.output.id) + '/record', { on }),
      on ? 'Recording' : 'Recording stopped');
  }

  // Hooks for the editors; they come with the settings form and outputs editor.
  displaysChanged() {
    if (typeof buildOutputsEditor === 'function') {
      this.outputsSig = null;
      if (this.status) this.drawOutputs();
    }
  }

  renderSettings() {
    if (typeof renderSettingsForm === 'function') renderSettingsForm(this);
  }

  openSettings() {
    this.renderSettings();
    $('#settings-dialog').showModal();
  }

  // --- actions ---

  async act(fn, okMessage) {
    const doc = await run(fn, okMessage);
    if (doc && doc.config) this.update(doc, true);
    return doc;
  }

  startStop() {
    this.act(() => api.post(this.path + (this.running ? '/stop' : '/start'), {}));
  }

  // --- pictures ---

  canFetch() {
    return this.running && !document.hidden;
  }

  widthOf(frame) {
    const rect = frame.getBoundingClientRect();
    return pictureWidth(rect.width, window.devicePixelRatio, this.format && this.format.width);
  }

  tick() {
    if (!this.canFetch()) return;
    const now = Date.now();
    // Right after "pictures" the pages get a frame to draw first.
    if (now < this.holdUntil) return;
    if (!this.live && !this.nativeProgram && !this.previewBusy &&
        now - this.lastPreview >= (now < this.fastUntil ? 150 : 1000)) this.fetchProgram();
    if (this.previewShown && !this.nativePreview && !this.pvwBusy &&
        now - this.lastPvw >= (this.live || now < this.pvwFastUntil ? 200 : 1000)) this.fetchPreview();
  }

  fetchProgram() {
    if (!this.canFetch() || this.live || this.nativeProgram || this.previewBusy) return;
    this.previewBusy = true;
    this.lastPreview = Date.now();
    const url = this.path + '/preview.jpg?width=' + this.widthOf(this.programScreen) + '&bg=' + previewBg + '&t=' + this.lastPreview;
    this.loadPicture(this.programScreen, url, () => { this.previewBusy = false; });
  }

  fetchPreview() {
    if (!this.canFetch() || !this.previewShown || this.nativePreview || this.pvwBusy) return;
    this.pvwBusy = true;
    this.lastPvw = Date.now();
    const url = this.path + '/lumora/preview.jpg?width=' + this.widthOf(this.previewScreen) + '&bg=' + previewBg + '&t=' + this.lastPvw;
    this.loadPicture(this.previewScreen, url, () => { this.pvwBusy = false; });
  }

  // The new picture replaces the shown one only once it has loaded.
  loadPicture(screen, url, done) {
    const img = new Image();
    img.className = 'pic';
    img.alt = '';
    img.onload = () => {
      const old = screen.querySelector('img.pic');
      if (old) old.replaceWith(img); else screen.prepend(img);
      screen.classList.add('has-picture');
      done();
    };
    img.onerror = () => done();
    img.src = url;
  }

  picturesChanged() {
    const now = Date.now();
    this.fastUntil = now + 1500;
    this.pvwFastUntil = now + 1500;
    this.holdUntil = now + 60;
    setTimeout(() => {
      this.fetchProgram();
      this.fetchPreview();
    }, 60);
  }

  setNative(which, on) {
    const key = which === 'program' ? 'nativeProgram' : 'nativePreview';
    if (this[key] === on) return;
    this[key] = on;
    const screen = which === 'program' ? this.programScreen : this.previewScreen;
    screen.classList.toggle('native', on);
    if (!on) {
      if (which === 'program') this.fetchProgram(); else this.fetchPreview();
    }
  }

  nativeMonitorsEnded() {
    this.liveOffered = true;
    this.drawLiveButton();
  }

  drawLiveButton() {
    this.liveButton.hidden = !this.liveOffered || (inControlWindow && !this.running);
  }

  setLive(on) {
    this.live = on;
    if (!inControlWindow) storageSet('livePreview:' + this.id, on ? '1' : '0');
    this.liveButton.classList.toggle('on', on);
    if (!on) {
      this.liveButton.textContent = '▶ Live';
      this.fetchProgram();
    } else {
      this.runLiveLoop();
    }
  }

  async runLiveLoop() {
    if (this.liveLoopRunning) return;
    this.liveLoopRunning = true;
    const times = [];
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    try {
      while (this.live) {
        if (!this.canFetch() || this.nativeProgram) {
          await sleep(250);
          continue;
        }
        const started = Date.now();
        try {
          const url = this.path + '/preview.jpg?width=' + this.widthOf(this.programScreen) + '&bg=' + previewBg + '&t=' + started;
          const response = await fetch(url, { cache: 'no-store' });
          if (!response.ok) throw new Error(String(response.status));
          const blob = await response.blob();
          const objectUrl = URL.createObjectURL(blob);
          const img = new Image();
          img.className = 'pic';
          img.alt = '';
          img.src = objectUrl;
          try {
            await img.decode();
          } catch (e) {
            URL.revokeObjectURL(objectUrl);
            throw e;
          }
          if (!this.live) {
            URL.revokeObjectURL(objectUrl);
            break;
          }
          const old = this.programScreen.querySelector('img.pic');
          if (old) old.replaceWith(img); else this.programScreen.prepend(img);
          this.programScreen.classList.add('has-picture');
          if (this.liveUrl) URL.revokeObjectURL(this.liveUrl);
          this.liveUrl = objectUrl;
          const now = Date.now();
          times.push(now);
          while (times.length && times[0] <= now - 1000) times.shift();
          this.liveButton.textContent = '❚❚ ' + times.length + ' fps';
        } catch {
          await sleep(500);
          continue;
        }
        const spent = Date.now() - started;
        if (spent < 40) await sleep(40 - spent);
      }
    } finally {
      this.liveLoopRunning = false;
    }
  }

  toggleMaximize(frame) {
    if (this.maximized === frame) {
      frame.classList.remove('maximized');
      frame.style.top = '';
      this.maximized = null;
    } else {
      if (this.maximized) this.maximized.classList.remove('maximized');
      this.maximized = frame;
      frame.classList.add('maximized');
      this.placeMaximized();
    }
    const button = frame.querySelector('.maximize');
    button.replaceChildren(icon(this.maximized === frame ? 'restore' : 'maximize'));
    this.lastPreview = 0;
    this.lastPvw = 0;
    this.fetchProgram();
    this.fetchPreview();
    window.dispatchEvent(new Event('resize'));
  }

  placeMaximized() {
    if (this.maximized) this.maximized.style.top = $('#topbar').getBoundingClientRect().height + 'px';
  }
}

// The status line of one output, as nodes.
function outputStatusParts(output, os, fps, running) {
  if (!os) return [h('span', { class: 'dot' }), 'not running'];
  const parts = [h('span', { class: 'dot ' + String(os.state || '') }), String(os.state || '')];
  const framesOut = Number(os.framesOut) || 0;
  if (output.type === 'record') {
    if (os.recording) parts.push(' · recording');
    if (framesOut > 0) {
      parts.push(' · ' + durationText(framesOut / (fps || 50)));
      parts.push(' · ' + ((Number(os.bytes) || 0) / 1e9).toFixed(1) + ' GB');
      if (Number(os.framesDropped) > 0) parts.push(' · ' + os.framesDropped + ' frames repeated');
      if (os.file) parts.push(' · ' + String(os.file).split(/[\\/]/).pop());
    }
  } else if (running || framesOut > 0) {
    parts.push(output.type === 'audio' ? ' · playing' : ' · ' + framesOut + ' frames');
    if (Number(os.connections) > 0) parts.push(' · ' + plural(Number(os.connections), 'receiver', 'receivers'));
    if (os.buffered !== undefined && os.buffered !== null && Number(os.buffered) !== 0) parts.push(' · buffer ' + os.buffered);
    if (Number(os.framesLate) > 0) parts.push(' · late ' + os.framesLate);
    if (Number(os.framesDropped) > 0) parts.push(' · dropped ' + os.framesDropped);
  }
  if (os.message) parts.push(' · ', h('span', { class: 'error-text' }, String(os.message)));
  return parts;
}
