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

