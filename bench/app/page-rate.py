#!/usr/bin/env python3
"""New page pictures a second on air, in the real program.

Starts LumoraNative on a Lumora channel (1080p50 unless --format) whose start
layout is an animated page: a 240 px box moved by a CSS animation ("box"), or
a translucent lower third with a shadow and a running ticker ("ticker").
With --record it adds a recording output (Ut Video: lossless, so a repeated
page picture gives an identical frame) and counts, over the middle of the
clip, the frames that differ from the one before. Without it the channel's
own "browserFps" is the figure. Also reports the cores of the program and
its engine processes.

Several programs (a base binary and a new one) are run alternately, so the
figures compare under the same machine load:

  python3 bench/app/page-rate.py build/app/LumoraNative [other/LumoraNative ...]
      [--record] [--format 720p50] [--page ticker] [--rounds 3] [--seconds 10]
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request

PAGES = {
    'box': """<html><body style="margin:0;background:transparent">
<div style="position:absolute;top:37vh;width:240px;height:240px;background:#2a6;animation:m 2s linear infinite alternate"></div>
<style>@keyframes m{from{left:0}to{left:calc(100vw - 240px)}}</style></body></html>""",
    'ticker': """<html><head><style>
html,body{margin:0;background:transparent;overflow:hidden;font-family:sans-serif}
#bar{position:absolute;left:5%;right:5%;bottom:8%;height:18%;border-radius:12px;
 background:linear-gradient(90deg,rgba(10,40,120,.92),rgba(20,90,200,.75));box-shadow:0 6px 24px rgba(0,0,0,.5)}
#name{position:absolute;left:3%;top:12%;font-size:5vh;font-weight:bold;color:#fff}
#ticker{position:absolute;left:0;bottom:2%;white-space:nowrap;font-size:2.4vh;color:#ffd}
</style></head><body><div id=bar><div id=name>Jane Example</div>
<div id=ticker>Markets up 2% &middot; Weather: sunny spells, 21&deg;C &middot; Next: the evening news at eight</div></div>
<script>var t=document.getElementById('ticker');
function step(ts){t.style.transform='translateX('+(window.innerWidth-(ts*0.2)%(window.innerWidth*2))+'px)';requestAnimationFrame(step);}
requestAnimationFrame(step);</script></body></html>""",
}


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def tree_cpu_seconds(root_pid):
    """CPU seconds of a process and everything below it (engines, zygotes)."""
    parent, ticks = {}, {}
    for name in os.listdir('/proc'):
        if not name.isdigit():
            continue
        try:
            fields = open(f'/proc/{name}/stat').read().rsplit(')', 1)[1].split()
        except OSError:
            continue
        parent[int(name)] = int(fields[1])
        ticks[int(name)] = int(fields[11]) + int(fields[12])
    total = 0
    for pid, t in ticks.items():
        up = pid
        for _ in range(10):
            if up == root_pid:
                total += t
                break
            up = parent.get(up, 0)
            if up <= 1:
                break
    return total / os.sysconf('SC_CLK_TCK')


def distinct_rate(clip, fps):
    """New pictures a second over the middle three fifths of a clip."""
    out = subprocess.run(['ffmpeg', '-v', 'error', '-i', clip, '-map', '0:v', '-f', 'framemd5', '-'],
                         capture_output=True, text=True, check=True).stdout
    hashes = [line.rsplit(',', 1)[-1].strip() for line in out.splitlines() if not line.startswith('#')]
    middle = hashes[len(hashes) // 5:len(hashes) * 4 // 5]
    repeats = sum(1 for a, b in zip(middle, middle[1:]) if a == b)
    return (1 - repeats / max(len(middle) - 1, 1)) * fps, repeats, len(middle)


def run(binary, args, page_dir):
    home = tempfile.mkdtemp(prefix='qn-page-rate-')
    try:
        data = os.path.join(home, 'data', 'Varnel', 'LumoraNative')
        os.makedirs(data)
        runtime = os.path.join(home, 'run')
        os.makedirs(runtime, mode=0o700)
        clips = os.path.join(home, 'clips')
        os.makedirs(clips)
        channel = {'format': args.format, 'source': 'lumora', 'autoStart': True,
                   'lumora': {'bindAddress': '127.0.0.1', 'port': free_port(), 'folder': page_dir,
                              'preview': False, 'startLayouts': [args.page + '.html']},
                   'outputs': []}
        if args.record:
            channel['outputs'].append({'id': 'rec', 'type': 'record', 'folder': clips, 'codec': 'utvideo',
                                       'name': 'clip'})
        with open(os.path.join(data, 'config.json'), 'w') as f:
            json.dump({'channel': channel}, f)
        port = free_port()
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(home, 'data'), XDG_RUNTIME_DIR=runtime,
                   QT_QPA_PLATFORM='offscreen')
        with open(os.path.join(home, 'program.log'), 'w') as log:
            program = subprocess.Popen([binary, f'--port={port}', '--bind=127.0.0.1', '--hidden', '--no-gpu'],
                                       env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        base = f'http://127.0.0.1:{port}'

        def get(path):
            return json.loads(urllib.request.urlopen(base + path, timeout=5).read())

        def post(path, body):
            request = urllib.request.Request(base + path, data=json.dumps(body).encode(), method='POST',
                                             headers={'Content-Type': 'application/json'})
            urllib.request.urlopen(request, timeout=5)

        try:
            for _ in range(150):
                try:
                    get('/api/status')
                    break
                except OSError:
                    time.sleep(0.2)
            if args.record:
                post('/api/channels/main/outputs/rec/record', {'on': True})
            time.sleep(5)  # the engine starts, the layout shows
            cpu0, t0 = tree_cpu_seconds(program.pid), time.monotonic()
            page_fps, fps = [], 50
            for _ in range(args.seconds):
                time.sleep(1)
                status = get('/api/channels/main')['status']
                page_fps.append(status['stats'].get('browserFps', 0))
                fps = status['format'].get('fps', 50)
            cores = (tree_cpu_seconds(program.pid) - cpu0) / (time.monotonic() - t0)
        finally:
            os.killpg(program.pid, 15)
            try:
                program.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(program.pid, 9)
        result = {'cores': cores, 'page_fps': sum(page_fps) / max(len(page_fps), 1)}
        if args.record:
            names = sorted(os.listdir(clips))
            if names:
                result['new'], result['repeats'], result['frames'] = distinct_rate(os.path.join(clips, names[-1]), fps)
        return result
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('programs', nargs='+')
    ap.add_argument('--format', default='1080p50')
    ap.add_argument('--page', default='box', choices=sorted(PAGES))
    ap.add_argument('--record', action='store_true')
    ap.add_argument('--rounds', type=int, default=3)
    ap.add_argument('--seconds', type=int, default=10)
    args = ap.parse_args()
    page_dir = tempfile.mkdtemp(prefix='qn-page-rate-layouts-')
    try:
        with open(os.path.join(page_dir, args.page + '.html'), 'w') as f:
            f.write(PAGES[args.page])
        for r in range(args.rounds):
            for binary in args.programs:
                res = run(binary, args, page_dir)
                line = f'round {r + 1} {binary}: {args.format} {args.page}, cores {res["cores"]:.2f}, ' \
                       f'channel browserFps {res["page_fps"]:.1f}'
                if 'new' in res:
                    line += f', recording: {res["new"]:.1f} new pictures/s ({res["repeats"]} of {res["frames"]} repeat)'
                print(line, flush=True)
    finally:
        shutil.rmtree(page_dir, ignore_errors=True)


if __name__ == '__main__':
    main()
