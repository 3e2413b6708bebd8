"""A stub of a Scory server for the Scory source tests: its live REST API and
its live hub over SignalR's long-polling transport (JSON protocol).

Listens on 127.0.0.1 on a free port, prints it, serves until stdin closes.
POST /_ctl/answers {"<path>": [{"status": N, "body": ...}, ...]} sets what a
REST path (without its query) answers, the last answer again and again.
POST /_ctl/hub {"negotiate": N, "token": T, "idOnly": B, "joinError": E}
sets the hub's behaviour; POST /_ctl/push sends its body (messages ended by
0x1E) to the connected client's next poll. GET /_ctl/log: the requests.
"""
import json
import os
import sys
import threading
import time
import urllib.parse

# The shared peer module, leaving no compiled files in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../web/tests/support"))
import peer_server  # noqa: E402

RS = "\x1e"
answers = peer_server.ScriptedAnswers({"title": "Not Found"})
hub = {"negotiate": 200, "token": "tok 1", "idOnly": False, "joinError": ""}
outbox = []
cond = threading.Condition()


class Handler(peer_server.Handler):
    def handle_any(self):
        body = self.read_body().decode()
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        if path == "/_ctl/answers":
            answers.set(json.loads(body))
            return self.answer(204, b"")
        if path == "/_ctl/hub":
            with cond:
                hub.update(json.loads(body))
            return self.answer(204, b"")
        if path == "/_ctl/push":
            with cond:
                outbox.append(body)
                cond.notify_all()
            return self.answer(204, b"")
        if path == "/_ctl/log":
            return self.answer(200, answers.log_text())
        answers.record({"method": self.command, "path": self.path, "body": body,
                        "time": time.monotonic(),
                        "accept": self.headers.get("Accept", ""),
                        "contentType": self.headers.get("Content-Type", "")})
        if path == "/hubs/live/negotiate":
            with cond:
                hub["fresh"] = True
                outbox.clear()
            if hub["negotiate"] != 200:
                return self.answer(hub["negotiate"], "{}")
            doc = {"connectionId": hub["token"], "negotiateVersion": 1,
                   "availableTransports": [{"transport": "LongPolling", "transferFormats": ["Text"]}]}
            if not hub["idOnly"]:
                doc["connectionToken"] = hub["token"]
            return self.answer(200, json.dumps(doc))
        if path == "/hubs/live":
            return self.hub_request(body)
        self.answer(*answers.next(path))

    def hub_request(self, body):
        if self.command == "DELETE":  # the client ends the connection
            with cond:
                outbox.append("")
                cond.notify_all()
            return self.answer(202, "", "text/plain")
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
            return self.answer(200, "", "text/plain")
        # The first poll completes the connection at once; later ones get
        # whatever is waiting, else wait up to 20 s for something.
        with cond:
            if hub.pop("fresh", False):
                return self.answer(200, "", "text/plain")
            cond.wait_for(lambda: outbox, timeout=20)
            text = "".join(outbox)
            outbox.clear()
        self.answer(200, text, "text/plain")

    do_GET = do_POST = do_DELETE = handle_any


peer_server.serve(Handler)
