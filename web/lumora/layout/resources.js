  // ---------------------------------------------------------------- resources

  let themeClass = null;
  let resourceProps = new Set();

  function propertyName(key) {
    if (key.startsWith('--')) return key;
    return '--' + key.replace(/([a-z0-9])([A-Z])/g, '$1-$2').replace(/[_\s]+/g, '-').toLowerCase();
  }

  function applyResources() {
    const root = document.documentElement;
    if (!root) return;
    const entries = new Map();
    const globals = tessel.globals && typeof tessel.globals === 'object' ? tessel.globals : {};
    const res = globals.Resources;
    if (res && typeof res === 'object' && !Array.isArray(res)) {
      for (const [k, v] of Object.entries(res)) entries.set(k, v);
    }
    for (const [k, v] of Object.entries(globals)) {
      const m = /^Resources\.([^.]+)$/i.exec(k);
      if (m) entries.set(m[1], v);
    }
    let theme = '';
    const props = new Map();
    for (const [k, v] of entries) {
      if (k.toLowerCase() === 'theme') { theme = textOf(v).trim().toLowerCase().replace(/\s+/g, '-'); continue; }
      if (isThere(v)) props.set(propertyName(k), cssValue(v));
    }
    const nextTheme = theme ? 'theme-' + theme : null;
    if (themeClass && themeClass !== nextTheme) root.classList.remove(themeClass);
    if (nextTheme) root.classList.add(nextTheme);
    themeClass = nextTheme;
    for (const p of resourceProps) if (!props.has(p)) root.style.removeProperty(p);
    for (const [p, v] of props) root.style.setProperty(p, v);
    resourceProps = new Set(props.keys());
  }

  // ---------------------------------------------------------------- frame size

  function applyFrameSize() {
    const meta = document.querySelector('meta[name="lumora-size"]');
    const old = document.getElementById('lu-frame-size');
    const m = meta && /^\s*(\d+(?:\.\d+)?)\s*(?:[x×*,]|\s)\s*(\d+(?:\.\d+)?)\s*$/i.exec(meta.getAttribute('content') || '');
    const width = m ? Number(m[1]) : 0, height = m ? Number(m[2]) : 0;
    const w = window.innerWidth, h = window.innerHeight;
    if (!(width > 0 && height > 0) || (Math.abs(w - width) < 1 && Math.abs(h - height) < 1)) {
      if (old) old.remove();
      return;
    }
    const s = Math.min(w / width, h / height);
    const tx = (w - width * s) / 2, ty = (h - height * s) / 2;
    const css = `html,body{width:${width}px!important;height:${height}px!important;overflow:hidden!important}` +
      `body{transform-origin:0 0!important;transform:translate(${tx}px,${ty}px) scale(${s})!important}`;
    const style = old || document.createElement('style');
    style.id = 'lu-frame-size';
    if (style.textContent !== css) style.textContent = css;
    if (!old) (document.head || document.documentElement).appendChild(style);
  }

  // ---------------------------------------------------------------- missing pictures

  function installMissingImages() {
    if (!document.getElementById('lu-missing-images')) {
      const style = document.createElement('style');
      style.id = 'lu-missing-images';
      style.textContent = 'img.lu-missing{visibility:hidden!important}';
      (document.head || document.documentElement).appendChild(style);
    }
  }

  function markMissingImages() {
    for (const img of document.images) {
      if (img.getAttribute('src') && img.complete && img.naturalWidth === 0) markMissing(img, true);
    }
  }

  const markMissing = (img, missing) => {
    if (img.classList.contains('lu-missing') !== missing) img.classList.toggle('lu-missing', missing);
  };
  document.addEventListener('error', (e) => {
    if (e.target && e.target.localName === 'img') markMissing(e.target, true);
  }, true);
  document.addEventListener('load', (e) => {
    if (e.target && e.target.localName === 'img') markMissing(e.target, false);
  }, true);

