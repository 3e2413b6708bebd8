  // ---------------------------------------------------------------- mask clips

  const VIDEO_CLIP = /\.(?:mov|mp4|m4v|webm|mkv|mxf|avi|mpg|mpeg|ts)$/i;
  const NUMBER_FIELD = /%(0?)(\d*)d/;
  const clips = new Map();
  const maskInfos = new Map();

  const cssUrl = (u) => 'url("' + String(u).replace(/["\\\n\r\f]/g, (c) => '%' + c.charCodeAt(0).toString(16).padStart(2, '0')) + '")';
  const intOf = (v, fallback) => { const n = parseInt(v, 10); return Number.isFinite(n) ? n : fallback; };

  function clipSetting(el, name) {
    if (el.localName === 'lu-mask') return el.getAttribute(name);
    return el.getAttribute(name === 'src' ? 'data-mask' : 'data-mask-' + name);
  }

  // The cache information of a video clip, asked again every 300 ms while it is made, at most 5 minutes.
  function askMaskInfo(file, channelLetter) {
    const url = new URL(String(mediaUrl(file)), location.href);
    const m = LAYOUT_FILE_URL.exec(url.pathname);
    if (!m) return null;
    const path = decodeURIComponent(m[2]);
    const key = path + '\n' + (channelLetter || '');
    if (maskInfos.has(key)) return maskInfos.get(key);
    const q = `file=${encodeURIComponent(path)}` + (channelLetter ? `&channel=${encodeURIComponent(channelLetter)}` : '');
    const started = Date.now();
    let told = false;
    const entry = new Promise((resolve) => {
      const ask = async () => {
        let info = null;
        try {
          const r = await fetch(`/api/channels/${m[1]}/lumora/mask?${q}`, { cache: 'no-store' });
          info = r.ok ? await r.json() : { state: 'failed', error: 'HTTP ' + r.status };
        } catch (e) { info = null; }
        if (info && (info.state === 'ready' || info.state === 'failed')) { resolve(info); return; }
        if (info && !told) { told = true; log('info', `Mask clip ${file}: making its frames (once)`); }
        if (Date.now() - started >= 300000) {
          log('warn', `Mask clip ${file}: its frames weren't ready in time`);
          maskInfos.delete(key);
          resolve(null);
          return;
        }
        setTimeout(ask, 300);
      };
      ask();
    });
    maskInfos.set(key, entry);
    return entry;
  }

  class MaskClip {
    constructor(el) {
      this.el = el;
      this.key = nextMediaKey('lu-mask');
      this.outPhase = false;
      this.info = undefined;
      this.variant = null;
      this.animation = null;
      this.prepared = null;
      this.preparing = null;
      this.sheetOpen = null;
      this.resting = 0;
    }

    // The video's cache information is there and usable.
    get ok() { return !!this.info && this.info.state === 'ready'; }

    get Src() { return (clipSetting(this.el, 'src') || '').replace(/\\/g, '/'); }
    get isVideo() { return VIDEO_CLIP.test(this.Src); }
    get Frames() {
      if (this.isVideo && this.ok && this.info.frames) return this.info.frames;
      return Math.max(1, intOf(clipSetting(this.el, 'frames'), 1));
    }
    get Columns() {
      if (this.isVideo && this.ok && this.info.columns) return this.info.columns;
      return Math.min(this.Frames, Math.max(1, intOf(clipSetting(this.el, 'columns'), this.Frames)));
    }
    get Rows() { return Math.ceil(this.Frames / this.Columns); }
    get Fps() {
      const own = Number(clipSetting(this.el, 'fps'));
      if (own > 0) return own;
      return this.isVideo && this.ok && this.info.fps > 0 ? this.info.fps : 50;
    }
    get Delay() { return Math.max(0, Number(clipSetting(this.el, 'delay')) || 0); }
    get plays() {
      const words = String(clipSetting(this.el, 'play') ?? 'in').toLowerCase().split(/[\s,]+/).filter(Boolean);
      return new Set(words.length ? words : ['in']);
    }
    get Sequence() { return (this.isVideo && this.variant !== 'sheet') || NUMBER_FIELD.test(this.Src); }
    get Invert() {
      if (this.keyedInvert !== null && this.keyedInvert !== undefined) return this.keyedInvert;
      const v = clipSetting(this.el, 'invert');
      const on = v !== null && String(v).toLowerCase() !== 'false';
      return this.outPhase ? !on : on;
    }

    framePattern() {
      if (this.isVideo) return this.ok ? (this.variant === 'half' ? this.info.half : this.info.src) : null;
      return this.Src;
    }

    frameUrl(i) {
      const pattern = this.framePattern();
      if (!pattern) return null;
      const first = this.isVideo ? 0 : intOf(clipSetting(this.el, 'first'), 0);
      const text = pattern.replace(NUMBER_FIELD, (all, zero, width) =>
        String(i + first).padStart(intOf(width, 0), zero ? '0' : ' '));
      return this.isVideo ? text : String(mediaUrl(text));
    }

    sheetUrl() {
      if (this.isVideo) return this.ok ? this.info.sheet : null;
      if (this.Sequence) return clipSetting(this.el, 'sheet') ? String(mediaUrl(clipSetting(this.el, 'sheet'))) : null;
      return String(mediaUrl(this.Src));
    }

    restingFrame() { return this.plays.has('in') && !this.outPhase ? this.Frames - 1 : 0; }

    styles(image, size) {
      const s = this.el.style;
      const inverted = this.Invert;
      s.setProperty('mask-image', inverted ? 'linear-gradient(black, black), ' + image : image);
      s.setProperty('mask-size', inverted ? '100% 100%, ' + size : size);
      s.setProperty('mask-repeat', 'no-repeat');
      s.setProperty('mask-mode', 'alpha');
      s.setProperty('mask-origin', 'border-box');
      s.setProperty('mask-composite', inverted ? 'exclude' : 'add');
    }

    clear() {
      for (const k of ['mask-image', 'mask-size', 'mask-repeat', 'mask-mode', 'mask-origin', 'mask-composite', 'mask-position']) {
        this.el.style.removeProperty(k);
      }
    }

    // fit "scene": a sequence spans the whole page, placed where the element is in it.
    get scene() { return this.Sequence && clipSetting(this.el, 'fit') === 'scene'; }
    sceneSize() {
      return this.scene ? `${document.documentElement.clientWidth}px ${document.documentElement.clientHeight}px` : '100% 100%';
    }
    scenePosition() {
      if (!this.scene) return '0 0';
      let x = 0, y = 0;
      for (let e = this.el; e; e = e.offsetParent) { x += e.offsetLeft; y += e.offsetTop; }
      return `${-x}px ${-y}px`;
    }
    watchScene() {
      if (!this.scene) { if (this.resize) { this.resize.disconnect(); this.resize = null; } return; }
      if (this.resize || typeof ResizeObserver !== 'function') return;
      this.resize = new ResizeObserver(() => {
        if (clips.get(this.el) !== this) return;
        this.el.style.setProperty('mask-size', this.Invert ? '100% 100%, ' + this.sceneSize() : this.sceneSize());
        this.position(this.scenePosition());
      });
      this.resize.observe(this.el);
      this.resize.observe(document.documentElement);
    }

    position(p) {
      this.el.style.setProperty('mask-position', this.Invert ? '0 0, ' + p : p);
    }

    showFrame(i) {
      const f = Math.max(0, Math.min(this.Frames - 1, Math.floor(i)));
      this.current = f;
      if (this.Sequence) {
        const url = this.frameUrl(f);
        if (url) this.styles(cssUrl(url), this.sceneSize());
        this.position(this.scenePosition());
        return;
      }
      const c = this.Columns, r = this.Rows;
      const col = f % c, row = Math.floor(f / c);
      const x = c > 1 ? (col / (c - 1)) * 100 : 0;
      const y = r > 1 ? (row / (r - 1)) * 100 : 0;
      this.position(`${round4(x)}% ${round4(y)}%`);
    }

    setup() {
      this.stopAnimation();
      if (!this.Src) { this.disconnect(); return; }
      if (this.isVideo) {
        if (this.info === undefined) {
          this.el.style.setProperty('mask-image', 'linear-gradient(transparent, transparent)');
          this.el.style.setProperty('mask-repeat', 'no-repeat');
          const asked = askMaskInfo(this.Src, clipSetting(this.el, 'channel'));
          if (!asked) {
            // Without the host's mediaUrl nothing is known of the layout folder.
            if (host && typeof host.mediaUrl === 'function') log('info', `Mask clip ${this.Src}: only videos of the layout folder can be masks`);
            this.info = null;
            return;
          }
          this.info = null;
          this.infoPromise = asked.then((info) => {
            if (info && info.state === 'failed') log('warn', `Mask clip ${this.Src}: ${info.error || "can't be read"}`);
            // A failed answer stays: it is a result, though not a usable one.
            this.info = info && (info.state === 'ready' || info.state === 'failed') ? info : undefined;
            if (this.ok && clips.get(this.el) === this) this.setup();
          });
          return;
        }
        if (!this.ok) return;
        if (!this.variant && host) this.variant = this.chooseVariant();
      }
      const sheet = this.Sequence ? null : this.sheetUrl();
      this.watchScene();
      if (this.Sequence) this.styles(cssUrl(this.frameUrl(0) || ''), this.sceneSize());
      else this.styles(cssUrl(sheet), `${this.Columns * 100}% ${this.Rows * 100}%`);
      this.showFrame(this.restingFrame());
      this.openSheet();
      if (!this.Sequence) this.prepared = null;
    }

    chooseVariant() {
      const i = this.info;
      const variants = [{ variant: 'full', width: i.width, height: i.height }];
      if (i.half) variants.push({ variant: 'half', width: i.halfWidth, height: i.halfHeight });
      if (i.sheet) {
        variants.push({ variant: 'sheet', width: (i.sheetWidth || 480) * i.columns, height: (i.sheetHeight || 270) * i.rows, frames: 1 });
      }
      const answer = typeof host.maskVariant === 'function'
        ? guard(host.maskVariant, host, [{ id: i.key || this.Src, file: this.Src, frames: i.frames, variants }]) : null;
      return typeof answer === 'string' ? answer : 'full';
    }

    // The media layers inside are masked by the compositor from the clip's sprite sheet.
    openSheet() {
      const url = this.isVideo ? (this.ok && this.info.sheet) : this.sheetUrl();
      const file = this.isVideo ? (this.ok && this.info.sheetFile) : clipSetting(this.el, this.Sequence ? 'sheet' : 'src');
      if (!url || !file || !host || typeof host.media !== 'function' || host.preview) return;
      if (this.sheetOpen === file) return;
      this.closeSheet();
      const img = new Image();
      img.onload = () => {
        if (clips.get(this.el) !== this || this.sheetOpen !== null) return;
        this.sheetOpen = file;
        guard(host.media, host, ['open', { key: this.key, file, mask: true, loop: false, fit: 'fill', width: img.naturalWidth, height: img.naturalHeight }]);
      };
      img.src = url;
    }

    closeSheet() {
      if (this.sheetOpen === null) return;
      this.sheetOpen = null;
      if (host && typeof host.media === 'function') guard(host.media, host, ['close', { key: this.key }]);
    }

    stopAnimation() {
      if (this.animation) { try { this.animation.cancel(); } catch (e) { /* gone */ } }
      this.animation = null;
    }

    // Loads and decodes every frame of a sequence, then warms up one animation per invert direction.
    prepare() {
      if (!host || (host.preview && !host.designer)) return Promise.resolve();
      if (this.isVideo && !this.ok) return (this.infoPromise || Promise.resolve()).then(() => (this.ok ? this.prepare() : undefined));
      if (!this.Sequence) return Promise.resolve();
      const signature = JSON.stringify([this.Src, clipSetting(this.el, 'first'), this.Frames, this.Fps,
        clipSetting(this.el, 'play'), clipSetting(this.el, 'invert'), clipSetting(this.el, 'channel'), this.framePattern(), this.variant]);
      if (this.preparing && this.preparing.signature === signature) return this.preparing.done;
      const n = this.Frames;
      const urls = Array.from({ length: n }, (_, i) => this.frameUrl(i));
      const work = { signature, animations: {} };
      this.preparing = work;
      work.done = (async () => {
        let failed = 0;
        await Promise.all(urls.map((u) => {
          const img = new Image();
          img.src = u;
          return img.decode().catch(() => { failed++; });
        }));
        if (failed) log('warn', `Mask clip ${this.Src}: ${failed} of ${n} frames could not be read`);
        const plays = this.plays;
        const both = (plays.has('in') && plays.has('out')) || plays.has('none');
        const setting = clipSetting(this.el, 'invert');
        const own = setting !== null && String(setting).toLowerCase() !== 'false';
        for (const inverted of both ? [false, true] : [own]) {
          const image = (i) => (inverted ? 'linear-gradient(black, black), ' : '') + cssUrl(urls[i]);
          const keys = urls.map((u, i) => ({ offset: i / n, maskImage: image(i), easing: 'step-end' }));
          keys.push({ offset: 1, maskImage: image(n - 1) });
          const a = this.el.animate(keys, { duration: (n / this.Fps) * 1000, fill: 'both' });
          a.pause();
          for (let i = 0; i < n; i++) {
            a.currentTime = ((i + 0.5) / this.Fps) * 1000;
            void getComputedStyle(this.el).maskImage;
            if (i % 10 === 9) await new Promise((r) => setTimeout(r, 0));
          }
          a.cancel();
          work.animations[inverted ? 'inverted' : 'plain'] = keys;
        }
        await new Promise((r) => setTimeout(r, 300));
        if (this.preparing === work) this.prepared = work;
      })();
      return work.done;
    }

    restart() {
      this.stopAnimation();
      const keys = this.prepared && this.prepared.animations[this.Invert ? 'inverted' : 'plain'];
      const timing = { duration: (this.Frames / this.Fps) * 1000, delay: (this.Delay / this.Fps) * 1000, fill: 'both' };
      if (this.Sequence) {
        if (!keys) { this.showFrame(this.restingFrame()); return; }
        this.animation = this.el.animate(keys, timing);
        return;
      }
      const c = this.Columns, r = this.Rows;
      const keysSheet = Array.from({ length: this.Frames }, (_, i) => {
        const x = c > 1 ? ((i % c) / (c - 1)) * 100 : 0;
        const y = r > 1 ? (Math.floor(i / c) / (r - 1)) * 100 : 0;
        const p = `${round4(x)}% ${round4(y)}%`;
        return { offset: i / this.Frames, maskPosition: this.Invert ? '0 0, ' + p : p, easing: 'step-end' };
      });
      keysSheet.push(Object.assign({}, keysSheet[keysSheet.length - 1], { offset: 1 }));
      this.animation = this.el.animate(keysSheet, timing);
    }

    in() {
      if (this.outPhase) { this.outPhase = false; this.setup(); }
      if (this.plays.has('in')) this.restart(); else { this.stopAnimation(); this.showFrame(this.restingFrame()); }
    }

    out() {
      if (!this.plays.has('out')) return;
      if (this.plays.has('in')) { this.outPhase = true; this.setup(); }
      this.restart();
    }

    Stop() { this.stopAnimation(); this.showFrame(0); }
    Finish() { this.stopAnimation(); this.showFrame(this.Frames - 1); }

    frame() {
      const a = this.animation;
      if (a) {
        const t = a.effect.getComputedTiming();
        if (t.progress !== null) return Math.min(this.Frames - 1, Math.floor(t.progress * this.Frames));
      }
      return this.animation ? this.current ?? this.restingFrame() : this.current ?? this.restingFrame();
    }

    maskGeometry() {
      if (this.keyed && this.keyedShow === 'all') return false;
      if (this.sheetOpen === null || (this.keyed && this.keyedShow === 'none')) return null;
      const r = this.el.getBoundingClientRect();
      const f = this.frame();
      const c = this.Columns, rows = this.Rows;
      const col = f % c, row = Math.floor(f / c);
      return {
        key: this.key, quad: [r.left, r.top, r.right, r.top, r.right, r.bottom, r.left, r.bottom], invert: this.Invert,
        rect: [col / c, row / rows, (col + 1) / c, (row + 1) / rows],
      };
    }

    disconnect() {
      if (this.resize) { this.resize.disconnect(); this.resize = null; }
      this.stopAnimation();
      this.closeSheet();
      this.clear();
      this.prepared = null;
      this.preparing = null;
    }
  }

  const round4 = (x) => Math.round(x * 10000) / 10000;

  function clipOf(el) {
    let c = clips.get(el);
    if (!c) {
      c = new MaskClip(el);
      clips.set(el, c);
      // An element may bring its own preparation.
      if (typeof el._prepare !== 'function') { el._prepare = () => c.prepare(); c.ownPrepare = true; }
      el.RestartMask = () => c.restart();
      el.StopMask = () => c.Stop();
      el.FinishMask = () => c.Finish();
      el.maskGeometry = () => c.maskGeometry();
      if (el.localName !== 'lu-mask') el.clip = c;
    }
    return c;
  }

  function dropClip(el) {
    const c = clips.get(el);
    if (!c) return;
    clips.delete(el);
    c.disconnect();
    if (c.ownPrepare) delete el._prepare;
    for (const k of ['RestartMask', 'StopMask', 'FinishMask', 'maskGeometry']) delete el[k];
    if (el.localName !== 'lu-mask') delete el.clip;
  }

  // ---- keyframed masks: the layout's CSS drives a clip that plays "none"

  let keyedRegistered = false;
  function registerKeyed() {
    if (keyedRegistered || !window.CSS || typeof CSS.registerProperty !== 'function') return;
    keyedRegistered = true;
    for (const [name, syntax, initialValue] of [['--mask-frame', '<number>', '-1'], ['--mask-invert', '<number>', '-1'],
      ['--mask-show', '<custom-ident>', 'clip']]) {
      try { CSS.registerProperty({ name, syntax, inherits: false, initialValue }); } catch (e) { /* registered already */ }
    }
  }

  // --mask-play keys of each keyframes rule (the last rule of a name counts; other origins' sheets are skipped).
  let playRules = null;
  function maskPlayRules() {
    if (playRules) return playRules;
    playRules = new Map();
    const walk = (rules) => {
      for (const r of Array.from(rules || [])) {
        if (r.type === CSSRule.KEYFRAMES_RULE) {
          const keys = [];
          for (const k of Array.from(r.cssRules)) {
            const v = k.style.getPropertyValue('--mask-play').trim();
            if (v === '') continue;
            for (const part of k.keyText.split(',')) {
              const t = part.trim();
              const offset = t === 'from' ? 0 : t === 'to' ? 1 : parseFloat(t) / 100;
              if (Number.isFinite(offset)) keys.push({ offset, on: Number(v) >= 0.5 });
            }
          }
          if (keys.length) playRules.set(r.name, keys.sort((a, b) => a.offset - b.offset)); else playRules.delete(r.name);
        } else if (r.cssRules) {
          walk(r.cssRules);
        }
      }
    };
    for (const sheet of Array.from(document.styleSheets)) {
      let rules;
      try { rules = sheet.cssRules; } catch (e) { continue; }
      walk(rules);
    }
    return playRules;
  }

  // Applies the keyed state of one clip; true while it is live.
  function driveKeyed(c) {
    const st = getComputedStyle(c.el);
    const frameValue = parseFloat(st.getPropertyValue('--mask-frame'));
    const invertValue = parseFloat(st.getPropertyValue('--mask-invert'));
    const show = st.getPropertyValue('--mask-show').trim() || 'clip';
    let frame = frameValue >= 0 ? Math.floor(frameValue) : null;
    let live = false;
    const rules = maskPlayRules();
    for (const a of c.el.getAnimations()) {
      if (!a.animationName) continue;
      if (a.playState === 'running' || a.playState === 'paused') live = true;
      const keys = rules.get(a.animationName);
      if (!keys) continue;
      const timing = a.effect.getTiming();
      const duration = Number(timing.duration) || 0;
      const delay = Number(timing.delay) || 0;
      const t = a.playState !== 'paused' && a.startTime !== null && a.timeline
        ? (a.timeline.currentTime - a.startTime) * (a.playbackRate || 1) : Number(a.currentTime) || 0;
      let last = -1;
      for (let i = 0; i < keys.length; i++) if (delay + keys[i].offset * duration <= t) last = i;
      if (last < 0 || !keys[last].on) { frame = 0; continue; }
      let first = last;
      while (first > 0 && keys[first - 1].on) first--;
      const f = Math.floor(((t - (delay + keys[first].offset * duration)) / 1000) * c.Fps);
      frame = f;
      if (f < c.Frames - 1) live = true;
    }
    const invert = invertValue >= 0 ? invertValue >= 0.5 : null;
    const keyed = frame !== null || invert !== null || show !== 'clip';
    if (!keyed) {
      if (c.keyed) { c.keyed = false; c.keyedInvert = null; c.setup(); }
      return live;
    }
    const invertChanged = invert !== (c.keyedInvert ?? null);
    c.keyed = true;
    c.keyedInvert = invert;
    if (show === 'all') { c.el.style.setProperty('mask-image', 'none'); c.keyedShow = 'all'; return live; }
    if (show === 'none') {
      c.el.style.setProperty('mask-image', 'linear-gradient(transparent, transparent)');
      c.keyedShow = 'none';
      return live;
    }
    if (c.keyedShow || invertChanged) { c.keyedShow = null; c.setup(); }
    c.showFrame(frame === null ? c.restingFrame() : Math.max(0, Math.min(c.Frames - 1, frame)));
    return live;
  }

  let keyedFrame = 0;
  function driveAllKeyed() {
    keyedFrame = 0;
    let live = false;
    for (const c of clips.values()) {
      if (!c.plays.has('none') || !host) continue;
      try { if (driveKeyed(c)) live = true; } catch (e) { log('warn', 'Mask clip: ' + (e && e.message !== undefined ? e.message : String(e))); }
    }
    if (live || (host && host.designer)) keyedFrame = requestAnimationFrame(driveAllKeyed);
  }
  function wakeKeyed() {
    if (!keyedFrame && Array.from(clips.values()).some((c) => c.plays.has('none'))) keyedFrame = requestAnimationFrame(driveAllKeyed);
  }

  // Set-up waits for the host (the variant and the layers need it).
  function watchMasks() {
    registerKeyed();
    document.addEventListener('animationstart', wakeKeyed, true);
    document.addEventListener('animationend', wakeKeyed, true);
    new MutationObserver(() => { playRules = null; wakeKeyed(); })
      .observe(document.documentElement, { subtree: true, attributes: true, attributeFilter: ['class'] });
    const sync = (el) => {
      if (el.closest('template')) return;
      if (el.localName === 'lu-mask') return;
      if (el.hasAttribute('data-mask')) whenHost(() => { if (el.isConnected && el.hasAttribute('data-mask')) { clipOf(el).setup(); wakeKeyed(); } });
      else dropClip(el);
    };
    for (const el of Array.from(document.querySelectorAll('[data-mask]'))) sync(el);
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === 'attributes') { if (clips.has(r.target) || r.target.hasAttribute('data-mask')) sync(r.target); continue; }
        for (const n of r.removedNodes) {
          if (n.nodeType !== 1) continue;
          for (const el of [n, ...n.querySelectorAll('[data-mask]')]) if (clips.has(el) && el.localName !== 'lu-mask') dropClip(el);
        }
        for (const n of r.addedNodes) {
          if (n.nodeType !== 1) continue;
          for (const el of [n, ...n.querySelectorAll('[data-mask]')]) if (el.hasAttribute && el.hasAttribute('data-mask')) sync(el);
        }
      }
    }).observe(document.documentElement, { subtree: true, childList: true, attributes: true,
      attributeFilter: ['data-mask', 'data-mask-play', 'data-mask-invert', 'data-mask-fit', 'data-mask-delay', 'data-mask-fps',
        'data-mask-channel', 'data-mask-frames', 'data-mask-columns', 'data-mask-first', 'data-mask-sheet'] });
  }

  // The clips play with the layout's in and out.
  const clipHandlers = (kind) => {
    if ((kind !== 'in' && kind !== 'out') || !clips.size) return [];
    return [() => { for (const c of clips.values()) guard(kind === 'in' ? c.in : c.out, c); }];
  };

  elementClasses['lu-mask'] = () => class extends HTMLElement {
    static get observedAttributes() { return ['src', 'frames', 'columns', 'invert', 'play', 'first', 'sheet', 'fit', 'channel']; }
    connectedCallback() {
      if (!this.style.display && getComputedStyle(this).display === 'inline') this.style.display = 'block';
      whenHost(() => { if (this.isConnected) { clipOf(this).setup(); wakeKeyed(); } });
    }
    disconnectedCallback() { dropClip(this); }
    get key() { return this.clip ? this.clip.key : null; }
    get clips() { return this.clip ? [this.clip] : []; }
    attributeChangedCallback() { if (this.isConnected && host && clips.has(this)) clips.get(this).setup(); }
    get clip() { return clips.get(this) || null; }
    get Frames() { return this.clip ? this.clip.Frames : null; }
    get Columns() { return this.clip ? this.clip.Columns : null; }
    get Rows() { return this.clip ? this.clip.Rows : null; }
    get Fps() { return this.clip ? this.clip.Fps : null; }
    get Delay() { return this.clip ? this.clip.Delay : null; }
    get Sequence() { return this.clip ? this.clip.Sequence : null; }
    get Invert() { return this.clip ? this.clip.Invert : null; }
    get animation() { return this.clip ? this.clip.animation : null; }
    Restart() { if (this.clip) this.clip.restart(); }
    Stop() { if (this.clip) this.clip.Stop(); }
    Finish() { if (this.clip) this.clip.Finish(); }
    frame() { return this.clip ? this.clip.frame() : 0; }
  };

