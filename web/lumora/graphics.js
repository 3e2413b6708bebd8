'use strict';
// OGraf graphics above the layouts: the page side of the host's graphics
// questions. Every instance runs in a sandboxed frame of its own (an opaque
// origin), so a graphic reaches neither this page nor the host's bridge.
(() => {
  const params = new URLSearchParams(location.search);
  if (params.get('preview') === '1') return; // the preview page shows no graphics

  const PREFIX = '__lumora__:';
  const post = (text) => console.log(PREFIX + text);
  const log = (level, text) => post('log:' + level + ':OGraf: ' + text);
  const message = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e));
  const DISPOSE_LIMIT_MS = 5000;
  const container = document.getElementById('graphics') || document.body;

  const instances = [];
  let ownSlot = 0;
  let nextCall = 0;
  // Handed back by the host after the page was loaded again, and those of
  // them that did not come back.
  let restored = false;
  const lost = [];

  function uuid() {
    if (crypto.randomUUID) return crypto.randomUUID();
    const b = crypto.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
    return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
  }

  const entry = (i) => ({
    graphicInstanceId: i.id, graphicId: i.graphicId, layer: i.layer, slot: i.own ? null : i.slot,
    currentStep: i.currentStep ?? null, loaded: !!i.element,
  });
  const list = () => instances.map(entry);
  // What the host keeps to bring the graphics back when the page loses its
  // document: each with what it was loaded from, its last data and whether
  // it plays, and at which step.
  const kept = (i) => ({
    graphicInstanceId: i.id, graphicId: i.graphicId, moduleUrl: i.moduleUrl, layer: i.layer, slot: i.slot, own: i.own,
    data: i.data, renderCharacteristics: i.renderCharacteristics, played: i.played, currentStep: i.currentStep ?? null,
  });
  const report = () => {
    post('graphics:' + JSON.stringify(list()));
    post('graphicsRestore:' + JSON.stringify({ restored, instances: instances.map(kept), lost }));
  };

  // Answers come only from the frame's own window, as JSON text.
  const pending = new Map();
  window.addEventListener('message', (event) => {
    if (typeof event.data !== 'string') return;
    let m;
    try { m = JSON.parse(event.data); } catch (e) { return; }
    const waiting = m && pending.get(m.id);
    if (!waiting || event.source !== waiting.source) return;
    pending.delete(m.id);
    waiting.resolve(m);
  });

  function ask(frameWindow, request) {
    const id = ++nextCall;
    return new Promise((resolve) => {
      pending.set(id, { source: frameWindow, resolve });
      frameWindow.postMessage(JSON.stringify({ id, ...request }), '*');
    });
  }

  // The graphic's element as seen from here: its methods, called in its frame.
  function elementIn(frameWindow, methods) {
    return {
      has: (name) => methods.includes(name),
      async call(name, argument) {
        const r = await ask(frameWindow, { op: 'call', method: name, argument });
        if (!r.ok) throw new Error(r.error);
        return r.value ?? null;
      },
    };
  }

  function place(iframe, layer) {
    const above = Array.from(container.children).find((f) => Number(f.dataset.layer) > layer);
    container.insertBefore(iframe, above || null);
  }

  function frameLoaded(iframe) {
    return new Promise((resolve) => iframe.addEventListener('load', () => resolve(), { once: true }));
  }

  function remove(inst) {
    const at = instances.indexOf(inst);
    if (at < 0) return;
    instances.splice(at, 1);
    inst.removed = true;
    inst.iframe.classList.remove('shown');
    report();
    (async () => {
      try { await inst.loaded; } catch (e) { /* the load answered already */ }
      if (inst.element && inst.element.has('dispose')) {
        let timer;
        const limit = new Promise((resolve) => { timer = setTimeout(resolve, DISPOSE_LIMIT_MS); });
        try {
          await Promise.race([inst.element.call('dispose', {}), limit]);
        } catch (e) {
          log('warn', `${inst.graphicId}: dispose() failed: ${message(e)}`);
        }
        clearTimeout(timer);
      }
      inst.iframe.remove();
    })();
  }

  const number = (v) => (typeof v === 'number' && Number.isFinite(v) ? v
    : typeof v === 'string' && v.trim() !== '' && Number.isFinite(Number(v)) ? Number(v) : 0);
  const outcome = (inst, r) => {
    const o = r && typeof r === 'object' ? r : {};
    return {
      status: 200, graphicInstanceId: inst.id, statusCode: typeof o.statusCode === 'number' ? o.statusCode : 200,
      statusMessage: o.statusMessage ?? null, result: o.result ?? null, currentStep: o.currentStep ?? null,
    };
  };

  // keep: {id, slot, own, play} of an instance that comes back after the page
  // was loaded again; play: the playAction parameters that bring it back to
  // where it was, before anyone else may act on it.
  async function load(arg, keep = null) {
    const a = arg && typeof arg === 'object' ? arg : {};
    const layer = number(a.layer);
    const own = keep ? keep.own : a.slot === undefined || a.slot === null;
    const slot = keep ? keep.slot : own ? --ownSlot : number(a.slot);
    for (const old of instances.filter((i) => i.layer === layer && i.slot === slot)) remove(old);

    const iframe = document.createElement('iframe');
    iframe.setAttribute('sandbox', 'allow-scripts');
    iframe.setAttribute('scrolling', 'no');
    iframe.dataset.layer = String(layer);
    iframe.className = 'shown';
    const inst = { id: keep ? keep.id : uuid(), graphicId: String(a.graphicId ?? ''), layer, slot, own, iframe,
      element: null, currentStep: null, loaded: null, removed: false, moduleUrl: String(a.moduleUrl ?? ''),
      data: a.data ?? {}, renderCharacteristics: a.renderCharacteristics ?? {}, played: false };
    let settle;
    inst.loaded = new Promise((resolve) => { settle = resolve; });
    instances.push(inst);
    report();
    try {
      const ready = frameLoaded(iframe);
      iframe.src = '/lumora/graphic.html';
      place(iframe, layer);
      await ready;
      const moduleUrl = new URL(inst.moduleUrl, location.href).href;
      const created = await ask(iframe.contentWindow, { op: 'create', moduleUrl });
      if (!created.ok) throw new Error(created.error);
      const element = elementIn(iframe.contentWindow, created.methods || []);
      const result = element.has('load') ? await element.call('load', {
        data: inst.data, renderType: 'realtime', renderCharacteristics: inst.renderCharacteristics,
      }) : null;
      inst.element = element;
      if (keep && keep.play) await playAgain(inst, keep.play);
      settle();
      if (inst.removed) return { status: 404, message: 'The graphic was removed while it loaded' };
      report();
      log('info', `${inst.graphicId} loaded on layer ${layer}`);
      return outcome(inst, result);
    } catch (e) {
      settle();
      log('error', `${inst.graphicId}: load() failed: ${message(e)}`);
      remove(inst);
      return { status: 550, message: 'load() failed: ' + message(e) };
    }
  }

  async function action(arg) {
    const a = arg && typeof arg === 'object' ? arg : {};
    const hasLayer = a.layer !== undefined && a.layer !== null;
    const layer = number(a.layer);
    const byId = typeof a.graphicInstanceId === 'string' && a.graphicInstanceId !== '';
    const inst = byId
      ? instances.find((i) => i.id === a.graphicInstanceId && (!hasLayer || i.layer === layer))
      : instances.find((i) => i.layer === layer && !i.own && i.slot === number(a.slot));
    if (!inst) return { status: 404, message: 'No such graphic instance on this render target' };
    await inst.loaded;
    if (!inst.element) return { status: 404, message: 'The graphic did not load' };
    const name = String(a.action ?? '');
    if (!['updateAction', 'playAction', 'stopAction', 'customAction'].includes(name) || !inst.element.has(name))
      return { status: 550, message: `The graphic has no ${name}()` };
    let result;
    try {
      result = await inst.element.call(name, a.params && typeof a.params === 'object' ? a.params : {});
    } catch (e) {
      log('error', `${inst.graphicId}: ${name}() failed: ${message(e)}`);
      return { status: 550, graphicInstanceId: inst.id, message: `${name}() failed: ${message(e)}` };
    }
    if (name === 'playAction') played(inst, result);
    if (name === 'stopAction') inst.played = false;
    if (name === 'updateAction' && a.params && typeof a.params === 'object' && 'data' in a.params) inst.data = a.params.data;
    report();
    return outcome(inst, result);
  }

  function played(inst, result) {
    inst.currentStep = result && typeof result === 'object' ? result.currentStep ?? null : null;
    inst.played = true;
  }

  async function playAgain(inst, params) {
    if (!inst.element.has('playAction')) return;
    try {
      played(inst, await inst.element.call('playAction', params));
    } catch (e) {
      log('error', `${inst.graphicId}: could not be played again after the page was loaded again: ${message(e)}`);
    }
  }

  // ---- bringing graphics back after the page was loaded again

  function lose(record, why) {
    const graphicId = String(record.graphicId ?? '');
    log('error', `${graphicId}: could not be brought back after the page was loaded again: ${why}`);
    lost.push({ graphicInstanceId: typeof record.graphicInstanceId === 'string' ? record.graphicInstanceId : null,
      graphicId, layer: number(record.layer), reason: why });
  }

  // The page lost its document (a crash, a new engine): the host hands back
  // what the old page kept. Each graphic loads again under its id with its
  // last data and, when it was playing, goes straight to its last step.
  // bringBack false: the page went away again soon after its last restores;
  // bringing the same graphics back would only go round, so they are lost.
  async function restore(records, bringBack = true) {
    restored = true;
    const coming = [];
    for (const r of (Array.isArray(records) ? records : []).filter((x) => x && typeof x === 'object')) {
      const id = typeof r.graphicInstanceId === 'string' ? r.graphicInstanceId : '';
      if (id && instances.some((i) => i.id === id)) continue;
      const why = !bringBack ? 'it went away again with the page twice, each time within a minute of coming back'
        : !id || typeof r.moduleUrl !== 'string' || r.moduleUrl === '' ? 'what it was loaded from is not known' : null;
      if (why) {
        lose(r, why);
        continue;
      }
      const own = r.own === true;
      const slot = number(r.slot);
      if (own) ownSlot = Math.min(ownSlot, slot);
      const play = r.played !== true ? null
        : typeof r.currentStep === 'number' ? { goto: r.currentStep, skipAnimation: true } : { skipAnimation: true };
      coming.push([r, load({ graphicId: r.graphicId, moduleUrl: r.moduleUrl, layer: r.layer, data: r.data,
        renderCharacteristics: r.renderCharacteristics }, { id, slot, own, play })]);
    }
    if (coming.length) log('warn', `The page was loaded again: bringing back ${coming.length} graphic(s)`);
    report();
    for (const [r, loading] of coming) {
      const answer = await loading;
      // 404: cleared meanwhile, which is no loss.
      if (answer.status === 550) {
        lose(r, answer.message);
        report();
      }
    }
  }

  function clear(arg) {
    const filters = arg && Array.isArray(arg.filters) ? arg.filters : [];
    const matches = (i) => {
      if (!filters.length) return true;
      const e = entry(i);
      return filters.some((f) => f && typeof f === 'object'
        && ['layer', 'graphicId', 'graphicInstanceId', 'slot'].every((k) => !Object.prototype.hasOwnProperty.call(f, k) || f[k] === e[k]));
    };
    const gone = instances.filter(matches);
    for (const i of gone) remove(i);
    return { status: 200, cleared: gone.map((i) => ({ layer: i.layer, graphicInstanceId: i.id })) };
  }

  window.__graphics = {
    questions: {
      'graphics.load': (arg) => load(arg),
      'graphics.action': action,
      'graphics.clear': clear,
      'graphics.list': () => list(),
    },
    instances,
  };
  // The runtime calls it at the end of its start-up; the report follows the
  // runtime's own, which leave through a message channel too.
  const after = new MessageChannel();
  after.port1.onmessage = () => report();
  Object.defineProperty(window.__graphics, 'startReport', { value: () => after.port2.postMessage(0) });
  // Only the host calls it, once the page said ready again.
  Object.defineProperty(window.__graphics, 'restore', { value: (records, bringBack) => { restore(records, bringBack !== false); } });
})();
