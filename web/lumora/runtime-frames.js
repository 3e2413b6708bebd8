// Time on the runtime page: the channel's transitions of the main layer (with
// the arrow wipe), the output-frame grid when the host paces the page with one
// frame per output frame, the alignment of the layouts' animations to that grid,
// and the frame-timing report.
(function () {
  'use strict';

  const R = window.__lumoraRuntime;
  const { folder, layouts, log, post } = R;

  const fpsParam = Number(new URLSearchParams(location.search).get('fps'));
  const period = R.layoutPage && Number.isFinite(fpsParam) && fpsParam > 0 ? 1000 / fpsParam : 0;

  const clamp01 = (x) => (x < 0 ? 0 : x > 1 ? 1 : x);
  const round2 = (x) => Math.round(x * 100) / 100;

  // ---------------------------------------------------------------- the output-frame grid

  const grid = { time: null, frame: 0, stamp: null };

  // The output frame a page-time stamp belongs to; stamps up to half a frame
  // late are the same frame. Later stamps pull the grid up slowly (the output
  // clock drifts against the computer's), earlier ones move it at once.
  function outputFrame(now) {
    if (grid.stamp === now) return grid.frame;
    grid.stamp = now;
    if (grid.time === null) {
      grid.time = now;
      grid.frame = 0;
      return 0;
    }
    const n = Math.round((now - grid.time) / period);
    grid.frame += n;
    grid.time += n * period;
    const lead = now - grid.time;
    grid.time += lead < 0 ? lead : lead * 0.05;
    return grid.frame;
  }

  // ---------------------------------------------------------------- the page's frames

  const loops = new Set();
  const perFrame = [];
  let frameRequested = false;
  let frameNow = 0;

  function requestFrame() {
    if (frameRequested) return;
    frameRequested = true;
    requestAnimationFrame(onFrame);
  }

  function onFrame(now) {
    frameRequested = false;
    frameNow = now;
    if (period) {
      const frame = outputFrame(now);
      alignAnimations(now);
      noteFrame(frame, now);
    }
    const time = period ? grid.frame * period : now;
    for (const loop of Array.from(loops)) {
      try { loop.step(time); } catch (e) { log('warn', `Transition: ${R.message(e)}`); loops.delete(loop); }
    }
    for (const fn of perFrame) {
      try { fn(now); } catch (e) { log('warn', `Frame: ${R.message(e)}`); }
    }
    if (R.layoutPage) requestFrame();
  }

  // Calls onFrame(progress) on every page frame until progress reaches 1, then onEnd().
  function frameLoop(lengthMs, delayMs, step, end) {
    const loop = { start: null };
    loop.step = (time) => {
      if (loop.start === null) loop.start = time + delayMs;
      const p = lengthMs > 0 ? clamp01((time - loop.start) / lengthMs) : 1;
      step(p);
      if (p >= 1) {
        loops.delete(loop);
        end();
      }
    };
    loops.add(loop);
    requestFrame();
    return { stop: () => loops.delete(loop) };
  }

  // ---------------------------------------------------------------- aligning animations

  const airborne = (l) => l.state === 'Showing' || l.state === 'Shown' || l.state === 'Hiding';

  function alignAnimations(now) {
    const late = now - grid.time;
    const margin = period / 4;
    for (const l of layouts) {
      if (!airborne(l)) continue;
      let animations;
      let shift;
      try {
        const doc = R.docOf(l);
        if (!doc) continue;
        animations = doc.getAnimations();
        shift = doc.timeline.currentTime - now;
      } catch { continue; }
      if (!animations.length || !Number.isFinite(shift)) continue;
      const base = grid.time + shift;
      for (const a of animations) {
        try {
          if (a.playState !== 'running' || a.startTime === null) continue;
          const k = Math.round((a.startTime + margin - base) / period);
          const aligned = base + k * period + late - margin;
          if (Math.abs(aligned - a.startTime) > 0.001) a.startTime = aligned;
        } catch { /* an animation that can't be moved keeps its time */ }
      }
    }
  }

  // ---------------------------------------------------------------- frame timing

  const timing = { current: null, minutes: [], lastReport: -Infinity };

  const alarm = () => {
    const n = Number(folder.frameAlarm);
    return folder.frameAlarm === null || folder.frameAlarm === undefined || !Number.isFinite(n) ? 3 : n;
  };

  function noteFrame(frame, now) {
    const minute = Math.floor(Date.now() / 60000);
    let c = timing.current;
    if (!c || c.minute !== minute) {
      if (c) {
        timing.minutes.push(c);
        if (timing.minutes.length > 30) timing.minutes.shift();
      }
      c = timing.current = { minute, frames: 0, missed: 0, names: new Set(), alarmed: false, last: null };
    }
    const onAir = layouts.filter(airborne);
    if (c.last !== null) {
      const gap = frame - c.last;
      if (gap > 1 && gap < 500 && onAir.length) c.missed += gap - 1;
      c.frames += Math.min(500, Math.max(0, gap));
    }
    c.last = frame;
    for (const l of onAir) c.names.add(l.name);
    const a = alarm();
    if (a > 0 && !c.alarmed && c.missed >= a) {
      c.alarmed = true;
      const names = Array.from(c.names);
      log('warn', `Frame timing: ${c.missed} output frames missed this minute` +
        (names.length ? ' (on air: ' + names.join(', ') + ')' : ''));
    }
    if (now - timing.lastReport > 5000) reportTiming(false, now);
  }

  function reportTiming(atOnce, now = frameNow) {
    if (!R.layoutPage) return;
    timing.lastReport = now;
    const all = timing.minutes.concat(timing.current ? [timing.current] : []);
    post('timing:' + JSON.stringify({
      alarm: alarm(),
      minutes: all.map((m) => ({ t: m.minute * 60000, frames: m.frames, missed: m.missed, onAir: Array.from(m.names) })),
    }));
  }

  // ---------------------------------------------------------------- the arrow wipe

  // Tip positions of the 32-frame path, frames 0 to 29 (pixels of a 1080-line clip).
  const TIPS = [0, 6.7, 26.2, 57.5, 99.7, 152.0, 213.4, 282.9, 359.8, 443.0, 531.7, 625.0, 721.9, 821.5, 923.0,
    1025.4, 1127.8, 1229.2, 1328.9, 1425.8, 1519.1, 1607.8, 1691.0, 1767.9, 1837.5, 1898.9, 1951.1, 1993.3, 2024.6,
    2040.0];

  // 0..1 of the travel at progress p, d frames behind.
  function tip(p, d) {
    const f = p * 31 - d;
    if (f <= 0) return 0;
    if (f >= 29) return 1;
    const i = Math.floor(f);
    return (TIPS[i] + (TIPS[i + 1] - TIPS[i]) * (f - i)) / TIPS[TIPS.length - 1];
  }

  function arrowArea(t) {
    const W = window.innerWidth;
    const H = window.innerHeight;
    const a = t.area;
    const own = a && typeof a === 'object' && Number(a.width) > 0 && Number(a.height) > 0;
    const area = own ? { x: Number(a.x) || 0, y: Number(a.y) || 0, width: Number(a.width), height: Number(a.height) }
      : { x: 0, y: 0, width: W, height: H };
    return { W, H, own, area, cx: area.x + area.width / 2, travel: area.height + area.width / 2 };
  }

  // The arrow of one layout: masks in the page and the same masks for the native layers.
  function arrow(t, coming, replaced) {
    const g = arrowArea(t);
    const { area, cx, W, H } = g;
    const state = { half: 0, opaque: 0 };
    const inArea = (px, py) => px >= area.x && px <= area.x + area.width && py >= area.y && py <= area.y + area.height;
    const above = (px, py, v) => py <= area.y + v - Math.abs(px - cx);

    const wedge = (v, inside, outside) =>
      `conic-gradient(from -45deg at ${round2(cx)}px ${round2(area.y + v)}px, ${inside} 90deg, ${outside} 90deg)`;

    function draw(frame) {
      const s = frame.style;
      if (coming) {
        s.setProperty('mask-image', wedge(state.opaque, 'black', 'transparent') + ', ' +
          wedge(state.half, 'rgba(0, 0, 0, 0.5)', 'transparent'));
        s.setProperty('mask-position', '0 0');
        s.setProperty('mask-size', '100% 100%');
        s.setProperty('mask-repeat', 'no-repeat');
        if (g.own) {
          s.setProperty('clip-path', `inset(${area.y}px ${W - area.x - area.width}px ${H - area.y - area.height}px ${area.x}px)`);
        }
        return;
      }
      const images = replaced ? [wedge(state.opaque, 'transparent', 'black')]
        : [wedge(state.half, 'transparent', 'black'), wedge(state.opaque, 'transparent', 'rgba(0, 0, 0, 0.5)')];
      const positions = images.map(() => '0 0');
      const sizes = images.map(() => '100% 100%');
      if (g.own) {
        const strips = [
          [0, 0, W, area.y],
          [0, area.y + area.height, W, H - area.y - area.height],
          [0, area.y, area.x, area.height],
          [area.x + area.width, area.y, W - area.x - area.width, area.height],
        ];
        for (const [x, y, w, h] of strips) {
          if (!(w > 0 && h > 0)) continue;
          images.push('linear-gradient(black, black)');
          positions.push(`${x}px ${y}px`);
          sizes.push(`${w}px ${h}px`);
        }
      }
      s.setProperty('mask-image', images.join(', '));
      s.setProperty('mask-position', positions.join(', '));
      s.setProperty('mask-size', sizes.join(', '));
      s.setProperty('mask-repeat', 'no-repeat');
    }

    // How much of a layout point shows (native layers, drawn outside the page).
    function maskAt(px, py) {
      if (coming) {
        if (!inArea(px, py)) return 0;
        if (above(px, py, state.opaque)) return 1;
        return above(px, py, state.half) ? 0.5 : 0;
      }
      if (!inArea(px, py)) return 1;
      if (above(px, py, state.opaque)) return 0;
      if (!replaced && above(px, py, state.half)) return 0.5;
      return 1;
    }

    const D = 2 * (W + H + g.travel);
    const tipMask = (v, inside, outside) => {
      const top = round2(area.y + v);
      return { shape: true, inside, outside, quad: [cx, top - 2 * D, cx + D, top - D, cx, top, cx - D, top - D].map(round2) };
    };
    const areaMask = (inside, outside) => ({
      shape: true, inside, outside,
      quad: [area.x, area.y, area.x + area.width, area.y, area.x + area.width, area.y + area.height, area.x,
        area.y + area.height].map(round2),
    });

    // The compositor's shape masks: parts {opacity, masks}.
    function parts() {
      const { half, opaque } = state;
      if (coming) {
        if (!g.own) return [{ opacity: 1, masks: [tipMask(half, 1, 0), tipMask(opaque, 1, 0.5)] }];
        return [{ opacity: 0.5, masks: [areaMask(1, 0), tipMask(half, 1, 0)] },
          { opacity: 1, masks: [areaMask(1, 0), tipMask(opaque, 1, 0)] }];
      }
      if (replaced) {
        if (!g.own) return [{ opacity: 1, masks: [tipMask(opaque, 0, 1)] }];
        return [{ opacity: 1, masks: [areaMask(0, 1)] }, { opacity: 1, masks: [areaMask(1, 0), tipMask(opaque, 0, 1)] }];
      }
      if (!g.own) return [{ opacity: 1, masks: [tipMask(opaque, 0, 1), tipMask(half, 0.5, 1)] }];
      return [{ opacity: 1, masks: [areaMask(0, 1)] }, { opacity: 0.5, masks: [areaMask(1, 0), tipMask(opaque, 0, 1)] },
        { opacity: 1, masks: [areaMask(1, 0), tipMask(half, 0, 1)] }];
    }

    return {
      arrow: true,
      maskAt,
      parts,
      set(p) {
        state.half = tip(p, 0) * g.travel;
        state.opaque = tip(p, 2) * g.travel;
      },
      draw,
      clear(frame) {
        for (const k of ['mask-image', 'mask-position', 'mask-size', 'mask-repeat', 'clip-path']) frame.style.removeProperty(k);
      },
    };
  }

  // Mean of a mask function at 3 × 3 points of a quad (clockwise from top left).
  function coverage(maskAt, q) {
    let sum = 0;
    for (const v of [1 / 6, 1 / 2, 5 / 6]) {
      for (const u of [1 / 6, 1 / 2, 5 / 6]) {
        const tx = q[0] + (q[2] - q[0]) * u;
        const ty = q[1] + (q[3] - q[1]) * u;
        const bx = q[6] + (q[4] - q[6]) * u;
        const by = q[7] + (q[5] - q[7]) * u;
        sum += maskAt(tx + (bx - tx) * v, ty + (by - ty) * v);
      }
    }
    return sum / 9;
  }

  // ---------------------------------------------------------------- transitions

  const MOVES = { moveDown: [0, 1], moveUp: [0, -1], moveRight: [1, 0], moveLeft: [-1, 0] };
  const SEQUENTIAL = new Set(['fadeInOut', 'fadeInOutGrow']);

  function settings() {
    const t = folder.transition;
    return t && typeof t === 'object' ? t : { type: 'none' };
  }

  function lengthMs(t) {
    const d = Number(t.duration);
    const seconds = typeof t.duration === 'number' && d > 0 ? d : t.type === 'arrow' ? 1.28 : 0.5;
    return seconds * 1000;
  }

  function keyframes(t, coming) {
    const shown = { opacity: 1, transform: 'none' };
    const move = MOVES[t.type];
    if (move) {
      const distance = Number(t.distance) || 0;
      const [dx, dy] = [move[0] * distance, move[1] * distance];
      const hidden = coming ? { opacity: 0, transform: `translate(${-dx}px, ${-dy}px)` }
        : { opacity: 0, transform: `translate(${dx}px, ${dy}px)` };
      return { frames: coming ? [hidden, shown] : [shown, hidden], easing: coming ? 'ease-in' : 'ease-out' };
    }
    const grow = t.type === 'fadeAndGrow' || t.type === 'fadeInOutGrow';
    const hidden = grow ? { opacity: 0, transform: `scale(${coming ? 0.8 : 1.2})` } : { opacity: 0, transform: 'none' };
    return { frames: coming ? [hidden, shown] : [shown, hidden], easing: 'linear' };
  }

  // Removes the layout's effect (running or left over) and ends its transition.
  function stopTransition(layout) {
    const run = layout.transition;
    if (run) {
      layout.transition = null;
      run.loop.stop();
      run.effect.remove();
      run.resolve();
    }
    if (layout.leftover) {
      layout.leftover.remove();
      layout.leftover = null;
    }
    layout.arrow = null;
  }

  function run(layout, t, coming, delayMs, replaced) {
    stopTransition(layout);
    const frame = layout.frame;
    if (!frame) return Promise.resolve();
    const length = lengthMs(t);
    let effect;
    if (t.type === 'arrow') {
      const a = arrow(t, coming, replaced);
      a.set(0);
      a.draw(frame);
      layout.arrow = a;
      effect = {
        at(p) { a.set(p); a.draw(frame); },
        remove() { a.clear(frame); if (layout.arrow === a) layout.arrow = null; },
      };
    } else {
      const k = keyframes(t, coming);
      const animation = frame.animate(k.frames, { duration: length, fill: 'both', easing: k.easing });
      animation.pause();
      animation.currentTime = 0;
      effect = {
        at(p) { animation.currentTime = p * length; },
        remove() { try { animation.cancel(); } catch { /* gone with its frame */ } },
      };
    }
    return new Promise((resolve) => {
      const handle = { effect, resolve };
      handle.loop = frameLoop(length, delayMs, (p) => effect.at(p), () => {
        if (layout.transition !== handle) return;
        layout.transition = null;
        if (coming) effect.remove();
        else layout.leftover = effect;
        resolve();
      });
      layout.transition = handle;
    });
  }

  // The channel's transition for a layout, or null (preview pages, background
  // and foreground layers, type "none").
  function transitionFor(layout) {
    if (!R.layoutPage || !R.isMain(layout)) return null;
    const t = settings();
    if (typeof t.type !== 'string' || t.type === '' || t.type === 'none') return null;
    const type = t.type in MOVES || SEQUENTIAL.has(t.type) || ['fade', 'fadeAndGrow', 'arrow'].includes(t.type) ? t.type : 'fade';
    const used = Object.assign({}, t, { type });
    return {
      type,
      layoutAnimations: t.layoutAnimations === true,
      in: (l, replacing) => run(l, used, true, replacing && SEQUENTIAL.has(type) ? lengthMs(used) : 0, false),
      out: (l, replaced) => run(l, used, false, 0, !!replaced),
    };
  }

  if (R.layoutPage) requestFrame();

  Object.assign(R, {
    period, outputFrame, frameLoop, transitionFor, stopTransition, reportTiming, coverage, tip,
    everyFrame: (fn) => { perFrame.push(fn); requestFrame(); },
  });
})();
