// Load plus playAction to the first preview picture that shows the graphic,
// on a 1080p50 channel of the real program.
// Usage: node bench/app/graphics-onair.mjs <LumoraNative> [rounds]
// (run from web/tests after scripts/install-node-deps.sh, or with its node_modules)
import { startProgram } from '../../web/tests/fixtures/ograf-program.mjs';
import { launchBrowser } from '../../web/tests/harness.mjs';

process.env.QN_LUMORANATIVE = process.argv[2] || process.env.QN_LUMORANATIVE;
const rounds = Number(process.argv[3] || 10);
const program = await startProgram();
const browser = await launchBrowser();
const page = await browser.newPage();
await page.goto(program.base + '/lumora/graphic.html');
const I = program.base + '/ograf/v1/renderers/main/target/graphicInstance';
const post = async (url, body) => (await fetch(url, { method: url.endsWith('clear') ? 'PUT' : 'POST',
  headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })).json();

async function red() {
  const r = await fetch(program.base + '/api/channels/main/preview.jpg?width=32&bg=black');
  const b64 = Buffer.from(await r.arrayBuffer()).toString('base64');
  return page.evaluate(async (s) => {
    const bitmap = await createImageBitmap(new Blob([Uint8Array.from(atob(s), (c) => c.charCodeAt(0))]));
    const c = new OffscreenCanvas(bitmap.width, bitmap.height).getContext('2d');
    c.drawImage(bitmap, 0, 0);
    const [r, g, b] = c.getImageData(bitmap.width >> 1, bitmap.height >> 1, 1, 1).data;
    return r > 200 && g < 60 && b < 60;
  }, b64);
}

const times = [];
try {
  for (let i = 0; i < rounds; ++i) {
    const start = performance.now();
    const { graphicInstanceId } = await post(I + '/load', { renderTarget: { layer: 1 }, graphicId: 'lower-third' });
    await post(I + '/playAction', { renderTarget: { layer: 1 }, graphicInstanceId });
    while (!(await red())) if (performance.now() - start > 10000) throw new Error('never on air');
    times.push(performance.now() - start);
    await post(I + '/clear', {});
    while (await red()) if (performance.now() - start > 20000) throw new Error('never off air');
  }
  times.sort((a, b) => a - b);
  console.log(`load + playAction to on air (1080p50, ${rounds} rounds): ` +
    `p50 ${times[times.length >> 1].toFixed(1)} ms, max ${times.at(-1).toFixed(1)} ms`);
} finally {
  await browser.close();
  await program.stop();
}
