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

