#!/usr/bin/env python3
"""Resident memory under a mix of large work at once (bench/mem_mix.sh; Python 3 standard library
only; the server, clients and probes of bench/hostile_common.py, the large document of
bench/db_units.py).

Setup: a team whose owner grows a project to BENCH_LARGE_REVS (10) revisions of BENCH_GROW_PIECE
(15 MB) strings, a new member each: a document of 150 MB. Then, for BENCH_MIX_SECONDS (60), at once:
  pushers     N accounts, each from its own address (127.0.0.10 and up), push in a loop into a
              project of their own a body of BENCH_MIX_PUSH_MIB (8) MiB: one `set` of an array of
              {"a":1} objects (bench/many_users.py's large pushes)
  versioners  N members make versions of the large document (POST .../versions), one after another
  restorers   N members restore it to revision 1, then back to the revision it was grown to, in turn
              (POST .../restore)
  readers     N members GET the large document reading BENCH_MIX_READ_RATE (64 KiB) a second
              (receive buffer 64 KiB), each GET for BENCH_MIX_READ_SECONDS (20 s), then a new one
Beside it the bystander's GET /api/me, 1 KB and 40 KB pushes and GET of its small project, each in
a loop on its own connection.

Cases (the counts of pushers, versioners, restorers, readers; each overridable by
BENCH_MIX_PUSHERS, BENCH_MIX_VERSIONERS, BENCH_MIX_RESTORERS, BENCH_MIX_READERS):
  mix                10, 2, 1, 4
  versions-restores   0, 2, 1, 0
  restore             0, 0, 1, 0
  pushes-readers     10, 0, 0, 4

Memory: VmHWM reset (clear_refs 5) at the load's start and VmRSS sampled every BENCH_MIX_SAMPLE_MS
(20 ms) until the last request of the load has ended; the peak is the larger of the two, with the
time the samples spent over BENCH_PEAK_LIMIT_MIB (640 MiB) in all and at the longest stretch.
Targets: peak <= 640 MiB; the bystander's p99 <= 1 s and max <= 2 s, none failed, and its
GET /api/me max <= 0.5 s.

Usage: mem_mix.py CASE EXE WORK
"""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_common import Memory  # noqa: E402
from db_units import large_document  # noqa: E402
from hostile_common import (SERVER_ADDR, Client, Probes, Server, array_push, connect, create_project,  # noqa: E402
                            isetting, loadavg, log, make_team, personal_team, register, request_head, rev_of,
                            setting, spread, tally, verdict)

CASES = {
    "mix": (10, 2, 1, 4),
    "versions-restores": (0, 2, 1, 0),
    "restore": (0, 0, 1, 0),
    "pushes-readers": (10, 0, 0, 4),
}
SECONDS = setting("BENCH_MIX_SECONDS", 60)
PUSH_BYTES = isetting("BENCH_MIX_PUSH_MIB", 8) << 20
READ_RATE = isetting("BENCH_MIX_READ_RATE", 64 << 10)
READ_SECONDS = setting("BENCH_MIX_READ_SECONDS", 20)
SAMPLE_S = setting("BENCH_MIX_SAMPLE_MS", 20) / 1000
PEAK_LIMIT_MIB = setting("BENCH_PEAK_LIMIT_MIB", 640)
ME_MAX_MS = setting("BENCH_MIX_ME_MAX_MS", 500)
TRACE = os.environ.get("BENCH_TRACE")
ITEM = b'{"a":1}'
BOUND = 900


class RssWatch(threading.Thread):
    """VmRSS every SAMPLE_S seconds: the largest, and how long the samples stayed over the limit."""

    def __init__(self, memory, limit_kib):
        super().__init__(daemon=True)
        self.memory, self.limit = memory, limit_kib
        self.halt = threading.Event()
        self.top = 0
        self.over = 0.0
        self.longest = 0.0
        self.samples = []

    def run(self):
        t0 = last = time.monotonic()
        stretch = 0.0
        while not self.halt.is_set():
            kib = self.memory.kib("VmRSS") or 0
            now = time.monotonic()
            self.samples.append((now - t0, kib))
            self.top = max(self.top, kib)
            if kib > self.limit:
                self.over += now - last
                stretch += now - last
                self.longest = max(self.longest, stretch)
            else:
                stretch = 0.0
            last = now
            self.halt.wait(SAMPLE_S)

    def stop(self):
        self.halt.set()
        self.join()
        if TRACE:
            with open(TRACE, "a") as f:
                f.writelines(f"{t:.3f} {kib}\n" for t, kib in self.samples)


class Work:
    """Requests of one kind from several threads: (status, seconds) each."""

    def __init__(self, label):
        self.label, self.done, self.lock = label, [], threading.Lock()

    def add(self, status, took):
        with self.lock:
            self.done.append((status, took))

    def line(self):
        ok = [t for s, t in self.done if s == 200 or s == 201]
        return f"    {self.label}: {tally(s for s, _ in self.done)}; answered {spread(ok)}"


def timed(work, call):
    t = time.monotonic()
    try:
        status = call()
    except Exception as e:  # noqa: BLE001 - a failed request is a figure
        status = type(e).__name__
    work.add(status, time.monotonic() - t)
    return status


def pusher(port, i, halt, go, ready, work):
    source = f"127.0.0.{10 + i}"
    token = register(port, f"pusher{i}", source=source)
    c = Client(port, token, source)
    pid, rev = create_project(c, personal_team(c), f"Pushed {i}")
    ready.release()
    go.wait()
    while not halt.is_set():
        body = array_push(f"p{i}", rev, "data", PUSH_BYTES, ITEM)
        got = {}

        def call():
            a = c.request("POST", f"/api/projects/{pid}/ops", body, bound=BOUND, keep=False)
            got["a"] = a
            return a.status

        if timed(work, call) == 200:
            rev = rev_of(got["a"].prefix) or rev
        elif "a" not in got:
            halt.wait(0.5)
    c.close()


def versioner(port, token, pid, halt, work):
    c = Client(port, token)
    n = 0
    while not halt.is_set():
        n += 1
        timed(work, lambda: c.request("POST", f"/api/projects/{pid}/versions", {"label": f"v{n}"}, bound=BOUND,
                                      keep=False).status)
    c.close()


def restorer(port, token, pid, revs, halt, work):
    c = Client(port, token)
    n = 0
    while not halt.is_set():
        rev = revs[n % len(revs)]
        n += 1
        timed(work, lambda: c.request("POST", f"/api/projects/{pid}/restore", {"client_id": "rs", "rev": rev},
                                      bound=BOUND, keep=False).status)
    c.close()


def reader(port, token, pid, halt, work):
    """GETs of the document read at READ_RATE, each ended READ_SECONDS after its first bytes (or at
    its end); the answer may first wait its turn behind the large work."""
    while not halt.is_set():
        status, got = "no answer", 0
        try:
            s = connect(port, SERVER_ADDR, 30.0, rcvbuf=64 << 10)
            s.sendall(request_head("GET", f"/api/projects/{pid}", token))
            s.settimeout(BOUND)
            first = None
            while not halt.is_set():
                data = s.recv(8 << 10)
                if not data:
                    break
                if first is None:
                    first = time.monotonic()
                    if data.startswith(b"HTTP/1.1 "):
                        status = int(data.split(b" ", 2)[1])
                got += len(data)
                if time.monotonic() - first >= READ_SECONDS:
                    break
                # At READ_RATE: the bytes so far may not run ahead of the time so far.
                ahead = got / READ_RATE - (time.monotonic() - first)
                if ahead > 0:
                    halt.wait(ahead)
            s.close()
        except Exception as e:  # noqa: BLE001 - a failed read is a figure
            status = type(e).__name__
        work.add(status, got)
        halt.wait(0.2)


def run_case(name, exe, work_dir):
    server = Server(exe, work_dir, os.path.join(work_dir, "data")).start()
    try:
        return measure(name, exe, server)
    finally:
        server.kill()


def measure(name, exe, server):
    counts = CASES[name]
    env_names = ("BENCH_MIX_PUSHERS", "BENCH_MIX_VERSIONERS", "BENCH_MIX_RESTORERS", "BENCH_MIX_READERS")
    n_push, n_ver, n_res, n_read = (isetting(e, d) for e, d in zip(env_names, counts))
    port = server.port
    members = [f"versioner{i}" for i in range(n_ver)] + [f"restorer{i}" for i in range(n_res)] + \
              [f"reader{i}" for i in range(n_read)]
    tokens = {m: register(port, m) for m in members}
    owner = register(port, "owner")
    tid = make_team(port, owner, members, "Mix")
    c = Client(port, owner)
    pid, rev = create_project(c, tid, "Large")
    t = time.monotonic()
    top = large_document(c, pid, rev)
    grown = time.monotonic() - t
    c.close()
    log(f"{name}: document grown to revision {top} in {grown:.0f} s")
    env = {"token": register(port, "bystander"), "exe": exe}
    b = Client(port, env["token"])
    env["pid"], env["rev"] = create_project(b, personal_team(b), "Small", b'{"title":"a small project","items":[1,2,3]}')
    b.close()

    halt, go, ready = threading.Event(), threading.Event(), threading.Semaphore(0)
    kinds = {"push": Work(f"{n_push} pushers' {PUSH_BYTES >> 20} MiB pushes"),
             "version": Work(f"{n_ver} versioners' versions"),
             "restore": Work(f"{n_res} restorers' restores (to 1 and to {top} in turn)"),
             "read": Work(f"{n_read} readers' GETs at {READ_RATE >> 10} KiB/s")}
    threads = [threading.Thread(target=pusher, args=(port, i, halt, go, ready, kinds["push"]), daemon=True)
               for i in range(n_push)]
    for th in threads:
        th.start()
    for _ in range(n_push):
        ready.acquire()
    late = [threading.Thread(target=versioner, args=(port, tokens[f"versioner{i}"], pid, halt, kinds["version"]),
                             daemon=True) for i in range(n_ver)]
    late += [threading.Thread(target=restorer, args=(port, tokens[f"restorer{i}"], pid, [1, top], halt,
                                                     kinds["restore"]), daemon=True) for i in range(n_res)]
    late += [threading.Thread(target=reader, args=(port, tokens[f"reader{i}"], pid, halt, kinds["read"]), daemon=True)
             for i in range(n_read)]

    probes = Probes(port, env, ("me", "push1", "push40", "get")).start()
    time.sleep(0.5)
    memory = server.memory
    before = memory.kib("VmRSS")
    memory.reset_peak()
    watch = RssWatch(memory, PEAK_LIMIT_MIB * 1024)
    watch.start()
    load0 = loadavg()
    t0 = time.monotonic()
    go.set()
    for th in late:
        th.start()
    time.sleep(SECONDS)
    halt.set()
    for th in threads + late:
        th.join(BOUND + 60)
    took = time.monotonic() - t0
    watch.stop()
    hwm = memory.kib("VmHWM") or 0
    probes.stop()
    load1 = loadavg()
    peak = max(watch.top, hwm)
    sigterm = server.sigterm_line("after the load")

    out = [f"== {name}: {n_push} pushers of {PUSH_BYTES >> 20} MiB, {n_ver} versioners, {n_res} restorers, {n_read} "
           f"readers at {READ_RATE >> 10} KiB/s, {SECONDS:.0f} s (last request ended after {took:.0f} s); "
           f"load average {load0} -> {load1}",
           f"  {exe}",
           f"  the document: {top} revisions grown in {grown:.0f} s"]
    for k in ("push", "version", "restore"):
        if kinds[k].done or (k == "push" and n_push) or (k == "version" and n_ver) or (k == "restore" and n_res):
            out.append(kinds[k].line())
    if n_read:
        r = kinds["read"].done
        out.append(f"    {kinds['read'].label}: {len(r)} GETs, statuses {tally(s for s, _ in r)}; "
                   f"bytes each {spread([g / 1e6 for _, g in r], 'MB')}")
    out.append(f"  peak resident {peak / 1024:.0f} MiB (VmHWM {hwm / 1024:.0f}, sampled VmRSS {watch.top / 1024:.0f}; "
               f"before {before / 1024:.0f} MiB); over {PEAK_LIMIT_MIB:.0f} MiB for {watch.over:.2f} s "
               f"(longest {watch.longest:.2f} s)   (target <= {PEAK_LIMIT_MIB:.0f} MiB) "
               f"{verdict(peak <= PEAK_LIMIT_MIB * 1024)}")
    out += probes.lines("p99max")
    me = probes.res.get("me", {}).get("ms") or []
    if me:
        out.append(f"  bystander GET /api/me max {max(me):.1f} ms   (target <= {ME_MAX_MS:.0f} ms) "
                   f"{verdict(max(me) <= ME_MAX_MS)}")
    out.append(sigterm)
    return out


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in CASES:
        raise SystemExit(__doc__)
    name, exe, work_dir = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
    os.makedirs(work_dir, exist_ok=True)
    print("\n".join(run_case(name, exe, work_dir)), flush=True)


if __name__ == "__main__":
    main()
