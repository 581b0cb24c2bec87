#!/usr/bin/env python3
"""A stop with a request in flight, the shape of the suite's stop test, from outside (bench/
stop_in_flight.sh; Python 3 standard library only).

Each run starts a fresh server, opens an idle connection and another (with BENCH_SIF_ACCEPTED=1
each first answered once, so that the server has accepted both), sends on the second a request's
head and half its declared body, waits BENCH_SIF_PAUSE seconds (0.3, as the test does; 0: the signal
right after the bytes, before the server may have read them), sends SIGTERM, half a second later
the rest of the body, and reads the answer. Reported per run: the answer (200, or the connection
reset), how long after the answer the process exited and with which status; with BENCH_SIF_STRACE=1
the server runs under strace and the syncs it made after the signal are listed with their times.

Targets: every request in flight answered 200; every exit 0.

Usage: stop_in_flight.py EXE WORK RUNS
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

PAUSE = float(os.environ.get("BENCH_SIF_PAUSE", "0.3"))
STRACE = os.environ.get("BENCH_SIF_STRACE") == "1"
ACCEPTED = os.environ.get("BENCH_SIF_ACCEPTED") == "1"
HEAD = b"GET /api/health HTTP/1.1\r\nhost: x\r\ncontent-length: 10\r\n\r\nabcde"


def start(exe, data, trace):
    env = dict(os.environ, ZD_REVEV_DATA_DIR=data, ZD_REVEV_BIND="127.0.0.1:0", ZD_REVEV_PUBLIC_URL="http://127.0.0.1")
    env.pop("ZD_REVEV_CONFIG", None)
    cmd = [exe, "serve"]
    if STRACE:
        cmd = ["strace", "-f", "-tt", "-T", "-e", "trace=fsync,fdatasync,unlink", "-o", trace] + cmd
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    port = int(re.search(r":(\d+)\s*$", p.stdout.readline().decode()).group(1))
    pid = p.pid
    if STRACE:
        pid = int(subprocess.run(["pgrep", "-P", str(p.pid)], capture_output=True, text=True).stdout.split()[0])
    return p, pid, port


def one(exe, work, n):
    data = os.path.join(work, f"data-{n}")
    trace = os.path.join(work, f"strace-{n}.txt")
    p, pid, port = start(exe, data, trace)
    idle = socket.create_connection(("127.0.0.1", port))
    busy = socket.create_connection(("127.0.0.1", port))
    if ACCEPTED:
        # Each answered once on its keep-alive connection: the server has accepted both.
        for c in (idle, busy):
            c.sendall(b"GET /api/health HTTP/1.1\r\nhost: x\r\n\r\n")
            c.settimeout(30)
            got = b""
            while not got.endswith(b"}"):
                got += c.recv(4096)
    busy.sendall(HEAD)
    time.sleep(PAUSE)
    signalled = time.time()
    os.kill(pid, signal.SIGTERM)
    time.sleep(0.5)
    answer = "200"
    try:
        busy.sendall(b"fghij")
        busy.settimeout(30)
        got = busy.recv(4096)
        if not got.startswith(b"HTTP/1.1 200"):
            answer = repr(got[:20])
    except OSError as e:
        answer = f"reset ({e.strerror})"
    answered = time.monotonic()
    try:
        p.wait(120)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    exit_after = time.monotonic() - answered
    status = p.returncode
    idle.close()
    busy.close()
    syncs = []
    if STRACE:
        stamp = time.strftime("%H:%M:%S", time.localtime(signalled)) + f".{int(signalled % 1 * 1e6):06d}"
        for line in open(trace):
            m = re.search(r"^\d+\s+(\S+) (\w+)\((\d+|\".*?\")\).*<([\d.]+)>", line)
            if m and m.group(1) > stamp:
                syncs.append(f"{m.group(2)} {float(m.group(4)):.2f} s")
    shutil.rmtree(data, ignore_errors=True)
    return answer, exit_after, status, syncs


def main():
    exe, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    os.makedirs(work, exist_ok=True)
    answers, exits, statuses = {}, [], {}
    for n in range(runs):
        answer, exit_after, status, syncs = one(exe, work, n)
        answers[answer] = answers.get(answer, 0) + 1
        statuses[status] = statuses.get(status, 0) + 1
        exits.append(exit_after)
        load = open("/proc/loadavg").read().split()[0]
        print(f"  {n + 1}: {answer}, exit {exit_after:.2f} s after the answer, status {status} (load {load})"
              + (f"; syncs after the signal: {', '.join(syncs)}" if syncs else ""), flush=True)
    exits.sort()
    print(f"  answers {answers}; exit after the answer: median {exits[len(exits) // 2]:.2f} s, max {exits[-1]:.2f} s; "
          f"statuses {statuses}: {'met' if answers == {'200': runs} and statuses == {0: runs} else 'MISSED'}")


if __name__ == "__main__":
    main()
