#!/usr/bin/env bash
# Catalogue read benchmark (see bench/README.md): builds a release zd-revev and the catalog_bench
# client, starts the server once on a temporary data directory so that it creates its database,
# stops it, stores BENCH_ITEMS public items directly in the database file, starts the server again
# and measures search and listing pages through the API beside the same statements run directly on
# the same database file, alternated in one run. Loopback only; everything is removed on exit.
#
# Settings (environment): BENCH_ITEMS (100000), BENCH_PER_ROUND (200 requests per kind, side and
# round), BENCH_ROUNDS (3), BENCH_DIRECT (1; 0 measures the API alone), BENCH_BUILD_DIR (build-bench),
# BENCH_BUILD_JOBS, BENCH_SKIP_BUILD.
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
ITEMS="${BENCH_ITEMS:-100000}"

TMP="$(mktemp -d)"
SERVER_PID=""
cleanup() {
    stop_pid "$SERVER_PID" 5
    rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

if [ "${BENCH_SKIP_BUILD:-0}" != 1 ]; then
    say "building release zd-revev in $BUILD_DIR"
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$BUILD_DIR" -j"$BUILD_JOBS" --target zd-revev >/dev/null
fi
say "building the client"
c++ -O2 -std=c++20 -o "$TMP/catalog_bench" "$ROOT/bench/catalog_bench.cpp" -lsqlite3

start() {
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

mkdir -p "$TMP/data"
start
stop_pid "$SERVER_PID" 5
SERVER_PID=""
say "storing $ITEMS items"
"$TMP/catalog_bench" fill "$TMP/data/zd-revev.sqlite3" "$ITEMS"
start
say "server on $ADDR ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"
"$TMP/catalog_bench" run "$ADDR" "$TMP/data/zd-revev.sqlite3" "${BENCH_PER_ROUND:-200}" "${BENCH_ROUNDS:-3}" \
    "${BENCH_DIRECT:-1}"
