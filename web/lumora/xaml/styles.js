// Styles and triggers of XAML elements: a style's setters, its triggers and
// those of the element, and the values they set while they hold.
(() => {
  'use strict';
  const X = (window.xamlNS = window.xamlNS || {});
  const R = X.reader, E = X.elements;
  const { XElement, isBinding, lc, NOTHING, asList, ATTACHED_OWNERS } = E;

  function setterProp(p) {
    const t = String(p ?? '').trim();
    const dot = t.indexOf('.');
    if (dot < 0) return t;
    const owner = t.slice(0, dot);
    if (ATTACHED_OWNERS.has(owner)) return owner === 'Canvas' && t.endsWith('ZIndex') ? 'Panel.ZIndex' : t;
    return t.slice(dot + 1);
  }
  const setterCache = new WeakMap();
  function settersOf(st) {
    if (setterCache.has(st)) return setterCache.get(st);
    const chain = [];
    let s = st;
    for (let i = 0; s && typeof s === 'object' && i < 20; i++, s = s.props.BasedOn) chain.unshift(s);
    const map = new Map();
    for (const c of chain) {
      for (const setter of asList(c.props.Setters)) {
        if (!setter || !setter.props || setter.type !== 'Setter' || setter.props.TargetName) continue;
        map.set(setterProp(setter.props.Property), { value: setter.props.Value });
      }
    }
    setterCache.set(st, map);
    return map;
  }
  function triggerMatch(actual, expected) {
    if (expected === null || expected === undefined) return actual === null || actual === undefined;
    if (typeof actual === 'boolean') return lc(String(actual)) === lc(String(expected).trim());
    if (typeof actual === 'number') return actual === Number(String(expected).trim());
    if (actual === null || actual === undefined) return false;
    if (typeof expected === 'string' && typeof actual === 'object') return false;
    return String(actual) === String(expected);
  }

  // Members of every element, as if written in XElement itself.
  class StyledElement {
    // -------------------------------------------------------------- styles

    style() {
      const l = this.local.get('Style');
      if (l && !l.binding) return l.value && typeof l.value === 'object' && l.value.type === 'Style' ? l.value : null;
      // The implicit style of the type; resources do not change once read.
      if (this.implicitStyle === undefined) {
        const f = this.scope ? this.scope.find('type:' + this.type) : R.NOT_FOUND;
        this.implicitStyle = f && typeof f === 'object' && f.type === 'Style' ? f : null;
      }
      return this.implicitStyle;
    }
    styleSetters() {
      const st = this.style();
      if (st !== this.cachedStyle) { this.cachedStyle = st; this.cachedSetters = st ? settersOf(st) : null; }
      return this.cachedSetters;
    }
    styleTriggers() {
      const out = [];
      let st = this.style();
      const chain = [];
      for (let i = 0; st && i < 20; i++, st = st.props.BasedOn) chain.unshift(st);
      for (const s of chain) out.push(...asList(s.props.Triggers));
      return out;
    }

    // -------------------------------------------------------------- triggers

    evalTriggers() {
      const before = this.triggerOut.map(([t, p]) => [t, p, t.triggerValues.has(p), t.triggerValues.get(p)]);
      for (const [t, p] of this.triggerOut) t.triggerValues.delete(p);
      this.triggerOut = [];
      this.applyTriggers();
      for (const [t, p, had, v] of before) if (t.triggerValues.has(p) !== had || !Object.is(t.triggerValues.get(p), v)) t.invalidate(p);
      for (const [t, p] of this.triggerOut) if (!before.some(([bt, bp]) => bt === t && bp === p)) t.invalidate(p);
    }
    applyTriggers() {
      const all = [...this.styleTriggers(), ...this.triggers];
      for (const tr of all) {
        if (!tr || !tr.type || tr.type === 'EventTrigger') continue;
        const on = this.triggerActive(tr);
        const was = this.activeTriggers.has(tr);
        if (on) {
          for (const s of asList(tr.props.Setters)) {
            if (!s || !s.props) continue;
            const tn = s.props.TargetName;
            const target = tn ? this.findName(tn) : this;
            if (!(target instanceof XElement)) continue;
            const prop = setterProp(s.props.Property);
            let val = s.props.Value;
            if (isBinding(val)) { const r = this.evalBinding(val); val = r === NOTHING ? undefined : r; }
            if (val && typeof val === 'object' && val.deferred) val = this.setterValue(prop, { value: val });
            target.triggerValues.set(prop, val);
            this.triggerOut.push([target, prop]);
          }
          this.activeTriggers.add(tr);
          if (!was && X.animation && X.animation.runActions) X.animation.runActions(asList(tr.props.EnterActions), this);
        } else if (was) {
          this.activeTriggers.delete(tr);
          if (X.animation && X.animation.runActions) X.animation.runActions(asList(tr.props.ExitActions), this);
        }
      }
    }
    conditionValue(c) {
      if (isBinding(c.Binding)) { const r = this.evalBinding(c.Binding); return r === NOTHING ? undefined : r; }
      if (c.Property !== undefined) return this.get(String(c.Property).split('.').pop());
      return undefined;
    }
    triggerActive(tr) {
      const conds = tr.type === 'MultiTrigger' || tr.type === 'MultiDataTrigger'
        ? asList(tr.props.Conditions).map((c) => c && c.props).filter(Boolean) : [tr.props];
      if (!conds.length) return false;
      return conds.every((c) => triggerMatch(this.conditionValue(c), c.Value));
    }
  }
  for (const [name, d] of Object.entries(Object.getOwnPropertyDescriptors(StyledElement.prototype)))
    if (name !== 'constructor') Object.defineProperty(XElement.prototype, name, d);

  Object.assign(E, { triggerMatch });
})();
