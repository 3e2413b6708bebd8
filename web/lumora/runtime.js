// The runtime page of a layout channel: runs the client packets that the host
// hands it strictly one after another, answers the host's page questions, and
// defines the page object window.__lumora that the host's scripts call.
(function () {
  'use strict';

  const R = window.__lumoraRuntime;
  const { C, folder, layouts, globals, sources, log, send, packet, post, message } = R;
  const { hasOwn, serverName } = C;

  // ---------------------------------------------------------------- the queue

  let chain = Promise.resolve();
  function enqueue(work) {
    chain = chain.then(work).catch((e) => log('error', `Packet failed: ${e?.stack || e}`));
    return chain;
  }

  // ---------------------------------------------------------------- addressing

  function targetLayouts(p, what, which) {
    if (serverName(p.LayoutName)) {
      const l = R.find(p.LayoutName);
      if (!l) log('warn', `Unable to ${what}: layout ${serverName(p.LayoutName)} is not loaded`);
      return l ? [l] : [];
    }
    return which === 'onair' ? layouts.filter((l) => R.isMain(l) && R.onAir(l)) : layouts.slice();
  }

  function findElements(layout, name) {
    if (name === null || name === undefined || name === '') return layout.frame ? [layout.frame] : [];
    const doc = R.docOf(layout);
    if (!doc) return [];
    const n = String(name);
    if (n.includes('*')) {
      const start = n.replace(/\*/g, '');
      return Array.from(doc.querySelectorAll('[id],[data-name]')).filter((el) =>
        (el.id !== '' && el.id.startsWith(start)) || (el.hasAttribute('data-name') && el.getAttribute('data-name').startsWith(start)));
    }
    const byId = doc.getElementById(n);
    if (byId) return [byId];
    const byName = Array.from(doc.querySelectorAll('[data-name]')).find((el) => el.getAttribute('data-name') === n);
    return byName ? [byName] : [];
  }

  function record(layout, p) {
    if (p.BypassHistory === true) return;
    layout.history.push(p);
    if (layout.history.length > 50) layout.history.shift();
  }

  // Names that clients choose are keys here: a client that names something
  // new in every packet must not fill the page, so past this many the key
  // that came first goes.
  const KEPT_NAMES = 1000;
  function keep(collection, key, value) {
    if (!collection.has(key) && collection.size >= KEPT_NAMES) collection.delete(collection.keys().next().value);
    if (collection instanceof Map) collection.set(key, value); else collection.add(key);
  }

  // ---------------------------------------------------------------- properties and methods

  function setProperty(layout, p, remember = true) {
    const property = p.PropertyName || 'Text';
    if (!p.ElementName && !/^(?:visibility|opacity)$/i.test(p.PropertyName || '')) {
      const name = p.PropertyName || '(no property)';
      if (!layout.toldNoElement.has(name)) {
        keep(layout.toldNoElement, name);
        log('debug', `${name} without an element name is not a property of the layout ${layout.name}: not set`);
      }
      return;
    }
    if (remember) {
      record(layout, p);
      keep(layout.sets, (p.ElementName || '') + '.' + property,
        { element: p.ElementName || null, property, value: p.Value ?? null, at: C.timestamp() });
    }
    const elements = findElements(layout, p.ElementName);
    if (!elements.length) {
      log('warn', `Unable to set ${p.PropertyName} = ${p.Value}: element ${p.ElementName} does not exist in ${layout.name}`);
      return;
    }
    const win = R.winOf(layout);
    const ctx = { win, mediaUrl: (v) => C.mediaUrl(v, R.channel, folder.folder) };
    for (const el of elements) {
      try {
        C.applyProperty(el, property, p.Value ?? null, el === layout.frame ? { win: null, mediaUrl: ctx.mediaUrl } : ctx);
      } catch (e) {
        log('warn', `Unable to set ${p.ElementName}.${p.PropertyName} in ${layout.name}: ${message(e)}`);
      }
    }
  }

  function callMethod(layout, p, remember = true) {
    const values = Array.isArray(p.Values) ? p.Values : [];
    if (remember) {
      record(layout, p);
      layout.calls.push({ element: p.ElementName || null, method: p.MethodName ?? null, values, at: C.timestamp() });
      if (layout.calls.length > 30) layout.calls.shift();
    }
    const win = R.winOf(layout);
    const targets = p.ElementName ? findElements(layout, p.ElementName) : (win ? [win] : []);
    if (!targets.length) {
      log('warn', `Unable to call ${p.MethodName}: element ${p.ElementName} does not exist in ${layout.name}`);
      return;
    }
    const name = typeof p.MethodName === 'string' ? p.MethodName : '';
    for (const target of targets) {
      const t = R.tesselOf(layout);
      if (target !== win && t && typeof t._callMethod === 'function') {
        try { if (t._callMethod(target, name, values)) continue; } catch (e) {
          log('warn', `${layout.name}: ${p.MethodName} failed: ${message(e)}`);
          continue;
        }
      }
      // On the window only what the layout's scripts define; never the browser's own functions.
      const pick = target === win ? (n) => C.ownWindowFunction(win, n) : (n) => C.elementMethod(target, n);
      const fn = pick(name) || pick(C.lowerFirst(name));
      if (!fn) {
        log('warn', `Unable to call ${p.MethodName}: ${p.ElementName || 'the layout'} in ${layout.name} has no such method`);
        continue;
      }
      try { fn.apply(target, values); } catch (e) {
        log('warn', `${layout.name}: ${p.MethodName} failed: ${message(e)}`);
      }
    }
  }

  const animClass = (name) => 'lu-anim-' + name.toLowerCase().replace(/[^\p{L}\p{Nd}_-]+/gu, '-');

  function animate(layout, p) {
    const name = String(p.StoryboardName);
    const t = R.tesselOf(layout);
    if (t && typeof t._animate === 'function') {
      try { if (t._animate(p.ElementName || null, name)) return; } catch (e) {
        log('warn', `${layout.name}: ${name} failed: ${message(e)}`);
        return;
      }
    }
    const win = R.winOf(layout);
    if (!p.ElementName) {
      const fn = C.ownWindowFunction(win, name) || C.ownWindowFunction(win, C.lowerFirst(name));
      if (fn) {
        try { fn.call(win); } catch (e) { log('warn', `${layout.name}: ${name} failed: ${message(e)}`); }
        return;
      }
    }
    const doc = R.docOf(layout);
    const targets = p.ElementName ? findElements(layout, p.ElementName) : (doc ? [doc.documentElement] : []);
    if (!targets.length) {
      log('warn', `Unable to animate ${name}: element ${p.ElementName} does not exist in ${layout.name}`);
      return;
    }
    const classes = [name, animClass(name)].filter((c) => /^\S+$/.test(c));
    for (const el of targets) {
      el.classList.remove(...classes);
      void win.getComputedStyle(el).animationName;
      void el.offsetWidth;
      el.classList.add(...classes);
      el.dispatchEvent(new win.CustomEvent('tessel:animate', { bubbles: true, detail: name }));
    }
  }

  function seek(layout, p) {
    const doc = R.docOf(layout);
    const win = R.winOf(layout);
    if (!doc) return;
    if (p.Time === null || p.Time === undefined) {
      for (const a of doc.getAnimations()) { try { a.play(); } catch { /* ignored */ } }
      layout.seekKind = null;
      return;
    }
    const kind = String(p.Kind || 'in').toLowerCase();
    const root = doc.documentElement;
    if (kind !== layout.seekKind) {
      for (const c of Array.from(root.classList)) if (c.startsWith('lu-')) root.classList.remove(c);
      for (const row of Array.from(doc.querySelectorAll('.lu-row-static'))) {
        row.classList.remove('lu-row-static');
        row.classList.add('lu-row-in');
      }
      void win.getComputedStyle(root).animationName;
      layout.seekKeep = new Set();
      if (kind === 'out') {
        root.classList.add('lu-in');
        R.finishAnimations(doc);
        layout.seekKeep = new Set(doc.getAnimations());
        void win.getComputedStyle(root).animationName;
        root.classList.add('lu-out');
      } else if (kind === 'in') {
        root.classList.add('lu-in');
      } else {
        root.classList.add('lu-in', 'lu-anim-' + kind.replace(/^on-/, ''));
      }
      layout.seekKind = kind;
    }
    const ms = Number(p.Time) * 1000;
    for (const a of doc.getAnimations()) {
      if (layout.seekKeep && layout.seekKeep.has(a)) continue;
      try { a.pause(); a.currentTime = ms; } catch { /* ignored */ }
    }
  }

  function setDataContext(layout, p, remember = true) {
    if (remember) record(layout, p);
    layout.local = C.parseData(p.DataContext);
    layout.localAt = C.timestamp();
    R.giveData(layout);
    const update = C.ownWindowFunction(R.winOf(layout), 'update');
    if (update) {
      // CasparCG templates take their data as JSON text.
      const text = typeof layout.local === 'string' ? layout.local : JSON.stringify(layout.local);
      try { update.call(R.winOf(layout), text); } catch (e) {
        log('warn', `${layout.name}: update failed: ${message(e)}`);
      }
    }
  }

  // Reloads of changed files wait their turn behind the packets.
  R.queueReload = (layout) => enqueue(() => R.reloadLayout(layout));

  R.replay = (layout, p) => {
    const type = C.shortType(p.$type);
    if (type === 'SetPropertyPacket') setProperty(layout, p, false);
    else if (type === 'CallMethodPacket') callMethod(layout, p, false);
    else if (type === 'SetDataContextPropertyPacket') setDataContext(layout, p, false);
  };

  // Also a key such as "__proto__" is a member of its own.
  const putMember = (o, k, v) => Object.defineProperty(o, k, { value: v, writable: true, enumerable: true, configurable: true });

  function setGlobal(p) {
    if (p.Key === null || p.Key === undefined || p.Key === '') return;
    putMember(globals, String(p.Key), p.Value !== null && p.Value !== undefined ? C.parseData(p.Value) : (p.Values ?? null));
    for (const l of layouts.slice()) R.giveData(l);
  }

  function setBrightness(p) {
    const n = typeof p.Brightness === 'number' ? p.Brightness : Number(p.Brightness);
    const b = p.Brightness !== null && p.Brightness !== '' && Number.isFinite(n) && n >= 0 && n <= 100 ? n : 100;
    document.getElementById('brightness').style.opacity = String(1 - b / 100);
    log('info', `Brightness changed to ${b}`);
  }

  // ---------------------------------------------------------------- sequences

  const sequence = { name: '', steps: [], current: null, counter: 0, shown: null, shownAt: 0 };

  function startSequence(p) {
    sequence.name = p.SequenceName ?? '';
    sequence.steps = Array.isArray(p.Layouts) ? p.Layouts.filter((s) => s && typeof s === 'object') : [];
    sequence.current = null;
    sequence.shown = null;
    sequence.counter++;
    log('info', `Sequence ${sequence.name} started`);
  }

  function stopSequence() {
    if (sequence.current === null) return;
    sequence.steps = [];
    sequence.current = null;
    sequence.shown = null;
    sequence.counter++;
    log('info', `Sequence ${sequence.name} stopped`);
  }

  async function loadStep(step) {
    const mine = ++sequence.counter;
    const layout = await R.load(step.Filename, step.LayoutName, false, false);
    if (!layout || sequence.counter !== mine) return;
    if (step.DataContext !== null && step.DataContext !== undefined) {
      setDataContext(layout, { $type: C.typeName('SetDataContextPropertyPacket'), LayoutName: layout.name, DataContext: step.DataContext });
    }
    applyItems(layout, step, layout.name);
    layout.countFinished = 0;
    R.show(layout, layouts.some((l) => l !== layout && R.isMain(l) && R.onAir(l)));
    if (sequence.counter === mine) {
      sequence.shown = layout;
      sequence.shownAt = Date.now();
    }
    R.unloadAll(layout, 'Sequence');
  }

  const positive = (v) => typeof v === 'number' && v > 0;
  function sequenceTick() {
    const steps = sequence.steps;
    if (!steps.length) return;
    if (sequence.current === null) {
      sequence.current = 0;
      const step = steps[0];
      enqueue(() => loadStep(step));
      return;
    }
    const l = sequence.shown;
    if (!l || l.state !== 'Shown') return;
    const step = steps[sequence.current];
    const elapsed = positive(step.SecondsElapsed) && (Date.now() - sequence.shownAt) / 1000 > step.SecondsElapsed;
    const counted = positive(step.CountFinished) && l.countFinished >= step.CountFinished;
    if (!elapsed && !counted) return;
    sequence.current = (sequence.current + 1) % steps.length;
    sequence.shown = null;
    const next = steps[sequence.current];
    enqueue(() => loadStep(next));
  }
  setInterval(sequenceTick, 100);

  // ---------------------------------------------------------------- requests

  function loadedLayouts() {
    return packet('LoadedLayoutsPacket', {
      WorkingDirectory: folder.folder,
      Layouts: layouts.map((l) => {
        // The last value per pair, in the order each pair first appeared.
        const firstSeen = (type, key) => {
          const order = [];
          const last = new Map();
          for (const p of l.history) {
            if (C.shortType(p.$type) !== type) continue;
            const k = key(p);
            if (!last.has(k)) order.push(k);
            last.set(k, p);
          }
          return order.map((k) => last.get(k));
        };
        const props = firstSeen('SetPropertyPacket', (p) => (p.ElementName ?? '') + '\u0000' + (p.PropertyName ?? ''));
        const calls = firstSeen('CallMethodPacket', (p) => (p.ElementName ?? '') + '\u0000' + (p.MethodName ?? ''));
        const contexts = l.history.filter((p) => C.shortType(p.$type) === 'SetDataContextPropertyPacket');
        const last = contexts.length ? C.parseData(contexts[contexts.length - 1].DataContext) : null;
        return {
          LayoutName: l.name,
          InstanceId: l.instanceId,
          Filename: l.filename,
          State: l.state,
          IsBackgroundLayout: l.isBackground,
          IsForegroundLayout: l.isForeground,
          IsCached: l.isCached ?? null,
          Properties: props.map((p) => ({
            LayoutName: l.name, ElementName: p.ElementName ?? null, PropertyName: p.PropertyName ?? null, Value: C.stripTypes(p.Value),
          })),
          Methods: calls.map((p) => ({
            LayoutName: l.name, ElementName: p.ElementName ?? null, MethodName: p.MethodName ?? null,
            Values: C.stripTypes(Array.isArray(p.Values) ? p.Values : []),
          })),
          DataContext: last && typeof last === 'object' && !Array.isArray(last) ? C.stripTypes(last) : null,
        };
      }),
    });
  }

  // A failed re-read keeps the listing of the last good one; only start-up warns about it.
  async function renderLayoutsOnDisk() {
    try { await R.readFolder(); } catch (e) { /* kept */ }
    return packet('RenderLayoutsOnDiskPacket', {
      WorkingDirectory: folder.folder,
      Layouts: folder.layouts.map((l) => ({ Filename: l.filename ?? l.path, Elements: [] })),
    });
  }

  async function layoutBindings(filename) {
    const answer = { Filename: filename ?? null, Paths: [], Error: null };
    try {
      try { await R.readFolder(); } catch (e) { /* kept, as above */ }
      const path = C.layoutPath(filename, folder.folder);
      const lower = path.toLowerCase();
      const asXaml = lower.replace(/\.html?$/, '.xaml');
      const entry = folder.layouts.find((e) => e.path.toLowerCase() === lower) ||
        folder.layouts.find((e) => e.path.toLowerCase() === asXaml);
      if (!entry) {
        answer.Error = `Layout ${filename} does not exist (${path} in ${folder.folder})`;
        return packet('LayoutBindingsPacket', answer);
      }
      const r = await fetch(C.fileUrl(R.channel, entry.path), { cache: 'no-store' });
      if (!r.ok) {
        answer.Error = `Layout ${entry.path} could not be read (${r.status})`;
        return packet('LayoutBindingsPacket', answer);
      }
      const text = await r.text();
      const B = window.tesselBindings;
      if (/\.xaml$/i.test(entry.path)) {
        const doc = new DOMParser().parseFromString(text, 'application/xml');
        const error = doc.getElementsByTagName('parsererror')[0];
        if (error) {
          const detail = (error.querySelector('div') || error).textContent.trim();
          answer.Error = `Layout ${entry.path} is no valid XAML: ${detail}`;
        } else {
          answer.Paths = B.fromXaml(doc);
        }
      } else {
        let doc = new DOMParser().parseFromString(text, 'text/html');
        const scene = doc.querySelector('script[data-scene]');
        if (scene) {
          const m = await import('/designer/js/scenehtml.js');
          doc = new DOMParser().parseFromString(await m.sceneHtml(scene.getAttribute('data-scene')), 'text/html');
        }
        answer.Paths = B.fromHtml(doc);
      }
    } catch (e) {
      answer.Paths = [];
      answer.Error = message(e);
    }
    return packet('LayoutBindingsPacket', answer);
  }

  // ---------------------------------------------------------------- packets

  // Properties and Methods of a load packet or a sequence step; an item without
  // LayoutName is for the layout just loaded.
  function applyItems(layout, p, layoutName) {
    const items = (list, type) => (Array.isArray(list) ? list : []).filter((x) => x && typeof x === 'object')
      .map((x) => Object.assign({ $type: C.typeName(type) }, x, { LayoutName: x.LayoutName || layoutName }));
    const to = (x, what) => (serverName(x.LayoutName) && !C.sameName(serverName(x.LayoutName), layout.name)
      ? targetLayouts(x, what, 'loaded') : [layout]);
    for (const x of items(p.Properties, 'SetPropertyPacket')) for (const l of to(x, 'set ' + x.PropertyName)) setProperty(l, x);
    for (const x of items(p.Methods, 'CallMethodPacket')) for (const l of to(x, 'call ' + x.MethodName)) callMethod(l, x);
  }

  const isList = (p) => Array.isArray(p);

  async function handle(clientId, p) {
    if (isList(p)) {
      for (const x of p) {
        try { await handle(clientId, x); } catch (e) { log('error', `Packet failed: ${e?.stack || e}`); }
      }
      return;
    }
    const type = p && typeof p === 'object' ? C.shortType(p.$type) : '';
    switch (type) {
      case 'BatchPacket':
        await handle(clientId, Array.isArray(p.Packets) ? p.Packets : []);
        return;
      case 'LoadLayoutPacket':
      case 'LoadAndShowLayoutPacket': {
        stopSequence();
        const layout = await R.load(p.Filename, p.LayoutName, p.IsBackgroundLayout === true, p.IsForegroundLayout === true);
        if (!layout) return;
        applyItems(layout, p, p.LayoutName || layout.name);
        if (type === 'LoadAndShowLayoutPacket') R.showByName(layout.name, p.ShouldBeOnlyLayout !== false);
        return;
      }
      case 'ShowLayoutPacket':
        R.showByName(p.LayoutName, p.ShouldBeOnlyLayout !== false);
        return;
      case 'UnloadLayoutPacket': {
        if (!serverName(p.LayoutName)) { R.unloadAll(null); return; }
        const layout = R.find(p.LayoutName);
        if (!layout) {
          log('warn', `Unable to unload ${serverName(p.LayoutName)} as layout is not loaded`);
          return;
        }
        for (const other of layouts.filter((l) => l !== layout && C.sameName(l.name, layout.name))) R.unload(other);
        R.unload(layout);
        return;
      }
      case 'UnloadAllLayoutsPacket':
        R.unloadAll(null);
        return;
      case 'SetPropertyPacket':
        for (const l of targetLayouts(p, 'set ' + p.PropertyName, 'loaded')) { setProperty(l, p); R.recheckCached(l); }
        return;
      case 'CallMethodPacket':
        for (const l of targetLayouts(p, 'call ' + p.MethodName, 'onair')) { callMethod(l, p); R.recheckCached(l); }
        return;
      case 'AnimateStoryboardPacket':
        if (!p.StoryboardName) { log('warn', 'Unable to animate: no storyboard name'); return; }
        for (const l of targetLayouts(p, 'animate ' + p.StoryboardName, 'loaded')) animate(l, p);
        return;
      case 'DesignerSeekPacket':
        for (const l of targetLayouts(p, 'seek', 'loaded')) seek(l, p);
        return;
      case 'SetGlobalPacket':
        setGlobal(p);
        for (const l of layouts.slice()) R.recheckCached(l);
        return;
      case 'SetDataContextPropertyPacket':
        for (const l of targetLayouts(p, 'set the data context', 'loaded')) { setDataContext(l, p); R.recheckCached(l); }
        return;
      case 'ChangeBrightnessPacket':
        setBrightness(p);
        return;
      case 'SequencePacket':
        startSequence(p);
        return;
      case 'RequestLoadedLayoutsPacket':
        send(clientId, loadedLayouts());
        return;
      case 'RequestRenderLayoutsOnDiskPacket':
        send(clientId, await renderLayoutsOnDisk());
        return;
      case 'RequestLayoutBindingsPacket':
        send(clientId, await layoutBindings(p.Filename));
        return;
      default:
        log('debug', `Packet ${type || '(no $type)'} is not handled`);
    }
  }

  // ---------------------------------------------------------------- questions

  function inspectElements(doc) {
    const out = [];
    try {
      const win = doc.defaultView;
      const selector = '[id],[data-name],[data-bind],[data-src],lu-items';
      const named = '[id],[data-name],[data-bind],[data-src]';
      for (const el of Array.from(doc.body ? doc.body.querySelectorAll(selector) : [])) {
        if (el.closest('template,.lu-row')) continue;
        const style = win.getComputedStyle(el);
        const visible = el.getClientRects().length > 0 && style.visibility !== 'hidden' &&
          (typeof el.checkVisibility !== 'function' || el.checkVisibility({ opacityProperty: true }));
        const item = {
          name: el.id || el.getAttribute('data-name') || null,
          element: el.localName,
          visible,
          binding: el.getAttribute('data-bind') ?? el.getAttribute('data-src'),
        };
        if (el.localName === 'lu-items') {
          const num = (v) => (typeof v === 'number' ? v : null);
          Object.assign(item, {
            binding: el.getAttribute('items'),
            items: num(el.itemCount ?? (Array.isArray(el.items) ? el.items.length : null)),
            page: num(el.page), pages: num(el.pages), rows: el.querySelectorAll('.lu-row').length,
            template: !!el.querySelector('template'), setByClient: el.setByClient === true,
          });
        } else if (el.localName === 'img' || el.localName === 'video') {
          item.src = el.getAttribute('src');
        } else if (!el.querySelector(named)) {
          let text = typeof el.value === 'string' && el.localName !== 'button' ? el.value : el.textContent;
          text = String(text ?? '').replace(/\s+/g, ' ').trim();
          if (text.length > 160) text = text.slice(0, 157) + '...';
          if (text) item.text = text;
        }
        out.push(item);
      }
    } catch (e) {
      out.push({ error: message(e) });
    }
    return out;
  }

  function inspectLayout(l) {
    const doc = R.docOf(l);
    return {
      name: l.name,
      file: l.filename,
      state: l.state,
      instanceId: l.instanceId,
      layer: l.isBackground ? 'background' : l.isForeground ? 'foreground' : 'main',
      dataContext: l.local ?? null,
      dataContextAt: l.localAt,
      properties: Array.from(l.sets.values()),
      calls: l.calls.slice(),
      finished: l.countFinished,
      elements: doc ? inspectElements(doc) : [],
    };
  }

  function inspect(name) {
    const chosen = name ? [R.find(name)].filter(Boolean) : layouts;
    return { globals, sources, layouts: chosen.map(inspectLayout) };
  }

  const frame = (win) => new Promise((r) => win.requestAnimationFrame(() => r()));

  async function settleLayout(l) {
    const win = R.winOf(l);
    const doc = R.docOf(l);
    if (!win || !doc) return;
    try {
      await R.allWithin(R.runHandlers(l, 'settle', []), 5000);
      if (doc.fonts) await R.within(doc.fonts.ready, 2000);
      await R.allWithin(Array.from(doc.images).map((img) => img.decode()), 2000);
      for (let i = 0; i < 5; i++) {
        const busy = doc.getAnimations().filter(R.running);
        if (!busy.length) break;
        R.finishAnimations(doc);
        await R.within(frame(win), 200);
      }
    } catch (e) {
      log('warn', `${l.name}: ${message(e)}`);
    }
  }

  async function settle() {
    await chain;
    await Promise.all(layouts.filter((l) => R.docOf(l) && l.state !== 'Unloaded').map(settleLayout));
    await R.within(frame(window).then(() => frame(window)), 500);
    return true;
  }

  const QUESTIONS = { inspect, settle };

  async function answer(id, question, argument) {
    let result;
    try {
      const graphics = window.__graphics && window.__graphics.questions;
      const fn = hasOwn(QUESTIONS, question) ? QUESTIONS[question]
        : graphics && hasOwn(graphics, question) && typeof graphics[question] === 'function' ? graphics[question].bind(graphics)
          : null;
      result = fn ? { ok: true, value: (await fn(argument)) ?? null } : { ok: false, error: 'unknown question ' + question };
    } catch (e) {
      result = { ok: false, error: message(e) };
    }
    let text;
    try { text = JSON.stringify(result); } catch (e) { text = JSON.stringify({ ok: false, error: message(e) }); }
    post('answer:' + id + ':' + text);
  }

  // ---------------------------------------------------------------- the page object

  // Every packet handed over is reported done once it ran or failed: the host
  // hands the next ones as the page gets through them.
  function receive(clientId, text) {
    let p;
    try {
      p = C.unwrapValues(JSON.parse(text));
    } catch (e) {
      log('warn', `Client ${clientId} sent invalid JSON: ${message(e)}`);
      post('done');
      return;
    }
    enqueue(() => handle(clientId, p)).then(() => post('done'));
  }

  function setSources(changes, full) {
    const ch = changes && typeof changes === 'object' ? changes : {};
    if (full) for (const name of Object.keys(sources)) if (!hasOwn(ch, name)) delete sources[name];
    for (const [name, value] of Object.entries(ch)) {
      if (value === null) delete sources[name];
      else putMember(sources, name, window.tesselSources ? window.tesselSources.build(value, hasOwn(sources, name) ? sources[name] : null) : value);
    }
    for (const l of layouts.slice()) R.giveData(l);
  }

  function mediaEnded(key) {
    const k = String(key ?? '');
    const slash = k.indexOf('/');
    if (slash < 0) return;
    const id = k.slice(0, slash);
    const l = layouts.find((x) => x.mediaKeys.has(k)) || layouts.find((x) => x.instanceId === id);
    const t = l && R.tesselOf(l);
    if (t && typeof t._mediaEnded === 'function') {
      try { t._mediaEnded(k.slice(slash + 1)); } catch (e) { log('warn', `${l.name}: ${message(e)}`); }
    }
  }

  const readOnly = (v) => JSON.parse(JSON.stringify(v ?? null));

  const lumora = {
    receive,
    sources: setSources,
    answer,
    mediaEnded,
    reloadLayouts() {
      enqueue(async () => { for (const l of layouts.slice()) await R.reloadLayout(l); });
    },
    setTransitionMode(mode) {
      folder.transitionMode = String(mode);
      log('info', 'Transition mode: ' + (hasOwn(R.MODES, mode) ? R.MODES[mode] : mode));
    },
    setTransition(value) {
      folder.transition = value ?? { type: 'none' };
      log('info', 'Transition: ' + (folder.transition.type ?? 'none'));
    },
    setMaskMemory(allMB, clipMB) {
      folder.maskMemoryMB = allMB;
      folder.maskClipMB = clipMB;
      R.reportMasks();
    },
    setFrameAlarm(n) {
      folder.frameAlarm = n;
      R.reportTiming(true);
    },
    setPreload(on) {
      R.setPreload(on);
      log('info', 'Preload ' + (on ? 'on' : 'off'));
    },
    get layouts() { return readOnly(layouts.map((l) => ({ name: l.name, filename: l.filename, state: l.state, instanceId: l.instanceId }))); },
    get globals() { return readOnly(globals); },
    get dataSources() { return readOnly(sources); },
  };
  // The host hands back the page's last layouts report once the page loaded
  // again. Not one of the listed members: nobody but the host calls it.
  Object.defineProperty(lumora, 'restore', {
    value(list, bringBack) { enqueue(() => R.restoreLayouts(list, bringBack !== false)); },
  });
  // The operator reloaded the page to start clean: the layouts of the old
  // page's last report are gone, and the clients hear so.
  Object.defineProperty(lumora, 'unloaded', {
    value(list) { enqueue(() => R.announceAllGone(list, null)); },
  });
  Object.defineProperty(window, '__lumora', { value: Object.freeze(lumora), enumerable: true });

  // ---------------------------------------------------------------- start

  // The first work of the queue, so that packets that come early still find the settings.
  enqueue(async function start() {
    try { await R.readFolder(); } catch (e) { log('warn', `Unable to read the layout folder: ${message(e)}`); }
    log('info', `Runtime ready, layouts from ${folder.folder || '(unknown folder)'}`);
    if (R.layoutPage && !R.pageMedia) post('media:' + JSON.stringify({ op: 'reset' }));
    post('ready');
    R.reportLayouts();
    if (window.__graphics) window.__graphics.startReport(); // a page that loaded again has no graphics
    R.nextTask(R.startMedia);
  });
})();
