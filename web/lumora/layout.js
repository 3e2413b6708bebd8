// The layout object window.tessel: handlers, data bindings, value and time
// formats, and the "lu-" custom elements of every layout. A classic script, so a
// layout that includes it can register handlers while it loads. All state lives
// in this closure; a second copy in the same page does nothing.
(function () {
  'use strict';
  if (window.tessel && typeof window.tessel._attach === 'function') return;

  // ---------------------------------------------------------------- values

  const hasOwn = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

  // A value "is there" unless null, undefined, empty text or false (0 is there).
  function isThere(v) {
    return v !== null && v !== undefined && v !== '' && v !== false;
  }

  function textOf(v) {
    if (v === null || v === undefined) return '';
    if (typeof v === 'object') {
      if (v instanceof Date) return String(v);
      try { return JSON.stringify(v); } catch (e) { return String(v); }
    }
    return String(v);
  }

  // A number, or a text that (trimmed, first comma as point) is a valid number.
  function asNumber(v) {
    if (typeof v === 'number') return Number.isFinite(v) ? v : null;
    if (typeof v !== 'string') return null;
    const t = v.trim().replace(',', '.');
    if (t === '') return null;
    const n = Number(t);
    return Number.isFinite(n) ? n : null;
  }

  const pad = (n, width) => String(n).padStart(width, '0');

  // ---------------------------------------------------------------- times

  const TIMESPAN = /^(-)?(?:(\d+)\.)?(\d+):(\d+)(?::(\d+)(?:\.(\d+))?)?$/;
  const SECONDS = /^-?\d+(?:\.\d+)?$/;

  function parseTimeSpan(value) {
    if (value === null || value === undefined || value === '') return 0;
    if (typeof value === 'number') return Number.isFinite(value) ? value * 1000 : 0;
    if (typeof value !== 'string') return 0;
    const t = value.trim();
    if (SECONDS.test(t)) return Number(t) * 1000;
    const m = TIMESPAN.exec(t);
    if (!m) return 0;
    const days = Number(m[2] || 0), hours = Number(m[3]), minutes = Number(m[4]);
    const seconds = Number(m[5] || 0);
    const fraction = m[6] ? Number((m[6] + '00').slice(0, 3)) : 0;
    const ms = (((days * 24 + hours) * 60 + minutes) * 60 + seconds) * 1000 + fraction;
    return m[1] ? -ms : ms;
  }

  const TIME_OF_DAY = /^(\d+):(\d+)(?::(\d+)(?:\.(\d+))?)?/;

  function parseDateTime(value) {
    if (value instanceof Date) return value.getTime();
    if (typeof value === 'number') return value;
    if (typeof value !== 'string') return NaN;
    const t = value.trim();
    if (t === '') return NaN;
    const m = TIME_OF_DAY.exec(t);
    if (m) {
      const d = new Date();
      const ms = m[4] ? Number((m[4] + '00').slice(0, 3)) : 0;
      d.setHours(Number(m[1]), Number(m[2]), Number(m[3] || 0), ms);
      return d.getTime();
    }
    return Date.parse(t);
  }

  function parseTarget(value) {
    if (typeof value === 'string' && value.trim().startsWith('+')) {
      return Date.now() + parseTimeSpan(value.trim().slice(1));
    }
    return parseDateTime(value);
  }

  // Splits a format into quoted literals and letter text: [{lit: true|false, text}].
  function splitQuoted(format, quotes) {
    const parts = [];
    let i = 0;
    while (i < format.length) {
      const c = format[i];
      if (quotes.includes(c)) {
        const end = format.indexOf(c, i + 1);
        const stop = end < 0 ? format.length : end;
        parts.push({ lit: true, text: format.slice(i + 1, stop) });
        i = stop + 1;
      } else {
        let j = i;
        while (j < format.length && !quotes.includes(format[j])) j++;
        parts.push({ lit: false, text: format.slice(i, j) });
        i = j;
      }
    }
    return parts;
  }

  const unquoted = (format, quotes = "'") =>
    splitQuoted(format, quotes).filter((p) => !p.lit).map((p) => p.text).join('');

  const CLOCK_TOKEN = /yyyy|yy|MM|M|dd|d|HH|H|hh|h|mm|m|ss|s|fff|ff|f|tt/g;

  function formatClock(ms, format) {
    const d = new Date(ms);
    if (Number.isNaN(d.getTime())) return '';
    const h12 = d.getHours() % 12 || 12;
    const msText = pad(d.getMilliseconds(), 3);
    const values = {
      yyyy: pad(d.getFullYear(), 4), yy: pad(d.getFullYear() % 100, 2),
      MM: pad(d.getMonth() + 1, 2), M: String(d.getMonth() + 1),
      dd: pad(d.getDate(), 2), d: String(d.getDate()),
      HH: pad(d.getHours(), 2), H: String(d.getHours()),
      hh: pad(h12, 2), h: String(h12),
      mm: pad(d.getMinutes(), 2), m: String(d.getMinutes()),
      ss: pad(d.getSeconds(), 2), s: String(d.getSeconds()),
      fff: msText, ff: msText.slice(0, 2), f: msText.slice(0, 1),
      tt: d.getHours() >= 12 ? 'PM' : 'AM',
    };
    return splitQuoted(String(format ?? ''), "'\"")
      .map((p) => (p.lit ? p.text : p.text.replace(CLOCK_TOKEN, (t) => values[t])))
      .join('');
  }

  const DURATION_TOKEN = /hh|HH|h|H|mm|m|ss|s|fff|ff|f/g;

  function formatDuration(ms, format) {
    const fmt = String(format ?? '');
    const total = Math.trunc(Math.abs(Number(ms) || 0));
    const letters = unquoted(fmt, "'\"");
    const hasHour = /[hH]/.test(letters);
    const hasMinute = /m/.test(letters);
    const totalMinutes = Math.floor(total / 60000);
    const hours = Math.floor(total / 3600000);
    const minutes = hasHour ? totalMinutes % 60 : totalMinutes;
    const seconds = hasHour || hasMinute ? Math.floor(total / 1000) % 60 : Math.floor(total / 1000);
    const msText = pad(total % 1000, 3);
    const values = {
      hh: pad(hours, 2), HH: pad(hours, 2), h: String(hours), H: String(hours),
      mm: pad(minutes, 2), m: String(minutes), ss: pad(seconds, 2), s: String(seconds),
      fff: msText, ff: msText.slice(0, 2), f: msText.slice(0, 1),
    };
    const render = (text) => splitQuoted(text, "'\"")
      .map((p) => (p.lit ? p.text : p.text.replace(DURATION_TOKEN, (t) => values[t])))
      .join('');
    // Square brackets: optional parts that show only when their unit is not zero.
    let out = '';
    let i = 0;
    while (i < fmt.length) {
      const open = fmt.indexOf('[', i);
      const close = open < 0 ? -1 : fmt.indexOf(']', open + 1);
      if (open < 0 || close < 0) { out += render(fmt.slice(i)); break; }
      out += render(fmt.slice(i, open));
      const inner = fmt.slice(open + 1, close);
      const innerLetters = unquoted(inner, "'\"");
      let show = true;
      if (/[hH]/.test(innerLetters)) show = hours !== 0;
      else if (/m/.test(innerLetters)) show = totalMinutes !== 0;
      if (show) out += render(inner);
      i = close + 1;
    }
    return (ms < 0 && total !== 0 ? '-' : '') + out;
  }

  // The house time letters of the older products.
  function formatVarnel(ms, format) {
    const fmt = String(format ?? '');
    const value = Number(ms) || 0;
    const total = Math.floor(Math.abs(value) + 1e-6);
    const hours = Math.floor(total / 3600000);
    const h12 = hours === 12 ? 12 : hours % 12;
    const minutes = Math.floor(total / 60000) % 60;
    const seconds = Math.floor(total / 1000) % 60;
    const tenThousandths = pad((total % 1000) * 10, 4);
    const signed = fmt.includes('+');
    let out = '';
    let timeShown = false;
    let leftOut = false;
    const write = (text) => { out += text; leftOut = false; };
    const runOf = (i, set) => { let j = i; while (j < fmt.length && set.includes(fmt[j])) j++; return fmt.slice(i, j); };
    let i = 0;
    while (i < fmt.length) {
      const c = fmt[i];
      if (c === '+' || c === '-') { i++; continue; }
      if (c === '\\') {
        if (i + 1 < fmt.length && !leftOut) out += fmt[i + 1];
        i += 2;
        continue;
      }
      if ('hHgG'.includes(c)) {
        const twelve = c === 'g' || c === 'G';
        const run = runOf(i, twelve ? 'gG' : 'hH');
        const n = twelve ? h12 : hours;
        const lower = run.toLowerCase();
        if (run === 'HH') { write(pad(n, 2)); timeShown = true; }
        else if (run === 'GG') write(String(n).padStart(2, ' '));
        else if (lower === run && (run.length === 1 || run.length === 2)) {
          if (n !== 0) { write(String(n)); timeShown = true; } else leftOut = true;
        } else if (run.length === 2 && run[0] === lower[0] && run[1] !== lower[1]) {
          write(String(n)); timeShown = true;
        }
        i += run.length;
        continue;
      }
      if ('mMsS'.includes(c)) {
        const minute = c === 'm' || c === 'M';
        const run = runOf(i, minute ? 'mM' : 'sS');
        const n = minute ? minutes : seconds;
        const big = minute ? 'MM' : 'SS', small = minute ? 'mm' : 'ss', mixed = minute ? 'mM' : 'sS';
        if (run === big) { write(pad(n, 2)); if (minute) timeShown = true; }
        else if (run === small) {
          if (timeShown) write(pad(n, 2));
          else if (n !== 0) { write(String(n)); timeShown = true; }
          else leftOut = true;
        } else if (run === mixed) {
          const already = minute ? timeShown : out.length > 0;
          write(already ? pad(n, 2) : String(n));
          if (minute) timeShown = true;
        }
        i += run.length;
        continue;
      }
      if (c === 'f' || c === 'k') {
        const run = runOf(i, c);
        write(tenThousandths.slice(0, Math.min(run.length, 4)));
        i += run.length;
        continue;
      }
      if (c === 'A' || c === 'a') {
        const text = hours % 24 >= 12 ? 'PM' : 'AM';
        write(c === 'A' ? text : text.toLowerCase());
        i++;
        continue;
      }
      if (!leftOut) out += c;
      i++;
    }
    const negative = value < 0 && total !== 0;
    if (signed) return (negative ? '-' : '+') + out;
    return (negative ? '-' : '') + out;
  }

  // The plain form: 8.4, 1:23.4, 1:02:03.4.
  function formatPlain(ms, decimals) {
    const total = Math.trunc(Math.abs(Number(ms) || 0));
    const hours = Math.floor(total / 3600000);
    const totalMinutes = Math.floor(total / 60000);
    const seconds = Math.floor(total / 1000) % 60;
    let out;
    if (hours > 0) out = `${hours}:${pad(totalMinutes % 60, 2)}:${pad(seconds, 2)}`;
    else if (totalMinutes > 0) out = `${totalMinutes}:${pad(seconds, 2)}`;
    else out = String(seconds);
    const places = Math.max(0, Math.min(3, Math.trunc(Number(decimals) || 0)));
    if (places > 0) out += '.' + pad(total % 1000, 3).slice(0, places);
    return (ms < 0 && total !== 0 ? '-' : '') + out;
  }

  // ---------------------------------------------------------------- numbers

  // Fixed decimal digits of a non-negative number, rounded half away from zero
  // on its 15 significant digits (the precision custom number formats work on).
  function fixedDigits(x, decimals) {
    if (x === 0) return { int: '0', frac: '0'.repeat(decimals) };
    const [mantissa, exponent] = x.toExponential(14).split('e');
    let digits = mantissa.replace('.', '');
    let point = Number(exponent) + 1; // digits before the decimal point
    if (point <= 0) { digits = '0'.repeat(1 - point) + digits; point = 1; }
    const keep = point + decimals;
    if (digits.length < keep) digits += '0'.repeat(keep - digits.length);
    let kept = digits.slice(0, keep).split('').map(Number);
    if (Number(digits[keep] || 0) >= 5) {
      let k = kept.length - 1;
      while (k >= 0) {
        if (kept[k] === 9) { kept[k] = 0; k--; } else { kept[k]++; break; }
      }
      if (k < 0) { kept = [1, ...kept]; point++; }
    }
    const all = kept.join('');
    const int = all.slice(0, point).replace(/^0+(?=\d)/, '');
    return { int: int || '0', frac: all.slice(point) };
  }

  // Splits at ";" outside single or double quotes.
  function splitSections(format) {
    const sections = [];
    let current = '';
    let quote = null;
    for (const c of format) {
      if (quote) { if (c === quote) quote = null; current += c; continue; }
      if (c === "'" || c === '"') { quote = c; current += c; continue; }
      if (c === ';') { sections.push(current); current = ''; continue; }
      current += c;
    }
    sections.push(current);
    return sections;
  }

  const NUMBER_PATTERN = /[0#,]*[0#][0#,]*(?:\.[0#]*)?|\.[0#]+/;

  // Finds the number pattern outside quoted text; gives the text around it as parts.
  function parseSection(section) {
    const parts = splitQuoted(section, "'\"");
    for (let k = 0; k < parts.length; k++) {
      if (parts[k].lit) continue;
      const m = NUMBER_PATTERN.exec(parts[k].text);
      if (!m) continue;
      const before = parts.slice(0, k).concat({ lit: false, text: parts[k].text.slice(0, m.index) });
      const after = [{ lit: false, text: parts[k].text.slice(m.index + m[0].length) }].concat(parts.slice(k + 1));
      return { pattern: m[0], before, after, parts };
    }
    return { pattern: null, before: parts, after: [], parts };
  }

  const joinParts = (parts) => parts.map((p) => p.text).join('');

  // One section applied to the absolute value: {text, zero} or null without a pattern.
  function formatSection(section, abs) {
    const parsed = parseSection(section);
    if (!parsed.pattern) return { text: joinParts(parsed.parts), zero: true, plain: true };
    const percent = parsed.parts.some((p) => !p.lit && p.text.includes('%'));
    const dot = parsed.pattern.indexOf('.');
    const intPattern = dot < 0 ? parsed.pattern : parsed.pattern.slice(0, dot);
    const fracPattern = dot < 0 ? '' : parsed.pattern.slice(dot + 1);
    const minDecimals = (fracPattern.match(/0/g) || []).length;
    const minInt = (intPattern.match(/0/g) || []).length;
    const { int, frac } = fixedDigits(percent ? abs * 100 : abs, fracPattern.length);
    let fraction = frac;
    while (fraction.length > minDecimals && fraction.endsWith('0')) fraction = fraction.slice(0, -1);
    let integer = int === '0' ? '' : int;
    if (integer.length < minInt) integer = integer.padStart(minInt, '0');
    if (intPattern.includes(',')) integer = integer.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
    return {
      before: joinParts(parsed.before),
      digits: integer + (fraction ? '.' + fraction : ''),
      after: joinParts(parsed.after),
      zero: /^0*$/.test(int + frac),
    };
  }

  const sectionText = (r) => (r.plain ? r.text : r.before + r.digits + r.after);

  function formatNumber(value, format) {
    const n = asNumber(value);
    if (n === null) return textOf(value);
    const sections = splitSections(format);
    const zeroSection = sections.length > 2 && sections[2] !== '' ? sections[2] : null;
    if (n === 0 && zeroSection !== null) return sectionText(formatSection(zeroSection, 0));
    const negSection = n < 0 && sections.length > 1 && sections[1] !== '' ? sections[1] : null;
    if (negSection !== null) {
      const r = formatSection(negSection, -n);
      if (!r.zero || r.plain) return sectionText(r);
      // Rounded to zero: shown as a zero, without the negative section.
      return sectionText(formatSection(zeroSection ?? sections[0], 0));
    }
    const r = formatSection(sections[0], Math.abs(n));
    if (r.plain) return r.text;
    if (r.zero) return zeroSection !== null ? sectionText(formatSection(zeroSection, 0)) : sectionText(r);
    if (n < 0) {
      // A "+" in the prefix becomes the minus; otherwise the minus goes before the digits.
      if (r.before.includes('+')) r.before = r.before.replace('+', '-');
      else r.digits = '-' + r.digits;
    }
    return sectionText(r);
  }

  // ---------------------------------------------------------------- formats

  const DATE_LETTERS = /yyyy|yy|MM|dd|HH|hh|mm|ss|ff|fff|tt/;

  function listOf(v) {
    if (Array.isArray(v)) return v;
    if (v && typeof v === 'object' && Array.isArray(v.$values)) return v.$values;
    return null;
  }

  function applyFormatPart(value, part) {
    const lower = part.toLowerCase();
    if (lower === 'upper') return textOf(value).toUpperCase();
    if (lower === 'lower') return textOf(value).toLowerCase();
    if (lower === 'trim') return textOf(value).trim();
    if (lower === 'capitalize') {
      return textOf(value).replace(/(^|[\s-])(\p{L})/gu, (m, a, b) => a + b.toUpperCase());
    }
    if (lower.startsWith('match:')) {
      let re;
      try { re = new RegExp(part.slice(6)); } catch (e) { return value; }
      const m = re.exec(textOf(value));
      if (!m) return '';
      return m.length > 1 ? (m[1] ?? '') : m[0];
    }
    if (lower === 'count' || lower.startsWith('count:')) {
      const list = listOf(value);
      if (!list) return value === null || value === undefined ? 0 : 1;
      if (lower === 'count') return list.length;
      const cond = part.slice(6);
      return list.filter((item) => isThere(evaluateCondition(cond, { value: item, local: false }))).length;
    }
    if (lower.startsWith('date:')) {
      const ms = parseDateTime(value);
      return Number.isNaN(ms) ? textOf(value) : formatClock(ms, part.slice(5));
    }
    if (lower.startsWith('time:')) return formatDuration(parseTimeSpan(value), part.slice(5));
    const letters = unquoted(part).replace(/\{0\}/g, '');
    if (/[0#]/.test(letters)) return formatNumber(value, part);
    if (DATE_LETTERS.test(letters)) {
      const isDate = value instanceof Date || (typeof value === 'string' && /^\d{4}-\d{2}-\d{2}/.test(value.trim()));
      if (isDate) {
        const ms = parseDateTime(value);
        return Number.isNaN(ms) ? textOf(value) : formatClock(ms, part);
      }
      return formatDuration(parseTimeSpan(value), part);
    }
    return part.replace(/['"]/g, '').split('{0}').join(textOf(value));
  }

  function format(value, fmt) {
    if (fmt === null || fmt === undefined || fmt === '') return textOf(value);
    let v = value;
    for (const raw of String(fmt).split('|')) {
      const part = raw.trim();
      if (part) v = applyFormatPart(v, part);
    }
    return textOf(v);
  }

  // ---------------------------------------------------------------- paths

  const tessel = {
    state: 'None',
    globals: {},
    sources: {},
    local: null,
  };

  function splitPath(path) {
    return String(path ?? '').replace(/\[([^\]]*)\]/g, '.$1').split('.').filter((p) => p !== '');
  }

  function walk(start, parts) {
    let cur = start;
    for (const p of parts) {
      if (cur === null || cur === undefined || typeof cur !== 'object') return undefined;
      if (!hasOwn(cur, p)) return undefined;
      cur = cur[p];
    }
    return cur;
  }

  // A context as bindings see it: its value, and whether it is the local data
  // (where a name that is not there may be a global).
  const LOCAL = Object.freeze({ local: true });
  const scopeOf = (context) => (context === undefined ? LOCAL : { value: context, local: context !== null && context === tessel.local });
  const valueOf = (scope) => (scope.local ? tessel.local : scope.value);

  function lookup(path, scope) {
    const parts = splitPath(path);
    if (parts.length === 0) return valueOf(scope);
    const first = parts[0].toLowerCase();
    if (first === 'globals') return walk(tessel.globals, parts.slice(1));
    if (first === 'local') return walk(tessel.local, parts.slice(1));
    if (first === 'sources') return walk(tessel.sources, parts.slice(1));
    const found = walk(valueOf(scope), parts);
    if (found === undefined && scope.local) return walk(tessel.globals, parts);
    return found;
  }

  const get = (path, context) => lookup(path, scopeOf(context));

  // ---------------------------------------------------------------- conditions

  const COMPARISON = /^(.*?)\s*(==|!=|<=|>=|<|>)\s*(.*)$/s;

  function rightOperand(text, scope) {
    const t = text.trim();
    if (t.length >= 2 && (t[0] === "'" || t[0] === '"') && t[t.length - 1] === t[0]) return t.slice(1, -1);
    if (/^[+-]?\d+(?:\.\d+)?$/.test(t)) return Number(t);
    if (t === 'true') return true;
    if (t === 'false') return false;
    if (t === 'empty' || t === 'null') return '';
    return lookup(t, scope);
  }

  const compareText = (v) => (v === null || v === undefined || v === false ? '' : textOf(v));

  function evaluateCondition(expression, scope) {
    const expr = String(expression ?? '').trim();
    if (expr.startsWith('!')) {
      const inner = evaluateCondition(expr.slice(1), scope);
      return inner === undefined ? undefined : !isThere(inner);
    }
    const m = COMPARISON.exec(expr);
    if (!m) return lookup(expr, scope);
    const left = lookup(m[1].trim(), scope);
    if (left === undefined) return undefined;
    const right = rightOperand(m[3], scope);
    const ln = asNumber(left), rn = asNumber(right);
    let a, b;
    if (ln !== null && rn !== null) { a = ln; b = rn; } else { a = compareText(left); b = compareText(right); }
    switch (m[2]) {
      case '==': return a === b;
      case '!=': return a !== b;
      case '<': return a < b;
      case '>': return a > b;
      case '<=': return a <= b;
      default: return a >= b;
    }
  }

  // ---------------------------------------------------------------- host, log, guards

  let host = null;
  const waitingForHost = [];

  function log(level, text) {
    if (host && typeof host.log === 'function') {
      try { host.log(level, text); return; } catch (e) { /* fall through to the console */ }
    }
    const out = level === 'error' ? console.error : level === 'warn' ? console.warn : console.log;
    out.call(console, text);
  }

  // Runs fn guarded: an exception is logged and the caller goes on.
  function guard(fn, thisArg, args) {
    try {
      return fn.apply(thisArg, args || []);
    } catch (e) {
      log('info', 'handler failed: ' + (e && e.message !== undefined ? e.message : String(e)));
      return undefined;
    }
  }

  function mediaUrl(value) {
    if (host && typeof host.mediaUrl === 'function') return host.mediaUrl(value);
    return value;
  }

  const PICTURE_FILE = /^[^()\s]+\.(?:png|jpe?g|gif|webp|svg|avif|bmp)$/i;

  // A CSS value: picture file names become a url() of the layout-folder file.
  function cssValue(v) {
    const text = textOf(v).trim();
    if (PICTURE_FILE.test(text)) return `url(${JSON.stringify(String(mediaUrl(text.replace(/\\/g, '/'))))})`;
    return text;
  }

  // ---------------------------------------------------------------- show and hide

  const savedDisplay = new WeakMap();
  const shownAt = new WeakMap();

  function showElement(el, on) {
    if (!el || !el.style) return;
    if (!on) {
      if (el.style.display !== 'none') {
        savedDisplay.set(el, el.style.display);
        el.style.display = 'none';
      }
      return;
    }
    if (el.style.display !== 'none' && getComputedStyle(el).display !== 'none') return;
    shownAt.set(el, performance.now());
    const saved = savedDisplay.get(el);
    if (saved) el.style.display = saved; else el.style.removeProperty('display');
    savedDisplay.delete(el);
  }

  // Whether the element or one of its ancestors was shown less than ms ago.
  function shownWithin(el, ms) {
    const now = performance.now();
    for (let e = el; e; e = e.parentElement) {
      const t = shownAt.get(e);
      if (t !== undefined && now - t < ms) return true;
    }
    return false;
  }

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

  // ---------------------------------------------------------------- contexts

  const rowContexts = new WeakMap();
  const ABSOLUTE_PATH = /^(?:local|globals|sources)(?:\.|$)/i;

  // The scope of an element: the nearest row context or the local data, then the
  // data-context paths met on the way, outermost first.
  function scopeOfElement(el) {
    const chain = [];
    let scope = LOCAL;
    for (let e = el; e; e = e.parentElement) {
      if (e.hasAttribute && e.hasAttribute('data-context')) chain.push(e.getAttribute('data-context'));
      if (rowContexts.has(e)) { scope = { value: rowContexts.get(e), local: false }; break; }
    }
    let missing = false;
    for (let k = chain.length - 1; k >= 0; k--) {
      const path = chain[k].trim();
      if (missing && !ABSOLUTE_PATH.test(path)) continue;
      const found = lookup(path, scope);
      if (found === undefined) { scope = { value: null, local: false }; missing = true; }
      else { scope = { value: found, local: false }; missing = false; }
    }
    return scope;
  }

  const contextOf = (el) => valueOf(scopeOfElement(el));

  // ---------------------------------------------------------------- binding

  const MEDIA_TAGS = new Set(['img', 'video', 'audio', 'iframe', 'source']);
  const LIST_TAGS = new Set(['lu-items', 'lu-ticker']);
  const BIND_ATTRS = new Set(['data-bind', 'data-show', 'data-hide', 'data-src', 'data-context', 'data-fit', 'data-styled']);
  const bindStates = new WeakMap();

  function takesPart(el) {
    if (LIST_TAGS.has(el.localName)) return true;
    for (const attr of el.attributes) {
      const n = attr.name;
      if (BIND_ATTRS.has(n) || n.startsWith('data-set-') || n.startsWith('data-class-') || n.startsWith('data-var-')) return true;
    }
    return false;
  }

  function stateOf(el) {
    let st = bindStates.get(el);
    if (!st) { st = {}; bindStates.set(el, st); }
    return st;
  }

  // Sets or removes the source attribute; the same value again is not set, as a
  // frame would load its page again.
  function setSourceAttr(el, value) {
    if (value === null || value === undefined || value === '') { if (el.hasAttribute('src')) el.removeAttribute('src'); }
    else if (el.getAttribute('src') !== value) el.setAttribute('src', value);
  }

  function fillTemplate(template, scope) {
    let missing = false;
    const result = template.replace(/\{([^{}]*)\}(?:\[([^\]]*)\])?/g, (m, inner, ext) => {
      const bar = inner.indexOf('|');
      const path = (bar < 0 ? inner : inner.slice(0, bar)).trim();
      const fmt = bar < 0 ? null : inner.slice(bar + 1);
      const v = lookup(path, scope);
      if (!isThere(v)) { missing = true; return ''; }
      let t = (fmt ? format(v, fmt) : textOf(v)).replace(/\\/g, '/');
      if (ext && !/\.[^./]+$/.test(t)) t += ext;
      return t;
    });
    return missing ? null : result;
  }

  // Bound data often comes from outside and the layout shares its origin with
  // the control server: data never sets an event handler, markup or a script URL.
  const MARKUP_PROPERTIES = new Set(['innerhtml', 'outerhtml', 'srcdoc']);
  function scriptUrl(value) {
    let text = value;
    if (Array.isArray(value)) {
      try { text = String(value); } catch (e) { return true; }
    }
    return typeof text === 'string' && /^javascript:/i.test(text.replace(/[\u0000-\u0020\u007f]/g, ''));
  }

  function setPropertyByName(el, name, value) {
    const wanted = name.toLowerCase();
    if (wanted.startsWith('on') || MARKUP_PROPERTIES.has(wanted)) throw new Error(`data-set-${wanted} is not set from data`);
    if (scriptUrl(value)) throw new Error(`data-set-${wanted}: a script URL is not set from data`);
    const stop = el.ownerDocument.defaultView.HTMLElement.prototype;
    for (let o = el; o && o !== stop && o !== Element.prototype && o !== Object.prototype; o = Object.getPrototypeOf(o)) {
      for (const key of Object.getOwnPropertyNames(o)) {
        if (key.toLowerCase() === wanted) { el[key] = value; return; }
      }
    }
    el.setAttribute(wanted, textOf(value));
  }

  function bindElement(el) {
    const scope = scopeOfElement(el);
    const st = stateOf(el);
    const tag = el.localName;
    if (el.hasAttribute('data-bind')) {
      const v = lookup(el.getAttribute('data-bind'), scope);
      if (MEDIA_TAGS.has(tag)) {
        if (!('fallback' in st)) st.fallback = el.getAttribute('src');
        const src = v === undefined ? st.fallback : textOf(v);
        if (!('lastSrc' in st) || src !== st.lastSrc) {
          st.lastSrc = src;
          setSourceAttr(el, v === undefined || !src ? src : mediaUrl(src));
        }
      } else {
        if (!('fallback' in st)) st.fallback = el.hasAttribute('data-styled') ? el.innerHTML : el.textContent;
        const fmt = el.getAttribute('data-format');
        let text = v === undefined ? null : fmt ? format(v, fmt) : textOf(v);
        if ((text === null || text === '') && el.hasAttribute('data-empty')) text = el.getAttribute('data-empty');
        if (text === null) text = st.fallback;
        setText(el, text);
      }
    } else if (el.hasAttribute('data-styled') && !st.styledOnce) {
      st.styledOnce = true;
      setText(el, el.innerHTML);
    }
    const showExpr = el.getAttribute('data-show') ?? el.getAttribute('data-hide');
    if (showExpr !== null) {
      const r = evaluateCondition(showExpr, scope);
      let show;
      if (r === undefined) show = el.getAttribute('data-show-default') !== 'false';
      else show = el.hasAttribute('data-hide') ? !isThere(r) : isThere(r);
      showElement(el, show);
    }
    if (el.hasAttribute('data-src')) {
      const src = fillTemplate(el.getAttribute('data-src'), scope);
      if (src === null) {
        setSourceAttr(el, null);
        el.style.visibility = 'hidden';
        st.lastTemplateSrc = null;
      } else {
        if (src !== st.lastTemplateSrc) { st.lastTemplateSrc = src; setSourceAttr(el, mediaUrl(src)); }
        if (el.style.visibility === 'hidden') el.style.visibility = '';
      }
    }
    for (const attr of Array.from(el.attributes)) {
      const n = attr.name;
      if (n.startsWith('data-var-')) {
        const v = lookup(attr.value, scope);
        const prop = '--' + n.slice(9);
        if (isThere(v)) el.style.setProperty(prop, cssValue(v)); else el.style.removeProperty(prop);
      } else if (n.startsWith('data-set-')) {
        const v = lookup(attr.value, scope);
        if (v !== undefined) guard(setPropertyByName, null, [el, n.slice(9), v]);
      } else if (n.startsWith('data-class-')) {
        el.classList.toggle(n.slice(11), isThere(evaluateCondition(attr.value, scope)));
      }
    }
    if (LIST_TAGS.has(tag) && el.hasAttribute('items') && typeof el._bindItems === 'function') {
      el._bindItems(valueOf(scope));
    }
  }

  function bind(root) {
    const start = root === undefined || root === null ? document : root;
    const top = start.nodeType === 9 ? start.documentElement : start;
    if (!top || !top.querySelectorAll) return;
    const list = Array.from(top.querySelectorAll('*'));
    if (top.nodeType === 1) list.unshift(top);
    for (const el of list) {
      if (el.closest('template') || !takesPart(el)) continue;
      guard(bindElement, null, [el]);
    }
    fitAll(top);
  }

  // ---------------------------------------------------------------- resources

  let themeClass = null;
  let resourceProps = new Set();

  function propertyName(key) {
    if (key.startsWith('--')) return key;
    return '--' + key.replace(/([a-z0-9])([A-Z])/g, '$1-$2').replace(/[_\s]+/g, '-').toLowerCase();
  }

  function applyResources() {
    const root = document.documentElement;
    if (!root) return;
    const entries = new Map();
    const globals = tessel.globals && typeof tessel.globals === 'object' ? tessel.globals : {};
    const res = globals.Resources;
    if (res && typeof res === 'object' && !Array.isArray(res)) {
      for (const [k, v] of Object.entries(res)) entries.set(k, v);
    }
    for (const [k, v] of Object.entries(globals)) {
      const m = /^Resources\.([^.]+)$/i.exec(k);
      if (m) entries.set(m[1], v);
    }
    let theme = '';
    const props = new Map();
    for (const [k, v] of entries) {
      if (k.toLowerCase() === 'theme') { theme = textOf(v).trim().toLowerCase().replace(/\s+/g, '-'); continue; }
      if (isThere(v)) props.set(propertyName(k), cssValue(v));
    }
    const nextTheme = theme ? 'theme-' + theme : null;
    if (themeClass && themeClass !== nextTheme) root.classList.remove(themeClass);
    if (nextTheme) root.classList.add(nextTheme);
    themeClass = nextTheme;
    for (const p of resourceProps) if (!props.has(p)) root.style.removeProperty(p);
    for (const [p, v] of props) root.style.setProperty(p, v);
    resourceProps = new Set(props.keys());
  }

  // ---------------------------------------------------------------- frame size

  function applyFrameSize() {
    const meta = document.querySelector('meta[name="lumora-size"]');
    const old = document.getElementById('lu-frame-size');
    const m = meta && /^\s*(\d+(?:\.\d+)?)\s*(?:[x×*,]|\s)\s*(\d+(?:\.\d+)?)\s*$/i.exec(meta.getAttribute('content') || '');
    const width = m ? Number(m[1]) : 0, height = m ? Number(m[2]) : 0;
    const w = window.innerWidth, h = window.innerHeight;
    if (!(width > 0 && height > 0) || (Math.abs(w - width) < 1 && Math.abs(h - height) < 1)) {
      if (old) old.remove();
      return;
    }
    const s = Math.min(w / width, h / height);
    const tx = (w - width * s) / 2, ty = (h - height * s) / 2;
    const css = `html,body{width:${width}px!important;height:${height}px!important;overflow:hidden!important}` +
      `body{transform-origin:0 0!important;transform:translate(${tx}px,${ty}px) scale(${s})!important}`;
    const style = old || document.createElement('style');
    style.id = 'lu-frame-size';
    if (style.textContent !== css) style.textContent = css;
    if (!old) (document.head || document.documentElement).appendChild(style);
  }

  // ---------------------------------------------------------------- missing pictures

  function installMissingImages() {
    if (!document.getElementById('lu-missing-images')) {
      const style = document.createElement('style');
      style.id = 'lu-missing-images';
      style.textContent = 'img.lu-missing{visibility:hidden!important}';
      (document.head || document.documentElement).appendChild(style);
    }
  }

  function markMissingImages() {
    for (const img of document.images) {
      if (img.getAttribute('src') && img.complete && img.naturalWidth === 0) markMissing(img, true);
    }
  }

  const markMissing = (img, missing) => {
    if (img.classList.contains('lu-missing') !== missing) img.classList.toggle('lu-missing', missing);
  };
  document.addEventListener('error', (e) => {
    if (e.target && e.target.localName === 'img') markMissing(e.target, true);
  }, true);
  document.addEventListener('load', (e) => {
    if (e.target && e.target.localName === 'img') markMissing(e.target, false);
  }, true);

  // ---------------------------------------------------------------- handlers and state

  const handlers = { in: [], out: [], state: [], data: [], settle: [] };
  const addHandler = (kind) => (fn) => { if (typeof fn === 'function') handlers[kind].push(fn); };

  function restartElement(el) {
    if (typeof el.Restart === 'function') { el.Restart(); return; }
    if (el.localName === 'iframe') {
      let sameOrigin = false;
      try { sameOrigin = el.contentWindow.location.origin === window.location.origin; } catch (e) { sameOrigin = false; }
      if (sameOrigin) el.contentWindow.location.reload();
      return;
    }
    for (const a of el.getAnimations({ subtree: true })) { a.cancel(); a.play(); }
  }

  function update(data) {
    const d = data || {};
    if (d.globals !== undefined) tessel.globals = d.globals && typeof d.globals === 'object' ? d.globals : {};
    if (d.sources !== undefined) tessel.sources = d.sources && typeof d.sources === 'object' ? d.sources : {};
    if (d.local !== undefined) tessel.local = d.local;
    if (d.globals !== undefined) guard(applyResources);
    bind(document);
    for (const fn of handlers.data.slice()) guard(fn, window, [tessel]);
    window.dispatchEvent(new CustomEvent('tessel:data', { detail: tessel }));
  }

  function setState(state) {
    tessel.state = state;
    for (const fn of handlers.state.slice()) guard(fn, window, [state]);
    for (const el of Array.from(document.querySelectorAll('*'))) {
      if (typeof el.tesselStateChanged === 'function') guard(el.tesselStateChanged, el, [state]);
    }
    if (state === 'OnAir') {
      for (const el of Array.from(document.querySelectorAll('[data-restart]'))) guard(restartElement, null, [el]);
    }
    window.dispatchEvent(new CustomEvent('tessel:state', { detail: state }));
  }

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

  // ---------------------------------------------------------------- the layout object

  Object.assign(tessel, {
    time: { parseTimeSpan, parseDateTime, parseTarget, formatClock, formatDuration, formatVarnel, formatPlain },
    onIn: addHandler('in'),
    onOut: addHandler('out'),
    onState: addHandler('state'),
    onData: addHandler('data'),
    onSettle: addHandler('settle'),
    get,
    contextOf,
    bind: (root) => bind(root),
    setText: (el, text) => guard(setText, null, [el, text]),
    finished(elementName, count) {
      if (host && typeof host.finished === 'function') guard(host.finished, host, [elementName ?? null, count]);
    },
    log: (text) => log('info', textOf(text)),
    mediaUrl,
    format,
    condition: (expression, context) => evaluateCondition(expression, scopeOf(context)),

    _attach(h, data) {
      host = h || null;
      update(data || {});
      const waiting = waitingForHost.splice(0);
      for (const fn of waiting) guard(fn);
    },
    _ready() {
      const clips = Array.from(document.querySelectorAll('lu-mask,[data-mask]'));
      return Promise.all(clips.map((clip) => Promise.resolve(
        typeof clip._prepare === 'function' ? guard(clip._prepare, clip) : undefined).catch((e) => {
        log('info', 'handler failed: ' + (e && e.message !== undefined ? e.message : String(e)));
      }))).then(() => undefined);
    },
    _update: update,
    _setState: setState,
    _handlers: (kind) => (hasOwn(handlers, kind) ? handlers[kind].slice() : []),
    _show: showElement,
    _media() {
      const out = [];
      for (const el of mediaElements) {
        const g = typeof el._geometry === 'function' ? guard(el._geometry, el) : null;
        if (g) out.push(g);
      }
      return out;
    },
    _mediaEnded(key) {
      for (const el of mediaElements) {
        if (el._key === key && typeof el._ended === 'function') guard(el._ended, el);
      }
    },
  });

  window.tessel = tessel;

  // ---------------------------------------------------------------- start

  installMissingImages();
  defineElements();
  applyFrameSize();
  window.addEventListener('resize', () => guard(applyFrameSize));

  function onParsed() {
    guard(applyFrameSize);
    guard(markMissingImages);
    // A page opened without a host still shows its fallbacks and styled text.
    if (!host) bind(document);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', onParsed, { once: true });
  else onParsed();
  window.addEventListener('load', () => { guard(markMissingImages); fitAll(document); }, { once: true });
  if (document.fonts && document.fonts.ready) document.fonts.ready.then(() => fitAll(document), () => {});
})();
