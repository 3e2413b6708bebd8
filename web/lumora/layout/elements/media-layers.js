  // ---------------------------------------------------------------- media layer elements

  // Keys unique in the page, one running number for media elements and mask clips.
  let mediaNumber = 0;
  const nextMediaKey = (tag) => tag + (++mediaNumber);

  const PROBE_CSS = 'position:absolute;width:0;height:0;visibility:hidden;pointer-events:none;margin:0;padding:0;border:0';
  const CORNERS = ['left:0;top:0', 'right:0;top:0', 'right:0;bottom:0', 'left:0;bottom:0'];
  const LAYOUT_FILE_URL = /^\/lumora\/([^/]+)\/layouts\/(.+)$/;
  const UNSUPPORTED = "not found, or a format this browser can't play (MP4 with H.264 or WebM play everywhere; ProRes, HAP and most .mov don't)";

  function combinedOpacity(el) {
    let o = 1;
    for (let e = el; e && e.nodeType === 1; e = e.parentElement) o *= Number(getComputedStyle(e).opacity);
    return o;
  }

  // The mask clips around an element, nearest first (at most two); null: one hides it now.
  function maskGeometries(el) {
    const out = [];
    let found = 0;
    for (let e = el.parentElement; e && found < 2; e = e.parentElement) {
      if (e.localName !== 'lu-mask' && !e.hasAttribute('data-mask')) continue;
      found++;
      if (typeof e.maskGeometry !== 'function') continue;
      const g = guard(e.maskGeometry, e);
      if (g === false) continue;
      if (!g) return null;
      out.push(g);
    }
    return out;
  }

  function mediaBase(tag) {
    return class extends HTMLElement {
      constructor() {
        super();
        this._key = nextMediaKey(tag);
        this._signature = null;
        this._pageSignature = null;
        this._timer = 0;
      }

      connectedCallback() {
        this._probes();
        whenHost(() => { if (this.isConnected) this._open(); });
        if (!mediaElements.includes(this)) mediaElements.push(this);
      }

      disconnectedCallback() {
        const i = mediaElements.indexOf(this);
        if (i >= 0) mediaElements.splice(i, 1);
        clearTimeout(this._timer);
        this._closeLayer();
        this._closePageVideo();
      }

      attributeChangedCallback() {
        if (this.isConnected && host) this._open();
      }

      get key() { return this._key; }

      _probes() {
        if (this._corners) return;
        const st = getComputedStyle(this);
        if (st.display === 'inline') this.style.display = 'block';
        if (st.position === 'static') this.style.position = 'relative';
        this._corners = CORNERS.map((where) => {
          const s = document.createElement('span');
          s.setAttribute('aria-hidden', 'true');
          s.className = 'lu-probe';
          s.style.cssText = PROBE_CSS + ';' + where;
          this.appendChild(s);
          return s;
        });
      }

      _fit() { return this.getAttribute('fit') || 'contain'; }

      _closeLayer() {
        if (this._signature === null) return;
        this._signature = null;
        if (host && typeof host.media === 'function') guard(host.media, host, ['close', { key: this._key }]);
      }

      _closePageVideo() {}

      _open() {
        const source = this._source();
        const signature = JSON.stringify([source, this._fit()]);
        if (host.preview && !host.designer && !host.pageMedia) { this._still(source, signature); return; }
        if (host.pageMedia) {
          if (this._pageSignature === signature) return;
          this._pageSignature = signature;
          if (source) this._playInPage(source);
          return;
        }
        if (signature === this._signature) return;
        this._closeLayer();
        if (!source) return;
        this._signature = signature;
        const message = Object.assign({ key: this._key }, source, {
          loop: this._loops(), fit: this._fit(),
          width: this.offsetWidth || 1920, height: this.offsetHeight || 1080,
          full: this.getAttribute('resolution') === 'full',
        });
        if (typeof host.media === 'function') guard(host.media, host, ['open', message]);
        this._applyPlay();
      }

      _loops() { return false; }
      _still() {}
      _applyPlay() {}

      _playInPage(source) {
        log('warn', `${tag} ${source.ndi || source.stream} isn't shown in a browser`);
      }

      get problem() {
        return host && host.pageMedia && tag !== 'lu-video' && this._source() ? 'NDI and network streams are not shown in a browser' : null;
      }

      _control(action, value) {
        if (this._signature !== null && host && typeof host.media === 'function') {
          guard(host.media, host, ['control', { key: this._key, action, value: value ?? null }]);
        }
      }

      // Where the layer is drawn this frame, in the layout's pixels.
      _geometry() {
        if (this._signature === null || !this._corners) return null;
        const st = getComputedStyle(this);
        if (st.visibility === 'hidden' || !this.getClientRects().length) return null;
        const opacity = combinedOpacity(this);
        if (!(opacity > 0)) return null;
        const masks = maskGeometries(this);
        if (masks === null) return null;
        const quad = [];
        for (const p of this._corners) {
          const r = p.getBoundingClientRect();
          quad.push(r.left, r.top);
        }
        const w = this.offsetWidth;
        const h = this.offsetHeight;
        const rad = st.borderTopLeftRadius.split(' ')[0];
        const radius = rad.endsWith('%') ? (parseFloat(rad) / 100) * Math.min(w, h) : parseFloat(rad) || 0;
        const g = { key: this._key, quad, width: w, height: h, opacity, radius, above: this.getAttribute('layer') === 'above' };
        if (masks.length) g.masks = masks;
        return g;
      }

      _ended() {}
    };
  }

  elementClasses['lu-video'] = () => class extends mediaBase('lu-video') {
    static get observedAttributes() { return ['src', 'path', 'filename', 'fit']; }

    _source() {
      const src = this.getAttribute('src');
      const filename = this.getAttribute('filename');
      let file = src || (filename ? [this.getAttribute('path'), filename].filter((x) => x).join('/') : '');
      file = file.replace(/\\/g, '/');
      return file ? { file } : null;
    }

    _loops() { return flagOn(this, 'loop'); }

    get Source() { return this.getAttribute('src'); }
    set Source(v) { this.setAttribute('src', v ?? ''); }
    get Path() { return this.getAttribute('path'); }
    set Path(v) { this.setAttribute('path', v ?? ''); }
    get Filename() { return this.getAttribute('filename'); }
    set Filename(v) { this.removeAttribute('src'); this.setAttribute('filename', v ?? ''); }
    get Loop() { return this._loops(); }
    set Loop(v) {
      const on = v === true || /^(?:true|1)$/i.test(String(v));
      if (on) this.setAttribute('loop', ''); else this.removeAttribute('loop');
      this._control('loop', on ? 1 : 0);
      if (this._video) this._video.loop = on;
    }
    get LoopVideo() { return this.Loop; }
    set LoopVideo(v) { this.Loop = v; }

    Play() { this._act('play'); }
    Pause() { this._act('pause'); }
    Stop() { this._act('stop'); }
    Restart() { this._act('restart'); }
    Seek(value) { this._act('seek', Math.max(0, seconds(value, 0))); }

    _act(action, value) {
      const v = this._video;
      if (!v) { this._control(action, value); return; }
      if (action === 'play') { if (!host.preview) this._startPage(); }
      else if (action === 'pause') v.pause();
      else if (action === 'stop') { v.pause(); v.currentTime = 0; }
      else if (action === 'restart') { v.currentTime = 0; this._startPage(); }
      else if (action === 'seek') v.currentTime = Math.max(0, value);
    }

    tesselStateChanged() { this._applyPlay(); }

    _applyPlay() {
      clearTimeout(this._timer);
      this._timer = 0;
      if (tessel.state !== 'OnAir' || this.getAttribute('autoplay') === 'false') return;
      if (!this._video && this._signature === null) return;
      const delay = seconds(this.getAttribute('delay'), 0);
      if (!(delay > 0)) { this._act('play'); return; }
      this._act('stop');
      this._timer = setTimeout(() => { this._timer = 0; this._act('play'); }, delay * 1000);
    }

    _objectFit() { const f = this._fit(); return f === 'fill' || f === 'none' ? f : 'contain'; }

    // The preview page shows the frame the clip shows once in.
    _still(source, signature) {
      if (this._stillSignature === signature) return;
      this._stillSignature = signature;
      let img = this._stillImg;
      if (!img) {
        img = this._stillImg = document.createElement('img');
        img.alt = '';
        img.style.cssText = 'position:absolute;left:0;top:0;width:100%;height:100%;border-radius:inherit;pointer-events:none';
        this.insertBefore(img, this.firstChild);
      }
      img.style.objectFit = this._objectFit();
      img.removeAttribute('src');
      if (!source) return;
      const url = new URL(String(mediaUrl(source.file)), location.href);
      const m = LAYOUT_FILE_URL.exec(url.pathname);
      if (!m) return;
      const once = this.getAttribute('autoplay') !== 'false' && !this._loops();
      let q = `file=${encodeURIComponent(decodeURIComponent(m[2]))}&at=${once ? 'end' : '0'}`;
      if (this._fit() !== 'none') q += `&width=${Math.max(64, this.offsetWidth || 1920)}`;
      img.src = `/api/channels/${m[1]}/lumora/picture?${q}`;
    }

    _playInPage(source) {
      this._closePageVideo();
      const v = this._video = document.createElement('video');
      v.playsInline = true;
      v.preload = 'auto';
      v.disablePictureInPicture = true;
      v.muted = !!host.preview || muted;
      v.loop = this._loops();
      v.style.cssText = 'position:absolute;left:0;top:0;width:100%;height:100%;border-radius:inherit;pointer-events:none';
      v.style.objectFit = this._objectFit();
      v.addEventListener('error', () => {
        const e = v.error;
        const problem = e && e.code === 4 ? UNSUPPORTED : (e && e.message) || "can't be played";
        this._pageProblem = problem;
        log('warn', `video ${source.file}: ${problem}`);
      });
      v.addEventListener('ended', () => { if (!v.loop) this._ended(); });
      v.src = String(mediaUrl(source.file));
      this.insertBefore(v, this.firstChild);
      this._applyPlay();
    }

    _startPage() {
      const v = this._video;
      if (!v) return;
      const p = v.play();
      if (p && typeof p.catch === 'function') {
        p.catch((e) => {
          if (!e || e.name !== 'NotAllowedError' || v.muted) return;
          muted = true;
          v.muted = true;
          log('info', `video ${this._source()?.file} plays without sound: the browser allows sound only after a click on the page`);
          v.play().catch(() => {});
        });
      }
    }

    get problem() { return this._pageProblem || null; }

    _closePageVideo() {
      const v = this._video;
      if (!v) return;
      this._video = null;
      this._pageSignature = null;
      v.pause();
      v.removeAttribute('src');
      v.load();
      v.remove();
    }

    _ended() {
      if (this._loops() || !this.id) return;
      tessel.finished(this.id);
    }
  };

  // The browser refused sound once: later videos start muted.
  let muted = false;

  elementClasses['lu-stream'] = () => class extends mediaBase('lu-stream') {
    static get observedAttributes() { return ['src', 'transport', 'fit']; }
    _source() {
      const url = (this.getAttribute('src') || '').trim();
      return url ? { stream: url, transport: (this.getAttribute('transport') || 'tcp').toLowerCase() } : null;
    }
    get Source() { return this.getAttribute('src'); }
    set Source(v) { this.setAttribute('src', v ?? ''); }
    get Transport() { return this.getAttribute('transport'); }
    set Transport(v) { this.setAttribute('transport', v ?? ''); }
  };

  elementClasses['lu-ndi'] = () => class extends mediaBase('lu-ndi') {
    static get observedAttributes() { return ['source', 'machine', 'fit']; }
    _source() {
      const source = this.getAttribute('source');
      if (!source) return null;
      const machine = this.getAttribute('machine');
      return { ndi: machine ? `${machine} (${source})` : source };
    }
    get Source() { return this.getAttribute('source'); }
    set Source(v) { this.setAttribute('source', v ?? ''); }
    get Machine() { return this.getAttribute('machine'); }
    set Machine(v) { this.setAttribute('machine', v ?? ''); }
  };

