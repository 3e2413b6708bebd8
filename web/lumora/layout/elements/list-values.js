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

