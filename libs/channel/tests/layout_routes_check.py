"""Checks of the layout routes against a running server, run by the C++ tests.

usage: layout_routes_check.py <table|traversal|concurrent-put> <port> <folder>
Prints one line per failed check and exits with 1 when any failed.
"""
import http.client
import json
import os
import sys
import threading

PORT = int(sys.argv[2])
FOLDER = sys.argv[3]
failures = []


def request(method, target, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        answer = conn.getresponse()
        return answer.status, dict((k.lower(), v) for k, v in answer.getheaders()), answer.read()
    finally:
        conn.close()


def check(label, condition, detail=""):
    if not condition:
        failures.append(f"{label}: {detail}")


def error_of(body):
    try:
        return json.loads(body).get("error")
    except (ValueError, AttributeError):
        return None


NOT_FOUND = "channel not found"
NOT_LUMORA = "this is not a Lumora channel"
NOT_RUNNING = "Lumora is not running on this channel"
BAD_PATH = "path must be a file inside the layout folder"
BAD_FILE = "file must be a file inside the layout folder"
NO_CLIP = "cannot open the file: No such file or directory"
QUIET = "the layouts page isn't answering (channel stopped or loading)"

C = "/api/channels/"

# (method, target, body, status, error message or None, body check or None)
TABLE = [
    # The channel lookup comes first on every channel route.
    *[(m, C + "nope/lumora/" + r, None, 404, NOT_FOUND, None) for m, r in [
        ("GET", "layouts"), ("GET", "mask?file=../x"), ("GET", "picture?file=../x"), ("GET", "video-copies"),
        ("PUT", "files?path=../x"), ("DELETE", "files?path=../x"), ("POST", "reload"), ("GET", "inspect"),
        ("GET", "preview.jpg"), ("POST", "packet"), ("GET", "log"), ("GET", "log.txt"), ("DELETE", "log")]],
    # Routes that need a Lumora channel.
    *[(m, C + "web/lumora/" + r, None, 409, NOT_LUMORA, None) for m, r in [
        ("GET", "layouts"), ("GET", "mask?file=a.mp4"), ("GET", "picture?file=a.mp4"), ("GET", "video-copies"),
        ("PUT", "files?path=a.html"), ("DELETE", "files?path=a.html"), ("GET", "preview.jpg"),
        ("POST", "packet")]],
    # ... and those that work on any channel.
    ("POST", C + "web/lumora/reload", None, 409, NOT_RUNNING, None),
    ("GET", C + "web/lumora/log", None, 200, None, lambda b: json.loads(b) == []),
    ("DELETE", C + "web/lumora/log", None, 204, None, None),
    ("GET", C + "web/lumora/inspect?layout=x", None, 503, QUIET, None),
    # Media cache, masks, pictures and video copies.
    ("GET", "/api/media-cache", None, 200, None,
     lambda b: list(json.loads(b).keys()) == ["root", "bytes", "maxDiskMB", "masks", "videos", "hap", "skipped",
                                              "working", "queued"]),
    ("PATCH", "/api/media-cache", b'{"maxDiskMB": 5}', 200, None, lambda b: json.loads(b)["maxDiskMB"] == 5),
    # A limit that cannot be read is refused and the one set stays (0 would mean no limit).
    ("PATCH", "/api/media-cache", b'{"maxDiskMB": "x"}', 400, "maxDiskMB must be a number of MB (0: no limit)", None),
    ("PATCH", "/api/media-cache", b'{"maxDiskMB": true}', 400, "maxDiskMB must be a number of MB (0: no limit)", None),
    ("PATCH", "/api/media-cache", b'{"maxDiskMB": 1e30}', 400, "maxDiskMB is too large to be a number of MB", None),
    ("PATCH", "/api/media-cache", b'{"maxDiskMB": -5}', 400, "maxDiskMB must not be negative (0: no limit)", None),
    ("PATCH", "/api/media-cache", b'{"maxDiskMB": -0.4}', 400, "maxDiskMB must not be negative (0: no limit)", None),
    ("GET", "/api/media-cache", None, 200, None, lambda b: json.loads(b)["maxDiskMB"] == 5),
    ("PATCH", "/api/media-cache", b'{"maxDiskMB": 0}', 200, None, lambda b: json.loads(b)["maxDiskMB"] == 0),
    ("PATCH", "/api/media-cache", b'{"maxDiskMB": 20000000}', 200, None,
     lambda b: json.loads(b)["maxDiskMB"] == 16777216),
    ("PATCH", "/api/media-cache", b'{"maxDiskMB": null}', 200, None, lambda b: json.loads(b)["maxDiskMB"] == 16777216),
    ("PATCH", "/api/media-cache", b'{}', 200, None, lambda b: json.loads(b)["maxDiskMB"] == 16777216),
    ("PATCH", "/api/media-cache", b'[1]', 400, "a JSON object", None),
    ("PATCH", "/api/media-cache", b'', 400, "a JSON object", None),
    ("DELETE", "/api/media-cache?key=abc", None, 200, None, lambda b: json.loads(b) == {"freed": 0}),
    ("GET", C + "main/lumora/mask?file=clip.mp4&channel=luma", None, 200, None,
     lambda b: json.loads(b)["state"] == "failed" and json.loads(b)["error"] == "no such file"),
    ("GET", C + "main/lumora/mask", None, 400, BAD_FILE, None),
    ("GET", C + "main/lumora/mask?file=clip..mp4", None, 400, BAD_FILE, None),
    ("GET", C + "main/lumora/picture?file=sub/./clip.mp4&at=end", None, 404, NO_CLIP, None),
    ("GET", C + "main/lumora/picture?file=/x.mp4", None, 400, BAD_FILE, None),
    ("GET", C + "main/lumora/video-copies?files=a.mp4%0A%0A../b.mp4", None, 200, None,
     lambda b: list(json.loads(b).items()) == [("a.mp4", "none"), ("../b.mp4", "none")]),
    # Reload.
    ("POST", C + "main/lumora/reload", b"not read", 204, None, None),
    ("POST", C + "idle/lumora/reload", None, 409, NOT_RUNNING, None),
    # Inspect.
    ("GET", C + "main/lumora/inspect?layout=News", None, 200, None, lambda b: json.loads(b) == {"a": [1, 2]}),
    ("GET", C + "idle/lumora/inspect?layout=News", None, 503, QUIET, None),
    ("GET", C + "bad/lumora/inspect", None, 500, "invalid answer", None),
    ("GET", C + "fail/lumora/inspect", None, 500, "", None),
    ("GET", C + "failmsg/lumora/inspect", None, 500, "no such layout", None),
    ("GET", C + "novalue/lumora/inspect", None, 200, None, lambda b: b == b"null"),
    # Preview picture.
    ("GET", C + "main/lumora/preview.jpg", None, 200, None, lambda b: b == b"\xff\xd8\xff\xd9"),
    ("GET", C + "idle/lumora/preview.jpg", None, 503, "no frame available", None),
    # Packets.
    ("POST", C + "main/lumora/packet", b"", 400, "the packet needs a $type", None),
    ("POST", C + "main/lumora/packet", b"{}", 400, "the packet needs a $type", None),
    ("POST", C + "main/lumora/packet", b'{"$type": ""}', 400, "the packet needs a $type", None),
    ("POST", C + "main/lumora/packet", b'{"$type": 5}', 400, "the packet needs a $type", None),
    ("POST", C + "main/lumora/packet", b"{nope", 400, "*", None),
    ("POST", C + "main/lumora/packet", b"[]", 204, None, None),
    ("POST", C + "main/lumora/packet", b'{ "$type": "T", "A": 1 }', 204, None, None),
    ("POST", C + "idle/lumora/packet", b'{"$type": "T"}', 409, NOT_RUNNING, None),
    # Log.
    ("GET", C + "main/lumora/log?after=5", None, 200, None,
     lambda b: [e["seq"] for e in json.loads(b)] == [6, 7, 8, 9, 10]
     and list(json.loads(b)[0].keys()) == ["seq", "time", "level", "message"]),
    ("GET", C + "main/lumora/log?after=abc", None, 200, None, lambda b: len(json.loads(b)) == 10),
    ("GET", C + "main/lumora/log?after=-3", None, 200, None, lambda b: len(json.loads(b)) == 10),
    ("GET", C + "idle/lumora/log.txt", None, 200, None, lambda b: b == b""),
    # Files.
    ("PUT", C + "main/lumora/files?path=designer/scenes/a.json", b"{}", 204, None, None),
    ("PUT", C + "main/lumora/files", b"x", 400, BAD_PATH, None),
    ("PUT", C + "main/lumora/files?path=sub/", b"x", 400, BAD_PATH, None),
    ("DELETE", C + "main/lumora/files?path=missing.html", None, 404, "no such file", None),
    ("DELETE", C + "main/lumora/files?path=designer", None, 404, "no such file", None),
    ("DELETE", C + "main/lumora/files?path=designer/scenes/a.json", None, 204, None, None),
]


def run_table():
    for method, target, body, status, message, body_check in TABLE:
        got_status, headers, got_body = request(method, target, body)
        label = f"{method} {target}"
        check(label, got_status == status, f"status {got_status}, wanted {status}: {got_body[:200]!r}")
        if message == "*":
            check(label, bool(error_of(got_body)), f"no parser message: {got_body!r}")
        elif message is not None:
            check(label, error_of(got_body) == message, f"message {got_body!r}, wanted {message!r}")
        if body_check is not None:
            try:
                ok = body_check(got_body)
            except Exception as e:  # noqa: BLE001 - any failure is a failed check
                ok = False
                got_body += f" ({e})".encode()
            check(label, ok, f"body {got_body[:200]!r}")
        if status == 204:
            check(label, got_body == b"", "204 with a body")

    status, headers, body = request("GET", C + "main/lumora/preview.jpg?width=10&bg=black")
    check("preview headers", headers.get("content-type") == "image/jpeg" and headers.get("cache-control") == "no-store",
          str(headers))
    status, headers, body = request("GET", C + "main/lumora/log.txt")
    check("log.txt headers", headers.get("content-type") == "text/plain; charset=utf-8"
          and headers.get("content-disposition") == 'attachment; filename="lumora-main.log"'
          and headers.get("cache-control") == "no-store", str(headers))
    lines = body.decode().split("\n")
    check("log.txt lines", len(lines) == 11 and lines[-1] == "" and lines[0].endswith("  info   message 1")
          and lines[0][19] == "." and lines[0][20:23].isdigit(), repr(lines[:2]))


# A client's path as it appears on the wire; each must be refused by every
# route that takes a path, and nothing outside the folder may be touched.
TRAVERSALS = [
    "../secret.txt", "..%2fsecret.txt", "%2e%2e/secret.txt", "%2e%2e%2fsecret.txt", "..\\secret.txt",
    "..%5csecret.txt", "%2e%2e%5csecret.txt", "sub/../../secret.txt", "sub/./../../secret.txt",
    "sub\\..\\..\\secret.txt", "./../secret.txt", "....//secret.txt", "..;/secret.txt", "..%00/secret.txt",
    "secret.txt%00.html", "/etc/passwd", "%2fetc%2fpasswd", "\\etc\\passwd", "%5cetc%5cpasswd", "//etc/passwd",
    "\\\\server\\share\\secret.txt", "%5c%5cserver%5cshare%5csecret.txt", "C:/Windows/win.ini", "C:\\secret.txt",
    "c:secret.txt", "Z:%5csecret.txt", "escape/secret.txt", "escape%2fsecret.txt", "escape\\secret.txt",
    "link.txt", "..", "../", "/", "\\", "%2e%2e", "sub/%2e%2e/%2e%2e/secret.txt",
]


def serve(attempt):
    got_status, _, got_body = request("GET", "/lumora/main/layouts/" + attempt)
    # 400 where the server itself refuses the request line.
    check(f"GET layouts/{attempt}", got_status in (400, 404) and b"SECRET" not in got_body,
          f"{got_status} {got_body[:120]!r}")


def run_traversal():
    secret = os.path.join(os.path.dirname(FOLDER), "outside", "secret.txt")
    before = open(secret, "rb").read()
    outside_before = sorted(os.listdir(os.path.dirname(FOLDER)))
    check("enough attempts", len(TRAVERSALS) >= 30, str(len(TRAVERSALS)))
    for attempt in TRAVERSALS:
        for method, target, body, status, message in [
            ("PUT", C + "main/lumora/files?path=" + attempt, b"OVERWRITTEN", 400, BAD_PATH),
            ("DELETE", C + "main/lumora/files?path=" + attempt, None, 400, BAD_PATH),
            ("GET", C + "main/lumora/mask?file=" + attempt, None, 400, BAD_FILE),
            ("GET", C + "main/lumora/picture?file=" + attempt, None, 400, BAD_FILE),
        ]:
            got_status, _, got_body = request(method, target, body)
            check(f"{method} {target}", got_status == status and error_of(got_body) == message,
                  f"{got_status} {got_body[:120]!r}")
        serve(attempt)
    # Served files are also found in another letter case: not through a link.
    for attempt in ["Escape/Secret.txt", "ESCAPE/secret.txt", "Link.txt"]:
        serve(attempt)
    check("secret unchanged", open(secret, "rb").read() == before, "the file outside was changed")
    check("nothing new outside", sorted(os.listdir(os.path.dirname(FOLDER))) == outside_before,
          str(sorted(os.listdir(os.path.dirname(FOLDER)))))
    check("folder clean", not any(n.endswith(".saving") for n in os.listdir(FOLDER)), str(os.listdir(FOLDER)))


def run_concurrent_put():
    size = 8 << 20
    target = C + "main/lumora/files?path=race/big.bin"
    for round_ in range(4):
        bodies = [bytes([65 + round_ * 2]) * size, bytes([66 + round_ * 2]) * size]
        results = [None, None]
        barrier = threading.Barrier(2)

        def put(i):
            barrier.wait(timeout=10)
            results[i] = request("PUT", target, bodies[i])[0]

        threads = [threading.Thread(target=put, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        check(f"round {round_} statuses", results == [204, 204], str(results))
        content = open(os.path.join(FOLDER, "race", "big.bin"), "rb").read()
        check(f"round {round_} content", content in bodies, f"mixed content of {len(content)} bytes")
        left = [n for n in os.listdir(os.path.join(FOLDER, "race")) if n != "big.bin"]
        check(f"round {round_} temporaries", not left, str(left))


{"table": run_table, "traversal": run_traversal, "concurrent-put": run_concurrent_put}[sys.argv[1]]()
for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
