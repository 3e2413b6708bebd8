  // ---------------------------------------------------------------- lu-ticker

  elementClasses['lu-ticker'] = () => class extends HTMLElement {
    constructor() {
      super();
      this._items = [];
      this._ready = false;
      this._running = false;
      this._offset = 0;
      this._last = null;
      this._runSize = 0;
      this._pending = null;
      this._done = false;
      this._boundJson = undefined;
      this.setByClient = false;
    }

    connectedCallback() {
      if (document.readyState === 'loading') {
        document.addEventListener('DOMContentLoaded', () => { if (this.isConnected) guard(this._connect, this); }, { once: true });
      } else {
        guard(this._connect, this);
      }
    }

    disconnectedCallback() {
      this._running = false;
      leaveLoop(this);
    }

    _connect() {
      if (!this._ready) {
        this._ready = true;
        const templates = Array.from(this.children).filter((c) => c.localName === 'template');
        this._rowTemplate = templates.find((t) => !t.hasAttribute('data-separator')) || null;
        this._sepTemplate = templates.find((t) => t.hasAttribute('data-separator')) || null;
        this._own = document.createDocumentFragment();
        for (const n of Array.from(this.childNodes)) {
          if (n.nodeType === 1 && n.localName === 'template') continue;
          if (n.nodeType === 3 && n.textContent.trim() === '') continue;
          if (n.nodeType === 1 || n.nodeType === 3) this._own.appendChild(n);
        }
        if (getComputedStyle(this).display === 'inline') this.style.display = 'block';
        this.style.overflow = 'hidden';
        this._track = document.createElement('div');
        this._track.className = 'lu-ticker-track';
        this.appendChild(this._track);
        this._build();
        this._offset = -this._size();
        this._place();
        if (!this.hasAttribute('paused')) this.Start();
      } else if (this._running) {
        joinLoop(this);
      }
    }

    get _up() { return (this.getAttribute('direction') || '').trim().toLowerCase() === 'up'; }
    get _once() { return this.hasAttribute('once') && String(this.getAttribute('once')).toLowerCase() !== 'false'; }
    get Speed() { return numberAttr(this, 'speed', 100); }
    set Speed(v) { this.setAttribute('speed', textOf(v)); }
    get Items() { return this._items; }
    set Items(v) { this.setByClient = true; this._setItems(itemsOf(v, true)); }
    get ItemsSource() { return this._items; }
    set ItemsSource(v) { this.Items = v; }

    _bindItems() {
      if (this.setByClient) return;
      const value = lookup(this.getAttribute('items') || '', scopeOfElement(this));
      const json = jsonOf(value);
      if (json === this._boundJson) return;
      this._boundJson = json;
      this._setItems(itemsOf(value, true));
    }

    _setItems(items) {
      if (this._ready && this._running && this._runSize >= 1) { this._pending = items; return; }
      this._items = items;
      if (this._ready) this._build();
    }

    _size() { return this._up ? this.clientHeight : this.clientWidth; }
    _runLength(run) { return this._up ? run.offsetHeight : run.offsetWidth; }

    _itemNode(item) {
      if (this._rowTemplate && this._rowTemplate.content.firstElementChild) {
        const row = this._rowTemplate.content.firstElementChild.cloneNode(true);
        rowContexts.set(row, item);
        return row;
      }
      const span = document.createElement('span');
      const named = item && typeof item === 'object' ? (item.Text ?? item.Title ?? item.Name) : undefined;
      span.textContent = textOf(named !== undefined ? named : item);
      return span;
    }

    _separatorNode(before) {
      if (this._sepTemplate) {
        const box = document.createElement('span');
        box.className = 'lu-ticker-separator';
        box.style.display = 'inline-flex';
        box.appendChild(this._sepTemplate.content.cloneNode(true));
        rowContexts.set(box, before);
        return box;
      }
      const text = this.getAttribute('separator');
      if (text === null) return null;
      const span = document.createElement('span');
      span.className = 'lu-ticker-separator';
      span.textContent = text;
      return span;
    }

    _makeRun() {
      const up = this._up;
      const gap = numberAttr(this, 'gap', 60);
      const loopGap = this.hasAttribute('loop-gap') ? numberAttr(this, 'loop-gap', gap) : null;
      const run = document.createElement('div');
      run.className = 'lu-ticker-seq';
      run.style.cssText = `display:flex;flex:none;flex-direction:${up ? 'column' : 'row'};align-items:${up ? 'stretch' : 'center'};` +
        `gap:${gap}px;${up ? 'padding-bottom' : 'padding-right'}:${loopGap ?? gap}px;white-space:nowrap`;
      const items = this._items;
      if (items.length) {
        items.forEach((item, i) => {
          run.appendChild(this._itemNode(item));
          if (i < items.length - 1 || loopGap === null) {
            const sep = this._separatorNode(item);
            if (sep) run.appendChild(sep);
          }
        });
      } else if (this._own.childNodes.length) {
        const own = document.createElement('div');
        own.appendChild(this._own.cloneNode(true));
        run.appendChild(own);
      } else {
        return null;
      }
      return run;
    }

    _build() {
      const track = this._track;
      const up = this._up;
      track.style.cssText = `display:flex;flex-direction:${up ? 'column' : 'row'};${up ? 'width:100%' : 'width:max-content'};will-change:transform`;
      this._place();
      const first = this._makeRun();
      track.replaceChildren();
      this._runSize = 0;
      if (!first) return;
      track.appendChild(first);
      bind(first);
      this._copies();
    }

    // Copies fill the element once more; a run without a size (fonts still
    // loading, nothing shown yet) gets none until it has one.
    _copies() {
      const track = this._track;
      const first = track.firstElementChild;
      if (!first) return;
      while (track.children.length > 1) track.lastElementChild.remove();
      const size = this._runLength(first);
      this._runSize = size;
      if (size < 1 || this._once) return;
      const copies = Math.ceil(this._size() / size);
      for (let k = 0; k < copies; k++) {
        const run = this._makeRun();
        track.appendChild(run);
        bind(run);
      }
    }

    _place() {
      if (!this._track) return;
      const px = Math.round(-this._offset * 100) / 100;
      this._track.style.transform = this._up ? `translateY(${px}px)` : `translateX(${px}px)`;
    }

    _tick(now) {
      if (!this._running) return;
      if (this._runSize < 1) {
        if (!this._track.firstElementChild) return;
        this._copies();
        if (this._runSize < 1) { this._last = null; return; }
      }
      const dt = this._last === null ? 0 : Math.min(0.1, Math.max(0, (now - this._last) / 1000));
      this._last = now;
      this._offset += this.Speed * dt;
      if (this._offset >= this._runSize) {
        if (this._once) {
          this._running = false;
          this._done = true;
          leaveLoop(this);
          this._place();
          tessel.finished(elementName(this));
          return;
        }
        this._offset -= this._runSize;
        if (this._pending) {
          this._items = this._pending;
          this._pending = null;
          this._build();
          if (this._runSize >= 1) this._offset %= this._runSize;
        }
      }
      this._place();
    }

    Start() {
      if (!this._ready) return;
      if (this._done) { this._done = false; this._offset = -this._size(); }
      this._running = true;
      this._last = null;
      joinLoop(this);
    }

    Stop() {
      this._running = false;
      leaveLoop(this);
      this._done = false;
      this._offset = -this._size();
      if (this._pending) { this._items = this._pending; this._pending = null; if (this._ready) this._build(); }
      this._place();
    }

    Pause() {
      this._running = false;
      leaveLoop(this);
    }

    Resume() { this.Start(); }
  };

