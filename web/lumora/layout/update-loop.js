  // ---------------------------------------------------------------- the update loop

  // One animation-frame loop drives every time element, flag and ticker.
  const ticking = new Set();
  let loopFrameId = 0;

  // Reads first (computed fonts), then writes: one style pass per frame, not one per element.
  function loopFrame(now) {
    loopFrameId = 0;
    const els = Array.from(ticking);
    for (const el of els) if (el._prepare) guard(el._prepare, el);
    for (const el of els) guard(el._tick, el, [now]);
    if (ticking.size && !loopFrameId) loopFrameId = requestAnimationFrame(loopFrame);
  }

  function joinLoop(el) {
    ticking.add(el);
    if (!loopFrameId) loopFrameId = requestAnimationFrame(loopFrame);
  }

  const leaveLoop = (el) => ticking.delete(el);
  const flagOn = (el, name) => el.hasAttribute(name) && String(el.getAttribute(name)).toLowerCase() !== 'false';
  const elementName = (el) => el.id || null;
  const seconds = (value, fallback) => {
    if (value === null || value === undefined || String(value).trim() === '') return fallback;
    const n = parseTimeSpan(value) / 1000;
    return Number.isFinite(n) ? n : fallback;
  };
  const numberAttr = (el, name, fallback) => {
    const n = asNumber(el.getAttribute(name));
    return n === null ? fallback : n;
  };

