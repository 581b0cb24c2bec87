"""One user's large work against the one database connection (bench/hostile.py, run by
bench/db_units.sh), beside another user's small requests; the server's database units over 100 ms
logged at debug level. Python 3 standard library only.

Cases (see bench/README.md):
  units-delete-account  DELETE /api/me of an account owning BENCH_DELETE_PROJECTS projects, each of
                  BENCH_LARGE_REVS revisions of 15 MB (BENCH_GROW_PIECE) and BENCH_SMALL_REVS small ones
  units-rebase    small pushes with base_rev 0 to a document BENCH_LARGE_REVS revisions of 15 MB ahead,
                  one after another (BENCH_REBASE_PUSHES)
  units-versions  versions of that document one after another for BENCH_UNITS_SECONDS
  units-restore   restores of that document to its head, one after another (BENCH_RESTORES, or for
                  BENCH_RESTORE_SECONDS)
  units-library   team library items of BENCH_LIBRARY_BYTES (a palette holding one string), published one
                  after another for BENCH_UNITS_SECONDS
  units-catalogue catalogue items of BENCH_CATALOGUE_BYTES (a preset holding one string), published one
                  after another for BENCH_UNITS_SECONDS (the server's publish rate and quota raised)

Beside each: the bystander's GET /api/me, 1 KB and 40 KB pushes and GET of its small project, each
in a loop on its own connection (p99 <= 1 s and max <= 2 s); the longest database unit the server
logged during the load (target about 250 ms, a single row of the largest document excepted); the
write-ahead log's largest length during the load.
"""
import json
import os
import re
import threading
import time

import hostile_common
from hostile_common import (Client, bystander, create_project, isetting, personal_team, register, rev_of, setting,
                            spread, string_push, tally)
from hostile_mem import PIECE, Load

DELETE_PROJECTS = isetting("BENCH_DELETE_PROJECTS", 2)
LARGE_REVS = isetting("BENCH_LARGE_REVS", 10)
SMALL_REVS = isetting("BENCH_SMALL_REVS", 300)
REBASE_PUSHES = isetting("BENCH_REBASE_PUSHES", 5)
RESTORES = isetting("BENCH_RESTORES", 5)
# Restores in a loop for this long instead of BENCH_RESTORES of them (0: a count).
RESTORE_SECONDS = setting("BENCH_RESTORE_SECONDS", 0)
SECONDS = setting("BENCH_UNITS_SECONDS", 30)
LIBRARY_BYTES = isetting("BENCH_LIBRARY_BYTES", 12 << 20)
# Under the catalogue's 4 MiB for an item's data.
CATALOGUE_BYTES = isetting("BENCH_CATALOGUE_BYTES", 4_000_000)
UNIT_TARGET_MS = setting("BENCH_UNIT_TARGET_MS", 250)
KINDS = ("me", "push1", "push40", "get")
UNIT_LINE = re.compile(rb"database unit held the connection ([0-9.]+) ms")


def large_document(c, pid, rev, client="g"):
    """LARGE_REVS pushes of PIECE bytes, each a new string member: the revision reached."""
    for i in range(LARGE_REVS):
        a = c.request("POST", f"/api/projects/{pid}/ops", string_push(client, rev, f"big{i:02d}", PIECE, "abcdefgh"[i % 8]),
                      keep=True, bound=900)
        if a.status != 200:
            raise SystemExit(f"growing push {i}: HTTP {a.status} {a.body[:200]!r}")
        rev = rev_of(a.prefix)
    return rev


def small_revisions(c, pid, rev, count):
    for i in range(count):
        body = json.dumps({"client_id": "s", "base_rev": rev, "ops": [{"op": "set", "path": ["s"], "value": i}]}).encode()
        a = c.request("POST", f"/api/projects/{pid}/ops", body, keep=True)
        if a.status != 200:
            raise SystemExit(f"small push {i}: HTTP {a.status}")
        rev = rev_of(a.prefix)
    return rev


class UnitLog:
    """The database units the server logged (100 ms and longer) from now on."""

    def __init__(self, server):
        self.path = server.log
        self.start = os.path.getsize(self.path) if os.path.exists(self.path) else 0

    def lines(self):
        with open(self.path, "rb") as f:
            f.seek(self.start)
            ms = [float(m.group(1)) for m in UNIT_LINE.finditer(f.read())]
        if not ms:
            return ["  database units of 100 ms or longer: none logged (or a build that does not log them)"]
        ms.sort()
        over = [v for v in ms if v > UNIT_TARGET_MS]
        top = ", ".join(f"{v:.0f}" for v in ms[-5:][::-1])
        return [f"  database units of 100 ms or longer: {len(ms)}; over {UNIT_TARGET_MS:.0f} ms: {len(over)}; "
                f"longest (ms): {top}"]


class LogPeak:
    """The largest the server's write-ahead log got from now on, sampled every 20 ms."""

    def __init__(self, server):
        self.path = os.path.join(server.data, "zd-revev.sqlite3-wal")
        self.peak = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()

    def sample(self):
        while not self.done.wait(0.02):
            try:
                self.peak = max(self.peak, os.path.getsize(self.path))
            except OSError:
                pass

    def lines(self):
        self.done.set()
        self.thread.join()
        return [f"the write-ahead log: largest {self.peak / 1e6:.0f} MB during the load"]


def run_load(server, env, what, work):
    units = UnitLog(server)
    log = LogPeak(server)
    out = Load(server, env, KINDS, "p99max").run(what, work, settle=False)
    out += units.lines() + log.lines()
    return out


def start(server):
    """The server, its units over 100 ms logged (by the builds that log them)."""
    os.environ.setdefault("ZD_REVEV_LOG", "info,zd_revev::db=debug")
    server.start()


def grown(server, user, name="Large"):
    start(server)
    token = register(server.port, user)
    c = Client(server.port, token)
    tid = personal_team(c)
    pid, rev = create_project(c, tid, name)
    t = time.monotonic()
    rev = large_document(c, pid, rev)
    took = time.monotonic() - t
    c.keep_fresh(user)
    return c, tid, pid, rev, took


def case_delete_account(server):
    c, tid, pid, rev, took = grown(server, "leaver", "Large 0")
    small_revisions(c, pid, rev, SMALL_REVS)
    for p in range(1, DELETE_PROJECTS):
        pid, rev = create_project(c, tid, f"Large {p}")
        rev = large_document(c, pid, rev)
        small_revisions(c, pid, rev, SMALL_REVS)
    c.keep_fresh("leaver")
    token = c.token
    c.close()
    env = bystander(server.port, server.exe)
    out = [f"DELETE /api/me of an account owning {DELETE_PROJECTS} projects of {LARGE_REVS} revisions of {PIECE} bytes "
           f"and {SMALL_REVS} small ones"]
    result = {}

    def work():
        d = Client(server.port, token)
        t = time.monotonic()
        a = d.request("DELETE", "/api/me", {"password": hostile_common.PASSWORD, "confirm_username": "leaver"},
                      keep=False, bound=900)
        result["took"] = time.monotonic() - t
        return [f"    the deletion: HTTP {a.status} in {result['took']:.2f} s"]

    out += run_load(server, env, "the deletion", work)
    out.append(server.sigterm_line("after the load"))
    return out


def series(port, token, label, request, count=None, seconds=None):
    """The user's requests one after another on their own connections (`count` of them, or for
    `seconds`): request(client, n) -> (status, new head or None). The line of what they did."""
    d = Client(port, token)
    res = []
    stop = time.monotonic() + (seconds or 0)
    n = 0
    while (n < count) if count is not None else (time.monotonic() < stop):
        n += 1
        t = time.monotonic()
        try:
            st = request(d, n)
        except Exception as e:  # noqa: BLE001 - a failed request is a figure
            st = type(e).__name__
        res.append((st, time.monotonic() - t))
    d.close()
    return [f"    {label}: {tally(r[0] for r in res)}; each {spread([r[1] for r in res])}"]


def series_load(server, env, token, label, request, count=None, seconds=None):
    """The series as the load beside the bystander, then SIGTERM: the report's lines."""
    out = run_load(server, env, label, lambda: series(server.port, token, label, request, count, seconds))
    return out + [server.sigterm_line("after the load")]


def large_and_bystander(server, user):
    """The user's large document and the bystander: (pid, rev, token, probes' env, growth seconds)."""
    c, tid, pid, rev, took = grown(server, user)
    token = c.token
    c.close()
    return pid, rev, token, bystander(server.port, server.exe), took


def case_rebase(server):
    pid, rev, token, env, took = large_and_bystander(server, "rebaser")
    out = [f"{REBASE_PUSHES} small pushes with base_rev 0, one after another, to a document {LARGE_REVS} revisions of "
           f"{PIECE} bytes ahead (grown in {took:.0f} s)"]

    def request(d, n):
        body = json.dumps({"client_id": "r", "base_rev": 0, "ops": [{"op": "set", "path": ["r"], "value": n}]}).encode()
        return d.request("POST", f"/api/projects/{pid}/ops", body, keep=False, bound=900).status

    return out + series_load(server, env, token, "the pushes", request, count=REBASE_PUSHES)


def case_versions(server):
    pid, rev, token, env, took = large_and_bystander(server, "versioner")
    out = [f"versions one after another for {SECONDS:.0f} s of a document of {LARGE_REVS} x {PIECE} bytes"]

    def request(d, n):
        return d.request("POST", f"/api/projects/{pid}/versions", {"label": f"v{n}"}, keep=False, bound=900).status

    return out + series_load(server, env, token, "the versions", request, seconds=SECONDS)


def case_restore(server):
    pid, rev, token, env, took = large_and_bystander(server, "restorer")
    out = [f"{RESTORES} restores to the head, one after another, of a document of {LARGE_REVS} x {PIECE} bytes"]
    head = {"rev": rev}

    def request(d, n):
        a = d.request("POST", f"/api/projects/{pid}/restore", {"client_id": "rs", "rev": head["rev"]}, keep=False,
                      bound=900)
        if a.status == 200:
            head["rev"] = rev_of(a.prefix) or head["rev"]
        return a.status

    if RESTORE_SECONDS > 0:
        out[0] = f"restores to the head, one after another for {RESTORE_SECONDS:.0f} s, of a document of {LARGE_REVS} x {PIECE} bytes"
        return out + series_load(server, env, token, "the restores", request, seconds=RESTORE_SECONDS)
    return out + series_load(server, env, token, "the restores", request, count=RESTORES)


def imports(server, user, label, path, body):
    """`user`'s items published one after another for SECONDS, beside the bystander: body(tid, n)
    is the request text of item n, posted to path(tid)."""
    start(server)
    token = register(server.port, user)
    c = Client(server.port, token)
    tid = personal_team(c)
    c.close()
    env = bystander(server.port, server.exe)

    def request(d, n):
        return d.request("POST", path(tid), body(n), keep=False, bound=900).status

    return series_load(server, env, token, label, request, seconds=SECONDS)


def filler(n, size):
    return "abcdefgh"[n % 8] * size


def case_library(server):
    out = [f"team library items of {LIBRARY_BYTES} bytes, published one after another for {SECONDS:.0f} s"]
    return out + imports(server, "librarian", "the items", lambda tid: f"/api/teams/{tid}/library",
                         lambda n: json.dumps({"kind": "palette", "name": f"Import {n}",
                                               "data": {"s": filler(n, LIBRARY_BYTES)}}).encode())


def case_catalogue(server):
    os.environ.setdefault("ZD_REVEV_COMMUNITY_PUBLISH_PER_HOUR", str(hostile_common.RATE_MAX))
    os.environ.setdefault("ZD_REVEV_COMMUNITY_QUOTA_BYTES", str(1 << 50))
    out = [f"catalogue items of {CATALOGUE_BYTES} bytes, published one after another for {SECONDS:.0f} s"]
    return out + imports(server, "publisher", "the items", lambda tid: "/api/community/items",
                         lambda n: json.dumps({"kind": "preset", "name": f"Import {n}", "license": "MIT",
                                               "data": {"preset": {"effect": "e", "params": {}},
                                                        "s": filler(n, CATALOGUE_BYTES)}}).encode())


CASES = {
    "units-delete-account": case_delete_account,
    "units-rebase": case_rebase,
    "units-versions": case_versions,
    "units-restore": case_restore,
    "units-library": case_library,
    "units-catalogue": case_catalogue,
}
