  // ---------------------------------------------------------------- elements

  // What the element sections hook into:
  // - elementClasses[tag] = () => class: defined below in ELEMENT_ORDER unless the layout has one;
  // - lists store each row's item in rowContexts and take their items through _bindItems (context);
  // - media elements join mediaElements and answer _key, _geometry () and _ended ();
  // - mask clips answer _prepare () with a promise that _ready waits for;
  // - whenHost (fn) holds work until _attach brings the host.
  const mediaElements = [];
  const elementClasses = {};
  const ELEMENT_ORDER = ['lu-clock', 'lu-stopwatch', 'lu-targettime', 'lu-items', 'lu-wave', 'lu-slideshow',
    'lu-video', 'lu-mask', 'lu-ticker', 'lu-ndi', 'lu-stream'];

  function defineElements() {
    if (!window.customElements) return;
    for (const name of ELEMENT_ORDER) {
      const make = elementClasses[name];
      if (!make || customElements.get(name)) continue;
      guard(() => customElements.define(name, make()));
    }
  }

  function whenHost(fn) {
    if (host) guard(fn); else waitingForHost.push(fn);
  }

