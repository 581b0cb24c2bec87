#!/usr/bin/env bash
# Community publishing benchmark: builds a release zd-revev and the community_publish client,
# starts the server on 127.0.0.1 with a temporary data directory, the rate limits and the
# publishing limits raised, and measures sequential publishes of a small preset item beside
# sequential project pushes in the same run (bench/community_publish.cpp). Loopback only; the
# server and the temporary directory are removed on exit.
#
# Settings (environment):
#   BENCH_BUILD_DIR     release build directory                  (default build-proj)
#   BENCH_BUILD_JOBS    parallel build jobs                      (default 3)
#   BENCH_SKIP_BUILD    1: use the executable already built
#   BENCH_BLOCK         requests per measured block              (default 250)
#   BENCH_BLOCKS        alternated push/publish blocks           (default 4)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BENCH_BUILD_DIR:-$ROOT/build-proj}"
BUILD_JOBS="${BENCH_BUILD_JOBS:-3}"
MAX32=4294967295

say() { printf '[publish-bench] %s\n' "$*" >&2; }

TMP="$(mktemp -d)"
SERVER_PID=""
cleanup() {
    if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
        kill "$SERVER_PID" 2>/dev/null || true
        wait "$SERVER_PID" 2>/dev/null || true
    fi
    rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

if [ "${BENCH_SKIP_BUILD:-0}" != 1 ]; then
    say "building release zd-revev in $BUILD_DIR"
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$BUILD_DIR" -j"$BUILD_JOBS" --target zd-revev >/dev/null
fi
say "building the client"
c++ -O2 -std=c++20 -o "$TMP/community_publish" "$ROOT/bench/community_publish.cpp"

mkdir -p "$TMP/data"
printf 'community_max_items = %s\n' "$MAX32" >"$TMP/config.toml"
ZD_REVEV_BIND=127.0.0.1:0 ZD_REVEV_DATA_DIR="$TMP/data" \
    ZD_REVEV_RATE_API_PER_MIN=$MAX32 ZD_REVEV_RATE_AUTH_PER_MIN=$MAX32 ZD_REVEV_LOG=warn \
    ZD_REVEV_COMMUNITY_PUBLISH_PER_HOUR=$MAX32 ZD_REVEV_COMMUNITY_QUOTA_BYTES=18446744073709551615 \
    "$BUILD_DIR/zd-revev" --config "$TMP/config.toml" serve >"$TMP/out" 2>"$TMP/err" &
SERVER_PID=$!
ADDR=""
for _ in $(seq 1 100); do
    ADDR="$(sed -n 's/^zd-cloud listening on http:\/\///p' "$TMP/out" | head -n1)"
    [ -n "$ADDR" ] && break
    sleep 0.1
done
[ -n "$ADDR" ] || { say "server did not start"; cat "$TMP/err" >&2; exit 1; }
say "server on $ADDR ($(nproc) cores)"
"$TMP/community_publish" "$ADDR"
