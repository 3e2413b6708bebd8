  // ---------------------------------------------------------------- the layout object

  Object.assign(tessel, {
    time: { parseTimeSpan, parseDateTime, parseTarget, formatClock, formatDuration, formatVarnel, formatPlain },
    onIn: addHandler('in'),
    onOut: addHandler('out'),
    onState: addHandler('state'),
    onData: addHandler('data'),
    onSettle: addHandler('settle'),
    get,
    contextOf,
    bind: (root) => bind(root),
    setText: (el, text) => guard(setText, null, [el, text]),
    finished(elementName, count) {
      if (host && typeof host.finished === 'function') guard(host.finished, host, [elementName ?? null, count]);
    },
    log: (text) => log('info', textOf(text)),
    mediaUrl,
    format,
    condition: (expression, context) => evaluateCondition(expression, scopeOf(context)),

    _attach(h, data) {
      host = h || null;
      update(data || {});
      const waiting = waitingForHost.splice(0);
      for (const fn of waiting) guard(fn);
    },
    _ready() {
      const clips = Array.from(document.querySelectorAll('lu-mask,[data-mask]'));
      return Promise.all(clips.map((clip) => Promise.resolve(
        typeof clip._prepare === 'function' ? guard(clip._prepare, clip) : undefined).catch((e) => {
        log('info', 'handler failed: ' + (e && e.message !== undefined ? e.message : String(e)));
      }))).then(() => undefined);
    },
    _update: update,
    _setState: setState,
    _handlers: (kind) => (hasOwn(handlers, kind) ? handlers[kind].slice().concat(clipHandlers(kind)) : []),
    _show: showElement,
    _media() {
      const out = [];
      for (const el of mediaElements) {
        const g = typeof el._geometry === 'function' ? guard(el._geometry, el) : null;
        if (g) out.push(g);
      }
      return out;
    },
    _mediaEnded(key) {
      for (const el of mediaElements) {
        if (el._key === key && typeof el._ended === 'function') guard(el._ended, el);
      }
    },
  });

  window.tessel = tessel;

  // ---------------------------------------------------------------- start

  installMissingImages();
  defineElements();
  guard(watchMasks);
  applyFrameSize();
  window.addEventListener('resize', () => guard(applyFrameSize));

  function onParsed() {
    guard(applyFrameSize);
    guard(markMissingImages);
    // A page opened without a host still shows its fallbacks and styled text.
    if (!host) bind(document);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', onParsed, { once: true });
  else onParsed();
  window.addEventListener('load', () => { guard(markMissingImages); fitAll(document); }, { once: true });
  if (document.fonts && document.fonts.ready) document.fonts.ready.then(() => fitAll(document), () => {});
})();
