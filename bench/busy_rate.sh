#!/usr/bin/env bash
# Eight clients pushing small changes for BENCH_PAR_SECS (60) seconds (bench/sync_bench.cpp's (b)),
# each executable of BENCH_EXE in turn, BENCH_RUNS (1) rounds, then what one start over of the log
# costs alone beside the same load (bench/log_start_over.py for BENCH_SO_SECS, 60; 0: not run). The
# wants it is read against: the rate against the other builds' in the same round, the slowest push
# against the start over alone + 0.5 s, the log's file within 384 MiB and one commit.
#
#   BENCH_EXE="/a/zd-revev /b/zd-revev" bench/with_writers.sh 4 bench/busy_rate.sh
#   BENCH_EXE="..." bench/with_busy.sh 8 bench/with_writers.sh 4 bench/busy_rate.sh
#
# Settings (environment): BENCH_EXE (required), BENCH_RUNS, BENCH_PAR_SECS, BENCH_SO_SECS; without
# BENCH_PAR_SECS=0 each client pushes until the time is up, with it BENCH_PAR_PUSHES each (2 000).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
[ -n "${BENCH_EXE:-}" ] || { echo "BENCH_EXE: the executables to run in turn" >&2; exit 2; }
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT
c++ -O2 -std=c++20 -o "$TMP/sync_bench" "$ROOT/bench/sync_bench.cpp" -lsqlite3 -pthread
secs="${BENCH_PAR_SECS:-60}"
pushes=100000000
[ "$secs" != 0 ] || pushes="${BENCH_PAR_PUSHES:-2000}"
echo "busy rate: load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M:%S UTC'), ${secs} s"
# sync_bench.sh runs BENCH_BUILD_DIR/zd-revev: each executable gets a directory with a link of that name.
n=0
for e in $BENCH_EXE; do
    n=$((n + 1))
    mkdir -p "$TMP/exe-$n"
    ln -s "$(cd "$(dirname "$e")" && pwd)/$(basename "$e")" "$TMP/exe-$n/zd-revev"
done
for ((r = 0; r < ${BENCH_RUNS:-1}; r++)); do
    n=0
    for e in $BENCH_EXE; do
        n=$((n + 1))
        echo "$e: load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%H:%M:%S UTC')"
        BENCH_SKIP_BUILD=1 BENCH_BUILD_DIR="$TMP/exe-$n" BENCH_CLIENT="$TMP/sync_bench" BENCH_PARTS=b BENCH_IDLE=0 \
            BENCH_PAR_SECS="$secs" BENCH_PAR_PUSHES="$pushes" "$ROOT/bench/sync_bench.sh" 2>/dev/null |
            grep -e '^(b)' -e 'each push' -e 'pushes of' -e 'largest -wal' || echo "  the run failed"
    done
done
if [ "${BENCH_SO_SECS:-60}" != 0 ]; then
    echo "start over alone: load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%H:%M:%S UTC')"
    python3 "$ROOT/bench/log_start_over.py" "${BENCH_SO_SECS:-60}" | tail -n 2
fi
echo "end: load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%H:%M:%S UTC')"
