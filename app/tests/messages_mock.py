"""A stand-in for the Messages API over plain HTTP on 127.0.0.1.

Prints its port on one line and serves until standard input closes. A POST is
answered with the status named by the request body's "metadata"."mockStatus"
(200 by default) and an indented JSON object {"received": {"path",
"headers" (lower-case names), "body" (the request text)}}, so that the test
can see what was forwarded and that the answer came back unchanged.
"""
import http.server
import json
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        text = self.rfile.read(length).decode("utf-8")
        try:
            status = int(json.loads(text).get("metadata", {}).get("mockStatus", 200))
        except (ValueError, AttributeError):
            status = 200
        doc = {
            "received": {
                "path": self.path,
                "headers": [[k.lower(), v] for k, v in self.headers.items()],
                "body": text,
            }
        }
        body = json.dumps(doc, indent=1).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("X-Mock", "yes")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


main()
