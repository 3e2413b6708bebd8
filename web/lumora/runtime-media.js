// What the runtime page's layouts need besides packets: the memory for mask
// clips and its report, the placement of the native media layers, the cached
// flag, pre-flight checks, ready copies of used layouts with the folder's
// prepared sources, and reloading layouts whose files changed.
(function () {
  'use strict';

  const R = window.__lumoraRuntime;
  const { C, folder, layouts, log, post, message, delay } = R;
  const { hasOwn } = C;
  const api = (rest) => `/api/channels/${encodeURIComponent(R.channel)}${rest}`;
  const MB = 1048576;
  const round = (x, n) => Math.round(x * n) / n;

  // ---------------------------------------------------------------- mask clips

  const clips = new Map();
  const limitBytes = (mb) => (Number(mb) > 0 ? Number(mb) * MB : Infinity);
  const usedBytes = () => Array.from(clips.values()).reduce((s, c) => s + c.bytes, 0);

  function reportMasks() {
    if (!R.layoutPage) return;
    const ready = folder.ready && typeof folder.ready === 'object' ? folder.ready : {};
    const list = (k) => (Array.isArray(ready[k]) ? ready[k] : []);
    post('masks:' + JSON.stringify({
      budgetMB: Number(folder.maskMemoryMB) || 0,
      clipMB: Number(folder.maskClipMB) || 0,
      usedMB: round(usedBytes() / MB, 10),
      clips: Array.from(clips.values()).map((c) => ({
        file: c.file, variant: c.variant, frames: c.frames, width: c.width, height: c.height, mb: round(c.bytes / MB, 10),
        layouts: Array.from(c.users).map((l) => l.name),
      })),
      preload: !!folder.preload,
      ready: Array.from(spares.values()).filter((s) => s.ready).map((s) => s.layout.filename),
      sources: folder.preload ? { files: list('files'), web: list('web') } : null,
    }));
  }

  // Which frames of a video mask clip a layout may use under the memory for masks.
  function maskVariant(clip, layout) {
    const variants = (clip && Array.isArray(clip.variants) ? clip.variants : []).filter((v) => v && typeof v.variant === 'string');
    if (!variants.length) return 'full';
    if (!R.layoutPage) return variants[0].variant;
    const id = String(clip.id ?? clip.file);
    const known = clips.get(id);
    if (known) {
      known.users.add(layout);
      reportMasks();
      return known.variant;
    }
    const framesOf = (v) => Math.max(1, Number(v.frames ?? clip.frames) || 1);
    const bytesOf = (v) => (Number(v.width) || 0) * (Number(v.height) || 0) * 2 * framesOf(v);
    const perClip = limitBytes(folder.maskClipMB);
    const choose = () => {
      const left = limitBytes(folder.maskMemoryMB) - usedBytes();
      return variants.findIndex((v) => bytesOf(v) <= perClip && bytesOf(v) <= left);
    };
    let i = choose();
    if (i !== 0 && layout.isSpare) {
      layout.tooLarge = true;
    } else if (i !== 0 && spares.size && bytesOf(variants[0]) <= perClip) {
      dropSpares(() => true);
      i = choose();
    }
    const v = i < 0 ? variants[variants.length - 1] : variants[i];
    if (i < 0) {
      log('warn', `${layout.name}: mask clip ${clip.file} doesn't fit in the memory for masks ` +
        `(${folder.maskMemoryMB} MB, ${Math.round(usedBytes() / MB)} MB used): its smallest frames`);
    } else if (i > 0) {
      log('info', `${layout.name}: mask clip ${clip.file} at ` +
        (v.variant === 'half' ? 'half its size' : 'the size of its sprite sheet') +
        ` (the memory for masks: ${folder.maskMemoryMB} MB in all, ${folder.maskClipMB} MB per clip)`);
    }
    clips.set(id, {
      file: clip.file, variant: v.variant, frames: framesOf(v), width: Number(v.width) || 0, height: Number(v.height) || 0,
      bytes: bytesOf(v), users: new Set([layout]),
    });
    reportMasks();
    return v.variant;
  }

  function releaseClips(layout) {
    let changed = false;
    for (const [id, c] of clips) {
      if (!c.users.delete(layout)) continue;
      changed = true;
      if (!c.users.size) clips.delete(id);
    }
    if (changed) reportMasks();
  }

  // ---------------------------------------------------------------- media layers

  let lastLayers = '[]';
  const layerId = (l) => (l.isBackground ? 'background' : l.isForeground ? 'foreground' : 'onair');

  function layerEntries(l, under, over) {
    const frame = l.frame;
    const style = getComputedStyle(frame);
    const frameOpacity = Number(style.opacity);
    if (style.visibility === 'hidden' || style.display === 'none' || !(frameOpacity > 0)) return;
    const t = R.tesselOf(l);
    if (!t || typeof t._media !== 'function') return;
    let geometry;
    try { geometry = t._media(); } catch { return; }
    if (!Array.isArray(geometry)) return;
    const box = frame.getBoundingClientRect();
    const sx = frame.offsetWidth > 0 ? box.width / frame.offsetWidth : 1;
    const sy = frame.offsetHeight > 0 ? box.height / frame.offsetHeight : 1;
    const place = (q) => (Array.isArray(q) ? q : []).map((n, i) => round(i % 2 ? box.top + n * sy : box.left + n * sx, 100));
    for (const g of geometry) {
      if (!g || typeof g !== 'object') continue;
      const quad = place(g.quad);
      const own = (Array.isArray(g.masks) ? g.masks : []).filter((m) => m && typeof m === 'object')
        .map((m) => Object.assign({}, m, { key: l.instanceId + '/' + m.key, quad: place(m.quad) }));
      const parts = l.arrow && !own.length ? l.arrow.parts()
        : [{ opacity: l.arrow ? R.coverage(l.arrow.maskAt, quad) : 1, masks: own }];
      const layerOpacity = Number(g.opacity ?? 1);
      for (const part of parts) {
        const opacity = round(layerOpacity * frameOpacity * part.opacity, 1000);
        if (!(opacity > 0)) continue;
        const entry = { key: l.instanceId + '/' + g.key, quad, width: g.width, height: g.height, opacity, radius: g.radius ?? 0 };
        if (part.masks && part.masks.length) entry.masks = part.masks;
        (g.above ? over : under).push(entry);
      }
    }
  }

  function reportLayers() {
    if (!R.layoutPage) return;
    const under = [];
    const over = [];
    for (const id of ['background', 'onair', 'foreground']) {
      const group = layouts.filter((l) => layerId(l) === id && l.frame && l.frame.classList.contains('shown') && l.mediaKeys.size)
        .sort((a, b) => (Number(a.frame.style.zIndex) || 0) - (Number(b.frame.style.zIndex) || 0));
      for (const l of group) {
        try { layerEntries(l, under, over); } catch { /* a layout that can't be measured is left out */ }
      }
    }
    const text = under.length || over.length ? JSON.stringify(under.concat([{ page: true }], over)) : '[]';
    if (text === lastLayers) return;
    lastLayers = text;
    post('layers:' + text);
  }

  // ---------------------------------------------------------------- the cached flag

  const VIDEO = /\.(?:mov|mp4|m4v|webm|mkv|mxf|avi|mpg|mpeg|ts)$/i;
  const gone = (l) => !layouts.includes(l) || l.state === 'Hiding' || l.state === 'Unloaded' || !!l.supersededBy;

  // The video mask clips of a layout: {src, info, variant} per clip.
  function maskClips(doc) {
    const out = [];
    for (const el of Array.from(doc.querySelectorAll('lu-mask,[data-mask]'))) {
      const list = Array.isArray(el.clips) ? el.clips : [el.clip || el];
      for (const c of list) {
        const src = String((c && c.Src) ?? el.getAttribute('src') ?? el.getAttribute('data-mask') ?? '');
        if (!VIDEO.test(src)) continue;
        out.push({ src, info: c && c.info, variant: c && c.variant });
      }
    }
    return out;
  }
  const resolving = (clip) => !clip.info || (clip.info.state !== 'ready' && clip.info.state !== 'failed');

  // True or false, or a promise of it where the host must be asked.
  function cached(layout) {
    const doc = R.docOf(layout);
    if (!doc) return false;
    for (const img of Array.from(doc.images)) if (img.getAttribute('src') && !img.complete) return false;
    if (doc.fonts && doc.fonts.status !== 'loaded') return false;
    if (maskClips(doc).some(resolving)) return false;
    const videos = Array.from(doc.querySelectorAll('lu-video'));
    if (R.pageMedia) {
      const own = videos.map((el) => el.shadowRoot && el.shadowRoot.querySelector('video')).filter(Boolean);
      // Data for the current and the next frame: HAVE_FUTURE_DATA.
      return !Array.from(doc.querySelectorAll('video')).concat(own).some((v) => !v.error && v.readyState < 3);
    }
    const files = Array.from(new Set(videos.map((el) => el.getAttribute('src') || el.getAttribute('source') || '')
      .filter((f) => f && !f.startsWith('cache:'))));
    if (!files.length) return true;
    return (async () => {
      const r = await fetch(api('/lumora/video-copies?files=' + encodeURIComponent(files.join('\n'))), { cache: 'no-store' });
      if (!r.ok) return false;
      const answer = await r.json();
      if (!answer || typeof answer !== 'object') return false;
      return !Object.values(answer).some((s) => s === 'working' || (s && s.state === 'working'));
    })();
  }

  function testCached(layout) {
    if (!R.layoutPage) return;
    clearTimeout(layout.cachedTimer);
    layout.cachedTimer = null;
    const settle = (now) => {
      if (gone(layout) && layout.state !== 'None') return;
      if (now !== layout.isCached) {
        layout.isCached = now;
        if (now) log('info', `Layout ${layout.name}: all it needs is cached`);
        // Before its first state the flag simply comes with it.
        if (layout.state !== 'None') R.announce(layout, layout.state);
        R.reportLayouts();
      }
      if (!now && !layout.cachedTimer) layout.cachedTimer = setTimeout(() => { layout.cachedTimer = null; testCached(layout); }, 2000);
    };
    let now;
    try { now = cached(layout); } catch { now = false; }
    if (now && typeof now.then === 'function') now.then((v) => settle(v === true), () => settle(false));
    else settle(now === true);
  }

  // After packets that may bring other files.
  function recheckCached(layout) {
    if (!R.layoutPage || layout.isCached === null || layout.isCached === undefined || layout.cachedTimer) return;
    layout.cachedTimer = setTimeout(() => { layout.cachedTimer = null; if (!gone(layout)) testCached(layout); }, 500);
  }

  // ---------------------------------------------------------------- pre-flight

  const MEDIA = 'lu-video,lu-ndi,lu-stream';

  async function findProblems(layout, when) {
    const problems = [];
    const add = (level, text) => problems.push({ level, text });
    try {
      const doc = R.docOf(layout);
      if (!doc) return problems;
      const media = Array.from(doc.querySelectorAll(MEDIA)).filter((el) => (el.key ?? el._key) &&
        (el.getAttribute('src') || el.getAttribute('source') || el.getAttribute('filename')));
      const nameOf = (el) => el.getAttribute('src') || el.getAttribute('source') || el.getAttribute('filename') || el.localName;
      if (R.pageMedia) {
        for (const el of media) {
          if (el.problem) add(el.localName === 'lu-video' ? 'error' : 'warning', `${nameOf(el)}: ${el.problem}`);
        }
      } else if (media.length) {
        let status = null;
        try {
          const r = await fetch(api(''), { cache: 'no-store' });
          if (r.ok) status = await r.json();
        } catch { status = null; }
        const list = status && status.media && Array.isArray(status.media.layers) ? status.media.layers : null;
        if (list) {
          for (const el of media) {
            const src = nameOf(el);
            const layer = list.find((x) => x && x.key === layout.instanceId + '/' + (el.key ?? el._key));
            if (!layer) add('error', `${src} can't be shown (a file that isn't there, or a source the app can't open)`);
            else if (layer.state === 'error') add('error', `${src}: ${layer.message || 'failed'}`);
            else if (layer.state === 'waiting' || !layer.frames) add('warning', `${src}: ${layer.message || 'no picture yet (not found or not connected)'}`);
          }
        }
      }
      for (const img of Array.from(doc.images)) {
        if (img.getAttribute('src') && img.complete && !img.naturalWidth) add('warning', `picture ${img.getAttribute('src')} is missing`);
      }
      if (doc.fonts) for (const face of doc.fonts) if (face.status === 'error') add('warning', `font ${face.family} can't be loaded`);
      let masks = maskClips(doc);
      if (masks.some(resolving)) {
        await delay(100);
        masks = maskClips(doc);
      }
      for (const clip of masks) {
        if (!clip.info) add('error', `mask clip ${clip.src} can't be used`);
        else if (clip.variant === 'half' || clip.variant === 'sheet') {
          add('info', `mask clip ${clip.src} at ${clip.variant === 'half' ? 'half size' : 'sheet size'} (the memory for masks)`);
        }
      }
      if (when === 'show') {
        const empty = [];
        for (const el of Array.from(doc.querySelectorAll('[data-bind]'))) {
          if (el.closest('template') || el.matches('img,' + MEDIA) || !el.getClientRects().length) continue;
          if ((typeof el.value === 'string' ? el.value : el.textContent).trim() === '') empty.push(el.getAttribute('data-bind'));
        }
        if (empty.length) {
          add('warning', 'no text for ' + empty.slice(0, 6).join(', ') + (empty.length > 6 ? '…' : '') + ' (empty in the data)');
        }
      }
    } catch (e) {
      add('info', `not checked: ${message(e)}`);
    }
    return problems;
  }

  async function check(layout, when) {
    const problems = await findProblems(layout, when);
    if (!layouts.includes(layout)) return;
    layout.problems = problems;
    layout.told = layout.told || new Set();
    for (const p of problems) {
      if (p.level !== 'warning' && p.level !== 'error') continue;
      if (layout.told.has(p.text)) continue;
      layout.told.add(p.text);
      log(p.level === 'warning' ? 'warn' : 'error', `${layout.name}${when === 'show' ? ' (going on air)' : ''}: ${p.text}`);
    }
    R.reportLayouts();
  }

  function preflight(layout, when) {
    if (!R.layoutPage) return;
    if (when === 'show') { check(layout, 'show'); return; }
    setTimeout(() => { if (layouts.includes(layout)) check(layout, 'load'); }, 1500);
  }

  // ---------------------------------------------------------------- ready copies

  const spares = new Map();

  function discard(entry) {
    if (!entry.layout) return;
    R.closeMedia(entry.layout);
    if (entry.layout.frame) entry.layout.frame.remove();
  }

  function dropSpares(test) {
    let any = false;
    for (const [key, entry] of Array.from(spares)) {
      if (!test(key, entry)) continue;
      spares.delete(key);
      discard(entry);
      any = true;
    }
    if (any) reportMasks();
  }

  function makeSpareLater(layout) {
    if (!R.layoutPage || !folder.preload || layout.isSpare) return;
    const { name, filename } = layout;
    setTimeout(() => { makeSpare(name, filename).catch((e) => log('warn', `${name}: not made ready (${message(e)})`)); }, 1000);
  }

  async function makeSpare(name, path) {
    const key = path.toLowerCase();
    if (!folder.preload || spares.has(key)) return;
    while (spares.size >= 6) dropSpares((k) => k === spares.keys().next().value);
    const entry = { layout: null, text: null, ready: false };
    spares.set(key, entry);
    let text;
    try {
      const r = await fetch(C.fileUrl(R.channel, path), { cache: 'no-store' });
      if (!r.ok) throw new Error(String(r.status));
      text = await r.text();
    } catch {
      if (spares.get(key) === entry) spares.delete(key);
      return;
    }
    entry.text = text;
    const layout = R.newLayout(name, path, false, false);
    layout.isSpare = true;
    layout.url = C.fileUrl(R.channel, path);
    entry.layout = layout;
    layout.frame = document.createElement('iframe');
    layout.frame.setAttribute('scrolling', 'no');
    layout.frame.classList.add('spare');
    try {
      await R.loadFrame(layout, layout.url);
      await R.attach(layout);
    } catch (e) {
      log('warn', `${name}: not made ready (${message(e)})`);
      if (spares.get(key) === entry) spares.delete(key);
      discard(entry);
      return;
    }
    if (spares.get(key) !== entry || layout.tooLarge) {
      if (spares.get(key) === entry) spares.delete(key);
      discard(entry);
      reportMasks();
      return;
    }
    entry.ready = true;
    reportMasks();
  }

  // The ready copy of a file, when it is ready and made from the same text.
  function takeSpare(path, text) {
    const key = path.toLowerCase();
    const entry = spares.get(key);
    if (!entry) return null;
    spares.delete(key);
    if (!entry.ready || entry.text !== text) {
      discard(entry);
      reportMasks();
      return null;
    }
    const layout = entry.layout;
    layout.isSpare = false;
    layout.frame.classList.remove('spare');
    reportMasks();
    return layout;
  }

  // ---------------------------------------------------------------- prepared sources

  let preparedSignature = null;
  const prefetched = new Set();
  let prefetchStarted = 0;

  function prefetch(url) {
    if (prefetched.has(url) || prefetchStarted >= 51) return;
    // Only web pages: any other scheme would run in this page's origin.
    if (!/^https?:\/\//i.test(url)) return;
    prefetched.add(url);
    prefetchStarted++;
    const frame = document.createElement('iframe');
    frame.className = 'prefetch';
    frame.style.cssText = 'position:absolute;width:1px;height:1px;left:-10px;top:-10px;visibility:hidden;border:0';
    const giveUp = setTimeout(() => frame.remove(), 30000);
    frame.addEventListener('load', () => { clearTimeout(giveUp); setTimeout(() => frame.remove(), 3000); }, { once: true });
    frame.src = url;
    document.body.appendChild(frame);
  }

  // The host's native layers start with the page's reset, so nothing is
  // prepared before it.
  let started = false;
  function start() {
    started = true;
    prepareSources();
  }

  function prepareSources() {
    if (!R.layoutPage || !started) return;
    const ready = folder.ready && typeof folder.ready === 'object' ? folder.ready : {};
    const list = (k) => (Array.isArray(ready[k]) ? ready[k] : []);
    const on = !!folder.preload;
    const signature = JSON.stringify([on, list('ndi'), list('streams'), list('files')]);
    if (signature !== preparedSignature && (on || preparedSignature !== null)) {
      preparedSignature = signature;
      reportMasks();
      if (!R.pageMedia) {
        post('media:' + JSON.stringify({
          op: 'prepare', ndi: on ? list('ndi') : [], streams: on ? list('streams') : [], files: on ? list('files') : [],
        }));
      }
    }
    if (on) for (const url of list('web')) if (typeof url === 'string') prefetch(url);
  }

  function setPreload(on) {
    folder.preload = !!on && !R.preview;
    if (!folder.preload) dropSpares(() => true);
    prepareSources();
  }

  // ---------------------------------------------------------------- reloading on file changes

  const LAYOUT_FILE = /\.(?:htm|html|xaml)$/i;
  const RESOURCE = /\.(?:css|js|mjs|svg|png|jpg|jpeg|gif|webp|avif|woff|woff2|ttf|otf)$/i;
  const isScene = (p) => /^designer\/scenes\/[^/]+\.json$/i.test(p);
  const isDesign = (p) => /^designer\/components\/[^/]+\.json$/i.test(p) || /^designer\/project\.json$/i.test(p);
  let lastFiles = null;

  // Whether a layout's page loaded a file, from its resource timing (yes when unsure).
  function loadedFile(layout, path) {
    try {
      const win = R.winOf(layout);
      const entries = win.performance.getEntriesByType('resource');
      if (layout.timingFull || entries.length >= 5000) return true;
      const want = new URL(C.fileUrl(R.channel, path), location.href).pathname.toLowerCase();
      return entries.some((e) => {
        try { return decodeURIComponent(new URL(e.name).pathname).toLowerCase() === decodeURIComponent(want); } catch { return false; }
      });
    } catch { return true; }
  }

  async function checkFiles() {
    const r = await fetch(api('/lumora/layouts?files=1'), { cache: 'no-store' });
    if (!r.ok) return;
    const j = await r.json();
    if (!j || typeof j !== 'object') return;
    if (hasOwn(j, 'maskMemoryMB')) folder.maskMemoryMB = j.maskMemoryMB;
    if (hasOwn(j, 'maskClipMB')) folder.maskClipMB = j.maskClipMB;
    if (hasOwn(j, 'ready')) {
      folder.ready = j.ready;
      if (hasOwn(j, 'preload')) folder.preload = j.preload !== false && !R.preview;
      prepareSources();
    }
    const files = new Map();
    for (const f of Array.isArray(j.files) ? j.files : []) if (f && typeof f.path === 'string') files.set(f.path, f.modified);
    const before = lastFiles;
    lastFiles = files;
    if (!before) return;
    const changed = [];
    const added = [];
    const removed = [];
    for (const [p, m] of files) {
      if (!before.has(p)) added.push(p);
      else if (before.get(p) !== m) changed.push(p);
    }
    for (const p of before.keys()) if (!files.has(p)) removed.push(p);
    const listed = Array.isArray(j.layouts) ? j.layouts.filter((l) => l && typeof l.path === 'string') : [];

    if (added.concat(removed).some((p) => LAYOUT_FILE.test(p) || isScene(p))) {
      folder.layouts = listed;
      R.send(0, R.packet('RenderLayoutsOnDiskChangedPacket', {
        WorkingDirectory: folder.folder,
        Layouts: listed.map((l) => ({ Filename: l.filename ?? l.path, Elements: [] })),
      }));
    }

    const lower = (p) => p.toLowerCase();
    const fresh = changed.concat(added);
    const designChanged = fresh.some(isDesign);
    const scenesChanged = fresh.filter(isScene).map(lower);
    if (designChanged || scenesChanged.length) {
      const sceneLayouts = listed.filter((l) => typeof l.scene === 'string' && (designChanged || scenesChanged.includes(lower(l.scene))))
        .map((l) => lower(C.layoutPath(l.path, '')));
      dropSpares((k) => sceneLayouts.includes(k));
      for (const l of layouts.filter((x) => sceneLayouts.includes(lower(x.filename)))) R.queueReload(l);
    }

    const rest = changed.filter((p) => !/^rundown\//i.test(p) && (LAYOUT_FILE.test(p) || RESOURCE.test(p)));
    if (!rest.length) return;
    const xamlShared = rest.some((p) => /\.xaml$/i.test(p) && !RESOURCE.test(p));
    const resources = rest.filter((p) => RESOURCE.test(p));
    const layoutFiles = rest.filter((p) => LAYOUT_FILE.test(p)).map(lower);
    const ownFile = (l, p) => lower(l.filename) === lower(C.layoutPath(p, ''));
    if (xamlShared) dropSpares(() => true);
    else {
      const own = layoutFiles.map((p) => lower(C.layoutPath(p, '')));
      dropSpares((k, e) => own.includes(k) || (e.layout && resources.some((res) => loadedFile(e.layout, res))));
    }
    const loaded = layouts.filter((l) => l.state !== 'Hiding' && l.state !== 'Unloaded');
    const xamlOfOthers = rest.filter((p) => /\.xaml$/i.test(p) && !loaded.some((l) => ownFile(l, p)));
    const listOf = (paths) => paths.slice(0, 3).join(', ') + (paths.length > 3 ? ', ...' : '');
    if (xamlOfOthers.length) {
      log('info', `Files changed (${listOf(rest)}), reloading the layouts`);
      for (const l of loaded) R.queueReload(l);
      return;
    }
    const byFile = loaded.filter((l) => layoutFiles.some((p) => ownFile(l, p)));
    if (resources.length) {
      const hit = loaded.filter((l) => byFile.includes(l) || resources.some((res) => loadedFile(l, res)));
      if (!hit.length) return;
      log('info', `Files changed (${listOf(resources)}), reloading ${hit.map((l) => l.name).join(', ')}`);
      for (const l of hit) R.queueReload(l);
      return;
    }
    for (const l of byFile) R.queueReload(l);
  }

  async function watchFiles() {
    try {
      if (folder.autoReload === true) await checkFiles();
    } catch { /* the next check tries again */ }
    setTimeout(watchFiles, 1000);
  }

  // Whether a layout's resource timing buffer filled up (then any file may be its).
  function watchTiming(layout) {
    try {
      const win = R.winOf(layout);
      if (win.performance.getEntriesByType('resource').length >= 250) layout.timingFull = true;
      win.performance.addEventListener('resourcetimingbufferfull', () => { layout.timingFull = true; });
    } catch { layout.timingFull = true; }
  }

  // ---------------------------------------------------------------- start

  if (R.layoutPage) {
    R.everyFrame(reportLayers);
    setTimeout(watchFiles, 1000);
    setInterval(() => {
      if (folder.autoReload !== true && folder.preload) R.readFolder().catch(() => {});
    }, 30000);
  }

  Object.assign(R, {
    maskVariant, releaseClips, reportMasks, testCached, recheckCached, preflight, takeSpare, makeSpareLater,
    dropSpares, foldersRead: prepareSources, setPreload, watchTiming, startMedia: start,
  });
})();
