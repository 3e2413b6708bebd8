// The data-context paths a layout binds to (Title, Team.Name, Rows[].Rank), so
// that clients can offer exactly those fields. window.tesselBindings.fromHtml
// reads an HTML layout, fromXaml a XAML one; bindings to Globals and Sources and
// bindings that cannot be followed are left out.
(function () {
  'use strict';

  // Paths in the order found, without duplicates; those that another path goes
  // below (by "." or "[") are objects or lists, not values of their own.
  function pathList() {
    const seen = new Set();
    const list = [];
    return {
      add(p) { if (typeof p === 'string' && p !== '' && !seen.has(p)) { seen.add(p); list.push(p); } },
      // A binding without a path of its own stands for its context: only rows of plain values count.
      addContext(ctx) { if (typeof ctx === 'string' && ctx.endsWith('[]')) this.add(ctx); },
      result() {
        return list.filter((p) => !list.some((q) => q !== p && (q.startsWith(p + '.') || q.startsWith(p + '['))));
      },
    };
  }

  // ------------------------------------------------------------------ HTML

  const parts = (path) => String(path ?? '').split('.').map((p) => p.trim()).filter((p) => p !== '');

  // Context: a path inside Local ('' is Local itself), or null (not in Local).
  function resolveHtml(path, ctx) {
    const p = parts(path);
    if (p.length === 0) return ctx;
    const first = p[0].toLowerCase();
    if (first === 'globals' || first === 'sources') return null;
    if (first === 'local') return p.slice(1).join('.');
    if (ctx === null) return null;
    return ctx === '' ? p.join('.') : ctx + '.' + p.join('.');
  }

  // The path of a condition: without a leading "!" and what follows the first operator.
  function conditionPath(value) {
    let t = String(value ?? '').trim();
    if (t.startsWith('!')) t = t.slice(1);
    const m = /\s*(?:==|!=|<=|>=|<|>)/.exec(t);
    return (m ? t.slice(0, m.index) : t).trim();
  }

  const CONDITION_ATTRS = new Set(['data-bind', 'data-show', 'data-hide', 'data-name-first', 'data-name-last']);

  function fromHtml(doc) {
    const out = pathList();
    const addPath = (path, ctx) => {
      if (parts(path).length === 0) { out.addContext(ctx); return; }
      out.add(resolveHtml(path, ctx));
    };
    const walkChildren = (parent, ctx) => {
      for (const child of Array.from(parent.children)) walkElement(child, ctx);
    };
    function walkElement(el, context) {
      let ctx = context;
      if (el.hasAttribute('data-context')) ctx = resolveHtml(el.getAttribute('data-context'), ctx);
      for (const attr of Array.from(el.attributes)) {
        const n = attr.name;
        if (CONDITION_ATTRS.has(n) || n.startsWith('data-set-') || n.startsWith('data-class-') || n.startsWith('data-var-')) {
          addPath(conditionPath(attr.value), ctx);
        } else if (n === 'data-src') {
          for (const m of attr.value.matchAll(/\{([^{}]*)\}/g)) addPath(m[1].split('|')[0].trim(), ctx);
        }
      }
      const tag = el.localName;
      if ((tag === 'lu-items' || tag === 'lu-ticker') && el.hasAttribute('items')) {
        const rows = resolveHtml(el.getAttribute('items'), ctx);
        for (const child of Array.from(el.children)) {
          if (child.localName === 'template') {
            if (rows !== null) walkChildren(child.content, rows + '[]');
          } else {
            walkElement(child, ctx);
          }
        }
        return;
      }
      for (const child of Array.from(el.children)) {
        if (child.localName !== 'template') walkElement(child, ctx);
      }
    }
    const root = doc && (doc.documentElement || doc);
    if (root && root.attributes) walkElement(root, '');
    return out.result();
  }

  // ------------------------------------------------------------------ XAML

  const XAML_NS = 'http://schemas.microsoft.com/winfx/2006/xaml';
  const ROOT = { root: true }; // the layout's data context, which holds Local, Globals and Sources

  function resolveXaml(path, ctx) {
    if (ctx === null) return null;
    const p = String(path ?? '').trim();
    if (p === '' || p === '.') return ctx;
    if (/[(/]/.test(p)) return null;
    if (ctx === ROOT) {
      if (p === 'Local') return '';
      if (p.startsWith('Local.')) return p.slice(6);
      return null;
    }
    return ctx === '' ? p : ctx + '.' + p;
  }

  // Splits at commas outside nested braces and quotes.
  function splitArgs(text) {
    const args = [];
    let depth = 0, quote = null, cur = '';
    for (const c of text) {
      if (quote) { if (c === quote) quote = null; cur += c; continue; }
      if (c === "'" || c === '"') { quote = c; cur += c; continue; }
      if (c === '{') depth++;
      else if (c === '}') depth--;
      if (c === ',' && depth === 0) { args.push(cur); cur = ''; continue; }
      cur += c;
    }
    args.push(cur);
    return args.map((a) => a.trim()).filter((a) => a !== '');
  }

  const unquote = (t) => (t.length >= 2 && (t[0] === "'" || t[0] === '"') && t[t.length - 1] === t[0] ? t.slice(1, -1) : t);

  // "{Binding ...}" -> {path, elementName, other}; anything else -> null.
  function parseBinding(value) {
    const t = String(value ?? '').trim();
    const m = /^\{Binding(?:\s([\s\S]*))?\}$/.exec(t);
    if (!m) return null;
    const b = { path: '', elementName: null, other: false };
    let hasPath = false;
    for (const arg of splitArgs(m[1] || '')) {
      const kv = /^([A-Za-z]+)\s*=\s*([\s\S]*)$/.exec(arg);
      if (!kv) {
        if (!hasPath) { b.path = unquote(arg); hasPath = true; }
        continue;
      }
      const key = kv[1];
      if (key === 'Path') { b.path = unquote(kv[2].trim()); hasPath = true; }
      else if (key === 'ElementName') b.elementName = unquote(kv[2].trim());
      else if (key === 'RelativeSource' || key === 'Source') b.other = true;
    }
    return b;
  }

  const RESOURCE_REF = /^\{(?:StaticResource|DynamicResource)\s+([^}\s]+)\s*\}$/;

  function fromXaml(xml) {
    const out = pathList();
    const root = xml && (xml.documentElement || xml);
    if (!root || !root.attributes) return [];
    const templates = new Map();
    for (const name of ['DataTemplate', 'HierarchicalDataTemplate']) {
      for (const t of Array.from(root.getElementsByTagNameNS('*', name))) {
        const key = t.getAttributeNS(XAML_NS, 'Key');
        if (key && !templates.has(key)) templates.set(key, t);
      }
    }
    if (root.localName === 'DataTemplate' || root.localName === 'HierarchicalDataTemplate') {
      const key = root.getAttributeNS(XAML_NS, 'Key');
      if (key && !templates.has(key)) templates.set(key, root);
    }
    const names = new Map();
    const walking = new Set();

    // The context a binding leads to; undefined when it does not count.
    function bindingTarget(b, ctx) {
      if (b.elementName || b.other) {
        if (b.path !== 'DataContext' && !b.path.startsWith('DataContext.')) return { counts: false };
        const rest = b.path.slice('DataContext'.length + 1);
        const base = b.elementName && names.has(b.elementName) ? names.get(b.elementName) : ROOT;
        return { counts: true, own: rest.trim() !== '', value: resolveXaml(rest, base) };
      }
      const own = b.path.trim() !== '' && b.path.trim() !== '.';
      return { counts: true, own, value: resolveXaml(b.path, ctx) };
    }

    function addBinding(b, ctx) {
      const r = bindingTarget(b, ctx);
      if (!r.counts) return;
      if (!r.own) out.addContext(r.value);
      else if (typeof r.value === 'string') out.add(r.value);
    }

    const isTemplate = (el) => el.localName === 'DataTemplate' || el.localName === 'HierarchicalDataTemplate';

    function walk(el, context, itemContext, fromUse) {
      const name = el.localName;
      if (name.includes('.')) {
        if (name.endsWith('.DataContext')) return;
        for (const child of Array.from(el.children)) walk(child, context, itemContext, false);
        return;
      }
      if (name === 'Binding') {
        addBinding({
          path: el.getAttribute('Path') || '',
          elementName: el.getAttribute('ElementName') || null,
          other: el.hasAttribute('RelativeSource') || el.hasAttribute('Source'),
        }, context);
        return;
      }
      let ctx = context;
      let items = itemContext;
      if (isTemplate(el)) {
        if (el.getAttributeNS(XAML_NS, 'Key') && !fromUse) return;
        ctx = itemContext === undefined ? null : itemContext;
        items = null;
      }
      if (el.hasAttribute('DataContext')) {
        const b = parseBinding(el.getAttribute('DataContext'));
        const r = b ? bindingTarget(b, ctx) : null;
        ctx = r && r.counts && typeof r.value === 'string' ? r.value : (r && r.counts && r.value === ROOT ? ROOT : null);
      }
      const own = el.getAttributeNS(XAML_NS, 'Name') || el.getAttribute('Name');
      if (own) names.set(own, ctx);
      let showsItems = false;
      let itemsCtx = null;
      const keys = [];
      for (const attr of Array.from(el.attributes)) {
        const an = attr.name;
        if (an === 'xmlns' || an.startsWith('xmlns:') || an === 'DataContext') continue;
        const ref = RESOURCE_REF.exec(attr.value.trim());
        if (ref) { keys.push(ref[1]); continue; }
        const b = parseBinding(attr.value);
        if (!b) continue;
        const local = attr.localName;
        if (local === 'Content') {
          showsItems = true;
          const r = bindingTarget(b, ctx);
          itemsCtx = r.counts && typeof r.value === 'string' ? r.value : null;
          addBinding(b, ctx);
        } else if ((local === 'ItemsSource' || local === 'Items' || local === 'Data') && !(local === 'Data' && name === 'Path')) {
          showsItems = true;
          const r = bindingTarget(b, ctx);
          itemsCtx = r.counts && typeof r.value === 'string' ? r.value + '[]' : null;
        } else {
          addBinding(b, ctx);
        }
      }
      for (const child of Array.from(el.children)) walk(child, ctx, showsItems ? itemsCtx : null, false);
      if (showsItems) {
        for (const key of keys) {
          const t = templates.get(key);
          if (!t || walking.has(t)) continue;
          walking.add(t);
          walk(t, ctx, itemsCtx, true);
          walking.delete(t);
        }
      }
    }

    walk(root, ROOT, null, false);
    return out.result();
  }

  window.tesselBindings = { fromHtml, fromXaml };
})();
