'use strict';
// The card's Lumora server panel (server line, clients, layers, log) and the
// layout inspector dialog.

const LAYOUT_TAGS = { Loaded: 'PREVIEW', Showing: 'IN', Shown: 'ON AIR', Hiding: 'OUT' };
const PROBLEM_MARKS = { error: '✖', warning: '▲', warn: '▲', info: 'ℹ' };

function packet(name, members) {
  return Object.assign({ $type: 'Tessel.Packets.' + name + ', Tessel.Packets' }, members || {});
}

function sinceText(ms) {
  const s = Math.max(0, Math.floor((Date.now() - Number(ms)) / 1000));
  if (s < 60) return s + ' s';
  if (s < 3600) return Math.floor(s / 60) + ' min';
  return Math.floor(s / 3600) + ' h ' + Math.floor((s % 3600) / 60) + ' min';
}

class LumoraPanel {
  constructor(card) {
    this.card = card;
    this.layoutsSig = null;
    this.clientsSig = null;
    this.logAfter = 0;
    this.logTimer = null;
    this.server = h('div', { class: 'server-line' });
    this.clients = h('div', { class: 'clients' });
    this.layersCount = h('span', { class: 'note layers-count' });
    this.layers = h('div', { class: 'layers' });
    this.logList = h('div', { class: 'lumora-log mono' });
    const channelPath = card.path;
    this.log = h('details', { class: 'lumora-log-part', ontoggle: () => this.logToggled() },
      h('summary', null, 'Lumora log'),
      h('div', { class: 'log-tools' },
        h('a', { class: 'button', href: channelPath + '/lumora/log.txt', download: 'lumora-' + card.id + '.log' }, icon('save'), 'Save'),
        h('button', { type: 'button', class: 'log-clear', onclick: () => this.clearLog() }, icon('delete'), 'Clear')),
      this.logList);
    this.root = h('section', { class: 'lumora-panel', hidden: true },
      h('h3', null, 'Lumora server'), this.server, this.clients,
      h('div', { class: 'layers-head' }, h('h3', null, 'Layers'), this.layersCount, h('span', { class: 'spacer' }),
        h('button', {
          type: 'button', class: 'clear-air',
          onclick: () => this.send(packet('UnloadAllLayoutsPacket')),
        }, 'Clear on air')),
      this.layers, this.log);
    this.inspector = new LayoutInspector(card);
  }

  update(st) {
    const lum = st.lumora;
    this.root.hidden = !lum;
    if (!lum) return;
    const running = this.card.running;
    const where = (lum.bindAddress === '0.0.0.0' ? 'all interfaces' : String(lum.bindAddress ?? '')) + ', TCP port ' + lum.port;
    let text;
    if (!running) text = 'Stopped · clients connect on ' + where;
    else if (lum.error) text = String(lum.error);
    else {
      text = 'Listening on ' + where;
      if (!lum.pageReady) text += ' · page loading…';
      if (lum.preview && !lum.previewReady) text += ' · preview loading…';
    }
    this.server.textContent = text;
    this.server.classList.toggle('error', !!(running && lum.error));
    this.drawClients(lum.clients || []);
    this.drawLayers(lum.layouts || []);
  }

  drawClients(clients) {
    const sig = JSON.stringify(clients) + Math.floor(Date.now() / 1000);
    if (sig === this.clientsSig) return;
    this.clientsSig = sig;
    if (!clients.length) {
      this.clients.replaceChildren(h('span', { class: 'note' }, 'No clients connected'));
      return;
    }
    this.clients.replaceChildren(...clients.map((c) => h('div', {
      class: 'client', title: 'Client ' + c.id + ': ' + c.packets + ' packet(s)',
    }, h('span', { class: 'mono' }, String(c.remote ?? '')), ' · ', sinceText(c.connected), ' · ', Number(c.packets) + ' packets')));
  }

  drawLayers(layouts) {
    const sig = JSON.stringify(layouts) + this.card.running;
    if (sig === this.layoutsSig) return;
    this.layoutsSig = sig;
    const onAir = layouts.filter((l) => l.state === 'Showing' || l.state === 'Shown').length;
    const inPreview = layouts.filter((l) => l.state === 'Loaded').length;
    this.layersCount.textContent = onAir + ' on air · ' + inPreview + ' in preview';
    const fg = layouts.filter((l) => l.foreground);
    const bg = layouts.filter((l) => l.background && !l.foreground);
    const main = layouts.filter((l) => !l.foreground && !l.background);
    const mainSorted = main.filter((l) => l.state !== 'Loaded').concat(main.filter((l) => l.state === 'Loaded'));
    const group = (title, list) => h('div', { class: 'layer-group' }, h('h4', null, title),
      list.length ? list.map((l) => this.layoutRow(l)) : h('div', { class: 'note' }, 'empty'));
    this.layers.replaceChildren(group('Foreground', fg), group('Main', mainSorted), group('Background', bg));
  }

  layoutRow(l) {
    const stopped = !this.card.running;
    let tag = LAYOUT_TAGS[l.state] || String(l.state ?? '');
    if (l.state === 'Shown' && l.background) tag = 'BG';
    if (l.state === 'Shown' && l.foreground) tag = 'FG';
    const problems = (l.problems || []).filter((p) => p.level !== 'info');
    const anyError = problems.some((p) => p.level === 'error');
    return h('div', { class: 'layout-row', dataset: { name: String(l.name ?? '') } },
      h('span', { class: 'state-tag ' + String(l.state ?? '').toLowerCase() }, tag),
      h('span', { class: 'layout-name' }, String(l.name ?? '')),
      h('span', { class: 'layout-file note mono' }, String(l.filename ?? '')),
      problems.length ? h('span', {
        class: 'problems ' + (anyError ? 'error' : 'warning'),
        title: (l.problems || []).map((p) => (PROBLEM_MARKS[p.level] || 'ℹ') + ' ' + p.text).join('\n'),
      }, '⚠ ' + problems.length) : null,
      h('span', { class: 'spacer' }),
      l.state === 'Loaded' ? h('button', {
        type: 'button', class: 'take', disabled: stopped,
        onclick: () => this.send(packet('ShowLayoutPacket', { LayoutName: l.name, ShouldBeOnlyLayout: true })),
      }, 'Take') : null,
      h('button', {
        type: 'button', class: 'out', disabled: stopped || l.state === 'Hiding',
        onclick: () => this.send(packet('UnloadLayoutPacket', { LayoutName: l.name })),
      }, 'Out'),
      h('button', { type: 'button', class: 'inspect', disabled: stopped, onclick: () => this.inspector.open(l.name) }, 'Inspect'));
  }

  send(body) {
    run(() => api.post(this.card.path + '/lumora/packet', body));
  }

  // --- Lumora log ---

  logToggled() {
    clearInterval(this.logTimer);
    this.logTimer = null;
    if (this.log.open) {
      this.fetchLog();
      this.logTimer = setInterval(() => { if (!document.hidden) this.fetchLog(); }, 1500);
    }
  }

  async fetchLog() {
    if (this.logBusy) return;
    this.logBusy = true;
    const after = this.logAfter;
    try {
      const entries = await api.get(this.card.path + '/lumora/log?after=' + after);
      // A Clear while this was out started the list afresh.
      if (after !== this.logAfter || !Array.isArray(entries) || !entries.length) return;
      const list = this.logList;
      const atEnd = list.scrollHeight - list.scrollTop - list.clientHeight <= 20;
      for (const e of entries) {
        if (!(Number(e.seq) > this.logAfter)) continue;
        list.append(h('div', { class: 'entry ' + String(e.level ?? '') },
          h('span', { class: 'time' }, timeText(e.time)), ' ', String(e.message ?? '')));
        this.logAfter = Number(e.seq);
      }
      while (list.childElementCount > 1000) list.firstElementChild.remove();
      if (atEnd) list.scrollTop = list.scrollHeight;
    } catch {
      /* the next round tries again */
    } finally {
      this.logBusy = false;
    }
  }

  async clearLog() {
    const done = await run(async () => { await api.del(this.card.path + '/lumora/log'); return true; });
    if (!done) return;
    this.logList.replaceChildren();
  }
}

class LayoutInspector {
  constructor(card) {
    this.card = card;
    this.name = null;
    this.timer = null;
    this.dialog = $('#inspect-dialog');
    this.body = $('#inspect-body');
    this.closed = new Set(['Methods called', 'Globals']);
    this.dialog.addEventListener('close', () => this.stop());
    $('#inspect-refresh').addEventListener('click', () => this.fetch());
    $('#inspect-live').addEventListener('change', () => this.schedule());
  }

  open(name) {
    this.name = name;
    $('#inspect-title').textContent = name;
    this.body.replaceChildren(h('p', { class: 'note' }, 'Loading…'));
    if (!this.dialog.open) this.dialog.showModal();
    this.fetch();
    this.schedule();
  }

  schedule() {
    clearInterval(this.timer);
    this.timer = null;
    if (this.dialog.open && $('#inspect-live').checked) {
      this.timer = setInterval(() => { if (!document.hidden) this.fetch(); }, 1000);
    }
  }

  stop() {
    clearInterval(this.timer);
    this.timer = null;
    this.name = null;
  }

  async fetch() {
    const name = this.name;
    if (name === null) return;
    let answer;
    try {
      answer = await api.get(this.card.path + '/lumora/inspect?layout=' + encodeURIComponent(name));
    } catch (e) {
      if (name === this.name) this.show([h('p', { class: 'error-text' }, e.message)]);
      return;
    }
    if (name !== this.name) return;
    const layout = answer && Array.isArray(answer.layouts) ? answer.layouts[0] : null;
    if (!layout) {
      this.show([h('p', { class: 'note missing' }, name + ' is not loaded (any more).')]);
      return;
    }
    this.show(this.render(layout, answer.globals));
  }

  // Keeps the scroll position and which sections are open.
  show(nodes) {
    for (const d of this.body.querySelectorAll('details[data-section]')) {
      if (d.open) this.closed.delete(d.dataset.section); else this.closed.add(d.dataset.section);
    }
    const scroll = this.body.scrollTop;
    this.body.replaceChildren(...nodes);
    this.body.scrollTop = scroll;
  }

  section(title, content) {
    return h('details', { dataset: { section: title }, open: !this.closed.has(title) }, h('summary', null, title), content);
  }

  render(l, globals) {
    const json = (v) => (v === undefined ? '' : JSON.stringify(v));
    const table = (heads, rows) => h('table', { class: 'grid' },
      h('thead', null, h('tr', null, heads.map((t) => h('th', null, t)))),
      h('tbody', null, rows.map((cells) => h('tr', null, cells.map((c) => h('td', null, c))))));
    const at = (ms) => (ms ? timeText(ms) : '');
    const facts = h('div', { class: 'form-grid facts' },
      h('label', null, 'File'), h('span', { class: 'mono' }, String(l.file ?? '')),
      h('label', null, 'State'), h('span', null, String(l.state ?? '')),
      h('label', null, 'Layer'), h('span', null, String(l.layer ?? '')),
      h('label', null, 'Elements finished'), h('span', null, String(l.finished ?? '')),
      h('label', null, 'Instance'), h('span', { class: 'mono' }, String(l.instanceId ?? '')));
    const props = Array.isArray(l.properties) ? l.properties : Object.values(l.properties || {});
    const calls = (l.calls || []).slice().reverse();
    const elements = l.elements || [];
    const elementContent = (e) => {
      if (e.error) return String(e.error);
      if (e.element && String(e.element).toLowerCase() === 'lu-items') {
        let text = (e.items ?? 0) + ' items · page ' + (e.page ?? 0) + ' of ' + (e.pages ?? 0) + ' · ' + (e.rows ?? 0) + ' rows';
        if (!e.items) text += e.binding ? ' · empty: nothing at ' + e.binding : ' · empty: no items bound';
        if (e.template === false) text += ' · no template';
        return text;
      }
      if (e.src) return String(e.src);
      if (e.binding) return String(e.binding) + (e.text !== undefined ? ' = ' + e.text : '');
      return e.text !== undefined ? String(e.text) : '';
    };
    return [
      facts,
      this.section('Data context', l.dataContext === null || l.dataContext === undefined
        ? h('p', { class: 'note' }, 'None: no client sent data for this layout (SetDataContextPropertyPacket).')
        : h('pre', { class: 'mono' }, JSON.stringify(l.dataContext, null, 2))),
      this.section('Set by clients', props.length
        ? table(['Element', 'Property', 'Value', 'At'], props.map((p) => [String(p.element ?? ''), String(p.property ?? ''), json(p.value), at(p.at)]))
        : h('p', { class: 'note' }, 'Nothing set (SetPropertyPacket).')),
      this.section('Methods called', calls.length
        ? table(['Element', 'Method', 'Values', 'At'], calls.map((c) => [String(c.element ?? ''), String(c.method ?? ''), json(c.values), at(c.at)]))
        : h('p', { class: 'note' }, 'No methods called (CallMethodPacket).')),
      this.section('Elements', table(['Name', 'Element', 'Visible', 'Content'],
        elements.map((e) => [String(e.name ?? ''), String(e.element ?? ''), e.visible ? 'yes' : 'no', elementContent(e)]))),
      this.section('Globals', h('pre', { class: 'mono' }, JSON.stringify(globals ?? {}, null, 2))),
    ];
  }
}
