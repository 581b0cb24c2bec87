"""The database thread held by one user's work (bench/hostile.py): tiny pushes to documents too
large to be cached, versions of a large document, the largest push from 4 connections; the
bystander's GET /api/me and 40 KB push timed beside it (p50, p99, max)."""
import json
import threading
import time

from hostile_common import (Client, array_push, bystander, create_project, isetting, log, personal_team, register,
                            rev_of, setting, spread, tally)
from hostile_mem import BIG_PUSH, PIECE, Load, grow, grow_line, string_piece

DB_SECONDS = setting("BENCH_DB_SECONDS", 60)                   # each load
UNCACHED_DOCS = isetting("BENCH_UNCACHED_DOCS", 4)
UNCACHED_BYTES = isetting("BENCH_UNCACHED_BYTES", 12_000_000)  # each of those documents, [{},...]
VERSION_DOC = isetting("BENCH_VERSION_DOC_BYTES", 320 << 20)
BIGPUSH_CONNS = isetting("BENCH_DB_BIGPUSH_CONNS", 4)


def loop_load(server, token, jobs, seconds):
    """Runs each job(client, n) -> status in a loop on its own connection for `seconds`; the
    lines of what they did."""
    stop = time.monotonic() + seconds
    res = [[] for _ in jobs]

    def run(k):
        c = Client(server.port, token)
        n = 0
        while time.monotonic() < stop:
            n += 1
            t = time.monotonic()
            try:
                st = jobs[k](c, n)
            except Exception as e:  # noqa: BLE001
                st = type(e).__name__
                c.close()
            res[k].append((st, time.monotonic() - t))
        c.close()

    threads = [threading.Thread(target=run, args=(k,), daemon=True) for k in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 900)
    allr = [r for rs in res for r in rs]
    return [f"    the user's requests: {len(allr)}; {tally(r[0] for r in allr)}; each {spread([r[1] for r in allr])}"]


def pusher(pid, rev, make):
    """A job pushing make(base, n) to `pid`, following its head."""
    state = {"rev": rev}

    def job(c, n):
        a = c.request("POST", f"/api/projects/{pid}/ops", make(state["rev"], n), keep=False, bound=900)
        if a.status == 200:
            state["rev"] = rev_of(a.prefix) or state["rev"]
        elif a.status == 409:
            state["rev"] = json.loads(c.request("GET", f"/api/projects/{pid}", keep=True).body)["meta"]["rev"]
        return a.status

    return job


def tiny(base, n):
    return json.dumps({"client_id": "tiny", "base_rev": base, "ops": [{"op": "set", "path": ["t"], "value": n}]}).encode()


def case_uncached(server):
    server.start()
    token = register(server.port, "uncached")
    c = Client(server.port, token)
    tid = personal_team(c)
    docs, sts = [], []
    for i in range(UNCACHED_DOCS):
        pid, rev = create_project(c, tid, f"Objects {i}")
        a = c.request("POST", f"/api/projects/{pid}/ops", array_push("b", rev, "k", UNCACHED_BYTES), keep=False, bound=900)
        sts.append(a.status)
        docs.append((pid, rev_of(a.prefix) or rev))
    c.close()
    env = bystander(server.port, server.exe)
    out = [f"tiny pushes in a loop to {UNCACHED_DOCS} documents of {UNCACHED_BYTES} bytes of objects ([{{}},...]; "
           f"made: {tally(sts)}), one connection each, {DB_SECONDS:.0f} s"]
    jobs = [pusher(pid, rev, tiny) for pid, rev in docs]
    out += Load(server, env, ("me", "push40"), "p99").run(
        "the tiny pushes", lambda: loop_load(server, token, jobs, DB_SECONDS), settle=False)
    out.append(server.sigterm_line("after the load"))
    return out


def case_versions(server):
    server.start()
    token = register(server.port, "versioner")
    c = Client(server.port, token)
    pid, rev = create_project(c, personal_team(c), "Large")
    g = grow(c, pid, rev, VERSION_DOC, PIECE, string_piece("v1"), "the versioned document", user="versioner")
    c.keep_fresh("versioner")
    token = c.token
    c.close()
    env = bystander(server.port, server.exe)
    out = [f"versions created one after another for {DB_SECONDS:.0f} s on a document grown to {VERSION_DOC} bytes"]
    out += grow_line(g, "growth")

    def job(c, n):
        return c.request("POST", f"/api/projects/{pid}/versions", {"label": f"v{n}"}, keep=False, bound=900).status

    out += Load(server, env, ("me", "push40"), "p99").run(
        "the versions", lambda: loop_load(server, token, [job], DB_SECONDS), settle=False)
    out.append(server.sigterm_line("after the load"))
    return out


def case_bigpush(server):
    server.start()
    token = register(server.port, "dbpusher")
    c = Client(server.port, token)
    tid = personal_team(c)
    projects = [create_project(c, tid, f"Big {i}") for i in range(BIGPUSH_CONNS)]
    c.close()
    env = bystander(server.port, server.exe)
    out = [f"the largest push ({BIG_PUSH} bytes of [{{}},...]) in a loop from {BIGPUSH_CONNS} connections, each to its own "
           f"project, {DB_SECONDS:.0f} s"]
    jobs = [pusher(pid, rev, lambda base, n, i=i: array_push(f"c{i}", base, "k", BIG_PUSH)) for i, (pid, rev) in enumerate(projects)]
    out += Load(server, env, ("me", "push40"), "p99").run(
        "the pushes", lambda: loop_load(server, token, jobs, DB_SECONDS), settle=False)
    out.append(server.sigterm_line("after the load"))
    return out


CASES = {
    "db-uncached": case_uncached,
    "db-versions": case_versions,
    "db-bigpush": case_bigpush,
}

__all__ = ["log"]
