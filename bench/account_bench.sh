#!/usr/bin/env bash
# Export and deletion benchmark: builds a release zd-revev and the account_bench client, starts the
# server on 127.0.0.1 with a temporary data directory and the rate limits raised, registers a heavy
# account and a second one, stops the server to store the heavy account's projects, revisions and
# messages directly, starts it again and measures
#   - the median latency of sequential GET /api/me of the second account, alone;
#   - BENCH_EXPORTS exports of the heavy account, each with the same background requests beside it;
#   - the deletion of the heavy account (DELETE /api/me), likewise.
# Loopback only; the server and the temporary directory are removed on exit.
#
# Settings (environment):
#   BENCH_BUILD_DIR     release build directory          (default build-bench)
#   BENCH_BUILD_JOBS    parallel build jobs              (default 3)
#   BENCH_SKIP_BUILD    1: use the executable already built
#   BENCH_PROJECTS      projects of the heavy account    (default 100)
#   BENCH_REVISIONS     revisions per project            (default 1000)
#   BENCH_MESSAGES      chat messages of the account     (default 10000)
#   BENCH_EXPORTS       measured exports                 (default 3)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BENCH_BUILD_DIR:-$ROOT/build-bench}"
BUILD_JOBS="${BENCH_BUILD_JOBS:-3}"
RATE_MAX=4294967295

say() { printf '[account-bench] %s\n' "$*" >&2; }

TMP="$(mktemp -d)"
SERVER_PID=""
stop_server() {
    if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
        kill "$SERVER_PID" 2>/dev/null || true
        wait "$SERVER_PID" 2>/dev/null || true
    fi
    SERVER_PID=""
}
cleanup() {
    stop_server
    rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

if [ "${BENCH_SKIP_BUILD:-0}" != 1 ]; then
    say "building release zd-revev in $BUILD_DIR"
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$BUILD_DIR" -j"$BUILD_JOBS" --target zd-revev >/dev/null
fi
say "building the client"
c++ -O2 -std=c++20 -pthread -o "$TMP/account_bench" "$ROOT/bench/account_bench.cpp" -lsqlite3

start_server() {
    : >"$TMP/out"
    ZD_REVEV_BIND=127.0.0.1:0 ZD_REVEV_DATA_DIR="$TMP/data" \
        ZD_REVEV_RATE_API_PER_MIN=$RATE_MAX ZD_REVEV_RATE_AUTH_PER_MIN=$RATE_MAX ZD_REVEV_LOG=warn \
        "$BUILD_DIR/zd-revev" serve >"$TMP/out" 2>>"$TMP/err" &
    SERVER_PID=$!
    ADDR=""
    for _ in $(seq 1 100); do
        ADDR="$(sed -n 's/^zd-cloud listening on http:\/\///p' "$TMP/out" | head -n1)"
        [ -n "$ADDR" ] && break
        sleep 0.1
    done
    [ -n "$ADDR" ] || { say "server did not start"; cat "$TMP/err" >&2; exit 1; }
}

PROJECTS="${BENCH_PROJECTS:-100}"
REVISIONS="${BENCH_REVISIONS:-1000}"
MESSAGES="${BENCH_MESSAGES:-10000}"
mkdir -p "$TMP/data"
start_server
say "server on $ADDR ($(nproc) cores)"
"$TMP/account_bench" setup "$ADDR" "$TMP/state.json"
stop_server
say "storing $PROJECTS projects x $REVISIONS revisions and $MESSAGES messages"
"$TMP/account_bench" fill "$TMP/data/zd-revev.sqlite3" "$TMP/state.json" "$PROJECTS" "$REVISIONS" "$MESSAGES"
say "database: $(du -h "$TMP/data/zd-revev.sqlite3" | cut -f1)"
start_server
"$TMP/account_bench" measure "$ADDR" "$TMP/state.json" "${BENCH_EXPORTS:-3}"
