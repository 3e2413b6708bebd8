  // ---------------------------------------------------------------- lu-items

  elementClasses['lu-items'] = () => class extends HTMLElement {
    constructor() {
      super();
      this._items = [];
      this._sig = null;
      this._page = 0;
      this._state = 'None';
      this._timer = 0;
      this._version = 0;
      this._leaving = 0;
      this._idle = false;
      this._pending = null;
      this._rows = [];
      this._bound = undefined;
      this.setByClient = false;
      this._q = null;
    }

    connectedCallback() {
      if (this._q && this._q.started && this._state === 'OnAir') this._startQueue(true);
    }

    disconnectedCallback() {
      clearTimeout(this._timer);
      this._timer = 0;
      if (this._q) { clearInterval(this._q.tick); this._q.tick = 0; }
    }

    // attributes and properties
    _attr(name) { return this.getAttribute(name); }
    _mode(name, fallback) { return (this._attr(name) || fallback).trim().toLowerCase(); }
    get _queueMode() { return (this._attr('items-mode') || '').trim().toLowerCase() === 'queue'; }
    get ItemsVisible() {
      const n = asNumber(this._attr('items-visible'));
      return Math.max(1, Math.trunc(n ?? (this._queueMode ? 6 : 1000)));
    }
    set ItemsVisible(v) { this.setAttribute('items-visible', textOf(v)); }
    get ChangeInterval() { return seconds(this._attr('change-interval'), 10); }
    set ChangeInterval(v) { this.setAttribute('change-interval', textOf(v)); }
    get PerItemDelay() { return seconds(this._attr('per-item-delay'), 0); }
    get DataContentChangedDelayMode() { return this._attr('data-content-changed-delay-mode') || 'Now'; }
    set DataContentChangedDelayMode(v) { this.setAttribute('data-content-changed-delay-mode', textOf(v)); }
    get DataContentChangedMode() { return this._attr('data-content-changed-mode') || 'StartFromBeginning'; }
    set DataContentChangedMode(v) { this.setAttribute('data-content-changed-mode', textOf(v)); }
    get DataChangedDelayMode() { return this._attr('data-changed-delay-mode') || 'AfterCurrentPage'; }
    set DataChangedDelayMode(v) { this.setAttribute('data-changed-delay-mode', textOf(v)); }
    get DataChangedMode() { return this._attr('data-changed-mode') || 'KeepPosition'; }
    set DataChangedMode(v) { this.setAttribute('data-changed-mode', textOf(v)); }
    get Items() { return this._items; }
    set Items(v) { this.setByClient = true; this._take(v, undefined); }
    get ItemsSource() { return this._items; }
    set ItemsSource(v) { this.Items = v; }
    get itemCount() { return this._items.length; }
    get page() { return this._page; }
    get pages() { return Math.ceil(this._items.length / this.ItemsVisible); }

    _bindItems() {
      if (this.setByClient) return;
      const value = lookup(this.getAttribute('items') || '', scopeOfElement(this));
      this._take(value, value);
    }

    _shape(list) {
      let items = list.slice();
      const filter = this._attr('items-filter');
      if (filter && filter.trim()) items = items.filter((item) => isThere(evaluateCondition(filter, itemScope(item))));
      const keys = sortKeys(this._attr('items-sort'));
      if (keys.length) items.sort((a, b) => compareItems(a, b, keys));
      const skip = Math.max(0, Math.trunc(asNumber(this._attr('items-skip')) ?? 0));
      const max = asNumber(this._attr('items-max'));
      return items.slice(skip, max === null ? undefined : skip + Math.max(0, Math.trunc(max)));
    }

    _take(raw, bound) {
      const sameObject = bound !== undefined && bound !== null && typeof bound === 'object' && bound === this._bound;
      if (bound !== undefined) this._bound = bound;
      const items = this._shape(itemsOf(raw, false));
      const sig = jsonOf(items);
      if (this._queueMode) { this._takeQueue(items, sig); return; }
      const first = this._sig === null;
      const changed = first || sig !== this._sig;
      const delay = changed ? this._mode('data-content-changed-delay-mode', 'Now') : this._mode('data-changed-delay-mode', 'AfterCurrentPage');
      const fromStart = (changed ? this._mode('data-content-changed-mode', 'StartFromBeginning')
        : this._mode('data-changed-mode', 'KeepPosition')) === 'startfrombeginning';
      if (!changed && (!fromStart || sameObject)) { this._pending = null; return; }
      if (!first && this._state === 'OnAir' && !this._idle && delay !== 'now') {
        this._pending = { items, sig, fromStart, when: delay === 'afterlastpage' ? 'end' : 'page' };
        return;
      }
      this._pending = null;
      this._items = items;
      this._sig = sig;
      if (first || fromStart || this._state !== 'OnAir') {
        this._page = 0;
        this._showPage(this._state === 'OnAir', false);
        return;
      }
      this._page = Math.max(0, Math.min(this._page, this.pages - 1));
      if (!this._leaving) this._showPage(true, true);
      if (this._idle && this.pages > 1) { this._idle = false; this._schedule(); }
    }

    _template() {
      const t = Array.from(this.children).find((c) => c.localName === 'template');
      return t ? t.content.firstElementChild : null;
    }

    _makeRow(item) {
      const proto = this._template();
      const row = proto ? proto.cloneNode(true) : document.createElement('div');
      rowContexts.set(row, item);
      if (!proto) row.textContent = textOf(item);
      return row;
    }

    _schedule() {
      clearTimeout(this._timer);
      this._timer = 0;
      if (this._state !== 'OnAir' || this._queueMode) return;
      this._timer = setTimeout(() => guard(this._nextPage, this), this.ChangeInterval * 1000);
    }

    async _showPage(animated, keep) {
      const version = ++this._version;
      if (!keep) { clearTimeout(this._timer); this._timer = 0; }
      const per = this.ItemsVisible;
      const delayStep = this.PerItemDelay;
      const start = () => this._page * per;
      const old = this._rows;
      const stay = new Map();
      if (keep) {
        const pageItems = this._items.slice(start(), start() + per);
        old.forEach((row, pos) => {
          if (pos < pageItems.length && Number(row.getAttribute('data-index')) === start() + pos &&
              jsonOf(rowContexts.get(row)) === jsonOf(pageItems[pos])) stay.set(pos, row);
        });
      }
      const staying = new Set(stay.values());
      const leaving = old.filter((r) => !staying.has(r) && r.parentNode === this);
      if (animated && leaving.some((r) => !r.classList.contains('lu-row-static'))) {
        if (!keep) this._leaving = version;
        leaving.forEach((r) => {
          r.style.setProperty('--lu-delay', delayText(old.indexOf(r) * delayStep));
          r.classList.remove('lu-row-in');
          r.classList.add('lu-row-out');
        });
        await Promise.all(leaving.map((r) => awaitAnimations(r, 10000)));
        if (this._leaving === version) this._leaving = 0;
        if (version !== this._version) { leaving.forEach((r) => r.remove()); return; }
      }
      leaving.forEach((r) => r.remove());
      const pages = this.pages;
      this._page = Math.max(0, Math.min(this._page, pages - 1));
      const pageItems = this._items.slice(start(), start() + per);
      const rows = new Array(pageItems.length);
      let next = null;
      for (let pos = pageItems.length - 1; pos >= 0; pos--) {
        let row = stay.get(pos);
        if (!row) {
          row = this._makeRow(pageItems[pos]);
          row.setAttribute('data-index', String(start() + pos));
          row.classList.add('lu-row', pos % 2 === 0 ? 'lu-even' : 'lu-odd');
          row.classList.add(animated ? 'lu-row-in' : 'lu-row-static');
          row.style.setProperty('--lu-delay', delayText(pos * delayStep));
          this.insertBefore(row, next);
        }
        rowContexts.set(row, pageItems[pos]);
        bind(row);
        rows[pos] = row;
        next = row;
      }
      this._rows = rows;
      if (!keep) {
        this._idle = false;
        this._schedule();
      }
    }

    _nextPage() {
      this._timer = 0;
      const last = this._page >= this.pages - 1;
      if (last) tessel.finished(elementName(this));
      const p = this._pending;
      if (p && (p.when === 'page' || last)) {
        this._pending = null;
        this._items = p.items;
        this._sig = p.sig;
        const following = this._page + 1;
        this._page = last || p.fromStart || following >= this.pages ? 0 : following;
        this._showPage(true, false);
        return;
      }
      if (last && this.pages <= 1) { this._idle = true; return; }
      this._page = last ? 0 : this._page + 1;
      this._showPage(true, false);
    }

    tesselStateChanged(state) {
      this._state = state;
      this._pending = null;
      this._idle = false;
      if (this._queueMode) {
        if (state === 'OnAir') this._startQueue(false);
        else if (this._q && this._q.started) this._stopQueue();
        else this._showPage(false, false);
        return;
      }
      clearTimeout(this._timer);
      this._timer = 0;
      this._showPage(state === 'OnAir', false);
    }

    // ------------------------------------------------ queue mode

    _pinCount() {
      const n = Math.max(0, Math.trunc(asNumber(this._attr('items-pin')) ?? 0));
      return this.hasAttribute('items-pin-first') && String(this._attr('items-pin-first')).toLowerCase() !== 'false' ? Math.max(1, n) : n;
    }
    _places() { return Math.max(1, this.ItemsVisible - this._pinCount()); }
    _keyOf(item) {
      const path = this._attr('items-key');
      if (path && path.trim()) {
        const t = textOf(lookup(path, itemScope(item)));
        if (t !== '') return t;
      }
      return jsonOf(item);
    }
    _queue() {
      if (!this._q) this._q = { seen: new Set(), waiting: [], started: false, lastArrival: -Infinity, busy: false, made: 0, rows: [], pinned: [], tick: 0 };
      return this._q;
    }

    _takeQueue(items, sig) {
      this._items = items;
      this._sig = sig;
      const q = this._queue();
      if (!q.started) { this._showPage(false, false); return; }
      const now = performance.now();
      if (!items.length) {
        q.seen.clear();
        q.waiting = [];
        for (const r of q.rows.splice(0)) this._queueLeave(r, false);
        for (const r of q.pinned.splice(0)) this._queueLeave(r, false);
        return;
      }
      const byKey = new Map();
      for (const item of items) { const k = this._keyOf(item); if (!byKey.has(k)) byKey.set(k, item); }
      for (const r of q.rows) {
        if (byKey.has(r.key) && jsonOf(byKey.get(r.key)) !== jsonOf(r.item)) this._rebindRow(r, byKey.get(r.key));
      }
      q.waiting = q.waiting.filter((w) => byKey.has(w.key)).map((w) => ({ ...w, item: byKey.get(w.key) }));
      const pins = items.slice(0, this._pinCount());
      this._setPinned(pins);
      const pinnedKeys = new Set(pins.map((i) => this._keyOf(i)));
      for (const r of q.rows.slice()) {
        if (pinnedKeys.has(r.key)) { q.rows.splice(q.rows.indexOf(r), 1); this._queueLeave(r, false); }
      }
      for (const k of pinnedKeys) q.seen.add(k);
      for (const item of items.slice(pins.length)) {
        const k = this._keyOf(item);
        if (q.seen.has(k)) continue;
        q.seen.add(k);
        q.waiting.push({ key: k, item, arrived: now });
      }
    }

    _rebindRow(r, item) {
      r.item = item;
      rowContexts.set(r.el, item);
      bind(r.el);
    }

    _setPinned(pins) {
      const q = this._queue();
      pins.forEach((item, i) => {
        const have = q.pinned[i];
        if (have) { if (jsonOf(have.item) !== jsonOf(item)) this._rebindRow(have, item); return; }
        const el = this._makeRow(item);
        el.classList.add('lu-row', 'lu-pinned', i % 2 === 0 ? 'lu-even' : 'lu-odd', 'lu-row-in');
        el.style.setProperty('--lu-delay', '0.000s');
        const after = q.pinned.length ? q.pinned[q.pinned.length - 1].el.nextSibling : this._firstRowNode();
        this.insertBefore(el, after);
        const r = { el, key: this._keyOf(item), item, shownAt: performance.now() };
        q.pinned.push(r);
        bind(el);
      });
      for (const r of q.pinned.splice(pins.length)) r.el.remove();
      q.pinned.forEach((r, i) => { r.key = this._keyOf(pins[i]); });
    }

    _firstRowNode() {
      return Array.from(this.children).find((c) => c.classList.contains('lu-row')) || null;
    }

    _startQueue(resume) {
      const q = this._queue();
      if (!resume) {
        if (q.started) return;
        q.started = true;
        for (const r of this._rows) r.remove();
        this._rows = [];
        this._version++;
        q.made = 0;
        q.seen.clear();
        q.waiting = [];
        q.rows = [];
        q.pinned = [];
        q.lastArrival = -Infinity;
        q.busy = false;
        const items = this._items;
        const pins = items.slice(0, this._pinCount());
        const rest = items.slice(pins.length);
        const places = this._places();
        const now = performance.now();
        for (const item of pins) q.seen.add(this._keyOf(item));
        rest.forEach((item, i) => {
          const k = this._keyOf(item);
          if (q.seen.has(k)) return;
          q.seen.add(k);
          if (i >= rest.length - places) q.waiting.push({ key: k, item, arrived: now });
        });
        this._setPinned(pins);
      }
      clearInterval(q.tick);
      q.tick = setInterval(() => guard(this._queueTick, this), 100);
    }

    _stopQueue() {
      const q = this._queue();
      clearInterval(q.tick);
      q.tick = 0;
      q.started = false;
      for (const r of q.rows.concat(q.pinned)) r.el.remove();
      q.rows = [];
      q.pinned = [];
      q.waiting = [];
      this._rows = [];
      this._showPage(false, false);
    }

    _queueTick() {
      const q = this._queue();
      if (this._state !== 'OnAir' || q.busy) return;
      const now = performance.now();
      if (now - q.lastArrival < seconds(this._attr('item-interval'), 0.5) * 1000) return;
      const minMs = seconds(this._attr('item-min-time'), 5) * 1000;
      const maxWait = this._attr('item-max-wait') ? seconds(this._attr('item-max-wait'), null) : null;
      const maxTime = this._attr('item-max-time') ? seconds(this._attr('item-max-time'), null) : null;
      if (q.waiting.length) {
        if (q.rows.length < this._places()) { this._queueCome(q.waiting.shift()); return; }
        const oldest = q.rows[0];
        if (now - oldest.shownAt >= minMs || (maxWait !== null && now - q.waiting[0].arrived >= maxWait * 1000)) {
          q.rows.shift();
          this._queueLeave(oldest, true);
        }
      } else if (maxTime !== null && q.rows.length && now - q.rows[0].shownAt >= Math.max(maxTime * 1000, minMs)) {
        this._queueLeave(q.rows.shift(), true, false);
      }
    }

    _queueCome(w) {
      const q = this._queue();
      const el = this._makeRow(w.item);
      el.classList.add('lu-row', q.made % 2 === 0 ? 'lu-even' : 'lu-odd', 'lu-row-in');
      q.made++;
      el.style.setProperty('--lu-delay', '0.000s');
      const last = q.rows.length ? q.rows[q.rows.length - 1].el : q.pinned.length ? q.pinned[q.pinned.length - 1].el : null;
      this.insertBefore(el, last ? last.nextSibling : null);
      const now = performance.now();
      q.rows.push({ el, key: w.key, item: w.item, shownAt: now });
      q.lastArrival = now;
      bind(el);
    }

    // A row leaves; blocking, the next waiting item follows it and the others slide up.
    async _queueLeave(r, blocking, follow = true) {
      const q = this._queue();
      if (blocking) q.busy = true;
      try {
        r.el.classList.remove('lu-row-in');
        r.el.style.setProperty('--lu-delay', '0.000s');
        r.el.classList.add('lu-row-out');
        await awaitAnimations(r.el, 10000);
        const others = Array.from(this.children).filter((c) => c !== r.el && c.classList.contains('lu-row'));
        const before = new Map(others.map((c) => [c, c.getBoundingClientRect()]));
        r.el.remove();
        if (blocking && follow && q.started && q.waiting.length) this._queueCome(q.waiting.shift());
        const moveMs = seconds(this._attr('item-move-time'), 0.4) * 1000;
        for (const c of others) {
          if (!c.isConnected) continue;
          const a = before.get(c), b = c.getBoundingClientRect();
          const dx = a.left - b.left, dy = a.top - b.top;
          if ((dx || dy) && moveMs > 0) {
            c.animate([{ transform: `translate(${dx}px, ${dy}px)` }, { transform: 'none' }],
              { duration: moveMs, easing: 'cubic-bezier(0.2, 0.8, 0.2, 1)' });
          }
        }
      } finally {
        if (blocking) q.busy = false;
      }
    }
  };

