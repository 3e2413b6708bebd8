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
import http.server
import json
import ssl
import sys
import threading
import time
import urllib.parse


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
            self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        query = urllib.parse.parse_qs(url.query)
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


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) == 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[1], sys.argv[2])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()  # ends when the test closes our input or goes away
    server.shutdown()


main()
