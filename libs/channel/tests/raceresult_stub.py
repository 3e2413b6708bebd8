"""A stub of RACE RESULT's event API for the RACE RESULT source tests.

Listens on 127.0.0.1 on a free port, prints it, serves until stdin closes.
POST /_ctl/answers with {"<path>": [{"status": N, "body": <JSON or text>}, ...]}
sets what a path (without its query; "/api/token/get" or "/_<event>/api/...")
answers: one answer per request, the last one again and again.
GET /_ctl/log gives every other request: method, path with query, the
Authorization header and the body.
"""
import json
import os
import sys
import urllib.parse

# The shared peer module, leaving no compiled files in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../web/tests/support"))
import peer_server  # noqa: E402

answers = peer_server.ScriptedAnswers({"Error": "no such call"})


class Handler(peer_server.Handler):
    def handle_any(self):
        body = self.read_body()
        path = urllib.parse.urlsplit(self.path).path
        if path == "/_ctl/answers":
            answers.set(json.loads(body))
            return self.answer(204, b"")
        if path == "/_ctl/log":
            return self.answer(200, answers.log_text())
        answers.record({"method": self.command, "path": self.path,
                        "authorization": self.headers.get("Authorization", ""),
                        "contentType": self.headers.get("Content-Type", ""),
                        "body": body.decode("latin-1")})
        self.answer(*answers.next(path))

    do_GET = do_POST = handle_any


peer_server.serve(Handler)
