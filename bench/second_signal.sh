#!/usr/bin/env bash
# A second signal during a stop under load, beside syncing writers (see bench/README.md): builds a
# release zd-revev (or takes BENCH_EXE, several run in turns) and runs bench/second_signal.py, RUNS
# stops (default 10) per executable, the database's soundness and the acknowledged pushes checked
# after each.
#
#   flock /work/bench.lock bench/with_writers.sh 4 bench/second_signal.sh 10
#   BENCH_EXE="/a/zd-revev /b/zd-revev" bench/with_writers.sh 4 bench/second_signal.sh 5
#
# Settings (environment): BENCH_SS_LOAD (6 s of load before the stop), BENCH_SS_AFTER ("0.5 1 2 4 7":
# seconds from the first signal to the second, by turns), BENCH_SS_PULL_MB (30), BENCH_SS_DOC_MB (60),
# BENCH_SS_READERS (2), BENCH_SS_WRITERS (4), BENCH_SS_STACKS (1: threads' stacks 1 s after the second
# signal, needs gdb), and BENCH_EXE, BENCH_BUILD_DIR, BENCH_BUILD_JOBS, BENCH_SKIP_BUILD as in bench/lib.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
install_missing python3
[ "${BENCH_SS_STACKS:-0}" != 1 ] || install_missing gdb
make_work_dir zd-second-signal
exes_or_build
echo "second signal: $(machine), load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC')"
python3 "$ROOT/bench/second_signal.py" "$WORK" "${1:-10}" "${exes[@]}"
