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

  // ---------------------------------------------------------------- the update loop

  // One animation-frame loop drives every time element, flag and ticker.
  const ticking = new Set();
  let loopFrameId = 0;

  // Reads first (computed fonts), then writes: one style pass per frame, not one per element.
  function loopFrame(now) {
    loopFrameId = 0;
    const els = Array.from(ticking);
    for (const el of els) if (el._prepare) guard(el._prepare, el);
    for (const el of els) guard(el._tick, el, [now]);
    if (ticking.size && !loopFrameId) loopFrameId = requestAnimationFrame(loopFrame);
  }

  function joinLoop(el) {
    ticking.add(el);
    if (!loopFrameId) loopFrameId = requestAnimationFrame(loopFrame);
  }

  const leaveLoop = (el) => ticking.delete(el);
  const flagOn = (el, name) => el.hasAttribute(name) && String(el.getAttribute(name)).toLowerCase() !== 'false';
  const elementName = (el) => el.id || null;
  const seconds = (value, fallback) => {
    if (value === null || value === undefined || String(value).trim() === '') return fallback;
    const n = parseTimeSpan(value) / 1000;
    return Number.isFinite(n) ? n : fallback;
  };
  const numberAttr = (el, name, fallback) => {
    const n = asNumber(el.getAttribute(name));
    return n === null ? fallback : n;
  };

  // ---------------------------------------------------------------- digit and separator boxes

  const DIGITS = '0123456789';
  const SEPARATORS = ':.,-';
  const measuredFonts = new Map(); // font -> {digit, separator, at, loaded}
  let measureCanvas = null;

  function fontOf(el) {
    const s = getComputedStyle(el);
    return `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
  }

  function widest(ctx, chars) {
    let w = 0;
    for (const c of chars) w = Math.max(w, ctx.measureText(c).width);
    return Math.ceil(w);
  }

  // "auto" widths of a font, measured again while the font is still loading.
  function autoWidths(font) {
    const known = measuredFonts.get(font);
    const now = performance.now();
    if (known && (known.loaded || now - known.at < 250)) return known;
    if (!measureCanvas) measureCanvas = document.createElement('canvas').getContext('2d');
    measureCanvas.font = font;
    let loaded = true;
    try { loaded = !document.fonts || document.fonts.check(font, '0:'); } catch (e) { loaded = true; }
    const entry = { digit: widest(measureCanvas, DIGITS), separator: widest(measureCanvas, SEPARATORS), at: now, loaded };
    measuredFonts.set(font, entry);
    return entry;
  }

  function boxWidth(value, auto) {
    if (value === null) return null;
    const t = value.trim();
    if (t.toLowerCase() === 'auto') return auto() + 'px';
    return /^\d+(?:\.\d+)?$/.test(t) ? t + 'px' : t;
  }

  // ---------------------------------------------------------------- time elements

  const HHMM_TIMESPAN = /^-?(?:\d+\.)?\d{1,2}:\d+:\d+(?:\.\d+)?$/;

  const timeBase = () => class extends HTMLElement {
    constructor() {
      super();
      this._fixed = null;
      this._shown = null;
      this._boxes = null;
    }

    connectedCallback() {
      if (!this.style.fontVariantNumeric && getComputedStyle(this).fontVariantNumeric === 'normal') {
        this.style.fontVariantNumeric = 'tabular-nums';
      }
      joinLoop(this);
      guard(this._tick, this, [performance.now()]);
    }

    disconnectedCallback() { leaveLoop(this); }

    get Text() { return this.textContent; }
    set Text(value) {
      this._fixed = value === null || value === undefined || value === '' ? null : String(value);
      guard(this._tick, this, [performance.now()]);
    }

    get Format() { return this.getAttribute('format') ?? this._defaultFormat(); }
    set Format(value) { this.setAttribute('format', value ?? ''); }

    _defaultFormat() { return null; }
    _house() {
      const style = this.getAttribute('format-style');
      return style === null || style.toLowerCase() === 'varnel';
    }

    _duration(ms, fmt, decimals) {
      if (fmt === null || fmt === undefined || fmt === '') return formatPlain(ms, decimals);
      return this._house() ? formatVarnel(ms, fmt) : formatDuration(ms, fmt);
    }

    _autoWidths() {
      const dw = this.getAttribute('digit-width'), sw = this.getAttribute('separator-width');
      return (dw !== null && dw.trim().toLowerCase() === 'auto') || (sw !== null && sw.trim().toLowerCase() === 'auto');
    }

    // The computed font, read before any element of this frame writes.
    _prepare() {
      if (!this._autoWidths()) { this._font = null; return; }
      // The computed style is live: kept, it is read without a new object per frame.
      const st = this._liveStyle || (this._liveStyle = getComputedStyle(this));
      this._font = `${st.fontStyle} ${st.fontWeight} ${st.fontSize} ${st.fontFamily}`;
    }

    _show(text) {
      const shown = this._fixed !== null ? this._fixed : text;
      const dw = this.getAttribute('digit-width'), sw = this.getAttribute('separator-width');
      if (dw === null && sw === null) {
        if (shown === this._shown && this._boxes === null) return;
        this._shown = shown;
        this._boxes = null;
        this.textContent = shown;
        return;
      }
      let font = null;
      const auto = () => {
        if (font) return font;
        const key = this._font || fontOf(this);
        // The same font as last time, measured for good: no look-up.
        if (key === this._measuredFont && this._measured && this._measured.loaded) return (font = this._measured);
        this._measuredFont = key;
        return (font = this._measured = autoWidths(key));
      };
      const digit = boxWidth(dw, () => auto().digit), separator = boxWidth(sw, () => auto().separator);
      const boxes = digit + '|' + separator;
      if (shown === this._shown && boxes === this._boxes) return;
      const previous = this._boxes === boxes ? this._shown : null;
      this._shown = shown;
      this._boxes = boxes;
      // The same boxes as before: only the characters that changed are written.
      const kind = (c) => (DIGITS.includes(c) ? digit : separator) === null ? 'plain' : DIGITS.includes(c) ? 'digit' : 'sep';
      if (previous !== null && previous.length === shown.length && this.childNodes.length === shown.length &&
          Array.from(shown).every((c, i) => kind(c) === kind(previous[i]) && kind(c) !== 'plain')) {
        for (let i = 0; i < shown.length; i++) if (shown[i] !== previous[i]) this.childNodes[i].textContent = shown[i];
        return;
      }
      const frag = document.createDocumentFragment();
      let plain = '';
      const flush = () => { if (plain) { frag.appendChild(document.createTextNode(plain)); plain = ''; } };
      for (const c of shown) {
        const width = DIGITS.includes(c) ? digit : separator;
        if (width === null) { plain += c; continue; }
        flush();
        const box = document.createElement('span');
        box.style.cssText = `display:inline-block;width:${width};text-align:center`;
        box.textContent = c;
        frag.appendChild(box);
      }
      flush();
      this.replaceChildren(frag);
    }
  };

  let TimeElement = null;
  const timeElement = () => TimeElement || (TimeElement = timeBase());

  elementClasses['lu-clock'] = () => class extends timeElement() {
    _defaultFormat() { return 'HH:mm:ss'; }

    get Offset() { return asNumber(this.getAttribute('offset')) ?? 0; }
    set Offset(value) { this.setAttribute('offset', String(seconds(value, 0))); }

    _tick() {
      const now = Date.now() + this.Offset * 1000;
      const fmt = this.Format;
      let text;
      if (this._house()) {
        const midnight = new Date(now);
        midnight.setHours(0, 0, 0, 0);
        text = formatVarnel(now - midnight.getTime(), fmt);
      } else {
        text = formatClock(now, fmt);
      }
      if (flagOn(this, 'blink') && Math.floor(now / 1000) % 2 === 0) text = text.replace(/:/g, ' ');
      this._show(text);
    }
  };

  elementClasses['lu-stopwatch'] = () => class extends timeElement() {
    constructor() {
      super();
      this._mode = 'stopped';
      this._origin = 0;
      this._stopped = '';
      this._pause = null;
      this._begun = false;
    }

    connectedCallback() {
      if (!this._begun) {
        this._begun = true;
        const start = this.getAttribute('start-time');
        if (start) this.StartedAt(start);
      }
      super.connectedCallback();
    }

    get RunningFormat() { return this.getAttribute('format'); }
    set RunningFormat(value) { this.setAttribute('format', value ?? ''); }
    get StoppedFormat() { return this.getAttribute('format-stopped') ?? this.getAttribute('format'); }
    set StoppedFormat(value) { this.setAttribute('format-stopped', value ?? ''); }
    get IsRunning() { return this._mode !== 'stopped'; }

    get StartTime() { return this.getAttribute('start-time') ?? ''; }
    set StartTime(value) {
      const text = value instanceof Date ? value.toISOString() : value === null || value === undefined ? '' : String(value);
      if (text === this.StartTime && (text !== '' || this.hasAttribute('start-time'))) return;
      this.setAttribute('start-time', text);
      if (text === '') this.Reset(); else this.StartedAt(text);
    }

    _now() { return Date.now(); }
    _redraw() { guard(this._tick, this, [performance.now()]); }

    Start() { this.StartWithTime(0); }
    StartWithTime(time) {
      this._fixed = null;
      this._mode = 'running';
      this._origin = this._now() - parseTimeSpan(time ?? 0);
      this._redraw();
    }
    StartBackwards(time) {
      this._fixed = null;
      this._mode = 'backwards';
      this._origin = this._now() + parseTimeSpan(time ?? 0);
      this._redraw();
    }
    StartedAt(time) {
      let at;
      if (typeof time === 'string' && time.trim().startsWith('+')) {
        const rest = time.trim().slice(1).trim();
        if (!SECONDS.test(rest) && !TIMESPAN.test(rest)) return;
        at = this._now() + parseTimeSpan(rest);
      } else {
        at = parseDateTime(time);
      }
      if (!Number.isFinite(at)) return;
      this._fixed = null;
      this._mode = 'running';
      this._origin = at;
      this._redraw();
    }
    Stop(text) {
      const now = this._now();
      if (text === undefined || text === null) {
        if (this._mode === 'running') this._stopped = this._duration(Math.max(0, now - this._origin), this.StoppedFormat, 2);
        else if (this._mode === 'backwards') this._stopped = this._duration(Math.max(0, this._origin - now), this.StoppedFormat, 2);
        else this._stopped = '';
      } else if (typeof text === 'number') {
        this._stopped = this._duration(text * 1000, this.StoppedFormat, 2);
      } else {
        const t = String(text).trim();
        this._stopped = SECONDS.test(t) || HHMM_TIMESPAN.test(t)
          ? this._duration(parseTimeSpan(t), this.StoppedFormat, 2) : String(text);
      }
      this._mode = 'stopped';
      this._pause = null;
      this._redraw();
    }
    Pause(text, secs) {
      const n = Number(secs);
      this._pause = { text: text === null || text === undefined ? '' : String(text), until: n > 0 ? this._now() + n * 1000 : Infinity };
      this._redraw();
    }
    Resume() {
      this._pause = null;
      this._redraw();
    }
    Set(time) {
      this._mode = 'stopped';
      this._pause = null;
      this._stopped = this._duration(parseTimeSpan(time), this.StoppedFormat, 2);
      this._redraw();
    }
    Reset() {
      this._mode = 'stopped';
      this._pause = null;
      this._stopped = '';
      this._redraw();
    }

    tesselStateChanged(state) {
      if (state === 'OnAir' && flagOn(this, 'autostart') && !this.IsRunning) this.Start();
    }

    _tick() {
      const now = this._now();
      if (this._pause && now >= this._pause.until) this._pause = null;
      if (this._pause) { this._show(this._pause.text); return; }
      if (this._mode === 'running') {
        this._show(now < this._origin ? '-' : this._duration(now - this._origin, this.RunningFormat, 1));
      } else if (this._mode === 'backwards') {
        const left = this._origin - now;
        if (left <= 0) {
          this._mode = 'stopped';
          this._stopped = '0';
          this._show('0');
          tessel.finished(elementName(this));
        } else {
          this._show(formatPlain(Math.ceil(left / 1000) * 1000, 0));
        }
      } else {
        this._show(this._stopped);
      }
    }
  };

  // A format counts whole seconds when it shows no fraction ("f" or "k"
  // outside quotes and backslash escapes).
  const wholeSeconds = (fmt) => !fmt || !/[fk]/.test(fmt.replace(/\\./g, '').replace(/'[^']*'?|"[^"]*"?/g, ''));

  elementClasses['lu-targettime'] = () => class extends timeElement() {
    constructor() {
      super();
      this._reached = false;
      this._value = null;
      this._seenAt = 0;
    }

    get TargetTime() { return this.getAttribute('target') ?? ''; }
    set TargetTime(value) {
      const text = value instanceof Date ? value.toISOString() : value === null || value === undefined ? '' : String(value);
      if (text === this.TargetTime && this.hasAttribute('target')) return;
      this.setAttribute('target', text);
      guard(this._tick, this, [performance.now()]);
    }
    get TargetDate() {
      const ms = this._target(Date.now());
      return Number.isFinite(ms) ? new Date(ms) : null;
    }
    get Mode() { return this.getAttribute('mode') || 'UpAndDown'; }
    set Mode(value) { this.setAttribute('mode', value ?? ''); }
    get RunningFormat() { return this.getAttribute('format'); }
    set RunningFormat(value) { this.setAttribute('format', value ?? ''); }

    // The target in ms: "+" texts count from when the value was first seen.
    _target(now) {
      const value = this.TargetTime.trim();
      if (value !== this._value) {
        this._value = value;
        this._seenAt = now;
        this._reached = false;
      }
      if (value === '') return NaN;
      if (value.startsWith('+')) {
        const rest = value.slice(1).trim();
        if (!SECONDS.test(rest) && !TIMESPAN.test(rest)) return NaN;
        return this._seenAt + parseTimeSpan(rest);
      }
      return parseDateTime(value);
    }

    _tick() {
      const now = Date.now();
      const target = this._target(now);
      if (!Number.isFinite(target)) {
        if (this.hasAttribute('reached')) this.removeAttribute('reached');
        this._show('');
        return;
      }
      const diff = now - target;
      if (diff >= 0 && !this._reached) {
        this._reached = true;
        tessel.finished(elementName(this));
      }
      if ((diff >= 0) !== this.hasAttribute('reached')) this.toggleAttribute('reached', diff >= 0);
      const mode = this.Mode.toLowerCase();
      let shown = diff;
      if (mode === 'uponly' && shown < 0) shown = 0;
      if (mode === 'downonly' && shown > 0) shown = 0;
      const fmt = this.getAttribute('format');
      // Before the target the running second shows: 2.3 s before it shows 3.
      if (shown < 0 && wholeSeconds(fmt)) shown -= 999;
      this._show(this._duration(Math.abs(shown), fmt, 0));
    }
  };

  // ---------------------------------------------------------------- list values

  // A list value: an array, a "$values" object, JSON text or one item per line.
  function itemsOf(value, dropEmptyLines) {
    if (value === null || value === undefined) return [];
    if (Array.isArray(value)) return value;
    if (typeof value === 'object' && Array.isArray(value.$values)) return value.$values;
    if (typeof value === 'string') {
      if (value.trim() === '') return [];
      try { return itemsOf(JSON.parse(value), dropEmptyLines); } catch (e) { /* lines */ }
      const lines = value.split(/\r?\n/);
      return dropEmptyLines ? lines.filter((l) => l.trim() !== '') : lines;
    }
    return [value];
  }

  const itemScope = (item) => ({ value: item, local: false });
  const jsonOf = (v) => { try { return JSON.stringify(v) ?? 'undefined'; } catch (e) { return String(v); } };
  const isEmptyValue = (v) => v === null || v === undefined || v === '';
  const sortCollator = new Intl.Collator(undefined, { numeric: true });

  function sortKeys(text) {
    return String(text ?? '').split(',').map((k) => k.trim()).filter((k) => k).map((k) => {
      const m = /^(.*?)\s+desc$/i.exec(k);
      return m ? { path: m[1].trim(), desc: true } : { path: k.replace(/\s+asc$/i, ''), desc: false };
    });
  }

  function compareItems(a, b, keys) {
    for (const key of keys) {
      const va = lookup(key.path, itemScope(a)), vb = lookup(key.path, itemScope(b));
      if (va === vb) continue;
      const ea = isEmptyValue(va), eb = isEmptyValue(vb);
      if (ea && eb) continue;
      if (ea) return 1;
      if (eb) return -1;
      const na = asNumber(va), nb = asNumber(vb);
      const r = na !== null && nb !== null ? Math.sign(na - nb) : sortCollator.compare(textOf(va), textOf(vb));
      if (r !== 0) return key.desc ? -r : r;
    }
    return 0;
  }

  function awaitAnimations(el, maxMs) {
    const ends = el.getAnimations({ subtree: true })
      .filter((a) => { const t = a.effect && a.effect.getComputedTiming(); return t && Number.isFinite(t.endTime); })
      .map((a) => a.finished.catch(() => undefined));
    if (!ends.length) return Promise.resolve();
    return Promise.race([Promise.all(ends), new Promise((r) => setTimeout(r, maxMs))]);
  }

  const delayText = (s) => (Number.isFinite(s) ? s : 0).toFixed(3) + 's';
  const setRowClass = (row, cls) => {
    row.classList.remove('lu-row-in', 'lu-row-out', 'lu-row-static');
    row.classList.add(cls);
  };

  // ---------------------------------------------------------------- lu-items

  elementClasses['lu-items'] = () => class extends HTMLElement {
    constructor() {
      super();
      this._items = [];
      this._sig = null;
      this._page = 0;
      this._state = 'None';
      this._timer = 0;
      this._version = 0;
      this._leaving = 0;
      this._idle = false;
      this._pending = null;
      this._rows = [];
      this._bound = undefined;
      this.setByClient = false;
      this._q = null;
    }

    connectedCallback() {
      if (this._q && this._q.started && this._state === 'OnAir') this._startQueue(true);
    }

    disconnectedCallback() {
      clearTimeout(this._timer);
      this._timer = 0;
      if (this._q) { clearInterval(this._q.tick); this._q.tick = 0; }
    }

    // attributes and properties
    _attr(name) { return this.getAttribute(name); }
    _mode(name, fallback) { return (this._attr(name) || fallback).trim().toLowerCase(); }
    get _queueMode() { return (this._attr('items-mode') || '').trim().toLowerCase() === 'queue'; }
    get ItemsVisible() {
      const n = asNumber(this._attr('items-visible'));
      return Math.max(1, Math.trunc(n ?? (this._queueMode ? 6 : 1000)));
    }
    set ItemsVisible(v) { this.setAttribute('items-visible', textOf(v)); }
    get ChangeInterval() { return seconds(this._attr('change-interval'), 10); }
    set ChangeInterval(v) { this.setAttribute('change-interval', textOf(v)); }
    get PerItemDelay() { return seconds(this._attr('per-item-delay'), 0); }
    get DataContentChangedDelayMode() { return this._attr('data-content-changed-delay-mode') || 'Now'; }
    set DataContentChangedDelayMode(v) { this.setAttribute('data-content-changed-delay-mode', textOf(v)); }
    get DataContentChangedMode() { return this._attr('data-content-changed-mode') || 'StartFromBeginning'; }
    set DataContentChangedMode(v) { this.setAttribute('data-content-changed-mode', textOf(v)); }
    get DataChangedDelayMode() { return this._attr('data-changed-delay-mode') || 'AfterCurrentPage'; }
    set DataChangedDelayMode(v) { this.setAttribute('data-changed-delay-mode', textOf(v)); }
    get DataChangedMode() { return this._attr('data-changed-mode') || 'KeepPosition'; }
    set DataChangedMode(v) { this.setAttribute('data-changed-mode', textOf(v)); }
    get Items() { return this._items; }
    set Items(v) { this.setByClient = true; this._take(v, undefined); }
    get ItemsSource() { return this._items; }
    set ItemsSource(v) { this.Items = v; }
    get itemCount() { return this._items.length; }
    get page() { return this._page; }
    get pages() { return Math.ceil(this._items.length / this.ItemsVisible); }

    _bindItems() {
      if (this.setByClient) return;
      const value = lookup(this.getAttribute('items') || '', scopeOfElement(this));
      this._take(value, value);
    }

    _shape(list) {
      let items = list.slice();
      const filter = this._attr('items-filter');
      if (filter && filter.trim()) items = items.filter((item) => isThere(evaluateCondition(filter, itemScope(item))));
      const keys = sortKeys(this._attr('items-sort'));
      if (keys.length) items.sort((a, b) => compareItems(a, b, keys));
      const skip = Math.max(0, Math.trunc(asNumber(this._attr('items-skip')) ?? 0));
      const max = asNumber(this._attr('items-max'));
      return items.slice(skip, max === null ? undefined : skip + Math.max(0, Math.trunc(max)));
    }

    _take(raw, bound) {
      const sameObject = bound !== undefined && bound !== null && typeof bound === 'object' && bound === this._bound;
      if (bound !== undefined) this._bound = bound;
      const items = this._shape(itemsOf(raw, false));
      const sig = jsonOf(items);
      if (this._queueMode) { this._takeQueue(items, sig); return; }
      const first = this._sig === null;
      const changed = first || sig !== this._sig;
      const delay = changed ? this._mode('data-content-changed-delay-mode', 'Now') : this._mode('data-changed-delay-mode', 'AfterCurrentPage');
      const fromStart = (changed ? this._mode('data-content-changed-mode', 'StartFromBeginning')
        : this._mode('data-changed-mode', 'KeepPosition')) === 'startfrombeginning';
      if (!changed && (!fromStart || sameObject)) { this._pending = null; return; }
      if (!first && this._state === 'OnAir' && !this._idle && delay !== 'now') {
        this._pending = { items, sig, fromStart, when: delay === 'afterlastpage' ? 'end' : 'page' };
        return;
      }
      this._pending = null;
      this._items = items;
      this._sig = sig;
      if (first || fromStart || this._state !== 'OnAir') {
        this._page = 0;
        this._showPage(this._state === 'OnAir', false);
        return;
      }
      this._page = Math.max(0, Math.min(this._page, this.pages - 1));
      if (!this._leaving) this._showPage(true, true);
      if (this._idle && this.pages > 1) { this._idle = false; this._schedule(); }
    }

    _template() {
      const t = Array.from(this.children).find((c) => c.localName === 'template');
      return t ? t.content.firstElementChild : null;
    }

    _makeRow(item) {
      const proto = this._template();
      const row = proto ? proto.cloneNode(true) : document.createElement('div');
      rowContexts.set(row, item);
      if (!proto) row.textContent = textOf(item);
      return row;
    }

    _schedule() {
      clearTimeout(this._timer);
      this._timer = 0;
      if (this._state !== 'OnAir' || this._queueMode) return;
      this._timer = setTimeout(() => guard(this._nextPage, this), this.ChangeInterval * 1000);
    }

    async _showPage(animated, keep) {
      const version = ++this._version;
      if (!keep) { clearTimeout(this._timer); this._timer = 0; }
      const per = this.ItemsVisible;
      const delayStep = this.PerItemDelay;
      const start = () => this._page * per;
      const old = this._rows;
      const stay = new Map();
      if (keep) {
        const pageItems = this._items.slice(start(), start() + per);
        old.forEach((row, pos) => {
          if (pos < pageItems.length && Number(row.getAttribute('data-index')) === start() + pos &&
              jsonOf(rowContexts.get(row)) === jsonOf(pageItems[pos])) stay.set(pos, row);
        });
      }
      const staying = new Set(stay.values());
      const leaving = old.filter((r) => !staying.has(r) && r.parentNode === this);
      if (animated && leaving.some((r) => !r.classList.contains('lu-row-static'))) {
        if (!keep) this._leaving = version;
        leaving.forEach((r) => {
          r.style.setProperty('--lu-delay', delayText(old.indexOf(r) * delayStep));
          r.classList.remove('lu-row-in');
          r.classList.add('lu-row-out');
        });
        await Promise.all(leaving.map((r) => awaitAnimations(r, 10000)));
        if (this._leaving === version) this._leaving = 0;
        if (version !== this._version) { leaving.forEach((r) => r.remove()); return; }
      }
      leaving.forEach((r) => r.remove());
      const pages = this.pages;
      this._page = Math.max(0, Math.min(this._page, pages - 1));
      const pageItems = this._items.slice(start(), start() + per);
      const rows = new Array(pageItems.length);
      let next = null;
      for (let pos = pageItems.length - 1; pos >= 0; pos--) {
        let row = stay.get(pos);
        if (!row) {
          row = this._makeRow(pageItems[pos]);
          row.setAttribute('data-index', String(start() + pos));
          row.classList.add('lu-row', pos % 2 === 0 ? 'lu-even' : 'lu-odd');
          row.classList.add(animated ? 'lu-row-in' : 'lu-row-static');
          row.style.setProperty('--lu-delay', delayText(pos * delayStep));
          this.insertBefore(row, next);
        }
        rowContexts.set(row, pageItems[pos]);
        bind(row);
        rows[pos] = row;
        next = row;
      }
      this._rows = rows;
      if (!keep) {
        this._idle = false;
        this._schedule();
      }
    }

    _nextPage() {
      this._timer = 0;
      const last = this._page >= this.pages - 1;
      if (last) tessel.finished(elementName(this));
      const p = this._pending;
      if (p && (p.when === 'page' || last)) {
        this._pending = null;
        this._items = p.items;
        this._sig = p.sig;
        const following = this._page + 1;
        this._page = last || p.fromStart || following >= this.pages ? 0 : following;
        this._showPage(true, false);
        return;
      }
      if (last && this.pages <= 1) { this._idle = true; return; }
      this._page = last ? 0 : this._page + 1;
      this._showPage(true, false);
    }

    tesselStateChanged(state) {
      this._state = state;
      this._pending = null;
      this._idle = false;
      if (this._queueMode) {
        if (state === 'OnAir') this._startQueue(false);
        else if (this._q && this._q.started) this._stopQueue();
        else this._showPage(false, false);
        return;
      }
      clearTimeout(this._timer);
      this._timer = 0;
      this._showPage(state === 'OnAir', false);
    }

    // ------------------------------------------------ queue mode

    _pinCount() {
      const n = Math.max(0, Math.trunc(asNumber(this._attr('items-pin')) ?? 0));
      return this.hasAttribute('items-pin-first') && String(this._attr('items-pin-first')).toLowerCase() !== 'false' ? Math.max(1, n) : n;
    }
    _places() { return Math.max(1, this.ItemsVisible - this._pinCount()); }
    _keyOf(item) {
      const path = this._attr('items-key');
      if (path && path.trim()) {
        const t = textOf(lookup(path, itemScope(item)));
        if (t !== '') return t;
      }
      return jsonOf(item);
    }
    _queue() {
      if (!this._q) this._q = { seen: new Set(), waiting: [], started: false, lastArrival: -Infinity, busy: false, made: 0, rows: [], pinned: [], tick: 0 };
      return this._q;
    }

    _takeQueue(items, sig) {
      this._items = items;
      this._sig = sig;
      const q = this._queue();
      if (!q.started) { this._showPage(false, false); return; }
      const now = performance.now();
      if (!items.length) {
        q.seen.clear();
        q.waiting = [];
        for (const r of q.rows.splice(0)) this._queueLeave(r, false);
        for (const r of q.pinned.splice(0)) this._queueLeave(r, false);
        return;
      }
      const byKey = new Map();
      for (const item of items) { const k = this._keyOf(item); if (!byKey.has(k)) byKey.set(k, item); }
      for (const r of q.rows) {
        if (byKey.has(r.key) && jsonOf(byKey.get(r.key)) !== jsonOf(r.item)) this._rebindRow(r, byKey.get(r.key));
      }
      q.waiting = q.waiting.filter((w) => byKey.has(w.key)).map((w) => ({ ...w, item: byKey.get(w.key) }));
      const pins = items.slice(0, this._pinCount());
      this._setPinned(pins);
      const pinnedKeys = new Set(pins.map((i) => this._keyOf(i)));
      for (const r of q.rows.slice()) {
        if (pinnedKeys.has(r.key)) { q.rows.splice(q.rows.indexOf(r), 1); this._queueLeave(r, false); }
      }
      for (const k of pinnedKeys) q.seen.add(k);
      for (const item of items.slice(pins.length)) {
        const k = this._keyOf(item);
        if (q.seen.has(k)) continue;
        q.seen.add(k);
        q.waiting.push({ key: k, item, arrived: now });
      }
    }

    _rebindRow(r, item) {
      r.item = item;
      rowContexts.set(r.el, item);
      bind(r.el);
    }

    _setPinned(pins) {
      const q = this._queue();
      pins.forEach((item, i) => {
        const have = q.pinned[i];
        if (have) { if (jsonOf(have.item) !== jsonOf(item)) this._rebindRow(have, item); return; }
        const el = this._makeRow(item);
        el.classList.add('lu-row', 'lu-pinned', i % 2 === 0 ? 'lu-even' : 'lu-odd', 'lu-row-in');
        el.style.setProperty('--lu-delay', '0.000s');
        const after = q.pinned.length ? q.pinned[q.pinned.length - 1].el.nextSibling : this._firstRowNode();
        this.insertBefore(el, after);
        const r = { el, key: this._keyOf(item), item, shownAt: performance.now() };
        q.pinned.push(r);
        bind(el);
      });
      for (const r of q.pinned.splice(pins.length)) r.el.remove();
      q.pinned.forEach((r, i) => { r.key = this._keyOf(pins[i]); });
    }

    _firstRowNode() {
      return Array.from(this.children).find((c) => c.classList.contains('lu-row')) || null;
    }

    _startQueue(resume) {
      const q = this._queue();
      if (!resume) {
        if (q.started) return;
        q.started = true;
        for (const r of this._rows) r.remove();
        this._rows = [];
        this._version++;
        q.made = 0;
        q.seen.clear();
        q.waiting = [];
        q.rows = [];
        q.pinned = [];
        q.lastArrival = -Infinity;
        q.busy = false;
        const items = this._items;
        const pins = items.slice(0, this._pinCount());
        const rest = items.slice(pins.length);
        const places = this._places();
        const now = performance.now();
        for (const item of pins) q.seen.add(this._keyOf(item));
        rest.forEach((item, i) => {
          const k = this._keyOf(item);
          if (q.seen.has(k)) return;
          q.seen.add(k);
          if (i >= rest.length - places) q.waiting.push({ key: k, item, arrived: now });
        });
        this._setPinned(pins);
      }
      clearInterval(q.tick);
      q.tick = setInterval(() => guard(this._queueTick, this), 100);
    }

    _stopQueue() {
      const q = this._queue();
      clearInterval(q.tick);
      q.tick = 0;
      q.started = false;
      for (const r of q.rows.concat(q.pinned)) r.el.remove();
      q.rows = [];
      q.pinned = [];
      q.waiting = [];
      this._rows = [];
      this._showPage(false, false);
    }

    _queueTick() {
      const q = this._queue();
      if (this._state !== 'OnAir' || q.busy) return;
      const now = performance.now();
      if (now - q.lastArrival < seconds(this._attr('item-interval'), 0.5) * 1000) return;
      const minMs = seconds(this._attr('item-min-time'), 5) * 1000;
      const maxWait = this._attr('item-max-wait') ? seconds(this._attr('item-max-wait'), null) : null;
      const maxTime = this._attr('item-max-time') ? seconds(this._attr('item-max-time'), null) : null;
      if (q.waiting.length) {
        if (q.rows.length < this._places()) { this._queueCome(q.waiting.shift()); return; }
        const oldest = q.rows[0];
        if (now - oldest.shownAt >= minMs || (maxWait !== null && now - q.waiting[0].arrived >= maxWait * 1000)) {
          q.rows.shift();
          this._queueLeave(oldest, true);
        }
      } else if (maxTime !== null && q.rows.length && now - q.rows[0].shownAt >= Math.max(maxTime * 1000, minMs)) {
        this._queueLeave(q.rows.shift(), true, false);
      }
    }

    _queueCome(w) {
      const q = this._queue();
      const el = this._makeRow(w.item);
      el.classList.add('lu-row', q.made % 2 === 0 ? 'lu-even' : 'lu-odd', 'lu-row-in');
      q.made++;
      el.style.setProperty('--lu-delay', '0.000s');
      const last = q.rows.length ? q.rows[q.rows.length - 1].el : q.pinned.length ? q.pinned[q.pinned.length - 1].el : null;
      this.insertBefore(el, last ? last.nextSibling : null);
      const now = performance.now();
      q.rows.push({ el, key: w.key, item: w.item, shownAt: now });
      q.lastArrival = now;
      bind(el);
    }

    // A row leaves; blocking, the next waiting item follows it and the others slide up.
    async _queueLeave(r, blocking, follow = true) {
      const q = this._queue();
      if (blocking) q.busy = true;
      try {
        r.el.classList.remove('lu-row-in');
        r.el.style.setProperty('--lu-delay', '0.000s');
        r.el.classList.add('lu-row-out');
        await awaitAnimations(r.el, 10000);
        const others = Array.from(this.children).filter((c) => c !== r.el && c.classList.contains('lu-row'));
        const before = new Map(others.map((c) => [c, c.getBoundingClientRect()]));
        r.el.remove();
        if (blocking && follow && q.started && q.waiting.length) this._queueCome(q.waiting.shift());
        const moveMs = seconds(this._attr('item-move-time'), 0.4) * 1000;
        for (const c of others) {
          if (!c.isConnected) continue;
          const a = before.get(c), b = c.getBoundingClientRect();
          const dx = a.left - b.left, dy = a.top - b.top;
          if ((dx || dy) && moveMs > 0) {
            c.animate([{ transform: `translate(${dx}px, ${dy}px)` }, { transform: 'none' }],
              { duration: moveMs, easing: 'cubic-bezier(0.2, 0.8, 0.2, 1)' });
          }
        }
      } finally {
        if (blocking) q.busy = false;
      }
    }
  };

  // ---------------------------------------------------------------- lu-ticker

  elementClasses['lu-ticker'] = () => class extends HTMLElement {
    constructor() {
      super();
      this._items = [];
      this._ready = false;
      this._running = false;
      this._offset = 0;
      this._last = null;
      this._runSize = 0;
      this._pending = null;
      this._done = false;
      this._boundJson = undefined;
      this.setByClient = false;
    }

    connectedCallback() {
      if (document.readyState === 'loading') {
        document.addEventListener('DOMContentLoaded', () => { if (this.isConnected) guard(this._connect, this); }, { once: true });
      } else {
        guard(this._connect, this);
      }
    }

    disconnectedCallback() {
      this._running = false;
      leaveLoop(this);
    }

    _connect() {
      if (!this._ready) {
        this._ready = true;
        const templates = Array.from(this.children).filter((c) => c.localName === 'template');
        this._rowTemplate = templates.find((t) => !t.hasAttribute('data-separator')) || null;
        this._sepTemplate = templates.find((t) => t.hasAttribute('data-separator')) || null;
        this._own = document.createDocumentFragment();
        for (const n of Array.from(this.childNodes)) {
          if (n.nodeType === 1 && n.localName === 'template') continue;
          if (n.nodeType === 3 && n.textContent.trim() === '') continue;
          if (n.nodeType === 1 || n.nodeType === 3) this._own.appendChild(n);
        }
        if (getComputedStyle(this).display === 'inline') this.style.display = 'block';
        this.style.overflow = 'hidden';
        this._track = document.createElement('div');
        this._track.className = 'lu-ticker-track';
        this.appendChild(this._track);
        this._build();
        this._offset = -this._size();
        this._place();
        if (!this.hasAttribute('paused')) this.Start();
      } else if (this._running) {
        joinLoop(this);
      }
    }

    get _up() { return (this.getAttribute('direction') || '').trim().toLowerCase() === 'up'; }
    get _once() { return this.hasAttribute('once') && String(this.getAttribute('once')).toLowerCase() !== 'false'; }
    get Speed() { return numberAttr(this, 'speed', 100); }
    set Speed(v) { this.setAttribute('speed', textOf(v)); }
    get Items() { return this._items; }
    set Items(v) { this.setByClient = true; this._setItems(itemsOf(v, true)); }
    get ItemsSource() { return this._items; }
    set ItemsSource(v) { this.Items = v; }

    _bindItems() {
      if (this.setByClient) return;
      const value = lookup(this.getAttribute('items') || '', scopeOfElement(this));
      const json = jsonOf(value);
      if (json === this._boundJson) return;
      this._boundJson = json;
      this._setItems(itemsOf(value, true));
    }

    _setItems(items) {
      if (this._ready && this._running && this._runSize >= 1) { this._pending = items; return; }
      this._items = items;
      if (this._ready) this._build();
    }

    _size() { return this._up ? this.clientHeight : this.clientWidth; }
    _runLength(run) { return this._up ? run.offsetHeight : run.offsetWidth; }

    _itemNode(item) {
      if (this._rowTemplate && this._rowTemplate.content.firstElementChild) {
        const row = this._rowTemplate.content.firstElementChild.cloneNode(true);
        rowContexts.set(row, item);
        return row;
      }
      const span = document.createElement('span');
      const named = item && typeof item === 'object' ? (item.Text ?? item.Title ?? item.Name) : undefined;
      span.textContent = textOf(named !== undefined ? named : item);
      return span;
    }

    _separatorNode(before) {
      if (this._sepTemplate) {
        const box = document.createElement('span');
        box.className = 'lu-ticker-separator';
        box.style.display = 'inline-flex';
        box.appendChild(this._sepTemplate.content.cloneNode(true));
        rowContexts.set(box, before);
        return box;
      }
      const text = this.getAttribute('separator');
      if (text === null) return null;
      const span = document.createElement('span');
      span.className = 'lu-ticker-separator';
      span.textContent = text;
      return span;
    }

    _makeRun() {
      const up = this._up;
      const gap = numberAttr(this, 'gap', 60);
      const loopGap = this.hasAttribute('loop-gap') ? numberAttr(this, 'loop-gap', gap) : null;
      const run = document.createElement('div');
      run.className = 'lu-ticker-seq';
      run.style.cssText = `display:flex;flex:none;flex-direction:${up ? 'column' : 'row'};align-items:${up ? 'stretch' : 'center'};` +
        `gap:${gap}px;${up ? 'padding-bottom' : 'padding-right'}:${loopGap ?? gap}px;white-space:nowrap`;
      const items = this._items;
      if (items.length) {
        items.forEach((item, i) => {
          run.appendChild(this._itemNode(item));
          if (i < items.length - 1 || loopGap === null) {
            const sep = this._separatorNode(item);
            if (sep) run.appendChild(sep);
          }
        });
      } else if (this._own.childNodes.length) {
        const own = document.createElement('div');
        own.appendChild(this._own.cloneNode(true));
        run.appendChild(own);
      } else {
        return null;
      }
      return run;
    }

    _build() {
      const track = this._track;
      const up = this._up;
      track.style.cssText = `display:flex;flex-direction:${up ? 'column' : 'row'};${up ? 'width:100%' : 'width:max-content'};will-change:transform`;
      this._place();
      const first = this._makeRun();
      track.replaceChildren();
      this._runSize = 0;
      if (!first) return;
      track.appendChild(first);
      bind(first);
      this._copies();
    }

    // Copies fill the element once more; a run without a size (fonts still
    // loading, nothing shown yet) gets none until it has one.
    _copies() {
      const track = this._track;
      const first = track.firstElementChild;
      if (!first) return;
      while (track.children.length > 1) track.lastElementChild.remove();
      const size = this._runLength(first);
      this._runSize = size;
      if (size < 1 || this._once) return;
      const copies = Math.ceil(this._size() / size);
      for (let k = 0; k < copies; k++) {
        const run = this._makeRun();
        track.appendChild(run);
        bind(run);
      }
    }

    _place() {
      if (!this._track) return;
      const px = Math.round(-this._offset * 100) / 100;
      this._track.style.transform = this._up ? `translateY(${px}px)` : `translateX(${px}px)`;
    }

    _tick(now) {
      if (!this._running) return;
      if (this._runSize < 1) {
        if (!this._track.firstElementChild) return;
        this._copies();
        if (this._runSize < 1) { this._last = null; return; }
      }
      const dt = this._last === null ? 0 : Math.min(0.1, Math.max(0, (now - this._last) / 1000));
      this._last = now;
      this._offset += this.Speed * dt;
      if (this._offset >= this._runSize) {
        if (this._once) {
          this._running = false;
          this._done = true;
          leaveLoop(this);
          this._place();
          tessel.finished(elementName(this));
          return;
        }
        this._offset -= this._runSize;
        if (this._pending) {
          this._items = this._pending;
          this._pending = null;
          this._build();
          if (this._runSize >= 1) this._offset %= this._runSize;
        }
      }
      this._place();
    }

    Start() {
      if (!this._ready) return;
      if (this._done) { this._done = false; this._offset = -this._size(); }
      this._running = true;
      this._last = null;
      joinLoop(this);
    }

    Stop() {
      this._running = false;
      leaveLoop(this);
      this._done = false;
      this._offset = -this._size();
      if (this._pending) { this._items = this._pending; this._pending = null; if (this._ready) this._build(); }
      this._place();
    }

    Pause() {
      this._running = false;
      leaveLoop(this);
    }

    Resume() { this.Start(); }
  };

  // ---------------------------------------------------------------- lu-wave

  // The woven fabric: 48 x 48, 8 threads of 6 pixels, tiling seamlessly, mean 0.5.
  let weaveBytes = null;
  function weaveTexture() {
    if (weaveBytes) return weaveBytes;
    let seed = 7;
    const next = () => { seed = (seed * 16807) % 2147483647; return seed / 2147483647; };
    const rowShade = [], columnShade = [];
    for (let i = 0; i < 8; i++) { rowShade.push(next() - 0.5); columnShade.push(next() - 0.5); }
    const profile = (t) => Math.sqrt(Math.max(0, 1 - ((t - 0.5) / 0.46) ** 2));
    const at = (x, y) => {
      const mx = ((x % 48) + 48) % 48, my = ((y % 48) + 48) % 48;
      const tx = mx / 6, ty = my / 6;
      const column = Math.floor(tx), row = Math.floor(ty);
      const horizontal = 0.4 * (0.5 + 0.5 * Math.sin(Math.PI * (tx + row))) + 0.6 * profile(ty - row);
      const vertical = 0.4 * (0.5 - 0.5 * Math.sin(Math.PI * (ty + column))) + 0.6 * profile(tx - column);
      return horizontal >= vertical ? { h: horizontal, shade: rowShade[row] } : { h: vertical, shade: columnShade[column] };
    };
    const L = [-0.5, -0.6, 0.8];
    const len = Math.hypot(...L);
    const [lx, ly, lz] = L.map((c) => c / len);
    const values = new Float64Array(48 * 48);
    let sum = 0;
    for (let y = 0; y < 48; y++) {
      for (let x = 0; x < 48; x++) {
        const cx = x + 0.5, cy = y + 0.5;
        const nx = -2 * (at(cx + 0.5, cy).h - at(cx - 0.5, cy).h);
        const ny = -2 * (at(cx, cy + 0.5).h - at(cx, cy - 0.5).h);
        const here = at(cx, cy);
        const v = ((nx * lx + ny * ly + lz) / Math.hypot(nx, ny, 1) - lz) * 0.6 + here.h * 0.25 + here.shade * 0.08;
        values[y * 48 + x] = v;
        sum += v;
      }
    }
    const shift = 0.5 - sum / values.length;
    weaveBytes = new Uint8Array(values.length);
    for (let i = 0; i < values.length; i++) weaveBytes[i] = Math.round(Math.min(1, Math.max(0, values[i] + shift)) * 255);
    return weaveBytes;
  }

  const WAVE_VERTEX = `#version 300 es
out vec2 vUv;
void main() {
  vec2 p = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
  vUv = vec2(p.x * 0.5 + 0.5, 0.5 - p.y * 0.5);
  gl_Position = vec4(p, 0.0, 1.0);
}`;

  const WAVE_FRAGMENT = `#version 300 es
precision highp float;
in vec2 vUv;
out vec4 outColor;
uniform sampler2D uPicture;
uniform sampler2D uWeave;
uniform float uPhase, uK, uSlant, uA, uStretch, uShading, uAnchor, uFabric;
uniform vec2 uTiles;
void main() {
  float u = vUv.x, v = vUv.y;
  float ramp = 1.0 + uAnchor * (u - 1.0);
  float a = u * uK + v * uSlant - uPhase;
  float a2 = 1.7 * a - 0.3 * uPhase + 1.3;
  float d = uA * ramp;
  float x = u + d * 0.5 * (1.0 - cos(a));
  float y = 0.5 + (v - 0.5 - d * (sin(a) + 0.3 * sin(a2)) * 0.77) * uStretch;
  if (y < 0.0 || y > 1.0 || x > 1.0) { outColor = vec4(0.0); return; }
  vec4 c = texture(uPicture, vec2(x, y));
  float shade = uShading * ramp * (cos(a) + 0.5 * cos(a2)) * 0.67;
  if (shade < 0.0) c.rgb *= 1.0 + shade;
  else c.rgb = mix(c.rgb, vec3(c.a), shade * 0.6);
  if (uFabric > 0.0) {
    float w = texture(uWeave, vec2(x, y) * uTiles).r;
    c.rgb = min(c.rgb * (1.0 + uFabric * (2.0 * w - 1.0)), vec3(c.a));
  }
  outColor = c;
}`;

  const WAVE_SETTINGS = {
    Speed: ['speed', 0.8], Amplitude: ['amplitude', 0.04], Wavelength: ['wavelength', 0.6], Shading: ['shading', 0.4],
    Anchor: ['anchor', 1], Slant: ['slant', 0.15], Fabric: ['fabric', 0], FabricSize: ['fabric-size', 3],
    PhaseOffset: ['phase-offset', 0], Phase: ['phase', 0],
  };

  function compileShader(gl, type, source) {
    const shader = gl.createShader(type);
    gl.shaderSource(shader, source);
    gl.compileShader(shader);
    if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) throw new Error('lu-wave shader: ' + gl.getShaderInfoLog(shader));
    return shader;
  }

  elementClasses['lu-wave'] = () => {
    const Wave = class extends HTMLElement {
      static get observedAttributes() { return ['src']; }

      constructor() {
        super();
        this._cycles = 0;
        this._last = null;
        this._gl = null;
        this._fallback = false;
        this._uploaded = null;
        this._scale = { value: 1, at: -Infinity };
        this._picture = new Image();
        this._picture.decoding = 'async';
        this._loaded = false;
        this._picture.addEventListener('load', () => { this._loaded = true; });
        this._picture.addEventListener('error', () => { this._loaded = false; });
      }

      get src() { return this.getAttribute('src') ?? ''; }
      set src(v) { if (v === null || v === undefined || v === '') this.removeAttribute('src'); else this.setAttribute('src', String(v)); }

      attributeChangedCallback(name, old, value) {
        if (name !== 'src' || old === value) return;
        this._loaded = false;
        if (value) this._picture.src = value; else this._picture.removeAttribute('src');
      }

      connectedCallback() {
        if (!this._canvas) this._newCanvas();
        joinLoop(this);
      }

      disconnectedCallback() { leaveLoop(this); this._last = null; }

      _setting(name) {
        const [attr, fallback] = WAVE_SETTINGS[name];
        return numberAttr(this, attr, fallback);
      }

      _newCanvas() {
        const canvas = document.createElement('canvas');
        canvas.style.cssText = 'display:block;width:100%;height:100%';
        if (this._canvas) this._canvas.replaceWith(canvas); else this.appendChild(canvas);
        this._canvas = canvas;
        this._gl = null;
        this._uploaded = null;
        canvas.addEventListener('webglcontextlost', (e) => {
          e.preventDefault();
          this._fallback = true;
          this._newCanvas();
        });
      }

      _toFallback(e) {
        log('warn', 'lu-wave: ' + (e && e.message !== undefined ? e.message : String(e)) + ', drawn without WebGL');
        this._fallback = true;
        this._newCanvas();
      }

      // The scale at which the element is shown: transforms of it and its ancestors.
      _shownScale(now) {
        if (now - this._scale.at < 500) return this._scale.value;
        let s = 1;
        for (let e = this; e && e.nodeType === 1; e = e.parentElement) {
          const t = getComputedStyle(e).transform;
          if (t && t !== 'none') { const m = new DOMMatrixReadOnly(t); s *= Math.hypot(m.a, m.b); }
        }
        this._scale = { value: s, at: now };
        return s;
      }

      _tick(now) {
        const pic = this._picture;
        if (!this._loaded || !pic.naturalWidth) { this._last = null; return; }
        const width = this.clientWidth || pic.naturalWidth;
        const height = this.clientHeight || (pic.naturalHeight * width) / pic.naturalWidth;
        const dpr = window.devicePixelRatio || 1;
        const scale = Math.max(dpr, Math.min(dpr * this._shownScale(now), pic.naturalWidth / width, 4096 / width));
        const cw = Math.max(1, Math.round(Math.round(width) * scale)), ch = Math.max(1, Math.round(Math.round(height) * scale));
        const canvas = this._canvas;
        if (canvas.width !== cw) canvas.width = cw;
        if (canvas.height !== ch) canvas.height = ch;

        const dt = this._last === null ? 0 : Math.max(0, (now - this._last) / 1000);
        this._last = now;
        const speed = this._setting('Speed');
        this._cycles = (this._cycles + dt * speed) % 1;
        let phase;
        if (speed === 0) phase = this._setting('Phase');
        else phase = (((this._cycles + this._setting('PhaseOffset')) % 1) + 1) % 1;

        const p = {
          phase: 2 * Math.PI * phase,
          k: (2 * Math.PI) / Math.max(0.01, this._setting('Wavelength')),
          slant: this._setting('Slant'),
          A: Math.min(0.49, Math.max(0, this._setting('Amplitude'))),
          shading: Math.min(1, Math.max(0, this._setting('Shading'))),
          anchor: this._setting('Anchor'),
          fabric: this._setting('Fabric'),
          fabricSize: Math.max(0.01, this._setting('FabricSize')),
          width, height,
        };
        this._drawn = p;
        if (!this._fallback) {
          try {
            if (this._drawGl(p)) return;
          } catch (e) {
            this._toFallback(e);
          }
        }
        this._draw2d(p);
      }

      _setupGl() {
        const gl = this._canvas.getContext('webgl2', { premultipliedAlpha: true, antialias: false, preserveDrawingBuffer: true });
        if (!gl) { this._fallback = true; this._newCanvas(); return null; }
        const program = gl.createProgram();
        gl.attachShader(program, compileShader(gl, gl.VERTEX_SHADER, WAVE_VERTEX));
        gl.attachShader(program, compileShader(gl, gl.FRAGMENT_SHADER, WAVE_FRAGMENT));
        gl.linkProgram(program);
        if (!gl.getProgramParameter(program, gl.LINK_STATUS)) throw new Error('lu-wave shader: ' + gl.getProgramInfoLog(program));
        gl.useProgram(program);
        const u = (n) => gl.getUniformLocation(program, n);
        const uniforms = {};
        for (const n of ['uPicture', 'uWeave', 'uPhase', 'uK', 'uSlant', 'uA', 'uStretch', 'uShading', 'uAnchor', 'uFabric', 'uTiles']) uniforms[n] = u(n);
        const picture = gl.createTexture();
        const weave = gl.createTexture();
        gl.activeTexture(gl.TEXTURE1);
        gl.bindTexture(gl.TEXTURE_2D, weave);
        gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
        gl.texImage2D(gl.TEXTURE_2D, 0, gl.R8, 48, 48, 0, gl.RED, gl.UNSIGNED_BYTE, weaveTexture());
        gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
        gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
        gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.REPEAT);
        gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.REPEAT);
        gl.uniform1i(uniforms.uPicture, 0);
        gl.uniform1i(uniforms.uWeave, 1);
        gl.bindVertexArray(gl.createVertexArray());
        gl.disable(gl.BLEND);
        this._gl = { gl, uniforms, picture };
        return this._gl;
      }

      _drawGl(p) {
        const state = this._gl || this._setupGl();
        if (!state) return false;
        const { gl, uniforms } = state;
        if (gl.isContextLost()) return true;
        if (this._uploaded !== this._picture.src) {
          gl.activeTexture(gl.TEXTURE0);
          gl.bindTexture(gl.TEXTURE_2D, state.picture);
          gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, true);
          gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, this._picture);
          gl.generateMipmap(gl.TEXTURE_2D);
          gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR_MIPMAP_LINEAR);
          gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
          gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
          gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
          this._uploaded = this._picture.src;
        }
        gl.viewport(0, 0, this._canvas.width, this._canvas.height);
        gl.uniform1f(uniforms.uPhase, p.phase);
        gl.uniform1f(uniforms.uK, p.k);
        gl.uniform1f(uniforms.uSlant, 2 * Math.PI * p.slant);
        gl.uniform1f(uniforms.uA, p.A);
        gl.uniform1f(uniforms.uStretch, 1 / (1 - 2 * p.A));
        gl.uniform1f(uniforms.uShading, p.shading);
        gl.uniform1f(uniforms.uAnchor, p.anchor);
        gl.uniform1f(uniforms.uFabric, p.fabric);
        gl.uniform2f(uniforms.uTiles, p.width / (8 * p.fabricSize), p.height / (8 * p.fabricSize));
        gl.clearColor(0, 0, 0, 0);
        gl.clear(gl.COLOR_BUFFER_BIT);
        gl.drawArrays(gl.TRIANGLES, 0, 3);
        const error = gl.getError();
        if (error !== gl.NO_ERROR && !gl.isContextLost()) throw new Error('WebGL error ' + error);
        return true;
      }

      // Vertical strips 2 pixels wide, shaded over the flag only.
      _draw2d(p) {
        const canvas = this._canvas;
        const ctx = canvas.getContext('2d');
        if (!ctx) return;
        const W = canvas.width, H = canvas.height, pic = this._picture;
        ctx.globalCompositeOperation = 'source-over';
        ctx.clearRect(0, 0, W, H);
        const sx = pic.naturalWidth / W;
        for (let x = 0; x < W; x += 2) {
          const w = Math.min(2, W - x);
          const u = (x + w / 2) / W;
          const ramp = 1 + p.anchor * (u - 1);
          const a = u * p.k + Math.PI * p.slant - p.phase;
          const top = p.A * H - Math.sin(a) * p.A * ramp * 0.77 * H;
          ctx.globalCompositeOperation = 'source-over';
          ctx.drawImage(pic, x * sx, 0, w * sx, pic.naturalHeight, x, top, w, H * (1 - 2 * p.A));
          const shade = p.shading * ramp * Math.cos(a) * 0.67;
          if (shade !== 0) {
            ctx.globalCompositeOperation = 'source-atop';
            ctx.fillStyle = shade < 0 ? `rgba(0,0,0,${-shade})` : `rgba(255,255,255,${0.6 * shade})`;
            ctx.fillRect(x, 0, w, H);
          }
        }
        ctx.globalCompositeOperation = 'source-over';
      }
    };
    for (const [name, [attr, fallback]] of Object.entries(WAVE_SETTINGS)) {
      Object.defineProperty(Wave.prototype, name, {
        get() { return numberAttr(this, attr, fallback); },
        set(v) { this.setAttribute(attr, textOf(v)); },
        configurable: true,
      });
    }
    Object.defineProperty(Wave, 'weave', { value: () => weaveTexture().slice() });
    return Wave;
  };

  // ---------------------------------------------------------------- lu-slideshow

  const PICTURE_EXT = /\.(?:png|jpe?g|webp|gif|svg)$/i;
  const trimSlashes = (t) => t.replace(/\\/g, '/').replace(/^\/+|\/+$/g, '');

  elementClasses['lu-slideshow'] = () => class extends HTMLElement {
    constructor() {
      super();
      this._pictures = [];
      this._index = -1;
      this._timer = 0;
      this._styled = false;
      this._load = 0;
    }

    connectedCallback() {
      if (!this._styled) {
        this._styled = true;
        const s = getComputedStyle(this);
        if (s.position === 'static') this.style.position = 'relative';
        if (s.display === 'inline') this.style.display = 'block';
        this.style.overflow = 'hidden';
      }
      guard(this._list, this);
    }

    disconnectedCallback() {
      clearTimeout(this._timer);
      this._timer = 0;
      this._load++;
    }

    async _list() {
      const load = ++this._load;
      let pictures = [];
      try {
        const channel = decodeURIComponent(location.pathname.split('/')[2] || '');
        const answer = await fetch(`/api/channels/${encodeURIComponent(channel)}/lumora/layouts?files=1`, { cache: 'no-store' });
        if (answer.ok) {
          const listing = await answer.json();
          const folder = trimSlashes(this.getAttribute('folder') || '').toLowerCase();
          const files = Array.isArray(listing && listing.files) ? listing.files : [];
          pictures = files.map((f) => trimSlashes(String((f && typeof f === 'object' ? f.path : f) ?? '')))
            .filter((path) => path.toLowerCase().startsWith(folder + '/') && PICTURE_EXT.test(path));
        }
      } catch (e) {
        pictures = [];
      }
      if (load !== this._load || !this.isConnected) return;
      this._pictures = pictures;
      this._index = -1;
      this._next();
    }

    _next() {
      this._timer = 0;
      const pictures = this._pictures;
      if (!pictures.length) return;
      this._index = (this._index + 1) % pictures.length;
      const transition = (this.getAttribute('transition') || 'fade').trim().toLowerCase();
      const old = Array.from(this.children).filter((c) => c.localName === 'img' && c.classList.contains('lu-slide'));
      const img = document.createElement('img');
      img.className = 'lu-slide';
      img.style.cssText = 'position:absolute;left:0;top:0;width:100%;height:100%;object-fit:contain';
      img.src = mediaUrl(pictures[this._index]);
      this.appendChild(img);
      if (transition === 'none' || !old.length) {
        old.forEach((o) => o.remove());
      } else {
        const timing = { duration: 800, easing: 'ease-in-out', fill: 'forwards' };
        const down = transition === 'down';
        img.animate(down ? [{ transform: 'translateY(-100%)' }, { transform: 'none' }] : [{ opacity: 0 }, { opacity: 1 }], timing);
        for (const o of old) {
          const a = o.animate(down ? [{ transform: 'none' }, { transform: 'translateY(100%)' }] : [{ opacity: 1 }, { opacity: 0 }], timing);
          a.finished.then(() => o.remove(), () => o.remove());
        }
      }
      if (pictures.length > 1) {
        this._timer = setTimeout(() => guard(this._next, this), seconds(this.getAttribute('change-interval'), 10) * 1000);
      }
    }
  };

  // ---------------------------------------------------------------- media layer elements

  // Keys unique in the page, one running number for media elements and mask clips.
  let mediaNumber = 0;
  const nextMediaKey = (tag) => tag + (++mediaNumber);

  const PROBE_CSS = 'position:absolute;width:0;height:0;visibility:hidden;pointer-events:none;margin:0;padding:0;border:0';
  const CORNERS = ['left:0;top:0', 'right:0;top:0', 'right:0;bottom:0', 'left:0;bottom:0'];
  const LAYOUT_FILE_URL = /^\/lumora\/([^/]+)\/layouts\/(.+)$/;
  const UNSUPPORTED = "not found, or a format this browser can't play (MP4 with H.264 or WebM play everywhere; ProRes, HAP and most .mov don't)";

  function combinedOpacity(el) {
    let o = 1;
    for (let e = el; e && e.nodeType === 1; e = e.parentElement) o *= Number(getComputedStyle(e).opacity);
    return o;
  }

  // The mask clips around an element, nearest first (at most two); null: one hides it now.
  function maskGeometries(el) {
    const out = [];
    let found = 0;
    for (let e = el.parentElement; e && found < 2; e = e.parentElement) {
      if (e.localName !== 'lu-mask' && !e.hasAttribute('data-mask')) continue;
      found++;
      if (typeof e.maskGeometry !== 'function') continue;
      const g = guard(e.maskGeometry, e);
      if (g === false) continue;
      if (!g) return null;
      out.push(g);
    }
    return out;
  }

  function mediaBase(tag) {
    return class extends HTMLElement {
      constructor() {
        super();
        this._key = nextMediaKey(tag);
        this._signature = null;
        this._pageSignature = null;
        this._timer = 0;
      }

      connectedCallback() {
        this._probes();
        whenHost(() => { if (this.isConnected) this._open(); });
        if (!mediaElements.includes(this)) mediaElements.push(this);
      }

      disconnectedCallback() {
        const i = mediaElements.indexOf(this);
        if (i >= 0) mediaElements.splice(i, 1);
        clearTimeout(this._timer);
        this._closeLayer();
        this._closePageVideo();
      }

      attributeChangedCallback() {
        if (this.isConnected && host) this._open();
      }

      get key() { return this._key; }

      _probes() {
        if (this._corners) return;
        const st = getComputedStyle(this);
        if (st.display === 'inline') this.style.display = 'block';
        if (st.position === 'static') this.style.position = 'relative';
        this._corners = CORNERS.map((where) => {
          const s = document.createElement('span');
          s.setAttribute('aria-hidden', 'true');
          s.className = 'lu-probe';
          s.style.cssText = PROBE_CSS + ';' + where;
          this.appendChild(s);
          return s;
        });
      }

      _fit() { return this.getAttribute('fit') || 'contain'; }

      _closeLayer() {
        if (this._signature === null) return;
        this._signature = null;
        if (host && typeof host.media === 'function') guard(host.media, host, ['close', { key: this._key }]);
      }

      _closePageVideo() {}

      _open() {
        const source = this._source();
        const signature = JSON.stringify([source, this._fit()]);
        if (host.preview && !host.designer && !host.pageMedia) { this._still(source, signature); return; }
        if (host.pageMedia) {
          if (this._pageSignature === signature) return;
          this._pageSignature = signature;
          if (source) this._playInPage(source);
          return;
        }
        if (signature === this._signature) return;
        this._closeLayer();
        if (!source) return;
        this._signature = signature;
        const message = Object.assign({ key: this._key }, source, {
          loop: this._loops(), fit: this._fit(),
          width: this.offsetWidth || 1920, height: this.offsetHeight || 1080,
          full: this.getAttribute('resolution') === 'full',
        });
        if (typeof host.media === 'function') guard(host.media, host, ['open', message]);
        this._applyPlay();
      }

      _loops() { return false; }
      _still() {}
      _applyPlay() {}

      _playInPage(source) {
        log('warn', `${tag} ${source.ndi || source.stream} isn't shown in a browser`);
      }

      get problem() {
        return host && host.pageMedia && tag !== 'lu-video' && this._source() ? 'NDI and network streams are not shown in a browser' : null;
      }

      _control(action, value) {
        if (this._signature !== null && host && typeof host.media === 'function') {
          guard(host.media, host, ['control', { key: this._key, action, value: value ?? null }]);
        }
      }

      // Where the layer is drawn this frame, in the layout's pixels.
      _geometry() {
        if (this._signature === null || !this._corners) return null;
        const st = getComputedStyle(this);
        if (st.visibility === 'hidden' || !this.getClientRects().length) return null;
        const opacity = combinedOpacity(this);
        if (!(opacity > 0)) return null;
        const masks = maskGeometries(this);
        if (masks === null) return null;
        const quad = [];
        for (const p of this._corners) {
          const r = p.getBoundingClientRect();
          quad.push(r.left, r.top);
        }
        const w = this.offsetWidth;
        const h = this.offsetHeight;
        const rad = st.borderTopLeftRadius.split(' ')[0];
        const radius = rad.endsWith('%') ? (parseFloat(rad) / 100) * Math.min(w, h) : parseFloat(rad) || 0;
        const g = { key: this._key, quad, width: w, height: h, opacity, radius, above: this.getAttribute('layer') === 'above' };
        if (masks.length) g.masks = masks;
        return g;
      }

      _ended() {}
    };
  }

  elementClasses['lu-video'] = () => class extends mediaBase('lu-video') {
    static get observedAttributes() { return ['src', 'path', 'filename', 'fit']; }

    _source() {
      const src = this.getAttribute('src');
      const filename = this.getAttribute('filename');
      let file = src || (filename ? [this.getAttribute('path'), filename].filter((x) => x).join('/') : '');
      file = file.replace(/\\/g, '/');
      return file ? { file } : null;
    }

    _loops() { return flagOn(this, 'loop'); }

    get Source() { return this.getAttribute('src'); }
    set Source(v) { this.setAttribute('src', v ?? ''); }
    get Path() { return this.getAttribute('path'); }
    set Path(v) { this.setAttribute('path', v ?? ''); }
    get Filename() { return this.getAttribute('filename'); }
    set Filename(v) { this.removeAttribute('src'); this.setAttribute('filename', v ?? ''); }
    get Loop() { return this._loops(); }
    set Loop(v) {
      const on = v === true || /^(?:true|1)$/i.test(String(v));
      if (on) this.setAttribute('loop', ''); else this.removeAttribute('loop');
      this._control('loop', on ? 1 : 0);
      if (this._video) this._video.loop = on;
    }
    get LoopVideo() { return this.Loop; }
    set LoopVideo(v) { this.Loop = v; }

    Play() { this._act('play'); }
    Pause() { this._act('pause'); }
    Stop() { this._act('stop'); }
    Restart() { this._act('restart'); }
    Seek(value) { this._act('seek', Math.max(0, seconds(value, 0))); }

    _act(action, value) {
      const v = this._video;
      if (!v) { this._control(action, value); return; }
      if (action === 'play') { if (!host.preview) this._startPage(); }
      else if (action === 'pause') v.pause();
      else if (action === 'stop') { v.pause(); v.currentTime = 0; }
      else if (action === 'restart') { v.currentTime = 0; this._startPage(); }
      else if (action === 'seek') v.currentTime = Math.max(0, value);
    }

    tesselStateChanged() { this._applyPlay(); }

    _applyPlay() {
      clearTimeout(this._timer);
      this._timer = 0;
      if (tessel.state !== 'OnAir' || this.getAttribute('autoplay') === 'false') return;
      if (!this._video && this._signature === null) return;
      const delay = seconds(this.getAttribute('delay'), 0);
      if (!(delay > 0)) { this._act('play'); return; }
      this._act('stop');
      this._timer = setTimeout(() => { this._timer = 0; this._act('play'); }, delay * 1000);
    }

    _objectFit() { const f = this._fit(); return f === 'fill' || f === 'none' ? f : 'contain'; }

    // The preview page shows the frame the clip shows once in.
    _still(source, signature) {
      if (this._stillSignature === signature) return;
      this._stillSignature = signature;
      let img = this._stillImg;
      if (!img) {
        img = this._stillImg = document.createElement('img');
        img.alt = '';
        img.style.cssText = 'position:absolute;left:0;top:0;width:100%;height:100%;border-radius:inherit;pointer-events:none';
        this.insertBefore(img, this.firstChild);
      }
      img.style.objectFit = this._objectFit();
      img.removeAttribute('src');
      if (!source) return;
      const url = new URL(String(mediaUrl(source.file)), location.href);
      const m = LAYOUT_FILE_URL.exec(url.pathname);
      if (!m) return;
      const once = this.getAttribute('autoplay') !== 'false' && !this._loops();
      let q = `file=${encodeURIComponent(decodeURIComponent(m[2]))}&at=${once ? 'end' : '0'}`;
      if (this._fit() !== 'none') q += `&width=${Math.max(64, this.offsetWidth || 1920)}`;
      img.src = `/api/channels/${m[1]}/lumora/picture?${q}`;
    }

    _playInPage(source) {
      this._closePageVideo();
      const v = this._video = document.createElement('video');
      v.playsInline = true;
      v.preload = 'auto';
      v.disablePictureInPicture = true;
      v.muted = !!host.preview || muted;
      v.loop = this._loops();
      v.style.cssText = 'position:absolute;left:0;top:0;width:100%;height:100%;border-radius:inherit;pointer-events:none';
      v.style.objectFit = this._objectFit();
      v.addEventListener('error', () => {
        const e = v.error;
        const problem = e && e.code === 4 ? UNSUPPORTED : (e && e.message) || "can't be played";
        this._pageProblem = problem;
        log('warn', `video ${source.file}: ${problem}`);
      });
      v.addEventListener('ended', () => { if (!v.loop) this._ended(); });
      v.src = String(mediaUrl(source.file));
      this.insertBefore(v, this.firstChild);
      this._applyPlay();
    }

    _startPage() {
      const v = this._video;
      if (!v) return;
      const p = v.play();
      if (p && typeof p.catch === 'function') {
        p.catch((e) => {
          if (!e || e.name !== 'NotAllowedError' || v.muted) return;
          muted = true;
          v.muted = true;
          log('info', `video ${this._source()?.file} plays without sound: the browser allows sound only after a click on the page`);
          v.play().catch(() => {});
        });
      }
    }

    get problem() { return this._pageProblem || null; }

    _closePageVideo() {
      const v = this._video;
      if (!v) return;
      this._video = null;
      this._pageSignature = null;
      v.pause();
      v.removeAttribute('src');
      v.load();
      v.remove();
    }

    _ended() {
      if (this._loops() || !this.id) return;
      tessel.finished(this.id);
    }
  };

  // The browser refused sound once: later videos start muted.
  let muted = false;

  elementClasses['lu-stream'] = () => class extends mediaBase('lu-stream') {
    static get observedAttributes() { return ['src', 'transport', 'fit']; }
    _source() {
      const url = (this.getAttribute('src') || '').trim();
      return url ? { stream: url, transport: (this.getAttribute('transport') || 'tcp').toLowerCase() } : null;
    }
    get Source() { return this.getAttribute('src'); }
    set Source(v) { this.setAttribute('src', v ?? ''); }
    get Transport() { return this.getAttribute('transport'); }
    set Transport(v) { this.setAttribute('transport', v ?? ''); }
  };

  elementClasses['lu-ndi'] = () => class extends mediaBase('lu-ndi') {
    static get observedAttributes() { return ['source', 'machine', 'fit']; }
    _source() {
      const source = this.getAttribute('source');
      if (!source) return null;
      const machine = this.getAttribute('machine');
      return { ndi: machine ? `${machine} (${source})` : source };
    }
    get Source() { return this.getAttribute('source'); }
    set Source(v) { this.setAttribute('source', v ?? ''); }
    get Machine() { return this.getAttribute('machine'); }
    set Machine(v) { this.setAttribute('machine', v ?? ''); }
  };

  // ---------------------------------------------------------------- mask clips

  const VIDEO_CLIP = /\.(?:mov|mp4|m4v|webm|mkv|mxf|avi|mpg|mpeg|ts)$/i;
  const NUMBER_FIELD = /%(0?)(\d*)d/;
  const clips = new Map();
  const maskInfos = new Map();

  const cssUrl = (u) => 'url("' + String(u).replace(/["\\\n\r\f]/g, (c) => '%' + c.charCodeAt(0).toString(16).padStart(2, '0')) + '")';
  const intOf = (v, fallback) => { const n = parseInt(v, 10); return Number.isFinite(n) ? n : fallback; };

  function clipSetting(el, name) {
    if (el.localName === 'lu-mask') return el.getAttribute(name);
    return el.getAttribute(name === 'src' ? 'data-mask' : 'data-mask-' + name);
  }

  // The cache information of a video clip, asked again every 300 ms while it is made, at most 5 minutes.
  function askMaskInfo(file, channelLetter) {
    const url = new URL(String(mediaUrl(file)), location.href);
    const m = LAYOUT_FILE_URL.exec(url.pathname);
    if (!m) return null;
    const path = decodeURIComponent(m[2]);
    const key = path + '\n' + (channelLetter || '');
    if (maskInfos.has(key)) return maskInfos.get(key);
    const q = `file=${encodeURIComponent(path)}` + (channelLetter ? `&channel=${encodeURIComponent(channelLetter)}` : '');
    const started = Date.now();
    let told = false;
    const entry = new Promise((resolve) => {
      const ask = async () => {
        let info = null;
        try {
          const r = await fetch(`/api/channels/${m[1]}/lumora/mask?${q}`, { cache: 'no-store' });
          info = r.ok ? await r.json() : { state: 'failed', error: 'HTTP ' + r.status };
        } catch (e) { info = null; }
        if (info && (info.state === 'ready' || info.state === 'failed')) { resolve(info); return; }
        if (info && !told) { told = true; log('info', `Mask clip ${file}: making its frames (once)`); }
        if (Date.now() - started >= 300000) {
          log('warn', `Mask clip ${file}: its frames weren't ready in time`);
          maskInfos.delete(key);
          resolve(null);
          return;
        }
        setTimeout(ask, 300);
      };
      ask();
    });
    maskInfos.set(key, entry);
    return entry;
  }

  class MaskClip {
    constructor(el) {
      this.el = el;
      this.key = nextMediaKey('lu-mask');
      this.outPhase = false;
      this.info = undefined;
      this.variant = null;
      this.animation = null;
      this.prepared = null;
      this.preparing = null;
      this.sheetOpen = null;
      this.resting = 0;
    }

    // The video's cache information is there and usable.
    get ok() { return !!this.info && this.info.state === 'ready'; }

    get Src() { return (clipSetting(this.el, 'src') || '').replace(/\\/g, '/'); }
    get isVideo() { return VIDEO_CLIP.test(this.Src); }
    get Frames() {
      if (this.isVideo && this.ok && this.info.frames) return this.info.frames;
      return Math.max(1, intOf(clipSetting(this.el, 'frames'), 1));
    }
    get Columns() {
      if (this.isVideo && this.ok && this.info.columns) return this.info.columns;
      return Math.min(this.Frames, Math.max(1, intOf(clipSetting(this.el, 'columns'), this.Frames)));
    }
    get Rows() { return Math.ceil(this.Frames / this.Columns); }
    get Fps() {
      const own = Number(clipSetting(this.el, 'fps'));
      if (own > 0) return own;
      return this.isVideo && this.ok && this.info.fps > 0 ? this.info.fps : 50;
    }
    get Delay() { return Math.max(0, Number(clipSetting(this.el, 'delay')) || 0); }
    get plays() {
      const words = String(clipSetting(this.el, 'play') ?? 'in').toLowerCase().split(/[\s,]+/).filter(Boolean);
      return new Set(words.length ? words : ['in']);
    }
    get Sequence() { return (this.isVideo && this.variant !== 'sheet') || NUMBER_FIELD.test(this.Src); }
    get Invert() {
      if (this.keyedInvert !== null && this.keyedInvert !== undefined) return this.keyedInvert;
      const v = clipSetting(this.el, 'invert');
      const on = v !== null && String(v).toLowerCase() !== 'false';
      return this.outPhase ? !on : on;
    }

    framePattern() {
      if (this.isVideo) return this.ok ? (this.variant === 'half' ? this.info.half : this.info.src) : null;
      return this.Src;
    }

    frameUrl(i) {
      const pattern = this.framePattern();
      if (!pattern) return null;
      const first = this.isVideo ? 0 : intOf(clipSetting(this.el, 'first'), 0);
      const text = pattern.replace(NUMBER_FIELD, (all, zero, width) =>
        String(i + first).padStart(intOf(width, 0), zero ? '0' : ' '));
      return this.isVideo ? text : String(mediaUrl(text));
    }

    sheetUrl() {
      if (this.isVideo) return this.ok ? this.info.sheet : null;
      if (this.Sequence) return clipSetting(this.el, 'sheet') ? String(mediaUrl(clipSetting(this.el, 'sheet'))) : null;
      return String(mediaUrl(this.Src));
    }

    restingFrame() { return this.plays.has('in') && !this.outPhase ? this.Frames - 1 : 0; }

    styles(image, size) {
      const s = this.el.style;
      const inverted = this.Invert;
      s.setProperty('mask-image', inverted ? 'linear-gradient(black, black), ' + image : image);
      s.setProperty('mask-size', inverted ? '100% 100%, ' + size : size);
      s.setProperty('mask-repeat', 'no-repeat');
      s.setProperty('mask-mode', 'alpha');
      s.setProperty('mask-origin', 'border-box');
      s.setProperty('mask-composite', inverted ? 'exclude' : 'add');
    }

    clear() {
      for (const k of ['mask-image', 'mask-size', 'mask-repeat', 'mask-mode', 'mask-origin', 'mask-composite', 'mask-position']) {
        this.el.style.removeProperty(k);
      }
    }

    // fit "scene": a sequence spans the whole page, placed where the element is in it.
    get scene() { return this.Sequence && clipSetting(this.el, 'fit') === 'scene'; }
    sceneSize() {
      return this.scene ? `${document.documentElement.clientWidth}px ${document.documentElement.clientHeight}px` : '100% 100%';
    }
    scenePosition() {
      if (!this.scene) return '0 0';
      let x = 0, y = 0;
      for (let e = this.el; e; e = e.offsetParent) { x += e.offsetLeft; y += e.offsetTop; }
      return `${-x}px ${-y}px`;
    }
    watchScene() {
      if (!this.scene) { if (this.resize) { this.resize.disconnect(); this.resize = null; } return; }
      if (this.resize || typeof ResizeObserver !== 'function') return;
      this.resize = new ResizeObserver(() => {
        if (clips.get(this.el) !== this) return;
        this.el.style.setProperty('mask-size', this.Invert ? '100% 100%, ' + this.sceneSize() : this.sceneSize());
        this.position(this.scenePosition());
      });
      this.resize.observe(this.el);
      this.resize.observe(document.documentElement);
    }

    position(p) {
      this.el.style.setProperty('mask-position', this.Invert ? '0 0, ' + p : p);
    }

    showFrame(i) {
      const f = Math.max(0, Math.min(this.Frames - 1, Math.floor(i)));
      this.current = f;
      if (this.Sequence) {
        const url = this.frameUrl(f);
        if (url) this.styles(cssUrl(url), this.sceneSize());
        this.position(this.scenePosition());
        return;
      }
      const c = this.Columns, r = this.Rows;
      const col = f % c, row = Math.floor(f / c);
      const x = c > 1 ? (col / (c - 1)) * 100 : 0;
      const y = r > 1 ? (row / (r - 1)) * 100 : 0;
      this.position(`${round4(x)}% ${round4(y)}%`);
    }

    setup() {
      this.stopAnimation();
      if (!this.Src) { this.disconnect(); return; }
      if (this.isVideo) {
        if (this.info === undefined) {
          this.el.style.setProperty('mask-image', 'linear-gradient(transparent, transparent)');
          this.el.style.setProperty('mask-repeat', 'no-repeat');
          const asked = askMaskInfo(this.Src, clipSetting(this.el, 'channel'));
          if (!asked) {
            // Without the host's mediaUrl nothing is known of the layout folder.
            if (host && typeof host.mediaUrl === 'function') log('info', `Mask clip ${this.Src}: only videos of the layout folder can be masks`);
            this.info = null;
            return;
          }
          this.info = null;
          this.infoPromise = asked.then((info) => {
            if (info && info.state === 'failed') log('warn', `Mask clip ${this.Src}: ${info.error || "can't be read"}`);
            // A failed answer stays: it is a result, though not a usable one.
            this.info = info && (info.state === 'ready' || info.state === 'failed') ? info : undefined;
            if (this.ok && clips.get(this.el) === this) this.setup();
          });
          return;
        }
        if (!this.ok) return;
        if (!this.variant && host) this.variant = this.chooseVariant();
      }
      const sheet = this.Sequence ? null : this.sheetUrl();
      this.watchScene();
      if (this.Sequence) this.styles(cssUrl(this.frameUrl(0) || ''), this.sceneSize());
      else this.styles(cssUrl(sheet), `${this.Columns * 100}% ${this.Rows * 100}%`);
      this.showFrame(this.restingFrame());
      this.openSheet();
      if (!this.Sequence) this.prepared = null;
    }

    chooseVariant() {
      const i = this.info;
      const variants = [{ variant: 'full', width: i.width, height: i.height }];
      if (i.half) variants.push({ variant: 'half', width: i.halfWidth, height: i.halfHeight });
      if (i.sheet) {
        variants.push({ variant: 'sheet', width: (i.sheetWidth || 480) * i.columns, height: (i.sheetHeight || 270) * i.rows, frames: 1 });
      }
      const answer = typeof host.maskVariant === 'function'
        ? guard(host.maskVariant, host, [{ id: i.key || this.Src, file: this.Src, frames: i.frames, variants }]) : null;
      return typeof answer === 'string' ? answer : 'full';
    }

    // The media layers inside are masked by the compositor from the clip's sprite sheet.
    openSheet() {
      const url = this.isVideo ? (this.ok && this.info.sheet) : this.sheetUrl();
      const file = this.isVideo ? (this.ok && this.info.sheetFile) : clipSetting(this.el, this.Sequence ? 'sheet' : 'src');
      if (!url || !file || !host || typeof host.media !== 'function' || host.preview) return;
      if (this.sheetOpen === file) return;
      this.closeSheet();
      const img = new Image();
      img.onload = () => {
        if (clips.get(this.el) !== this || this.sheetOpen !== null) return;
        this.sheetOpen = file;
        guard(host.media, host, ['open', { key: this.key, file, mask: true, loop: false, fit: 'fill', width: img.naturalWidth, height: img.naturalHeight }]);
      };
      img.src = url;
    }

    closeSheet() {
      if (this.sheetOpen === null) return;
      this.sheetOpen = null;
      if (host && typeof host.media === 'function') guard(host.media, host, ['close', { key: this.key }]);
    }

    stopAnimation() {
      if (this.animation) { try { this.animation.cancel(); } catch (e) { /* gone */ } }
      this.animation = null;
    }

    // Loads and decodes every frame of a sequence, then warms up one animation per invert direction.
    prepare() {
      if (!host || (host.preview && !host.designer)) return Promise.resolve();
      if (this.isVideo && !this.ok) return (this.infoPromise || Promise.resolve()).then(() => (this.ok ? this.prepare() : undefined));
      if (!this.Sequence) return Promise.resolve();
      const signature = JSON.stringify([this.Src, clipSetting(this.el, 'first'), this.Frames, this.Fps,
        clipSetting(this.el, 'play'), clipSetting(this.el, 'invert'), clipSetting(this.el, 'channel'), this.framePattern(), this.variant]);
      if (this.preparing && this.preparing.signature === signature) return this.preparing.done;
      const n = this.Frames;
      const urls = Array.from({ length: n }, (_, i) => this.frameUrl(i));
      const work = { signature, animations: {} };
      this.preparing = work;
      work.done = (async () => {
        let failed = 0;
        await Promise.all(urls.map((u) => {
          const img = new Image();
          img.src = u;
          return img.decode().catch(() => { failed++; });
        }));
        if (failed) log('warn', `Mask clip ${this.Src}: ${failed} of ${n} frames could not be read`);
        const plays = this.plays;
        const both = (plays.has('in') && plays.has('out')) || plays.has('none');
        const setting = clipSetting(this.el, 'invert');
        const own = setting !== null && String(setting).toLowerCase() !== 'false';
        for (const inverted of both ? [false, true] : [own]) {
          const image = (i) => (inverted ? 'linear-gradient(black, black), ' : '') + cssUrl(urls[i]);
          const keys = urls.map((u, i) => ({ offset: i / n, maskImage: image(i), easing: 'step-end' }));
          keys.push({ offset: 1, maskImage: image(n - 1) });
          const a = this.el.animate(keys, { duration: (n / this.Fps) * 1000, fill: 'both' });
          a.pause();
          for (let i = 0; i < n; i++) {
            a.currentTime = ((i + 0.5) / this.Fps) * 1000;
            void getComputedStyle(this.el).maskImage;
            if (i % 10 === 9) await new Promise((r) => setTimeout(r, 0));
          }
          a.cancel();
          work.animations[inverted ? 'inverted' : 'plain'] = keys;
        }
        await new Promise((r) => setTimeout(r, 300));
        if (this.preparing === work) this.prepared = work;
      })();
      return work.done;
    }

    restart() {
      this.stopAnimation();
      const keys = this.prepared && this.prepared.animations[this.Invert ? 'inverted' : 'plain'];
      const timing = { duration: (this.Frames / this.Fps) * 1000, delay: (this.Delay / this.Fps) * 1000, fill: 'both' };
      if (this.Sequence) {
        if (!keys) { this.showFrame(this.restingFrame()); return; }
        this.animation = this.el.animate(keys, timing);
        return;
      }
      const c = this.Columns, r = this.Rows;
      const keysSheet = Array.from({ length: this.Frames }, (_, i) => {
        const x = c > 1 ? ((i % c) / (c - 1)) * 100 : 0;
        const y = r > 1 ? (Math.floor(i / c) / (r - 1)) * 100 : 0;
        const p = `${round4(x)}% ${round4(y)}%`;
        return { offset: i / this.Frames, maskPosition: this.Invert ? '0 0, ' + p : p, easing: 'step-end' };
      });
      keysSheet.push(Object.assign({}, keysSheet[keysSheet.length - 1], { offset: 1 }));
      this.animation = this.el.animate(keysSheet, timing);
    }

    in() {
      if (this.outPhase) { this.outPhase = false; this.setup(); }
      if (this.plays.has('in')) this.restart(); else { this.stopAnimation(); this.showFrame(this.restingFrame()); }
    }

    out() {
      if (!this.plays.has('out')) return;
      if (this.plays.has('in')) { this.outPhase = true; this.setup(); }
      this.restart();
    }

    Stop() { this.stopAnimation(); this.showFrame(0); }
    Finish() { this.stopAnimation(); this.showFrame(this.Frames - 1); }

    frame() {
      const a = this.animation;
      if (a) {
        const t = a.effect.getComputedTiming();
        if (t.progress !== null) return Math.min(this.Frames - 1, Math.floor(t.progress * this.Frames));
      }
      return this.animation ? this.current ?? this.restingFrame() : this.current ?? this.restingFrame();
    }

    maskGeometry() {
      if (this.keyed && this.keyedShow === 'all') return false;
      if (this.sheetOpen === null || (this.keyed && this.keyedShow === 'none')) return null;
      const r = this.el.getBoundingClientRect();
      const f = this.frame();
      const c = this.Columns, rows = this.Rows;
      const col = f % c, row = Math.floor(f / c);
      return {
        key: this.key, quad: [r.left, r.top, r.right, r.top, r.right, r.bottom, r.left, r.bottom], invert: this.Invert,
        rect: [col / c, row / rows, (col + 1) / c, (row + 1) / rows],
      };
    }

    disconnect() {
      if (this.resize) { this.resize.disconnect(); this.resize = null; }
      this.stopAnimation();
      this.closeSheet();
      this.clear();
      this.prepared = null;
      this.preparing = null;
    }
  }

  const round4 = (x) => Math.round(x * 10000) / 10000;

  function clipOf(el) {
    let c = clips.get(el);
    if (!c) {
      c = new MaskClip(el);
      clips.set(el, c);
      // An element may bring its own preparation.
      if (typeof el._prepare !== 'function') { el._prepare = () => c.prepare(); c.ownPrepare = true; }
      el.RestartMask = () => c.restart();
      el.StopMask = () => c.Stop();
      el.FinishMask = () => c.Finish();
      el.maskGeometry = () => c.maskGeometry();
      if (el.localName !== 'lu-mask') el.clip = c;
    }
    return c;
  }

  function dropClip(el) {
    const c = clips.get(el);
    if (!c) return;
    clips.delete(el);
    c.disconnect();
    if (c.ownPrepare) delete el._prepare;
    for (const k of ['RestartMask', 'StopMask', 'FinishMask', 'maskGeometry']) delete el[k];
    if (el.localName !== 'lu-mask') delete el.clip;
  }

  // ---- keyframed masks: the layout's CSS drives a clip that plays "none"

  let keyedRegistered = false;
  function registerKeyed() {
    if (keyedRegistered || !window.CSS || typeof CSS.registerProperty !== 'function') return;
    keyedRegistered = true;
    for (const [name, syntax, initialValue] of [['--mask-frame', '<number>', '-1'], ['--mask-invert', '<number>', '-1'],
      ['--mask-show', '<custom-ident>', 'clip']]) {
      try { CSS.registerProperty({ name, syntax, inherits: false, initialValue }); } catch (e) { /* registered already */ }
    }
  }

  // --mask-play keys of each keyframes rule (the last rule of a name counts; other origins' sheets are skipped).
  let playRules = null;
  function maskPlayRules() {
    if (playRules) return playRules;
    playRules = new Map();
    const walk = (rules) => {
      for (const r of Array.from(rules || [])) {
        if (r.type === CSSRule.KEYFRAMES_RULE) {
          const keys = [];
          for (const k of Array.from(r.cssRules)) {
            const v = k.style.getPropertyValue('--mask-play').trim();
            if (v === '') continue;
            for (const part of k.keyText.split(',')) {
              const t = part.trim();
              const offset = t === 'from' ? 0 : t === 'to' ? 1 : parseFloat(t) / 100;
              if (Number.isFinite(offset)) keys.push({ offset, on: Number(v) >= 0.5 });
            }
          }
          if (keys.length) playRules.set(r.name, keys.sort((a, b) => a.offset - b.offset)); else playRules.delete(r.name);
        } else if (r.cssRules) {
          walk(r.cssRules);
        }
      }
    };
    for (const sheet of Array.from(document.styleSheets)) {
      let rules;
      try { rules = sheet.cssRules; } catch (e) { continue; }
      walk(rules);
    }
    return playRules;
  }

  // Applies the keyed state of one clip; true while it is live.
  function driveKeyed(c) {
    const st = getComputedStyle(c.el);
    const frameValue = parseFloat(st.getPropertyValue('--mask-frame'));
    const invertValue = parseFloat(st.getPropertyValue('--mask-invert'));
    const show = st.getPropertyValue('--mask-show').trim() || 'clip';
    let frame = frameValue >= 0 ? Math.floor(frameValue) : null;
    let live = false;
    const rules = maskPlayRules();
    for (const a of c.el.getAnimations()) {
      if (!a.animationName) continue;
      if (a.playState === 'running' || a.playState === 'paused') live = true;
      const keys = rules.get(a.animationName);
      if (!keys) continue;
      const timing = a.effect.getTiming();
      const duration = Number(timing.duration) || 0;
      const delay = Number(timing.delay) || 0;
      const t = a.playState !== 'paused' && a.startTime !== null && a.timeline
        ? (a.timeline.currentTime - a.startTime) * (a.playbackRate || 1) : Number(a.currentTime) || 0;
      let last = -1;
      for (let i = 0; i < keys.length; i++) if (delay + keys[i].offset * duration <= t) last = i;
      if (last < 0 || !keys[last].on) { frame = 0; continue; }
      let first = last;
      while (first > 0 && keys[first - 1].on) first--;
      const f = Math.floor(((t - (delay + keys[first].offset * duration)) / 1000) * c.Fps);
      frame = f;
      if (f < c.Frames - 1) live = true;
    }
    const invert = invertValue >= 0 ? invertValue >= 0.5 : null;
    const keyed = frame !== null || invert !== null || show !== 'clip';
    if (!keyed) {
      if (c.keyed) { c.keyed = false; c.keyedInvert = null; c.setup(); }
      return live;
    }
    const invertChanged = invert !== (c.keyedInvert ?? null);
    c.keyed = true;
    c.keyedInvert = invert;
    if (show === 'all') { c.el.style.setProperty('mask-image', 'none'); c.keyedShow = 'all'; return live; }
    if (show === 'none') {
      c.el.style.setProperty('mask-image', 'linear-gradient(transparent, transparent)');
      c.keyedShow = 'none';
      return live;
    }
    if (c.keyedShow || invertChanged) { c.keyedShow = null; c.setup(); }
    c.showFrame(frame === null ? c.restingFrame() : Math.max(0, Math.min(c.Frames - 1, frame)));
    return live;
  }

  let keyedFrame = 0;
  function driveAllKeyed() {
    keyedFrame = 0;
    let live = false;
    for (const c of clips.values()) {
      if (!c.plays.has('none') || !host) continue;
      try { if (driveKeyed(c)) live = true; } catch (e) { log('warn', 'Mask clip: ' + (e && e.message !== undefined ? e.message : String(e))); }
    }
    if (live || (host && host.designer)) keyedFrame = requestAnimationFrame(driveAllKeyed);
  }
  function wakeKeyed() {
    if (!keyedFrame && Array.from(clips.values()).some((c) => c.plays.has('none'))) keyedFrame = requestAnimationFrame(driveAllKeyed);
  }

  // Set-up waits for the host (the variant and the layers need it).
  function watchMasks() {
    registerKeyed();
    document.addEventListener('animationstart', wakeKeyed, true);
    document.addEventListener('animationend', wakeKeyed, true);
    new MutationObserver(() => { playRules = null; wakeKeyed(); })
      .observe(document.documentElement, { subtree: true, attributes: true, attributeFilter: ['class'] });
    const sync = (el) => {
      if (el.closest('template')) return;
      if (el.localName === 'lu-mask') return;
      if (el.hasAttribute('data-mask')) whenHost(() => { if (el.isConnected && el.hasAttribute('data-mask')) { clipOf(el).setup(); wakeKeyed(); } });
      else dropClip(el);
    };
    for (const el of Array.from(document.querySelectorAll('[data-mask]'))) sync(el);
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === 'attributes') { if (clips.has(r.target) || r.target.hasAttribute('data-mask')) sync(r.target); continue; }
        for (const n of r.removedNodes) {
          if (n.nodeType !== 1) continue;
          for (const el of [n, ...n.querySelectorAll('[data-mask]')]) if (clips.has(el) && el.localName !== 'lu-mask') dropClip(el);
        }
        for (const n of r.addedNodes) {
          if (n.nodeType !== 1) continue;
          for (const el of [n, ...n.querySelectorAll('[data-mask]')]) if (el.hasAttribute && el.hasAttribute('data-mask')) sync(el);
        }
      }
    }).observe(document.documentElement, { subtree: true, childList: true, attributes: true,
      attributeFilter: ['data-mask', 'data-mask-play', 'data-mask-invert', 'data-mask-fit', 'data-mask-delay', 'data-mask-fps',
        'data-mask-channel', 'data-mask-frames', 'data-mask-columns', 'data-mask-first', 'data-mask-sheet'] });
  }

  // The clips play with the layout's in and out.
  const clipHandlers = (kind) => {
    if ((kind !== 'in' && kind !== 'out') || !clips.size) return [];
    return [() => { for (const c of clips.values()) guard(kind === 'in' ? c.in : c.out, c); }];
  };

  elementClasses['lu-mask'] = () => class extends HTMLElement {
    static get observedAttributes() { return ['src', 'frames', 'columns', 'invert', 'play', 'first', 'sheet', 'fit', 'channel']; }
    connectedCallback() {
      if (!this.style.display && getComputedStyle(this).display === 'inline') this.style.display = 'block';
      whenHost(() => { if (this.isConnected) { clipOf(this).setup(); wakeKeyed(); } });
    }
    disconnectedCallback() { dropClip(this); }
    get key() { return this.clip ? this.clip.key : null; }
    get clips() { return this.clip ? [this.clip] : []; }
    attributeChangedCallback() { if (this.isConnected && host && clips.has(this)) clips.get(this).setup(); }
    get clip() { return clips.get(this) || null; }
    get Frames() { return this.clip ? this.clip.Frames : null; }
    get Columns() { return this.clip ? this.clip.Columns : null; }
    get Rows() { return this.clip ? this.clip.Rows : null; }
    get Fps() { return this.clip ? this.clip.Fps : null; }
    get Delay() { return this.clip ? this.clip.Delay : null; }
    get Sequence() { return this.clip ? this.clip.Sequence : null; }
    get Invert() { return this.clip ? this.clip.Invert : null; }
    get animation() { return this.clip ? this.clip.animation : null; }
    Restart() { if (this.clip) this.clip.restart(); }
    Stop() { if (this.clip) this.clip.Stop(); }
    Finish() { if (this.clip) this.clip.Finish(); }
    frame() { return this.clip ? this.clip.frame() : 0; }
  };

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
    _handlers: (kind) => (hasOwn(handlers, kind) ? handlers[kind].slice().concat(clipHandlers(kind)) : []),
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
  guard(watchMasks);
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
