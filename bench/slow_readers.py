"""Readers of streamed answers and everybody else (see bench/README.md): a team project of three
revisions, each a `set` of a 10 MB string (30 MB stored, answered while it is read), and, for
shape `view90`, a project whose last revision is a restore of a 90 MB document. For each executable
and shape, after a restart (cold caches), readers pull `GET /api/projects/{pid}/ops?since=0`, each on
a connection of its own with a 4 KiB receive buffer, each reader an editor of the team with an
account of its own:

  r2      2 readers at READ_RATE (12 KiB/s, above the 8 KiB/s rate floor)
  hung16  16 readers that send the pull and never read
  r64     64 readers at READ_RATE
  r256    256 readers at READ_RATE
  half16  16 readers that read half the answer as fast as they can, close, and begin again
  pipe    8 readers at READ_RATE that each send a second pull behind the first (pipelined)
  view90  one viewer reading the 90 MB revision at 16 KiB/s

Five seconds after the readers began, the others' round, one request after the other (another
user, on projects of its own): 8 sign-ins in a row, a registration, a 10 MB push, a 100 KB push,
a version of its 30 MB document, and the owner's pull of the last 10 MB revision alone (read as
fast as it can). Beside it all, a bystander's GET /api/me and 1 KB pushes in a loop. The round is
run first on the idle server after a restart (`idle`), which sets the large requests' targets.

Reports per shape: each kind's p50 / p99 / max (s), whether every reader got bytes (and when the
last of them got its first), the bytes the readers got (least, median, most), the server's peak
resident memory (VmHWM and VmRSS every 50 ms).

    python3 bench/slow_readers.py EXE [EXE...]    (each executable runs every shape in turn)

Settings (environment): BENCH_SHAPES (r2,hung16,r64,r256,half16,pipe,view90), BENCH_READ_RATE
(bytes a second, 12288), BENCH_HOLD (seconds the readers keep on after the round, 5),
BENCH_ROUNDS (others' rounds a shape, 1), BENCH_SERVER_ENV."""
import multiprocessing
import os
import shutil
import socket
import sys
import threading
import time

from hostile_common import (SERVER_ADDR, Client, MemWatch, Probes, Server, create_project, expect, expect_json, isetting,
                            keep_lines, loadavg, log, make_team, mib, pct, personal_team, register, register_many, rev_of,
                            report_each, string_push, PASSWORD)

SHAPES = os.environ.get("BENCH_SHAPES", "r2,hung16,r64,r256,half16,pipe,view90").split(",")
READ_RATE = isetting("BENCH_READ_RATE", 12 * 1024)
VIEW_RATE = 16 * 1024
HOLD = isetting("BENCH_HOLD", 5)
ROUNDS = isetting("BENCH_ROUNDS", 1)
RCVBUF = 4096
TEN_MB = 10 * 1000 * 1000
PEAK_MIB = 640
SMALL_P99, SMALL_MAX = 1.0, 2.0
REQUEST_BOUND = 30.0

# Shape: (readers, their kind, the project they pull)
SHAPE_READERS = {
    "r2": (2, "slow", "three"), "hung16": (16, "hung", "three"), "r64": (64, "slow", "three"),
    "r256": (256, "slow", "three"), "half16": (16, "half", "three"), "pipe": (8, "pipe", "three"),
    "view90": (1, "view", "big"),
}
SMALL_KINDS = ("sign-in", "register", "push 100 KB")
LARGE_KINDS = ("push 10 MB", "version 30 MB", "owner pull 10 MB")


# --- the readers (a process of their own) ----------------------------------------------------------

def head_of(data):
    """(status, content-length, bytes after the head) once the head is in `data`, else None."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return None
    lines = data[:end].split(b"\r\n")
    length = None
    for line in lines[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v.strip())
    return int(lines[0].split(b" ", 2)[1]), length, len(data) - end - 4


def pull_head(path, token):
    return (f"GET {path} HTTP/1.1\r\nHost: {SERVER_ADDR}\r\nAuthorization: Bearer {token}\r\n\r\n").encode()


def one_reader(port, token, path, kind, t0, halt, out):
    """Reads one answer (`half`: half of it, then again on a new connection, until halted) at its
    kind's pace. Records the status, when the first byte of the body came, the body bytes and how
    the connection ended."""
    rate = {"slow": READ_RATE, "pipe": READ_RATE, "view": VIEW_RATE}.get(kind)
    rec = {"kind": kind, "status": None, "first": None, "bytes": 0, "end": "open", "answers": 0}
    out.append(rec)
    while not halt.is_set():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RCVBUF)
        s.settimeout(5.0)
        try:
            s.connect((SERVER_ADDR, port))
            s.sendall(pull_head(path, token) * (2 if kind == "pipe" else 1))
        except OSError as e:
            rec["end"] = f"connect: {type(e).__name__}"
            s.close()
            return
        if kind == "hung":
            halt.wait()
            s.close()
            return
        began = time.monotonic()
        data, head, body = b"", None, 0
        try:
            while not halt.is_set():
                if rate:
                    allowed = int(rate * (time.monotonic() - began)) - (len(data) if head is None else body + head[2])
                    if allowed < 1024:
                        halt.wait(0.05)
                        continue
                    want = min(allowed, RCVBUF)
                else:
                    want = 1 << 16
                try:
                    got = s.recv(want)
                except socket.timeout:
                    continue
                if not got:
                    rec["end"] = "closed"
                    break
                if head is None:
                    data += got
                    head = head_of(data)
                    if head is None:
                        continue
                    rec["status"] = head[0]
                    got_body = head[2]
                else:
                    got_body = len(got)
                body += got_body
                rec["bytes"] += got_body
                if got_body and rec["first"] is None:
                    rec["first"] = time.monotonic() - t0
                if kind == "half" and head[1] and body >= head[1] // 2:
                    rec["answers"] += 1
                    break
        except OSError as e:
            rec["end"] = type(e).__name__
        s.close()
        if kind != "half" or rec["end"] not in ("open",):
            return


def readers_process(port, specs, t0_wall, halt, results):
    out = []
    t0 = time.monotonic() - (time.time() - t0_wall)
    threads = [threading.Thread(target=one_reader, args=(port, tok, path, kind, t0, halt, out), daemon=True)
               for tok, path, kind in specs]
    for t in threads:
        t.start()
        time.sleep(0.002)
    for t in threads:
        t.join()
    results.put(out)


class Readers:
    def __init__(self, port, specs):
        mp = multiprocessing.get_context("spawn")
        self.halt, self.q = mp.Event(), mp.Queue()
        self.t0 = time.time()
        self.proc = mp.Process(target=readers_process, args=(port, specs, self.t0, self.halt, self.q), daemon=True)
        self.proc.start()

    def stop(self):
        self.halt.set()
        out = self.q.get(timeout=60)
        self.proc.join(10)
        return out


# --- the others' round ---------------------------------------------------------------------------

def timed(results, kind, work):
    t = time.monotonic()
    try:
        ok = work()
    except Exception as e:  # noqa: BLE001 - a failed request is a figure
        ok = f"{type(e).__name__}"
    results.setdefault(kind, []).append((time.monotonic() - t, ok))


def read_fast(port, token, path):
    """Reads one answer as fast as the client can on a connection of its own: True when whole."""
    s = socket.create_connection((SERVER_ADDR, port), timeout=REQUEST_BOUND)
    try:
        s.sendall(pull_head(path, token)[:-2] + b"Connection: close\r\n\r\n")
        data = b""
        head = None
        while head is None:
            got = s.recv(1 << 16)
            if not got:
                return "closed"
            data += got
            head = head_of(data)
        n = head[2]
        while n < head[1]:
            got = s.recv(1 << 20)
            if not got:
                return f"{n} of {head[1]}"
            n += len(got)
        return head[0] == 200 or f"HTTP {head[0]}"
    finally:
        s.close()


class Others:
    """Another user on projects of its own, and the owner's pull."""

    def __init__(self, port, env):
        self.port, self.env = port, env
        self.n = 0

    def round(self):
        e, res = self.env, {}
        c = Client(self.port)
        for i in range(8):
            def sign_in():
                a = c.request("POST", "/api/auth/login", {"username": e["other"], "password": PASSWORD}, bound=REQUEST_BOUND)
                return a.status == 200 or f"HTTP {a.status}"
            timed(res, "sign-in", sign_in)
            if res["sign-in"][-1][1] == "NoAnswer":
                # The rest would wait as long: counted as not answered, not tried.
                res["sign-in"].extend([(REQUEST_BOUND, "not tried")] * (7 - i))
                break
        self.n += 1
        name = f"new{os.getpid()}x{self.n}x{int(time.time() * 1000) % 100000}"

        def reg():
            a = Client(self.port).request("POST", "/api/auth/register", {"username": name, "password": PASSWORD},
                                          bound=REQUEST_BOUND)
            return a.status == 201 or f"HTTP {a.status}"
        timed(res, "register", reg)
        oc = Client(self.port, e["other_token"])

        def push(size, key):
            def work():
                a = oc.request("POST", f"/api/projects/{e['own']}/ops", string_push("o", e["own_rev"], key, size),
                               bound=REQUEST_BOUND, keep=False)
                if a.status == 200:
                    e["own_rev"] = rev_of(a.prefix) or e["own_rev"]
                return a.status == 200 or f"HTTP {a.status}"
            return work
        timed(res, "push 10 MB", push(TEN_MB, "big"))
        timed(res, "push 100 KB", push(100_000, "small"))

        def version():
            a = oc.request("POST", f"/api/projects/{e['doc30']}/versions", {"label": f"v{self.n}"}, bound=REQUEST_BOUND,
                           keep=False)
            return a.status in (200, 201) or f"HTTP {a.status}"
        timed(res, "version 30 MB", version)
        oc.close()
        timed(res, "owner pull 10 MB", lambda: read_fast(self.port, e["owner_token"], f"/api/projects/{e['three']}/ops?since=2"))
        c.close()
        return res


# --- setup ---------------------------------------------------------------------------------------

def needed_readers():
    return max([SHAPE_READERS[s][0] for s in SHAPES if s in SHAPE_READERS] + [1])


def build(exe, work):
    data = os.path.join(work, "data")
    shutil.rmtree(data, ignore_errors=True)
    server = Server(exe, work, data).start()
    port = server.port
    env = {}
    env["owner_token"] = register(port, "owner")
    names = [f"reader{i:03d}" for i in range(needed_readers())]
    env["readers"] = register_many(port, names)
    tid = make_team(port, env["owner_token"], names, "Pullers")
    c = Client(port, env["owner_token"])
    pid, rev = create_project(c, tid, "Three")
    for i in range(3):
        rev = rev_of(expect(c, "POST", f"/api/projects/{pid}/ops", string_push("w", rev, f"k{i}", TEN_MB, "abc"[i]), 200,
                            "push", bound=600, keep=False).prefix)
    env["three"] = pid
    if "view90" in SHAPES:
        big, rev = create_project(c, tid, "Big")
        for i in range(6):
            rev = rev_of(expect(c, "POST", f"/api/projects/{big}/ops",
                                string_push("w", rev, f"k{i}", 15 * 1000 * 1000, "abcdef"[i]), 200, "push", bound=600,
                                keep=False).prefix)
        for r in (1, 6):
            expect(c, "POST", f"/api/projects/{big}/restore", ('{"client_id":"r","rev":%d}' % r).encode(), 200, "restore",
                   bound=600, keep=False)
        head = expect_json(c, "GET", f"/api/projects/{big}/ops?since=1000000")["head"]
        env["big"], env["big_since"] = big, head - 1
    c.close()
    env["other"] = "other"
    env["other_token"] = register(port, "other")
    oc = Client(port, env["other_token"])
    team = personal_team(oc)
    env["own"], env["own_rev"] = create_project(oc, team, "Own", b'{"title":"mine"}')
    doc30, rev = create_project(oc, team, "Doc30")
    for i in range(3):
        rev = rev_of(expect(oc, "POST", f"/api/projects/{doc30}/ops", string_push("d", rev, f"d{i}", TEN_MB, "xyz"[i]), 200,
                            "push", bound=600, keep=False).prefix)
    env["doc30"] = doc30
    oc.close()
    env["bystander"] = register(port, "bystander")
    bc = Client(port, env["bystander"])
    bpid, brev = create_project(bc, personal_team(bc), "Small", b'{"title":"a small project","items":[1,2,3]}')
    bc.close()
    env["probe"] = {"token": env["bystander"], "pid": bpid, "rev": brev, "exe": exe}
    return server, env


# --- one shape -----------------------------------------------------------------------------------

def specs_of(shape, env):
    n, kind, project = SHAPE_READERS[shape]
    if project == "big":
        path = f"/api/projects/{env['big']}/ops?since={env['big_since']}"
    else:
        path = f"/api/projects/{env['three']}/ops?since=0"
    return [(env["readers"][i], path, kind) for i in range(n)]


def run_shape(server, env, shape):
    server.terminate()
    server.start()
    probes = Probes(server.port, env["probe"], ("me", "push1")).start()
    time.sleep(1.0)
    mw = MemWatch(server).start()
    load0 = loadavg()
    readers = None
    if shape != "idle":
        readers = Readers(server.port, specs_of(shape, env))
        time.sleep(5.0)
    others = Others(server.port, env)
    res = {}
    for _ in range(ROUNDS):
        for k, v in others.round().items():
            res.setdefault(k, []).extend(v)
    if readers:
        time.sleep(HOLD)
    got = readers.stop() if readers else []
    mw.stop()
    probes.stop()
    return res, got, mw, probes, load0


def fmt(v):
    return f"{v:6.2f}"


def shape_lines(shape, res, got, mw, probes, load0, idle):
    lines = [f"  {shape:<7} load {load0}   peak {mib(mw.peak)} (before {mib(mw.before)})"
             f"{'' if mw.peak <= PEAK_MIB * 1024 else '  OVER ' + str(PEAK_MIB) + ' MiB'}"]
    for kind in SMALL_KINDS + LARGE_KINDS:
        v = res.get(kind, [])
        if not v:
            continue
        t = [x[0] for x in v]
        bad = [x[1] for x in v if x[1] is not True]
        if kind in SMALL_KINDS:
            target = f"p99 <= {SMALL_P99:.0f} s, max <= {SMALL_MAX:.0f} s"
            ok = not bad and pct(t, 99) <= SMALL_P99 and max(t) <= SMALL_MAX
        elif idle.get(kind):
            bound = 2 * max(idle[kind]) + 1.0
            target = f"<= {bound:.2f} s"
            ok = not bad and max(t) <= bound
        else:
            target, ok = "idle", not bad
        lines.append(f"    {kind:<17} {len(t):3d}  p50 {fmt(pct(t, 50))}  p99 {fmt(pct(t, 99))}  max {fmt(max(t))} s"
                     f"   ({target}) {'met' if ok else 'MISSED'}" + (f"  failed: {bad[:3]}" if bad else ""))
    for k in probes.kinds:
        v = [x / 1000 for x in probes.res[k]["ms"]]
        if v:
            bad = len(probes.res[k]["bad"]) + probes.res[k]["late"]
            ok = not bad and pct(v, 99) <= SMALL_P99 and max(v) <= SMALL_MAX
            lines.append(f"    {Probes.LABELS[k]:<17} {len(v):3d}  p50 {fmt(pct(v, 50))}  p99 {fmt(pct(v, 99))}  "
                         f"max {fmt(max(v))} s   {'met' if ok else 'MISSED'}" + (f"  failed {bad}" if bad else ""))
    if got:
        with_bytes = [r for r in got if r["bytes"] > 0]
        firsts = [r["first"] for r in with_bytes]
        sizes = sorted(r["bytes"] for r in got)
        ends = {}
        for r in got:
            ends[r["end"]] = ends.get(r["end"], 0) + 1
        statuses = {}
        for r in got:
            statuses[r["status"]] = statuses.get(r["status"], 0) + 1
        kind = got[0]["kind"]
        line = (f"    readers ({kind}) {len(got)}: with bytes {len(with_bytes)}"
                + (f", last first byte at {max(firsts):.1f} s" if firsts else "")
                + f"; bytes least {sizes[0] / 1024:.0f} KiB, median {pct(sizes, 50) / 1024:.0f} KiB, "
                  f"most {sizes[-1] / 1024:.0f} KiB; status {statuses}; ends {ends}")
        if kind == "half":
            line += f"; halves read {sum(r['answers'] for r in got)}"
        lines.append(line)
    return lines


def run_exe(exe, work, report):
    log(f"{exe}: setting up ({needed_readers()} readers)")
    server, env = build(exe, work)
    res, got, mw, probes, load0 = run_shape(server, env, "idle")
    idle = {k: [x[0] for x in v] for k, v in res.items()}
    keep_lines(report, shape_lines("idle", res, got, mw, probes, load0, {}))
    for shape in SHAPES:
        res, got, mw, probes, load0 = run_shape(server, env, shape)
        keep_lines(report, shape_lines(shape, res, got, mw, probes, load0, idle))
    server.terminate()


if __name__ == "__main__":
    report_each(sys.argv[1:], "zd-slow-readers-", __doc__, run_exe)
