  // ---------------------------------------------------------------- styled text

  const CLASS_NAME = /^-?[A-Za-z_][A-Za-z0-9_-]*$/;
  const classList = (text) => text.split(/[\s,]+/).filter((c) => CLASS_NAME.test(c)).join(' ');
  const escapeHtml = (t) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  const STYLE_CODE = /\\Style:([^\\]*)\\|\\Style\\|\\t([^;\\]*);|\\i([uln])/g;
  const INDEX_CODE = /\\i[uln]/;

  function styledHtml(text, isHtml) {
    const source = isHtml ? text : escapeHtml(text);
    let open = 0;
    let index = false;
    const closeIndex = () => { if (index) { index = false; return '</span>'; } return ''; };
    let html = source.replace(STYLE_CODE, (m, styleClasses, tClasses, idx) => {
      let out = closeIndex();
      if (idx) {
        if (idx !== 'n') { out += `<span class="index-${idx}">`; index = true; }
        return out;
      }
      const classes = styleClasses !== undefined ? styleClasses : tClasses;
      if (classes === undefined || (tClasses !== undefined && tClasses.trim() === '')) {
        if (open > 0) { open--; out += '</span>'; }
        return out;
      }
      open++;
      return out + `<span class="${classList(classes)}">`;
    });
    html += closeIndex() + '</span>'.repeat(open);
    return html;
  }

  const UNSAFE_ELEMENTS = 'script,iframe,frame,frameset,object,embed,meta,base';

  // Styled text often carries outside data: parsing it as a template keeps its
  // scripts from running, but not its event handlers once inserted, so those go.
  function sanitize(fragment) {
    fragment.querySelectorAll(UNSAFE_ELEMENTS).forEach((e) => e.remove());
    for (const el of fragment.querySelectorAll('*')) {
      for (const attr of Array.from(el.attributes)) {
        const name = attr.name.toLowerCase();
        const plain = attr.value.replace(/[\u0000-\u0020\u007f]+/g, '').toLowerCase();
        if (name.startsWith('on') || plain.includes('javascript:') || plain.includes('vbscript:')) {
          el.removeAttribute(attr.name);
        }
      }
      if (el.localName === 'template') sanitize(el.content);
    }
    return fragment;
  }

  function styledFragment(text, isHtml) {
    const t = document.createElement('template');
    t.innerHTML = styledHtml(text, isHtml);
    return sanitize(t.content);
  }

  // ---------------------------------------------------------------- text fitting

  const fitBoxes = new WeakMap();
  const ownInline = new WeakMap();

  function fitBox(el) {
    let box = fitBoxes.get(el);
    if (box && box.parentNode === el) return box;
    box = document.createElement('span');
    box.className = 'lu-fit';
    box.style.display = 'inline-block';
    box.style.whiteSpace = 'nowrap';
    box.style.transformOrigin = 'left center';
    while (el.firstChild) box.appendChild(el.firstChild);
    el.appendChild(box);
    fitBoxes.set(el, box);
    return box;
  }

  function inlineOf(el) {
    let own = ownInline.get(el);
    if (!own) {
      own = { width: el.style.width, fontSize: el.style.fontSize };
      ownInline.set(el, own);
    }
    return own;
  }

  function maxWidthOf(el) {
    const value = getComputedStyle(el).maxWidth;
    if (value.endsWith('%')) {
      const parent = el.parentElement;
      return parent ? (parent.clientWidth * parseFloat(value)) / 100 : NaN;
    }
    return parseFloat(value);
  }

  function fitWidth(el, bySize) {
    const own = inlineOf(el);
    const box = fitBox(el);
    el.style.width = own.width;
    box.style.transform = '';
    if (bySize) box.style.fontSize = '';
    const maxWidth = maxWidthOf(el);
    if (!(maxWidth > 0)) return;
    const natural = box.offsetWidth;
    if (natural <= maxWidth) return;
    el.style.width = maxWidth + 'px';
    if (bySize) {
      const size = parseFloat(getComputedStyle(box).fontSize);
      box.style.fontSize = (size * maxWidth) / natural + 'px';
    } else {
      box.style.transform = `scaleX(${maxWidth / natural})`;
    }
  }

  function fitLines(el) {
    const own = inlineOf(el);
    el.style.fontSize = own.fontSize;
    const style = getComputedStyle(el);
    const maxHeight = parseFloat(style.maxHeight);
    const room = maxHeight > 0 ? maxHeight : el.clientHeight;
    const fits = () => el.scrollHeight <= Math.ceil(room) + 1 && el.scrollWidth <= el.clientWidth + 1;
    if (fits()) return;
    const base = parseFloat(style.fontSize);
    let low = base * 0.3, high = base, best = null;
    for (let k = 0; k < 12; k++) {
      const mid = (low + high) / 2;
      el.style.fontSize = mid + 'px';
      if (fits()) { best = mid; low = mid; } else high = mid;
    }
    el.style.fontSize = (best ?? base * 0.3) + 'px';
  }

  function fit(el) {
    const mode = el.getAttribute('data-fit');
    if (mode === null) return;
    if (mode === 'lines') fitLines(el);
    else fitWidth(el, mode === 'size');
  }

  function fitAll(root) {
    const scope = root && root.querySelectorAll ? root : document;
    const list = Array.from(scope.querySelectorAll('[data-fit]'));
    if (scope.nodeType === 1 && scope.hasAttribute('data-fit')) list.unshift(scope);
    for (const el of list) guard(fit, null, [el]);
  }

  // ---------------------------------------------------------------- the "Change" animation

  const lastTexts = new WeakMap();
  const changedAt = new WeakMap();

  function noteChange(el, text) {
    const had = lastTexts.has(el);
    const previous = lastTexts.get(el);
    lastTexts.set(el, text);
    if (!had || previous === text || tessel.state !== 'OnAir') return;
    const target = el.closest('[data-kf-change]');
    if (!target || target.getClientRects().length === 0) return;
    if (shownWithin(target, 400)) return;
    const now = performance.now();
    const last = changedAt.get(target);
    if (last !== undefined && now - last < 50) return;
    changedAt.set(target, now);
    target.classList.remove('lu-anim-change');
    void getComputedStyle(target).animationName;
    void target.offsetWidth;
    target.classList.add('lu-anim-change');
  }

  // ---------------------------------------------------------------- the text setter

  const lastStyled = new WeakMap();

  function setText(el, value) {
    const text = value === null || value === undefined ? '' : String(value);
    const styledAttr = el.hasAttribute('data-styled');
    const styled = styledAttr || INDEX_CODE.test(text);
    noteChange(el, text);
    const mode = el.getAttribute('data-fit');
    if (mode !== null && mode !== 'lines') {
      const box = fitBox(el);
      if (styled) {
        if (lastStyled.get(el) !== text) { box.replaceChildren(styledFragment(text, styledAttr)); lastStyled.set(el, text); }
      } else if (box.textContent !== text || lastStyled.has(el)) {
        box.textContent = text;
        lastStyled.delete(el);
      }
      fit(el);
      return;
    }
    if ('Text' in el) {
      el.Text = text;
    } else if (styled) {
      if (lastStyled.get(el) !== text) { el.replaceChildren(styledFragment(text, styledAttr)); lastStyled.set(el, text); }
    } else if (el.textContent !== text || lastStyled.has(el)) {
      el.textContent = text;
      lastStyled.delete(el);
    }
    if (mode === 'lines') fit(el);
  }

