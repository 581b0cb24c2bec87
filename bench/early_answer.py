#!/usr/bin/env python3
"""Client of bench/early_answer.sh: uploads refused before their body has arrived, sent by a
client that writes its whole body before it reads anything, at BENCH_RATE (2) MB/s (Python 3
standard library only). Each must see its answer, not a reset:
  a 30 MB team blob upload without a token (401), the same from a viewer (403), a 24 MB push over
  the 16 MiB body limit (413), a 3 MB blob upload without a token (401), and, once the data
  directory's file system is filled below the server's reserve, a 3 MB upload of the owner (507).

Usage: early_answer.py HOST:PORT DATA_DIR
"""
import os
import socket
import sys
import time

from bench_common import expect, verdict

HOST = "127.0.0.1"
RATE = float(os.environ.get("BENCH_RATE", "2")) * 1e6
PASSWORD = "correct horse battery staple 42"
MB = 1000 * 1000


def whole_body_first(port, head, size):
    """Sends head and `size` bytes at RATE, then reads: (what it saw, seconds sending, bytes sent,
    whether the whole body went out)."""
    s = socket.create_connection((HOST, port), timeout=60)
    sent, t0, err = 0, time.monotonic(), None
    piece = b"\x89PNG\r\n\x1a\n" + b"x" * (64 * 1024 - 8)
    try:
        s.sendall(head)
        while sent < size:
            n = min(len(piece), size - sent)
            s.sendall(piece[:n])
            sent += n
            ahead = sent / RATE - (time.monotonic() - t0)
            if ahead > 0:
                time.sleep(ahead)
    except OSError as e:
        err = f"{type(e).__name__} while sending: {e}"
    took = time.monotonic() - t0
    data = b""
    try:
        s.settimeout(30)
        while True:
            got = s.recv(65536)
            if not got:
                break
            data += got
    except OSError as e:
        err = err or f"{type(e).__name__} while reading: {e}"
    s.close()
    line = data.split(b"\r\n", 1)[0].decode(errors="replace") if data else ""
    # A client whose send fails reports that failure and never reads (Python requests and most
    # libraries): what a lenient one would still read is shown beside it.
    if sent < size:
        return f"{err}; a client reading anyway: {line or 'nothing'}", took, sent, False
    return line or err or "nothing", took, sent, True


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    port, data_dir = int(sys.argv[1].rsplit(":", 1)[1]), sys.argv[2]
    owner = expect(port, "POST", "/api/auth/register", body={"username": "owner", "password": PASSWORD}, status=201)["access_token"]
    viewer = expect(port, "POST", "/api/auth/register", body={"username": "viewer", "password": PASSWORD}, status=201)["access_token"]
    tid = expect(port, "GET", "/api/teams", owner)[0]["id"]
    expect(port, "PUT", f"/api/teams/{tid}/members", owner, {"username": "viewer", "role": "viewer"})
    pid = expect(port, "POST", f"/api/teams/{tid}/projects", owner, {"name": "P", "snapshot": {}}, status=201)["id"]

    def blob(token, size):
        h = f"PUT /api/teams/{tid}/blobs/{'a' * 64} HTTP/1.1\r\nHost: x\r\n"
        if token:
            h += f"Authorization: Bearer {token}\r\n"
        return (h + f"Content-Type: image/png\r\nContent-Length: {size}\r\n\r\n").encode(), size

    def push(size):
        return (f"POST /api/projects/{pid}/ops HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {owner}\r\n"
                f"Content-Type: application/json\r\nContent-Length: {size}\r\n\r\n").encode(), size

    cases = [("30 MB team blob upload without a token", blob(None, 30 * MB), "401"),
             ("30 MB team blob upload from a viewer", blob(viewer, 30 * MB), "403"),
             ("24 MB push over the body limit", push(24 * MB), "413"),
             ("3 MB team blob upload without a token", blob(None, 3 * MB), "401"),
             ("3 MB team blob upload on a full disk", blob(owner, 3 * MB), "507")]
    met = 0
    for what, (head, size), want in cases:
        if want == "507":
            # Fills the file system below the server's reserve (a quarter of a small one).
            st = os.statvfs(data_dir)
            reserve = min(256 << 20, st.f_blocks * st.f_frsize // 4)
            fill = st.f_bavail * st.f_frsize - reserve + (8 << 20)
            with open(os.path.join(data_dir, "filler"), "wb") as f:
                f.truncate(0)
                chunk = b"\0" * (1 << 20)
                for _ in range(max(0, fill) >> 20):
                    f.write(chunk)
            time.sleep(1.5)
        saw, took, sent, whole = whole_body_first(port, head, size)
        ok = whole and saw.startswith(f"HTTP/1.1 {want} ")
        met += ok
        print(f"  {what}: sent {sent / MB:.1f} MB in {took:.1f} s, then read: {saw}   (target {want}) {verdict(ok)}", flush=True)
    print(f"  {met} of {len(cases)} saw their answer   (target: all) {verdict(met == len(cases))}", flush=True)


if __name__ == "__main__":
    main()
