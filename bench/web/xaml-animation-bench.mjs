// Costs of XAML storyboards and list controls in headless Chromium:
//   node bench/web/xaml-animation-bench.mjs
// (playwright-core from web/tests: bash scripts/install-node-deps.sh). Prints
// the main-thread time of one animation frame with 50 pumped Canvas.Left
// animations (goal: under 5 ms) and with 200 opacity animations (goal: under
// 1 ms), and the time to build a page with a 10-row ItemsElement.
import { chromium } from '../../web/tests/node_modules/playwright-core/index.mjs';
import { startServer } from '../../web/tests/harness.mjs';

const srv = await startServer();
const args = process.getuid?.() === 0 ? ['--no-sandbox'] : [];
const stats = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return `mean ${(s.reduce((a, b) => a + b, 0) / s.length).toFixed(3)} ms, p50 ${at(0.5).toFixed(3)}, p99 ${at(0.99).toFixed(3)}, max ${s[s.length - 1].toFixed(3)} (n=${s.length})`;
};
const NS = 'xmlns="http://schemas.microsoft.com/winfx/2006/xaml/presentation" xmlns:x="http://schemas.microsoft.com/winfx/2006/xaml"';
const moving = (n, prop, anim) => `<Canvas ${NS} x:Name="Root" Width="1920" Height="1080">
  <Canvas.Resources><Storyboard x:Key="Run" RepeatBehavior="Forever">
${Array.from({ length: n }, (_, i) => `    <DoubleAnimation Storyboard.TargetName="R${i}" Storyboard.TargetProperty="${prop}" ${anim} Duration="0:0:2"/>`).join('\n')}
  </Storyboard></Canvas.Resources>
${Array.from({ length: n }, (_, i) => `  <Rectangle x:Name="R${i}" Canvas.Top="${(i % 40) * 25}" Canvas.Left="${Math.floor(i / 40) * 200}" Width="20" Height="20" Fill="Red"/>`).join('\n')}
</Canvas>`;
const ITEMS = `<Canvas ${NS} xmlns:t="clr-namespace:Tessel.Controls" Width="1920" Height="1080">
  <t:ItemsElement x:Name="Items" ItemsVisible="10">
    <t:ItemsElement.Items>${Array.from({ length: 10 }, (_, i) => `<x:String>Row ${i}</x:String>`).join('')}</t:ItemsElement.Items>
    <t:ItemsElement.ItemDataTemplate><DataTemplate><Border Height="40" Background="#FF203040"><TextBlock Foreground="White" Text="{Binding}"/></Border></DataTemplate></t:ItemsElement.ItemDataTemplate>
  </t:ItemsElement>
</Canvas>`;

// Every animation-frame callback timed with the microtasks it queues (and, asked for, the style and layout it causes).
function timeFrames() {
  window.frameCosts = [];
  const raf = window.requestAnimationFrame.bind(window);
  let frameStart = null;
  window.requestAnimationFrame = (cb) => raf((ts) => {
    const t0 = performance.now();
    cb(ts);
    queueMicrotask(() => {
      if (window.forceLayout) void document.body.offsetHeight;
      const d = performance.now() - t0;
      if (frameStart !== ts) { frameStart = ts; window.frameCosts.push(d); } else window.frameCosts[window.frameCosts.length - 1] += d;
    });
  });
}

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
async function open(xaml, layoutToo = false) {
  const page = await browser.newPage({ viewport: { width: 1920, height: 1080 } });
  await page.addInitScript(timeFrames);
  if (layoutToo) await page.addInitScript(() => { window.forceLayout = true; });
  await page.route('**/fixtures/xaml/bench.xaml', (r) => r.fulfill({ contentType: 'application/xml', body: xaml }));
  await page.goto(srv.base + '/fixtures/xaml/host.html?f=bench.xaml', { waitUntil: 'commit' });
  await page.waitForFunction(() => window.tesselXaml && window.tesselXaml.ready);
  await page.evaluate(() => window.tesselXaml.ready);
  return page;
}
async function frames(xaml, label, layoutToo) {
  const page = await open(xaml, layoutToo);
  const costs = await page.evaluate(async () => {
    const X = window.xamlNS, root = window.tesselXaml.root;
    X.animation.begin(root.scope.find('Run'), root);
    await new Promise((r) => setTimeout(r, 300));
    window.frameCosts.length = 0;
    await new Promise((r) => setTimeout(r, 2000));
    return window.frameCosts.slice();
  });
  console.log(label, layoutToo ? '(script, style and layout)' : '(script)', stats(costs));
  await page.close();
}
for (const layoutToo of [false, true]) {
  await frames(moving(50, '(Canvas.Left)', 'By="100"'), 'frame with 50 pumped Canvas.Left animations', layoutToo);
  await frames(moving(200, 'Opacity', 'From="0" To="1"'), 'frame with 200 opacity animations', layoutToo);
}

const builds = [];
for (let n = 0; n < 8; n++) {
  const page = await open(ITEMS);
  builds.push(await page.evaluate(() => performance.now()));
  await page.close();
}
console.log('10-row ItemsElement page from navigation to ready:', stats(builds.slice(1)));
await browser.close();
await srv.close();
