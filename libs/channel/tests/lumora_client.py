#!/usr/bin/env python3
"""A client program stand-in: sends one packet per line and prints the
CR-ended answers it gets, one per output line, as JSON."""
import json
import socket
import sys
import time

port = int(sys.argv[1])
packets = sys.argv[2:]
deadline = time.time() + 20
while True:
    try:
        conn = socket.create_connection(("127.0.0.1", port), timeout=5)
        break
    except OSError:
        if time.time() > deadline:
            raise
        time.sleep(0.1)
conn.settimeout(20)
buffer = b""
for packet in packets:
    conn.sendall(packet.encode() + b"\r\n")
    while b"\r" not in buffer:
        chunk = conn.recv(1 << 20)
        if not chunk:
            sys.exit("connection closed")
        buffer += chunk
    line, buffer = buffer.split(b"\r", 1)
    if b"\n" in line:
        sys.exit("answer holds a line feed")
    print(json.dumps(json.loads(line)), flush=True)
conn.close()
