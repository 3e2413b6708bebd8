"""A small HTTP(S) server for the HTTP client tests.

Usage: http_test_peer_server.py [CERT KEY]. Listens on 127.0.0.1 on a free
port, prints the port on one line, and serves until its standard input
closes. With a certificate and key it speaks HTTPS.

  /echo            the request as JSON: method, path, headers, body
  /status/N        status N with {"code": N}
  /size/N          N bytes of "s"
  /slow/S          waits S seconds, then answers
  /redirect?to=URL&code=C   status C (302 by default) with Location URL
  /loop            a redirect to itself
"""
import json
import os
import sys
import time

# The shared peer module, leaving no compiled files in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import peer_server  # noqa: E402


class Handler(peer_server.Handler):
    def handle_any(self):
        body = self.read_body()
        parts, query = self.route()
        if parts[0] == "echo":
            doc = {
                "method": self.command,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("latin-1"),
            }
            self.answer(200, json.dumps(doc).encode())
        elif parts[0] == "status":
            code = int(parts[1])
            self.answer(code, json.dumps({"code": code}).encode())
        elif parts[0] == "size":
            self.answer(200, b"s" * int(parts[1]), "application/octet-stream")
        elif parts[0] == "slow":
            time.sleep(float(parts[1]))
            self.answer(200, b"{}")
        elif parts[0] == "loop":
            self.answer(302, b"{}", extra=[("Location", "/loop")])
        elif parts[0] == "redirect":
            code = int(query.get("code", ["302"])[0])
            self.answer(code, b"{}", extra=[("Location", query["to"][0])])
        else:
            self.answer(404, b'{"error":"not found"}')

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = handle_any


peer_server.serve(Handler, sys.argv[1:])
