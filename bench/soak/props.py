#!/usr/bin/env python3
"""Property flood of a running LumoraNative: one client sends ROUNDS x N
SetPropertyPacket to one layout as fast as the socket takes them, waits until
the page ran them, then unloads everything; the renderers' memory is read at
the start, after each round and after the unload has settled.

  props.py --pid PID --lumora-port M [--rounds 4] [--packets 20000] --out DIR

Prints one JSON line (and writes DIR/props.json). The goal: after the unload
the renderers are within 50 MB of the start.
"""
import argparse, json, os, socket, time

ap = argparse.ArgumentParser()
ap.add_argument("--pid", type=int, required=True)
ap.add_argument("--lumora-port", type=int, required=True)
ap.add_argument("--rounds", type=int, default=4)
ap.add_argument("--packets", type=int, default=20000, help="packets per round")
ap.add_argument("--layout", default="LowerThird")
ap.add_argument("--settle", type=float, default=120,
                help="at most this many seconds for the renderers' memory to level off "
                     "(read every 5 s, done when three readings stay within 1 %%)")
ap.add_argument("--goal-mb", type=float, default=50)
ap.add_argument("--out", required=True)
args = ap.parse_args()


def packet(name, **fields):
    return json.dumps({"$type": f"Tessel.Packets.{name}, Tessel.Packets", **fields}).encode() + b"\r\n"


# What a client's operator does all day, and what a careless or hostile one
# does: an element that is there (new values every time), one that is not (a
# warning each), a wildcard, and a new element name in every packet.
def flood_packet(i):
    kind = i % 5
    value = f"value {i} " + "x" * (i % 50)
    if kind == 0:
        return packet("SetPropertyPacket", LayoutName=args.layout, ElementName="bar", PropertyName="Opacity",
                      Value=str(0.5 + (i % 50) / 100))
    if kind == 1:
        return packet("SetPropertyPacket", LayoutName=args.layout, ElementName=f"Missing{i % 7}",
                      PropertyName="Text", Value=value)
    if kind == 2:
        return packet("SetPropertyPacket", LayoutName=args.layout, ElementName="bar", PropertyName="Tag",
                      Value=value)
    if kind == 3:
        return packet("SetPropertyPacket", LayoutName=args.layout, ElementName="bar*", PropertyName="Background",
                      Value=f"#FF{i % 256:02X}{(i // 256) % 256:02X}40")
    return packet("SetPropertyPacket", LayoutName=args.layout, ElementName=f"Fuzz{i}", PropertyName=f"P{i % 13}",
                  Value=value)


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


def memory():
    procs = descendants(args.pid)
    renderers = [p for p in procs if is_renderer(p)]
    return {"program_mb": round(rss_kb(args.pid) / 1024, 1),
            "engine_mb": round(sum(rss_kb(p) for p in procs) / 1024, 1),
            "renderer_mb": round(sum(rss_kb(p) for p in renderers) / 1024, 1),
            "largest_renderer_mb": round(max([rss_kb(p) for p in renderers] or [0]) / 1024, 1)}


class Client:
    def __init__(self):
        self.conn = socket.create_connection(("127.0.0.1", args.lumora_port), timeout=120)
        self.buf = b""

    def send(self, data):
        self.conn.sendall(data)

    # The page runs packets one after another: its answer to this request
    # comes once everything sent before it has run.
    def drain(self, timeout=600):
        self.send(packet("RequestLoadedLayoutsPacket"))
        deadline = time.time() + timeout
        while time.time() < deadline:
            while b"\r" in self.buf:
                line, self.buf = self.buf.split(b"\r", 1)
                line = line.strip()
                if not line:
                    continue
                answer = json.loads(line)
                if answer.get("$type", "").split(",")[0].endswith(".LoadedLayoutsPacket"):
                    return answer
            chunk = self.conn.recv(1 << 20)
            if not chunk:
                raise OSError("the server closed the connection")
            self.buf += chunk
        raise TimeoutError(f"no LoadedLayoutsPacket within {timeout} s")


def settled():
    deadline = time.time() + args.settle
    last, steady = memory(), 0
    while time.time() < deadline and steady < 3:
        time.sleep(min(5, max(0, deadline - time.time())))
        now = memory()
        steady = steady + 1 if abs(now["renderer_mb"] - last["renderer_mb"]) <= 0.01 * max(1, last["renderer_mb"]) else 0
        last = now
    return last


client = Client()
client.send(packet("LoadAndShowLayoutPacket", Filename=f"{args.layout}.html", LayoutName=args.layout,
                   ShouldBeOnlyLayout=True))
client.drain()
start = settled()
rounds = []
began = time.time()
for r in range(args.rounds):
    t = time.time()
    lines = b"".join(flood_packet(r * args.packets + i) for i in range(args.packets))
    client.send(lines)
    client.drain()
    rounds.append({**memory(), "seconds": round(time.time() - t, 1)})
client.send(packet("UnloadAllLayoutsPacket"))
left = client.drain()
after = settled()
result = {
    "rounds": args.rounds, "packets": args.packets, "seconds": round(time.time() - began, 1),
    "start": start, "flood": rounds, "after_unload": after,
    "layouts_left": len(left.get("Layouts") or []),
    "renderer_growth_mb": round(after["renderer_mb"] - start["renderer_mb"], 1),
    "goal_mb": args.goal_mb,
}
result["within_goal"] = result["renderer_growth_mb"] <= args.goal_mb
with open(os.path.join(args.out, "props.json"), "w") as f:
    json.dump(result, f, indent=2)
print(json.dumps(result))
