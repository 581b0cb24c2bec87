#!/usr/bin/env python3
"""SIGTERM of a server holding long polls and websockets on every event loop, again and again
(bench/stop_under_load.sh; Python 3 standard library and bench/hostile_common.py).

Each run starts a fresh server, registers 10 accounts with a project each (3 revisions), opens
BENCH_LONG_POLLS (40) long polls (GET .../ops?since=3&wait=30), 40 project websockets and 10 user
websockets, then sends SIGTERM and times the exit. A server still running BENCH_HANG_S (30) seconds
after the signal counts as hung: its threads' stacks go to WORK/hang-N.txt (when gdb is installed)
and it is killed.

Target: every run exits with status 0 within the 10 s grace and about a second more.

Usage: stop_under_load.py EXE WORK [RUNS]
"""
import base64
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import hostile_common as hc  # noqa: E402

LONG_POLLS = hc.isetting("BENCH_LONG_POLLS", 40)
HANG_S = hc.setting("BENCH_HANG_S", 30)


def ws_open(port, path, ticket):
    s = socket.create_connection((hc.SERVER_ADDR, port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET {path}?ticket={ticket} HTTP/1.1\r\nHost: {hc.SERVER_ADDR}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    s.settimeout(10)
    head = b""
    while b"\r\n\r\n" not in head:
        data = s.recv(4096)
        if not data:
            raise SystemExit(f"websocket {path} closed during the handshake")
        head += data
    if b" 101 " not in head.split(b"\r\n")[0]:
        raise SystemExit(f"websocket {path} refused: {head[:80]!r}")
    return s


def one_stop(exe, work, run):
    srv = hc.Server(exe, work, os.path.join(work, "data")).start()
    port, socks, users = srv.port, [], []
    for i in range(10):
        token = hc.register(port, f"user{i}")
        c = hc.Client(port, token)
        pid, _ = hc.create_project(c, hc.personal_team(c), "p")
        for k in range(3):
            hc.push(c, pid, hc.string_push("c1", 0, f"k{k}", 200))
        users.append((token, c, pid))
    for i in range(LONG_POLLS):
        token, _, pid = users[i % 10]
        s = socket.create_connection((hc.SERVER_ADDR, port))
        s.sendall(f"GET /api/projects/{pid}/ops?since=3&wait=30 HTTP/1.1\r\nHost: {hc.SERVER_ADDR}\r\n"
                  f"Authorization: Bearer {token}\r\n\r\n".encode())
        socks.append(s)
    for i in range(40):
        _, c, pid = users[i % 10]
        ticket, err = hc.ticket(c, pid)
        if err:
            raise SystemExit(err)
        socks.append(ws_open(port, f"/api/projects/{pid}/ws", ticket))
    for _, c, _ in users:
        socks.append(ws_open(port, "/api/ws", c.request("POST", "/api/ws-ticket", b"{}").json()["ticket"]))
    time.sleep(0.5)
    t0 = time.monotonic()
    srv.proc.send_signal(signal.SIGTERM)
    try:
        srv.proc.wait(HANG_S)
        took = time.monotonic() - t0
        status = srv.proc.returncode
        print(f"run {run}: exited in {took:.2f} s, status {status}", flush=True)
    except subprocess.TimeoutExpired:
        took, status = None, None
        print(f"run {run}: still running {HANG_S:.0f} s after SIGTERM (pid {srv.pid}): HUNG", flush=True)
        if shutil.which("gdb"):
            with open(os.path.join(work, f"hang-{run}.txt"), "w") as out:
                subprocess.run(["gdb", "-p", str(srv.pid), "-batch", "-ex", "thread apply all bt 30"],
                               stdout=out, stderr=subprocess.STDOUT, check=False)
        srv.proc.kill()
        srv.proc.wait()
    for s in socks:
        s.close()
    for _, c, _ in users:
        c.close()
    return took, status


def main():
    if len(sys.argv) < 3:
        raise SystemExit("usage: stop_under_load.py EXE WORK [RUNS]")
    exe, work = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    results = []
    for run in range(runs):
        run_dir = os.path.join(work, f"run-{run}")
        os.makedirs(run_dir)
        results.append(one_stop(exe, run_dir, run))
        if results[-1][1] == 0:
            shutil.rmtree(run_dir, ignore_errors=True)
    times = [t for t, s in results if t is not None]
    hung = sum(1 for t, _ in results if t is None)
    failed = sum(1 for t, s in results if t is not None and s != 0)
    spread = f"{min(times):.2f} to {max(times):.2f} s" if times else "none"
    ok = hung == 0 and failed == 0 and all(t <= 11.5 for t in times)
    print(f"stops: {runs}; hung {hung}; exited with another status {failed}; exit times {spread}; "
          f"load average {hc.loadavg()}   (target: none hung, status 0, within the grace + 1.5 s) "
          f"{'met' if ok else 'MISSED'}")


if __name__ == "__main__":
    main()
