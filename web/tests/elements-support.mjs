// Pieces shared by the element tests: a page with a fake clock and a host that
// records what the layout reports.
import { setup } from './harness.mjs';

export const T0 = new Date('2026-06-01T11:59:00+02:00').getTime();

export async function elementsEnv() {
  const env = await setup();
  // A fresh page whose clock stands still at `time` until the test moves it.
  async function clockPage(time = T0, options = {}) {
    const context = await (options.browser ?? env.browser).newContext({
      timezoneId: 'Europe/Berlin', viewport: options.viewport ?? { width: 1280, height: 720 }, deviceScaleFactor: 1,
    });
    const page = await context.newPage();
    page.setDefaultTimeout(15000);
    page.on('pageerror', (e) => env.errors.push(e));
    if (options.routes) await options.routes(page);
    // The page loads on a clock that runs from a minute before; the load may take seconds here.
    await page.clock.install({ time: time - 60000 });
    await page.goto(env.base + (options.file ?? '/fixtures/elements/page.html'), { waitUntil: 'load' });
    await page.clock.pauseAt(time);
    await page.evaluate(() => {
      window.finishedNames = [];
      window.logLines = [];
      tessel._attach({
        finished: (name) => window.finishedNames.push(name),
        log: (level, text) => window.logLines.push([level, text]),
      }, {});
    });
    return page;
  }
  return { ...env, clockPage };
}

// Puts markup on the stage and gives back nothing; elements are found by id.
export const stage = (page, html) => page.evaluate((h) => { document.getElementById('stage').innerHTML = h; }, html);
export const textOf = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
export const finished = (page) => page.evaluate(() => window.finishedNames.slice());
