#!/usr/bin/env bash
# Chat benchmark: builds a release zd-revev and the chat_bench client, starts the server on
# 127.0.0.1 with a temporary data directory and the rate and chat limits raised, and measures
#   (a) sequential posts to one team chat over one keep-alive connection beside sequential project
#       pushes over the same connection, alternated in the same run;
#   (b) history pages of 50 after storing BENCH_MESSAGES messages in that chat (the server is
#       stopped for the fill and started again).
# Loopback only; the server and the temporary directory are removed on exit.
#
# Settings (environment):
#   BENCH_BUILD_DIR     release build directory                  (default build-proj)
#   BENCH_BUILD_JOBS    parallel build jobs                      (default 3)
#   BENCH_SKIP_BUILD    1: use the executable already built
#   BENCH_POSTS         posts and pushes per measured round      (default 2000)
#   BENCH_ROUNDS        alternated rounds                        (default 3)
#   BENCH_MESSAGES      messages stored for (b)                  (default 1000000)
#   BENCH_AUTHORS       authors posting in turn in (a)           (default 1; 50 models a busy team)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BENCH_BUILD_DIR:-$ROOT/build-proj}"
BUILD_JOBS="${BENCH_BUILD_JOBS:-3}"
MESSAGES="${BENCH_MESSAGES:-1000000}"
RATE_MAX=4294967295

say() { printf '[chat-bench] %s\n' "$*" >&2; }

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
c++ -O2 -std=c++20 -o "$TMP/chat_bench" "$ROOT/bench/chat_bench.cpp" -lsqlite3

start_server() {
    : >"$TMP/out"
    ZD_REVEV_BIND=127.0.0.1:0 ZD_REVEV_DATA_DIR="$TMP/data" \
        ZD_REVEV_RATE_API_PER_MIN=$RATE_MAX ZD_REVEV_RATE_AUTH_PER_MIN=$RATE_MAX \
        ZD_REVEV_CHAT_PER_MIN=$RATE_MAX ZD_REVEV_CHAT_PER_HOUR=$RATE_MAX ZD_REVEV_LOG=warn \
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
start_server
say "server on $ADDR ($(nproc) cores)"
"$TMP/chat_bench" posts "$ADDR" "$TMP/state.json"
stop_server
say "storing $MESSAGES messages"
"$TMP/chat_bench" fill "$TMP/data/zd-revev.sqlite3" "$TMP/state.json" "$MESSAGES"
start_server
"$TMP/chat_bench" history "$ADDR" "$TMP/state.json" "$MESSAGES"
