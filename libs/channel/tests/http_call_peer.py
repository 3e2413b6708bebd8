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
import http.server
import json
import select
import ssl
import sys
import threading
import urllib.parse

state = {"status": 200, "body": b"{}", "hits": 0, "hung": 0}
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            view = memoryview(body)
            for start in range(0, len(body), 1 << 20):
                self.wfile.write(view[start:start + (1 << 20)])

    def handle_any(self):
        length = self.headers.get("Content-Length")
        body = self.rfile.read(int(length)) if length else b""
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        query = urllib.parse.parse_qs(url.query)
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


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) == 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[1], sys.argv[2])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


main()
