// Data-source results as layouts see them under Sources.<Name>: the objects the
// older server of the product family offered (IsSuccess, Value, StatusText ...).
// window.tesselSources.build (result, previous) keeps the last good Value when a
// source fails or its content cannot be parsed.
(function () {
  'use strict';

  const PARSED = '__parsedText'; // the last text that could be parsed (not enumerable)

  const HTTP_STATUS = {
    200: 'OK', 201: 'Created', 202: 'Accepted', 204: 'NoContent', 301: 'MovedPermanently', 302: 'Found',
    304: 'NotModified', 400: 'BadRequest', 401: 'Unauthorized', 403: 'Forbidden', 404: 'NotFound',
    405: 'MethodNotAllowed', 408: 'RequestTimeout', 429: 'TooManyRequests', 500: 'InternalServerError',
    502: 'BadGateway', 503: 'ServiceUnavailable', 504: 'GatewayTimeout',
  };

  const pad = (n, w) => String(n).padStart(w, '0');

  // Local time with milliseconds and UTC offset: 2025-03-01T14:05:09.042+01:00.
  function timestamp(ms) {
    const d = new Date(ms);
    if (Number.isNaN(d.getTime())) return null;
    const off = -d.getTimezoneOffset();
    const sign = off < 0 ? '-' : '+';
    const a = Math.abs(off);
    return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1, 2)}-${pad(d.getDate(), 2)}T` +
      `${pad(d.getHours(), 2)}:${pad(d.getMinutes(), 2)}:${pad(d.getSeconds(), 2)}.${pad(d.getMilliseconds(), 3)}` +
      `${sign}${pad(Math.floor(a / 60), 2)}:${pad(a % 60, 2)}`;
  }

  // A time span hh:mm:ss.fffffff in ticks of 100 ns, hours not wrapped.
  function timeSpan(ms) {
    const ticks = Math.round(Math.abs(Number(ms) || 0) * 10000);
    const hours = Math.floor(ticks / 36e9);
    const minutes = Math.floor(ticks / 6e8) % 60;
    const seconds = Math.floor(ticks / 1e7) % 60;
    return `${Number(ms) < 0 && ticks ? '-' : ''}${pad(hours, 2)}:${pad(minutes, 2)}:${pad(seconds, 2)}.${pad(ticks % 1e7, 7)}`;
  }

  function fromJson(text) {
    return JSON.parse(text);
  }

  function xmlObject(el) {
    const o = {};
    for (const attr of Array.from(el.attributes)) {
      if (attr.name === 'xmlns' || attr.name.startsWith('xmlns:')) continue;
      o[attr.name] = attr.value;
    }
    const children = Array.from(el.children);
    if (children.length === 0) return o;
    const first = children[0];
    const oneName = children.every((c) => c.localName === first.localName && c.namespaceURI === first.namespaceURI);
    if (oneName) {
      o[first.localName] = children.map(xmlObject);
    } else {
      for (const c of children) o[c.localName] = c.children.length ? xmlObject(c) : c.textContent;
    }
    return o;
  }

  function fromXml(text) {
    const doc = new DOMParser().parseFromString(String(text ?? ''), 'application/xml');
    const error = doc.getElementsByTagName('parsererror')[0];
    if (error || !doc.documentElement) {
      const detail = error ? (error.querySelector('div') || error).textContent : '';
      const line = detail.split('\n').map((l) => l.trim()).find((l) => l !== '');
      throw new Error(line || 'not XML');
    }
    return xmlObject(doc.documentElement);
  }

  function mappings(line, list) {
    const text = String(line ?? '');
    const o = {};
    for (const m of Array.isArray(list) ? list : []) {
      if (!m || typeof m !== 'object') continue;
      const offset = Math.max(0, Math.trunc(Number(m.offset) || 0));
      const length = Math.max(0, Math.trunc(Number(m.length) || 0));
      let v = text.slice(offset, offset + length);
      if (m.trim) v = v.trim();
      o[String(m.name ?? '')] = v;
    }
    return o;
  }

  function build(result, previous) {
    const r = result && typeof result === 'object' ? result : {};
    const prev = previous && typeof previous === 'object' ? previous : null;
    const o = {
      IsSuccess: !!r.ok,
      Exception: null,
      ErrorText: r.error ? String(r.error) : null,
      ValueText: null,
      UpdatedAt: timestamp(typeof r.updatedAt === 'number' ? r.updatedAt : Date.now()),
      Duration: timeSpan(r.durationMs),
      Value: null,
    };
    Object.defineProperty(o, 'StatusText', {
      enumerable: true,
      get() { return this.ErrorText || this.ValueText; },
    });
    Object.defineProperty(o, PARSED, { value: prev ? prev[PARSED] : undefined, writable: true, enumerable: false });
    const type = r.type;
    if (type === 'port') {
      o.Line = typeof r.line === 'string' ? r.line : '';
      o.Mappings = mappings(o.Line, r.mappings);
      o.Queued = typeof r.queued === 'number' ? r.queued : 0;
      o.ValueText = `${o.Line.length} bytes parsed`;
      if (r.format === 'json') {
        // Before the first line there is nothing to parse yet.
        if (o.Line === '') {
          o.Value = prev ? prev.Value : null;
        } else {
          try {
            o.Value = fromJson(o.Line);
          } catch (e) {
            o.Value = prev ? prev.Value : null;
            o.IsSuccess = false;
            o.ErrorText = `Error parsing the line: ${e.message}`;
          }
        }
      }
      return o;
    }
    if (type === 'http' || type === 'raceresult' || type === 'zeitscore') {
      const code = r.httpCode;
      o.HttpCode = code === undefined || code === null ? null : (HTTP_STATUS[code] ?? code);
      o.ResponseString = typeof r.text === 'string' ? r.text : null;
    } else if (type === 'file') {
      o.FileContent = typeof r.text === 'string' ? r.text : null;
    }
    o.Value = prev ? prev.Value : null;
    const text = typeof r.text === 'string' ? r.text : '';
    if (text !== '' && text !== o[PARSED]) {
      try {
        o.Value = r.format === 'xml' ? fromXml(text) : fromJson(text);
        o[PARSED] = text;
      } catch (e) {
        o.IsSuccess = false;
        o.ErrorText = `Error parsing ${type === 'file' ? 'file content' : 'data'}: ${e.message}`;
      }
    }
    if (o.IsSuccess && text !== '' && text === o[PARSED]) o.ValueText = `${text.length} bytes parsed`;
    return o;
  }

  window.tesselSources = { build, fromXml, fromJson, mappings };
})();
