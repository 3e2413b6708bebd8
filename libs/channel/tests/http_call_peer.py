"""An HTTP(S) peer for the data sources' HTTP call and HTTP source tests.

Usage: http_call_peer.py [CERT KEY]. Listens on 127.0.0.1 on a free port,
prints the port on one line, and serves until its standard input closes.

  /echo            the request as JSON: method, headers, body, hasBody
  /status/N        status N with the body "status N"
  /size/N          N bytes of "s"
  /hang            never answers; /hung tells how many of these the client closed
  /redirect?to=URL&code=C   status C with Location URL
  /set?status=N    (POST) what /data answers from now on: status N, the posted body
  /data            that answer; /hits counts them
"""
import json
import os
import select
import sys
import threading

# The shared peer module, leaving no compiled files in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../web/tests/support"))
import peer_server  # noqa: E402

state = {"status": 200, "body": b"{}", "hits": 0, "hung": 0}
lock = threading.Lock()


class Handler(peer_server.Handler):
    def handle_any(self):
        length = self.headers.get("Content-Length")
        body = self.rfile.read(int(length)) if length else b""
        parts, query = self.route()
        if parts[0] == "echo":
            doc = {
                "method": self.command,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("latin-1"),
                "hasBody": length is not None or "Transfer-Encoding" in self.headers,
            }
            self.answer(200, json.dumps(doc).encode())
        elif parts[0] == "status":
            code = int(parts[1])
            self.answer(code, b"status %d" % code, "text/plain")
        elif parts[0] == "size":
            self.answer(200, b"s" * int(parts[1]), "application/octet-stream")
        elif parts[0] == "hang":
            # Until the client goes away (or a minute has passed).
            readable, _, _ = select.select([self.connection], [], [], 60)
            if readable and not self.connection.recv(1):
                with lock:
                    state["hung"] += 1
            self.close_connection = True
        elif parts[0] == "hung":
            with lock:
                self.answer(200, json.dumps({"hung": state["hung"]}).encode())
        elif parts[0] == "redirect":
            code = int(query.get("code", ["302"])[0])
            self.answer(code, b"{}", extra=[("Location", query["to"][0])])
        elif parts[0] == "set":
            with lock:
                state["status"] = int(query.get("status", ["200"])[0])
                state["body"] = body
            self.answer(204, b"")
        elif parts[0] == "data":
            with lock:
                state["hits"] += 1
                status, answer = state["status"], state["body"]
            self.answer(status, answer)
        elif parts[0] == "hits":
            with lock:
                self.answer(200, json.dumps({"hits": state["hits"]}).encode())
        else:
            self.answer(404, b'{"error":"not found"}')

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = handle_any


peer_server.serve(Handler, sys.argv[1:])
