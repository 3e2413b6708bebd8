// Preparing the frames of a 50-frame 1920×1080 mask sequence on a 50 fps
// page paced by begin frames at the real clock (run by hand:
// node bench/web/mask-prepare.bench.mjs). Reports the total time, the longest
// main-thread task (goal under 20 ms, seen as the longest gap of a 1 ms probe)
// and the output frames lost meanwhile.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { runtimeEnv, pk } from '../../web/tests/fixtures/runtime/env.mjs';
import { startFrameBrowser } from '../../web/tests/beginframe.mjs';

const env = await runtimeEnv({ browser: false });
const dir = path.join(env.folder, 'wipe');
fs.mkdirSync(dir);
execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=s=1920x1080:r=50:d=1,format=rgba', '-frames:v', '50',
  '-y', path.join(dir, '%04d.png')]);
fs.writeFileSync(path.join(env.folder, 'Air.html'), '<!doctype html><body style="margin:0"><p>on air</p></body>');
fs.writeFileSync(path.join(env.folder, 'Wipe.html'), '<!doctype html><body style="margin:0">' +
  '<div data-mask="wipe/%04d.png" data-mask-frames="50" data-mask-first="1" style="width:1920px;height:1080px;background:#08f"></div></body>');

const browser = await startFrameBrowser();
try {
  const p = await browser.newPage(`${env.base}/lumora/runtime.html?channel=main&fps=50`, { width: 1920, height: 1080 });
  await p.until(() => p.messages.includes('ready'), 'ready');
  // A layout on air, so that late frames count as missed.
  await p.evaluate((t) => window.__lumora.receive(0, t), JSON.stringify(pk('LoadAndShowLayoutPacket', { Filename: 'Air', LayoutName: 'Air' })));
  await p.until(() => p.messages.includes('log:info:Layout Air loaded'), 'on air');
  // Begin frames at the real clock: a frame the page is too busy for is late and counts as lost.
  let pacing = true;
  const pace = (async () => {
    const start = Date.now();
    let n = 0;
    while (pacing) {
      n++;
      const due = start + n * 20;
      const wait = due - Date.now();
      if (wait > 0) await new Promise((r) => setTimeout(r, wait));
      await p.frame(Math.max(20, Date.now() - (start + (n - 1) * 20)));
    }
  })();
  await p.evaluate(() => {
    window.__gap = 0;
    let last = performance.now();
    window.__probe = setInterval(() => { const now = performance.now(); window.__gap = Math.max(window.__gap, now - last); last = now; }, 1);
  });
  await p.evaluate(() => window.__lumora.setFrameAlarm(0));
  const missedBefore = JSON.parse(p.messages.filter((m) => m.startsWith('timing:')).pop().slice(7)).minutes.reduce((s, m) => s + m.missed, 0);
  const t0 = Date.now();
  await p.evaluate((t) => window.__lumora.receive(0, t), JSON.stringify(pk('LoadLayoutPacket', { Filename: 'Wipe', LayoutName: 'W' })));
  await p.until(() => p.messages.includes('log:info:Layout W loaded'), 'loaded', 120000);
  const totalMs = Date.now() - t0;
  const gap = await p.evaluate(() => { clearInterval(window.__probe); return window.__gap; });
  await p.evaluate(() => window.__lumora.setFrameAlarm(0));
  const missed = JSON.parse(p.messages.filter((m) => m.startsWith('timing:')).pop().slice(7)).minutes.reduce((s, m) => s + m.missed, 0);
  pacing = false;
  await pace;
  console.log(JSON.stringify({
    bench: 'preparing a 50-frame 1920x1080 mask sequence', totalMs, longestTaskMs: Math.round(gap * 10) / 10,
    framesLost: missed - missedBefore,
  }));
  await p.close();
} finally {
  await browser.close();
  await env.close();
}
