#!/usr/bin/env python3
"""Reproducer found by fuzz/http_wire.py: a chunk line (size and extensions) longer than the
64 KiB head limit is accepted when it ends within the second 64 KiB read of the body.

Registers a user on a running server (rate limits out of the way), then sends, each on its own
connection, a push whose body is one chunk whose line carries an extension of N bytes, the whole
request at once, and prints the status of each. Expected: every line over 65 536 bytes refused
with 400 "Failed to buffer the request body: header limit exceeded".

Usage: http_wire-chunk-line-over-limit.py HOST:PORT
"""
import json
import socket
import sys

host, port = sys.argv[1].rsplit(":", 1)
port = int(port)


def exchange(data):
    with socket.create_connection((host, port), timeout=30) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        buf = b""
        while True:
            d = s.recv(65536)
            if not d:
                return buf
            buf += d


def call(method, path, body, token=None):
    data = json.dumps(body).encode()
    head = f"{method} {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
    if token:
        head += f"Authorization: Bearer {token}\r\n"
    answer = exchange(head.encode() + f"Content-Length: {len(data)}\r\n\r\n".encode() + data)
    return json.loads(answer.split(b"\r\n\r\n", 1)[1])


token = call("POST", "/api/auth/register", {"username": "chunkline", "password": "correct horse battery staple"})["access_token"]
tid = None
with socket.create_connection((host, port), timeout=30) as s:
    s.sendall(f"GET /api/teams HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer {token}\r\n\r\n".encode())
    buf = b""
    while (d := s.recv(65536)):
        buf += d
    tid = json.loads(buf.split(b"\r\n\r\n", 1)[1])[0]["id"]
pid = call("POST", f"/api/teams/{tid}/projects", {"name": "chunk line", "snapshot": {}}, token)["id"]
body = json.dumps({"client_id": "c", "base_rev": 0, "ops": [{"op": "set", "path": ["k"], "value": 1}]}).encode()
for ext in (60_000, 65_536, 65_537, 70_000, 72_000, 74_000, 100_000):
    line = f"{len(body):x};e=".encode() + b"v" * ext
    head = (f"POST /api/projects/{pid}/ops HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n"
            "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n").encode()
    answer = exchange(head + line + b"\r\n" + body + b"\r\n0\r\n\r\n")
    status = answer.split(b"\r\n", 1)[0].decode()
    text = answer.split(b"\r\n\r\n", 1)[1][:90].decode(errors="replace")
    print(f"chunk line of {len(line):7d} bytes: {status}  {text}")
