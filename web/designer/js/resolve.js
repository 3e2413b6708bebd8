// Addresses between files of the layout folder ("/" separators, relative to
// the folder).

const SCHEME = /^[a-zA-Z][a-zA-Z0-9+.-]*:/;

function folderParts(file) {
  const parts = String(file || '').split('/');
  parts.pop();
  return parts.filter((p) => p !== '' && p !== '.');
}

// The folder path an href names from the file it is written in; null for an
// absolute address, another scheme, or one that leaves the folder.
export function resolveRelative(fromFile, href) {
  const h = String(href ?? '').trim();
  if (!h || SCHEME.test(h) || h.startsWith('/') || h.startsWith('\\')) return null;
  const clean = h.split(/[?#]/)[0];
  const parts = folderParts(fromFile);
  for (const seg of clean.split('/')) {
    if (seg === '' || seg === '.') continue;
    if (seg === '..') {
      if (!parts.length) return null;
      parts.pop();
    } else {
      let s = seg;
      try { s = decodeURIComponent(seg); } catch { /* kept as written */ }
      parts.push(s);
    }
  }
  return parts.join('/');
}

// The relative address from one file of the folder to another.
export function relativeUrl(fromFile, toFile) {
  const from = folderParts(fromFile);
  const to = String(toFile || '').split('/').filter((p) => p !== '' && p !== '.');
  let i = 0;
  while (i < from.length && i < to.length - 1 && from[i] === to[i]) i++;
  const up = from.slice(i).map(() => '..');
  return [...up, ...to.slice(i)].map((p) => (p === '..' ? p : encodeURIComponent(p))).join('/');
}
