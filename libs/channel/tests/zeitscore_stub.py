"""A stub of a Scory server for the Scory source tests: its live REST API and
its live hub over SignalR's long-polling transport (JSON protocol).

Listens on 127.0.0.1 on a free port, prints it, serves until stdin closes.
POST /_ctl/answers {"<path>": [{"status": N, "body": ...}, ...]} sets what a
REST path (without its query) answers, the last answer again and again.
POST /_ctl/hub {"negotiate": N, "token": T, "idOnly": B, "joinError": E}
sets the hub's behaviour; POST /_ctl/push sends its body (messages ended by
0x1E) to the connected client's next poll. GET /_ctl/log: the requests.
"""
import http.server
import json
import sys
import threading
import time
import urllib.parse

RS = "\x1e"
answers = {}
hub = {"negotiate": 200, "token": "tok 1", "idOnly": False, "joinError": ""}
log = []
outbox = []
cond = threading.Condition()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode() if length else ""
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        if path == "/_ctl/answers":
            with cond:
                answers.update(json.loads(body))
                log.clear()
            return self.send(204, b"")
        if path == "/_ctl/hub":
            with cond:
                hub.update(json.loads(body))
            return self.send(204, b"")
        if path == "/_ctl/push":
            with cond:
                outbox.append(body)
                cond.notify_all()
            return self.send(204, b"")
        if path == "/_ctl/log":
            with cond:
                return self.send(200, json.dumps(log))
        with cond:
            log.append({"method": self.command, "path": self.path, "body": body,
                        "time": time.monotonic(),
                        "accept": self.headers.get("Accept", ""),
                        "contentType": self.headers.get("Content-Type", "")})
        if path == "/hubs/live/negotiate":
            with cond:
                hub["fresh"] = True
                outbox.clear()
            if hub["negotiate"] != 200:
                return self.send(hub["negotiate"], "{}")
            doc = {"connectionId": hub["token"], "negotiateVersion": 1,
                   "availableTransports": [{"transport": "LongPolling", "transferFormats": ["Text"]}]}
            if not hub["idOnly"]:
                doc["connectionToken"] = hub["token"]
            return self.send(200, json.dumps(doc))
        if path == "/hubs/live":
            return self.hub_request(body)
        with cond:
            queue = answers.get(path)
            answer = (queue.pop(0) if len(queue) > 1 else queue[0]) if queue else {"status": 404, "body": {"title": "Not Found"}}
        content = answer["body"]
        self.send(answer["status"], content if isinstance(content, str) else json.dumps(content))

    def hub_request(self, body):
        if self.command == "DELETE":  # the client ends the connection
            with cond:
                outbox.append("")
                cond.notify_all()
            return self.send(202, "", "text/plain")
        if self.command == "POST":
            with cond:
                for message in filter(None, body.split(RS)):
                    doc = json.loads(message)
                    if "protocol" in doc:
                        outbox.append("{}" + RS)
                    elif doc.get("target") == "Join":
                        reply = {"type": 3, "invocationId": doc.get("invocationId")}
                        if hub["joinError"]:
                            reply["error"] = hub["joinError"]
                        outbox.append(json.dumps(reply) + RS)
                cond.notify_all()
            return self.send(200, "", "text/plain")
        # The first poll completes the connection at once; later ones get
        # whatever is waiting, else wait up to 20 s for something.
        with cond:
            if hub.pop("fresh", False):
                return self.send(200, "", "text/plain")
            cond.wait_for(lambda: outbox, timeout=20)
            text = "".join(outbox)
            outbox.clear()
        self.send(200, text, "text/plain")

    do_GET = do_POST = do_DELETE = handle_any


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


main()
