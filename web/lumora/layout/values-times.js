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

