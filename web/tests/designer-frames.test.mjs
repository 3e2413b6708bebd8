// Frame export on the real channel's preview: a zip of JPEGs, a WebM video,
// and the layout let go again after a failed export.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pageEnv, sceneFile, projectFile } from './fixtures/designer-page/page.mjs';

let t;
let tmp;
before(async () => { t = await pageEnv(); tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qn-frames-')); });
after(async () => { fs.rmSync(tmp, { recursive: true, force: true }); await t?.close(); });

const STYLES = 'html, body { margin: 0; }\n';
// A white frame that fades in over 0.4 s.
const white = {
  id: 'w', tag: 'div', name: 'White', classes: [], attrs: { 'data-in': 'fade' }, children: [],
  style: { position: 'absolute', left: '0', top: '0', width: '100%', height: '100%', background: '#ffffff', '--in-dur': '0.4s' },
};

async function designer({ fps = 10, ease } = {}) {
  const card = ease ? { ...white, style: { ...white.style, '--in-ease': ease } } : white;
  t.reset({
    'designer/project.json': projectFile({ fps }), 'styles.css': STYLES, 'designer/drafts/styles.css': STYLES,
    'designer/scenes/Card.json': sceneFile('Card', [card]),
  });
  const page = await t.designer();
  await page.evaluate(async () => {
    m.documents.openDocument('scene', 'Card');
    m.frames = await import('/designer/js/frames.js');
  });
  return page;
}

const probe = (file, entries, more = []) => execFileSync('ffprobe', ['-v', 'error', ...more, '-select_streams', 'v:0',
  '-show_entries', `stream=${entries}`, '-of', 'json', file], { encoding: 'utf8' });
// The mean grey of a picture, 0 to 255.
const grey = (file) => execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-vf', 'scale=1:1', '-f', 'rawvideo', '-pix_fmt', 'gray', '-'])[0];
// The mean of every pixel, 0 to 255 (a scaled grey is off for dark pictures).
const meanGrey = (file) => {
  const px = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-f', 'rawvideo', '-pix_fmt', 'gray', '-']);
  return Math.round(px.reduce((a, v) => a + v, 0) / px.length);
};

test('the end of an animation: last keys, and preset delay and duration for in and out', async () => {
  const page = await designer();
  const ends = await page.evaluate(() => {
    const doc = { body: [
      { tag: 'div', attrs: { 'data-in': 'fade', 'data-out': 'fade' }, style: { '--in-delay': '0.3s', '--in-dur': '400ms' }, children: [
        { tag: 'span', attrs: {}, style: {}, anim: { in: [{ p: 'opacity', keys: [{ t: 0, v: 0 }, { t: 0.5, v: 1 }] }], 'on-go': [{ p: 'x', keys: [{ t: 0.2, v: 0 }, { t: 2, v: 9 }] }] } }] },
    ] };
    return ['in', 'out', 'on-go', 'on-none'].map((k) => [k, m.frames.animationEnd(doc, k), m.frames.defaultLastFrame(m.frames.animationEnd(doc, k), 50)]);
  });
  assert.deepEqual(ends, [['in', 0.7, 45], ['out', 0.3, 25], ['on-go', 2, 110], ['on-none', 0, 10]]);
  await page.context().close();
});

test('the dialog exports the In animation as a zip of JPEGs from the channel', async () => {
  const page = await designer();
  await page.evaluate(() => m.frames.exportDialog('in'));
  assert.equal(await page.textContent('.dz-export .dz-ask-title'), 'Export the In animation');
  assert.equal(await page.inputValue('.dz-export-to'), '6', 'ceil(0.4 s × 10) + 2 frames');
  await page.selectOption('.dz-export-format', 'zip');
  await page.selectOption('.dz-export-width', '960');
  // A status line clears itself after a few seconds: keep what it said.
  await page.evaluate(() => { window.said = []; m.state.on('status', (s) => window.said.push(s.text)); });
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }), page.click('.dz-export-go')]);
  assert.equal(download.suggestedFilename(), 'Card-in.zip');
  const zip = path.join(tmp, 'Card-in.zip');
  await download.saveAs(zip);
  const names = execFileSync('unzip', ['-Z1', zip], { encoding: 'utf8' }).trim().split('\n');
  assert.deepEqual(names, [0, 1, 2, 3, 4, 5, 6].map((f) => `Card-in/Card-in-000${f}.jpg`));
  const out = path.join(tmp, 'zip');
  execFileSync('unzip', ['-q', zip, '-d', out]);
  for (const name of names) {
    assert.deepEqual(JSON.parse(probe(path.join(out, name), 'codec_name,width,height')).streams[0], { codec_name: 'mjpeg', width: 960, height: 540 }, name);
  }
  // Held at each moment: black before the fade, white after it.
  assert.ok(grey(path.join(out, names[0])) < 30, `frame 0: ${grey(path.join(out, names[0]))}`);
  assert.ok(grey(path.join(out, names[6])) > 225, `frame 6: ${grey(path.join(out, names[6]))}`);
  await page.waitForSelector('.dz-export', { state: 'detached' });
  assert.ok((await page.evaluate(() => window.said)).includes('7 frames of Card exported'));
  await page.context().close();
});

test('at 50 fps every frame shows its own moment: the start first, then each step of the fade', async () => {
  const page = await designer({ fps: 50, ease: 'linear' });
  const [download] = await Promise.all([
    page.waitForEvent('download', { timeout: 90000 }),
    page.evaluate(() => m.frames.exportFrames({ kind: 'in', from: 0, to: 22, fps: 50, format: 'zip', width: 960 })),
  ]);
  const zip = path.join(tmp, 'Card-in-50.zip');
  await download.saveAs(zip);
  const out = path.join(tmp, 'zip50');
  execFileSync('unzip', ['-q', '-o', zip, '-d', out]);
  const greys = Array.from({ length: 23 }, (_, f) => meanGrey(path.join(out, `Card-in/Card-in-${String(f).padStart(4, '0')}.jpg`)));
  // A linear fade over 0.4 s: frame f of 20 is f / 20 white.
  greys.forEach((g, f) => assert.ok(Math.abs(g - 255 * Math.min(1, f / 20)) < 4, `frame ${f}: ${g} (all: ${greys.join(' ')})`));
  for (let f = 1; f <= 20; f++) assert.ok(greys[f] > greys[f - 1], `frame ${f} after ${f - 1}: ${greys.join(' ')}`);
  await page.context().close();
});

test('a video export is a WebM with VP9 or VP8 and one frame per picture', async () => {
  const page = await designer();
  const [download] = await Promise.all([
    page.waitForEvent('download', { timeout: 90000 }),
    page.evaluate(() => m.frames.exportFrames({ kind: 'in', from: 0, to: 9, fps: 10, format: 'video', bg: 'checker', width: 960 })),
  ]);
  assert.equal(download.suggestedFilename(), 'Card-in.webm');
  const file = path.join(tmp, 'Card-in.webm');
  await download.saveAs(file);
  const s = JSON.parse(probe(file, 'codec_name,width,height,nb_read_frames', ['-count_frames'])).streams[0];
  assert.ok(['vp9', 'vp8'].includes(s.codec_name), s.codec_name);
  assert.deepEqual([s.width, s.height, Number(s.nb_read_frames)], [960, 540, 10]);
  await page.context().close();
});

test('an export that fails halfway still lets the layout play again', async () => {
  const page = await designer();
  const sent = [];
  await page.route('**/lumora/packet', (route) => { sent.push(route.request().postDataJSON()); route.continue(); });
  // The picture of the third frame fails.
  await page.route('**/lumora/preview.jpg*', (route) => {
    if (sent.filter((p) => p.Time !== null && p.$type.includes('DesignerSeekPacket')).length === 3) route.fulfill({ status: 500, contentType: 'text/plain', body: 'broken' });
    else route.continue();
  });
  const error = await page.evaluate(() => m.frames.exportFrames({ kind: 'in', fps: 10, format: 'zip', width: 960, save: false }).then(() => null, (e) => e.message));
  assert.equal(error, "The channel's preview picture: 500 broken");
  const seeks = sent.filter((p) => p.$type === 'Tessel.Packets.DesignerSeekPacket, Tessel.Packets');
  assert.deepEqual(seeks.map((p) => p.Time), [0, 0.1, 0.2, null]);
  assert.deepEqual(seeks.at(-1), { $type: 'Tessel.Packets.DesignerSeekPacket, Tessel.Packets', LayoutName: 'Card Designer', Time: null });
  assert.equal(seeks[0].Kind, 'in');
  await page.context().close();
});
