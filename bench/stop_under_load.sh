#!/usr/bin/env bash
# Stops of a server holding long polls and websockets on every event loop (see bench/README.md):
# builds a release zd-revev (or takes BENCH_EXE) and runs bench/stop_under_load.py, RUNS stops
# (default 20), each of a fresh server.
#
#   bench/stop_under_load.sh [RUNS]
#   bench/with_busy.sh 8 bench/stop_under_load.sh     the same beside 8 busy processes
#   GLIBC_TUNABLES=glibc.malloc.tcache_count=0:glibc.malloc.perturb=165 bench/stop_under_load.sh 5
#                                                     freed memory overwritten: an object freed
#                                                     after its event loop then crashes the stop
#
# Settings (environment): BENCH_LONG_POLLS (40), BENCH_HANG_S (30), and BENCH_EXE, BENCH_SERVER_ENV,
# BENCH_BUILD_DIR, BENCH_BUILD_JOBS, BENCH_SKIP_BUILD as in bench/lib.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
install_missing python3
make_work_dir zd-stop-under-load
exe_or_build
echo "stop under load: $(machine), load average $(cut -d' ' -f1-3 /proc/loadavg), $EXE, $(date -u '+%Y-%m-%d %H:%M UTC')"
python3 "$ROOT/bench/stop_under_load.py" "$EXE" "$WORK" "${1:-20}"
