// Costs of the XAML layout page in headless Chromium:
//   node bench/web/xaml-bench.mjs
// (playwright-core from web/tests: bash scripts/install-node-deps.sh). Prints
// the time of a generated 500-element layout to `ready` (goal: under 1 s), one
// data change through update, layout and draw (goal: under 8 ms) and the CSS
// writes of an update that changes nothing (goal: none).
import { chromium } from '../../web/tests/node_modules/playwright-core/index.mjs';
import { startServer } from '../../web/tests/harness.mjs';

const srv = await startServer();
const args = process.getuid?.() === 0 ? ['--no-sandbox'] : [];
const stats = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return `mean ${(s.reduce((a, b) => a + b, 0) / s.length).toFixed(3)} ms, p50 ${at(0.5).toFixed(3)}, p99 ${at(0.99).toFixed(3)}, max ${s[s.length - 1].toFixed(3)} (n=${s.length})`;
};

// 100 rows of five elements: a Grid, a Border with bound text, formatted text and a rectangle.
const ROWS = 100;
const row = (i) => `  <Grid Height="18">
    <Grid.ColumnDefinitions><ColumnDefinition Width="Auto"/><ColumnDefinition Width="*"/><ColumnDefinition Width="40"/></Grid.ColumnDefinitions>
    <Border Background="#FF203040" CornerRadius="3" Padding="4,0"><TextBlock Foreground="White" Text="{Binding Local.Rows[${i}].Name}"/></Border>
    <TextBlock Grid.Column="1" HorizontalAlignment="Right" Text="{Binding Local.Rows[${i}].Time, StringFormat={}{0:0.00} s}"/>
    <Rectangle Grid.Column="2" Fill="{Binding Local.Rows[${i}].Colour}" RadiusX="2" RadiusY="2"/>
  </Grid>`;
const XAML = `<StackPanel xmlns="http://schemas.microsoft.com/winfx/2006/xaml/presentation" Width="1920" Height="1080">
${Array.from({ length: ROWS }, (_, i) => row(i)).join('\n')}
</StackPanel>`;
const data = (k) => ({ local: { Rows: Array.from({ length: ROWS }, (_, i) => ({ Name: `Runner ${i}`, Time: 60 + i + (i === 7 ? k : 0), Colour: i % 2 ? 'Red' : 'Blue' })) } });

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
const loads = [];
let page;
for (let n = 0; n < 8; n++) {
  if (page) await page.close();
  page = await browser.newPage({ viewport: { width: 1920, height: 1080 } });
  await page.route('**/fixtures/xaml/bench.xaml', (r) => r.fulfill({ contentType: 'application/xml', body: XAML }));
  await page.goto(srv.base + '/fixtures/xaml/host.html?f=bench.xaml', { waitUntil: 'commit' });
  await page.waitForFunction(() => window.tesselXaml && window.tesselXaml.ready);
  loads.push(await page.evaluate(async () => { await window.tesselXaml.ready; return performance.now(); }));
}
console.log(`${ROWS * 5}-element layout from navigation to ready:`, stats(loads.slice(1)));

const change = await page.evaluate(async ([d0, rows]) => {
  const out = [];
  window.tessel._update(d0);
  await new Promise((r) => requestAnimationFrame(r));
  for (let k = 1; k <= 200; k++) {
    const d = JSON.parse(JSON.stringify(d0));
    d.local.Rows[7].Time += k;
    const t0 = performance.now();
    window.tessel._update(d);
    await Promise.resolve();
    void document.body.offsetHeight;
    out.push(performance.now() - t0);
  }
  return out;
}, [data(0), ROWS]);
console.log('one data change through update, layout and draw:', stats(change));

const writes = await page.evaluate(async (d) => {
  window.tessel._update(d);
  await new Promise((r) => requestAnimationFrame(r));
  const before = window.xamlNS.stats.cssWrites;
  window.tessel._update(JSON.parse(JSON.stringify(d)));
  await new Promise((r) => requestAnimationFrame(r));
  return window.xamlNS.stats.cssWrites - before;
}, data(0));
console.log('CSS writes for an unchanged update:', writes);

await browser.close();
await srv.close();
