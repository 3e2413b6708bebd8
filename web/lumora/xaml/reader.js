// Reads XAML text into descriptions, keeps resource dictionaries as scopes and
// turns attribute values and non-visual elements into values.
(() => {
  'use strict';
  const X = (window.xamlNS = window.xamlNS || {});
  const V = X.values;
  const warn = (t) => (X.log ? X.log('warn', t) : console.warn(t));

  const NS_WPF = 'http://schemas.microsoft.com/winfx/2006/xaml/presentation';
  const NS_X = 'http://schemas.microsoft.com/winfx/2006/xaml';
  const NS_MC = 'http://schemas.openxmlformats.org/markup-compatibility/2006';
  const NS_XMLNS = 'http://www.w3.org/2000/xmlns/';
  const NS_XML = 'http://www.w3.org/XML/1998/namespace';

  function nsKind(uri) {
    if (!uri || uri === NS_WPF) return 'wpf';
    if (uri === NS_X) return 'x';
    if (/^clr-namespace:System(?:;|$)/.test(uri)) return 'system';
    if (/tessel/i.test(uri)) return 'tessel';
    return 'clr';
  }

  const KEEP_ATTACHED = new Set(['Grid.Row', 'Grid.Column', 'Grid.RowSpan', 'Grid.ColumnSpan', 'Grid.IsSharedSizeScope',
    'Canvas.Left', 'Canvas.Top', 'Canvas.Right', 'Canvas.Bottom', 'Panel.ZIndex', 'DockPanel.Dock']);
  const OWNERS = new Set(['Grid', 'Canvas', 'DockPanel', 'Panel', 'Storyboard', 'ScrollViewer', 'RenderOptions', 'TextOptions',
    'ItemsControl', 'ToolTipService', 'KeyboardNavigation', 'VirtualizingPanel', 'VirtualizingStackPanel', 'AutomationProperties',
    'Validation', 'Selector', 'ContextMenuService', 'NameScope', 'Typography', 'FocusManager']);
  const TEXT_OWNERS = new Set(['TextElement', 'TextBlock', 'Control']);

  function attrName(type, name) {
    const dot = name.indexOf('.');
    if (dot < 0) return name;
    const owner = name.slice(0, dot), prop = name.slice(dot + 1);
    if (name === 'Canvas.ZIndex') return 'Panel.ZIndex';
    if (KEEP_ATTACHED.has(name)) return name;
    if (owner === type) return prop;
    if (TEXT_OWNERS.has(owner) && /^(Font|Foreground|LineHeight|TextAlignment)/.test(prop)) return prop;
    if (OWNERS.has(owner)) return name;
    return prop;
  }

  const TEXT_CONTAINERS = new Set(['TextBlock', 'Span', 'Bold', 'Italic', 'Underline', 'Hyperlink', 'Paragraph']);
  const collapse = (t) => t.replace(/\s+/g, ' ').trim();
  const DROP_X = new Set(['Shared', 'Class', 'FieldModifier', 'Uid']);

  function describe(el, ignorable) {
    const ign = new Set(ignorable);
    const mc = el.getAttributeNS(NS_MC, 'Ignorable');
    if (mc) for (const p of mc.trim().split(/\s+/)) { const u = el.lookupNamespaceURI(p); if (u) ign.add(u); }
    const skip = (uri) => uri === NS_MC || (uri && ign.has(uri));
    const d = { type: el.localName, ns: nsKind(el.namespaceURI), clr: el.namespaceURI || '', attrs: {}, props: {}, content: [], name: null, key: null, text: null };
    for (const a of Array.from(el.attributes)) {
      const uri = a.namespaceURI;
      if (uri === NS_XMLNS || uri === NS_XML || a.name === 'xmlns' || a.name.startsWith('xmlns:') || skip(uri)) continue;
      if (uri === NS_X) {
        if (DROP_X.has(a.localName)) continue;
        if (a.localName === 'Name') d.name = a.value;
        else if (a.localName === 'Key') d.key = a.value;
        else d.attrs['x:' + a.localName] = a.value;
        continue;
      }
      if (uri && uri !== el.namespaceURI && nsKind(uri) === 'x') continue;
      const n = attrName(d.type, a.localName);
      if (n === 'Name' && d.name === null) d.name = a.value;
      d.attrs[n] = a.value;
    }
    let allText = true;
    const texts = [];
    for (const n of Array.from(el.childNodes)) {
      if (n.nodeType === 1) {
        if (skip(n.namespaceURI)) continue;
        allText = false;
        const dot = n.localName.indexOf('.');
        if (dot > 0) {
          const pname = attrName(d.type, n.localName);
          const list = (d.props[pname] = d.props[pname] || []);
          for (const c of Array.from(n.childNodes)) {
            if (c.nodeType === 1) { if (!skip(c.namespaceURI)) list.push(describe(c, ign)); }
            else if ((c.nodeType === 3 || c.nodeType === 4) && c.nodeValue.trim()) list.push(c.nodeValue.trim());
          }
        } else d.content.push(describe(n, ign));
      } else if ((n.nodeType === 3 || n.nodeType === 4) && n.nodeValue.trim()) {
        d.content.push(n.nodeValue);
        texts.push(n.nodeValue);
      } else if (n.nodeType === 3 && TEXT_CONTAINERS.has(d.type) && n.previousSibling && n.previousSibling.nodeType === 1 &&
                 n.nextSibling && n.nextSibling.nodeType === 1) {
        // Blanks between two inlines are one space, as in WPF's text content.
        d.content.push(' ');
      }
    }
    if (allText && texts.length) d.text = collapse(texts.join(' '));
    return d;
  }

  function parseXaml(text, url) {
    const t = String(text).replace(/^\uFEFF/, '');
    const doc = new DOMParser().parseFromString(t, 'application/xml');
    const err = doc.getElementsByTagName('parsererror')[0];
    if (err || !doc.documentElement) {
      // The parser's own message, without the page the browser wraps around it.
      const text = err ? (err.querySelector('div') || err).textContent : 'not XML';
      throw new Error(`${url}: ${collapse(text)}`);
    }
    return describe(doc.documentElement, []);
  }

  function typeName(t) {
    let s = String(t ?? '').trim();
    const m = /^\{\s*(?:x:)?Type(?:Extension)?\s+(?:TypeName\s*=\s*)?([^}\s]+)\s*\}$/.exec(s);
    if (m) s = m[1];
    return s.slice(s.lastIndexOf(':') + 1);
  }

  // Every ResourceDictionary Source named anywhere in a description.
  function dictionarySources(d, out = []) {
    if (!d || typeof d !== 'object') return out;
    if (d.type === 'ResourceDictionary' && d.attrs.Source) out.push(d.attrs.Source);
    for (const c of d.content) dictionarySources(c, out);
    for (const list of Object.values(d.props)) for (const c of list) dictionarySources(c, out);
    return out;
  }
  const sourceUrl = (src, base) => new URL(String(src).trim().replace(/\\/g, '/'), base).href;

  // url -> promise of {url, root} (rejects with the error); each file once.
  const files = new Map();
  function loadFile(url, chain = []) {
    if (files.has(url)) return files.get(url);
    const p = (async () => {
      const res = await fetch(url, { cache: 'no-store' });
      if (!res.ok) throw new Error(`${res.status} ${res.statusText}`.trim());
      const root = parseXaml(await res.text(), url);
      const next = [...chain, url];
      await Promise.all(dictionarySources(root).map((s) => {
        let u;
        try { u = sourceUrl(s, url); } catch (e) { return undefined; }
        // A file that merges a file merging it back would wait on itself for ever.
        if (next.includes(u)) return undefined;
        return loadFile(u, next).catch(() => undefined);
      }));
      return { url, root };
    })();
    p.catch(() => {});
    files.set(url, p);
    p.then((r) => { p.result = r; }, (e) => { p.error = e; });
    return p;
  }

  const NOT_FOUND = Symbol('not found');

  class Scope {
    constructor(parent, base) {
      this.parent = parent || null;
      this.base = base || (parent ? parent.base : document.baseURI);
      this.entries = new Map();
      this.merged = [];
      this.urls = parent ? parent.urls : [];
    }
    add(key, desc) { this.entries.set(key, { desc, made: false, value: undefined }); }
    set(key, value) { this.entries.set(key, { desc: null, made: true, value }); }
    // Own entries, then merged scopes from the last; via is the scope the search came through.
    findLocal(key, via, depth = 0) {
      const e = this.entries.get(key);
      if (e) {
        if (!e.made) {
          e.made = true;
          const ctxScope = this === via ? this : Object.assign(Object.create(Scope.prototype), this, { parent: via });
          try { e.value = createObject(e.desc, { scope: ctxScope }); } catch (err) {
            warn(`resource ${key}: ${err && err.message}`);
            e.value = null;
          }
        }
        return e.value;
      }
      if (depth > 64) return NOT_FOUND;
      for (let i = this.merged.length - 1; i >= 0; i--) {
        const r = this.merged[i].findLocal(key, via, depth + 1);
        if (r !== NOT_FOUND) return r;
      }
      return NOT_FOUND;
    }
    find(key) {
      for (let s = this; s; s = s.parent) {
        const r = s.findLocal(key, s);
        if (r !== NOT_FOUND) return r;
      }
      return NOT_FOUND;
    }
  }

  let serial = 0;
  function resourceKey(d) {
    if (d.key !== null && d.key !== undefined) {
      const k = d.key;
      return /^\{\s*(?:x:)?Type/.test(k) ? 'type:' + typeName(k) : k;
    }
    if (d.type === 'Style' && d.attrs.TargetType) return 'type:' + typeName(d.attrs.TargetType);
    if (TEMPLATES.has(d.type) && d.attrs.DataType) return 'data:' + typeName(d.attrs.DataType);
    if (d.name) return d.name;
    return `#key${++serial}`;
  }

  function mergeSource(scope, src) {
    let url;
    try { url = sourceUrl(src, scope.base); } catch (e) { warn(`resource dictionary ${src} could not be loaded: ${e.message}`); return; }
    if (scope.urls.includes(url)) {
      warn(`resource dictionary ${src} merges a dictionary that merges it, the cycle is cut`);
      return;
    }
    const p = files.get(url);
    if (!p || (!p.result && !p.error)) { warn(`resource dictionary ${src} could not be loaded: not loaded`); return; }
    if (p.error) { warn(`resource dictionary ${src} could not be loaded: ${p.error.message}`); return; }
    const s = new Scope(null, url);
    s.urls = [...scope.urls, url];
    fillScope(s, [p.result.root]);
    scope.merged.push(s);
  }

  // Fills a scope from descriptions of a dictionary (or its content).
  function fillScope(scope, descs) {
    for (const d of descs) {
      if (!d || typeof d !== 'object') continue;
      if (d.type === 'ResourceDictionary') {
        if (d.attrs.Source) mergeSource(scope, d.attrs.Source);
        for (const m of d.props['ResourceDictionary.MergedDictionaries'] || d.props.MergedDictionaries || []) {
          if (!m || typeof m !== 'object') continue;
          const s = new Scope(null, scope.base);
          s.urls = scope.urls;
          fillScope(s, [m]);
          scope.merged.push(s);
        }
        fillScope(scope, d.content);
        continue;
      }
      scope.add(resourceKey(d), d);
    }
    return scope;
  }
  function dictionaryScope(descs, parent, base) {
    const s = new Scope(parent, base);
    if (base) s.urls = [...(parent ? parent.urls : []), base];
    return fillScope(s, descs);
  }

  class Binding {
    constructor(ext, ctx, template) {
      const n = ext.named || {};
      const r = (v) => (v && typeof v === 'object' && v.ext ? resolveExt(v, ctx) : v);
      this.path = r(ext.positional[0] ?? n.Path ?? '');
      if (typeof this.path !== 'string') this.path = '';
      this.elementName = n.ElementName ?? null;
      this.template = !!template;
      let rs = r(n.RelativeSource);
      if (template) rs = { mode: 'templatedparent' };
      this.relativeSource = rs || null;
      this.converter = n.Converter !== undefined ? r(n.Converter) : null;
      this.converterParameter = n.ConverterParameter !== undefined ? r(n.ConverterParameter) : undefined;
      this.hasFallback = n.FallbackValue !== undefined;
      this.fallback = r(n.FallbackValue);
      this.hasTargetNull = n.TargetNullValue !== undefined;
      this.targetNull = r(n.TargetNullValue);
      this.stringFormat = n.StringFormat !== undefined ? r(n.StringFormat) : null;
      this.hasSource = n.Source !== undefined;
      this.source = this.hasSource ? r(n.Source) : undefined;
      this.scope = ctx.scope;
    }
  }
  function relativeSource(ext) {
    const n = ext.named || {};
    const type = n.AncestorType !== undefined ? typeName(typeof n.AncestorType === 'object' ? n.AncestorType.positional[0] : n.AncestorType) : null;
    let mode = String(ext.positional[0] ?? n.Mode ?? '').trim().toLowerCase();
    if (!mode) mode = type ? 'findancestor' : 'self';
    return { mode, ancestorType: type, ancestorLevel: V.num(n.AncestorLevel, 1) || 1 };
  }

  function resolveStatic(member) {
    const m = String(member ?? '').trim().replace(/^\w+:/, '');
    const [owner, field = ''] = m.split('.');
    if (owner === 'Brushes' || owner === 'Colors') return field;
    if (owner === 'SystemColors') return /window/i.test(field) || /control$/i.test(field.replace(/(Brush|Color)(Key)?$/, '')) ? 'White' : 'Black';
    if (owner === 'Visibility') return field;
    if (owner === 'String' && field === 'Empty') return '';
    if (owner === 'Double') return field === 'NaN' ? NaN : field === 'PositiveInfinity' ? Infinity : field === 'NegativeInfinity' ? -Infinity : 0;
    warn(`{x:Static ${m}} is not supported`);
    return undefined;
  }

  function resolveExt(e, ctx) {
    switch (e.ext) {
      case 'Binding': return new Binding(e, ctx, false);
      case 'TemplateBinding': return new Binding(e, ctx, true);
      case 'RelativeSource': return relativeSource(e);
      case 'StaticResource': case 'DynamicResource': {
        let k = e.positional[0] ?? e.named.ResourceKey;
        if (k && typeof k === 'object') k = k.ext === 'Type' ? 'type:' + typeName(k.positional[0] ?? k.named.TypeName) : resolveExt(k, ctx);
        const found = ctx.scope ? ctx.scope.find(k) : NOT_FOUND;
        if (found === NOT_FOUND) { warn(`resource ${k} not found`); return undefined; }
        return found;
      }
      case 'Null': return null;
      case 'Reference': return { xref: e.positional[0] ?? e.named.Name };
      case 'Type': return typeName(e.positional[0] ?? e.named.TypeName);
      case 'Array': return [];
      case 'Static': return resolveStatic(e.positional[0] ?? e.named.Member);
      default: warn(`markup extension {${e.ext}} is not supported`); return undefined;
    }
  }

  function resolveValue(value, ctx) {
    if (typeof value !== 'string') return value;
    if (value.startsWith('{}')) return value.slice(2);
    if (!V.isExtension(value)) return value;
    let e;
    try { e = V.parseExtension(value); } catch (err) { warn(err.message); return undefined; }
    return resolveExt(e, ctx);
  }

  const TEMPLATES = new Set(['DataTemplate', 'ControlTemplate', 'ItemsPanelTemplate', 'HierarchicalDataTemplate']);
  const NUMBERS = new Set(['Double', 'Single', 'Decimal']);
  const INTEGERS = new Set(['Int32', 'Int64', 'Int16']);
  const TEXTS = new Set(['String', 'Char', 'TimeSpan', 'DateTime', 'Object', 'Duration', 'FontFamily', 'FontWeight', 'Visibility', 'KeyTime']);
  const PARSED = { Thickness: V.thickness, CornerRadius: V.cornerRadius, GridLength: V.gridLength, Color: V.colour, Point: V.point, Rect: V.rect };
  const CONTENT = {};
  const contentOf = (types, prop) => { for (const t of types.split(' ')) CONTENT[t] = prop; };
  contentOf('LinearGradientBrush RadialGradientBrush', 'GradientStops');
  contentOf('GradientStopCollection TransformCollection', 'items');
  contentOf('TransformGroup Storyboard ParallelTimeline GeometryGroup', 'Children');
  contentOf('DoubleAnimationUsingKeyFrames ColorAnimationUsingKeyFrames PointAnimationUsingKeyFrames ObjectAnimationUsingKeyFrames ' +
    'ThicknessAnimationUsingKeyFrames RectAnimationUsingKeyFrames StringAnimationUsingKeyFrames BooleanAnimationUsingKeyFrames ' +
    'Int32AnimationUsingKeyFrames SizeAnimationUsingKeyFrames', 'KeyFrames');
  contentOf('Style DataTrigger Trigger MultiDataTrigger MultiTrigger', 'Setters');
  contentOf('EventTrigger', 'Actions');
  contentOf('BeginStoryboard', 'Storyboard');
  contentOf('PathGeometry', 'Figures');
  contentOf('PathFigure', 'Segments');
  contentOf('DiscreteObjectKeyFrame Setter', 'Value');
  const SINGLE = new Set(['Storyboard', 'Value', 'tree']);
  const propName = (type, p) => (p.startsWith(type + '.') ? p.slice(type.length + 1) : p.slice(p.indexOf('.') + 1));
  const isList = (name, n) => !(SINGLE.has(name) || (n === 1 && !/(s|Children|Frames|Collection)$/.test(name)));

  function createObject(d, ctx) {
    if (typeof d === 'string') return d;
    if (!d || typeof d !== 'object') return d;
    if (d.type === 'ResourceDictionary') return fillScope(new Scope(ctx.scope, ctx.scope && ctx.scope.base), [d]);
    const textValue = d.text ?? d.attrs.Value;
    if (d.ns === 'system' || d.ns === 'wpf') {
      if (NUMBERS.has(d.type)) return V.num(textValue, 0) || 0;
      if (INTEGERS.has(d.type)) return Math.trunc(V.num(textValue, 0) || 0);
      if (d.type === 'Boolean') return V.bool(textValue);
      if (TEXTS.has(d.type) && (d.ns === 'system' || !X.elements || !X.elements.isVisual(d.type))) {
        if (d.type === 'FontFamily') return d.text ?? d.attrs.Source ?? '';
        return textValue ?? '';
      }
      if (PARSED[d.type]) return PARSED[d.type](textValue ?? '');
    }
    if (d.ns === 'x') {
      if (d.type === 'Null') return null;
      if (d.type === 'Reference') return { xref: d.attrs.Name ?? d.text };
      if (d.type === 'Array') return d.content.filter((c) => typeof c === 'object').map((c) => createObject(c, ctx));
    }
    if (d.type === 'Binding' || d.type === 'TemplateBinding') {
      const named = { ...d.attrs };
      for (const [k, list] of Object.entries(d.props)) named[propName(d.type, k)] = createObject(list[0], ctx);
      return new Binding({ positional: [], named }, { ...ctx, resolved: true }, d.type === 'TemplateBinding');
    }
    if (X.elements && (d.ns === 'tessel' || X.elements.isVisual(d.type))) return X.elements.create(d, ctx);
    if (X.converters && X.converters.isConverter && X.converters.isConverter(d)) return X.converters.create(d, ctx);
    const o = { type: d.type, props: {}, items: [], desc: d, scope: ctx.scope, name: d.name };
    if (TEMPLATES.has(d.type)) {
      o.attrs = d.attrs;
      const tree = d.props.VisualTree;
      o.tree = tree ? tree.find((c) => typeof c === 'object') : d.content.find((c) => typeof c === 'object') || null;
      o.resources = d.props.Resources || [];
      o.triggers = d.props.Triggers || [];
      return o;
    }
    for (const [k, v] of Object.entries(d.attrs)) o.props[k] = resolveValue(v, ctx);
    for (const [k, list] of Object.entries(d.props)) {
      const name = propName(d.type, k);
      const vals = list.map((c) => deferOrCreate(name, c, ctx));
      o.props[name] = isList(name, vals.length) ? vals : vals[0];
    }
    const cp = CONTENT[d.type];
    const kids = d.content.filter((c) => typeof c === 'object');
    if (kids.length && cp) {
      const vals = kids.map((c) => deferOrCreate(cp, c, ctx));
      if (cp === 'items') o.items.push(...vals);
      else if (SINGLE.has(cp)) o.props[cp] = vals[0];
      else o.props[cp] = [...(Array.isArray(o.props[cp]) ? o.props[cp] : []), ...vals];
    } else if (d.text !== null) {
      o.text = d.text;
      if (d.type === 'SolidColorBrush' && o.props.Color === undefined) o.props.Color = d.text;
      if (cp === 'Value' && o.props.Value === undefined) o.props.Value = resolveValue(d.text, ctx);
    }
    if (d.type === 'FontFamily') return d.text ?? o.props.Source ?? '';
    if (cp === 'items') o.props.items = o.items;
    return o;
  }
  // A visual element as a setter's value is made per element that uses it.
  function deferOrCreate(prop, c, ctx) {
    if (prop === 'Value' && c && typeof c === 'object' && X.elements && X.elements.isVisual(c.type)) {
      return { deferred: c, scope: ctx.scope };
    }
    return createObject(c, ctx);
  }

  X.reader = {
    parseXaml, dictionarySources, loadFile, files, Scope, NOT_FOUND, dictionaryScope, fillScope, resourceKey, typeName,
    Binding, resolveValue, createObject, TEMPLATES, attrName, nsKind, sourceUrl,
  };
})();
