// CG UPDATE round trips through the channel's page of the real program.
// Usage: node bench/app/amcp-update.mjs <LumoraNative> [rounds]
// (needs web/tests/node_modules: scripts/install-node-deps.sh)
import net from 'node:net';
import { startProgram } from '../../web/tests/fixtures/ograf-program.mjs';

process.env.QN_LUMORANATIVE = process.argv[2] || process.env.QN_LUMORANATIVE;
const rounds = Number(process.argv[3] || 200);
const port = await new Promise((resolve) => {
  const s = net.createServer();
  s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});
const program = await startProgram({ amcp: { enabled: true, bindAddress: '127.0.0.1', port } });
try {
  const socket = net.createConnection({ host: '127.0.0.1', port });
  await new Promise((r) => socket.once('connect', r));
  let buffer = '';
  let wake = null;
  socket.setEncoding('latin1');
  socket.on('data', (d) => { buffer += d; wake?.(); });
  const ask = async (line) => {
    buffer = '';
    socket.write(line + '\r\n');
    while (!buffer.includes('\r\n')) await new Promise((r) => { wake = r; });
    return buffer;
  };
  if (!(await ask('CG 1-10 ADD 1 lower/lower 1')).startsWith('202')) throw new Error('ADD failed');
  const times = [];
  for (let i = 0; i < rounds; ++i) {
    const start = performance.now();
    const answer = await ask(`CG 1-10 UPDATE 1 "{\\"color\\":\\"rgb(${i % 256},0,0)\\"}"`);
    if (!answer.startsWith('202')) throw new Error(answer);
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  console.log(`CG UPDATE through the page (${rounds} rounds): p50 ${times[rounds >> 1].toFixed(2)} ms, ` +
    `p99 ${times[Math.floor(rounds * 0.99)].toFixed(2)} ms`);
  socket.destroy();
} finally {
  await program.stop();
}
