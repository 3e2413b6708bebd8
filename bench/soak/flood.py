#!/usr/bin/env python3
"""Packet flood of a running LumoraNative: 100 client programs (spread over
127.0.0.2 ... 127.0.0.11) send 20,000 fuzzed lines as fast as the server
takes them and read nothing, while one more client on 127.0.0.1 shows and
unloads the sample lower third, round after round. Each round's time is from
the LoadAndShowLayoutPacket to its layout's state packet saying it is on air
(Showing or Shown). The engine's memory is read before, through and after.

  flood.py --pid PID --lumora-port M [--connections 100] [--lines 20000] [--pad BYTES] --out DIR

Prints one JSON line (and writes DIR/flood.json). Goal: every round on air
within 1 s during the flood.
"""
import argparse, collections, json, os, random, socket, threading, time

ap = argparse.ArgumentParser()
ap.add_argument("--pid", type=int, required=True)
ap.add_argument("--lumora-port", type=int, required=True)
ap.add_argument("--connections", type=int, default=100)
ap.add_argument("--addresses", type=int, default=10, help="flood connections spread over this many addresses")
ap.add_argument("--lines", type=int, default=20000)
ap.add_argument("--rounds", type=int, default=10, help="show and unload rounds during the flood")
ap.add_argument("--round-timeout", type=float, default=60)
ap.add_argument("--seed", type=int, default=7)
ap.add_argument("--pad", type=int, default=0, help="bytes of filler text in every fuzzed packet")
ap.add_argument("--out", required=True)
args = ap.parse_args()


def packet(name, **fields):
    return json.dumps({"$type": f"Tessel.Packets.{name}, Tessel.Packets", **fields})


# ------------------------------------------------------------------ fuzzed lines

TYPES = ["SetPropertyPacket", "CallMethodPacket", "LoadLayoutPacket", "ShowLayoutPacket",
         "SetDataContextPropertyPacket", "SetGlobalPropertyPacket", "RequestLoadedLayoutsPacket",
         "PlayStoryboardPacket", "NoSuchPacket"]


def word(r, n=8):
    return "".join(r.choice("abcdefghijklmnopqrstuvwxyzÄé_ 0123456789") for _ in range(r.randint(1, n)))


def value(r, depth=0):
    k = r.randint(0, 6 if depth < 2 else 3)
    if k == 0: return None
    if k == 1: return r.randint(-10**9, 10**9)
    if k == 2: return r.random() * 1e6
    if k == 3: return word(r, 40)
    if k == 4: return [value(r, depth + 1) for _ in range(r.randint(0, 4))]
    if k == 5: return {word(r): value(r, depth + 1) for _ in range(r.randint(0, 4))}
    return {"$type": "List", "$values": [value(r, depth + 1) for _ in range(r.randint(0, 3))]}


# Never a packet that unloads or shows what the measuring client uses: a
# layout name is always set and never the sample's.
def fuzzed_packet(r, depth=0):
    kind = r.choice(TYPES)
    fields = {"LayoutName": "F" + word(r), "ElementName": word(r), "PropertyName": word(r),
              "Value": value(r), "MethodName": word(r), "Values": value(r), "StoryboardName": word(r)}
    if kind == "LoadLayoutPacket":
        fields["Filename"] = "missing/" + word(r) + ".html"
    if kind == "SetDataContextPropertyPacket":
        fields["DataContext"] = json.dumps(value(r))
    chosen = {k: v for k, v in fields.items() if k == "LayoutName" or r.random() < 0.6}
    if args.pad and depth == 0:
        chosen["Pad"] = "p" * args.pad
    if depth == 0 and r.random() < 0.1:
        return packet("BatchPacket", LayoutName="F" + word(r),
                      Packets=[json.loads(fuzzed_packet(r, 1)) for _ in range(r.randint(1, 10))])
    return packet(kind, **chosen)


def fuzzed_line(r):
    k = r.random()
    if k < 0.25:  # broken JSON that still has a brace
        text = fuzzed_packet(r)
        return text[: r.randint(1, max(1, len(text) - 1))]
    if k < 0.3:
        return "{" + "".join(chr(r.randint(32, 126)) for _ in range(r.randint(0, 200)))
    return fuzzed_packet(r)


# ------------------------------------------------------------------ memory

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


def memory():
    procs = descendants(args.pid)
    return {"program_mb": round(rss_kb(args.pid) / 1024, 1),
            "engine_mb": round(sum(rss_kb(p) for p in procs) / 1024, 1)}


# ------------------------------------------------------------------ clients

class Client:
    """The measuring client program: reads everything the server sends."""

    def __init__(self):
        self.conn = socket.create_connection(("127.0.0.1", args.lumora_port), timeout=5,
                                             source_address=("127.0.0.1", 0))
        self.buf = b""
        self.lines = collections.deque()
        self.markers = set()

    def send(self, text):
        self.conn.sendall(text.encode() + b"\r\n")

    # The first packet that `accept` takes, or None after `timeout` seconds.
    def wait(self, accept, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            while self.lines:
                line = self.lines.popleft().strip()
                if not line:
                    continue
                try:
                    p = json.loads(line)
                except ValueError:
                    continue
                text = p.get("Message") or ""
                if "layout Fmarker" in text:
                    self.markers.add(text)
                if accept(p):
                    return p
            try:
                chunk = self.conn.recv(1 << 20)
            except socket.timeout:
                continue
            if not chunk:
                raise OSError("the server closed the measuring client")
            parts = (self.buf + chunk).split(b"\r")
            self.buf = parts.pop()
            self.lines.extend(parts)
        return None


def short(p):
    return p.get("$type", "").split(",")[0].rsplit(".", 1)[-1]


def state_of(name, states):
    return lambda p: short(p) == "LayoutStateChangedPacket" and p.get("LayoutName") == name and p.get("State") in states


def show_round(client):
    start = time.monotonic()
    client.send(packet("LoadAndShowLayoutPacket", Filename="LowerThird.html", LayoutName="LowerThird",
                       ShouldBeOnlyLayout=False))
    shown = client.wait(state_of("LowerThird", ("Showing", "Shown")), args.round_timeout)
    on_air = time.monotonic() - start if shown else None
    client.send(packet("UnloadLayoutPacket", LayoutName="LowerThird"))
    client.wait(state_of("LowerThird", ("Unloaded",)), args.round_timeout)
    return on_air


def flood(lines_by_connection, stats):
    socks = []
    for i, data in enumerate(lines_by_connection):
        source = f"127.0.0.{2 + i % args.addresses}"
        try:
            s = socket.create_connection(("127.0.0.1", args.lumora_port), timeout=5, source_address=(source, 0))
        except OSError:
            stats["refused"] += 1
            continue
        s.setblocking(False)
        socks.append([s, data, 0])
    stats["connected"] = len(socks)
    stats["started"] = time.monotonic()
    while socks and not stats["stop"]:
        progress = False
        for entry in list(socks):
            s, data, sent = entry
            try:
                n = s.send(data[sent:sent + (1 << 16)])
            except BlockingIOError:
                continue
            except OSError:
                stats["dropped"] += 1
                socks.remove(entry)
                s.close()
                continue
            entry[2] += n
            progress = True
            if entry[2] >= len(data):
                stats["done"] += 1
                socks.remove(entry)
                stats["kept"].append(s)  # open and unread, as an attacker keeps it
        if not progress:
            time.sleep(0.005)
    stats["sent_seconds"] = round(time.monotonic() - stats["started"], 2)


# Each connection's last line makes the layout page warn every client that
# a layout of that connection's own name is not loaded: once the measuring
# client has read all of them, the flood has been run.
def marker(i):
    return packet("SetPropertyPacket", LayoutName=f"Fmarker{i}", ElementName="x", PropertyName="Text", Value="x")


r = random.Random(args.seed)
per = args.lines // args.connections
lines_by_connection = [("".join(fuzzed_line(r) + "\r\n" for _ in range(per - 1)) + marker(i) + "\r\n").encode()
                       for i in range(args.connections)]

client = Client()
# Warm: the lower third shown and gone once, so the rounds start alike.
client.send(packet("UnloadAllLayoutsPacket"))
show_round(client)
time.sleep(2)
before = memory()

stats = {"refused": 0, "connected": 0, "dropped": 0, "done": 0, "kept": [], "stop": False}
peak = dict(before)
sampling = True


def sample():
    while sampling:
        m = memory()
        for k in m:
            peak[k] = max(peak[k], m[k])
        time.sleep(0.25)


sampler = threading.Thread(target=sample, daemon=True)
sampler.start()
sender = threading.Thread(target=flood, args=(lines_by_connection, stats), daemon=True)
sender.start()
while "started" not in stats:
    time.sleep(0.01)
time.sleep(0.5)  # the flood is under way
times = [show_round(client) for _ in range(args.rounds)]
during = memory()
rounds_done = time.monotonic() - stats["started"]


if len(client.markers) < stats["connected"]:
    client.wait(lambda p: len(client.markers) >= stats["connected"], 120)
flood_run = time.monotonic() - stats["started"] if len(client.markers) >= stats["connected"] else None
stats["stop"] = True
sender.join()
time.sleep(2)
after = memory()
sampling = False
sampler.join()
for s in stats["kept"]:
    s.close()

ok = [t for t in times if t is not None]
result = {
    "connections": args.connections, "lines": per * args.connections, "pad": args.pad,
    "flood": {k: stats[k] for k in ("connected", "refused", "done", "dropped", "sent_seconds") if k in stats},
    "rounds": len(times), "on_air_missed": len(times) - len(ok),
    "on_air_ms": [round(t * 1000) for t in times if t is not None],
    "on_air_p50_ms": round(sorted(ok)[len(ok) // 2] * 1000) if ok else None,
    "on_air_max_ms": round(max(ok) * 1000) if ok else None,
    "rounds_done_s": round(rounds_done, 1),
    "flood_run_s": round(flood_run, 1) if flood_run else None,
    "flood_connections_run_to_the_end": len(client.markers),
    "memory_before": before, "memory_peak": peak, "memory_after_rounds": during, "memory_after_flood": after,
}
with open(os.path.join(args.out, "flood.json"), "w") as f:
    json.dump(result, f, indent=2)
print(json.dumps(result))
