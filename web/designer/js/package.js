// The whole project as one zip file: stored entries out, stored or deflated
// entries in, Zip64 where sizes, offsets or counts need it.

const MAX32 = 0xffffffff;
const MAX16 = 0xffff;

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

export function crc32(bytes, crc = 0) {
  let c = ~crc >>> 0;
  for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return ~c >>> 0;
}

function dosTime(date) {
  const time = (date.getHours() << 11) | (date.getMinutes() << 5) | (date.getSeconds() >> 1);
  const day = ((Math.max(1980, date.getFullYear()) - 1980) << 9) | ((date.getMonth() + 1) << 5) | date.getDate();
  return { time, day };
}

class Bytes {
  constructor(size) { this.view = new DataView(new ArrayBuffer(size)); this.at = 0; }
  u16(v) { this.view.setUint16(this.at, v, true); this.at += 2; return this; }
  u32(v) { this.view.setUint32(this.at, v >>> 0, true); this.at += 4; return this; }
  u64(v) { this.view.setBigUint64(this.at, BigInt(v), true); this.at += 8; return this; }
  raw(b) { new Uint8Array(this.view.buffer).set(b, this.at); this.at += b.length; return this; }
  get bytes() { return new Uint8Array(this.view.buffer); }
}

async function bytesOf(data) {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (typeof data === 'string') return new TextEncoder().encode(data);
  if (data && typeof data.arrayBuffer === 'function') return new Uint8Array(await data.arrayBuffer());
  return new Uint8Array(0);
}

// files: [{name, bytes}] (bytes: Uint8Array, ArrayBuffer, Blob or text).
// `zip64` writes the Zip64 records even when nothing needs them.
export async function makeZip(files, { zip64: force = false, now = new Date() } = {}) {
  const enc = new TextEncoder();
  const { time, day } = dosTime(now);
  const parts = [];
  const central = [];
  let offset = 0;
  for (const f of files) {
    const data = await bytesOf(f.bytes);
    const name = enc.encode(f.name);
    const crc = crc32(data);
    const size = data.length;
    const big = force || size >= MAX32 || offset >= MAX32;
    const sized = force || size >= MAX32;
    const local = new Bytes(30 + name.length + (sized ? 20 : 0));
    local.u32(0x04034b50).u16(big ? 45 : 20).u16(0x0800).u16(0).u16(time).u16(day).u32(crc)
      .u32(sized ? MAX32 : size).u32(sized ? MAX32 : size).u16(name.length).u16(sized ? 20 : 0).raw(name);
    if (sized) local.u16(0x0001).u16(16).u64(size).u64(size);
    parts.push(local.bytes, data);
    central.push({ name, crc, size, offset, big, sized, far: force || offset >= MAX32 });
    offset += local.bytes.length + size;
  }
  const cdStart = offset;
  let cdSize = 0;
  for (const e of central) {
    const extraLen = (e.sized ? 16 : 0) + (e.far ? 8 : 0);
    const rec = new Bytes(46 + e.name.length + (extraLen ? 4 + extraLen : 0));
    rec.u32(0x02014b50).u16(e.big ? 45 : 20).u16(e.big ? 45 : 20).u16(0x0800).u16(0).u16(time).u16(day).u32(e.crc)
      .u32(e.sized ? MAX32 : e.size).u32(e.sized ? MAX32 : e.size).u16(e.name.length).u16(extraLen ? 4 + extraLen : 0)
      .u16(0).u16(0).u16(0).u32(0).u32(e.far ? MAX32 : e.offset).raw(e.name);
    if (extraLen) {
      rec.u16(0x0001).u16(extraLen);
      if (e.sized) rec.u64(e.size).u64(e.size);
      if (e.far) rec.u64(e.offset);
    }
    parts.push(rec.bytes);
    cdSize += rec.bytes.length;
  }
  const n = central.length;
  const needs64 = force || n > MAX16 || cdStart >= MAX32 || cdSize >= MAX32 || cdStart + cdSize >= MAX32;
  if (needs64) {
    const at = cdStart + cdSize;
    const z = new Bytes(56 + 20);
    z.u32(0x06064b50).u64(44).u16(45).u16(45).u32(0).u32(0).u64(n).u64(n).u64(cdSize).u64(cdStart);
    z.u32(0x07064b50).u32(0).u64(at).u32(1);
    parts.push(z.bytes);
  }
  const end = new Bytes(22);
  end.u32(0x06054b50).u16(0).u16(0).u16(needs64 ? MAX16 : n).u16(needs64 ? MAX16 : n)
    .u32(needs64 ? MAX32 : cdSize).u32(needs64 ? MAX32 : cdStart).u16(0);
  parts.push(end.bytes);
  return new Blob(parts, { type: 'application/zip' });
}

async function inflateRaw(bytes) {
  const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('deflate-raw'));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

// [{name, bytes}] of a zip's files, directories left out; every entry's CRC checked.
export async function readZip(buffer) {
  const u8 = buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer);
  const view = new DataView(u8.buffer, u8.byteOffset, u8.byteLength);
  const damaged = (name) => new Error(name ? `${name}: the zip file is damaged` : 'the zip file is damaged');
  let eocd = -1;
  for (let i = u8.length - 22; i >= 0 && i >= u8.length - 22 - MAX16; i--) {
    if (view.getUint32(i, true) === 0x06054b50) { eocd = i; break; }
  }
  if (eocd < 0) throw new Error('not a zip file');
  let count = view.getUint16(eocd + 10, true);
  let cdSize = view.getUint32(eocd + 12, true);
  let cdStart = view.getUint32(eocd + 16, true);
  const loc = eocd - 20;
  if (loc >= 0 && view.getUint32(loc, true) === 0x07064b50) {
    const z = Number(view.getBigUint64(loc + 8, true));
    if (z < 0 || z + 56 > u8.length || view.getUint32(z, true) !== 0x06064b50) throw damaged();
    count = Number(view.getBigUint64(z + 32, true));
    cdSize = Number(view.getBigUint64(z + 40, true));
    cdStart = Number(view.getBigUint64(z + 48, true));
  }
  if (cdStart + cdSize > u8.length) throw damaged();
  const dec = new TextDecoder();
  const out = [];
  let p = cdStart;
  for (let i = 0; i < count; i++) {
    if (p + 46 > u8.length || view.getUint32(p, true) !== 0x02014b50) throw damaged();
    const method = view.getUint16(p + 10, true);
    const crc = view.getUint32(p + 16, true);
    let comp = view.getUint32(p + 20, true);
    let size = view.getUint32(p + 24, true);
    const nameLen = view.getUint16(p + 28, true);
    const extraLen = view.getUint16(p + 30, true);
    const commentLen = view.getUint16(p + 32, true);
    let offset = view.getUint32(p + 42, true);
    const name = dec.decode(u8.subarray(p + 46, p + 46 + nameLen));
    let x = p + 46 + nameLen;
    const xEnd = x + extraLen;
    while (x + 4 <= xEnd) {
      const id = view.getUint16(x, true);
      const len = view.getUint16(x + 2, true);
      if (id === 0x0001) {
        let q = x + 4;
        const next = () => { const v = Number(view.getBigUint64(q, true)); q += 8; return v; };
        if (size === MAX32) size = next();
        if (comp === MAX32) comp = next();
        if (offset === MAX32) offset = next();
      }
      x += 4 + len;
    }
    p = xEnd + commentLen;
    if (name.endsWith('/')) continue;
    if (offset + 30 > u8.length || view.getUint32(offset, true) !== 0x04034b50) throw damaged(name);
    const start = offset + 30 + view.getUint16(offset + 26, true) + view.getUint16(offset + 28, true);
    if (start + comp > u8.length) throw damaged(name);
    const raw = u8.subarray(start, start + comp);
    let bytes;
    if (method === 0) bytes = raw.slice();
    else if (method === 8) {
      try { bytes = await inflateRaw(raw); } catch { throw damaged(name); }
    } else throw new Error(`${name}: compression ${method} is not supported`);
    if (bytes.length !== size || crc32(bytes) !== crc) throw damaged(name);
    out.push({ name, bytes });
  }
  return out;
}

// The entries an import may write into the layout folder.
export function importable(entries) {
  return entries.filter(({ name }) => !(
    name.startsWith('designer/history/') || name.startsWith('designer/preview/') || name === 'designer/lock.json'
    || name.includes('..') || name.startsWith('/') || name.startsWith('\\') || /^[a-zA-Z]:/.test(name)));
}

// ------------------------------------------------------------ the project as one zip

const MAX_IMPORT = 16 * 1024 * 1024;
const exported = (path) => !(path.startsWith('designer/history/') || path.startsWith('designer/preview/') || path === 'designer/lock.json');

// files: the folder's paths; fetchFile(path) → Response. Returns {zip, list, fileName}.
export async function exportProject({ files, fetchFile, projectName, download = true, status = () => {} }) {
  const list = [];
  for (const path of files.filter(exported)) {
    try {
      const r = await fetchFile(path);
      if (r.ok) list.push({ name: path, bytes: await r.blob() });
    } catch { /* a failed read is skipped */ }
  }
  const zip = await makeZip(list);
  const fileName = `${String(projectName || 'project').replace(/[\\/:*?"<>|]+/g, '_')}.luproject.zip`;
  if (download && globalThis.document) {
    const a = document.createElement('a');
    a.href = URL.createObjectURL(zip);
    a.download = fileName;
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 60000);
  }
  status(`${fileName}: ${list.length} files, ${(zip.size / 1048576).toFixed(1)} MB`);
  return { zip, list, fileName };
}

// The question before an import: what is written, replaced and left out.
export function importPlan(fileName, entries, { folder, existing }) {
  const taken = importable(entries);
  const big = taken.filter((e) => e.bytes.length > MAX_IMPORT);
  const write = taken.filter((e) => e.bytes.length <= MAX_IMPORT);
  const have = new Set(existing);
  const replaced = write.filter((e) => have.has(e.name)).map((e) => e.name);
  const lines = [`${fileName}: ${write.length} files into the layout folder ${folder}.`];
  if (replaced.length) lines.push(`${replaced.length} file(s) are replaced: ${replaced.slice(0, 5).join(', ')}${replaced.length > 5 ? ', …' : ''}`);
  if (big.length) lines.push(`Left out (larger than 16 MB): ${big.map((e) => e.name).join(', ')}`);
  lines.push('Unsaved changes here are lost: the designer loads the folder again afterwards. Go on?');
  return { write, replaced, big, question: lines.join('\n') };
}

// file: a File or Blob with a name. confirm(question) → boolean; write(path, bytes).
export async function importProject(file, { folder, existing, confirm, write, status = () => {}, reload = () => location.reload() }) {
  let entries;
  try { entries = await readZip(await file.arrayBuffer()); } catch (e) { status(`${file.name}: ${e.message}`, 'error'); return null; }
  const plan = importPlan(file.name, entries, { folder, existing });
  if (!(await confirm(plan.question))) return null;
  let n = 0;
  for (const e of plan.write) {
    await write(e.name, e.bytes);
    n++;
    if (n % 10 === 0) status(`Unpacking… ${n} / ${plan.write.length}`);
  }
  status(`${n} files unpacked: loading the project again`);
  setTimeout(reload, 600);
  return plan;
}
