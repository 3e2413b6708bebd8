// The project zip: ours read by Python's zipfile and unzip, theirs read by ours.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { designerEnv } from './fixtures/designer/env.mjs';

let env;
let page;
let tmp;
before(async () => {
  env = await designerEnv();
  page = await env.open();
  await page.evaluate(async () => { window.pkg = await import('/designer/js/package.js'); });
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qn-zip-'));
});
after(async () => {
  fs.rmSync(tmp, { recursive: true, force: true });
  await env?.close();
});

const python = (script, ...args) => execFileSync('python3', ['-c', script, ...args], { encoding: 'utf8' });
const READ = `
import sys, zipfile, json, base64
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip()
print(json.dumps({"bad": bad, "files": [[i.filename, base64.b64encode(z.read(i)).decode(), i.compress_type, any(i.extra[k:k+2] == b"\\x01\\x00" for k in range(0, len(i.extra), 2))] for i in z.infolist()]}))
`;

async function ourZip(options) {
  const b64 = await page.evaluate(async (options) => {
    const random = new Uint8Array(70000);
    for (let i = 0; i < random.length; i++) random[i] = (i * 7919) & 0xff;
    const blob = await pkg.makeZip([
      { name: 'a.txt', bytes: 'hello\n' },
      { name: 'Ünï cöde/b.bin', bytes: random },
      { name: 'empty.css', bytes: new Uint8Array(0) },
    ], options);
    const u8 = new Uint8Array(await blob.arrayBuffer());
    let s = '';
    for (const b of u8) s += String.fromCharCode(b);
    return btoa(s);
  }, options);
  const file = path.join(tmp, `ours${options ? '64' : ''}.zip`);
  fs.writeFileSync(file, Buffer.from(b64, 'base64'));
  return file;
}

async function readOurs(file) {
  const b64 = fs.readFileSync(file).toString('base64');
  return page.evaluate(async (b64) => {
    const bin = atob(b64);
    const u8 = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) u8[i] = bin.charCodeAt(i);
    try {
      const entries = pkg.importable(await pkg.readZip(u8));
      return entries.map((e) => [e.name, new TextDecoder().decode(e.bytes.slice(0, 40)), e.bytes.length]);
    } catch (e) { return e.message; }
  }, b64);
}

for (const [label, options] of [['plain', undefined], ['Zip64 forced', { zip64: true }]]) {
  test(`our zip (${label}) reads in Python's zipfile and passes unzip -t`, async () => {
    const file = await ourZip(options);
    const r = JSON.parse(python(READ, file));
    assert.equal(r.bad, null);
    assert.deepEqual(r.files.map(([n, , method, z64]) => [n, method, z64]), [
      ['a.txt', 0, !!options], ['Ünï cöde/b.bin', 0, !!options], ['empty.css', 0, !!options],
    ]);
    assert.equal(Buffer.from(r.files[0][1], 'base64').toString(), 'hello\n');
    const bin = Buffer.from(r.files[1][1], 'base64');
    assert.equal(bin.length, 70000);
    assert.equal(bin[70000 - 1], ((69999 * 7919) & 0xff));
    const tested = execFileSync('unzip', ['-t', file], { encoding: 'utf8' });
    assert.match(tested, /No errors detected/);
    const back = await readOurs(file);
    assert.deepEqual(back.map(([n, , size]) => [n, size]), [['a.txt', 6], ['Ünï cöde/b.bin', 70000], ['empty.css', 0]]);
    assert.equal(back[0][1], 'hello\n');
  });
}

test('a deflated zip from Python unpacks without ../x.txt, history, preview and the lock', async () => {
  const file = path.join(tmp, 'theirs.zip');
  python(`
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('styles.css', ':root { --accent: red; }\\n' * 50)
    z.writestr('../x.txt', 'escape')
    z.writestr('img/', '')
    z.writestr('designer/history/scenes/A/1.json', '{}')
    z.writestr('designer/preview/A.html', 'x')
    z.writestr('designer/lock.json', '{}')
    z.writestr('/abs.txt', 'x')
    z.writestr('C:/drive.txt', 'x')
    z.writestr('designer/scenes/A.json', '{"format": "lumora-designer-scene"}')
    with z.open('big.bin', 'w', force_zip64=True) as f:
        f.write(b'0123456789' * 1000)
`, file);
  assert.deepEqual(await readOurs(file), [
    ['styles.css', ':root { --accent: red; }\n:root { --accen', 1250],
    ['designer/scenes/A.json', '{"format": "lumora-designer-scene"}', 35],
    ['big.bin', '0123456789012345678901234567890123456789', 10000],
  ]);
});

test('a damaged entry, another method and no zip at all are refused', async () => {
  const ours = fs.readFileSync(await ourZip());
  const flipped = Buffer.from(ours);
  flipped[30 + 'a.txt'.length] ^= 0x20; // the first byte of a.txt's data
  const damagedFile = path.join(tmp, 'damaged.zip');
  fs.writeFileSync(damagedFile, flipped);
  assert.equal(await readOurs(damagedFile), 'a.txt: the zip file is damaged');

  const cut = path.join(tmp, 'cut.zip');
  fs.writeFileSync(cut, ours.subarray(0, ours.length - 30));
  assert.equal(await readOurs(cut), 'not a zip file');

  const bz = path.join(tmp, 'bz.zip');
  python(`
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_BZIP2) as z:
    z.writestr('a.txt', 'x' * 100)
`, bz);
  assert.equal(await readOurs(bz), 'a.txt: compression 12 is not supported');

  const deflated = path.join(tmp, 'deflated.zip');
  python(`
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('a.txt', 'hello hello hello hello')
`, deflated);
  const d = Buffer.from(fs.readFileSync(deflated));
  d[30 + 5 + 2] ^= 0xff; // inside the deflate stream
  fs.writeFileSync(deflated, d);
  assert.equal(await readOurs(deflated), 'a.txt: the zip file is damaged');
});
