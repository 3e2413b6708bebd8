// Opens a XAML fixture in the test page that loads the XAML scripts in order.
export async function openXaml(env, file, options = {}) {
  const consoleLines = [];
  const page = await env.open(`/fixtures/xaml/host.html?f=${encodeURIComponent(file)}`,
    { viewport: options.viewport ?? { width: 400, height: 300 }, console: consoleLines });
  await page.waitForFunction(() => window.tesselXaml && window.tesselXaml.ready);
  const ok = await page.evaluate(() => window.tesselXaml.ready);
  if (options.data) await update(page, options.data);
  const warnings = () => consoleLines.filter((l) => l.type === 'warning' || l.type === 'error').map((l) => l.text);
  return { page, ok, warnings };
}

// Hands data to the layout and waits until the update has run.
export async function update(page, data) {
  await page.evaluate((d) => { window.tessel._update(d); return new Promise((r) => requestAnimationFrame(() => r())); }, data);
}

// Values of a named element: prop(name, property) reads through the precedence.
export function props(page, list) {
  return page.evaluate((l) => l.map(([name, prop]) => {
    const el = window.tesselXaml.names.get(name);
    if (!el) return 'missing';
    const v = el.get(prop);
    return v && typeof v === 'object' ? JSON.parse(JSON.stringify(v, (k, x) => (k === 'scope' || k === 'desc' ? undefined : x))) : v;
  }), list);
}

// The page boxes of named nodes, relative to the page: [x, y, w, h] rounded to 0.1 px.
export function rects(page, ids) {
  return page.evaluate((l) => l.map((id) => {
    const n = document.getElementById(id);
    if (!n) return null;
    const r = n.getBoundingClientRect();
    return [r.x, r.y, r.width, r.height].map((v) => Math.round(v * 10) / 10);
  }), ids);
}
