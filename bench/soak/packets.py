#!/usr/bin/env python3
"""Packet soak of a running LumoraNative: one client program sends N packets
(the show's cycle: load and show the sample lower third, data, show, unload),
then unloads everything; the engine's memory is read before and after.

  packets.py --pid PID --lumora-port M --packets 20000 --out DIR

Prints one JSON line (and writes DIR/packets.json): the engine's RSS (every
process below LumoraNative) and the renderers' RSS before, at the end of the
packets, and after the unload has settled, with the growth in percent (the
goal is within 10 %).
"""
import argparse, json, os, socket, time

ap = argparse.ArgumentParser()
ap.add_argument("--pid", type=int, required=True)
ap.add_argument("--lumora-port", type=int, required=True)
ap.add_argument("--packets", type=int, default=20000)
ap.add_argument("--settle", type=float, default=180,
                help="at most this many seconds after the unload (and before the first packet) for the "
                     "engine's memory to level off; read every 5 s, done when three readings stay within 1 %%")
ap.add_argument("--pictures-every", type=int, default=200,
                help="packets between picture requests (on air and preview, as a client's monitor asks; "
                     "a multiple of 20); 0: none")
ap.add_argument("--out", required=True)
args = ap.parse_args()

NAMES = ["Anna Berger", "Jonas Keller", "Mira Sato", "Lukas Brandt", "Élodie Faure"]


def packet(name, **fields):
    return json.dumps({"$type": f"Tessel.Packets.{name}, Tessel.Packets", **fields}).encode() + b"\r\n"


def cycle_packet(i):
    step = i % 20
    if step == 0:
        return packet("LoadAndShowLayoutPacket", Filename="LowerThird.html", LayoutName="LowerThird",
                      ShouldBeOnlyLayout=True)
    if step == 15:
        return packet("UnloadLayoutPacket", LayoutName="LowerThird")
    if step == 10:
        return packet("ShowLayoutPacket", LayoutName="LowerThird")
    return packet("SetDataContextPropertyPacket", LayoutName="LowerThird",
                  DataContext=json.dumps({"Name": NAMES[i % len(NAMES)] + f" {i}", "Title": f"Take {i}"}))


def descendants(pid):
    children = {}
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            ppid = int(open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(p))
    todo, found = [pid], []
    while todo:
        for c in children.get(todo.pop(), []):
            found.append(c)
            todo.append(c)
    return found


def rss_kb(p):
    try:
        for line in open(f"/proc/{p}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def is_renderer(p):
    try:
        return b"--type=renderer" in open(f"/proc/{p}/cmdline", "rb").read()
    except OSError:
        return False


def engine():
    procs = descendants(args.pid)
    return {"program_mb": round(rss_kb(args.pid) / 1024, 1),
            "engine_mb": round(sum(rss_kb(p) for p in procs) / 1024, 1),
            "renderer_mb": round(sum(rss_kb(p) for p in procs if is_renderer(p)) / 1024, 1)}


class Client:
    def __init__(self):
        self.conn = socket.create_connection(("127.0.0.1", args.lumora_port), timeout=60)
        self.buf = b""
        self.request = 0

    def send(self, data):
        self.conn.sendall(data)

    # The page runs packets one after another: its answer to this request
    # comes once everything sent before it has run. With `pictures`, the
    # on-air and preview pictures are asked for first and waited for too.
    def drain(self, pictures=False):
        waiting = {"LoadedLayoutsPacket"}
        if pictures:
            self.request += 1
            self.send(packet("RequestOnAirPacket", FullResolution=False, RequestId=self.request))
            self.send(packet("RequestPreviewPacket", FullResolution=False))
            waiting |= {"OnAirPacket", "PreviewPacket"}
        self.send(packet("RequestLoadedLayoutsPacket"))
        last = None
        deadline = time.time() + 60
        while time.time() < deadline:
            while b"\r" in self.buf:
                line, self.buf = self.buf.split(b"\r", 1)
                line = line.strip()
                if not line:
                    continue
                answer = json.loads(line)
                kind = answer.get("$type", "").split(",")[0].rsplit(".", 1)[-1]
                if kind in waiting:
                    waiting.discard(kind)
                    if kind == "LoadedLayoutsPacket":
                        last = answer
                if not waiting:
                    return last
            chunk = self.conn.recv(1 << 20)
            if not chunk:
                raise OSError("the server closed the connection")
            self.buf += chunk
        raise TimeoutError(f"no {', '.join(sorted(waiting))} within 60 s")


# The engine collects the unloaded layouts' garbage lazily: wait until its
# memory stops moving (or the time is up), then read.
def settled():
    deadline = time.time() + args.settle
    last, steady = engine(), 0
    while time.time() < deadline and steady < 3:
        time.sleep(min(5, max(0, deadline - time.time())))
        now = engine()
        steady = steady + 1 if abs(now["renderer_mb"] - last["renderer_mb"]) <= 0.01 * max(1, last["renderer_mb"]) else 0
        last = now
    return last


client = Client()
# One cycle first, so that the reading before counts a page that has shown a layout once.
for i in range(20):
    client.send(cycle_packet(i))
client.send(packet("UnloadAllLayoutsPacket"))
client.drain()
before = settled()
start = time.time()
for i in range(args.packets):
    client.send(cycle_packet(i))
    if i % 20 == 19:
        client.drain(args.pictures_every > 0 and (i + 1) % args.pictures_every == 0)
end = engine()
client.send(packet("UnloadAllLayoutsPacket"))
left = client.drain()
settle_start = time.time()
after = settled()
result = {
    "packets": args.packets,
    "seconds": round(settle_start - start, 1),
    "settle_seconds": round(time.time() - settle_start, 1),
    "before": before, "end": end, "after": after,
    "layouts_left": len(left.get("Layouts") or []),
    "engine_growth_pct": round(100 * (after["engine_mb"] - before["engine_mb"]) / max(1, before["engine_mb"]), 1),
    "renderer_growth_pct": round(100 * (after["renderer_mb"] - before["renderer_mb"]) / max(1, before["renderer_mb"]), 1),
}
with open(os.path.join(args.out, "packets.json"), "w") as f:
    json.dump(result, f, indent=2)
print(json.dumps(result))
