  // ---------------------------------------------------------------- host, log, guards

  let host = null;
  const waitingForHost = [];

  function log(level, text) {
    if (host && typeof host.log === 'function') {
      try { host.log(level, text); return; } catch (e) { /* fall through to the console */ }
    }
    const out = level === 'error' ? console.error : level === 'warn' ? console.warn : console.log;
    out.call(console, text);
  }

  // Runs fn guarded: an exception is logged and the caller goes on.
  function guard(fn, thisArg, args) {
    try {
      return fn.apply(thisArg, args || []);
    } catch (e) {
      log('info', 'handler failed: ' + (e && e.message !== undefined ? e.message : String(e)));
      return undefined;
    }
  }

  function mediaUrl(value) {
    if (host && typeof host.mediaUrl === 'function') return host.mediaUrl(value);
    return value;
  }

  const PICTURE_FILE = /^[^()\s]+\.(?:png|jpe?g|gif|webp|svg|avif|bmp)$/i;

  // A CSS value: picture file names become a url() of the layout-folder file.
  function cssValue(v) {
    const text = textOf(v).trim();
    if (PICTURE_FILE.test(text)) return `url(${JSON.stringify(String(mediaUrl(text.replace(/\\/g, '/'))))})`;
    return text;
  }

