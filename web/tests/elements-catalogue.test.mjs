// The element catalogue for tools: its shape, its entries in order, and the
// nodes a designer adds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { webDir } from './harness.mjs';

const catalogue = JSON.parse(fs.readFileSync(path.join(webDir, 'lumora', 'elements.json'), 'utf8'));
const byTag = Object.fromEntries(catalogue.elements.map((e) => [e.tag, e]));
const KINDS = new Set(['text', 'number', 'bool', 'enum', 'path']);

test('the document and its entries in order', () => {
  assert.deepEqual(Object.keys(catalogue), ['format', 'version', 'description', 'elements']);
  assert.equal(catalogue.format, 'lumora-elements');
  assert.equal(catalogue.version, 1);
  assert.deepEqual(catalogue.elements.map((e) => [e.tag, e.label, e.group, e.icon]), [
    ['lu-clock', 'Clock', 'Time', '◷'], ['lu-stopwatch', 'Stopwatch', 'Time', '⏱'],
    ['lu-targettime', 'Countdown', 'Time', '⏳'], ['lu-items', 'List', 'Data', '☰'], ['lu-ticker', 'Ticker', 'Data', '⇠'],
    ['lu-wave', 'Waving flag', 'Media', '⚑'], ['lu-slideshow', 'Slideshow', 'Media', '▤'],
    ['lu-video', 'Video clip', 'Media', '▶'], ['lu-ndi', 'NDI source', 'Media', '⌁'],
    ['lu-stream', 'Video stream', 'Media', '📡'], ['lu-mask', 'Mask clip', 'Media', '◩'],
  ]);
  for (const e of catalogue.elements) {
    assert.equal(typeof e.description, 'string', e.tag);
    assert.ok(!('script' in e), `${e.tag}: the runtime's elements bring no script`);
    assert.equal(e.create.tag, e.tag);
    for (const a of e.attrs.concat(e.bindings)) {
      assert.ok(KINDS.has(a.kind), `${e.tag} ${a.name}: ${a.kind}`);
      assert.equal(Array.isArray(a.options), a.kind === 'enum', `${e.tag} ${a.name}: options only for an enum`);
      assert.ok(typeof a.hint === 'string' && a.hint && !a.hint.includes('\n'), `${e.tag} ${a.name}: a one-line hint`);
    }
  }
});

test('attributes, kinds and options of the table', () => {
  const attrs = (tag) => byTag[tag].attrs.map((a) => a.name + ':' + a.kind + (a.options ? '=' + a.options.join('|') : ''));
  assert.deepEqual(attrs('lu-clock'), ['format:text', 'format-style:enum=|clock|duration', 'offset:number', 'blink:bool',
    'digit-width:text', 'separator-width:text']);
  assert.deepEqual(attrs('lu-video'), ['src:text', 'loop:bool', 'autoplay:enum=|false', 'delay:number',
    'fit:enum=|contain|cover|fill', 'layer:enum=|above', 'resolution:enum=|full']);
  assert.deepEqual(attrs('lu-stream'), ['src:text', 'transport:enum=|tcp|udp|auto', 'fit:enum=|contain|cover|fill', 'layer:enum=|above']);
  assert.deepEqual(attrs('lu-mask'), ['src:text', 'frames:number', 'columns:number', 'fps:number', 'delay:number', 'play:text',
    'invert:bool', 'fit:enum=element|scene', 'channel:enum=|alpha|luma', 'first:number', 'sheet:text']);
  assert.equal(byTag['lu-items'].attrs.length, 21);
  assert.deepEqual(byTag['lu-targettime'].bindings, [
    { name: 'data-set-targettime', label: 'Target time', kind: 'path', hint: byTag['lu-targettime'].bindings[0].hint }]);
  for (const e of catalogue.elements) if (e.tag !== 'lu-targettime') assert.deepEqual(e.bindings, [], e.tag);
});

test('the nodes a designer adds', () => {
  assert.deepEqual(byTag['lu-clock'].create, { tag: 'lu-clock', classes: ['number'],
    style: { position: 'absolute', left: '160px', top: '160px', 'font-size': '64px' }, attrs: { format: 'HH:MM:SS' }, children: [] });
  assert.deepEqual(byTag['lu-stopwatch'].create.attrs, { format: 'mM:SS.f', autostart: '' });
  assert.deepEqual(byTag['lu-video'].create.attrs, { src: 'videos/clip.mp4', loop: '' });
  assert.deepEqual(byTag['lu-ndi'].create.style, byTag['lu-video'].create.style);
  assert.deepEqual(byTag['lu-mask'].create.attrs, { src: 'masks/wipe.png', frames: '32', columns: '5', play: 'in out' });
  const row = byTag['lu-items'].create.children[0].children[0];
  assert.equal(byTag['lu-items'].create.children[0].tag, 'template');
  assert.deepEqual(row.classes, ['row']);
  assert.deepEqual(row.children.map((s) => s.attrs['data-bind']), ['Pos', 'Name', 'Time']);
  assert.ok('data-fit' in row.children[1].attrs);
  // Tags are unique: a folder's entry replaces the runtime's by its tag.
  assert.equal(new Set(catalogue.elements.map((e) => e.tag)).size, catalogue.elements.length);
});
