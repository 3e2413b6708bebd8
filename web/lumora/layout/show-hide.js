  // ---------------------------------------------------------------- show and hide

  const savedDisplay = new WeakMap();
  const shownAt = new WeakMap();

  function showElement(el, on) {
    if (!el || !el.style) return;
    if (!on) {
      if (el.style.display !== 'none') {
        savedDisplay.set(el, el.style.display);
        el.style.display = 'none';
      }
      return;
    }
    if (el.style.display !== 'none' && getComputedStyle(el).display !== 'none') return;
    shownAt.set(el, performance.now());
    const saved = savedDisplay.get(el);
    if (saved) el.style.display = saved; else el.style.removeProperty('display');
    savedDisplay.delete(el);
  }

  // Whether the element or one of its ancestors was shown less than ms ago.
  function shownWithin(el, ms) {
    const now = performance.now();
    for (let e = el; e; e = e.parentElement) {
      const t = shownAt.get(e);
      if (t !== undefined && now - t < ms) return true;
    }
    return false;
  }

