#pragma once

// The page's side of getting its sound back after the sound server went away
// and came back. The engine does not reopen a stream that failed: a Web Audio
// context is suspended with an "error" event, a media element fails with an
// audio renderer error, even one the page had paused. The watcher, run in
// the page's own world before its scripts (in every frame), notes the
// contexts and the elements that were playing; once the page's sink is there
// again, the restore call resumes those contexts and reloads those elements
// at their position. What the page had paused itself is left as it is.

namespace qn::browser {

inline constexpr const char* pageSoundWatcher = R"JS((() => {
  if (Object.getOwnPropertyDescriptor(globalThis, '__qnPageSound')) return;
  const contexts = [];
  const media = new Map();
  const Native = globalThis.AudioContext;
  if (typeof Native === 'function') {
    const Watched = new Proxy(Native, {
      construct(target, args, newTarget) {
        const context = Reflect.construct(target, args, newTarget);
        context.addEventListener('error', () => contexts.push(new WeakRef(context)));
        return context;
      },
    });
    Object.defineProperty(globalThis, 'AudioContext', { value: Watched, writable: true, configurable: true });
    Object.defineProperty(Native.prototype, 'constructor', { value: Watched, writable: true, configurable: true });
  }
  // The failure pauses an element only after its error event: until then
  // this says whether it was playing.
  const playing = new WeakSet();
  addEventListener('playing', (event) => { if (event.target instanceof HTMLMediaElement) playing.add(event.target); }, true);
  addEventListener('pause', (event) => { playing.delete(event.target); }, true);
  addEventListener('error', (event) => {
    const el = event.target;
    if (el instanceof HTMLMediaElement && playing.has(el) && el.error &&
        /AUDIO_RENDERER_ERROR/.test(el.error.message || ''))
      media.set(el, el.currentTime);
  }, true);
  Object.defineProperty(globalThis, '__qnPageSound', {
    value: () => {
      let restored = 0;
      for (const ref of contexts.splice(0)) {
        const context = ref.deref();
        if (!context || context.state !== 'suspended') continue;
        context.resume().catch(() => {});
        ++restored;
      }
      for (const [el, at] of media) {
        media.delete(el);
        // Still failed, and a source that loading again can reach.
        if (!el.error || !el.currentSrc || el.currentSrc.startsWith('blob:')) continue;
        el.load();
        try { el.currentTime = at; } catch (e) {}
        el.play().catch(() => {});
        ++restored;
      }
      return restored;
    },
  });
})();)JS";

inline constexpr const char* pageSoundRestore = "typeof __qnPageSound === 'function' ? __qnPageSound() : 0";

} // namespace qn::browser
