"""Readers of one very long stored text beside another user's own large pull (see bench/README.md).

A team project whose document holds six strings of 15 MB (six pushes of one `set` at ["k0"] ...
["k5"]), restored to revision 1 and back to revision 6, so that its last revision is one text of
90 MB that sets the whole document; a team project of three 10 MB strings; viewers, each an account
of its own with the viewer role in that team. Another user has a 30 MB project of its own (three
10 MB strings). For each executable and shape, after a restart:

  idle     nobody reads: sets the other user's figures alone
  vN       N viewers (1, 4, 16, 64, ...) pull the 90 MB revision as fast as they can, in a loop
  deepN    N viewers read the 90 MB revision fast to its last 1.5 MB, then at 12 KiB/s
  stallN   N team members read the first 12 MB of the 30 MB team project's pull fast and stop
           reading; the owner pulls that project's last 10 MB revision alone, STALL_PULLS times
  rebase   GET ops?since=4 of the 90 MB project (135 MB: revisions 5 to 8), then, after another
           restart, a 1 KB `set` at base_rev 4 to ["k4"] (which revision 5 set), rebased over them

In the v, deep and idle shapes, for BENCH_SECONDS (60) once the viewers are under way (the deep
ones at their depth): the other user pulls its own 30 MB project in a loop (read as fast as it
can), signs in and registers in turns in a loop; a bystander process reads GET /api/me, pushes
1 KB and runs the healthcheck command, each in a loop. Reports the other user's answers (count,
p50, max), its sign-ins and registrations, the probes' p50/p99/max, the viewers' total rate and
each viewer's rate over the thirds of the text, and the server's peak resident memory.

    python3 bench/stream_turns.py EXE [EXE...]     (each executable runs every shape in turn)

Settings (environment): BENCH_SHAPES (idle,v1,v4,v16,v64,deep256,stall16,rebase), BENCH_SECONDS
(60), BENCH_DEEP_SETUP (seconds the deep viewers may take to reach their depth, 240),
BENCH_STALL_PULLS (5), BENCH_READER_PROCS (8), BENCH_SERVER_ENV, BENCH_SERVER_LOG (a file to keep the last
executable's server log in)."""
import multiprocessing
import os
import shutil
import socket
import sys
import threading
import time

from hostile_common import (PASSWORD, SERVER_ADDR, Client, MemWatch, Probes, Server, create_project, expect,
                            expect_json, isetting, keep_lines, loadavg, log, mib, pct, personal_team, read_head, register,
                            register_many, report_each, rev_of, string_push)

SHAPES = os.environ.get("BENCH_SHAPES", "idle,v1,v4,v16,v64,deep256,stall16,rebase").split(",")
SECONDS = isetting("BENCH_SECONDS", 60)
DEEP_SETUP = isetting("BENCH_DEEP_SETUP", 240)
STALL_PULLS = isetting("BENCH_STALL_PULLS", 5)
PROCS = isetting("BENCH_READER_PROCS", 8)
MB = 1000 * 1000
DEEP_TAIL = 1_500_000
DEEP_RATE = 12 * 1024
STALL_AT = 12 * MB
PULL_BOUND = 120.0
SMALL_BOUND = 30.0


# --- the readers (processes of their own) ------------------------------------------------------------

def open_pull(port, token, path, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(PULL_BOUND)
    s.connect((SERVER_ADDR, port))
    s.sendall((f"GET {path} HTTP/1.1\r\nHost: {SERVER_ADDR}\r\nAuthorization: Bearer {token}\r\n"
               f"Connection: close\r\n\r\n").encode())
    status, length, rest = read_head(s)
    return s, status, length, len(rest)


def one_viewer(port, token, path, mode, halt, out, deep):
    """mode fast: whole answers as fast as the client can, one after another until halted; deep: one
    answer, fast to DEEP_TAIL before its end, then at DEEP_RATE; stall: one answer, STALL_AT bytes,
    then the connection stays open unread until halted. Each answer's record: when it began (wall
    clock), the head's wait, its status and length, the bytes and when each tenth of its length came."""
    buf = bytearray(1 << 20)
    while not halt.is_set():
        rec = {"t0": time.time(), "head": None, "status": None, "length": None, "bytes": 0, "marks": [], "end": "open",
               "deep_at": None}
        out.append(rec)
        t0 = time.monotonic()
        try:
            s, rec["status"], rec["length"], n = open_pull(port, token, path)
        except Exception as e:  # noqa: BLE001 - a failed answer is a figure
            rec["end"] = type(e).__name__
            halt.wait(0.5)
            continue
        rec["head"] = time.monotonic() - t0
        length = rec["length"] or 0
        step = max(length // 10, 1)
        next_mark = step
        slow_from = length - DEEP_TAIL if mode == "deep" else None
        slow_began = None
        try:
            while n < length and not halt.is_set():
                if mode == "stall" and n >= STALL_AT:
                    rec["deep_at"] = time.monotonic() - t0
                    with deep.get_lock():
                        deep.value += 1
                    halt.wait()
                    break
                if slow_from is not None and n >= slow_from:
                    if slow_began is None:
                        slow_began = (time.monotonic(), n)
                        rec["deep_at"] = slow_began[0] - t0
                        with deep.get_lock():
                            deep.value += 1
                    allowed = int(DEEP_RATE * (time.monotonic() - slow_began[0])) - (n - slow_began[1])
                    if allowed < 1024:
                        halt.wait(0.05)
                        continue
                    s.settimeout(1.0)
                    try:
                        got = s.recv_into(memoryview(buf)[:min(allowed, 16384)])
                    except socket.timeout:
                        continue
                else:
                    got = s.recv_into(buf)
                if not got:
                    rec["end"] = "closed"
                    break
                n += got
                while n >= next_mark and next_mark <= length:
                    rec["marks"].append(time.monotonic() - t0)
                    next_mark += step
            else:
                rec["end"] = "whole" if n >= length else "halted"
        except Exception as e:  # noqa: BLE001
            rec["end"] = type(e).__name__
        rec["bytes"] = n
        rec["took"] = time.monotonic() - t0
        s.close()
        if mode != "fast":
            halt.wait()
            return


def viewers_process(port, specs, halt, deep, results):
    out = []
    threads = [threading.Thread(target=one_viewer, args=(port, tok, path, mode, halt, out, deep), daemon=True)
               for tok, path, mode in specs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    results.put(out)


class Viewers:
    def __init__(self, port, specs):
        mp = multiprocessing.get_context("spawn")
        self.halt, self.q, self.deep = mp.Event(), mp.Queue(), mp.Value("i", 0)
        n = max(1, min(PROCS, len(specs)))
        self.procs = []
        for i in range(n):
            p = mp.Process(target=viewers_process, args=(port, specs[i::n], self.halt, self.deep, self.q), daemon=True)
            p.start()
            self.procs.append(p)

    def stop(self):
        self.halt.set()
        out = []
        for _ in self.procs:
            out.extend(self.q.get(timeout=180))
        for p in self.procs:
            p.join(10)
        return out


# --- the other user ------------------------------------------------------------------------------

def read_pull(port, token, path):
    """Seconds of one pull read as fast as the client can on a connection of its own; raises when it
    is not whole and 200."""
    t0 = time.monotonic()
    s, status, length, n = open_pull(port, token, path)
    buf = bytearray(1 << 20)
    try:
        while n < (length or 0):
            got = s.recv_into(buf)
            if not got:
                raise ConnectionError(f"{n} of {length} bytes")
            n += got
    finally:
        s.close()
    if status != 200:
        raise ConnectionError(f"HTTP {status}")
    return time.monotonic() - t0


class Other:
    """The other user's loops: its own 30 MB pull, sign-ins and registrations in turns."""

    def __init__(self, port, env):
        self.port, self.env = port, env
        self.res = {"pull 30 MB": [], "sign-in": [], "register": []}
        self.halt = threading.Event()

    def pulls(self):
        path = f"/api/projects/{self.env['own30']}/ops?since=0"
        while not self.halt.is_set():
            t = time.monotonic()
            try:
                self.res["pull 30 MB"].append((read_pull(self.port, self.env["other_token"], path), True))
            except Exception as e:  # noqa: BLE001
                self.res["pull 30 MB"].append((time.monotonic() - t, type(e).__name__))

    def accounts(self):
        n = 0
        while not self.halt.is_set():
            n += 1
            t = time.monotonic()
            try:
                if n % 2:
                    a = Client(self.port).request("POST", "/api/auth/login",
                                                  {"username": "other", "password": PASSWORD}, bound=SMALL_BOUND)
                    kind, ok = "sign-in", a.status == 200
                else:
                    name = f"n{os.getpid()}x{n}x{int(time.time() * 1000) % 10000000}"
                    a = Client(self.port).request("POST", "/api/auth/register", {"username": name, "password": PASSWORD},
                                                  bound=SMALL_BOUND)
                    kind, ok = "register", a.status == 201
                self.res[kind].append((time.monotonic() - t, ok or f"HTTP {a.status}"))
            except Exception as e:  # noqa: BLE001
                self.res["sign-in" if n % 2 else "register"].append((time.monotonic() - t, type(e).__name__))
            self.halt.wait(1.0)

    def run(self, seconds):
        ts = [threading.Thread(target=self.pulls, daemon=True), threading.Thread(target=self.accounts, daemon=True)]
        for t in ts:
            t.start()
        self.halt.wait(seconds)
        self.halt.set()
        for t in ts:
            t.join(PULL_BOUND + 10)
        return self.res


# --- setup ---------------------------------------------------------------------------------------

def needed_viewers():
    n = 1
    for s in SHAPES:
        for pre in ("v", "deep", "stall"):
            if s.startswith(pre) and s[len(pre):].isdigit():
                n = max(n, int(s[len(pre):]))
    return n


def string_pushes(c, pid, rev, keys, size, letters):
    for i, k in enumerate(keys):
        a = expect(c, "POST", f"/api/projects/{pid}/ops", string_push("w", rev, k, size, letters[i]), 200, "push",
                   bound=600, keep=False)
        rev = rev_of(a.prefix)
    return rev


def build(exe, work):
    data = os.path.join(work, "data")
    shutil.rmtree(data, ignore_errors=True)
    server = Server(exe, work, data).start()
    port = server.port
    env = {"owner_token": register(port, "owner")}
    names = [f"viewer{i:03d}" for i in range(needed_viewers())]
    env["viewers"] = register_many(port, names)
    owner = Client(port, env["owner_token"])
    tid = expect_json(owner, "POST", "/api/teams", {"name": "Viewers"}, 201, "create team")["id"]
    for n in names:
        expect(owner, "PUT", f"/api/teams/{tid}/members", {"username": n, "role": "viewer"}, 200, "add member")
    big, rev = create_project(owner, tid, "Big")
    rev = string_pushes(owner, big, rev, [f"k{i}" for i in range(6)], 15 * MB, "abcdef")
    for r in (rev - 5, rev):
        expect(owner, "POST", f"/api/projects/{big}/restore", ('{"client_id":"r","rev":%d}' % r).encode(), 200, "restore",
               bound=600, keep=False)
    head = expect_json(owner, "GET", f"/api/projects/{big}/ops?since=1000000")["head"]
    env["big"], env["big_head"] = big, head
    three, rev = create_project(owner, tid, "Three")
    env["three"], env["three_head"] = three, string_pushes(owner, three, rev, ["a", "b", "c"], 10 * MB, "abc")
    owner.close()
    env["other_token"] = register(port, "other")
    oc = Client(port, env["other_token"])
    own, rev = create_project(oc, personal_team(oc), "Own30")
    string_pushes(oc, own, rev, ["x", "y", "z"], 10 * MB, "xyz")
    env["own30"] = own
    oc.close()
    env["probe"] = dict(__import__("hostile_common").bystander(port, exe))
    return server, env


# --- the shapes ----------------------------------------------------------------------------------

def fmt_times(v):
    if not v:
        return "none"
    return f"{len(v)} answered, p50 {pct(v, 50):.2f} s, max {max(v):.2f} s"


def small_lines(res, probes):
    out = []
    for kind in ("sign-in", "register"):
        v = res.get(kind, [])
        t = [x[0] for x in v]
        bad = [x[1] for x in v if x[1] is not True]
        if t:
            out.append(f"    {kind:<10} {len(t):3d}  p50 {pct(t, 50):6.2f}  max {max(t):6.2f} s   (within 3 s) "
                       f"{'met' if not bad and max(t) <= 3 else 'MISSED'}" + (f"  failed {bad[:3]}" if bad else ""))
    for k in probes.kinds:
        v = [x / 1000 for x in probes.res[k]["ms"]]
        if v:
            bad = len(probes.res[k]["bad"]) + probes.res[k]["late"]
            ok = not bad and pct(v, 99) <= 1.0 and max(v) <= 2.0
            out.append(f"    {Probes.LABELS[k]:<10} {len(v):3d}  p50 {pct(v, 50):6.3f}  p99 {pct(v, 99):6.3f}  "
                       f"max {max(v):6.3f} s   (p99 <= 1 s, max <= 2 s) {'met' if ok else 'MISSED'}"
                       + (f"  failed {bad}" if bad else ""))
    return out


def viewer_lines(got, window):
    """The viewers' figures: answers, total rate within `window` (wall clock from, to), each whole
    answer's rate over the thirds of its text."""
    if not got:
        return []
    statuses, ends = {}, {}
    for r in got:
        statuses[r["status"]] = statuses.get(r["status"], 0) + 1
        ends[r["end"]] = ends.get(r["end"], 0) + 1
    total = sum(r["bytes"] for r in got)
    span = max(r["t0"] + r.get("took", 0) for r in got) - min(r["t0"] for r in got)
    thirds = [[], [], []]
    for r in got:
        m, length = r["marks"], r["length"] or 0
        if len(m) >= 9 and length:
            third = length / 3 / MB
            for i, (a, b) in enumerate(((0, m[2]), (m[2], m[5]), (m[5], m[8]))):
                thirds[i].append(third / max(b - a, 1e-6))
    heads = [r["head"] for r in got if r["head"] is not None]
    out = [f"    viewers: {len(got)} answers, status {statuses}, ends {ends}; {total / MB:.0f} MB in {span:.0f} s = "
           f"{total / MB / max(span, 1e-6):.1f} MB/s in all; head wait p50 {pct(heads, 50):.2f} s, max {max(heads or [0]):.2f} s"]
    if thirds[0]:
        out.append("    each answer's rate over the text's thirds (MB/s, median): "
                   + ", ".join(f"{pct(t, 50):.1f}" for t in thirds) + f" ({len(thirds[0])} answers)")
    return out


def run_readers(server, env, shape):
    """v, deep and idle shapes."""
    n = int(shape[1:]) if shape.startswith("v") else int(shape[4:]) if shape.startswith("deep") else 0
    mode = "fast" if shape.startswith("v") else "deep"
    path = f"/api/projects/{env['big']}/ops?since={env['big_head'] - 1}"
    viewers = Viewers(server.port, [(env["viewers"][i], path, mode) for i in range(n)]) if n else None
    mw = MemWatch(server).start()
    load0 = loadavg()
    extra = []
    if viewers and mode == "deep":
        # Until every viewer is at its depth (or the set-up's time is over).
        t0 = time.monotonic()
        while time.monotonic() - t0 < DEEP_SETUP:
            time.sleep(2.0)
            if len([p for p in viewers.procs if p.is_alive()]) < len(viewers.procs):
                break
            if viewers.deep.value >= n:
                break
        extra.append(f"    set-up: {time.monotonic() - t0:.0f} s for the viewers to reach their depth (at most {DEEP_SETUP} s)")
    elif viewers:
        time.sleep(3.0)
    probes = Probes(server.port, env["probe"], ("me", "push1", "health")).start()
    time.sleep(0.5)
    res = Other(server.port, env).run(SECONDS)
    probes.stop()
    got = viewers.stop() if viewers else []
    mw.stop()
    pulls = [x[0] for x in res["pull 30 MB"] if x[1] is True]
    bad = [x[1] for x in res["pull 30 MB"] if x[1] is not True]
    ok = len(pulls) >= 10 and not bad and max(pulls or [99]) <= 5.0
    lines = [f"  {shape:<8} load {load0}   peak {mib(mw.peak)} (before {mib(mw.before)})",
             f"    other's pull 30 MB: {fmt_times(pulls)}   (>= 10 in {SECONDS} s, each within 5 s) {'met' if ok else 'MISSED'}"
             + (f"  failed {bad[:3]}" if bad else "")]
    lines += extra + small_lines(res, probes)
    if mode == "deep":
        at = [r["deep_at"] for r in got if r["deep_at"] is not None]
        lines.append(f"    viewers at their depth: {len(at)} of {n}" + (f", the last after {max(at):.0f} s" if at else ""))
    lines += viewer_lines(got, None)
    return lines


def run_stall(server, env, shape, idle_pulls):
    n = int(shape[5:])
    path = f"/api/projects/{env['three']}/ops?since=0"
    viewers = Viewers(server.port, [(env["viewers"][i], path, "stall") for i in range(n)])
    mw = MemWatch(server).start()
    load0 = loadavg()
    time.sleep(5.0)
    times, bad = [], []
    own = f"/api/projects/{env['three']}/ops?since={env['three_head'] - 1}"
    for _ in range(STALL_PULLS):
        t = time.monotonic()
        try:
            times.append(read_pull(server.port, env["owner_token"], own))
        except Exception as e:  # noqa: BLE001
            bad.append(type(e).__name__)
            times.append(time.monotonic() - t)
        time.sleep(0.5)
    got = viewers.stop()
    mw.stop()
    bound = 2 * max(idle_pulls or [0]) + 1.0
    stalled = len([r for r in got if r["deep_at"] is not None])
    ok = not bad and max(times) <= bound
    return [f"  {shape:<8} load {load0}   peak {mib(mw.peak)} (before {mib(mw.before)})",
            f"    readers stalled at 12 MB: {stalled} of {n}",
            f"    owner's pull of one 10 MB revision: " + ", ".join(f"{t:.2f}" for t in times)
            + f" s   (within 2 x idle + 1 s = {bound:.2f} s) {'met' if ok else 'MISSED'}" + (f"  failed {bad}" if bad else "")]


def owner_pulls(server, env):
    own = f"/api/projects/{env['three']}/ops?since={env['three_head'] - 1}"
    out = []
    for _ in range(STALL_PULLS):
        out.append(read_pull(server.port, env["owner_token"], own))
        time.sleep(0.2)
    return out


def answer_time(port, token, method, path, body):
    t0 = time.monotonic()
    s = socket.create_connection((SERVER_ADDR, port), timeout=600)
    s.sendall((f"{method} {path} HTTP/1.1\r\nHost: {SERVER_ADDR}\r\nConnection: close\r\nAuthorization: Bearer {token}\r\n"
               f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body)
    n, buf = 0, bytearray(1 << 20)
    while True:
        got = s.recv_into(buf)
        if not got:
            break
        n += got
    s.close()
    return time.monotonic() - t0, n


def run_rebase(server, env):
    base = env["big_head"] - 4
    lines = []
    for i in range(3):
        server.terminate()
        server.start()
        pull_s, pull_n = answer_time(server.port, env["owner_token"], "GET", f"/api/projects/{env['big']}/ops?since={base}", b"")
        server.terminate()
        server.start()
        mw = MemWatch(server).start()
        push_s, push_n = answer_time(server.port, env["owner_token"], "POST", f"/api/projects/{env['big']}/ops",
                                     string_push("late", base, "k4", 1000))
        mw.stop()
        bound = 1.5 * pull_s + 2.0
        lines.append(f"  rebase {i + 1}: pull since {base} {pull_n / MB:.0f} MB in {pull_s:.2f} s; push at base {base} "
                     f"answered {push_n / MB:.0f} MB in {push_s:.2f} s, peak {mib(mw.peak)}   (within 1.5 x pull + 2 s = "
                     f"{bound:.2f} s) {'met' if push_s <= bound else 'MISSED'}")
    return lines


def run_exe(exe, work, report):
    log(f"{exe}: setting up ({needed_viewers()} viewers)")
    server, env = build(exe, work)
    idle_pulls = None
    for shape in SHAPES:
        server.terminate()
        server.start()
        if shape == "rebase":
            lines = run_rebase(server, env)
        elif shape.startswith("stall"):
            if idle_pulls is None:
                idle_pulls = owner_pulls(server, env)
                keep_lines(report, [f"  owner's pull of one 10 MB revision, idle: "
                                    + ", ".join(f"{t:.2f}" for t in idle_pulls) + " s"])
                server.terminate()
                server.start()
            lines = run_stall(server, env, shape, idle_pulls)
        else:
            lines = run_readers(server, env, shape)
        keep_lines(report, lines)
    server.terminate()
    if os.environ.get("BENCH_SERVER_LOG"):
        shutil.copy(server.log, os.environ["BENCH_SERVER_LOG"])


if __name__ == "__main__":
    report_each(sys.argv[1:], "zd-stream-turns-", __doc__, run_exe)
