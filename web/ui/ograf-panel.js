'use strict';
// The card's OGraf graphics panel: the loaded instances with their actions and
// the load form, whose fields come from the graphic's schema.

// One field per schema property: a reader gives its value, or throws for bad JSON.
function ografField(name, schema, value) {
  const prop = schema || {};
  const initial = value !== undefined ? value : prop.default;
  let input;
  let read;
  if (Array.isArray(prop.enum)) {
    input = h('select', { name }, prop.enum.map((v) => h('option', { value: JSON.stringify(v) }, typeof v === 'string' ? v : JSON.stringify(v))));
    if (initial !== undefined) input.value = JSON.stringify(initial);
    read = () => JSON.parse(input.value);
  } else if (prop.type === 'boolean') {
    input = h('input', { type: 'checkbox', name, checked: !!initial });
    read = () => input.checked;
  } else if (prop.type === 'number' || prop.type === 'integer') {
    input = h('input', { type: 'number', name, step: prop.type === 'integer' ? 1 : 'any', value: initial === undefined ? '' : String(initial) });
    read = () => (input.value === '' ? undefined : Number(input.value));
  } else if (prop.type === 'string' || prop.type === undefined) {
    input = h('input', { type: 'text', name, value: initial === undefined ? '' : String(initial) });
    read = () => input.value;
  } else {
    input = h('textarea', { name, rows: 3, class: 'mono' }, initial === undefined ? '' : JSON.stringify(initial, null, 2));
    read = () => (input.value.trim() === '' ? undefined : JSON.parse(input.value));
  }
  return { name, label: h('label', null, String(prop.title || name)), input, read };
}

class OgrafPanel {
  constructor(card) {
    this.card = card;
    this.sig = null;
    this.list = [];
    this.manifests = new Map();
    this.data = new Map();
    this.editing = null;
    this.loading = false;
    this.fields = [];
    this.raw = null;
    this.instancesEl = h('div', { class: 'gfx-instances' });
    this.select = h('select', { class: 'gfx-graphic', onfocus: () => this.loadList(), onchange: () => this.graphicChosen() },
      h('option', { value: '' }, 'Choose a graphic…'));
    this.layer = h('input', { type: 'number', class: 'gfx-layer', min: 0, max: 9999, value: '10' });
    this.thumb = h('img', { class: 'gfx-thumb', alt: '', hidden: true });
    this.fieldsEl = h('div', { class: 'form-grid gfx-fields' });
    this.hint = h('p', { class: 'note gfx-empty', hidden: true },
      'Put OGraf graphics (*.ograf.json with their files) into the graphics folder: ⋯ → OGraf graphics… shows where it is.');
    this.loadButton = h('button', { type: 'button', class: 'gfx-load', onclick: () => this.load(false) }, 'Load');
    this.playButton = h('button', { type: 'button', class: 'gfx-load-play primary', onclick: () => this.load(true) }, 'Load & play');
    this.updateButton = h('button', { type: 'button', class: 'gfx-update', hidden: true, onclick: () => this.sendUpdate() }, 'Update');
    this.doneButton = h('button', { type: 'button', class: 'gfx-done', hidden: true, onclick: () => this.stopEditing() }, 'Done');
    this.root = h('section', { class: 'ograf-panel', hidden: true },
      h('div', { class: 'layers-head' }, h('h3', null, 'OGraf graphics'), h('span', { class: 'spacer' }),
        h('button', { type: 'button', class: 'gfx-clear-all', onclick: () => this.clear(null) }, 'Clear all'),
        h('button', { type: 'button', class: 'gfx-reload', onclick: () => this.loadList() }, 'Reload list')),
      this.instancesEl,
      h('div', { class: 'gfx-form' },
        h('div', { class: 'form-grid' }, h('label', null, 'Graphic'), this.select, h('label', null, 'Layer'), this.layer),
        this.thumb, this.fieldsEl, this.hint,
        h('div', { class: 'gfx-buttons' }, this.loadButton, this.playButton, this.updateButton, this.doneButton)));
    this.renderFields(null, undefined);
    this.drawButtons();
  }

  get base() {
    return '/ograf/v1/renderers/' + encodeURIComponent(this.card.id) + '/target/graphicInstance';
  }

  update(st) {
    const g = st.graphics;
    this.root.hidden = !g;
    if (!g) return;
    const sig = JSON.stringify(g.instances || []) + this.card.running + this.manifests.size;
    if (sig !== this.sig) {
      this.sig = sig;
      this.drawInstances(g.instances || []);
    }
    this.drawButtons();
  }

  drawInstances(instances) {
    if (!instances.length) {
      this.instancesEl.replaceChildren(h('p', { class: 'note' }, this.card.running ? 'No graphics loaded' : 'The channel is stopped'));
      return;
    }
    // Highest layer first; on one layer the one loaded last first.
    const sorted = instances.map((x, i) => [x, i]).sort((a, b) => (b[0].layer - a[0].layer) || (b[1] - a[1])).map((x) => x[0]);
    this.instancesEl.replaceChildren(...sorted.map((inst) => this.instanceRow(inst)));
    for (const inst of instances) this.manifest(inst.graphicId);
  }

  instanceRow(inst) {
    const m = this.manifests.get(inst.graphicId);
    const steps = m && typeof m.stepCount === 'number' ? m.stepCount : 1;
    let label;
    if (!inst.loaded) label = 'loading…';
    else {
      const step = 'step ' + ((Number(inst.currentStep) || 0) + 1);
      label = steps > 1 ? step + ' / ' + steps : (steps < 0 ? step : '');
    }
    const action = (path, params) => this.action(path, inst, params);
    const custom = (m && Array.isArray(m.customActions) ? m.customActions : []).map((a) => h('button', {
      type: 'button', class: 'gfx-custom',
      onclick: () => action('/customActions/' + encodeURIComponent(a.id), { payload: {} }),
    }, String(a.name || a.id)));
    return h('div', { class: 'gfx-row', dataset: { instance: String(inst.graphicInstanceId ?? '') } },
      h('span', { class: 'state-tag', title: inst.slot !== undefined && inst.slot !== null ? 'AMCP layer ' + inst.slot : null }, 'L' + inst.layer),
      h('span', { class: 'gfx-name' }, String((m && m.name) || inst.graphicId || '')), ' ', h('span', { class: 'note' }, label),
      h('span', { class: 'spacer' }),
      h('button', { type: 'button', onclick: () => action('/playAction', { goto: 0 }) }, 'Play'),
      steps !== 1 ? h('button', { type: 'button', onclick: () => action('/playAction', { delta: 1 }) }, 'Next') : null,
      h('button', { type: 'button', onclick: () => action('/stopAction', {}) }, 'Stop'),
      custom,
      h('button', { type: 'button', onclick: () => this.edit(inst) }, 'Data'),
      h('button', { type: 'button', title: 'Clear', onclick: () => this.clear(inst.graphicInstanceId) }, '×'));
  }

  async manifest(id) {
    if (!id || this.manifests.has(id)) return this.manifests.get(id);
    try {
      const m = await api.get('/ograf/v1/graphics/' + encodeURIComponent(id));
      const manifest = (m && m.graphic) || m || {};
      this.manifests.set(id, manifest);
      this.sig = null;
      return manifest;
    } catch {
      return null;
    }
  }

  async loadList() {
    try {
      const answer = await api.get('/ograf/v1/graphics');
      this.list = (answer && answer.graphics) || (Array.isArray(answer) ? answer : []);
    } catch {
      return;
    }
    const chosen = this.select.value;
    this.select.replaceChildren(h('option', { value: '' }, 'Choose a graphic…'),
      ...this.list.map((g) => h('option', { value: String(g.id) }, String(g.name || g.id))));
    this.select.value = this.list.some((g) => String(g.id) === chosen) ? chosen : '';
    this.hint.hidden = this.list.length > 0;
    this.drawButtons();
  }

  async graphicChosen() {
    const id = this.select.value;
    this.stopEditing();
    if (!id) {
      this.renderFields(null, undefined);
      return;
    }
    const m = await this.manifest(id);
    if (this.select.value !== id) return;
    const entry = this.list.find((g) => String(g.id) === id) || {};
    const thumb = Array.isArray(entry.thumbnails) ? entry.thumbnails.length > 0 : !!(m && m.thumbnail);
    this.thumb.hidden = !thumb;
    if (thumb) this.thumb.src = '/ograf/v1/graphics/' + encodeURIComponent(id) + '/thumbnail';
    this.renderFields(m, undefined);
  }

  renderFields(manifest, data) {
    const props = manifest && manifest.schema && manifest.schema.properties;
    this.fields = [];
    this.raw = null;
    if (props && Object.keys(props).length) {
      this.fields = Object.entries(props).map(([name, schema]) => ografField(name, schema, data ? data[name] : undefined));
      this.fieldsEl.replaceChildren(...this.fields.flatMap((f) => [f.label, f.input]));
    } else {
      this.raw = h('textarea', { class: 'mono gfx-raw', rows: 4 }, data === undefined ? '' : JSON.stringify(data, null, 2));
      this.fieldsEl.replaceChildren(h('label', null, 'Data (JSON)'), this.raw);
    }
  }

  readData() {
    try {
      if (this.raw) return this.raw.value.trim() === '' ? {} : JSON.parse(this.raw.value);
      const data = {};
      for (const f of this.fields) {
        const v = f.read();
        if (v !== undefined) data[f.name] = v;
      }
      return data;
    } catch (e) {
      toast('The data is no JSON: ' + e.message, false);
      return undefined;
    }
  }

  drawButtons() {
    const off = !this.select.value || !this.card.running;
    this.loadButton.disabled = off;
    this.playButton.disabled = off;
    const editing = this.editing !== null;
    this.loadButton.hidden = editing;
    this.playButton.hidden = editing;
    this.updateButton.hidden = !editing;
    this.doneButton.hidden = !editing;
    this.updateButton.disabled = !this.card.running;
  }

  async load(play) {
    const data = this.readData();
    if (data === undefined) return;
    const layer = Math.min(9999, Math.max(0, Math.round(Number(this.layer.value) || 0)));
    const graphicId = this.select.value;
    this.loading = true;
    try {
      const answer = await run(() => api.post(this.base + '/load', { renderTarget: { layer }, graphicId, params: { data } }));
      if (answer === undefined) return;
      const id = answer && answer.graphicInstanceId;
      if (id) this.data.set(id, data);
      if (play) {
        await this.action('/playAction', { layer, graphicInstanceId: id }, { goto: 0 });
      }
      this.card.picturesChanged();
    } finally {
      this.loading = false;
    }
  }

  async edit(inst) {
    this.editing = inst;
    this.select.value = String(inst.graphicId);
    const m = await this.manifest(inst.graphicId);
    this.renderFields(m, this.data.get(inst.graphicInstanceId) || {});
    this.drawButtons();
  }

  stopEditing() {
    this.editing = null;
    this.drawButtons();
  }

  async sendUpdate() {
    const data = this.readData();
    if (data === undefined || this.editing === null) return;
    const inst = this.editing;
    const ok = await this.action('/updateAction', inst, { data });
    if (ok) this.data.set(inst.graphicInstanceId, data);
  }

  async action(path, inst, params) {
    const body = { renderTarget: { layer: inst.layer }, graphicInstanceId: inst.graphicInstanceId, params };
    const answer = await run(async () => (await api.post(this.base + path, body)) ?? true);
    if (answer !== undefined) this.card.picturesChanged();
    return answer !== undefined;
  }

  async clear(instanceId) {
    const body = instanceId ? { filters: [{ graphicInstanceId: instanceId }] } : {};
    const ok = await run(async () => (await api.put(this.base + '/clear', body)) ?? true);
    if (ok !== undefined) this.card.picturesChanged();
  }
}
