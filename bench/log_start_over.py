#!/usr/bin/env python3
"""What one start over of SQLite's write-ahead log costs on this disk, with nothing else in the
process: the least that every commit waits for each time the log starts over.

A database in WAL mode with synchronous = NORMAL (the server's settings) gets a round of small
commits (rows of about a push's size), then a passive copy of the log on a second connection (as
the server's copier makes beside the commits) and a few more commits (those that came during
that copy). Then, timed, with no commit beside it: the copy of the rest (`wal_checkpoint(RESTART)`:
the log's sync, the copy, the database file's sync) and the next commit (the new log's header and
its sync). Run it beside other programs' writes (bench/with_writers.sh) to see what the disk
alone makes a start over cost:

    bench/with_writers.sh 4 bench/log_start_over.py [SECONDS] [DIR]

Prints each start over's seconds (its two parts, and the passive copy before it), then two lines:
count, p50, p90, max, and how many took 0.5 s and 1 s or more, of all start overs and of those
right after a passive copy quicker than 50 ms (a moment when the disk seemed quiet).
"""
import os
import sqlite3
import sys
import tempfile
import time

# A passive copy quicker than this found the disk quiet for the moment (the server's own mark).
QUICK = 0.05


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60
    base = sys.argv[2] if len(sys.argv) > 2 else os.environ.get("TMPDIR", "/tmp")
    with tempfile.TemporaryDirectory(dir=base, prefix="start_over.") as d:
        path = os.path.join(d, "db.sqlite3")
        writer = sqlite3.connect(path, isolation_level=None)
        writer.execute("PRAGMA journal_mode = WAL")
        writer.execute("PRAGMA synchronous = NORMAL")
        writer.execute("PRAGMA wal_autocheckpoint = 0")
        writer.execute("CREATE TABLE r (p TEXT, n INTEGER, ops TEXT, PRIMARY KEY (p, n))")
        copier = sqlite3.connect(path, isolation_level=None)
        copier.execute("PRAGMA synchronous = NORMAL")
        row = "x" * 300
        n = 0

        def commits(count):
            nonlocal n
            for _ in range(count):
                n += 1
                writer.execute("BEGIN IMMEDIATE")
                writer.execute("INSERT INTO r VALUES (?, ?, ?)", (f"p{n % 8}", n, row))
                writer.execute("COMMIT")

        took = []
        after_quick = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            commits(2000)
            c0 = time.monotonic()
            copier.execute("PRAGMA wal_checkpoint(PASSIVE)")
            copy = time.monotonic() - c0
            commits(50)
            t0 = time.monotonic()
            busy, _, _ = writer.execute("PRAGMA wal_checkpoint(RESTART)").fetchone()
            t1 = time.monotonic()
            commits(1)
            t = time.monotonic() - t0
            if busy:
                continue
            took.append(t)
            if copy < QUICK:
                after_quick.append(t)
            print(f"{t:.3f} (the copy of the rest {t1 - t0:.3f}, the new header {t - (t1 - t0):.3f}; "
                  f"the copy before {copy:.3f})", flush=True)
        summary("start overs", took)
        summary(f"after a copy under {QUICK * 1000:.0f} ms", after_quick)


def summary(what, took):
    took = sorted(took)
    if not took:
        print(f"{what}: none", flush=True)
        return
    q = lambda f: took[min(len(took) - 1, int(len(took) * f))]
    print(f"{what}: {len(took)}  p50 {q(0.5):.3f} s  p90 {q(0.9):.3f} s  max {took[-1]:.3f} s  "
          f">=0.5 s {sum(t >= 0.5 for t in took)}  >=1 s {sum(t >= 1 for t in took)}", flush=True)


if __name__ == "__main__":
    main()
