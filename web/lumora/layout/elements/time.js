  // ---------------------------------------------------------------- digit and separator boxes

  const DIGITS = '0123456789';
  const SEPARATORS = ':.,-';
  const measuredFonts = new Map(); // font -> {digit, separator, at, loaded}
  let measureCanvas = null;

  function fontOf(el) {
    const s = getComputedStyle(el);
    return `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
  }

  function widest(ctx, chars) {
    let w = 0;
    for (const c of chars) w = Math.max(w, ctx.measureText(c).width);
    return Math.ceil(w);
  }

  // "auto" widths of a font, measured again while the font is still loading.
  function autoWidths(font) {
    const known = measuredFonts.get(font);
    const now = performance.now();
    if (known && (known.loaded || now - known.at < 250)) return known;
    if (!measureCanvas) measureCanvas = document.createElement('canvas').getContext('2d');
    measureCanvas.font = font;
    let loaded = true;
    try { loaded = !document.fonts || document.fonts.check(font, '0:'); } catch (e) { loaded = true; }
    const entry = { digit: widest(measureCanvas, DIGITS), separator: widest(measureCanvas, SEPARATORS), at: now, loaded };
    measuredFonts.set(font, entry);
    return entry;
  }

  function boxWidth(value, auto) {
    if (value === null) return null;
    const t = value.trim();
    if (t.toLowerCase() === 'auto') return auto() + 'px';
    return /^\d+(?:\.\d+)?$/.test(t) ? t + 'px' : t;
  }

  // ---------------------------------------------------------------- time elements

  const HHMM_TIMESPAN = /^-?(?:\d+\.)?\d{1,2}:\d+:\d+(?:\.\d+)?$/;

  const timeBase = () => class extends HTMLElement {
    constructor() {
      super();
      this._fixed = null;
      this._shown = null;
      this._boxes = null;
    }

    connectedCallback() {
      if (!this.style.fontVariantNumeric && getComputedStyle(this).fontVariantNumeric === 'normal') {
        this.style.fontVariantNumeric = 'tabular-nums';
      }
      joinLoop(this);
      guard(this._tick, this, [performance.now()]);
    }

    disconnectedCallback() { leaveLoop(this); }

    get Text() { return this.textContent; }
    set Text(value) {
      this._fixed = value === null || value === undefined || value === '' ? null : String(value);
      guard(this._tick, this, [performance.now()]);
    }

    get Format() { return this.getAttribute('format') ?? this._defaultFormat(); }
    set Format(value) { this.setAttribute('format', value ?? ''); }

    _defaultFormat() { return null; }
    _house() {
      const style = this.getAttribute('format-style');
      return style === null || style.toLowerCase() === 'varnel';
    }

    _duration(ms, fmt, decimals) {
      if (fmt === null || fmt === undefined || fmt === '') return formatPlain(ms, decimals);
      return this._house() ? formatVarnel(ms, fmt) : formatDuration(ms, fmt);
    }

    _autoWidths() {
      const dw = this.getAttribute('digit-width'), sw = this.getAttribute('separator-width');
      return (dw !== null && dw.trim().toLowerCase() === 'auto') || (sw !== null && sw.trim().toLowerCase() === 'auto');
    }

    // The computed font, read before any element of this frame writes.
    _prepare() {
      if (!this._autoWidths()) { this._font = null; return; }
      // The computed style is live: kept, it is read without a new object per frame.
      const st = this._liveStyle || (this._liveStyle = getComputedStyle(this));
      this._font = `${st.fontStyle} ${st.fontWeight} ${st.fontSize} ${st.fontFamily}`;
    }

    _show(text) {
      const shown = this._fixed !== null ? this._fixed : text;
      const dw = this.getAttribute('digit-width'), sw = this.getAttribute('separator-width');
      if (dw === null && sw === null) {
        if (shown === this._shown && this._boxes === null) return;
        this._shown = shown;
        this._boxes = null;
        this.textContent = shown;
        return;
      }
      let font = null;
      const auto = () => {
        if (font) return font;
        const key = this._font || fontOf(this);
        // The same font as last time, measured for good: no look-up.
        if (key === this._measuredFont && this._measured && this._measured.loaded) return (font = this._measured);
        this._measuredFont = key;
        return (font = this._measured = autoWidths(key));
      };
      const digit = boxWidth(dw, () => auto().digit), separator = boxWidth(sw, () => auto().separator);
      const boxes = digit + '|' + separator;
      if (shown === this._shown && boxes === this._boxes) return;
      const previous = this._boxes === boxes ? this._shown : null;
      this._shown = shown;
      this._boxes = boxes;
      // The same boxes as before: only the characters that changed are written.
      const kind = (c) => (DIGITS.includes(c) ? digit : separator) === null ? 'plain' : DIGITS.includes(c) ? 'digit' : 'sep';
      if (previous !== null && previous.length === shown.length && this.childNodes.length === shown.length &&
          Array.from(shown).every((c, i) => kind(c) === kind(previous[i]) && kind(c) !== 'plain')) {
        for (let i = 0; i < shown.length; i++) if (shown[i] !== previous[i]) this.childNodes[i].textContent = shown[i];
        return;
      }
      const frag = document.createDocumentFragment();
      let plain = '';
      const flush = () => { if (plain) { frag.appendChild(document.createTextNode(plain)); plain = ''; } };
      for (const c of shown) {
        const width = DIGITS.includes(c) ? digit : separator;
        if (width === null) { plain += c; continue; }
        flush();
        const box = document.createElement('span');
        box.style.cssText = `display:inline-block;width:${width};text-align:center`;
        box.textContent = c;
        frag.appendChild(box);
      }
      flush();
      this.replaceChildren(frag);
    }
  };

  let TimeElement = null;
  const timeElement = () => TimeElement || (TimeElement = timeBase());

  elementClasses['lu-clock'] = () => class extends timeElement() {
    _defaultFormat() { return 'HH:mm:ss'; }

    get Offset() { return asNumber(this.getAttribute('offset')) ?? 0; }
    set Offset(value) { this.setAttribute('offset', String(seconds(value, 0))); }

    _tick() {
      const now = Date.now() + this.Offset * 1000;
      const fmt = this.Format;
      let text;
      if (this._house()) {
        const midnight = new Date(now);
        midnight.setHours(0, 0, 0, 0);
        text = formatVarnel(now - midnight.getTime(), fmt);
      } else {
        text = formatClock(now, fmt);
      }
      if (flagOn(this, 'blink') && Math.floor(now / 1000) % 2 === 0) text = text.replace(/:/g, ' ');
      this._show(text);
    }
  };

  elementClasses['lu-stopwatch'] = () => class extends timeElement() {
    constructor() {
      super();
      this._mode = 'stopped';
      this._origin = 0;
      this._stopped = '';
      this._pause = null;
      this._begun = false;
    }

    connectedCallback() {
      if (!this._begun) {
        this._begun = true;
        const start = this.getAttribute('start-time');
        if (start) this.StartedAt(start);
      }
      super.connectedCallback();
    }

    get RunningFormat() { return this.getAttribute('format'); }
    set RunningFormat(value) { this.setAttribute('format', value ?? ''); }
    get StoppedFormat() { return this.getAttribute('format-stopped') ?? this.getAttribute('format'); }
    set StoppedFormat(value) { this.setAttribute('format-stopped', value ?? ''); }
    get IsRunning() { return this._mode !== 'stopped'; }

    get StartTime() { return this.getAttribute('start-time') ?? ''; }
    set StartTime(value) {
      const text = value instanceof Date ? value.toISOString() : value === null || value === undefined ? '' : String(value);
      if (text === this.StartTime && (text !== '' || this.hasAttribute('start-time'))) return;
      this.setAttribute('start-time', text);
      if (text === '') this.Reset(); else this.StartedAt(text);
    }

    _now() { return Date.now(); }
    _redraw() { guard(this._tick, this, [performance.now()]); }

    Start() { this.StartWithTime(0); }
    StartWithTime(time) {
      this._fixed = null;
      this._mode = 'running';
      this._origin = this._now() - parseTimeSpan(time ?? 0);
      this._redraw();
    }
    StartBackwards(time) {
      this._fixed = null;
      this._mode = 'backwards';
      this._origin = this._now() + parseTimeSpan(time ?? 0);
      this._redraw();
    }
    StartedAt(time) {
      let at;
      if (typeof time === 'string' && time.trim().startsWith('+')) {
        const rest = time.trim().slice(1).trim();
        if (!SECONDS.test(rest) && !TIMESPAN.test(rest)) return;
        at = this._now() + parseTimeSpan(rest);
      } else {
        at = parseDateTime(time);
      }
      if (!Number.isFinite(at)) return;
      this._fixed = null;
      this._mode = 'running';
      this._origin = at;
      this._redraw();
    }
    Stop(text) {
      const now = this._now();
      if (text === undefined || text === null) {
        if (this._mode === 'running') this._stopped = this._duration(Math.max(0, now - this._origin), this.StoppedFormat, 2);
        else if (this._mode === 'backwards') this._stopped = this._duration(Math.max(0, this._origin - now), this.StoppedFormat, 2);
        else this._stopped = '';
      } else if (typeof text === 'number') {
        this._stopped = this._duration(text * 1000, this.StoppedFormat, 2);
      } else {
        const t = String(text).trim();
        this._stopped = SECONDS.test(t) || HHMM_TIMESPAN.test(t)
          ? this._duration(parseTimeSpan(t), this.StoppedFormat, 2) : String(text);
      }
      this._mode = 'stopped';
      this._pause = null;
      this._redraw();
    }
    Pause(text, secs) {
      const n = Number(secs);
      this._pause = { text: text === null || text === undefined ? '' : String(text), until: n > 0 ? this._now() + n * 1000 : Infinity };
      this._redraw();
    }
    Resume() {
      this._pause = null;
      this._redraw();
    }
    Set(time) {
      this._mode = 'stopped';
      this._pause = null;
      this._stopped = this._duration(parseTimeSpan(time), this.StoppedFormat, 2);
      this._redraw();
    }
    Reset() {
      this._mode = 'stopped';
      this._pause = null;
      this._stopped = '';
      this._redraw();
    }

    tesselStateChanged(state) {
      if (state === 'OnAir' && flagOn(this, 'autostart') && !this.IsRunning) this.Start();
    }

    _tick() {
      const now = this._now();
      if (this._pause && now >= this._pause.until) this._pause = null;
      if (this._pause) { this._show(this._pause.text); return; }
      if (this._mode === 'running') {
        this._show(now < this._origin ? '-' : this._duration(now - this._origin, this.RunningFormat, 1));
      } else if (this._mode === 'backwards') {
        const left = this._origin - now;
        if (left <= 0) {
          this._mode = 'stopped';
          this._stopped = '0';
          this._show('0');
          tessel.finished(elementName(this));
        } else {
          this._show(formatPlain(Math.ceil(left / 1000) * 1000, 0));
        }
      } else {
        this._show(this._stopped);
      }
    }
  };

  // A format counts whole seconds when it shows no fraction ("f" or "k"
  // outside quotes and backslash escapes).
  const wholeSeconds = (fmt) => !fmt || !/[fk]/.test(fmt.replace(/\\./g, '').replace(/'[^']*'?|"[^"]*"?/g, ''));

  elementClasses['lu-targettime'] = () => class extends timeElement() {
    constructor() {
      super();
      this._reached = false;
      this._value = null;
      this._seenAt = 0;
    }

    get TargetTime() { return this.getAttribute('target') ?? ''; }
    set TargetTime(value) {
      const text = value instanceof Date ? value.toISOString() : value === null || value === undefined ? '' : String(value);
      if (text === this.TargetTime && this.hasAttribute('target')) return;
      this.setAttribute('target', text);
      guard(this._tick, this, [performance.now()]);
    }
    get TargetDate() {
      const ms = this._target(Date.now());
      return Number.isFinite(ms) ? new Date(ms) : null;
    }
    get Mode() { return this.getAttribute('mode') || 'UpAndDown'; }
    set Mode(value) { this.setAttribute('mode', value ?? ''); }
    get RunningFormat() { return this.getAttribute('format'); }
    set RunningFormat(value) { this.setAttribute('format', value ?? ''); }

    // The target in ms: "+" texts count from when the value was first seen.
    _target(now) {
      const value = this.TargetTime.trim();
      if (value !== this._value) {
        this._value = value;
        this._seenAt = now;
        this._reached = false;
      }
      if (value === '') return NaN;
      if (value.startsWith('+')) {
        const rest = value.slice(1).trim();
        if (!SECONDS.test(rest) && !TIMESPAN.test(rest)) return NaN;
        return this._seenAt + parseTimeSpan(rest);
      }
      return parseDateTime(value);
    }

    _tick() {
      const now = Date.now();
      const target = this._target(now);
      if (!Number.isFinite(target)) {
        if (this.hasAttribute('reached')) this.removeAttribute('reached');
        this._show('');
        return;
      }
      const diff = now - target;
      if (diff >= 0 && !this._reached) {
        this._reached = true;
        tessel.finished(elementName(this));
      }
      if ((diff >= 0) !== this.hasAttribute('reached')) this.toggleAttribute('reached', diff >= 0);
      const mode = this.Mode.toLowerCase();
      let shown = diff;
      if (mode === 'uponly' && shown < 0) shown = 0;
      if (mode === 'downonly' && shown > 0) shown = 0;
      const fmt = this.getAttribute('format');
      // Before the target the running second shows: 2.3 s before it shows 3.
      if (shown < 0 && wholeSeconds(fmt)) shown -= 999;
      this._show(this._duration(Math.abs(shown), fmt, 0));
    }
  };

