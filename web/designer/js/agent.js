// The Claude panel: a conversation with Claude about this channel. Claude
// looks at the project, sets up data sources and makes or changes scenes; the
// tools run here, each checked, and nothing goes on air by itself.
import { state, on, findNode, currentEntry, edit, select } from './state.js';
import { api } from './api.js';
import { h, clear } from './dom.js';
import * as ai from './ai.js';
import * as documents from './documents.js';
import { newScene } from './project.js';
import { isSafeCss } from './aicheck.js';
import { PRESETS } from './animations.js';
import { variableMap } from './css.js';
import { textStyles } from './textstyles.js';
import {
  readList, describeSource, getSource, saveSource, removeSource, allowOrigin, shorten, maskAddress,
} from './agentsources.js';

export const MAX_ROUNDS = 24;

export const AGENT_INSTRUCTIONS = `You work in the layout designer of one broadcast graphics channel, with its user: a graphics operator, often at a race with RACE RESULT or Scory as the timing software. Look first (get_project), then act, and tell the user what you did in a few short sentences in their language. Ask when only the user knows something (the event number, online or a server in the network).
What you do lands at once, but nothing goes on air by itself: data sources are saved (each step has an Undo in the conversation), scenes are saved as drafts in "designer/" (the designer's Undo takes a scene change back), and publishing and taking graphics on air stay the user's. Never say that something is on air.
Never ask for an API key: a RACE RESULT online key is entered by the user on the source's form in the application's Data sources.

Data sources: layouts read Sources.<Name>.Value, Sources.<Name>.IsSuccess and Sources.<Name>.ErrorText.
- http: an address answering JSON (or XML), read every interval seconds.
- raceresult: a RACE RESULT event, online or on a server in the network (host, port), with queries. Query kinds: data (fields {name, expression}, filter, sort, reverse, limit, contest), count (filter, contest), list (list "Folder|Name", filter, contest, selector), contests (StartTimeText gives a race clock its start), settings (names), get (path). Always call load_raceresult_event before writing queries, and get_source after saving; bind only to paths that exist.
- zeitscore (Scory): a server (a local server on port 5080 or the online service) and an event id; public results only. Query kinds: list (list id, competition, heat "" or "current", limit; the value has Title, SubTitle, Count, Columns, Rows, Groups), desk, event, athletes (search, limit), get (path). Always call load_zeitscore_event first.

Scenes: a tree of elements. data-bind binds a text (or an img's src) to a path. Lists are lu-items with items (the path of the list), items-visible, change-interval, per-item-delay, items-sort, items-mode "queue" with items-key, holding one template with one row whose bindings are relative to the item. data-show and data-hide show or hide on a condition. Race clocks: lu-stopwatch with data-set-starttime from a contest's StartTimeText; countdowns: lu-targettime with mode DownOnly and data-set-targettime; the time of day: lu-clock. The scene CSS holds keyframes, :has() rules and row animations (.row.lu-row-in / .row.lu-row-out); no @import and no outside addresses. Data bound to sources needs no sample data.
${ai.BUILD_RULES}
To change an existing scene: open_scene, then edit_scene or add_elements, keeping names and positions unless asked.`;

const str = { type: 'string' };
const obj = (properties, required = []) => ({ type: 'object', properties, required });
const elements = { type: 'array', items: ai.elementSchema(['key', 'parent', 'tag']) };
const rrQuery = obj({
  name: str, kind: { type: 'string', enum: ['data', 'count', 'list', 'contests', 'settings', 'get'] },
  fields: { type: 'array', items: obj({ name: str, expression: str }, ['expression']) }, filter: str, contest: { type: 'integer' },
  sort: { type: 'array', items: str }, reverse: { type: 'boolean' }, limit: { type: 'integer' }, list: str, selector: str,
  names: { type: 'array', items: str }, path: str,
}, ['name', 'kind']);
const zsQuery = obj({
  name: str, kind: { type: 'string', enum: ['list', 'desk', 'event', 'athletes', 'get'] }, list: { type: 'integer' },
  competition: { type: 'integer' }, heat: str, limit: { type: 'integer' }, search: str, path: str,
}, ['name', 'kind']);
const operation = obj({
  op: { type: 'string', enum: [...ai.OPERATIONS, 'remove_element', 'set_scene_css'] }, id: str, name: str, value: str,
}, ['op']);

export const TOOLS = [
  { name: 'get_project', description: 'The project: frame, scenes, layout files, styles, custom elements and the data sources.', input_schema: obj({}) },
  { name: 'get_source', description: 'A data source\'s settings and its current data (shortened); path picks a part, e.g. "Top" or "Top[0]".', input_schema: obj({ name: str, path: str }, ['name']) },
  {
    name: 'load_raceresult_event', description: 'Asks a RACE RESULT event what it has: contests, rankings, results, lists. source: the source whose stored key to use.',
    input_schema: obj({ online: { type: 'boolean' }, host: str, port: { type: 'integer' }, event_id: str, source: str }, ['event_id']),
  },
  { name: 'load_zeitscore_event', description: 'Asks a Scory server for its events, or for one event (event_id).', input_schema: obj({ server: str, event_id: str }, ['server']) },
  {
    name: 'save_source', description: 'Makes or changes a data source and stores the list.',
    input_schema: obj({
      name: str, type: { type: 'string', enum: ['http', 'raceresult', 'zeitscore'] }, enabled: { type: 'boolean' }, interval: { type: 'number' },
      url: str, format: { type: 'string', enum: ['json', 'xml'] },
      raceresult: obj({ online: { type: 'boolean' }, host: str, port: { type: 'integer' }, event_id: str, queries: { type: 'array', items: rrQuery } }),
      zeitscore: obj({ server: str, event_id: str, language: { type: 'string', enum: ['', 'de', 'en'] }, queries: { type: 'array', items: zsQuery } }),
    }, ['name', 'type']),
  },
  { name: 'remove_source', description: 'Removes a data source.', input_schema: obj({ name: str }, ['name']) },
  { name: 'open_scene', description: 'Opens a scene: its elements, CSS and sample data.', input_schema: obj({ name: str }, ['name']) },
  {
    name: 'create_scene', description: 'Makes a new scene and saves it as a draft.',
    input_schema: obj({ name: str, summary: str, css: str, sample_data_json: str, elements }, ['name', 'elements']),
  },
  {
    name: 'edit_scene', description: 'Changes a scene: the operations of its elements (by id), remove_element (id) and set_scene_css (value).',
    input_schema: obj({ scene: str, summary: str, operations: { type: 'array', items: operation } }, ['scene', 'operations']),
  },
  {
    name: 'add_elements', description: 'Adds elements to a scene, into parent_id (an element that is not img) or at the top ("").',
    input_schema: obj({ scene: str, parent_id: str, elements }, ['scene', 'elements']),
  },
];

const s = (v) => (typeof v === 'string' ? v : v === null || v === undefined ? '' : String(v));

// ------------------------------------------------------------ the tools

function projectInfo(list) {
  const written = new Set([...state.scenes.values()].map((e) => s(e.doc.output).toLowerCase()));
  const sheet = state.stylesheet.text || '';
  return {
    frame: `${state.project?.width || 1920} x ${state.project?.height || 1080}`,
    openScene: state.open?.kind === 'scene' ? state.open.name : null,
    scenes: [...state.scenes.values()].map((e) => ({ name: e.doc.name, layout: e.doc.output, published: !documents.sceneUnpublished(e) })),
    layoutFiles: (state.layouts || []).filter((l) => !l.startsWith('designer/') && !written.has(l.toLowerCase())),
    variables: variableMap(sheet),
    textStyles: textStyles(sheet).map((c) => c.name),
    classes: ai.changeContext().classes,
    animationPresets: Object.keys(PRESETS),
    customElements: ai.customElements(),
    sources: list.map(describeSource),
  };
}

function sceneTaken(name) {
  const low = `${name}.html`.toLowerCase();
  return state.scenes.has(name) || (state.layouts || []).some((p) => p.toLowerCase() === low)
    || [...state.scenes.values()].some((e) => s(e.doc.output).toLowerCase() === low);
}
const freeSceneName = (base) => {
  if (!sceneTaken(base)) return base;
  for (let n = 2; ; n++) if (!sceneTaken(`${base}${n}`)) return `${base}${n}`;
};

function openScene(name) {
  const entry = state.scenes.get(s(name));
  if (!entry) throw new Error(`no scene "${s(name)}" (get_project lists them)`);
  if (state.open?.kind !== 'scene' || state.open.name !== entry.doc.name) documents.openDocument('scene', entry.doc.name);
  return entry;
}

async function saveAll() {
  if (!(await documents.save())) throw new Error('the scene could not be saved');
}

const allIds = (nodes, out = []) => {
  for (const n of nodes) { if (n.tag) { out.push(n.id); allIds(n.children || [], out); } }
  return out;
};

async function createScene(i) {
  const built = ai.buildElements(i.elements);
  if (!built.roots.length) throw new Error('no elements');
  const name = freeSceneName(s(i.name).replace(/\W+/g, '') || 'Graphic');
  const css = s(i.css);
  const cssOk = !css || isSafeCss(css);
  const doc = newScene(name);
  doc.body = built.roots;
  doc.css = cssOk ? css : '';
  doc.sample = { local: ai.sampleObject(i.sample_data_json) };
  state.scenes.set(name, { doc, path: documents.scenePath(name), saved: null, oldPath: null });
  documents.openDocument('scene', name);
  await saveAll();
  return {
    created: name, layout: doc.output, elements: built.made, left_out: built.skipped, css_left_out: !cssOk,
    note: `Scene ${name} saved as a draft - Publish… writes ${doc.output}`,
  };
}

async function editScene(i) {
  const entry = openScene(i.scene);
  const extra = {
    remove_element: (op) => {
      const hit = findNode(s(op.id));
      if (!hit) return false;
      hit.siblings.splice(hit.index, 1);
      if (state.selection.main === hit.node.id) state.selection = { main: null, ids: [] };
      return true;
    },
    set_scene_css: (op) => {
      if (!isSafeCss(op.value)) return false;
      currentEntry().doc.css = s(op.value);
      return true;
    },
  };
  const { done, skipped } = ai.apply(i.operations, { extra });
  const out = { scene: entry.doc.name, done, left_out: skipped };
  if (done) {
    await saveAll();
    out.note = 'Undo in the designer (Ctrl+Z) takes it back';
  }
  return out;
}

async function addElements(i) {
  const entry = openScene(i.scene);
  const built = ai.buildElements(i.elements);
  if (!built.roots.length) throw new Error('no elements');
  const hit = s(i.parent_id) ? findNode(s(i.parent_id)) : null;
  const parent = hit && hit.node.tag && hit.node.tag !== 'img' ? hit.node : null;
  edit((doc) => {
    if (parent) parent.children = [...(parent.children || []), ...built.roots];
    else doc.body.push(...built.roots);
  });
  select(built.roots[0].id);
  await saveAll();
  return { scene: entry.doc.name, added: built.made, into: parent ? parent.id : 'the top', left_out: built.skipped, ids: allIds(built.roots) };
}

async function loadRaceResult(i) {
  const online = i.online === true;
  const host = s(i.host) || 'localhost';
  const port = Number(i.port) || 80;
  if (!online) await allowOrigin(s(i.source) || 'it sets up', `http://${host}:${port}`);
  const r = await api.schema('raceresult', { raceResult: { online, host, port, eventId: s(i.event_id), apiKey: '' }, source: s(i.source) });
  const pickContest = (c) => ({ ID: c.ID, Name: c.Name, StartTimeText: c.StartTimeText, Length: c.Length, LengthUnit: c.LengthUnit });
  return {
    event: shorten(r.event), contests: (r.contests || []).slice(0, 60).map(pickContest), rankings: r.rankings, results: r.results,
    lists: (r.lists || []).slice(0, 200).map((l) => (typeof l === 'string' ? l : l?.Name ?? l?.name ?? l)), errors: r.errors,
  };
}

async function loadZeitScore(i) {
  const server = s(i.server).replace(/\/+$/, '');
  let origin = server;
  try { origin = new URL(server).origin; } catch { /* the route says what is wrong */ }
  await allowOrigin(s(i.source) || 'it sets up', origin);
  const r = await api.schema('zeitscore', { zeitScore: { server, eventId: s(i.event_id) } });
  return { events: (r.events || []).slice(0, 100), event: shorten(r.event), errors: r.errors };
}

const qty = (n, one) => (n ? ` (${n} ${one})` : '');

// label: what the step line says; run: the result for Claude, or {result, undo}.
const STEPS = {
  get_project: { label: () => 'Looked at the project', run: async () => projectInfo(await readList()) },
  get_source: { label: (i) => `Looked at the data of ${s(i.name)}${s(i.path) ? ` (${s(i.path)})` : ''}`, run: (i) => getSource(i.name, i.path) },
  load_raceresult_event: {
    label: (i) => (i.online === true ? `Asked RACE RESULT event ${s(i.event_id)} online` : `Asked RACE RESULT event ${s(i.event_id)} on ${s(i.host) || 'localhost'}:${Number(i.port) || 80}`),
    run: loadRaceResult,
  },
  load_zeitscore_event: { label: (i) => `Asked Scory ${maskAddress(s(i.server))}${s(i.event_id) ? ` for event ${s(i.event_id)}` : ''}`, run: loadZeitScore },
  save_source: {
    label: (i, r) => `Saved the data source ${s(i.name)}${qty(r?.queries, 'queries')}`,
    run: saveSource,
  },
  remove_source: { label: (i) => `Removed the data source ${s(i.name)}`, run: (i) => removeSource(i.name) },
  open_scene: {
    label: (i) => `Opened ${s(i.name)}`,
    run: (i) => {
      const e = openScene(i.name);
      return { scene: e.doc.name, layout: e.doc.output, css: e.doc.css || '', sample: shorten(e.doc.sample?.local || {}), elements: (e.doc.body || []).map((n) => ai.describeNode(n)) };
    },
  },
  create_scene: { label: (i) => `Made the scene ${s(i.name)}`, run: createScene },
  edit_scene: { label: (i, r) => `Changed ${s(i.scene)}${qty(r ? r.done : i.operations?.length, 'changes')}`, run: editScene },
  add_elements: { label: (i) => `Added ${i.elements?.length || 0} element(s) to ${s(i.scene)}`, run: addElements },
};

// ------------------------------------------------------------ the panel

const conversation = [];
const ui = {};
const turn = { busy: false, stopped: false, controller: null };
export const agentState = { conversation, turn };

const AGENT_KEY_TEXT = 'Claude works with you through the Claude API (Anthropic). The application keeps the key in this computer\'s protected storage, not in the browser and not in config.json. What Claude looks at (the project, scenes and the data of your sources) is sent with each request.';

function paragraphs(text) {
  return s(text).split(/\n\s*\n/).filter((p) => p.trim()).map((p) => h('p', {}, p));
}
function say(text, kind = 'claude') {
  const el = h('div', { class: `dz-agent-msg ${kind}` }, kind === 'claude' ? paragraphs(text) : text);
  ui.log.append(el);
  ui.log.scrollTop = ui.log.scrollHeight;
  return el;
}

const KEY_OWNERS = { own: 'your own key', user: 'your own key', organisation: 'the organisation\'s key', organization: 'the organisation\'s key', site: 'the site\'s key' };
function drawKeyLine() {
  if (!ui.key) return;
  const st = ai.aiState;
  if (st.configured) {
    const owner = st.source !== undefined ? KEY_OWNERS[s(st.source).toLowerCase()] || 'your own key' : 'the app\'s key';
    clear(ui.key, `Claude (${st.model || 'model of the app'}) with ${owner}.`);
  } else {
    clear(ui.key, 'Claude needs an API key: ', h('button', { class: 'dz-agent-setkey', onclick: () => ai.setAiKey({ text: AGENT_KEY_TEXT }) }, 'Set the key'));
  }
}

function drawButtons() {
  if (!ui.send) return;
  ui.send.disabled = turn.busy;
  ui.stop.disabled = !turn.busy;
}

export function renderAgent(panel) {
  if (panel.querySelector('.dz-agent')) return;
  ui.key = h('div', { class: 'dz-agent-key' });
  ui.log = h('div', { class: 'dz-agent-log' });
  ui.input = h('textarea', { class: 'dz-agent-input', rows: 3, placeholder: 'Ask Claude: a data source for the results, a scene for the leaders…' });
  ui.send = h('button', { class: 'dz-agent-send', onclick: () => sendMessage() }, 'Send');
  ui.stop = h('button', { class: 'dz-agent-stop', onclick: stopTurn }, 'Stop');
  const fresh = h('button', { class: 'dz-agent-new', onclick: newConversation }, 'New conversation');
  ui.input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); sendMessage(); }
  });
  clear(panel, h('div', { class: 'dz-agent' }, ui.key, ui.log, ui.input, h('div', { class: 'dz-agent-buttons' }, ui.send, ui.stop, fresh)));
  drawKeyLine();
  drawButtons();
}
on('ai', drawKeyLine);

export function newConversation() {
  if (turn.busy) stopTurn();
  conversation.length = 0;
  if (ui.log) clear(ui.log);
}

export function stopTurn() {
  if (!turn.busy) return;
  turn.stopped = true;
  turn.controller?.abort();
}

function requestBody() {
  const messages = JSON.parse(JSON.stringify(conversation));
  const last = messages.at(-1);
  if (last && Array.isArray(last.content) && last.content.length) last.content.at(-1).cache_control = { type: 'ephemeral' };
  return {
    max_tokens: 32000,
    output_config: { effort: 'medium' },
    system: [{ type: 'text', text: AGENT_INSTRUCTIONS }],
    tools: TOOLS.map((t, i) => (i === TOOLS.length - 1 ? { ...t, cache_control: { type: 'ephemeral' } } : t)),
    tool_choice: { type: 'auto' },
    messages,
  };
}

// After a failed request the conversation must stay one the service takes.
function keepUsable() {
  const last = conversation.at(-1);
  if (last?.role === 'assistant' && last.content.some((b) => b.type === 'tool_use')) conversation.pop();
  const user = conversation.at(-1);
  if (user?.role === 'user' && user.content.every((b) => b.type === 'text')) conversation.pop();
}

function stepLine(label) {
  const el = h('div', { class: 'dz-agent-step' }, h('span', { class: 'dz-agent-step-text' }, `${label}…`));
  ui.log.append(el);
  ui.log.scrollTop = ui.log.scrollHeight;
  return el;
}

function undoButton(line, undo) {
  const b = h('button', { class: 'dz-agent-undo' }, 'Undo');
  b.onclick = async () => {
    b.disabled = true;
    try {
      const note = await undo.run();
      b.textContent = 'Undone';
      say(`Undone: ${undo.label}${note ? `. ${note}` : ''}`, 'info');
    } catch (err) {
      b.disabled = false;
      say(`Undo: ${err.message}`, 'error');
    }
  };
  line.append(b);
}

async function runTool(call) {
  const input = call.input && typeof call.input === 'object' ? call.input : {};
  const step = STEPS[call.name];
  const first = step ? step.label(input) : call.name;
  const line = stepLine(first);
  const text = line.firstChild;
  if (turn.stopped) {
    text.textContent = `✗ ${first}: stopped by the user`;
    return { type: 'tool_result', tool_use_id: call.id, content: 'stopped by the user', is_error: true };
  }
  try {
    if (!step) throw new Error(`no tool "${call.name}"`);
    const out = await step.run(input);
    const withUndo = out && typeof out === 'object' && out.undo && out.result;
    const result = withUndo ? out.result : out;
    const label = step.label(input, withUndo ? out : result);
    text.textContent = `✓ ${label}`;
    if (withUndo) undoButton(line, out.undo);
    return { type: 'tool_result', tool_use_id: call.id, content: JSON.stringify(result ?? null) };
  } catch (e) {
    const message = e?.message || String(e);
    text.textContent = `✗ ${first}: ${message}`;
    line.classList.add('failed');
    return { type: 'tool_result', tool_use_id: call.id, content: message, is_error: true };
  }
}

function addUserBlocks(blocks) {
  const last = conversation.at(-1);
  if (last?.role === 'user') last.content.push(...blocks);
  else conversation.push({ role: 'user', content: blocks });
}

export async function sendMessage(typed) {
  const text = s(typed ?? ui.input?.value).trim();
  if (turn.busy || !text) return false;
  if (!(await ai.aiReady({ ask: false }))) {
    drawKeyLine();
    say('Set a Claude API key first.', 'error');
    return false;
  }
  if (ui.input && typed === undefined) ui.input.value = '';
  say(text, 'user');
  addUserBlocks([{ type: 'text', text }]);
  turn.busy = true;
  turn.stopped = false;
  drawButtons();
  try {
    for (let round = 0; round < MAX_ROUNDS && !turn.stopped; round++) {
      const working = say('Claude is working…', 'working');
      turn.controller = new AbortController();
      const r = await ai.postMessages(requestBody(), { signal: turn.controller.signal });
      working.remove();
      if (turn.stopped) break;
      if (r.error) { say(`Claude: ${r.error}`, 'error'); keepUsable(); drawKeyLine(); return false; }
      if (r.data.stop_reason === 'refusal') { say('Claude: Claude declined this.', 'error'); keepUsable(); return false; }
      const blocks = (Array.isArray(r.data.content) ? r.data.content : []).flatMap((b) => {
        if (b?.type === 'text' && b.text) return [{ type: 'text', text: s(b.text) }];
        if (b?.type === 'tool_use') return [{ type: 'tool_use', id: s(b.id), name: s(b.name), input: b.input ?? {} }];
        return [];
      });
      if (blocks.length) conversation.push({ role: 'assistant', content: blocks });
      for (const b of blocks) if (b.type === 'text') say(b.text);
      const calls = blocks.filter((b) => b.type === 'tool_use');
      if (!calls.length || r.data.stop_reason !== 'tool_use') return true;
      const results = [];
      for (const call of calls) results.push(await runTool(call));
      addUserBlocks(results);
    }
    if (turn.stopped) {
      keepUsable();
      say('Stopped.', 'info');
      return false;
    }
    return true;
  } catch (e) {
    say(`Claude: ${e.message || e}`, 'error');
    keepUsable();
    return false;
  } finally {
    turn.busy = false;
    turn.controller = null;
    drawButtons();
  }
}
