// Run by the host at the start of every document of a channel's runtime page,
// before the document's own scripts. A layout made ready in the background
// (its frame, or a frame around it, has the class "spare") is neither heard
// nor seen playing until it is taken: its Web Audio contexts make no sound
// and keep their time still, its audio and video elements wait. When the
// frame loses the class (the copy is taken) everything starts as it would
// have in a layout loaded at that moment.
(function () {
  'use strict';

  let frame = null;
  try {
    for (let w = window; w !== w.parent; w = w.parent) {
      const el = w.frameElement;
      if (!el) break;
      if (el.classList.contains('spare')) { frame = el; break; }
    }
  } catch {
    return; // a frame of another origin on the way: no ready copy of ours
  }
  if (!frame) return;

  let holding = true;
  const undo = [];
  const later = [];
  const quiet = (p) => { if (p && typeof p.catch === 'function') p.catch(() => {}); };

  // A member of a prototype replaced while the copy waits.
  function replace(proto, name, make) {
    const old = Object.getOwnPropertyDescriptor(proto, name);
    if (!old) return;
    Object.defineProperty(proto, name, make(old));
    undo.push(() => Object.defineProperty(proto, name, old));
  }

  // ---- Web Audio: made without an output device and suspended at once; the
  // layout's own resume and suspend are noted and done once it is taken.
  const Native = window.AudioContext;
  if (typeof Native === 'function') {
    const contexts = new Map();
    const nativeSuspend = Native.prototype.suspend;
    const nativeResume = Native.prototype.resume;
    window.AudioContext = new Proxy(Native, {
      construct(target, args, newTarget) {
        if (!holding) return Reflect.construct(target, args, newTarget);
        const options = Object.assign({}, args[0]);
        const sinkId = options.sinkId ?? '';
        options.sinkId = { type: 'none' };
        let ctx;
        try {
          ctx = Reflect.construct(target, [options, ...args.slice(1)], newTarget);
        } catch {
          ctx = Reflect.construct(target, args, newTarget);
        }
        const entry = { sinkId, running: true, waiting: [] };
        contexts.set(ctx, entry);
        quiet(nativeSuspend.call(ctx));
        return ctx;
      },
    });
    undo.push(() => { if (window.AudioContext !== Native) window.AudioContext = Native; });
    replace(Native.prototype, 'resume', (d) => ({
      ...d,
      value() {
        const entry = holding && contexts.get(this);
        if (!entry) return d.value.call(this);
        entry.running = true;
        return new Promise((resolve, reject) => entry.waiting.push({ resolve, reject }));
      },
    }));
    replace(Native.prototype, 'suspend', (d) => ({
      ...d,
      value() {
        const entry = holding && contexts.get(this);
        if (!entry) return d.value.call(this);
        entry.running = false;
        return Promise.resolve();
      },
    }));
    later.push(() => {
      for (const [ctx, entry] of contexts) {
        if (ctx.state === 'closed') continue;
        const sink = typeof ctx.setSinkId === 'function' ? Promise.resolve(ctx.setSinkId(entry.sinkId)) : Promise.resolve();
        sink.catch(() => {})
          .then(() => (entry.running ? nativeResume.call(ctx) : undefined))
          .then(() => { for (const w of entry.waiting) w.resolve(); }, (e) => { for (const w of entry.waiting) w.reject(e); });
      }
      contexts.clear();
    });
  }

  // ---- audio and video elements: play() and autoplay wait; a pause() meanwhile
  // cancels what waited, as it would have stopped the playing element.
  const Media = window.HTMLMediaElement;
  if (typeof Media === 'function') {
    const wanted = new Map(); // element -> [{resolve, reject}]
    const autoplaying = new Set();
    const nativePlay = Media.prototype.play;
    const nativePause = Media.prototype.pause;
    replace(Media.prototype, 'play', (d) => ({
      ...d,
      value() {
        if (!holding) return d.value.call(this);
        return new Promise((resolve, reject) => {
          if (!wanted.has(this)) wanted.set(this, []);
          wanted.get(this).push({ resolve, reject });
        });
      },
    }));
    replace(Media.prototype, 'pause', (d) => ({
      ...d,
      value() {
        if (holding) {
          autoplaying.delete(this);
          const waits = wanted.get(this) || [];
          wanted.delete(this);
          for (const w of waits) w.reject(new DOMException('The play() request was interrupted by a call to pause().', 'AbortError'));
        }
        return d.value.call(this);
      },
    }));
    replace(Media.prototype, 'autoplay', (d) => ({
      ...d,
      get() { return (holding && autoplaying.has(this)) || d.get.call(this); },
      set(v) {
        if (!holding) { d.set.call(this, v); return; }
        if (v) autoplaying.add(this); else { autoplaying.delete(this); d.set.call(this, false); }
      },
    }));
    const hold = (el) => {
      if (!(el instanceof Media) || !el.hasAttribute('autoplay')) return;
      el.removeAttribute('autoplay');
      autoplaying.add(el);
    };
    // Before the element has data to start: mutation records come first.
    const watch = new MutationObserver((records) => {
      if (!holding) return;
      for (const r of records) {
        if (r.type === 'attributes') { hold(r.target); continue; }
        for (const n of r.addedNodes) {
          if (n.nodeType !== 1) continue;
          hold(n);
          for (const el of n.querySelectorAll('[autoplay]')) hold(el);
        }
      }
    });
    watch.observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ['autoplay'] });
    undo.push(() => watch.disconnect());
    // Whatever still starts (a way not caught above) is stopped and starts again later.
    const stop = (e) => {
      const el = e.target;
      if (!holding || !(el instanceof Media)) return;
      nativePause.call(el);
      try { el.currentTime = 0; } catch { /* not seekable yet */ }
      autoplaying.add(el);
    };
    window.addEventListener('play', stop, true);
    undo.push(() => window.removeEventListener('play', stop, true));
    later.push(() => {
      for (const el of autoplaying) {
        el.setAttribute('autoplay', '');
        if (el.paused && !wanted.has(el)) quiet(nativePlay.call(el));
      }
      for (const [el, waits] of wanted) {
        nativePlay.call(el).then(() => { for (const w of waits) w.resolve(); }, (e) => { for (const w of waits) w.reject(e); });
      }
      autoplaying.clear();
      wanted.clear();
    });
  }

  function release() {
    if (!holding) return;
    holding = false;
    for (const fn of undo.splice(0)) { try { fn(); } catch { /* keeps the others */ } }
    for (const fn of later.splice(0)) { try { fn(); } catch { /* keeps the others */ } }
  }

  const taken = new MutationObserver(() => { if (!frame.classList.contains('spare')) release(); });
  taken.observe(frame, { attributes: true, attributeFilter: ['class'] });
  undo.push(() => taken.disconnect());
})();
