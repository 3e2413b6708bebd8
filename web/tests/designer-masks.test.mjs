// Mask clips, the cache preview's polling of the mask route, lu-mask frames
// and the picture section's values.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { designerEnv, until } from './fixtures/designer/env.mjs';

let env;
let page;
before(async () => {
  env = await designerEnv();
  page = await env.open();
  await page.evaluate(async () => {
    window.mk = await import('/designer/js/masks.js');
    window.pic = await import('/designer/js/pictures.js');
    window.st = await import('/designer/js/state.js');
  });
});
after(async () => env?.close());

test('a clip still being made shows its count and is asked again until ready', async () => {
  let asks = 0;
  await page.route('**/lumora/mask?*', (route) => {
    asks++;
    const body = asks < 3 ? { state: 'working', frames: asks === 2 ? 40 : 0 } : { state: 'ready', frames: 50, fps: 25, width: 1920, height: 1080, channel: 'luma', columns: 10, rows: 5, src: 'x', sheet: '' };
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
  });
  const texts = await page.evaluate(async () => {
    const seen = [];
    const box = mk.cachePreview('videos/wipe.mov', { intervalMs: 50 });
    document.body.append(box);
    const watch = new MutationObserver(() => seen.push(box.querySelector('.dz-mask-state').textContent));
    watch.observe(box, { subtree: true, childList: true, characterData: true });
    const info = await box.done;
    watch.disconnect();
    return { seen: [...new Set(seen)], state: info.state, canvas: !!box.querySelector('canvas') };
  });
  await page.unroute('**/lumora/mask?*');
  assert.equal(asks, 3);
  assert.deepEqual(texts.seen, [
    'The app is making its frames (once)…', 'The app is making its frames (once): 40 so far…',
    '50 frames, 1920 × 1080, 25 fps, the clip\'s brightness (a black and white matte) - made once, kept by the app',
  ]);
  assert.equal(texts.state, 'ready');
  assert.ok(texts.canvas);
});

test('without the media cache the real mask route\'s error shows as "Can\'t be a mask"', async () => {
  env.write('videos/clip.mp4', 'not really a video');
  const r = await page.evaluate(async () => {
    const box = mk.cachePreview('videos/clip.mp4');
    const info = await box.done;
    return { text: box.textContent, state: info.state };
  });
  assert.equal(r.state, 'failed');
  assert.match(r.text, /^Can't be a mask: \S/);
});

test('clip attributes, video clips, lu-mask frames, crop and focus', async () => {
  const r = await page.evaluate(() => {
    const frames = [mk.luMaskFrames({ src: 'm/f%04d.png', frames: '3', first: '7' }), mk.luMaskFrames({ src: 'sheet.png', frames: '1000', columns: '2000' }), mk.luMaskFrames({})];
    return {
      set: mk.withClip({ 'data-mask-play': 'in', x: '1' }, 'v.mp4'), fresh: mk.withClip({}, 'v.mp4'),
      cleared: mk.withClip({ 'data-mask': 'v.mp4', 'data-mask-invert': '', 'data-mask-fps': '25', x: '1' }, ''),
      video: ['a/b.MOV?x=1#t', 'seq%04d.png', 'clip.webm#x', 'x.mp4.png'].map(mk.isVideoClip),
      seq: [frames[0].sequence(0), frames[0].sequence(2), frames[0].rows], sheet: [frames[1].columns, frames[1].rows, frames[1].cells], none: [frames[2].frames, frames[2].fps],
      crop: [pic.cropValue('10', '0', '5%', ''), pic.cropValue('0', '0px', '', '0%'), pic.readCrop('inset(1px 2px)')],
      focus: [pic.focusStyle({}, 0.25, 0.5), pic.focusStyle({ 'object-fit': 'contain' }, 1, 0)],
    };
  });
  assert.deepEqual(r.set, { 'data-mask-play': 'in', x: '1', 'data-mask': 'v.mp4' });
  assert.deepEqual(r.fresh, { 'data-mask': 'v.mp4', 'data-mask-play': 'in out' });
  assert.deepEqual(r.cleared, { x: '1' });
  assert.deepEqual(r.video, [true, false, true, false]);
  assert.deepEqual(r.seq, ['m/f0007.png', 'm/f0009.png', 1]);
  assert.deepEqual(r.sheet, [1000, 1, 400]);
  assert.deepEqual(r.none, [1, 50]);
  assert.deepEqual(r.crop, ['inset(10px 0 5% 0)', null, ['1px', '2px', '1px', '2px']]);
  assert.deepEqual(r.focus, [{ 'object-position': '25% 50%', 'object-fit': 'cover' }, { 'object-fit': 'contain', 'object-position': '100% 0%' }]);
});

test('the mask section mounted: choosing a clip and "No mask" are undo steps on the node', async () => {
  const r = await page.evaluate(async () => {
    const { state } = st;
    const node = { id: 'm1', tag: 'div', name: 'Box', style: { 'mask-image': 'linear-gradient(to right, #000 40%, transparent 60%)' }, attrs: {} };
    state.scenes.set('S', { doc: { name: 'S', body: [node] }, path: null, saved: null, oldPath: null });
    state.open = { kind: 'scene', name: 'S' };
    const section = mk.maskSection(node, { videos: ['videos/clip.mp4'] });
    document.body.append(section);
    const clip = section.querySelector('.dz-mask-clip');
    clip.value = 'seq/f%04d.png';
    clip.dispatchEvent(new Event('change'));
    const after = { ...node.attrs };
    const texts = section.textContent;
    [...section.querySelectorAll('button')].find((b) => b.textContent === 'No mask').click();
    const cleared = { ...node.attrs };
    st.undo();
    return { after, texts, cleared, undone: state.scenes.get('S').doc.body[0].attrs };
  });
  assert.deepEqual(r.after, { 'data-mask': 'seq/f%04d.png', 'data-mask-play': 'in out' });
  assert.match(r.texts, /The clip replaces the soft wipe of Effects \(a mask of its own\)\./);
  assert.match(r.texts, /Not a video/);
  assert.deepEqual(r.cleared, {});
  assert.deepEqual(r.undone, { 'data-mask': 'seq/f%04d.png', 'data-mask-play': 'in out' });
});

test('effect cards: present ones shown, added and removed as undo steps, values written as style', async () => {
  const r = await page.evaluate(async () => {
    const fx = await import('/designer/js/effects.js');
    const { state } = st;
    const node = { id: 'e1', tag: 'div', name: 'Box', style: { filter: 'brightness(1.2) drop-shadow(0px 6px 12px red)', scale: '-1.5 1.5' }, attrs: {} };
    state.scenes.set('F', { doc: { name: 'F', body: [node] }, path: null, saved: null, oldPath: null });
    state.open = { kind: 'scene', name: 'F' };
    const section = fx.effectsSection(node, { edit: st.edit });
    document.body.append(section);
    const cards = () => [...section.querySelectorAll('.dz-effect')].map((c) => c.className.split('dz-effect-')[1]);
    const first = cards();
    const bright = section.querySelector('.dz-effect-colour input[data-value="Brightness"]');
    const brightness = bright.value;
    bright.value = '100';
    bright.dispatchEvent(new Event('input'));
    const atRest = node.style.filter;
    const pick = section.querySelector('.dz-effect-add');
    pick.value = 'wipe';
    pick.dispatchEvent(new Event('change'));
    const wiped = { ...node.style };
    section.querySelector('.dz-effect-mirror .dz-effect-remove').click();
    const unmirrored = node.style.scale;
    st.undo();
    return { first, brightness, atRest, wiped, unmirrored, undone: state.scenes.get('F').doc.body[0].style.scale, after: cards() };
  });
  assert.deepEqual(r.first, ['transform', 'mirror', 'colour', 'shadow']);
  assert.equal(r.brightness, '120');
  assert.equal(r.atRest, 'drop-shadow(0px 6px 12px red)');
  assert.equal(r.wiped['mask-position'], '-20% 0%');
  assert.equal(r.wiped['mask-image'], 'linear-gradient(to right, #000 40%, transparent 60%)');
  assert.equal(r.unmirrored, '1.5 1.5');
  assert.equal(r.undone, '-1.5 1.5');
});

test('the styled-text dialog: OK keeps data-bind, drops what safeHtml drops, in one undo step', async () => {
  const r = await page.evaluate(async () => {
    const rt = await import('/designer/js/richtext.js');
    const { state } = st;
    const node = { id: 't1', tag: 'div', name: 'Line', style: {}, attrs: {}, children: [{ id: 'x', text: 'Hello' }] };
    state.scenes.set('R', { doc: { name: 'R', body: [node] }, path: null, saved: null, oldPath: null });
    state.open = { kind: 'scene', name: 'R' };
    const done = rt.editStyledText(node, { edit: st.edit });
    const d = document.querySelector('dialog.dz-styled');
    const title = d.querySelector('h3').textContent;
    d.querySelector('.dz-styled-area').innerHTML = 'Hi <span data-bind="Name" onclick="x()">there</span> <a href=" jav&#x09;ascript:alert(1)">x</a><script>1</script>';
    d.querySelector('.dz-styled-ok').click();
    const changed = await done;
    const kids = JSON.parse(JSON.stringify(node.children));
    st.undo();
    return { title, changed, kids, undone: state.scenes.get('R').doc.body[0].children.map((c) => c.text), open: !!document.querySelector('dialog.dz-styled') };
  });
  assert.equal(r.title, 'Styled text - Line');
  assert.ok(r.changed);
  assert.equal(r.kids[0].text, 'Hi ');
  assert.deepEqual([r.kids[1].tag, r.kids[1].attrs], ['span', { 'data-bind': 'Name' }]);
  assert.deepEqual([r.kids[3].tag, r.kids[3].attrs], ['a', {}]);
  assert.equal(r.kids.length, 4);
  assert.deepEqual(r.undone, ['Hello']);
  assert.equal(r.open, false);
});
