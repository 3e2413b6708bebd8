  // ---------------------------------------------------------------- lu-slideshow

  const PICTURE_EXT = /\.(?:png|jpe?g|webp|gif|svg)$/i;
  const trimSlashes = (t) => t.replace(/\\/g, '/').replace(/^\/+|\/+$/g, '');

  elementClasses['lu-slideshow'] = () => class extends HTMLElement {
    constructor() {
      super();
      this._pictures = [];
      this._index = -1;
      this._timer = 0;
      this._styled = false;
      this._load = 0;
    }

    connectedCallback() {
      if (!this._styled) {
        this._styled = true;
        const s = getComputedStyle(this);
        if (s.position === 'static') this.style.position = 'relative';
        if (s.display === 'inline') this.style.display = 'block';
        this.style.overflow = 'hidden';
      }
      guard(this._list, this);
    }

    disconnectedCallback() {
      clearTimeout(this._timer);
      this._timer = 0;
      this._load++;
    }

    async _list() {
      const load = ++this._load;
      let pictures = [];
      try {
        const channel = decodeURIComponent(location.pathname.split('/')[2] || '');
        const answer = await fetch(`/api/channels/${encodeURIComponent(channel)}/lumora/layouts?files=1`, { cache: 'no-store' });
        if (answer.ok) {
          const listing = await answer.json();
          const folder = trimSlashes(this.getAttribute('folder') || '').toLowerCase();
          const files = Array.isArray(listing && listing.files) ? listing.files : [];
          pictures = files.map((f) => trimSlashes(String((f && typeof f === 'object' ? f.path : f) ?? '')))
            .filter((path) => path.toLowerCase().startsWith(folder + '/') && PICTURE_EXT.test(path));
        }
      } catch (e) {
        pictures = [];
      }
      if (load !== this._load || !this.isConnected) return;
      this._pictures = pictures;
      this._index = -1;
      this._next();
    }

    _next() {
      this._timer = 0;
      const pictures = this._pictures;
      if (!pictures.length) return;
      this._index = (this._index + 1) % pictures.length;
      const transition = (this.getAttribute('transition') || 'fade').trim().toLowerCase();
      const old = Array.from(this.children).filter((c) => c.localName === 'img' && c.classList.contains('lu-slide'));
      const img = document.createElement('img');
      img.className = 'lu-slide';
      img.style.cssText = 'position:absolute;left:0;top:0;width:100%;height:100%;object-fit:contain';
      img.src = mediaUrl(pictures[this._index]);
      this.appendChild(img);
      if (transition === 'none' || !old.length) {
        old.forEach((o) => o.remove());
      } else {
        const timing = { duration: 800, easing: 'ease-in-out', fill: 'forwards' };
        const down = transition === 'down';
        img.animate(down ? [{ transform: 'translateY(-100%)' }, { transform: 'none' }] : [{ opacity: 0 }, { opacity: 1 }], timing);
        for (const o of old) {
          const a = o.animate(down ? [{ transform: 'none' }, { transform: 'translateY(100%)' }] : [{ opacity: 1 }, { opacity: 0 }], timing);
          a.finished.then(() => o.remove(), () => o.remove());
        }
      }
      if (pictures.length > 1) {
        this._timer = setTimeout(() => guard(this._next, this), seconds(this.getAttribute('change-interval'), 10) * 1000);
      }
    }
  };

