"""A Python http.client peer for the control server tests.

Usage: http_client_peer.py PORT. Prints "ok" when every check passed,
otherwise the first failure, and exits with 1.
"""
import http.client
import json
import sys


def check(condition, message):
    if not condition:
        print(message)
        sys.exit(1)


def main():
    port = int(sys.argv[1])
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)

    conn.request("GET", "/echo/first")
    first = conn.getresponse()
    check(first.status == 200, f"first status {first.status}")
    check(json.loads(first.read()) == {"word": "first"}, "first body")
    sock = conn.sock

    conn.request("POST", "/size", body=json.dumps({"a": "\u00e9"}).encode(),
                 headers={"Content-Type": "application/json"})
    second = conn.getresponse()
    body = json.loads(second.read())
    check(second.status == 200 and body["size"] == 15, f"second {second.status} {body}")
    check(conn.sock is sock, "the connection was not kept alive")
    check(second.getheader("Access-Control-Allow-Origin") == "*", "no CORS header")

    conn.request("GET", "/no/such/path")
    missing = conn.getresponse()
    check(missing.status == 404 and missing.reason == "Not Found", f"missing {missing.status}")
    check(json.loads(missing.read()) == {"error": "not found"}, "missing body")
    conn.close()

    # A body over the limit is sent whole by http.client; the answer must
    # still reach it.
    big = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        big.request("POST", "/size", body=b"x" * (16 * 1024 * 1024 + 1))
        refused = big.getresponse()
        check(refused.status == 413, f"refused status {refused.status}")
        check(json.loads(refused.read()) == {"error": "request body too large"}, "refused body")
    except (BrokenPipeError, ConnectionResetError):
        # The server closes after its answer; a send still in flight may fail.
        # Then the answer must be readable from the socket.
        refused = big.getresponse()
        check(refused.status == 413, f"refused status {refused.status}")
    big.close()
    print("ok")


main()
