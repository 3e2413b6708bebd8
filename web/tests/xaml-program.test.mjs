// A XAML layout on the running program, driven by a client program over
// loopback TCP: brush colours that StoryboardIn and AnimateStoryboardPacket
// animate reach the program picture, for a brush written as a colour and for
// a brush element.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { launchBrowser } from './harness.mjs';
import { startProgram, waitFor } from './fixtures/ui/program.mjs';

const NS = 'xmlns="http://schemas.microsoft.com/winfx/2006/xaml/presentation" xmlns:x="http://schemas.microsoft.com/winfx/2006/xaml"';
const colours = (to, seconds) => ['Attr', 'Elem'].map((n) =>
  `<ColorAnimation Storyboard.TargetName="${n}" Storyboard.TargetProperty="(Border.Background).(SolidColorBrush.Color)" To="${to}" Duration="0:0:${seconds}"/>`).join('');
// Left half a brush written as a colour, right half a brush element, both red until animated.
const LAYOUT = `<Canvas ${NS} Width="1920" Height="1080">
  <Canvas.Resources>
    <Storyboard x:Key="StoryboardIn">${colours('#FF00FF00', 0.5)}</Storyboard>
    <Storyboard x:Key="Blue">${colours('#FF0000FF', 0.3)}</Storyboard>
  </Canvas.Resources>
  <Border x:Name="Attr" Width="960" Height="1080" Background="#FFFF0000"/>
  <Border x:Name="Elem" Canvas.Left="960" Width="960" Height="1080">
    <Border.Background><SolidColorBrush Color="#FFFF0000"/></Border.Background>
  </Border>
</Canvas>`;

let program, browser, pixels;
before(async () => {
  program = await startProgram({
    display: false, channel: { format: '720p50' }, files: { 'Colours.xaml': LAYOUT },
    lumora: { startLayouts: [], autoReload: false, preview: false },
  });
  browser = await launchBrowser();
  pixels = await browser.newPage();
});
after(async () => {
  await browser?.close();
  await program?.stop();
  program?.cleanup();
});

// A client program: CR LF after each packet, CR after each answer.
async function connect(port) {
  const socket = await waitFor(() => new Promise((resolve) => {
    const s = net.createConnection({ host: '127.0.0.1', port }, () => resolve(s));
    s.once('error', () => resolve(null));
  }), 'the client-program server');
  const answers = [];
  let buffer = '';
  socket.setEncoding('utf8');
  socket.on('data', (d) => {
    buffer += d;
    let i;
    while ((i = buffer.indexOf('\r')) >= 0) {
      const line = buffer.slice(0, i).trim();
      buffer = buffer.slice(i + 1);
      if (line) answers.push(JSON.parse(line));
    }
  });
  const send = (name, members) => socket.write(JSON.stringify({ $type: `Tessel.Packets.${name}, Tessel.Packets`, ...members }) + '\r\n');
  return { answers, send, close: () => socket.destroy() };
}

// The colours of the left and right halves of the program picture.
async function halves() {
  const r = await fetch(program.base + '/api/channels/main/preview.jpg?width=64&bg=black');
  if (!r.ok) return null;
  const b64 = Buffer.from(await r.arrayBuffer()).toString('base64');
  return pixels.evaluate(async (data) => {
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
    const g = new OffscreenCanvas(bitmap.width, bitmap.height).getContext('2d');
    g.drawImage(bitmap, 0, 0);
    const at = (x) => Array.from(g.getImageData(x, bitmap.height >> 1, 1, 1).data.slice(0, 3));
    return [at(bitmap.width >> 2), at((bitmap.width * 3) >> 2)];
  }, b64);
}
const near = (rgb, want) => rgb.every((v, i) => Math.abs(v - want[i]) < 40);
async function bothShow(want, what) {
  let last;
  try {
    await waitFor(async () => { last = await halves(); return last && last.every((rgb) => near(rgb, want)); }, what, 15000);
  } catch (e) {
    throw new Error(`${e.message}: the halves show ${JSON.stringify(last)}`);
  }
}

test('StoryboardIn and AnimateStoryboardPacket colour both boxes on air', async () => {
  const client = await connect(program.lumoraPort);
  try {
    client.send('LoadAndShowLayoutPacket', { Filename: 'Colours.xaml', LayoutName: 'C', ShouldBeOnlyLayout: true });
    await waitFor(() => client.answers.some((a) => /LayoutStateChangedPacket/.test(a.$type) && a.LayoutName === 'C' && a.State === 'Shown'),
      'the layout shown', 30000);
    await bothShow([0, 255, 0], 'the In colour on air');
    client.send('AnimateStoryboardPacket', { LayoutName: 'C', StoryboardName: 'Blue' });
    await bothShow([0, 0, 255], 'the named storyboard\'s colour on air');
  } finally {
    client.close();
  }
});
