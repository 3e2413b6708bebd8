"""A stub of RACE RESULT's event API for the RACE RESULT source tests.

Listens on 127.0.0.1 on a free port, prints it, serves until stdin closes.
POST /_ctl/answers with {"<path>": [{"status": N, "body": <JSON or text>}, ...]}
sets what a path (without its query; "/api/token/get" or "/_<event>/api/...")
answers: one answer per request, the last one again and again.
GET /_ctl/log gives every other request: method, path with query, the
Authorization header and the body.
"""
import http.server
import json
import sys
import threading
import urllib.parse

answers = {}
log = []
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = urllib.parse.urlsplit(self.path).path
        if path == "/_ctl/answers":
            with lock:
                answers.update(json.loads(body))
                log.clear()
            return self.send(204, b"")
        if path == "/_ctl/log":
            with lock:
                return self.send(200, json.dumps(log).encode())
        with lock:
            log.append({"method": self.command, "path": self.path,
                        "authorization": self.headers.get("Authorization", ""),
                        "contentType": self.headers.get("Content-Type", ""),
                        "body": body.decode("latin-1")})
            queue = answers.get(path)
            if not queue:
                answer = {"status": 404, "body": {"Error": "no such call"}}
            else:
                answer = queue.pop(0) if len(queue) > 1 else queue[0]
        content = answer["body"]
        data = content.encode() if isinstance(content, str) else json.dumps(content).encode()
        self.send(answer["status"], data)

    do_GET = do_POST = handle_any


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


main()
