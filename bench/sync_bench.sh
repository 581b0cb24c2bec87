#!/usr/bin/env bash
# Project sync benchmark: builds a release zd-revev and the sync_bench client, starts the server on
# 127.0.0.1 with a temporary data directory and the rate limits raised, and runs the four
# measurements of bench/sync_bench.cpp. Loopback only; the server and the temporary directory are
# removed on exit.
#
# Settings (environment):
#   BENCH_BUILD_DIR     release build directory                 (default build-proj)
#   BENCH_BUILD_JOBS    parallel build jobs                     (default 3)
#   BENCH_SKIP_BUILD    1: use the executable already built
#   BENCH_PUSHES        sequential pushes measured in (a)       (default 5000)
#   BENCH_PAR_PUSHES    pushes per client in (b)                (default 1000)
#   BENCH_WAKE_ROUNDS   push/pull rounds in (c)                 (default 200)
#   BENCH_PARTS         the measurements to run                 (default abcd)
#   BENCH_IDLE          0: skip the idle measurement (e)       (default 1)
#   BENCH_KEEP_ERR      a file to keep the server's error output in
#   BENCH_PAR_SECS      (b)'s clients stop after this many seconds  (default 0: after their pushes)
#   BENCH_RAW           0: skip (a)'s raw SQLite rate
#   BENCH_CLIENT        a sync_bench client already built (skips its compile)
#   BENCH_SETTLE        seconds to wait after the client before the log's length is read again (default 0)
#   BENCH_SLOW_LOG      a file for (b)'s pushes of 50 ms or more: start (epoch s) and time (ms), a line each
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BENCH_BUILD_DIR:-$ROOT/build-proj}"
BUILD_JOBS="${BENCH_BUILD_JOBS:-3}"
RATE_MAX=4294967295

say() { printf '[sync-bench] %s\n' "$*" >&2; }

TMP="$(mktemp -d)"
SERVER_PID=""
cleanup() {
    if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
        kill "$SERVER_PID" 2>/dev/null || true
        wait "$SERVER_PID" 2>/dev/null || true
    fi
    [ -n "${BENCH_KEEP_ERR:-}" ] && cp "$TMP/err" "$BENCH_KEEP_ERR" 2>/dev/null; rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

if [ "${BENCH_SKIP_BUILD:-0}" != 1 ]; then
    say "building release zd-revev in $BUILD_DIR"
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$BUILD_DIR" -j"$BUILD_JOBS" --target zd-revev >/dev/null
fi
if [ -n "${BENCH_CLIENT:-}" ]; then
    cp "$BENCH_CLIENT" "$TMP/sync_bench"
else
    say "building the client"
    c++ -O2 -std=c++20 -o "$TMP/sync_bench" "$ROOT/bench/sync_bench.cpp" -lsqlite3 -pthread
fi

mkdir -p "$TMP/data" "$TMP/scratch"
ZD_REVEV_BIND=127.0.0.1:0 ZD_REVEV_DATA_DIR="$TMP/data" \
    ZD_REVEV_RATE_API_PER_MIN=$RATE_MAX ZD_REVEV_RATE_AUTH_PER_MIN=$RATE_MAX ZD_REVEV_LOG=warn \
    "$BUILD_DIR/zd-revev" serve >"$TMP/out" 2>"$TMP/err" &
SERVER_PID=$!
ADDR=""
for _ in $(seq 1 100); do
    ADDR="$(sed -n 's/^zd-cloud listening on http:\/\///p' "$TMP/out" | head -n1)"
    [ -n "$ADDR" ] && break
    sleep 0.1
done
[ -n "$ADDR" ] || { say "server did not start"; cat "$TMP/err" >&2; exit 1; }
say "server on $ADDR ($(nproc) cores)"
# Idle CPU: clock ticks of the server over 5 s with no client (target under 1 % of one core).
idle_pct=skipped
if [ "${BENCH_IDLE:-1}" != 0 ]; then
    sleep 1
    t0=$(awk '{print $14 + $15}' "/proc/$SERVER_PID/stat")
    sleep 5
    t1=$(awk '{print $14 + $15}' "/proc/$SERVER_PID/stat")
    idle_pct=$(awk -v d=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", 100 * d / hz / 5}')
fi
# The largest the write-ahead log got while the client ran, sampled every 20 ms.
(
    peak=0
    while kill -0 "$SERVER_PID" 2>/dev/null; do
        s=$(stat -c %s "$TMP/data/zd-revev.sqlite3-wal" 2>/dev/null || echo 0)
        [ "$s" -gt "$peak" ] && { peak=$s; echo "$peak" >"$TMP/wal-peak.new" && mv "$TMP/wal-peak.new" "$TMP/wal-peak"; }
        sleep 0.02
    done
) &
SAMPLER_PID=$!
"$TMP/sync_bench" "$ADDR" "$TMP/scratch"
kill "$SAMPLER_PID" 2>/dev/null || true
wait "$SAMPLER_PID" 2>/dev/null || true
echo "    largest -wal while the client ran: $(cat "$TMP/wal-peak" 2>/dev/null || echo 0) bytes; at the end $(stat -c %s "$TMP/data/zd-revev.sqlite3-wal" 2>/dev/null || echo 0) bytes"
if [ "${BENCH_SETTLE:-0}" != 0 ]; then
    sleep "$BENCH_SETTLE"
    echo "    -wal ${BENCH_SETTLE} s after the client: $(stat -c %s "$TMP/data/zd-revev.sqlite3-wal" 2>/dev/null || echo 0) bytes"
fi
echo "(e) idle server: ${idle_pct} % of one core over 5 s (target < 1 %)"
