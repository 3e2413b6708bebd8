// The Try panel: the open scene on the channel, driven the way clients drive
// it (loaded as its preview copy, never published), and steps kept with it.
import { h, clear } from './dom.js';
import { state, on, edit, status, report, currentEntry, componentsObject, walkNodes } from './state.js';
import { api, showPreview, previewName, previewPath, pollPicture } from './api.js';
import { generateHtml } from './scenehtml.js';
import { codeEditor } from './codeeditor.js';
import { askYes } from './dialog.js';
import { namedAnimations } from './clients.js';

const TAKE_WAIT_MS = 600;
export const PROPERTIES = ['Text', 'Visible', 'Items', 'Value', 'Source', 'Foreground', 'Background', 'TargetTime', 'Visibility', 'Opacity'];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const openDoc = () => (state.open && state.open.kind === 'scene' ? currentEntry()?.doc || null : null);
const short = (v) => String(v ?? '').replace(/\s+/g, ' ').slice(0, 40);

function parseData(text) {
  try { return JSON.parse(String(text)); } catch { throw new Error('The data is no JSON'); }
}
const values = (args) => String(args ?? '').split(',').map((s) => s.trim()).filter(Boolean);

export function describeStep(s) {
  const el = s.element || '(layout)';
  switch (s.type) {
    case 'set': return `${el}.${s.property || 'Text'} = ${short(s.value)}`;
    case 'animate': return `▶ ${s.name} on ${el}`;
    case 'call': return `${el}.${s.method}(${s.args || ''})`;
    case 'data': return `data ${String(s.value || '').replace(/\s+/g, ' ').slice(0, 40)}`;
    case 'take': return s.value ? `take again with ${short(s.value)}` : 'take again';
    case 'change': return `change to ${s.scene}`;
    case 'wait': return `wait ${s.seconds || 1} s`;
    default: return String(s.type);
  }
}

// Another scene, as it is in the editor, loaded into the channel's preview.
async function loadOther(doc, data) {
  const output = String(doc.output || `${doc.name}.html`);
  const dir = output.includes('/') ? output.slice(0, output.lastIndexOf('/') + 1) : '';
  const text = generateHtml(doc, {
    project: state.project, components: componentsObject(), inlineStylesheet: true,
    stylesheetText: state.stylesheet.text, base: `../../${dir}`,
  });
  const path = previewPath(doc);
  await api.write(path, text);
  const name = previewName(doc);
  await api.packet('LoadLayoutPacket', { LayoutName: name, Filename: path });
  await api.packet('SetDataContextPropertyPacket', { LayoutName: name, DataContext: data ?? doc.sample?.local ?? {} });
}

export async function take(data) {
  const doc = openDoc();
  if (!doc) throw new Error('Open a scene to try it on the channel.');
  if (!await showPreview(data)) return false;
  await sleep(TAKE_WAIT_MS);
  const name = previewName(doc);
  await api.packet('ShowLayoutPacket', { LayoutName: name });
  status(`${name} is on air on the test channel`);
  return true;
}

export async function sendStep(s) {
  const doc = openDoc();
  if (!doc) throw new Error('Open a scene to try it on the channel.');
  const LayoutName = previewName(doc);
  switch (s.type) {
    case 'set':
      return api.packet('SetPropertyPacket', { LayoutName, ElementName: s.element || null, PropertyName: s.property || 'Text', Value: s.value ?? '' });
    case 'animate':
      return api.packet('AnimateStoryboardPacket', { LayoutName, ElementName: s.element || null, StoryboardName: s.name });
    case 'call':
      return api.packet('CallMethodPacket', { LayoutName, ElementName: s.element || null, MethodName: s.method, Values: values(s.args) });
    case 'data':
      return api.packet('SetDataContextPropertyPacket', { LayoutName, DataContext: parseData(s.value) });
    case 'take':
      return take(s.value ? parseData(s.value) : undefined);
    case 'change': {
      const other = state.scenes.get(s.scene)?.doc;
      if (!other) throw new Error(`There is no scene ${s.scene}`);
      await loadOther(other);
      await sleep(TAKE_WAIT_MS);
      return api.packet('ShowLayoutPacket', { LayoutName: previewName(other) });
    }
    case 'wait':
      return sleep(Math.max(0, Number(s.seconds) || 1) * 1000);
    default:
      throw new Error(`A step of type ${s.type} can't be sent`);
  }
}

// Steps are part of the scene: each change is an undo step.
function setSteps(fn) {
  edit((d) => {
    const steps = [...(d.tryout?.steps || [])];
    fn(steps);
    if (steps.length) d.tryout = { ...(d.tryout || {}), steps };
    else delete d.tryout;
  });
}
export const addStep = (s) => setSteps((steps) => steps.push(s));

let running = false;
export async function runSteps() {
  const doc = openDoc();
  if (!doc || running) return false;
  running = true;
  redrawRun();
  try {
    for (const s of [...(doc.tryout?.steps || [])]) await sendStep(s);
    return true;
  } catch (e) {
    report(e);
    return false;
  } finally {
    running = false;
    redrawRun();
  }
}

// ------------------------------------------------------------ the panel

let ui = null;

function redrawRun() {
  if (!ui) return;
  ui.run.disabled = running;
  ui.run.textContent = running ? 'Running…' : 'Run';
}

const send = (make) => async () => { try { await sendStep(make()); } catch (e) { report(e); } };
const input = (cls, placeholder, list) => h('input', { type: 'text', class: cls, placeholder, list: list || null });

function sendRow(title, controls, make) {
  return h('div', { class: 'dz-try-send', 'data-kind': title }, h('span', { class: 'dz-field-label' }, title), controls,
    h('div', { class: 'dz-buttons' },
      h('button', { class: 'dz-try-send-go', onclick: send(make) }, 'Send'),
      h('button', { class: 'dz-try-add', onclick: () => addStep(make()) }, '+ Step')));
}

function startPictures() {
  if (!ui || ui.media || ui.polling || !ui.img.isConnected) return;
  const mine = ui;
  mine.polling = true;
  const url = () => (mine.which === 'program' ? api.programPictureUrl() : api.previewPictureUrl(480, 'checker'));
  pollPicture(mine.img, url, () => {
    const visible = ui === mine && mine.img.isConnected;
    if (!visible) mine.polling = false;
    return visible;
  });
}

function showWhich(which) {
  ui.which = which;
  for (const b of ui.whichButtons) b.classList.toggle('active', b.dataset.which === which);
  if (ui.media) ui.frame.src = `/lumora/runtime.html?channel=${encodeURIComponent(api.channel)}&media=page${which === 'preview' ? '&preview=1' : ''}`;
}

function build(panel, doc) {
  const media = api.params.get('media') === 'page';
  const img = h('img', { class: 'dz-try-picture', alt: '' });
  const frame = media ? h('iframe', { class: 'dz-try-page', title: 'The channel' }) : null;
  const whichButtons = [['program', 'Program'], ['preview', 'Preview']].map(([w, label]) =>
    h('button', { class: 'dz-try-which', 'data-which': w, onclick: () => showWhich(w) }, label));
  const channel = h('div', { class: 'dz-try-channel' },
    h('div', { class: 'dz-buttons' },
      h('button', { class: 'dz-try-load', onclick: () => showPreview().catch(report) }, 'Load'),
      h('button', { class: 'dz-try-take', onclick: () => take().catch(report) }, 'Take'),
      h('button', { class: 'dz-try-out', onclick: () => api.packet('UnloadLayoutPacket', { LayoutName: previewName(openDoc()) }).catch(report) }, 'Out')),
    h('div', { class: 'dz-buttons dz-try-whichrow' }, whichButtons),
    h('div', { class: 'dz-try-screen' }, media ? frame : img));

  const set = { el: input('dz-try-set-element', 'Element ((layout) when empty)', 'dz-try-elements'), prop: input('dz-try-set-property', 'Text', 'dz-try-props'), value: input('dz-try-set-value', 'Value') };
  const anim = { name: input('dz-try-anim-name', 'Animation', 'dz-try-anims'), el: input('dz-try-anim-element', 'Element (optional)', 'dz-try-elements') };
  const call = { el: input('dz-try-call-element', 'Element', 'dz-try-elements'), method: input('dz-try-call-method', 'Method'), args: input('dz-try-call-args', 'Values, comma-separated') };
  const data = codeEditor(JSON.stringify(doc.sample?.local ?? {}, null, 2), { lang: 'json', rows: 5, title: 'The data context' });
  data.classList.add('dz-try-data');
  data.addEventListener('input', () => { data.dataset.touched = '1'; });
  const again = input('dz-try-take-value', 'Data (JSON, optional)');
  const change = h('select', { class: 'dz-try-change' });
  const sendPart = h('div', { class: 'dz-try-sends' },
    h('datalist', { id: 'dz-try-props' }, PROPERTIES.map((p) => h('option', { value: p }))),
    h('datalist', { id: 'dz-try-elements' }), h('datalist', { id: 'dz-try-anims' }),
    sendRow('Set a property', [set.el, set.prop, set.value], () => ({ type: 'set', element: set.el.value.trim(), property: set.prop.value.trim() || 'Text', value: set.value.value })),
    sendRow('Start an animation', [anim.name, anim.el], () => ({ type: 'animate', name: anim.name.value.trim(), element: anim.el.value.trim() })),
    sendRow('Call a method', [call.el, call.method, call.args], () => ({ type: 'call', element: call.el.value.trim(), method: call.method.value.trim(), args: call.args.value })),
    sendRow('Data context', [data], () => ({ type: 'data', value: data.value })),
    sendRow('Take again', [again], () => (again.value.trim() ? { type: 'take', value: again.value.trim() } : { type: 'take' })),
    sendRow('Change to another scene', [change], () => ({ type: 'change', scene: change.value })));

  const run = h('button', { class: 'dz-try-run', onclick: () => runSteps() }, 'Run');
  const waitSeconds = h('input', { type: 'number', class: 'dz-try-wait-seconds', min: '0', step: '0.1', value: '1' });
  const stepsTitle = h('strong', { class: 'dz-try-steps-title' });
  const list = h('div', { class: 'dz-try-steps' });
  const stepsPart = h('div', { class: 'dz-try-steps-part' }, stepsTitle, list,
    h('div', { class: 'dz-buttons' }, run, waitSeconds,
      h('button', { class: 'dz-try-wait', onclick: () => addStep({ type: 'wait', seconds: Number(waitSeconds.value) > 0 ? Number(waitSeconds.value) : 1 }) }, '+ Wait'),
      h('button', { class: 'dz-try-clear', onclick: async () => { if (await askYes('Remove all steps?')) setSteps((s) => s.splice(0)); } }, 'Clear')));

  const section = (title, body, cls) => h('details', { class: `dz-sec ${cls}`, open: true, 'data-title': title }, h('summary', {}, title), h('div', { class: 'dz-sec-body' }, body));
  const root = h('div', { class: 'dz-try' },
    section('On the channel', channel, 'dz-try-sec-channel'), section('Send', sendPart, 'dz-try-sec-send'), stepsPart);
  clear(panel, root);
  ui = { panel, root, docName: doc.name, media, img, frame, whichButtons, which: 'preview', polling: false, data, change, list, stepsTitle, run, sendPart };
  showWhich('preview');
}

function refresh(doc) {
  const names = [];
  walkNodes((n) => { if (n.name && !names.includes(n.name)) names.push(n.name); }, doc.body || []);
  clear(ui.sendPart.querySelector('#dz-try-elements'), names.map((n) => h('option', { value: n })));
  clear(ui.sendPart.querySelector('#dz-try-anims'), namedAnimations(doc).map((n) => h('option', { value: n })));
  if (!ui.data.dataset.touched && document.activeElement !== ui.data) ui.data.value = JSON.stringify(doc.sample?.local ?? {}, null, 2);
  const others = [...state.scenes.keys()].filter((n) => n !== doc.name);
  const was = ui.change.value;
  clear(ui.change, others.map((n) => h('option', { value: n }, n)));
  if (others.includes(was)) ui.change.value = was;
  const steps = doc.tryout?.steps || [];
  ui.stepsTitle.textContent = `Steps (${steps.length})`;
  clear(ui.list, steps.map((s, i) => h('div', { class: 'dz-try-step', 'data-type': s.type },
    h('span', { class: 'dz-try-step-text' }, describeStep(s)),
    h('button', { class: 'dz-try-step-send', title: 'Send', onclick: send(() => s) }, '▶'),
    h('button', { class: 'dz-try-step-up', title: 'Move up', disabled: i === 0, onclick: () => setSteps((l) => { [l[i - 1], l[i]] = [l[i], l[i - 1]]; }) }, '↑'),
    h('button', { class: 'dz-try-step-remove', title: 'Remove', onclick: () => setSteps((l) => l.splice(i, 1)) }, '×'))));
  redrawRun();
}

let listening = false;
export function renderTry(panel) {
  if (!listening) {
    listening = true;
    // Brought to the front again: the pictures go on.
    on('panels', () => startPictures());
  }
  const doc = openDoc();
  if (!doc) {
    ui = null;
    clear(panel, h('p', { class: 'dz-empty' }, 'Open a scene to try it on the channel.'));
    return;
  }
  if (!ui || ui.panel !== panel || ui.docName !== doc.name || !panel.contains(ui.root)) build(panel, doc);
  refresh(doc);
  startPictures();
}
