#!/usr/bin/env bash
# A stop with a request in flight, the shape of the suite's stop test, from outside (see
# bench/README.md): builds a release zd-revev (or takes BENCH_EXE, several run in turns) and runs
# bench/stop_in_flight.py, RUNS stops (default 20) of a fresh server each.
#
#   bench/with_busy.sh 8 bench/with_writers.sh 4 bench/stop_in_flight.sh 30
#   BENCH_SIF_PAUSE=0 BENCH_EXE="/a/zd-revev /b/zd-revev" bench/with_busy.sh 32 bench/stop_in_flight.sh 20
#
# Settings (environment): BENCH_SIF_PAUSE (0.3), BENCH_SIF_ACCEPTED (1: both connections answered
# once first), BENCH_SIF_STRACE (1: the syncs after the signal,
# needs strace), BENCH_EXE, BENCH_BUILD_DIR, BENCH_BUILD_JOBS, BENCH_SKIP_BUILD as in bench/lib.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
install_missing python3
[ "${BENCH_SIF_STRACE:-0}" != 1 ] || install_missing strace
make_work_dir zd-stop-in-flight
exes_or_build
echo "stop in flight: $(machine), load average $(cut -d' ' -f1-3 /proc/loadavg), pause ${BENCH_SIF_PAUSE:-0.3} s, $(date -u '+%Y-%m-%d %H:%M UTC')"
for e in "${exes[@]}"; do
    echo "$e"
    python3 "$ROOT/bench/stop_in_flight.py" "$e" "$WORK/run" "${1:-20}"
done
