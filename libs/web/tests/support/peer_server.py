"""What the Python HTTP peers of the tests share: a quiet HTTP/1.1 handler,
the serving on 127.0.0.1 until standard input closes, and the scripted
answers of the service stubs.

A peer script puts this folder on its import path and calls serve().
"""
import http.server
import json
import ssl
import sys
import threading
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def route(self):
        """The path's parts between slashes and the query's values."""
        url = urllib.parse.urlsplit(self.path)
        return url.path.strip("/").split("/"), urllib.parse.parse_qs(url.query)

    def answer(self, status, body, content_type="application/json", extra=()):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            view = memoryview(data)
            for start in range(0, len(data), 1 << 20):
                self.wfile.write(view[start:start + (1 << 20)])


def serve(handler, tls_files=()):
    """Listens on a free port of 127.0.0.1 (HTTPS when `tls_files` are a
    certificate and its key), prints the port on one line and serves until
    standard input closes."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    if len(tls_files) == 2:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*tls_files)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()  # ends when the test closes our input or goes away
    server.shutdown()


class ScriptedAnswers:
    """What each path answers, set by the test: one answer per request, the
    last one again and again; and the log of the requests answered."""

    def __init__(self, missing):
        self.missing = missing  # the body of the 404 for a path with none
        self.answers = {}
        self.log = []
        self.lock = threading.Lock()

    def set(self, doc):
        """{"<path>": [{"status": N, "body": <JSON or text>}, ...]}; clears the log."""
        with self.lock:
            self.answers.update(doc)
            self.log.clear()

    def record(self, entry):
        with self.lock:
            self.log.append(entry)

    def log_text(self):
        with self.lock:
            return json.dumps(self.log)

    def next(self, path):
        """The status and body bytes of the path's next answer."""
        with self.lock:
            queue = self.answers.get(path)
            if not queue:
                answer = {"status": 404, "body": self.missing}
            else:
                answer = queue.pop(0) if len(queue) > 1 else queue[0]
        content = answer["body"]
        return answer["status"], content.encode() if isinstance(content, str) else json.dumps(content).encode()
