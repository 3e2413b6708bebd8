// A browser whose pages draw only when the test says so: headless Chromium
// over the DevTools pipe with begin-frame control, one beginFrame per frame
// at a frame time the test chooses, and Date fixed by an init script.
import { spawn } from 'node:child_process';
import { execFileSync } from 'node:child_process';

const SHELL = '/usr/bin/chromium-headless-shell';

// Date.now (and new Date()) give window.__fixedNow once a test sets it.
const DATE_SCRIPT = `(() => {
  const RealDate = Date;
  const realNow = RealDate.now.bind(RealDate);
  let fixed = null;
  Object.defineProperty(window, '__setNow', { value: (ms) => { fixed = ms; } });
  const now = () => (fixed === null ? realNow() : fixed);
  function FixedDate(...a) {
    if (!new.target) return new RealDate(now()).toString();
    return a.length ? new RealDate(...a) : new RealDate(now());
  }
  FixedDate.prototype = RealDate.prototype;
  FixedDate.now = now;
  FixedDate.parse = RealDate.parse;
  FixedDate.UTC = RealDate.UTC;
  window.Date = FixedDate;
})();`;

export async function startFrameBrowser() {
  const args = ['--remote-debugging-pipe', '--enable-begin-frame-control', '--headless', '--disable-gpu',
    '--run-all-compositor-stages-before-draw', '--disable-threaded-animation', '--disable-threaded-scrolling',
    '--disable-checker-imaging', '--hide-scrollbars', '--mute-audio', '--no-first-run', 'about:blank'];
  if (process.getuid?.() === 0) args.unshift('--no-sandbox');
  const child = spawn(SHELL, args, { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
  const out = child.stdio[3];
  const input = child.stdio[4];
  let nextId = 0;
  const pending = new Map();
  const listeners = new Set();
  let buffer = '';
  input.setEncoding('utf8');
  input.on('data', (chunk) => {
    buffer += chunk;
    let end;
    while ((end = buffer.indexOf('\0')) >= 0) {
      const msg = JSON.parse(buffer.slice(0, end));
      buffer = buffer.slice(end + 1);
      if (msg.id !== undefined && pending.has(msg.id)) {
        const { resolve, reject, method } = pending.get(msg.id);
        pending.delete(msg.id);
        if (msg.error) reject(new Error(`${method}: ${msg.error.message}`));
        else resolve(msg.result);
      } else if (msg.method) {
        for (const l of listeners) l(msg);
      }
    }
  });
  const exited = new Promise((r) => child.once('exit', r));

  function send(method, params = {}, sessionId = undefined) {
    const id = ++nextId;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject, method });
      out.write(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + '\0');
      setTimeout(() => {
        if (!pending.has(id)) return;
        pending.delete(id);
        reject(new Error(`${method}: no answer`));
      }, 20000);
    });
  }

  await send('Browser.getVersion');

  // Frame times in ms on the engine's monotonic clock, a little ahead of now.
  let ticks = Number(process.hrtime.bigint() / 1000000n) + 1000;

  async function newPage(url, { width = 640, height = 360 } = {}) {
    const { targetId } = await send('Target.createTarget', { url: 'about:blank', enableBeginFrameControl: true, width, height });
    const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
    const call = (method, params) => send(method, params, sessionId);
    const messages = [];
    const waiters = new Set();
    listeners.add((msg) => {
      if (msg.sessionId !== sessionId || msg.method !== 'Runtime.consoleAPICalled') return;
      const a = msg.params.args[0];
      const text = a && typeof a.value === 'string' ? a.value : '';
      if (!text.startsWith('__lumora__:')) return;
      messages.push(text.slice('__lumora__:'.length));
      for (const w of Array.from(waiters)) w();
    });
    await call('Runtime.enable');
    await call('Page.enable');
    await call('Page.addScriptToEvaluateOnNewDocument', { source: DATE_SCRIPT });
    await call('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false });

    async function evaluate(fn, arg) {
      const expression = `(${fn.toString()})(${JSON.stringify(arg ?? null)})`;
      const r = await call('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
      if (r.exceptionDetails) throw new Error('in the page: ' + (r.exceptionDetails.exception?.description ?? r.exceptionDetails.text));
      return r.result.value;
    }

    function until(pred, what = 'a condition', ms = 10000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          let v;
          try { v = pred(); } catch { v = false; }
          if (v) { waiters.delete(check); clearTimeout(timer); resolve(v); }
        };
        const timer = setTimeout(() => { waiters.delete(check); reject(new Error(`timed out waiting for ${what}`)); }, ms);
        waiters.add(check);
        check();
      });
    }

    // One frame advanceMs after the previous one; with
    // screenshot, resolves to {width, height, rgba} of the frame.
    async function frame(advanceMs = 20, { screenshot = false } = {}) {
      ticks += advanceMs;
      const params = { frameTimeTicks: ticks, interval: 20, noDisplayUpdates: false };
      if (screenshot) params.screenshot = { format: 'png' };
      const r = await call('HeadlessExperimental.beginFrame', params);
      if (!screenshot) return r;
      if (!r.screenshotData) throw new Error('no picture in the frame');
      const raw = execFileSync('ffmpeg', ['-v', 'error', '-i', 'pipe:0', '-f', 'rawvideo', '-pix_fmt', 'rgba', 'pipe:1'],
        { input: Buffer.from(r.screenshotData, 'base64'), maxBuffer: 64 << 20 });
      return { width, height, rgba: raw };
    }

    // Frames (20 ms apart) until pred() holds, at most `max`.
    async function framesUntil(pred, what, max = 500) {
      for (let i = 0; i < max; i++) {
        if (await pred()) return;
        await frame();
      }
      throw new Error(`no frame with ${what}`);
    }

    const loaded = new Promise((resolve) => listeners.add((msg) => {
      if (msg.sessionId === sessionId && msg.method === 'Page.loadEventFired') resolve();
    }));
    await call('Page.navigate', { url });
    await Promise.race([loaded, new Promise((r) => setTimeout(r, 15000))]);
    return {
      messages, until, evaluate, frame, framesUntil, call,
      close: () => send('Target.closeTarget', { targetId }).catch(() => {}),
    };
  }

  async function close() {
    try { await send('Browser.close'); } catch { child.kill('SIGKILL'); }
    await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
    if (child.exitCode === null) child.kill('SIGKILL');
  }

  return { newPage, close };
}
