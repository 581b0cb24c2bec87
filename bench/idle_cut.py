#!/usr/bin/env python3
"""An idle server after a stream of writes: how soon it starts its write-ahead log over and cuts the
log's file, and what the next client pays (bench/idle_cut.sh; Python 3 standard library only; the
server and client of bench/hostile_common.py).

Eight clients, each a process of its own with an account and a project, push small `set`s one
after another for BENCH_IC_STREAM (45) seconds, so that the log reaches its bounds. Then nobody
writes for BENCH_IC_IDLE (20) seconds. Every 20 ms meanwhile: the log's file length and the log's
length in frames as the shared index's header has it (`-shm`, mxFrame), which falls to a few frames
when the log starts over. Then one client pushes BENCH_IC_NEXT (2 000) small changes one after
another: their rate, p99 and slowest.

Reported: the log's file at the stream's end; the seconds after it until the log started over and
until its file was 20.6 MB or less (the usual bound's file); the file at the idle time's end; the
next client's figures. Target: started over and cut within a few seconds (BENCH_IC_TARGET, 5),
also beside other programs' syncing writes.

Usage: idle_cut.py EXE WORK
"""
import multiprocessing
import os
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_common import pct  # noqa: E402
from hostile_common import (Client, Server, create_project, isetting, loadavg, personal_team, register,  # noqa: E402
                            rev_of, setting, verdict)

STREAM = setting("BENCH_IC_STREAM", 45)
IDLE = setting("BENCH_IC_IDLE", 20)
NEXT = isetting("BENCH_IC_NEXT", 2000)
TARGET = setting("BENCH_IC_TARGET", 5)
CLIENTS = 8
USUAL_FILE = 20.6e6
DB = "zd-revev.sqlite3"


def small_push(client_id, base, n):
    return f'{{"client_id":"{client_id}","base_rev":{base},"ops":[{{"op":"set","path":["k{n % 50}"],"value":{n}}}]}}'.encode()


def pusher(port, token, pid, rev, index, until, out):
    c = Client(port, token)
    n, bad = 0, 0
    while time.monotonic() < until:
        n += 1
        a = c.request("POST", f"/api/projects/{pid}/ops", small_push(f"c{index}", rev, n), bound=120)
        if a.status == 200:
            rev = rev_of(a.prefix)
        else:
            bad += 1
    out.put((n, bad))


def frames(shm):
    """mxFrame of the shared index's header, None while its two copies differ or it is unreadable."""
    try:
        with open(shm, "rb") as f:
            h = f.read(96)
    except OSError:
        return None
    if len(h) < 96 or h[:48] != h[48:96]:
        return None
    return struct.unpack_from("=I", h, 16)[0]


class Sampler(threading.Thread):
    def __init__(self, data):
        super().__init__(daemon=True)
        self.wal = os.path.join(data, DB + "-wal")
        self.shm = os.path.join(data, DB + "-shm")
        self.samples = []  # (monotonic, file bytes, frames or None)
        self.halt = threading.Event()

    def run(self):
        while not self.halt.wait(0.02):
            try:
                size = os.path.getsize(self.wal)
            except OSError:
                size = 0
            self.samples.append((time.monotonic(), size, frames(self.shm)))


def main():
    sys.stdout.reconfigure(line_buffering=True)
    exe, work = sys.argv[1:3]
    data = os.path.join(work, "data")
    server = Server(exe, work, data).start()
    try:
        port = server.port
        accounts = []
        for i in range(CLIENTS):
            token = register(port, f"pusher{i}")
            c = Client(port, token)
            pid, rev = create_project(c, personal_team(c), f"P{i}")
            c.close()
            accounts.append((token, pid, rev))
        print(f"  {exe}: load average {loadavg()} at the start, {time.strftime('%H:%M:%S', time.gmtime())} UTC")
        sampler = Sampler(data)
        sampler.start()
        out = multiprocessing.Queue()
        until = time.monotonic() + STREAM
        procs = [multiprocessing.Process(target=pusher, args=(port, t, p, r, i, until, out))
                 for i, (t, p, r) in enumerate(accounts)]
        t0 = time.monotonic()
        for p in procs:
            p.start()
        pushed = bad = 0
        for _ in procs:
            n, b = out.get()
            pushed, bad = pushed + n, bad + b
        for p in procs:
            p.join()
        end = time.monotonic()
        peak = max((s for _, s, _ in sampler.samples), default=0)
        print(f"  stream: {pushed / (end - t0):.0f} pushes a second ({pushed}, {bad} not 200), the log's file at "
              f"most {peak / 1e6:.0f} MB")
        time.sleep(IDLE)
        sampler.halt.set()
        sampler.join()
        after = [(t - end, s, f) for t, s, f in sampler.samples if t >= end]
        at_end = after[0][1] if after else 0
        frames_end = next((f for _, _, f in after if f is not None), None)
        # The log started over: its length in frames fell to a few hundred or less.
        restart = next((t for t, _, f in after if f is not None and frames_end is not None and f < min(frames_end, 1000)
                        and frames_end >= 1000), None)
        cut = next((t for t, s, _ in after if s <= USUAL_FILE), None)
        last = after[-1][1] if after else 0
        ok = at_end <= USUAL_FILE or (cut is not None and cut <= TARGET)
        fmt = lambda v: "never" if v is None else f"{v:.1f} s"  # noqa: E731
        print(f"  idle: the log's file {at_end / 1e6:.0f} MB ({frames_end} frames) at the stream's end; started over "
              f"after {fmt(restart) if frames_end and frames_end >= 1000 else '(short already)'}, its file 20.6 MB or "
              f"less after {fmt(cut)}; {last / 1e6:.1f} MB after {IDLE:.0f} s   (target: within {TARGET:.0f} s: "
              f"{verdict(ok)})")
        token, pid, _ = accounts[0]
        c = Client(port, token)
        rev = rev_of(c.request("POST", f"/api/projects/{pid}/ops", small_push("n", 0, 0), bound=120).prefix)
        each = []
        t1 = time.monotonic()
        for n in range(1, NEXT + 1):
            t = time.monotonic()
            a = c.request("POST", f"/api/projects/{pid}/ops", small_push("n", rev, n), bound=120)
            each.append(time.monotonic() - t)
            if a.status == 200:
                rev = rev_of(a.prefix)
        took = time.monotonic() - t1
        print(f"  the next client: {NEXT} pushes at {NEXT / took:.0f} a second, p99 {pct(each, 99) * 1e3:.1f} ms, "
              f"slowest {max(each) * 1e3:.0f} ms; the log's file then {os.path.getsize(sampler.wal) / 1e6:.1f} MB")
        print(f"  load average {loadavg()} at the end")
    finally:
        server.kill()


if __name__ == "__main__":
    main()
