#!/usr/bin/env python3
"""Large writes at the write-ahead log's bound, and everybody else's requests beside them (Python 3
standard library only; the server and client of bench/hostile_common.py).

For BENCH_BW_SECONDS (60): BENCH_BW_HEAVY (1) users each push 10 MB strings (BENCH_BW_PUSH_BYTES)
to a project of their own one after another, and make versions of a 5 MB document (BENCH_BW_DOC_BYTES)
one after another, each in a loop of its own. Meanwhile another user, each kind in a loop of its own
on connections of its own: signs in (a new connection each), registers a new account, reads
`GET /api/me`, pushes 1 KB and 100 KB to a small project, pulls a project of three 10 MB revisions
(`GET /api/projects/{pid}/ops?since=0`, 30 MB), and, with BENCH_BW_OTHER_LARGE=1 (the default), pushes
10 MB and makes a version of its own 5 MB document too. Every request is bounded by 30 s
(BENCH_BW_BOUND). The log's file is sampled every 20 ms.

Per kind: how many, p50 / p99 / max, the statuses, those left without an answer. Targets: sign-ins
and registrations within 3 s, `GET /api/me` p99 <= 1 s, small pushes p99 <= 1.5 s, the 30 MB pull
within 5 s, 10 MB pushes and versions within 8 s, the log within 428 MB, nothing unanswered, no 5xx.

Usage: bound_waits.py EXE WORK   (run by bench/bound_waits.sh)
"""
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_common import pct  # noqa: E402
from hostile_common import (PASSWORD, Client, Server, create_project, isetting, loadavg,  # noqa: E402
                            personal_team, register, rev_of, setting, string_push, verdict)

SECONDS = setting("BENCH_BW_SECONDS", 60)
HEAVY = isetting("BENCH_BW_HEAVY", 1)
PUSH_BYTES = isetting("BENCH_BW_PUSH_BYTES", 10_000_000)
DOC_BYTES = isetting("BENCH_BW_DOC_BYTES", 5_000_000)
OTHER_LARGE = isetting("BENCH_BW_OTHER_LARGE", 1)
BOUND = setting("BENCH_BW_BOUND", 30)
LOG_LIMIT = setting("BENCH_BW_LOG_MB", 428)
# Seconds into the load at which every thread's stack of the server is recorded (gdb), comma-separated,
# into BENCH_SERVER_LOGS (none: never).
STACKS_AT = [float(x) for x in os.environ.get("BENCH_STACKS_AT", "").split(",") if x]

# kind: (label, target in seconds, whether the target is on the p99 (else on the slowest))
KINDS = {
    "sign-in": ("sign-in", 3.0, False),
    "register": ("registration", 3.0, False),
    "me": ("GET /api/me", 1.0, True),
    "push1": ("push 1 KB", 1.5, True),
    "push100": ("push 100 KB", 1.5, True),
    "pull30": ("pull of 30 MB", 5.0, False),
    "heavy-push": ("10 MB push (heavy user)", 8.0, False),
    "heavy-version": ("version of 5 MB (heavy user)", 8.0, False),
    "other-push": ("10 MB push (other user)", 8.0, False),
    "other-version": ("version of 5 MB (other user)", 8.0, False),
}


class Results:
    def __init__(self):
        self.mu = threading.Lock()
        self.by = {k: {"s": [], "status": {}, "none": 0, "at": []} for k in KINDS}

    def add(self, kind, took, status, at):
        with self.mu:
            r = self.by[kind]
            r["status"][str(status)] = r["status"].get(str(status), 0) + 1
            if status == "no answer":
                r["none"] += 1
            else:
                r["s"].append(took)
                r["at"].append(at)


def timed(res, kind, t0, work):
    t = time.monotonic()
    try:
        status = work()
    except Exception as e:  # noqa: BLE001 - counted by kind
        status = "no answer" if type(e).__name__ == "NoAnswer" else type(e).__name__
    res.add(kind, time.monotonic() - t, status, t - t0)
    return status


def doc_set(client_id, base, key, size):
    return string_push(client_id, base, key, size, "d")


class Heavy:
    """One user's 10 MB pushes to one project and versions of a 5 MB document in another."""

    def __init__(self, port, name, kinds):
        self.port, self.kinds = port, kinds
        self.token = register(port, name)
        c = Client(port, self.token)
        tid = personal_team(c)
        self.push_pid, self.push_rev = create_project(c, tid, f"{name}-pushes")
        self.doc_pid, rev = create_project(c, tid, f"{name}-doc")
        a = c.request("POST", f"/api/projects/{self.doc_pid}/ops", doc_set("d", rev, "doc", DOC_BYTES), keep=False)
        if a.status != 200:
            raise SystemExit(f"the 5 MB document: HTTP {a.status}")
        c.close()

    def pushes(self, res, t0, halt):
        c = Client(self.port, self.token)
        n = 0
        while not halt.is_set():
            n += 1

            def work():
                a = c.request("POST", f"/api/projects/{self.push_pid}/ops",
                              string_push("h", self.push_rev, f"k{n % 4}", PUSH_BYTES, "abcdefgh"[n % 8]),
                              bound=BOUND, keep=False)
                if a.status == 200:
                    self.push_rev = rev_of(a.prefix) or self.push_rev
                return a.status
            timed(res, self.kinds[0], t0, work)

    def versions(self, res, t0, halt):
        c = Client(self.port, self.token)
        n = 0
        while not halt.is_set():
            n += 1
            timed(res, self.kinds[1], t0, lambda: c.request("POST", f"/api/projects/{self.doc_pid}/versions",
                                                             {"label": f"v{n}"}, bound=BOUND, keep=False).status)


class Other:
    """The other user's small requests and its 30 MB project."""

    def __init__(self, port):
        self.port = port
        self.token = register(port, "other")
        c = Client(port, self.token)
        tid = personal_team(c)
        self.small_pid, self.small_rev = create_project(c, tid, "small")
        self.big_pid, rev = create_project(c, tid, "thirty")
        for i in range(3):
            a = c.request("POST", f"/api/projects/{self.big_pid}/ops", string_push("b", rev, f"t{i}", 10_000_000, "xyz"[i]),
                          keep=False)
            if a.status != 200:
                raise SystemExit(f"the 30 MB project: HTTP {a.status}")
            rev = rev_of(a.prefix)
        c.close()
        self.registered = 0

    def loop(self, kind, res, t0, halt):
        c = Client(self.port, self.token)
        n = 0
        while not halt.is_set():
            n += 1
            if kind == "sign-in":
                def work():
                    return Client(self.port).request("POST", "/api/auth/login",
                                                     {"username": "other", "password": PASSWORD}, bound=BOUND,
                                                     keep=False).status
            elif kind == "register":
                def work():
                    return Client(self.port).request("POST", "/api/auth/register",
                                                     {"username": f"new{os.getpid()}x{n}", "password": PASSWORD},
                                                     bound=BOUND, keep=False).status
            elif kind == "me":
                def work():
                    return c.request("GET", "/api/me", bound=BOUND, keep=False).status
            elif kind in ("push1", "push100"):
                size = 1_000 if kind == "push1" else 100_000

                def work():
                    a = c.request("POST", f"/api/projects/{self.small_pid}/ops",
                                  string_push("o", 0, kind, size, "abcdefgh"[n % 8]), bound=BOUND, keep=False)
                    return a.status
            else:
                def work():
                    return c.request("GET", f"/api/projects/{self.big_pid}/ops?since=0", bound=BOUND, keep=False).status
            timed(res, kind, t0, work)
            # The light kinds pause a little between requests, as a client would.
            if kind in ("sign-in", "register", "me", "push1", "push100"):
                halt.wait(0.2)


def stacks(pid, t0, halt):
    """Every thread's stack at each of STACKS_AT, into BENCH_SERVER_LOGS."""
    out_dir = os.environ.get("BENCH_SERVER_LOGS", ".")
    for at in STACKS_AT:
        if halt.wait(max(0.0, t0 + at - time.monotonic())):
            return
        path = os.path.join(out_dir, f"stacks-{pid}-{at:.0f}s.txt")
        with open(path, "w") as f:
            subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"], stdout=f,
                           stderr=subprocess.DEVNULL, timeout=120)


class LogPeak(threading.Thread):
    def __init__(self, data):
        super().__init__(daemon=True)
        self.path = os.path.join(data, "zd-revev.sqlite3-wal")
        self.peak, self.halt = 0, threading.Event()

    def run(self):
        while not self.halt.wait(0.02):
            try:
                self.peak = max(self.peak, os.path.getsize(self.path))
            except OSError:
                pass


def report(res, log_peak, errors_logged):
    ok_all = True
    for kind, (label, target, on_p99) in KINDS.items():
        r = res.by[kind]
        if not r["s"] and not r["none"]:
            continue
        s = r["s"]
        p50, p99, top = (pct(s, 50), pct(s, 99), max(s)) if s else (float("nan"),) * 3
        fives = sum(v for k, v in r["status"].items() if k.startswith("5"))
        worst = p99 if on_p99 else top
        ok = bool(s) and worst <= target and r["none"] == 0 and fives == 0
        ok_all &= ok
        statuses = ", ".join(f"{k}: {v}" for k, v in sorted(r["status"].items()))
        print(f"  {label}: {len(s)} answered, p50 {p50:.2f} s, p99 {p99:.2f} s, max {top:.2f} s; {statuses}; "
              f"no answer in {BOUND:.0f} s: {r['none']}   (target {'p99' if on_p99 else 'max'} <= {target:.1f} s, "
              f"no 5xx: {verdict(ok)})")
        slow = sorted((at, t) for at, t in zip(r["at"], s) if t >= 3.0)
        if slow:
            print("    answers of 3 s or more (started at, took): "
                  + ", ".join(f"{at:.1f}+{t:.1f}" for at, t in slow[:12]) + (" ..." if len(slow) > 12 else ""))
    ok_log = log_peak / 1e6 <= LOG_LIMIT
    print(f"  the log's file at most {log_peak / 1e6:.0f} MB (target <= {LOG_LIMIT:.0f} MB: {verdict(ok_log)})")
    print(f"  the server's log: {errors_logged}")
    print(f"  every target: {verdict(ok_all and ok_log)}")


def main():
    sys.stdout.reconfigure(line_buffering=True)
    exe, work = sys.argv[1:3]
    data = os.path.join(work, "data")
    server = Server(exe, work, data).start()
    try:
        heavies = [Heavy(server.port, f"heavy{i}", ("heavy-push", "heavy-version")) for i in range(HEAVY)]
        other = Other(server.port)
        if OTHER_LARGE:
            heavies.append(Heavy(server.port, "otherlarge", ("other-push", "other-version")))
        print(f"  {exe}: load average {loadavg()} at the start, {time.strftime('%H:%M:%S', time.gmtime())} UTC")
        res, halt = Results(), threading.Event()
        peak = LogPeak(data)
        peak.start()
        t0 = time.monotonic()
        threads = []
        for h in heavies:
            threads += [threading.Thread(target=h.pushes, args=(res, t0, halt)),
                        threading.Thread(target=h.versions, args=(res, t0, halt))]
        for kind in ("sign-in", "register", "me", "push1", "push100", "pull30"):
            threads.append(threading.Thread(target=other.loop, args=(kind, res, t0, halt)))
        threads.append(threading.Thread(target=stacks, args=(server.pid, t0, halt)))
        for t in threads:
            t.start()
        time.sleep(SECONDS)
        halt.set()
        for t in threads:
            t.join(BOUND + 10)
        peak.halt.set()
        peak.join()
        with open(server.log, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        errors = {k: text.count(k) for k in ("database is locked", "internal error", "checkpoint of the write-ahead log failed")}
        print(f"  load average {loadavg()} at the end")
        report(res, peak.peak, ", ".join(f"'{k}' {v}" for k, v in errors.items()))
    finally:
        server.kill()


if __name__ == "__main__":
    main()
