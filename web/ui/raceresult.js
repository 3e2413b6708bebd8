'use strict';
// The RACE RESULT source form of the data-source editor: the connection, the
// event's schema for the pickers, the webhook and the queries.
// Uses the page helpers of app.js (h, api, run, toast).

const RR_KINDS = [
  ['data', 'Participants (fields, filter, sort)'],
  ['count', 'Count (how many the filter finds)'],
  ['list', 'Output list of the event'],
  ['contests', 'Contests (start time for a clock)'],
  ['settings', 'Event settings (EventName…)'],
  ['get', 'Any API call (GET)'],
];
const RR_FIELDS = ['Bib', 'FirstName', 'LastName', 'DisplayName', 'Sex', 'YearOfBirth', 'Nation', 'Club', 'City',
  'Contest', 'Contest.Name', 'AgeGroup1.Name', 'Status', 'Started', 'Finished'];
const RR_WEBHOOK_TYPES = [['2', 'New raw data (a passing)'], ['1', 'Participant changed'], ['0', 'New participant']];
const RR_PRESETS = [
  ['Results list', (c) => ({ name: 'Top', kind: 'data', contest: c, filter: '[Finished]=1', sort: ['[OverallRank]'], limit: 10, reverse: false,
    fields: rrFields('Rank: OverallRankp\nBib\nName: DisplayName\nNation\nTime: FinishTime') })],
  ['Latest finishers', (c) => ({ name: 'Latest', kind: 'data', contest: c, filter: '[Finished]=1', sort: ['[FinishTimeOfDay]'], limit: 10, reverse: true,
    fields: rrFields('Rank: OverallRankp\nName: DisplayName\nContest: Contest.Name\nTime: FinishTime') })],
  ['Finished count', (c) => ({ name: 'Finished', kind: 'count', contest: c, filter: '[Finished]=1' })],
  ['Started count', (c) => ({ name: 'Started', kind: 'count', contest: c, filter: '[Started]=1' })],
  ['Contest (clock)', (c) => ({ name: 'Contest', kind: 'contests', contest: c || 1 })],
  ['Event name', () => ({ name: 'Event', kind: 'settings', names: ['EventName', 'EventDate', 'EventLocation'] })],
  ['Output list', (c, lists) => ({ name: 'List', kind: 'list', contest: c, list: lists[0] || '', filter: '', selector: '' })],
];

function srcField(label, control, attrs) {
  const a = Object.assign({}, attrs || {});
  a.class = 'field' + (a.class ? ' ' + a.class : '');
  return h('label', a, h('span', null, label), control);
}
function srcCheck(label, input) { return h('label', { class: 'check' }, input, ' ' + label); }
function srcOptions(list, selected) {
  return list.map(([value, label]) => h('option', { value, selected: String(value) === String(selected) }, label));
}

// A source's queries as rows: name, kind, remove and the kind's own fields.
function srcDrawQueries(list, queries, { prefix, kinds, kindInputs, redraw }) {
  if (!queries.length) {
    list.replaceChildren(h('p', { class: 'note' }, 'No queries yet: add one below.'));
    return;
  }
  list.replaceChildren(...queries.map((q, index) => {
    const name = h('input', { type: 'text', name: `${prefix}-name`, value: q.name || '' });
    name.addEventListener('input', () => { q.name = name.value; });
    const kind = h('select', { name: `${prefix}-kind` }, srcOptions(kinds, q.kind));
    kind.addEventListener('change', () => { q.kind = kind.value; redraw(); });
    const remove = h('button', { type: 'button', class: `${prefix}-remove`, title: 'Remove' }, '✕');
    remove.addEventListener('click', () => { queries.splice(index, 1); redraw(); });
    return h('div', { class: `${prefix}-query card`, dataset: { kind: q.kind } },
      h('div', { class: 'form-grid' }, srcField('Query (Value.Query)', name), srcField('Kind', kind), remove),
      h('div', { class: 'form-grid' }, kindInputs(q)));
  }));
}

// "name: expression" lines; any other line is an expression alone.
function rrFields(text) {
  return String(text).split('\n').map((l) => l.trim()).filter(Boolean).map((line) => {
    const m = /^([A-Za-z_][A-Za-z0-9_]*)\s*:(.*)$/.exec(line);
    return m ? { name: m[1].trim(), expression: m[2].trim() } : { name: '', expression: line };
  });
}
function rrFieldsText(fields) {
  return (fields || []).map((f) => (f.name ? `${f.name}: ${f.expression}` : f.expression)).join('\n');
}
function rrCommaList(text) { return String(text).split(',').map((s) => s.trim()).filter(Boolean); }
function rrNumber(text) { const n = Number(text); return Number.isFinite(n) ? n : 0; }
function rrListName(entry) {
  if (typeof entry === 'string') return entry;
  if (entry && typeof entry === 'object') return entry.Name ?? entry.name ?? '';
  return '';
}

function rrListPicker(schema, value, onPick, onLoad) {
  const lists = schema && Array.isArray(schema.lists) ? schema.lists.map(rrListName).filter(Boolean) : null;
  const first = !lists ? "Load the event's lists…" : lists.length ? 'Pick a list of the event…' : 'The event has no lists';
  const select = h('select', { class: 'rr-list-picker' }, h('option', { value: '' }, first));
  const groups = new Map();
  for (const name of lists || []) {
    const bar = name.indexOf('|');
    const folder = bar >= 0 ? name.slice(0, bar) : '';
    if (!groups.has(folder)) groups.set(folder, []);
    groups.get(folder).push(name);
  }
  for (const [folder, names] of groups) {
    const options = names.map((n) => h('option', { value: n }, n.includes('|') ? n.slice(n.indexOf('|') + 1) : n));
    select.append(folder ? h('optgroup', { label: folder }, options) : options);
  }
  if (value && !(lists || []).includes(value)) select.append(h('option', { value }, value + ' (not in the event)'));
  select.value = value || '';
  select.addEventListener('mousedown', (e) => { if (!schema) { e.preventDefault(); onLoad(); } });
  select.addEventListener('change', () => onPick(select.value));
  return select;
}

function raceResultForm(cfg, existing, data, nameInput) {
  const rr = Object.assign({ online: true, host: 'localhost', port: 80, eventId: '', apiKey: '', queries: [], refreshOn: [] },
    cfg.raceResult || {});
  const queries = JSON.parse(JSON.stringify(rr.queries || []));
  let schema = null;

  const mode = h('select', { name: 'rrMode' }, srcOptions([['online', 'RACE RESULT Online'],
    ['server', 'Local RACE RESULT web server on local network/machine']], rr.online ? 'online' : 'server'));
  const eventId = h('input', { type: 'text', name: 'rrEvent', value: rr.eventId || '' });
  const apiKey = h('input', { type: 'password', name: 'rrApiKey', autocomplete: 'off', value: rr.apiKey || '' });
  const host = h('input', { type: 'text', name: 'rrHost', value: rr.host || '' });
  const port = h('input', { type: 'number', name: 'rrPort', min: '1', max: '65535', value: String(rr.port || 80) });
  const interval = h('input', { type: 'number', name: 'rrInterval', min: '0.5', step: '0.5', value: String(cfg.interval ?? 5) });
  const onlineGroup = h('div', { class: 'form-grid rr-online' });
  const serverGroup = h('div', { class: 'form-grid rr-server' });
  const placeConnection = () => {
    const online = mode.value === 'online';
    // The grid's own display would win over the hidden attribute.
    onlineGroup.style.display = online ? '' : 'none';
    serverGroup.style.display = online ? 'none' : '';
    if (online) onlineGroup.replaceChildren(srcField('Event number', eventId), srcField('API key', apiKey));
    else serverGroup.replaceChildren(srcField('Server (host)', host), srcField('Port', port), srcField('Event ID (on the server)', eventId));
  };
  mode.addEventListener('change', placeConnection);
  placeConnection();

  const connection = () => ({
    online: mode.value === 'online', host: host.value.trim(), port: Number(port.value) || 80,
    eventId: eventId.value.trim(), apiKey: apiKey.value.trim(),
  });
  const sourceName = () => (existing && existing.name) || '';

  const note = h('p', { class: 'note rr-schema-note' }, 'Asks RACE RESULT for the contests, rankings, results and lists of the event.');
  const loadButton = h('button', { type: 'button', class: 'rr-load' }, 'Load from event');
  const count = (value) => (Array.isArray(value) ? value.length : 0);
  const load = async () => {
    loadButton.disabled = true;
    note.textContent = 'Asking RACE RESULT…';
    note.classList.remove('warn');
    try {
      const answer = await api.post('/api/raceresult/schema', { raceResult: connection(), source: sourceName() });
      schema = answer;
      const ev = answer.event || {};
      let text = (ev.EventName || 'The event') + (ev.EventDate ? ', ' + ev.EventDate : '') + ': ' +
        `${count(answer.contests)} contests, ${count(answer.rankings)} rankings, ${count(answer.results)} results, ${count(answer.lists)} lists`;
      if (answer.errors && Object.keys(answer.errors).length) text += ` (not: ${Object.keys(answer.errors).join(', ')})`;
      note.textContent = text;
      drawQueries();
    } catch (e) {
      note.textContent = e.message;
      note.classList.add('warn');
    } finally {
      loadButton.disabled = false;
    }
  };
  loadButton.addEventListener('click', load);

  const others = (data.sources || []).filter((s) => s.type !== 'raceresult' && s.name !== sourceName());
  const refreshChecks = others.map((s) => {
    const box = h('input', { type: 'checkbox', name: 'rrRefreshOn', value: s.name, checked: (rr.refreshOn || []).includes(s.name) });
    return srcCheck(`${s.name} (${s.type})`, box);
  });

  // The webhook: RACE RESULT calls the refresh route of this source.
  const local = ['localhost', '127.0.0.1', '[::1]'].includes(location.hostname);
  const hookHost = () => (local ? `<address of this computer>:${location.port || 80}` : location.host);
  const hookUrl = (hostText) => `http://${hostText}/api/sources/${encodeURIComponent(nameInput.value.trim() || 'RR')}/refresh`;
  const hookText = h('input', { type: 'text', name: 'rrWebhookUrl', readonly: true, value: hookUrl(hookHost()) });
  nameInput.addEventListener('input', () => { hookText.value = hookUrl(hookHost()); });
  const hookType = h('select', { name: 'rrWebhookType' }, srcOptions(RR_WEBHOOK_TYPES, '2'));
  const hookButton = h('button', { type: 'button', class: 'rr-webhook' }, 'Make the webhook in RACE RESULT');
  hookButton.addEventListener('click', async () => {
    let hostText = hookHost();
    if (local) {
      const address = window.prompt('The address RACE RESULT reaches this computer at (e.g. 192.168.1.30):', '');
      if (address === null) return;
      hostText = `${address.trim()}:${location.port || 80}`;
    }
    const url = hookUrl(hostText);
    hookText.value = url;
    const name = nameInput.value.trim() || 'RR';
    const answer = await run(() => api.post('/api/raceresult/webhook', {
      raceResult: connection(), source: sourceName(), name: 'Lumora ' + name, url, type: Number(hookType.value),
    }));
    if (answer) toast(`Webhook ${answer.id} made in RACE RESULT: it calls ${url}`, true);
  });

  const list = h('div', { class: 'rr-queries' });
  const firstContest = () => (schema && Array.isArray(schema.contests) && schema.contests[0] ? Number(schema.contests[0].ID) || 0 : 0);
  const listNames = () => (schema && Array.isArray(schema.lists) ? schema.lists.map(rrListName).filter(Boolean) : []);
  const uniqueName = (base) => {
    const names = queries.map((q) => q.name);
    if (!names.includes(base)) return base;
    for (let i = 2; ; ++i) if (!names.includes(base + i)) return base + i;
  };
  const contestSelect = (q, label) => {
    const contests = schema && Array.isArray(schema.contests) ? schema.contests : [];
    const input = h('input', { type: 'number', name: 'rrContest', value: String(q.contest || 0), list: 'rr-contests' });
    input.addEventListener('input', () => { q.contest = rrNumber(input.value); });
    const options = h('datalist', { id: 'rr-contests' }, contests.map((c) => h('option', { value: String(c.ID) }, `${c.ID} · ${c.Name}`)));
    return srcField(label, h('span', null, input, options));
  };
  const textInput = (q, key, label, attrs) => {
    const input = h('input', Object.assign({ type: 'text', name: 'rr-' + key, value: q[key] ?? '' }, attrs || {}));
    input.addEventListener('input', () => { q[key] = input.value; });
    return srcField(label, input);
  };
  const numberInput = (q, key, label) => {
    const input = h('input', { type: 'number', name: 'rr-' + key, value: String(q[key] ?? 0) });
    input.addEventListener('input', () => { q[key] = rrNumber(input.value); });
    return srcField(label, input);
  };
  const kindInputs = (q) => {
    switch (q.kind) {
      case 'data': {
        const fields = h('textarea', { name: 'rr-fields', rows: '5' }, rrFieldsText(q.fields));
        fields.addEventListener('input', () => { q.fields = rrFields(fields.value); });
        const add = h('select', { name: 'rr-add-field' }, h('option', { value: '' }, '+ Add a field…'),
          h('optgroup', { label: 'Participant' }, RR_FIELDS.map((f) => h('option', { value: f }, f))),
          h('optgroup', { label: 'Results' }, (schema && Array.isArray(schema.results) ? schema.results : []).map((r) => h('option', { value: r.Name }, r.Name))),
          h('optgroup', { label: 'Rankings' }, (schema && Array.isArray(schema.rankings) ? schema.rankings : [])
            .flatMap((r) => [h('option', { value: r.Name }, r.Name), h('option', { value: r.Name + 'p' }, r.Name + 'p')])));
        add.addEventListener('change', () => {
          if (!add.value) return;
          fields.value = (fields.value.trim() ? fields.value.replace(/\s*$/, '\n') : '') + add.value;
          q.fields = rrFields(fields.value);
          add.value = '';
        });
        const sort = h('input', { type: 'text', name: 'rr-sort', value: (q.sort || []).join(', ') });
        sort.addEventListener('input', () => { q.sort = rrCommaList(sort.value); });
        const reverse = h('input', { type: 'checkbox', name: 'rr-reverse', checked: !!q.reverse });
        reverse.addEventListener('change', () => { q.reverse = reverse.checked; });
        return [srcField('Fields (one a line, Name: expression)', fields), add, textInput(q, 'filter', 'Filter'),
          contestSelect(q, 'Contest (0 = all)'), srcField('Sort by (comma-separated)', sort),
          numberInput(q, 'limit', 'Only the first (0 = all)'), srcCheck('The last rows first (before the limit)', reverse)];
      }
      case 'count': return [textInput(q, 'filter', 'Filter'), contestSelect(q, 'Contest (0 = all)')];
      case 'list': {
        const name = h('input', { type: 'text', name: 'rr-list', value: q.list || '' });
        name.addEventListener('input', () => { q.list = name.value; });
        const picker = rrListPicker(schema, q.list, (v) => { if (v) { q.list = v; name.value = v; } }, load);
        return [srcField('List', h('span', null, picker, name)), contestSelect(q, 'Contest (0 = all)'),
          textInput(q, 'filter', 'Filter'), textInput(q, 'selector', 'Result selector')];
      }
      case 'contests': return [contestSelect(q, 'Contest (0 = all, a list)'),
        h('p', { class: 'note' }, 'Its member StartTimeText (hh:mm:ss) can start a stopwatch through the layout attribute data-set-starttime.')];
      case 'settings': {
        const names = h('input', { type: 'text', name: 'rr-names', value: (q.names || []).join(', ') });
        names.addEventListener('input', () => { q.names = rrCommaList(names.value); });
        return [srcField('Settings (comma-separated)', names)];
      }
      case 'get': return [textInput(q, 'path', 'Call (after /api/)')];
      default: return [];
    }
  };
  function drawQueries() { srcDrawQueries(list, queries, { prefix: 'rr', kinds: RR_KINDS, kindInputs, redraw: drawQueries }); }
  const presets = h('div', { class: 'rr-presets' },
    RR_PRESETS.map(([label, make]) => h('button', { type: 'button', class: 'rr-preset', onclick: () => {
      const q = make(firstContest(), listNames());
      q.name = uniqueName(q.name);
      queries.push(q);
      drawQueries();
    } }, '+ ' + label)),
    h('button', { type: 'button', class: 'rr-preset', onclick: () => {
      queries.push({ name: uniqueName('Query'), kind: 'data', fields: [] });
      drawQueries();
    } }, '+ Empty'));
  drawQueries();

  return {
    element: [
      h('div', { class: 'form-grid' }, srcField('Event at', mode), srcField('Asked again every (seconds)', interval)),
      onlineGroup, serverGroup,
      h('div', { class: 'rr-load-row' }, loadButton, note),
      h('h4', null, 'Queries'), list, presets,
      h('h4', null, 'Also asked at once when one of these has something new (e.g. the TCP exporter of RACE RESULT)'),
      h('div', { class: 'rr-refresh-on' }, refreshChecks.length ? refreshChecks : h('p', { class: 'note' }, 'no other sources')),
      h('h4', null, 'Webhook'),
      h('div', { class: 'form-grid' }, srcField('RACE RESULT calls', hookText), srcField('When', hookType), hookButton),
    ],
    collect: () => {
      const n = Number(interval.value);
      return {
        interval: Number.isFinite(n) && interval.value !== '' ? Math.max(0.5, n) : 5,
        raceResult: Object.assign(connection(), {
          queries: JSON.parse(JSON.stringify(queries)),
          refreshOn: refreshChecks.map((l) => l.querySelector('input')).filter((b) => b.checked).map((b) => b.value),
        }),
      };
    },
  };
}
