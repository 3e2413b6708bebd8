// Control UI figures against the recording stand-in server:
//   node bench/ui/ui-bench.mjs [minutes of the live loop, default 10]
// 1. main-thread ms per status event (8 outputs, 40 layouts; goal < 4 ms),
// 2. requests per second of an idle open page (about one JPEG per picture per second),
// 3. JS heap while the live program preview runs (flat),
// 4. rebuilding the outputs editor for 16 outputs (goal < 20 ms).
import { launchBrowser } from '../../web/tests/harness.mjs';
import { startMock, channelDoc, statusDoc } from '../../web/tests/fixtures/ui/mock-backend.mjs';

const minutes = Number(process.argv[2] ?? 10);
const outputs = (n) => Array.from({ length: n }, (_, i) => ({ id: 'o' + i, type: ['ndi', 'record', 'window', 'audio'][i % 4], enabled: true,
  name: 'Out ' + i, picture: 'program' }));
const outputStatus = (n, k) => Array.from({ length: n }, (_, i) => ({ id: 'o' + i, type: 'ndi', state: 'running', framesOut: 1000 + k,
  framesDropped: 0, framesLate: k % 3, connections: 1, tally: { program: k % 2 === 0, preview: false } }));
const layouts = Array.from({ length: 40 }, (_, i) => ({ name: 'Layout' + i, filename: 'Layout' + i + '.html',
  state: i < 3 ? 'Shown' : 'Loaded', background: i === 39, foreground: i === 38, problems: i === 5 ? [{ level: 'warning', text: 'x' }] : [] }));
const doc = (k, n = 8) => statusDoc(channelDoc({ config: { outputs: outputs(n), lumora: { port: 6610, preview: true } }, status: {
  outputs: outputStatus(n, k), stats: { clock: 'system', outputFps: 50, browserFps: 50, convertMs: 1.2, framesSkipped: 0, uptime: k },
  audio: { enabled: true, peakDb: [-20 + (k % 10), -30], bufferMs: 40 },
  lumora: { ...channelDoc().status.lumora, preview: true, layouts, clients: [{ id: 'c', remote: '127.0.0.1:5000', connected: Date.now(), packets: k }] } } }));

const mock = await startMock();
mock.pushStatus(doc(0));
const browser = await launchBrowser();
const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
await page.goto(mock.base + '/');
await page.waitForSelector('.card');

// 1. status events
const docs = Array.from({ length: 300 }, (_, k) => JSON.stringify(doc(k + 1)));
const perStatus = await page.evaluate((texts) => {
  const t0 = performance.now();
  // Each event with its style and layout, as the frame after it would pay.
  for (const text of texts) {
    applyStatus(JSON.parse(text));
    void document.body.offsetHeight;
  }
  return (performance.now() - t0) / texts.length;
}, docs);
console.log(`status event, 8 outputs, 40 layouts: ${perStatus.toFixed(3)} ms main thread (goal < 4 ms)`);

// 4. outputs editor rebuild
const rebuild = await page.evaluate((list) => {
  const card = state.card;
  const runs = 50;
  const t0 = performance.now();
  for (let i = 0; i < runs; i++) {
    list[0].name = 'Out ' + i;
    card.outputsSig = null;
    card.config.outputs = list;
    card.drawOutputs();
  }
  return (performance.now() - t0) / runs;
}, outputs(16));
console.log(`outputs editor, 16 outputs: ${rebuild.toFixed(2)} ms per rebuild (goal < 20 ms)`);

// A status whose outputs did not change keeps every row and touches only the
// status lines that changed.
mock.pushStatus(doc(1000));
await page.waitForFunction(() => state.card.status.stats.uptime === 1000);
const kept = await page.evaluate((texts) => {
  const rows = Array.from(document.querySelectorAll('.output-row'));
  let lines = 0;
  const observer = new MutationObserver((list) => { lines += list.filter((m) => m.target.closest('.output-status')).length; });
  observer.observe(document.querySelector('.output-list'), { childList: true, subtree: true, characterData: true });
  const same = JSON.parse(texts[0]);
  applyStatus(same);
  applyStatus(same);
  const after = Array.from(document.querySelectorAll('.output-row'));
  const records = observer.takeRecords().filter((m) => m.target.closest('.output-status')).length;
  observer.disconnect();
  return { rows: rows.length, rebuilt: after.filter((r, i) => r !== rows[i]).length, lineChanges: lines + records };
}, [JSON.stringify(doc(1001))]);
console.log(`unchanged outputs: ${kept.rebuilt} of ${kept.rows} rows rebuilt, ${kept.lineChanges} status-line changes for two statuses (one real change)`);

// 2. idle requests
mock.pushStatus(doc(0));
await page.waitForTimeout(1500);
const from = mock.requests.length;
await page.waitForTimeout(10000);
const counts = {};
for (const r of mock.requests.slice(from)) counts[r.path] = (counts[r.path] || 0) + 1;
for (const [p, n] of Object.entries(counts)) console.log(`idle: ${(n / 10).toFixed(1)} requests/s ${p}`);

// 3. live loop heap
const cdp = await page.context().newCDPSession(page);
const heap = async () => {
  await cdp.send('HeapProfiler.collectGarbage');
  return (await cdp.send('Runtime.getHeapUsage')).usedSize / 1e6;
};
await page.click('button.live');
const samples = [];
const end = Date.now() + minutes * 60000;
while (Date.now() < end) {
  await page.waitForTimeout(Math.min(30000, Math.max(1000, end - Date.now())));
  samples.push(await heap());
  const fps = await page.textContent('button.live');
  console.log(`live ${((minutes * 60000 - (end - Date.now())) / 1000).toFixed(0)} s: heap ${samples.at(-1).toFixed(2)} MB, ${fps}`);
}
console.log(`live loop heap: first ${samples[0]?.toFixed(2)} MB, last ${samples.at(-1)?.toFixed(2)} MB, most ${Math.max(...samples).toFixed(2)} MB`);
await browser.close();
await mock.close();
