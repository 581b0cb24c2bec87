#!/usr/bin/env bash
# An idle server after a stream of writes: how soon it starts its write-ahead log over and cuts the
# log's file, and what the next client's pushes cost then (see bench/idle_cut.py): builds a release
# zd-revev (or takes BENCH_EXE, several run in turns, BENCH_RUNS rounds), a fresh server and data
# directory for each run.
#
#   bench/with_writers.sh 4 bench/idle_cut.sh
#   BENCH_EXE="/a/zd-revev /b/zd-revev" BENCH_RUNS=2 bench/with_writers.sh 4 bench/idle_cut.sh
#
# Settings (environment): BENCH_EXE, BENCH_RUNS (1), those of bench/idle_cut.py (BENCH_IC_*);
# BENCH_SERVER_LOGS: a directory to keep each run's server log in.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
install_missing python3
make_work_dir zd-idle-cut
exes_or_build
echo "idle cut: $(machine), load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC')"
run_in_turns idle_cut.py idle-cut
