#!/usr/bin/env python3
"""Versions (or restores) of a large cached document one after another, nothing else on the server
(bench/versions_loop.sh; Python 3 standard library only; the server and client of
bench/hostile_common.py).

Setup: one account grows a project with BENCH_VL_PIECES (6) pushes of one `set` each, paths ["k0"],
["k1"], ..., each a string making the push's body BENCH_VL_PIECE (15 000 000) bytes: a document of
about 90 MB. Then, by BENCH_VL_START:
  restarted  (default) the server is stopped and started again: the first request rebuilds the
             document from its stored texts and caches it, as after any restart or after the caches
             let it go
  pushed     the loop begins on the head the last push cached

Cases:
  versions   POST /api/projects/{pid}/versions {"label":"v"} one after another for
             BENCH_VL_SECONDS (30)
  restores   POST /api/projects/{pid}/restore to the head revision, one after another for as long

Reported: the requests answered in the time, each one's time, the server's peak resident memory
(VmHWM reset at the loop's start, VmRSS sampled every 50 ms), the load average before and after.

Usage: versions_loop.py CASE EXE WORK
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_common import Memory, Sampler  # noqa: E402
from hostile_common import (Client, Server, create_project, isetting, loadavg, personal_team, register,  # noqa: E402
                            rev_of, setting, spread, string_push, tally)

PIECES = isetting("BENCH_VL_PIECES", 6)
PIECE = isetting("BENCH_VL_PIECE", 15_000_000)
SECONDS = setting("BENCH_VL_SECONDS", 30)
CASES = ("versions", "restores")
START = os.environ.get("BENCH_VL_START", "restarted")


def grow(c, pid, rev):
    for i in range(PIECES):
        a = c.request("POST", f"/api/projects/{pid}/ops", string_push("g", rev, f"k{i}", PIECE, "abcdef"[i % 6]),
                      keep=True, bound=900)
        if a.status != 200:
            raise SystemExit(f"growing push {i}: HTTP {a.status} {a.body[:200]!r}")
        rev = rev_of(a.prefix)
    return rev


def run(case, exe, work):
    server = Server(exe, work, os.path.join(work, "data")).start()
    try:
        token = register(server.port, "versioner")
        c = Client(server.port, token)
        pid, rev = create_project(c, personal_team(c), "Large")
        t = time.monotonic()
        top = grown_rev = grow(c, pid, rev)
        grown = time.monotonic() - t
        if START == "restarted":
            c.close()
            if server.terminate() in (None, "gone"):
                raise SystemExit("the server did not stop after the growth")
            server.start()
            c = Client(server.port, token)
        memory = server.memory
        before = memory.kib("VmRSS") or 0
        memory.reset_peak()
        peak = Sampler(memory)
        peak.start()
        load0 = loadavg()
        statuses, took = [], []
        t0 = time.monotonic()
        n = 0
        while time.monotonic() - t0 < SECONDS:
            n += 1
            t = time.monotonic()
            if case == "versions":
                a = c.request("POST", f"/api/projects/{pid}/versions", {"label": "v"}, keep=True, bound=900)
            else:
                a = c.request("POST", f"/api/projects/{pid}/restore", {"client_id": "rs", "rev": top}, keep=True,
                              bound=900)
                top = rev_of(a.prefix) or top
            statuses.append(a.status)
            if a.status in (200, 201):
                took.append(time.monotonic() - t)
        elapsed = time.monotonic() - t0
        top_kib = max(peak.stop(), memory.kib("VmHWM") or 0)
        load1 = loadavg()
        c.close()
        ok = len(took)
        return [f"== {case} of a {PIECES} x {PIECE / 1e6:.0f} MB document ({START}) one after another, {SECONDS:.0f} s "
                f"(ended after {elapsed:.1f} s); load average {load0} -> {load1}",
                f"  {exe}",
                f"  grown to revision {grown_rev} in {grown:.1f} s; {case} answered: {ok} ({tally(statuses)}), "
                f"{ok / elapsed:.2f} a second; each {spread(took)}",
                f"  peak resident {top_kib / 1024:.0f} MiB (before {before / 1024:.0f} MiB)"]
    finally:
        server.kill()


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in CASES:
        raise SystemExit(__doc__)
    case, exe, work = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
    os.makedirs(work, exist_ok=True)
    print("\n".join(run(case, exe, work)), flush=True)


if __name__ == "__main__":
    main()
