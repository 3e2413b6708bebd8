"""Sends escape attempts to a file root of the control server over raw sockets.

Usage: traversal_probe.py PORT MARKER SECRETDIR [ROOT]
Each probe is a request target written to the socket as is (no client-side
normalising); SECRETDIR (the folder of the secret file) takes the place of
its name in the probes, and ROOT (a served path such as a layout folder's,
without a trailing "/") is put before every probe that begins with "/".
Prints one JSON object per line: {"probe", "status", "leak"} where leak tells
whether MARKER was in the answer.
"""
import json
import socket
import sys

PROBES = [
    "/../secret.txt",
    "/..%2fsecret.txt",
    "/..%2Fsecret.txt",
    "/%2e%2e/secret.txt",
    "/%2E%2E/secret.txt",
    "/%2e%2e%2fsecret.txt",
    "/.%2e/secret.txt",
    "/%2e./secret.txt",
    "/..%5csecret.txt",
    "/..\\secret.txt",
    "/sub/../../secret.txt",
    "/sub/%2e%2e/%2e%2e/secret.txt",
    "/sub/..%2f..%2fsecret.txt",
    "/./../secret.txt",
    "/.../secret.txt",
    "/....//secret.txt",
    "/..;/secret.txt",
    "/..%00/secret.txt",
    "/%00../secret.txt",
    "/index.html%00",
    "/index.html%00.js",
    "/%00",
    "//SECRETDIR/secret.txt",
    "/%2fSECRETDIR/secret.txt",
    "/%2FSECRETDIR%2Fsecret.txt",
    "/%5cSECRETDIR/secret.txt",
    "/\\SECRETDIR\\secret.txt",
    "/C:/secret.txt",
    "/c:%5csecret.txt",
    "/out/secret.txt",
    "/outfile",
    "/out/../secret.txt",
    "/%252e%252e/secret.txt",
    "/%c0%ae%c0%ae/secret.txt",
    "/..%c0%afsecret.txt",
    "/%u002e%u002e/secret.txt",
    "/lumora/../../secret.txt",
    "/sub/..",
    "/..",
    "/%2e%2e",
    "http://127.0.0.1/../secret.txt",
    "/.%00./secret.txt",
]


def ask(port, target):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET " + target.encode("latin-1") + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    line = data.split(b"\r\n", 1)[0].decode("latin-1")
    parts = line.split(" ")
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    return status, data


def main():
    port = int(sys.argv[1])
    marker = sys.argv[2].encode()
    secret_dir = sys.argv[3].strip("/")
    root = sys.argv[4] if len(sys.argv) > 4 else ""
    for probe in PROBES:
        target = probe.replace("SECRETDIR", secret_dir)
        if target.startswith("/"):
            target = root + target
        try:
            status, data = ask(port, target)
        except OSError as e:
            status, data = -1, str(e).encode()
        print(json.dumps({"probe": target, "status": status, "leak": marker in data}), flush=True)


main()
