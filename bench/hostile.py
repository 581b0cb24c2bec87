#!/usr/bin/env python3
"""Client of bench/hostile.sh: one case of "one user or one address must not be able to take the
server down" against a fresh server that this client starts (and restarts, where the case says
so) in WORK/data, and stops with SIGTERM at the case's end, timed. Python 3 standard library only.

Usage: hostile.py CASE EXE WORK

Cases (see bench/README.md for what each does and its targets):
  conn-idle, conn-idle-default-rates, conn-slow-head, conn-large-head, conn-body, conn-ws
  mem-presence-user, mem-presence-team, mem-bigpush-1, mem-bigpush-2, mem-bigpush-4, mem-bigpush-8,
  mem-get-restart, mem-export, mem-600mb, mem-control, mem-small-pushes
  db-uncached, db-versions, db-bigpush
  units-delete-account, units-rebase, units-versions, units-restore, units-library, units-catalogue
  (bench/db_units.py)
  grow, disk-full, disk-tmp, sigterm-get

Prints the report, each figure beside its target (met or MISSED); exits 0 when the case ran
(targets missed or not), 1 when it could not run, 2 when it was skipped (disk cases without a
mountable file system).
"""
import os
import resource
import sys
import time

import db_units
import hostile_conn
import hostile_db
import hostile_disk
import hostile_mem
from hostile_common import Server, loadavg, log

CASES = {}
for module in (hostile_conn, hostile_mem, hostile_db, hostile_disk, db_units):
    CASES.update(module.CASES)


def raise_open_files():
    """The hard limit for this process and the server it starts; a line saying what it got."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ValueError, OSError) as e:
        return f"open files: could not raise the limit from {soft} ({e})"
    got = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    return f"open files: {got} for the client and the server" + ("" if got >= 20000 else " (fewer than the cases may need)")


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in CASES:
        raise SystemExit(__doc__)
    name, exe, work = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
    limits = raise_open_files()
    os.makedirs(work, exist_ok=True)
    server = Server(exe, work, os.path.join(work, "data"), default_rates=name.endswith("default-rates"))
    started = time.monotonic()
    print(f"== {name} (load average {loadavg()}; {limits})", flush=True)
    try:
        lines = CASES[name](server)
    finally:
        server.kill()
    print("\n".join(lines), flush=True)
    print(f"  case run {time.monotonic() - started:.0f} s; load average at its end {loadavg()}", flush=True)
    log(f"{name}: done in {time.monotonic() - started:.0f} s")
    if lines and lines[0].startswith("SKIPPED"):
        sys.exit(2)


if __name__ == "__main__":
    main()
