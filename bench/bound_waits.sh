#!/usr/bin/env bash
# Large writes at the write-ahead log's bound and everybody else's requests beside them (see
# bench/README.md and bench/bound_waits.py): builds a release zd-revev (or takes BENCH_EXE, several
# run in turns, BENCH_RUNS rounds), a fresh server and data directory for each run.
#
#   bench/with_writers.sh 4 bench/bound_waits.sh
#   BENCH_EXE="/a/zd-revev /b/zd-revev" BENCH_RUNS=2 bench/with_writers.sh 4 bench/bound_waits.sh
#
# Settings (environment): BENCH_EXE, BENCH_RUNS (1), those of bench/bound_waits.py (BENCH_BW_*);
# BENCH_SERVER_LOGS: a directory to keep each run's server log in; BENCH_STACKS_AT: seconds into
# each run at which to record every thread's stack of the server (gdb), into BENCH_SERVER_LOGS.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
install_missing python3
make_work_dir zd-bound-waits
exes_or_build
echo "bound waits: $(machine), load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC')"
run_in_turns bound_waits.py bound-waits
