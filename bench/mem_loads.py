#!/usr/bin/env python3
"""Client of bench/mem_loads.sh: one load of large work against a fresh server, another user's
small requests timed beside it and the server's resident memory watched (Python 3 standard
library only; the HTTP client and the bodies are bench/memory_budget.py's).

Bystanders: user B owns a small project; in a process of their own, B's GET of that project and
B's GET /api/me each loop on a keep-alive connection of their own (a pause of BENCH_PROBE_GAP
between two), from before the load until it has ended.

Memory: VmHWM reset (clear_refs 5) before the load and VmRSS sampled every 20 ms; the peak is the
larger of the two. After the load: VmRSS 1, 2, 5 and SETTLE seconds after its end.

Cases (one per run):
  big-push-N      N connections (1, 2, 4 or 8) of user A at once, each one 16 MiB push of
                  [{},{},...] (one `set`) to a project of its own, answers read; ROUNDS times
  cached-big-push one 16 MiB push of [{},{},...] once the head cache is full (8 projects of about 4 MB
                  built by pushes: their trees are cached); ROUNDS times
  export          GET /api/me/export of user A, who owns 3 projects each made by a 16 MiB push of
                  [{"a":1},{"a":1},...]; ROUNDS times, the answer read and counted
  small-trees     200 concurrent pushes of 250 000 bytes of [{},{},...], each to its own project on
                  its own connection, answers read; ROUNDS times (new projects each round)
  connections     what one open connection holds: 2000 idle keep-alive connections, 2000 request
                  bodies under way, 2000 user websockets, each kind held 5 s (no bystanders, no target)

Prints the report, each figure beside its target (met or MISSED). Exits 0 when the case ran.

Usage: mem_loads.py CASE HOST:PORT SERVER_PID

Settings (environment):
  BENCH_ROUNDS      times the load is repeated on the same server       (default 1)
  BENCH_SETTLE      seconds after the load before the last VmRSS         (default 10)
  BENCH_PROBE_GAP   pause between two bystander requests of one kind     (default 0.1)
  BENCH_PEAK_MIB    the stated bound of resident memory                  (default 640)
  BENCH_TRACE       a file to write every VmRSS sample to ("seconds KiB", from the load's start)
"""
import multiprocessing
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import memory_budget as mb  # noqa: E402
from bench_common import Memory, log, pct, verdict  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "1"))
SETTLE = float(os.environ.get("BENCH_SETTLE", "10"))
PROBE_GAP = float(os.environ.get("BENCH_PROBE_GAP", "0.1"))
PEAK_MIB = float(os.environ.get("BENCH_PEAK_MIB", "640"))
TRACE = os.environ.get("BENCH_TRACE")
PROBE_LIMIT_MS = 1000.0
BIG = 16 << 20


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


# --- bystanders ----------------------------------------------------------------------------------

def _bystander_loop(port, token, kind, path, halt, out):
    c = mb.Client(port, token)
    while not halt.is_set():
        t = time.monotonic()
        try:
            a = c.request("GET", path, bound=30, keep=False)
            out.append(((time.monotonic() - t) * 1000, None if a.status == 200 else f"status {a.status}"))
        except Exception as e:  # noqa: BLE001
            out.append(((time.monotonic() - t) * 1000, str(e)[:60] or type(e).__name__))
            c.close()
        halt.wait(PROBE_GAP)
    c.close()


def _bystander_process(port, token, paths, halt, results):
    local = threading.Event()
    res = {k: [] for k in paths}
    threads = [threading.Thread(target=_bystander_loop, args=(port, token, k, p, local, res[k]), daemon=True)
               for k, p in paths.items()]
    for t in threads:
        t.start()
    halt.wait()
    local.set()
    for t in threads:
        t.join(40)
    results.put(res)


class Bystanders:
    """B's GET of a small project and GET /api/me, in a process of their own (the load's threads
    never delay them)."""

    def __init__(self, port):
        self.port = port
        self.token = mb.register(port, "bystander")
        c = mb.Client(port, self.token)
        pid, _ = mb.create_project(c, mb.personal_team(c), "Small", b'{"title":"a small project","items":[1,2,3]}')
        c.close()
        self.paths = {"GET small project": f"/api/projects/{pid}", "GET /api/me": "/api/me"}
        self.res = {}

    def start(self):
        ctx = multiprocessing.get_context("spawn")
        self.halt, self.queue = ctx.Event(), ctx.Queue()
        self.proc = ctx.Process(target=_bystander_process, daemon=True,
                                args=(self.port, self.token, self.paths, self.halt, self.queue))
        self.proc.start()
        time.sleep(0.5)

    def stop(self):
        self.halt.set()
        try:
            self.res = self.queue.get(timeout=60)
        except Exception:  # noqa: BLE001
            self.res = {}
        self.proc.join(10)

    def lines(self):
        out = []
        for k in self.paths:
            v = self.res.get(k, [])
            if not v:
                out.append(f"  {k:<18} no request ran   MISSED")
                continue
            ms = [m for m, _ in v]
            bad = [b for _, b in v if b]
            ok = not bad and max(ms) <= PROBE_LIMIT_MS
            out.append(f"  {k:<18} {len(ms):5d} requests  p50 {pct(ms, 50):7.1f} ms  p99 {pct(ms, 99):7.1f} ms  "
                       f"max {max(ms):7.1f} ms   (target: each <= {PROBE_LIMIT_MS:.0f} ms) {verdict(ok)}")
            if bad:
                out.append(f"    failed: {mb.tally(bad)}")
        return out


# --- memory --------------------------------------------------------------------------------------

class Watch(threading.Thread):
    """VmRSS every 20 ms with its time, from start to stop."""

    def __init__(self, memory):
        super().__init__(daemon=True)
        self.memory, self.samples, self.halt = memory, [], threading.Event()

    def run(self):
        while not self.halt.is_set():
            v = self.memory.kib("VmRSS")
            if v:
                self.samples.append((time.monotonic(), v))
            self.halt.wait(0.02)

    def stop(self):
        self.halt.set()
        self.join()

    def at(self, t):
        """The last sample at or before `t`."""
        best = None
        for when, v in self.samples:
            if when > t:
                break
            best = v
        return best


def memory_lines(memory, watch, before, hwm, ended, cached_mib):
    peak = max(hwm or 0, max((v for _, v in watch.samples), default=0))
    after = {s: watch.at(ended + s) for s in (1, 2, 5)}
    last = watch.at(ended + SETTLE) or memory.kib("VmRSS") or 0
    out = [f"  memory: VmRSS before {mib(before)}, peak {mib(peak)} (VmHWM {mib(hwm or 0)}), "
           f"{mib(peak - before)} above before   (target < {PEAK_MIB:.0f} MiB) {verdict(peak < PEAK_MIB * 1024)}",
           "  VmRSS after the load: " + ", ".join(f"{s} s {mib(v)}" for s, v in after.items() if v)
           + f", {SETTLE:.0f} s {mib(last)} ({(last - before) / 1024:+.1f} MiB from before; "
           f"target within 32 MiB plus the {cached_mib} MiB the caches may keep) "
           f"{verdict(last - before <= (32 + cached_mib) * 1024)}"]
    return out


def measured(port, memory, label, load, cached_mib):
    """Runs load() once per round with the bystanders running and memory watched."""
    out = []
    by = Bystanders(port)
    by.start()
    for r in range(ROUNDS):
        before = memory.kib("VmRSS")
        memory.reset_peak()
        watch = Watch(memory)
        watch.start()
        t0 = time.monotonic()
        lines = load(r)
        ended = time.monotonic()
        hwm = memory.kib("VmHWM")
        time.sleep(max(0.0, ended + SETTLE + 0.1 - time.monotonic()))
        watch.stop()
        if TRACE:
            with open(TRACE, "a") as f:
                f.write(f"# round {r + 1}, the load ended at {ended - t0:.2f} s\n")
                f.writelines(f"{t - t0:.3f} {v}\n" for t, v in watch.samples)
        out.append(f" round {r + 1}: {label}, load {ended - t0:.1f} s")
        out += lines
        out += memory_lines(memory, watch, before, hwm, ended, cached_mib)
    by.stop()
    out += by.lines()
    return out


# --- loads ---------------------------------------------------------------------------------------

def statuses(results, expected=200):
    st = [r[0] if r else "no result" for r in results]
    secs = [r[1] for r in results if r]
    return [f"  statuses {mb.tally(st)}, {min(secs):.1f} to {max(secs):.1f} s each   (target: all {expected}) "
            f"{verdict(all(s == expected for s in st))}"]


def signed_up(port, name):
    """A new user's token, a connection of theirs and their personal team."""
    token = mb.register(port, name)
    c = mb.Client(port, token)
    return token, c, mb.personal_team(c)


def case_big_push(port, memory, n):
    token, c, tid = signed_up(port, "bigpusher")
    projects = [mb.create_project(c, tid, f"Big {i + 1}") for i in range(n)]
    c.close()
    revs = [rev for _, rev in projects]

    def load(r):
        bodies = [mb.array_push("c1", revs[i], "k", BIG) for i in range(n)]
        results, _ = mb.concurrent(n, lambda i: mb.timed_request(port, token, "POST", f"/api/projects/{projects[i][0]}/ops",
                                                                 bodies[i]))
        for i in range(n):
            revs[i] += 1
        return statuses(results)

    # A document this large is not kept; the operation texts (64 MiB) and the database pages
    # (32 MiB) are.
    return [f"{n} connection(s) at once, each one push of {BIG} bytes ([{{}},...]) to its own project"] + \
        measured(port, memory, f"{n} pushes", load, 64 + 32)


def case_cached_big_push(port, memory, scenes=8):
    token, c, tid = signed_up(port, "cachefiller")
    t0 = time.monotonic()
    for i in range(scenes):
        pid, rev = mb.create_project(c, tid, f"Scene {i + 1}", b'{"nodes":{}}')
        mb.build_scene(c, pid, rev)
    pid, rev = mb.create_project(c, tid, "Big array")
    c.close()
    log(f"cached-big-push: {scenes} scenes built in {time.monotonic() - t0:.1f} s")

    def load(r):
        body = mb.array_push("c1", rev + r, "k", BIG)
        what, seconds, _ = mb.timed_request(port, token, "POST", f"/api/projects/{pid}/ops", body)
        return [f"  push: status {what} after {seconds:.1f} s   (target 200) {verdict(what == 200)}"]

    return [f"one push of {BIG} bytes ([{{}},...]) once the caches are full ({scenes} projects of about 4 MB built "
            "by pushes, their trees cached)"] + measured(port, memory, "one push", load, 256 + 64 + 32)


def case_export(port, memory, projects=3):
    token, c, tid = signed_up(port, "exporter")
    t0 = time.monotonic()
    for i in range(projects):
        pid, rev = mb.create_project(c, tid, f"Export {i + 1}")
        head = mb.set_prefix("c1", rev, "k") + b"["
        tail = b"]" + mb.SET_SUFFIX
        room = BIG - len(head) - len(tail)
        item = b'{"a":1},'
        n = room // len(item)
        body = head + (item * n).rstrip(b",") + b" " * (room - len(item) * n + 1) + tail
        assert len(body) == BIG
        mb.push(c, pid, body, "setup push")
    c.close()
    log(f"export: {projects} projects ready in {time.monotonic() - t0:.1f} s")

    def load(r):
        what, seconds, _ = mb.timed_request(port, token, "GET", "/api/me/export")
        return [f"  GET /api/me/export: status {what} after {seconds:.1f} s   (target 200) {verdict(what == 200)}"]

    return [f"GET /api/me/export of a user owning {projects} projects, each made by a {BIG}-byte push of "
            '[{"a":1},...]'] + measured(port, memory, "one export", load, 32)


def case_small_trees(port, memory, n=200, total=250_000):
    token, c, tid = signed_up(port, "smalltrees")
    rounds = [[mb.create_project(c, tid, f"Trees {r}.{i}") for i in range(n)] for r in range(ROUNDS)]
    c.close()

    def load(r):
        projects = rounds[r]
        bodies = [mb.array_push("c1", rev, "k", total) for _, rev in projects]
        results, _ = mb.concurrent(n, lambda i: mb.timed_request(port, token, "POST", f"/api/projects/{projects[i][0]}/ops",
                                                                 bodies[i]))
        return statuses(results)

    return [f"{n} concurrent pushes of {total} bytes ([{{}},...]), each to its own project on its own connection"] + \
        measured(port, memory, f"{n} pushes", load, 256 + 64 + 32)


def case_connections(port, memory, n=2000):
    """What one open connection holds: N of each kind opened and held, VmRSS before and after."""
    token = mb.register(port, "connections")
    c = mb.Client(port, token)
    tickets = [mb.expect_json(c, "POST", "/api/ws-ticket", None, 200, "ticket")["ticket"] for _ in range(2 * n)]
    pid, rev = mb.create_project(c, mb.personal_team(c), "Bodies")
    project_tickets = [mb.expect_json(c, "POST", f"/api/projects/{pid}/ws-ticket", None, 200, "ticket")["ticket"]
                       for _ in range(n)]
    c.close()

    def upgrade(path):
        return (f"GET {path} HTTP/1.1\r\nHost: {mb.HOST}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()

    def frame(text):
        """One masked text frame (the mask is zero: the payload goes as it is)."""
        data = text.encode()
        return bytes([0x81, 0x80 | len(data)]) + b"\0\0\0\0" + data

    kinds = [
        ("idle keep-alive connections (after one GET /api/health)", lambda i: mb.request_head("GET", "/api/health"), True),
        ("bodies under way (a push declaring 260 000 bytes, 20 000 sent)",
         lambda i: mb.request_head("POST", f"/api/projects/{pid}/ops", token, 260_000) + mb.padded_string_body(
             f"c{i}", rev, "pad", 260_000, b"b").cut(0, 20_000), False),
        ("user websockets (/api/ws)", lambda i: upgrade(f"/api/ws?ticket={tickets[i]}"), True),
        ("user websockets after one ping each", lambda i: upgrade(f"/api/ws?ticket={tickets[n + i]}"), "ping"),
        ("project websockets (/api/projects/{pid}/ws), one project", lambda i: upgrade(
            f"/api/projects/{pid}/ws?ticket={project_tickets[i]}"), True),
    ]
    out = [f"{n} connections of each kind opened and held for 5 s, one kind at a time"]
    for label, head, answered in kinds:
        time.sleep(2)
        before = memory.kib("VmRSS")
        socks = []
        for i in range(n):
            s = mb.connect(port)
            s.sendall(head(i))
            socks.append(s)
        if answered:
            for s in socks:
                s.settimeout(30)
                got = b""
                while b"\r\n\r\n" not in got:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    got += chunk
        if answered == "ping":
            for s in socks:
                s.sendall(frame('{"type":"ping"}'))
        time.sleep(5)
        held = memory.kib("VmRSS")
        for s in socks:
            mb.reset_close(s)
        out.append(f"  {label}: VmRSS {mib(before)} -> {mib(held)}, {(held - before) / n:.1f} KiB each")
    return out


CASES = {
    "big-push-1": lambda p, m: case_big_push(p, m, 1),
    "big-push-2": lambda p, m: case_big_push(p, m, 2),
    "big-push-4": lambda p, m: case_big_push(p, m, 4),
    "big-push-8": lambda p, m: case_big_push(p, m, 8),
    "cached-big-push": case_cached_big_push,
    "export": case_export,
    "small-trees": case_small_trees,
    "connections": case_connections,
}


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in CASES:
        raise SystemExit(__doc__)
    name, port, pid = sys.argv[1], int(sys.argv[2].rsplit(":", 1)[1]), int(sys.argv[3])
    memory = Memory(pid)
    lines = CASES[name](port, memory)
    print(f"{name}: " + lines[0], flush=True)
    print("\n".join(lines[1:]), flush=True)
    print("\n".join(mb.stop_server(pid)), flush=True)


if __name__ == "__main__":
    main()
