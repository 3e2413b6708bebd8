#!/usr/bin/env python3
"""On-air soak of a running LumoraNative: drives the sample layout like a show
and samples process and channel figures.

Run against a private instance (see run_soak.sh next to this file):
  soak.py --pid PID --api-port N --lumora-port M --minutes 15 --out DIR
Writes DIR/samples.jsonl (one line per 30 s) and DIR/driver.log.
"""
import argparse, base64, json, os, socket, threading, time, urllib.request

ap = argparse.ArgumentParser()
ap.add_argument("--pid", type=int, required=True)
ap.add_argument("--api-port", type=int, required=True)
ap.add_argument("--lumora-port", type=int, required=True)
ap.add_argument("--minutes", type=float, default=15)
ap.add_argument("--out", required=True)
ap.add_argument("--channel", default="main")
ap.add_argument("--record-output", default="rec1")
ap.add_argument("--record-every", type=float, default=60, help="seconds between record on/off")
ap.add_argument("--sample-every", type=float, default=30)
args = ap.parse_args()
base = f"http://127.0.0.1:{args.api_port}"
end = time.time() + args.minutes * 60
stop = threading.Event()
log_lock = threading.Lock()
counters = {k: 0 for k in ("packets", "onair", "preview", "onair_null", "preview_null",
                           "states", "status_ok", "status_err", "jpg_ok", "jpg_err",
                           "sse_events", "sse_reconnects", "rec_ok", "rec_err", "client_reconnects",
                           "serverlog")}
max_latency = {"status": 0.0, "jpg": 0.0, "onair": 0.0}


def log(msg):
    with log_lock, open(os.path.join(args.out, "driver.log"), "a") as f:
        f.write(f"{time.strftime('%H:%M:%S')} {msg}\n")


def http(method, path, body=None, timeout=10):
    req = urllib.request.Request(base + path, method=method,
                                 data=None if body is None else json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return r.status, r.read()


def packet(name, **fields):
    return json.dumps({"$type": f"Tessel.Packets.{name}, Tessel.Packets", **fields}).encode() + b"\r\n"


def client():
    names = ["Anna Berger", "Jonas Keller", "Mira Sato", "Lukas Brandt", "Élodie Faure"]
    pending = {}
    while not stop.is_set():
        try:
            conn = socket.create_connection(("127.0.0.1", args.lumora_port), timeout=5)
        except OSError:
            time.sleep(0.5); continue
        conn.settimeout(0.1)
        buf = b""; i = 0; last_pic = 0.0; req = 0
        try:
            while not stop.is_set():
                step = i % 20
                if step == 0:
                    conn.sendall(packet("LoadAndShowLayoutPacket", Filename="LowerThird.html",
                                        LayoutName="LowerThird", ShouldBeOnlyLayout=True))
                elif step == 15:
                    conn.sendall(packet("UnloadLayoutPacket", LayoutName="LowerThird"))
                elif step == 10:
                    conn.sendall(packet("ShowLayoutPacket", LayoutName="LowerThird"))
                else:
                    # The sample binds its texts to the data context (data-bind).
                    conn.sendall(packet("SetDataContextPropertyPacket", LayoutName="LowerThird",
                                        DataContext=json.dumps({"Name": names[i % len(names)] + f" {i}",
                                                                "Title": f"Take {i}"})))
                counters["packets"] += 1
                i += 1
                now = time.time()
                if now - last_pic >= 1.0:
                    last_pic = now; req += 1
                    pending[req] = now
                    conn.sendall(packet("RequestOnAirPacket", FullResolution=False, RequestId=req))
                    conn.sendall(packet("RequestPreviewPacket", FullResolution=False))
                t_end = time.time() + 0.3
                while time.time() < t_end:
                    try:
                        chunk = conn.recv(1 << 22)
                    except socket.timeout:
                        continue
                    if not chunk:
                        raise OSError("closed")
                    buf += chunk
                    while b"\r" in buf:
                        line, buf = buf.split(b"\r", 1)
                        line = line.strip()
                        if not line:
                            continue
                        a = json.loads(line)
                        t = a.get("$type", "")
                        if "OnAirPacket" in t:
                            counters["onair"] += 1
                            if a.get("Screenshot") is None: counters["onair_null"] += 1
                            sent = pending.pop(a.get("RequestId"), None)
                            if sent: max_latency["onair"] = max(max_latency["onair"], time.time() - sent)
                        elif "PreviewPacket" in t:
                            counters["preview"] += 1
                            if a.get("Screenshot") is None: counters["preview_null"] += 1
                        elif "LayoutStateChanged" in t:
                            counters["states"] += 1
                        elif "ServerLogPacket" in t:
                            counters["serverlog"] += 1
                            log(f"ServerLog {a.get('LogType')}: {a.get('Message')}")
        except (OSError, ValueError) as e:
            log(f"client: {e!r}; reconnecting")
            counters["client_reconnects"] += 1
            conn.close(); time.sleep(0.5)


def sse():
    while not stop.is_set():
        try:
            with urllib.request.urlopen(base + "/api/events", timeout=30) as r:
                for raw in r:
                    if stop.is_set(): return
                    if raw.startswith(b"data:") or raw.startswith(b"event:"):
                        counters["sse_events"] += 1
        except Exception as e:
            if stop.is_set(): return
            counters["sse_reconnects"] += 1
            log(f"sse: {e!r}")
            time.sleep(1)


def poller():
    while not stop.is_set():
        t0 = time.time()
        try:
            http("GET", "/api/status"); counters["status_ok"] += 1
            max_latency["status"] = max(max_latency["status"], time.time() - t0)
        except Exception as e:
            counters["status_err"] += 1; log(f"status: {e!r}")
        t1 = time.time()
        try:
            http("GET", f"/api/channels/{args.channel}/preview.jpg"); counters["jpg_ok"] += 1
            max_latency["jpg"] = max(max_latency["jpg"], time.time() - t1)
        except Exception as e:
            counters["jpg_err"] += 1; log(f"preview.jpg: {e!r}")
        stop.wait(max(0, 1 - (time.time() - t0)))


def recorder():
    on = False
    while not stop.wait(args.record_every):
        on = not on
        try:
            http("POST", f"/api/channels/{args.channel}/outputs/{args.record_output}/record", {"on": on})
            counters["rec_ok"] += 1; log(f"record {on}")
        except Exception as e:
            counters["rec_err"] += 1; log(f"record {on}: {e!r} {getattr(e, 'read', lambda: b'')()!r}")
    if on:
        try: http("POST", f"/api/channels/{args.channel}/outputs/{args.record_output}/record", {"on": False})
        except Exception: pass


def proc_figures(pid):
    def rss(p):
        try:
            for l in open(f"/proc/{p}/status"):
                if l.startswith("VmRSS:"): return int(l.split()[1])
        except OSError: pass
        return 0
    threads = len(os.listdir(f"/proc/{pid}/task"))
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    # Chromium: every descendant process.
    children = {}
    for p in os.listdir("/proc"):
        if not p.isdigit(): continue
        try:
            ppid = int(open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError): continue
        children.setdefault(ppid, []).append(int(p))
    todo, desc = [pid], []
    while todo:
        for c in children.get(todo.pop(), []):
            desc.append(c); todo.append(c)
    return {"rss_kb": rss(pid), "threads": threads, "fds": fds,
            "chromium_procs": len(desc), "chromium_rss_kb": sum(rss(c) for c in desc)}


def sample():
    s = {"t": time.strftime("%H:%M:%S"), **proc_figures(args.pid), **counters,
         **{f"maxlat_{k}": round(v, 3) for k, v in max_latency.items()}}
    for k in max_latency: max_latency[k] = 0.0
    try:
        _, body = http("GET", "/api/status")
        s["status"] = json.loads(body)
    except Exception as e:
        s["status_error"] = repr(e)
    with open(os.path.join(args.out, "samples.jsonl"), "a") as f:
        f.write(json.dumps(s) + "\n")


threads = [threading.Thread(target=f, daemon=True) for f in (client, sse, poller, recorder)]
for t in threads: t.start()
sample()
while time.time() < end:
    if not os.path.exists(f"/proc/{args.pid}"):
        log("LumoraNative is gone"); break
    time.sleep(min(args.sample_every, max(0, end - time.time())))
    if os.path.exists(f"/proc/{args.pid}"): sample()
stop.set()
time.sleep(1)
log("done")
