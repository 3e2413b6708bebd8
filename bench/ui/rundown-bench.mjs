// Rundown page figures on the real program, a rundown of 1000 inserts in 50 groups:
//   QN_LUMORANATIVE=build/app/LumoraNative node bench/ui/rundown-bench.mjs
// 1. open to drawn (goal < 500 ms),
// 2. search per keystroke (goal < 50 ms),
// 3. one autosave (goal < 20 ms), and the page's own share of it.
import { rundownEnv, insert, group, node } from '../../web/tests/fixtures/rundown/env.mjs';

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const env = await rundownEnv();
try {
  const groups = Array.from({ length: 50 }, (_, g) => group(`g${g}`, `Group ${g}`, Array.from({ length: 20 }, (_, k) => {
    const n = g * 20 + k;
    return insert(`i${n}`, `Insert ${n}`, n % 2 ? 'Score.html' : 'Other.html', {
      key: n < 12 ? `F${n + 1}` : '', nodes: [node('', 'Title', `Title ${n}`), node('', 'Team.Name', `Team ${n % 7}`), node('Clock', 'Start()', '10|20')],
    });
  })));
  env.rundownFile({ name: 'Bench', root: group('root', 'Root', groups) });

  const context = await env.browser.newContext({ viewport: { width: 1400, height: 900 } });
  const opens = [];
  let page;
  for (let run = 0; run < 5; run++) {
    page = await context.newPage();
    const t0 = Date.now();
    await page.goto(`${env.base}/rundown/index.html?channel=main`);
    await page.waitForFunction(() => document.querySelectorAll('.rd-insert').length === 1000, null, { polling: 'raf', timeout: 20000 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    opens.push(Date.now() - t0);
    if (run < 4) await page.close();
  }
  console.log(`open to drawn, 1000 inserts in 50 groups: median ${median(opens)} ms of ${opens.join(', ')} (goal < 500 ms)`);

  const perKey = await page.evaluate(() => {
    const field = document.querySelector('#search');
    const times = [];
    for (const text of ['insert 9', 'team 3', 'title 12']) {
      field.value = '';
      for (const ch of text) {
        const t0 = performance.now();
        field.value += ch;
        field.dispatchEvent(new Event('input'));
        void document.body.offsetHeight;
        times.push(performance.now() - t0);
      }
    }
    field.value = '';
    field.dispatchEvent(new Event('input'));
    return times.sort((a, b) => a - b);
  });
  console.log(`search per keystroke: median ${median(perKey).toFixed(1)} ms, worst ${perKey.at(-1).toFixed(1)} ms (goal < 50 ms)`);

  const saves = await page.evaluate(async () => {
    const rd = await import('/rundown/rundown.js');
    const times = [];
    for (let k = 0; k < 20; k++) {
      rd.edit((d) => { d.name = `Bench ${k}`; });
      const t0 = performance.now();
      await rd.save();
      times.push(performance.now() - t0);
    }
    return times.sort((a, b) => a - b);
  });
  console.log(`one autosave (text, compare, PUT answered): median ${median(saves).toFixed(1)} ms, worst ${saves.at(-1).toFixed(1)} ms (goal < 20 ms)`);
  // The page's own share: the file text and the comparison with the last saved one.
  const own = await page.evaluate(async () => {
    const P = await import('/rundown/packets.js');
    const rd = await import('/rundown/rundown.js');
    const last = P.documentText(rd.rundown.doc);
    const times = [];
    for (let k = 0; k < 20; k++) {
      const t0 = performance.now();
      if (P.documentText(rd.rundown.doc) === last + k) break;
      times.push(performance.now() - t0);
    }
    return { times: times.sort((a, b) => a - b), bytes: last.length };
  });
  console.log(`  of it on the page's main thread (${own.bytes} bytes): median ${median(own.times).toFixed(1)} ms`);
  await context.close();
} finally {
  await env.close();
}
