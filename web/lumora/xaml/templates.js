// Content and templates of XAML elements: ContentControl and Label with their
// one child, ItemsControl with its items panel, and the generated content of
// data and control templates.
(() => {
  'use strict';
  const X = (window.xamlNS = window.xamlNS || {});
  const V = X.values, R = X.reader, E = X.elements;
  const warn = (t) => (X.log ? X.log('warn', t) : console.warn(t));
  const { XElement, NameScope, Panel, StackPanel, Border, TextBlock, register } = E;

  // ---------------------------------------------------------------- content

  // The one child of a decorator or content control: an element, or data shown as text.
  function singleContent(el, content, ctx) {
    const kids = content.filter((c) => typeof c === 'object');
    const texts = content.filter((c) => typeof c !== 'object');
    if (kids.length) {
      const e = R.createObject(kids[0], ctx);
      if (e !== undefined) el.setLocalRaw('Content', e);
      if (kids.length > 1) warn(`${el.type}: content is not supported here`);
    } else if (texts.length) {
      el.setLocalRaw('Content', texts.join(' ').replace(/\s+/g, ' ').trim());
    }
  }

  class ContentControl extends XElement {
    takeContent(content, ctx) { singleContent(this, content, ctx); }
    contentAndTemplate() {
      if (this.type === 'ContentPresenter' && this.templatedParent && !this.local.has('Content')) {
        const tp = this.templatedParent;
        return { content: tp.get('Content'), template: tp.get('ContentTemplate') };
      }
      return { content: this.get('Content'), template: this.get('ContentTemplate') };
    }
    refreshOwn() {
      const tpl = this.get('Template');
      if (tpl && tpl.type === 'ControlTemplate') {
        if (this.shownTemplate !== tpl) {
          this.clearChildren();
          this.shownTemplate = tpl;
          const root = instantiate(tpl, this, undefined);
          if (root) this.attachChild(root);
        }
        return;
      }
      const { content, template } = this.contentAndTemplate();
      if (content === this.shownContent && template === this.shownTemplate) return;
      this.shownContent = content; this.shownTemplate = template;
      this.clearChildren();
      this.dataText = null;
      if (content instanceof XElement) { if (content.parent) content.parent.children = content.parent.children.filter((c) => c !== content); this.attachChild(content); return; }
      if (template && R.TEMPLATES.has(template.type)) {
        const root = instantiate(template, this, content ?? null);
        if (root) this.attachChild(root);
        return;
      }
      if (content !== null && content !== undefined && content !== '') {
        const tb = new TextBlock(null, this.childCtx(), 'TextBlock');
        tb.local.set('Text', { value: V.valueText(content) });
        this.dataText = tb;
        this.attachChild(tb);
      }
    }
    chrome() {
      if (this.type !== 'UserControl' && this.type !== 'Label') return { l: 0, t: 0, r: 0, b: 0 };
      return Border.prototype.chrome.call(this);
    }
    measureOverride(aw, ah) { return Border.prototype.measureOverride.call(this, aw, ah); }
    arrangeOverride(w, h) {
      const c = this.chrome();
      const iw = Math.max(0, w - c.l - c.r), ih = Math.max(0, h - c.t - c.b);
      for (const k of this.children) {
        if (k === this.dataText) {
          const ha = this.get('HorizontalContentAlignment'), va = this.get('VerticalContentAlignment');
          const kw = ha === 'stretch' ? iw : Math.min(iw, k.desired.w), kh = va === 'stretch' ? ih : Math.min(ih, k.desired.h);
          const x = ha === 'center' ? (iw - kw) / 2 : ha === 'right' ? iw - kw : 0;
          const y = va === 'center' ? (ih - kh) / 2 : va === 'bottom' ? ih - kh : 0;
          k.arrange(c.l + x, c.t + y, kw, kh);
        } else k.arrange(c.l, c.t, iw, ih);
      }
      return { w, h };
    }
    get childOrigin() {
      if (this.type !== 'UserControl' && this.type !== 'Label') return { x: 0, y: 0 };
      const b = this.get('BorderThickness'); return { x: b.l, y: b.t };
    }
    draw() { if (this.type === 'UserControl' || this.type === 'Label') Border.prototype.draw.call(this); }
  }
  ContentControl.NAMES = ['ContentControl', 'Control'];
  ContentControl.DEFAULTS = { HorizontalContentAlignment: 'left', VerticalContentAlignment: 'top' };
  class Label extends ContentControl {}
  Label.DEFAULTS = { HorizontalContentAlignment: 'left', VerticalContentAlignment: 'top', Padding: { l: 5, t: 5, r: 5, b: 5 } };

  // A template's tree made for its owner, with its own name scope.
  function instantiate(tpl, owner, data) {
    const tree = tpl.tree;
    if (!tree) return null;
    let scope = tpl.scope || owner.scope;
    if (tpl.resources && tpl.resources.length) scope = R.dictionaryScope(tpl.resources, scope, scope && scope.base);
    const names = new NameScope(true);
    const ctx = { scope, names, templatedParent: owner, copy: owner.ctx.copy, copyDepth: owner.ctx.copyDepth };
    const root = R.createObject(tree, ctx);
    if (!(root instanceof XElement)) return null;
    root.templateRoot = true;
    if (data !== undefined) root.local.set('DataContext', { value: data });
    for (const t of tpl.triggers || []) { const tr = R.createObject(t, ctx); if (tr && typeof tr === 'object') root.triggers.push(tr); }
    return root;
  }

  // Items as a list: an array, {"$values": [...]}, JSON text, lines of text or one value.
  function itemList(v) {
    if (v === null || v === undefined) return [];
    if (Array.isArray(v)) return v;
    if (typeof v === 'object' && Array.isArray(v.$values)) return v.$values;
    if (typeof v === 'string') {
      const t = v.trim();
      if (!t) return [];
      if (/^[[{]/.test(t)) { try { return itemList(JSON.parse(t)); } catch (e) { /* lines below */ } }
      return t.split(/\r?\n/);
    }
    return [v];
  }
  const sameJson = (a, b) => { try { return JSON.stringify(a) === JSON.stringify(b); } catch (e) { return false; } };

  class ItemsControl extends XElement {
    takeContent(content, ctx) {
      this.written = content.filter((c) => typeof c === 'object').map((c) => R.createObject(c, ctx));
      if (content.some((c) => typeof c !== 'object')) this.written.push(...content.filter((c) => typeof c !== 'object').map((t) => t.trim()));
    }
    refreshOwn() {
      const src = this.raw('ItemsSource');
      const items = src !== undefined && src !== null ? itemList(src) : this.local.has('Items') ? itemList(this.raw('Items')) : this.written || [];
      const tpl = this.get('ItemTemplate'), panelTpl = this.get('ItemsPanel'), style = this.get('ItemContainerStyle');
      const count = this.get('AlternationCount');
      if (this.panel && tpl === this.shownTemplate && panelTpl === this.shownPanel && style === this.shownStyle && count === this.shownCount &&
          (items === this.shownItems || sameJson(items, this.shownItems))) return;
      this.shownItems = items; this.shownTemplate = tpl; this.shownPanel = panelTpl; this.shownStyle = style; this.shownCount = count;
      this.clearChildren();
      let panel = panelTpl && panelTpl.tree ? instantiate(panelTpl, this, undefined) : null;
      if (!(panel instanceof Panel)) panel = new StackPanel(null, this.childCtx(), 'StackPanel');
      panel.isItemsHost = true;
      this.panel = panel;
      this.attachChild(panel);
      items.forEach((item, i) => {
        let c;
        if (item instanceof XElement) c = item;
        else {
          c = new ContentControl(null, { ...this.childCtx(), templatedParent: this }, 'ContentPresenter');
          c.local.set('DataContext', { value: item });
          c.local.set('Content', { value: item });
          if (tpl) c.local.set('ContentTemplate', { value: tpl });
          if (style) c.local.set('Style', { value: style });
        }
        if (count > 0) c.local.set('ItemsControl.AlternationIndex', { value: i % count });
        panel.attachChild(c);
      });
    }
    draw() { this.drawBackground(); }
  }
  ItemsControl.NAMES = ['ItemsControl', 'Control'];

  register('ContentControl ScrollViewer ContentPresenter UserControl Page', ContentControl);
  register('Label', Label);
  register('ItemsControl ListBox', ItemsControl);

  Object.assign(E, { ContentControl, ItemsControl, instantiate, itemList });
})();
