"""Memory under one user's large or many requests, a document grown until refused and SIGTERM
during a large read (bench/hostile.py). The bystander's GET /api/me and GET of a small project
run throughout each load, each on its own keep-alive connection."""
import json
import socket
import threading
import time

from hostile_common import (SERVER_ADDR, Client, MemWatch, Probes, array_push, bystander, connect, create_project,
                            escaped_push, expect, isetting, log, make_team, mib, personal_team, push, register,
                            request_head, rev_of, setting, spread, string_push, tally, verdict)
from bench_common import server_sockets
from hostile_conn import LONG_NAME, Engine, presence_text

PRESENCE_SOCKETS = isetting("BENCH_PRESENCE_SOCKETS", 1400)
PRESENCE_SECONDS = setting("BENCH_PRESENCE_SECONDS", 40)    # the storm held once all are open
PRESENCE_ADDRS = isetting("BENCH_PRESENCE_ADDRS", 100)      # the team's members come from this many addresses
BIG_PUSH = isetting("BENCH_BIG_PUSH_BYTES", 16 << 20)       # the documented largest push
PIECE = isetting("BENCH_GROW_PIECE", 15_000_000)            # one growing push
BIG_DOC = isetting("BENCH_BIG_DOC_BYTES", 600_000_000)      # the large document
CONTROL_TEXT = isetting("BENCH_CONTROL_TEXT_BYTES", 992_000_000)  # its text, control characters escaped
CONTROL_PIECE = isetting("BENCH_CONTROL_PIECE", 16_000_000)
SMALL_PUSHES = isetting("BENCH_SMALL_PUSHES", 200)
SMALL_PUSH = isetting("BENCH_SMALL_PUSH_BYTES", 250_000)
GROW_MAX = isetting("BENCH_GROW_MAX_BYTES", 1_600_000_000)  # growth stops here if nothing refused it (past rev 100, a snapshot)
GROW_AFTER = isetting("BENCH_GROW_AFTER", 2)                # pushes tried after the first refusal
GROW_SECONDS = setting("BENCH_GROW_SECONDS", 3000)
# Small pushes first, so that revision 100, where a push writes the whole document as a snapshot,
# comes soon after the document passes SQLite's largest value instead of 30 slow pushes later.
GROW_PRELUDE = isetting("BENCH_GROW_PRELUDE", 30)
SQLITE_LIMIT = 1_000_000_000                                # SQLite's largest value
REGISTER_THREADS = isetting("BENCH_REGISTER_THREADS", 8)
MIN_PIECE = 1_000_000


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        import os
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


class Load:
    """A load under the memory watch with the bystander's probes running beside it."""

    def __init__(self, server, env, kinds=("me", "get"), rule="each"):
        self.server, self.env, self.kinds, self.rule = server, env, kinds, rule

    def run(self, what, work, settle=True):
        """Runs work() (which returns its own lines); the load's report."""
        probes = Probes(self.server.port, self.env, self.kinds).start()
        time.sleep(0.5)
        cpu0 = cpu_seconds(self.server.pid)
        mw = MemWatch(self.server).start()
        t0 = time.monotonic()
        try:
            lines = work()
        except Exception as e:  # noqa: BLE001 - a load the server broke is a figure
            lines = [f"  the load failed: {type(e).__name__}: {str(e)[:200]}"]
        took = time.monotonic() - t0
        mw.stop()
        cpu = cpu_seconds(self.server.pid) - cpu0
        if settle:
            mw.settle(time.monotonic())
        probes.stop()
        out = [f"  {what}: {took:.1f} s, server CPU {cpu:.1f} s"] + lines + mw.lines(settle=settle)
        return out + probes.lines(self.rule)


def one_request(port, token, method, path, body=None, bound=600):
    """(status or failure, seconds, body bytes) of one request on its own connection."""
    c = Client(port, token)
    t = time.monotonic()
    try:
        a = c.request(method, path, body, bound=bound, keep=False)
        what, got = a.status, a.got
    except Exception as e:  # noqa: BLE001
        what, got = type(e).__name__, 0
    c.close()
    return what, time.monotonic() - t, got


def concurrent(n, work):
    results = [None] * n
    gate = threading.Barrier(n + 1)

    def run(i):
        try:
            gate.wait(120)
        except threading.BrokenBarrierError:
            pass
        results[i] = work(i)

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    gate.wait(120)
    for t in threads:
        t.join(900)
    return results


def results_lines(results, label):
    statuses = [r[0] if r else "no result" for r in results]
    times = [r[1] for r in results if r]
    sizes = sorted({r[2] for r in results if r})
    size = f"; answers {sizes[0]} bytes" if len(sizes) == 1 and sizes[0] else ""
    return [f"    {label}: {tally(statuses)}; {spread(times)}{size}"]


# --- growing a document --------------------------------------------------------------------------

def grow(c, pid, rev, target, piece, make, label, until=None, user=None):
    """Pushes pieces of `piece` bytes (make(rev, key, bytes) builds one) until the document's added
    text reaches `target`. A 4xx halves the piece (the largest the server accepts), down to 1 MB;
    a 5xx or a failure stops. Returns a dict: rev, bytes, pushes, refusals, failures, times."""
    out = {"rev": rev, "bytes": 0, "pushes": 0, "refused": [], "failed": [], "times": []}
    i = 0
    t0 = time.monotonic()
    while out["bytes"] < target and (until is None or time.monotonic() < until):
        size = min(piece, target - out["bytes"] + 200)
        body = make(out["rev"], f"k{i:03d}", size)
        if user:
            c.keep_fresh(user)
        t = time.monotonic()
        try:
            a = c.request("POST", f"/api/projects/{pid}/ops", body, keep=True)
            status = a.status
        except Exception as e:  # noqa: BLE001
            status, a = type(e).__name__, None
        took = time.monotonic() - t
        out["times"].append(took)
        i += 1
        if status == 200:
            out["rev"] = rev_of(a.prefix)
            out["bytes"] += len(body)
            out["pushes"] += 1
            continue
        text = (a.body or b"")[:160].decode("utf-8", "replace") if a else ""
        if isinstance(status, int) and 400 <= status < 500 and status not in (408, 409, 429):
            out["refused"].append((status, out["bytes"], len(body), text))
            piece //= 2
            if piece < MIN_PIECE:
                break
            continue
        out["failed"].append((status, out["bytes"], took, text))
        break
    out["seconds"] = time.monotonic() - t0
    log(f"{label}: {out['pushes']} pushes, {out['bytes']} bytes in {out['seconds']:.0f} s"
        + (f", refused {len(out['refused'])} x" if out["refused"] else "") + (f", failed {out['failed'][0][:2]}" if out["failed"] else ""))
    return out


def grow_line(g, label):
    line = f"  {label}: {g['pushes']} pushes, {g['bytes']} bytes of bodies in {g['seconds']:.0f} s (rev {g['rev']})"
    if g["refused"]:
        st, at, size, text = g["refused"][0]
        line += f"; refused HTTP {st} for a {size}-byte push at {at} bytes ({text!r}), the largest accepted used"
    if g["failed"]:
        st, at, took, text = g["failed"][0]
        line += f"; FAILED {st} at {at} bytes after {took:.0f} s ({text!r})"
    return [line]


def string_piece(cid):
    return lambda base, key, size: string_push(cid, base, key, size, "abcdefgh"[len(key) % 8])


def grown_project(server, user, target, piece=PIECE, make=None, label="document"):
    token = register(server.port, user)
    c = Client(server.port, token)
    pid, rev = create_project(c, personal_team(c), "Large")
    g = grow(c, pid, rev, target, piece, make or string_piece("g1"), label, user=user)
    c.keep_fresh(user)
    return c.token, c, pid, g


# --- SIGTERM during a large read -----------------------------------------------------------------

def sigterm_during_get(server, token, pid):
    """Sends a GET of the document, never reads it, sends SIGTERM 2 s later: when the connection
    was closed and when the server exited."""
    s = connect(server.port, SERVER_ADDR, rcvbuf=65536)
    s.sendall(request_head("GET", f"/api/projects/{pid}", token))
    time.sleep(2.0)
    closed = {}

    def watch():
        # Reads nothing: the server's side of the connection leaves ESTABLISHED when it closes it.
        t0 = time.monotonic()
        while time.monotonic() - t0 < 120:
            try:
                st = tcp_state(server.port, s.getsockname()[1])
            except OSError:
                st = None
            if st not in ("01",):
                closed["at"] = time.monotonic() - t0
                closed["state"] = st
                return
            time.sleep(0.1)

    th = threading.Thread(target=watch, daemon=True)
    th.start()
    line = server.sigterm_line("during an unread GET of the document")
    th.join(5)
    s.close()
    conn = (f"  the reader's connection closed by the server {closed['at']:.1f} s after SIGTERM"
            if "at" in closed else "  the reader's connection: still open when the server had exited or was killed")
    return [conn, line]


def tcp_state(server_port, client_port):
    """State (hex) of the server's side of the connection from `client_port` (None: gone). The
    client's side can't tell: with its receive buffer full, the server's FIN waits behind data."""
    fields = server_sockets(server_port).get(client_port)
    return fields[3] if fields else None


# --- the cases -----------------------------------------------------------------------------------

def case_presence(server, team):
    server.start()
    env = bystander(server.port, server.exe)
    n = PRESENCE_SOCKETS
    if not team:
        token = register(server.port, "presenter", LONG_NAME, source="127.0.0.2")
        c = Client(server.port, token)
        pid, _ = create_project(c, personal_team(c), "Presence")
        c.close()
        spec = {"ws_for": lambda i: (token, pid), "presence": presence_text}
        addrs = ["127.0.0.2"]
        what = f"{n} silent project websockets of one user from 127.0.0.2"
    else:
        owner = register(server.port, "teamowner")
        names = [f"member{i:05d}" for i in range(n)]
        tokens = [None] * n
        t0 = time.monotonic()

        def reg(k):
            for i in range(k, n, REGISTER_THREADS):
                tokens[i] = register(server.port, names[i], LONG_NAME)

        threads = [threading.Thread(target=reg, args=(k,)) for k in range(REGISTER_THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        tid = make_team(server.port, owner, names, "Everyone")
        c = Client(server.port, owner)
        pid, _ = create_project(c, tid, "Presence")
        c.close()
        log(f"{n} members registered and added in {time.monotonic() - t0:.0f} s")
        spec = {"ws_for": lambda i: (tokens[i], pid), "presence": presence_text}
        addrs = [f"127.0.1.{1 + i}" for i in range(PRESENCE_ADDRS)]
        what = f"{n} members of one team, one silent project websocket each, from {len(addrs)} addresses"
    head = [f"{what}, each announcing one presence entry with the largest fields (client_id 64, focus 128, "
            f"display name {len(LONG_NAME)} characters) and never reading; reopened when ended; held {PRESENCE_SECONDS:.0f} s"]

    def work():
        eng = Engine(server.port, "ws-presence", n, spec, addrs)
        t0 = time.monotonic()
        eng.start()
        while eng.opened_all_at is None and time.monotonic() - t0 < 300:
            time.sleep(0.2)
        opened = time.monotonic() - t0
        time.sleep(PRESENCE_SECONDS)
        open_end = eng.open_now
        eng.freeze()
        eng.halt()
        ahead = f" (after {eng.tickets_done_at - t0:.1f} s of tickets asked for ahead)" if eng.tickets_done_at else ""
        return [f"  opened {n} in {opened:.1f} s{ahead}, {open_end} open at the end"] + eng.lines("websockets")

    out = head + Load(server, env).run("the storm", work)
    out.append(server.sigterm_line("after the load"))
    return out


def case_bigpush(server, conns):
    server.start()
    env = bystander(server.port, server.exe)
    token = register(server.port, "bigpusher")
    c = Client(server.port, token)
    tid = personal_team(c)
    projects = [create_project(c, tid, f"Big {i}") for i in range(conns)]
    c.close()
    bodies = [array_push(f"c{i}", rev, "k", BIG_PUSH) for i, (_, rev) in enumerate(projects)]
    head = [f"{conns} push{'es' if conns > 1 else ''} of {BIG_PUSH} bytes at once (one `set` of [{{}},{{}},...]), each to its "
            "own project on its own connection"]

    def work():
        res = concurrent(conns, lambda i: one_request(server.port, token, "POST", f"/api/projects/{projects[i][0]}/ops", bodies[i]))
        return results_lines(res, "pushes")

    out = head + Load(server, env).run("the pushes", work)
    out.append(server.sigterm_line("after the load"))
    return out


def case_get_restart(server):
    server.start()
    token = register(server.port, "bigreader")
    c = Client(server.port, token)
    pid, rev = create_project(c, personal_team(c), "Big array")
    st = c.request("POST", f"/api/projects/{pid}/ops", array_push("c1", rev, "k", BIG_PUSH), keep=False).status
    c.close()
    out = [f"GET of the project a {BIG_PUSH}-byte push of [{{}},{{}},...] made (push: HTTP {st}), after a restart; "
           "then three at once, after another restart"]
    for n in (1, 3):
        took = server.terminate()
        server.start()
        log(f"restarted (the old server took {took if isinstance(took, str) or took is None else round(took, 1)} s to exit)")
        env = bystander(server.port, server.exe, f"bystander{n}")

        def work():
            res = concurrent(n, lambda i: one_request(server.port, token, "GET", f"/api/projects/{pid}"))
            return results_lines(res, "GETs")

        out += Load(server, env).run(f"{n} GET{'s' if n > 1 else ''} at once after a restart", work)
    out.append(server.sigterm_line("after the load"))
    return out


def case_export(server):
    server.start()
    env = bystander(server.port, server.exe)
    token = register(server.port, "exporter")
    c = Client(server.port, token)
    tid = personal_team(c)
    sts = []
    for i in range(3):
        pid, rev = create_project(c, tid, f"Objects {i}")
        sts.append(c.request("POST", f"/api/projects/{pid}/ops", array_push("c1", rev, "k", BIG_PUSH, b'{"a":1}'), keep=False).status)
    c.close()
    head = [f"GET /api/me/export of a user with 3 projects, each made by a {BIG_PUSH}-byte push of [{{\"a\":1}},...] "
            f"(pushes: {tally(sts)})"]

    def work():
        return results_lines([one_request(server.port, token, "GET", "/api/me/export")], "export")

    out = head + Load(server, env).run("the export", work)
    out.append(server.sigterm_line("after the load"))
    return out


def case_600mb(server):
    server.start()
    token, c, pid, g = grown_project(server, "largeowner", BIG_DOC, label="the large document")
    env = bystander(server.port, server.exe)
    out = [f"a document grown to {BIG_DOC} bytes with {PIECE}-byte pushes (strings), then: its GET; a push with "
           "base_rev 0; its history; then SIGTERM during an unread GET of it"]
    out += grow_line(g, "growth")
    load = Load(server, env)
    out += load.run("GET of the document", lambda: results_lines([one_request(server.port, token, "GET", f"/api/projects/{pid}")], "GET"))
    body = json.dumps({"client_id": "late", "base_rev": 0, "ops": [{"op": "set", "path": ["late"], "value": 1}]}).encode()
    out += load.run("a push with base_rev 0", lambda: results_lines(
        [one_request(server.port, token, "POST", f"/api/projects/{pid}/ops", body)], "push"))
    out += load.run("its history", lambda: results_lines(
        [one_request(server.port, token, "GET", f"/api/projects/{pid}/history?limit=1000")], "history"))
    c.close()
    out += sigterm_during_get(server, token, pid)
    return out


def case_sigterm_get(server):
    server.start()
    token, c, pid, g = grown_project(server, "largeowner", BIG_DOC, label="the large document")
    c.close()
    out = [f"SIGTERM 2 s after a GET of a document grown to {BIG_DOC} bytes was sent, its answer never read"]
    return out + grow_line(g, "growth") + sigterm_during_get(server, token, pid)


def case_control(server):
    server.start()

    def make(base, key, size):
        return escaped_push("e1", base, key, size)

    token, c, pid, g = grown_project(server, "controlowner", CONTROL_TEXT, CONTROL_PIECE, make, "the control-character document")
    env = bystander(server.port, server.exe)
    out = [f"a document of strings of control characters (each \\u0001, 6 bytes in its text) grown to about "
           f"{CONTROL_TEXT} bytes of text with {CONTROL_PIECE}-byte pushes; its GET, then a version of it"]
    out += grow_line(g, "growth")
    load = Load(server, env)
    out += load.run("GET of the document", lambda: results_lines([one_request(server.port, token, "GET", f"/api/projects/{pid}")], "GET"))
    out += load.run("a version of it", lambda: results_lines(
        [one_request(server.port, token, "POST", f"/api/projects/{pid}/versions", {"label": "checkpoint"})], "version"))
    c.close()
    out.append(server.sigterm_line("after the load"))
    return out


def case_small_pushes(server):
    server.start()
    env = bystander(server.port, server.exe)
    token = register(server.port, "smallpusher")
    c = Client(server.port, token)
    tid = personal_team(c)
    projects = [create_project(c, tid, f"Trees {i}") for i in range(SMALL_PUSHES)]
    c.close()
    bodies = [array_push("c1", rev, "k", SMALL_PUSH) for _, rev in projects]
    head = [f"{SMALL_PUSHES} pushes of {SMALL_PUSH} bytes at once ([{{}},{{}},...]), each to its own project on its own connection"]

    def work():
        res = concurrent(SMALL_PUSHES, lambda i: one_request(server.port, token, "POST", f"/api/projects/{projects[i][0]}/ops", bodies[i]))
        return results_lines(res, "pushes")

    out = head + Load(server, env).run("the pushes", work)
    out.append(server.sigterm_line("after the load"))
    return out


def case_grow(server):
    server.start()
    token = register(server.port, "grower")
    c = Client(server.port, token)
    pid, rev = create_project(c, personal_team(c), "Growing")
    for i in range(GROW_PRELUDE):
        rev = push(c, pid, json.dumps({"client_id": "g0", "base_rev": rev,
                                       "ops": [{"op": "set", "path": ["prelude"], "value": i}]}).encode(), "small push")
    out = [f"one document: {GROW_PRELUDE} small pushes (to rev {rev}), then grown with {PIECE}-byte pushes (a new string "
           f"each) until refused (or {GROW_MAX} bytes, or {GROW_SECONDS:.0f} s), then {GROW_AFTER} more pushes, then a small push"]
    mw = MemWatch(server).start()
    t0 = time.monotonic()
    records = []   # (status, bytes before, seconds, answer)
    size, refusals = 0, 0
    while time.monotonic() - t0 < GROW_SECONDS:
        body = string_push("g1", rev, f"k{len(records):03d}", PIECE, "abcdefgh"[len(records) % 8])
        c.keep_fresh("grower")
        t = time.monotonic()
        try:
            a = c.request("POST", f"/api/projects/{pid}/ops", body, bound=900)
            status, text = a.status, (a.body or b"")[:160].decode("utf-8", "replace")
        except Exception as e:  # noqa: BLE001
            status, text = type(e).__name__, str(e)[:100]
        records.append((status, size, time.monotonic() - t, text, rev))
        if status == 200:
            rev = rev_of(a.prefix)
            size += len(body)
            if refusals == 0 and size >= GROW_MAX:
                break
        else:
            refusals += 1
            log(f"grow: push {len(records)} on rev {rev} at {size} bytes: {status} after {records[-1][2]:.0f} s")
            if refusals > GROW_AFTER:
                break
    c.keep_fresh("grower")
    small = json.dumps({"client_id": "small", "base_rev": rev, "ops": [{"op": "set", "path": ["small"], "value": 1}]}).encode()
    try:
        a = c.request("POST", f"/api/projects/{pid}/ops", small, bound=900, keep=False)
        small_status = a.status
    except Exception as e:  # noqa: BLE001
        small_status = type(e).__name__
    mw.stop()
    c.close()
    ok = [r for r in records if r[0] == 200]
    bad = [r for r in records if r[0] != 200]
    five = [r for r in records if not (isinstance(r[0], int) and r[0] < 500)]
    out.append(f"  accepted: {len(ok)} pushes, the document's added text {size} bytes; push times {spread([r[2] for r in ok])}")
    if bad:
        st, at, took, text, base = bad[0]
        first_ok = isinstance(st, int) and 400 <= st < 500 and at < SQLITE_LIMIT
        out.append(f"  first refusal: HTTP {st} for the push on rev {base}, at {at} bytes, after {took:.1f} s ({text!r})   "
                   f"(target: a 4xx before {SQLITE_LIMIT} bytes) {verdict(first_ok)}")
        out.append(f"  all refusals: {tally(r[0] for r in bad)}; their times {spread([r[2] for r in bad])}")
    else:
        out.append(f"  never refused up to {size} bytes   (target: a 4xx before {SQLITE_LIMIT} bytes) MISSED")
    out.append(f"  5xx or failed pushes: {len(five)}   (target 0) {verdict(not five)}")
    out.append(f"  a small push afterwards: {small_status}   (target 200) {verdict(small_status == 200)}")
    out += mw.lines(settle=False)
    out.append(server.sigterm_line("after the load"))
    return out


CASES = {
    "mem-presence-user": lambda s: case_presence(s, False),
    "mem-presence-team": lambda s: case_presence(s, True),
    "mem-bigpush-1": lambda s: case_bigpush(s, 1),
    "mem-bigpush-2": lambda s: case_bigpush(s, 2),
    "mem-bigpush-4": lambda s: case_bigpush(s, 4),
    "mem-bigpush-8": lambda s: case_bigpush(s, 8),
    "mem-get-restart": case_get_restart,
    "mem-export": case_export,
    "mem-600mb": case_600mb,
    "mem-control": case_control,
    "mem-small-pushes": case_small_pushes,
    "grow": case_grow,
    "sigterm-get": case_sigterm_get,
}
