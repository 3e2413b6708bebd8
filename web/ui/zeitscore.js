'use strict';
// The Scory source form of the data-source editor: the server, the event
// (asked of the server when the list opens), language, interval, queries.
// Uses the page helpers of app.js (h, api) and srcField, srcCheck and
// srcOptions of raceresult.js.

// The Scory online service: its address and its former one (settings of the
// form; no real host is known to this build).
const ZS_ONLINE_SERVER = 'https://scory-online.invalid';
const ZS_FORMER_ONLINE_SERVERS = ['https://live.scory-online.invalid'];
const ZS_KINDS = [
  ['list', 'List (a public list of the event: rows named after its columns)'],
  ['desk', 'Single start desk (start, on course, finished)'],
  ['event', 'Event (name, competitions with their start for a clock, lists)'],
  ['athletes', 'Athlete search (bib or name)'],
  ['get', 'Any call of the live API (GET)'],
];
const ZS_PRESETS = [
  ['Results top 10', (list) => ({ name: 'Results', kind: 'list', list, competition: 0, heat: '', limit: 10 })],
  ['Results (current run)', (list) => ({ name: 'Run', kind: 'list', list, competition: 0, heat: 'current', limit: 0 })],
  ['Single start desk', () => ({ name: 'Desk', kind: 'desk' })],
  ['Event (clock)', () => ({ name: 'Event', kind: 'event' })],
  ['Athlete', () => ({ name: 'Athlete', kind: 'athletes', search: '1', limit: 1 })],
];

// Scory writes camelCase, older servers PascalCase.
function zsGet(object, key) {
  if (!object || typeof object !== 'object') return undefined;
  if (key in object) return object[key];
  return object[key[0].toUpperCase() + key.slice(1)];
}
function zsTrimServer(text) { return String(text || '').trim().replace(/\/+$/, ''); }

function zeitScoreForm(cfg, existing, data, nameInput) {
  void nameInput;
  const zs = Object.assign({ server: ZS_ONLINE_SERVER, eventId: '', language: '', queries: [], refreshOn: [] }, cfg.zeitScore || {});
  const queries = JSON.parse(JSON.stringify(zs.queries || []));
  const savedServer = zsTrimServer(zs.server).toLowerCase();
  const online = [ZS_ONLINE_SERVER, ...ZS_FORMER_ONLINE_SERVERS].map((s) => zsTrimServer(s).toLowerCase()).includes(savedServer);
  let events = null; // the server's public events once asked
  let eventsFailed = false;
  let details = null; // the chosen event's details once loaded
  let eventId = zs.eventId || '';
  let asking = false;

  const onlineRadio = h('input', { type: 'radio', name: 'zsWhere', value: 'online', checked: online });
  const localRadio = h('input', { type: 'radio', name: 'zsWhere', value: 'local', checked: !online });
  const serverText = h('input', { type: 'text', name: 'zsServer', class: 'mono', spellcheck: 'false',
    placeholder: 'http://192.168.1.20:5080', value: online ? '' : zsTrimServer(zs.server) });
  const server = () => (onlineRadio.checked ? ZS_ONLINE_SERVER : zsTrimServer(serverText.value));
  const note = h('p', { class: 'note zs-note' }, 'In Scory: Setup → Event → Public results on, and each list Public.');
  const say = (text, warn) => { note.textContent = text; note.classList.toggle('warn', !!warn); };

  const ask = async (withEvent) => {
    const body = { zeitScore: { server: server(), eventId: withEvent ? eventId : '', language: language.value } };
    return api.post('/api/zeitscore/schema', body);
  };
  const eventSelect = h('select', { name: 'zsEvent', title: 'The public events of the server: asked each time the list opens' });
  const drawEvents = () => {
    const entries = [];
    const first = eventsFailed ? "The server can't be asked"
      : events && !events.length && eventId ? 'Pick another event…' : 'Pick an event of the server…';
    entries.push(h('option', { value: '' }, first));
    const ids = new Set();
    for (const ev of events || []) {
      const id = String(zsGet(ev, 'eventId') ?? '');
      ids.add(id);
      const date = zsGet(ev, 'date');
      entries.push(h('option', { value: id }, (zsGet(ev, 'name') || id) + (date ? ' · ' + date : '')));
    }
    if (eventId && !ids.has(eventId)) entries.push(h('option', { value: eventId }, eventId + (events ? ' (not public on the server)' : '')));
    eventSelect.replaceChildren(...entries);
    eventSelect.value = eventId;
  };
  const askEvents = async () => {
    if (asking) return false;
    if (!server()) { say('Enter the address of the Scory server', true); return false; }
    asking = true;
    say('Asking Scory for its events…');
    try {
      const answer = await ask(false);
      events = Array.isArray(answer.events) ? answer.events : [];
      eventsFailed = false;
      say(`${events.length} public events on ${server()}` + (eventId ? '' : ': pick one'));
    } catch (e) {
      events = null;
      eventsFailed = true;
      say(e.message, true);
    } finally {
      asking = false;
    }
    drawEvents();
    return true;
  };
  const loadEvent = async () => {
    if (!eventId || asking) return;
    if (!server()) { say('Enter the address of the Scory server', true); return; }
    asking = true;
    say('Asking Scory for the event…');
    try {
      const answer = await ask(true);
      if (answer.event) {
        details = answer.event;
        const name = zsGet(details, 'name') || 'The event';
        const date = zsGet(details, 'date');
        const competitions = zsGet(details, 'competitions') || [];
        const lists = zsGet(details, 'lists') || [];
        say(`${name}${date ? ', ' + date : ''}: ${competitions.length} competitions, ${lists.length} public lists - changes come at once`);
      } else {
        details = null;
        say('The event: ' + ((answer.errors && answer.errors.event) || 'not there'), true);
      }
    } catch (e) {
      details = null;
      say(e.message, true);
    } finally {
      asking = false;
    }
    drawQueries();
  };
  const openEvents = async (e) => {
    if (e) e.preventDefault();
    if (await askEvents()) eventSelect.showPicker?.();
  };
  eventSelect.addEventListener('mousedown', (e) => { if (!asking) openEvents(e); else e.preventDefault(); });
  eventSelect.addEventListener('keydown', (e) => { if (['ArrowDown', 'Enter', ' ', 'F4'].includes(e.key)) openEvents(e); });
  eventSelect.addEventListener('change', () => { eventId = eventSelect.value; details = null; loadEvent(); });

  let debounce = null;
  const serverChanged = () => {
    serverText.disabled = onlineRadio.checked;
    details = null;
    events = null;
    eventsFailed = false;
    clearTimeout(debounce);
    debounce = setTimeout(() => { if (eventId) loadEvent(); }, 600);
  };
  for (const el of [onlineRadio, localRadio]) el.addEventListener('change', serverChanged);
  serverText.addEventListener('input', serverChanged);
  serverText.disabled = onlineRadio.checked;

  const language = h('select', { name: 'zsLanguage' }, srcOptions([['', 'As the server answers'], ['de', 'Deutsch'], ['en', 'English']], zs.language || ''));
  const interval = h('input', { type: 'number', name: 'zsInterval', min: '0.5', step: '0.5', value: String(cfg.interval ?? 10),
    title: "Scory's changes ask again at once; this is besides them" });

  const list = h('div', { class: 'zs-queries' });
  const uniqueName = (base) => {
    const names = queries.map((q) => q.name);
    if (!names.includes(base)) return base;
    for (let i = 2; ; ++i) if (!names.includes(base + i)) return base + i;
  };
  const detailLists = () => (details ? zsGet(details, 'lists') || [] : null);
  const numberInput = (q, key, label) => {
    const input = h('input', { type: 'number', name: 'zs-' + key, value: String(q[key] ?? 0) });
    input.addEventListener('input', () => { const n = Number(input.value); q[key] = Number.isFinite(n) ? n : 0; });
    return srcField(label, input);
  };
  const textInput = (q, key, label, attrs) => {
    const input = h('input', Object.assign({ type: 'text', name: 'zs-' + key, value: q[key] ?? '' }, attrs || {}));
    input.addEventListener('input', () => { q[key] = input.value; });
    return srcField(label, input);
  };
  const listPicker = (q, idInput) => {
    const lists = detailLists();
    const first = !eventId ? 'Pick the event first' : !lists ? "The event's lists…" : lists.length ? 'Pick a public list of the event…' : 'The event has no public lists';
    const select = h('select', { name: 'zs-list-picker' }, h('option', { value: '' }, first));
    const folders = new Map();
    for (const l of lists || []) {
      const folder = zsGet(l, 'folder') || '';
      if (!folders.has(folder)) folders.set(folder, []);
      folders.get(folder).push(l);
    }
    for (const [folder, items] of folders) {
      const options = items.map((l) => h('option', { value: String(zsGet(l, 'id')) }, `${zsGet(l, 'name')} [${zsGet(l, 'id')}]`));
      select.append(folder ? h('optgroup', { label: folder }, options) : options);
    }
    const ids = (lists || []).map((l) => String(zsGet(l, 'id')));
    if (q.list && !ids.includes(String(q.list))) select.append(h('option', { value: String(q.list) }, `List ${q.list}` + (lists ? ' (not public in the event)' : '')));
    select.value = q.list ? String(q.list) : '';
    select.addEventListener('mousedown', (e) => { if (eventId && !lists) { e.preventDefault(); loadEvent(); } });
    select.addEventListener('change', () => { if (select.value) { q.list = Number(select.value); idInput.value = select.value; } });
    return select;
  };
  const kindInputs = (q) => {
    switch (q.kind) {
      case 'list': {
        const id = h('input', { type: 'number', name: 'zs-list', value: String(q.list || 0) });
        id.addEventListener('input', () => { const n = Number(id.value); q.list = Number.isFinite(n) ? n : 0; });
        const competitions = details ? zsGet(details, 'competitions') || [] : [];
        const competition = h('select', { name: 'zs-competition' }, srcOptions([['0', 'As the list is set up'],
          ...competitions.map((c) => [String(zsGet(c, 'id')), zsGet(c, 'name')])], String(q.competition || 0)));
        if (q.competition && !competitions.some((c) => String(zsGet(c, 'id')) === String(q.competition)))
          competition.append(h('option', { value: String(q.competition), selected: true }, `Competition ${q.competition}`));
        competition.addEventListener('change', () => { q.competition = Number(competition.value) || 0; });
        return [srcField('List (pick one, or type its id)', h('span', null, listPicker(q, id), id)),
          srcField('Competition', competition),
          textInput(q, 'heat', 'Run / heat', { list: 'zs-heats', title: "empty: the competition's result; current: the run started last; else a heat's id" }),
          h('datalist', { id: 'zs-heats' }, h('option', { value: 'current' })),
          numberInput(q, 'limit', 'Only the first rows (0 = all)'),
          h('p', { class: 'note' }, 'Each row has a member per column named after its header (see Columns[n].Member), Group, Id and Cells; ' +
            'Groups holds the group headers with their rows; Title, SubTitle and Count.')];
      }
      case 'desk': return [h('p', { class: 'note' }, "The desk answer holds heat, next (at the start and the next 3), onCourse (with the latest split), " +
        "finished (the last 5), top (3) and leader, as Scory's announcer page shows them; heat is null when nothing is timed.")];
      case 'event': return [h('p', { class: 'note' }, 'name, date, location, competitions (id, name, startTime, startTimeText) and lists. ' +
        'A race clock: <lu-stopwatch data-set-starttime="Sources.Name.Value.Query.competitions[0].startTimeText">.')];
      case 'athletes': return [textInput(q, 'search', 'Search (bib, name or club)'), numberInput(q, 'limit', 'Only the first (0 = all)')];
      case 'get': return [textInput(q, 'path', 'Call (after /api/live/events/<event>/)', { class: 'mono', placeholder: 'athletes/12' })];
      default: return [];
    }
  };
  function drawQueries() { srcDrawQueries(list, queries, { prefix: 'zs', kinds: ZS_KINDS, kindInputs, redraw: drawQueries }); }
  const firstList = () => { const lists = detailLists() || []; return lists.length ? Number(zsGet(lists[0], 'id')) || 0 : 0; };
  const presets = h('div', { class: 'zs-presets' }, ZS_PRESETS.map(([label, make]) => h('button', { type: 'button', class: 'zs-preset', onclick: () => {
    const q = make(firstList());
    q.name = uniqueName(q.name);
    queries.push(q);
    drawQueries();
  } }, '+ ' + label)));
  drawEvents();
  drawQueries();

  const others = (data.sources || []).filter((s) => s.type !== 'zeitscore' && s.type !== 'raceresult' && s.name !== ((existing && existing.name) || ''));
  const refreshChecks = others.map((s) => srcCheck(`${s.name} (${s.type})`,
    h('input', { type: 'checkbox', name: 'zsRefreshOn', value: s.name, checked: (zs.refreshOn || []).includes(s.name) })));

  return {
    element: [
      h('div', { class: 'zs-server' }, h('span', null, 'Scory server'),
        srcCheck(`Scory online (${new URL(ZS_ONLINE_SERVER).host})`, onlineRadio), srcCheck('In the network:', localRadio), serverText),
      h('div', { class: 'form-grid' }, srcField('Event', eventSelect), srcField('Language of headers', language),
        srcField('Also asked every (seconds)', interval)),
      note,
      h('h4', null, 'Queries (Sources.Name.Value.Query in the layouts)'), list, presets,
      h('h4', null, 'Also asked at once when one of these has something new'),
      h('div', { class: 'zs-refresh-on' }, refreshChecks.length ? refreshChecks : h('p', { class: 'note' }, 'no other sources')),
    ],
    collect: () => {
      const n = Number(interval.value);
      return {
        interval: interval.value !== '' && Number.isFinite(n) ? Math.max(0.5, n) : 10,
        zeitScore: {
          server: server(), eventId, language: language.value, queries: JSON.parse(JSON.stringify(queries)),
          refreshOn: refreshChecks.map((l) => l.querySelector('input')).filter((b) => b.checked).map((b) => b.value),
        },
      };
    },
  };
}
