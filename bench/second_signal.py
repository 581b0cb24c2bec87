#!/usr/bin/env python3
"""A second signal during a stop under load (bench/second_signal.sh; Python 3 standard library and
bench/hostile_common.py).

Each run (the executables in turns) sets up a fresh data directory: a project of BENCH_SS_PULL_MB
(30) MB that readers pull, a document of BENCH_SS_DOC_MB (60) MB that is restored, and a project per
writer. Then it starts the server on it and puts under way, for BENCH_SS_LOAD (6) seconds:
  BENCH_SS_READERS (2) readers pulling GET /api/projects/{pid}/ops?since=0 of the 30 MB project,
  BENCH_SS_WRITERS (4) writers pushing, each to its own project, sets of small values and (every
      fourth push) of 1 MB strings,
  one client restoring the large document to its head revision, one restore after another;
then SIGTERM, and BENCH_SS_AFTER seconds later (default 0.5, 1, 2, 4, 7 s by turns) a second
SIGTERM. Reported per run: the seconds from the second signal to the exit, the exit status, and the
last stop line the server had logged before the second signal. Then the server is started again on
the directory (its log replayed): every push answered 200 before the stop must be in its project;
the server is stopped gracefully and the database file must pass PRAGMA integrity_check.
With BENCH_SS_TASKS=1 a server still running BENCH_SS_TASKS_AFTER (1.3) s after the second signal has
its threads' states and the kernel stacks of those waiting for the disk written to BENCH_SS_STACKS_DIR
as tasks-exe-N-run-R.txt (without halting it).
With BENCH_SS_STACKS=1 a server still running 1 s after the second signal has its threads' stacks
written to BENCH_SS_STACKS_DIR (default WORK, removed at the end) as stacks-exe-N-run-R.txt (gdb
halts the server meanwhile, so such a run's time says nothing).

Target: every second signal ends the process with status 130 within 3 s; nothing acknowledged
lost; integrity_check "ok".

Usage: second_signal.py WORK RUNS EXE [EXE...]
"""
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import hostile_common as hc  # noqa: E402

PULL_MB = hc.isetting("BENCH_SS_PULL_MB", 30)
DOC_MB = hc.isetting("BENCH_SS_DOC_MB", 60)
LOAD_S = hc.setting("BENCH_SS_LOAD", 6)
READERS = hc.isetting("BENCH_SS_READERS", 2)
WRITERS = hc.isetting("BENCH_SS_WRITERS", 4)
AFTER = [float(x) for x in os.environ.get("BENCH_SS_AFTER", "0.5 1 2 4 7").split()]
STACKS = os.environ.get("BENCH_SS_STACKS") == "1"
TASKS = os.environ.get("BENCH_SS_TASKS") == "1"
TASKS_AFTER = hc.setting("BENCH_SS_TASKS_AFTER", 1.3)
BOUND_S = 3.0
HURRIED = 130
START_S = hc.setting("BENCH_SS_START_S", 120)
STOP_LINES = ("still under way", "closing", "cancelled by the stop", "rolled back", "second signal")


class Server(hc.Server):
    """hc.Server that waits up to START_S for the address: beside syncing writers a fresh data
    directory's first start (its migrations' syncs) can take longer than hc.Server's 20 s."""

    start_s = START_S


class Setup:
    """One executable's data directory and what lives in it."""

    def __init__(self, exe, work):
        self.exe, self.work = exe, work
        self.data = os.path.join(work, "data")
        self.server = Server(exe, work, self.data)
        # Per writer: (username, token, pid, rev); what each acknowledged: key -> value length.
        self.writers, self.acked = [], []
        self.top = None

    def build(self):
        srv = self.server.start()
        port = srv.port
        for what, name, mb, pieces in (("pull", "puller", PULL_MB, 3), ("doc", "restorer", DOC_MB, 4)):
            token = hc.register(port, name)
            c = hc.Client(port, token)
            pid, rev = hc.create_project(c, hc.personal_team(c), what)
            for i in range(pieces):
                rev = hc.push(c, pid, hc.string_push("g", rev, f"k{i}", mb * 1_000_000 // pieces, "abcd"[i % 4]),
                              what=f"grow {what}", bound=900)
            c.close()
            if what == "pull":
                self.pull = (token, pid)
            else:
                self.doc, self.top = (token, pid), rev
        for w in range(WRITERS):
            token = hc.register(port, f"writer{w}")
            c = hc.Client(port, token)
            pid, rev = hc.create_project(c, hc.personal_team(c), "w")
            c.close()
            self.writers.append([f"writer{w}", token, pid, rev])
            self.acked.append({})
        if srv.terminate() in (None, "gone"):
            raise SystemExit("the server did not stop after the setup")

    def tokens_fresh(self):
        """Signs every user in again: access tokens live 15 minutes."""
        port = self.server.port
        for w in self.writers:
            w[1] = hc.expect_json(hc.Client(port), "POST", "/api/auth/login",
                                  {"username": w[0], "password": hc.PASSWORD}, 200, "sign in")["access_token"]
        for attr, name in (("pull", "puller"), ("doc", "restorer")):
            token = hc.expect_json(hc.Client(port), "POST", "/api/auth/login",
                                   {"username": name, "password": hc.PASSWORD}, 200, "sign in")["access_token"]
            setattr(self, attr, (token, getattr(self, attr)[1]))


def load(setup, run, halt, stopping, counts):
    """The load's threads; each ends at `halt` or when the server stops answering."""
    port = setup.server.port

    def guarded(name, body):
        def go():
            try:
                body()
            except Exception as e:  # noqa: BLE001 - the stop ends every client one way or another
                if not halt.is_set() and not stopping.is_set():
                    counts[f"{name.rstrip('0123456789')} failed ({type(e).__name__})"] += 1
        return threading.Thread(target=go, name=name, daemon=True)

    def reader():
        token, pid = setup.pull
        c = hc.Client(port, token)
        while not halt.is_set():
            a = c.request("GET", f"/api/projects/{pid}/ops?since=0", keep=False, bound=120)
            counts["pulls" if a.status == 200 else f"pull {a.status}"] += 1

    def writer(w):
        _, token, pid, rev = setup.writers[w]
        acked = setup.acked[w]
        c = hc.Client(port, token)
        i = 0
        while not halt.is_set():
            if i % 4 == 3:
                key, size = f"big{i % 8}", 1_000_000
                body = hc.string_push(f"w{w}", rev, key, size + 60, "x")
                size = len(body) - len(hc.set_prefix(f"w{w}", rev, key)) - 2 - len(hc.SET_SUFFIX)
            else:
                key, size = f"r{run}n{i}", 12
                body = hc.set_prefix(f"w{w}", rev, key) + b'"' + b"v" * size + b'"' + hc.SET_SUFFIX
            a = c.request("POST", f"/api/projects/{pid}/ops", body, keep=False, bound=120)
            if a.status == 200:
                rev = hc.rev_of(a.prefix) or rev
                setup.writers[w][3] = rev
                acked[key] = size
                counts["pushes"] += 1
            else:
                counts[f"push {a.status}"] += 1
            i += 1

    def restorer():
        token, pid = setup.doc
        c = hc.Client(port, token)
        while not halt.is_set():
            a = c.request("POST", f"/api/projects/{pid}/restore", {"client_id": "rs", "rev": setup.top}, keep=False,
                          bound=300)
            counts["restores" if a.status == 200 else f"restore {a.status}"] += 1

    threads = [guarded(f"reader{r}", reader) for r in range(READERS)]
    threads += [guarded(f"writer{w}", lambda w=w: writer(w)) for w in range(WRITERS)]
    threads.append(guarded("restorer", restorer))
    return threads


class Counts(dict):
    def __missing__(self, key):
        return 0


def last_stop_line(log, since):
    """The last line of the stop that the server logged from byte `since` of its log."""
    with open(log, errors="replace") as f:
        f.seek(since)
        lines = [line.strip() for line in f if any(s in line for s in STOP_LINES)]
    if not lines:
        return "-"
    text = lines[-1]
    return text.split(": ", 1)[-1] if ": " in text else text


def verify(setup):
    """The server started again on the directory: the acknowledged pushes that are missing, and the
    integrity check after its graceful stop."""
    srv = setup.server.start()
    setup.tokens_fresh()
    missing = 0
    for w, (_, token, pid, _) in enumerate(setup.writers):
        c = hc.Client(srv.port, token)
        doc = hc.expect_json(c, "GET", f"/api/projects/{pid}", what="read back")["snapshot"]
        c.close()
        for key, size in setup.acked[w].items():
            value = doc.get(key)
            if not isinstance(value, str) or len(value) != size:
                missing += 1
    stopped = srv.terminate()
    if stopped in (None, "gone"):
        return missing, f"the graceful stop after the check failed ({stopped})"
    conn = sqlite3.connect(os.path.join(setup.data, "zd-revev.sqlite3"))
    try:
        check = conn.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        conn.close()
    return missing, check


def one_stop(setup, run, after):
    srv = setup.server.start()
    setup.tokens_fresh()
    counts = Counts()
    halt, stopping = threading.Event(), threading.Event()
    threads = load(setup, run, halt, stopping, counts)
    for t in threads:
        t.start()
    time.sleep(LOAD_S)
    log_at = os.path.getsize(srv.log)
    stopping.set()
    first = time.monotonic()
    srv.proc.send_signal(signal.SIGTERM)
    try:
        srv.proc.wait(after)
    except subprocess.TimeoutExpired:
        pass
    result = {"after": after, "counts": dict(counts)}
    if srv.proc.poll() is not None:
        result.update(took=None, status=srv.proc.returncode, stop_took=time.monotonic() - first)
    else:
        line = last_stop_line(srv.log, log_at)
        second = time.monotonic()
        srv.proc.send_signal(signal.SIGTERM)
        if TASKS:
            try:
                srv.proc.wait(TASKS_AFTER)
            except subprocess.TimeoutExpired:
                where = os.environ.get("BENCH_SS_STACKS_DIR", setup.work)
                os.makedirs(where, exist_ok=True)
                with open(os.path.join(where, f"tasks-{os.path.basename(setup.work)}.txt"), "w") as out:
                    out.write(tasks_text(srv.pid, kernel=True))
        if STACKS:
            try:
                srv.proc.wait(1.0)
            except subprocess.TimeoutExpired:
                where = os.environ.get("BENCH_SS_STACKS_DIR", setup.work)
                os.makedirs(where, exist_ok=True)
                with open(os.path.join(where, f"stacks-{os.path.basename(setup.work)}.txt"), "w") as out:
                    out.write(tasks_text(srv.pid))
                    out.flush()
                    subprocess.run(["gdb", "-p", str(srv.pid), "-batch", "-ex", "thread apply all bt 40"],
                                   stdout=out, stderr=subprocess.STDOUT, check=False)
        try:
            srv.proc.wait(60)
            took = time.monotonic() - second
        except subprocess.TimeoutExpired:
            took = None
            srv.proc.kill()
            srv.proc.wait()
        result.update(took=took, status=srv.proc.returncode, line=line)
    halt.set()
    for t in threads:
        t.join(5)
    result["missing"], result["check"] = verify(setup)
    return result


def tasks_text(pid, kernel=False):
    """Each thread's state, kernel wait and pending signals (a signal waits for the thread the
    kernel handed it to, which in an uninterruptible sleep takes it only when that sleep ends), and
    with `kernel` the kernel stacks of the threads in such a sleep (a process whose thread sleeps
    so ends only once that sleep does)."""
    lines = []
    try:
        for tid in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
            base = f"/proc/{pid}/task/{tid}"
            try:
                fields = dict(line.split(":", 1) for line in open(f"{base}/status") if ":" in line)
                wchan = open(f"{base}/wchan").read().strip()
            except OSError:
                continue
            lines.append(f"task {tid} {fields.get('Name', '').strip()}: state {fields.get('State', '').strip()}, "
                         f"wchan {wchan or '-'}, SigPnd {fields.get('SigPnd', '').strip()}, "
                         f"ShdPnd {fields.get('ShdPnd', '').strip()}, SigBlk {fields.get('SigBlk', '').strip()}")
            if kernel and fields.get("State", "").strip().startswith("D"):
                try:
                    lines.extend("    " + f for f in open(f"{base}/stack").read().splitlines()[:14])
                except OSError:
                    pass
    except OSError:
        pass
    return "\n".join(lines) + "\n"


def describe(r):
    c = r["counts"]
    load_text = ", ".join(f"{k} {v}" for k, v in sorted(c.items()))
    if r["took"] is None and "line" not in r:
        head = (f"stop ended with status {r['status']} {r['stop_took']:.2f} s after the first signal, before the "
                f"second ({r['after']:.1f} s)")
    elif r["took"] is None:
        head = f"second signal {r['after']:.1f} s after the first: still running 60 s later, killed"
    else:
        head = (f"second signal {r['after']:.1f} s after the first (stop at: {r['line']}): exit {r['took']:.2f} s "
                f"later, status {r['status']}")
    return f"{head}; load before the stop: {load_text}; acknowledged missing {r['missing']}; integrity {r['check']}"


def main():
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    work, runs, exes = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    results = {exe: [] for exe in exes}
    for run in range(runs):
        after = AFTER[run % len(AFTER)]
        for n, exe in enumerate(exes):
            d = os.path.join(work, f"exe-{n}-run-{run}")
            os.makedirs(d)
            s = Setup(exe, d)
            s.build()
            r = one_stop(s, run, after)
            results[exe].append(r)
            print(f"  run {run + 1} {exe}: {describe(r)} (load average {hc.loadavg()})", flush=True)
            shutil.rmtree(d, ignore_errors=True)
    for exe, rs in results.items():
        hurried = [r for r in rs if "line" in r]
        times = sorted(r["took"] for r in hurried if r["took"] is not None)
        within = sum(1 for r in hurried if r["took"] is not None and r["took"] <= BOUND_S and r["status"] == HURRIED)
        lost = sum(r["missing"] for r in rs)
        sound = sum(1 for r in rs if r["check"] == "ok")
        spread = f"{times[0]:.2f} to {times[-1]:.2f} s" if times else "none"
        ok = hurried and within == len(hurried) and lost == 0 and sound == len(rs)
        print(f"{exe}: {within} of {len(hurried)} second signals ended the process with {HURRIED} within "
              f"{BOUND_S:.0f} s (exits {spread}); {len(rs) - len(hurried)} stops ended before the second signal; "
              f"acknowledged pushes missing {lost}; integrity ok {sound} of {len(rs)}   "
              f"{'met' if ok else 'MISSED'}", flush=True)


if __name__ == "__main__":
    main()
