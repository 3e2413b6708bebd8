#!/usr/bin/env python3
"""A client program: loads and shows one layout on a running channel over the
client-program protocol and waits until the channel says it is shown."""
import json
import socket
import sys
import time

port, filename, name = int(sys.argv[1]), sys.argv[2], sys.argv[3]
deadline = time.time() + 30
while True:
    try:
        conn = socket.create_connection(("127.0.0.1", port), timeout=5)
        break
    except OSError:
        if time.time() > deadline:
            sys.exit("no client-program server")
        time.sleep(0.2)
packet = {"$type": "Tessel.Packets.LoadAndShowLayoutPacket, Tessel.Packets",
          "Filename": filename, "LayoutName": name, "ShouldBeOnlyLayout": True}
conn.sendall(json.dumps(packet).encode() + b"\r\n")
conn.settimeout(30)
buffer = b""
states = []
while time.time() < deadline:
    chunk = conn.recv(65536)
    if not chunk:
        break
    buffer += chunk
    while b"\r" in buffer:
        line, buffer = buffer.split(b"\r", 1)
        answer = json.loads(line)
        if answer.get("$type", "").startswith("Tessel.Packets.LayoutStateChangedPacket"):
            states.append(answer.get("State"))
            if answer.get("LayoutName") == name and answer.get("State") == "Shown":
                print(" ".join(states))
                sys.exit(0)
sys.exit("not shown; states: " + " ".join(states))
