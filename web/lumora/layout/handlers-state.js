  // ---------------------------------------------------------------- handlers and state

  const handlers = { in: [], out: [], state: [], data: [], settle: [] };
  const addHandler = (kind) => (fn) => { if (typeof fn === 'function') handlers[kind].push(fn); };

  function restartElement(el) {
    if (typeof el.Restart === 'function') { el.Restart(); return; }
    if (el.localName === 'iframe') {
      let sameOrigin = false;
      try { sameOrigin = el.contentWindow.location.origin === window.location.origin; } catch (e) { sameOrigin = false; }
      if (sameOrigin) el.contentWindow.location.reload();
      return;
    }
    for (const a of el.getAnimations({ subtree: true })) { a.cancel(); a.play(); }
  }

  function update(data) {
    const d = data || {};
    if (d.globals !== undefined) tessel.globals = d.globals && typeof d.globals === 'object' ? d.globals : {};
    if (d.sources !== undefined) tessel.sources = d.sources && typeof d.sources === 'object' ? d.sources : {};
    if (d.local !== undefined) tessel.local = d.local;
    if (d.globals !== undefined) guard(applyResources);
    bind(document);
    for (const fn of handlers.data.slice()) guard(fn, window, [tessel]);
    window.dispatchEvent(new CustomEvent('tessel:data', { detail: tessel }));
  }

  function setState(state) {
    tessel.state = state;
    for (const fn of handlers.state.slice()) guard(fn, window, [state]);
    for (const el of Array.from(document.querySelectorAll('*'))) {
      if (typeof el.tesselStateChanged === 'function') guard(el.tesselStateChanged, el, [state]);
    }
    if (state === 'OnAir') {
      for (const el of Array.from(document.querySelectorAll('[data-restart]'))) guard(restartElement, null, [el]);
    }
    window.dispatchEvent(new CustomEvent('tessel:state', { detail: state }));
  }

