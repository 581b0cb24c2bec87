#!/usr/bin/env bash
# Project websocket benchmark: fan-out of one push to many sockets of one project, and the
# server's resident memory per idle socket. Loopback only; every process started here is stopped
# on exit.
#
# Settings (environment):
#   BENCH_SOCKETS      sockets that receive every push                 (default 1000)
#   BENCH_PUSHES       measured pushes                                 (default 200)
#   BENCH_IDLE         sockets open in all for the memory figure       (default 10000)
#   BENCH_BUILD_DIR    release build directory                         (default build-bench)
#   BENCH_BUILD_JOBS   parallel build jobs                             (default: number of cores)
#   BENCH_SKIP_BUILD   1: use the executable already in the build directory
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SOCKETS="${BENCH_SOCKETS:-1000}"
PUSHES="${BENCH_PUSHES:-200}"
IDLE="${BENCH_IDLE:-10000}"
BUILD_DIR="${BENCH_BUILD_DIR:-$ROOT/build-bench}"
BUILD_JOBS="${BENCH_BUILD_JOBS:-$(nproc)}"
RATE_MAX=4294967295
# Targets from the issue.
TARGET_P99_MS=20
TARGET_SOCKET_BYTES=30000

say() { printf '[bench] %s\n' "$*" >&2; }
die() { say "error: $*"; exit 1; }

for n in "$SOCKETS" "$PUSHES" "$IDLE"; do
    case "$n" in '' | *[!0-9]*) die "BENCH_SOCKETS, BENCH_PUSHES and BENCH_IDLE must be whole numbers" ;; esac
done
[ "$SOCKETS" -ge 1 ] && [ "$PUSHES" -ge 1 ] || die "BENCH_SOCKETS and BENCH_PUSHES must be at least 1"

# Client and server each hold one descriptor per socket (plus a few).
want_fds=$((IDLE + 256))
if [ "$(ulimit -n)" -lt "$want_fds" ]; then
    ulimit -n "$want_fds" 2>/dev/null || die "needs 'ulimit -n' of at least $want_fds"
fi

WORK="$(mktemp -d "${TMPDIR:-/tmp}/zd-wsbench.XXXXXX")"
SERVER_PID=""

stop_pid() {  # pid, seconds to wait after SIGTERM before SIGKILL
    local pid="$1" wait_s="$2" i
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    for ((i = 0; i < wait_s * 10; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    stop_pid "$SERVER_PID" 10
    rm -rf "$WORK"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- build ---------------------------------------------------------------------------------------

EXE="$BUILD_DIR/zd-revev"
if [ "${BENCH_SKIP_BUILD:-0}" != 1 ]; then
    say "building release into $BUILD_DIR"
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$WORK/configure.log" 2>&1 ||
        { cat "$WORK/configure.log" >&2; die "configuring the release build failed"; }
    cmake --build "$BUILD_DIR" -j"$BUILD_JOBS" --target zd-revev
fi
[ -x "$EXE" ] || die "no executable at $EXE"
build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null || true)"
[ "$build_type" = Release ] || die "$BUILD_DIR is a '$build_type' build, not Release"

say "building the client"
CLIENT="$WORK/ws_fanout"
c++ -std=c++20 -O2 -pthread -o "$CLIENT" "$ROOT/bench/ws_fanout.cpp" || die "building the client failed"

# --- zd-revev ------------------------------------------------------------------------------------

mkdir -p "$WORK/data"
say "starting zd-revev (data directory $WORK/data)"
env -u ZD_REVEV_CONFIG \
    ZD_REVEV_DATA_DIR="$WORK/data" \
    ZD_REVEV_BIND=127.0.0.1:0 \
    ZD_REVEV_PUBLIC_URL=http://127.0.0.1 \
    ZD_REVEV_RATE_API_PER_MIN="$RATE_MAX" \
    ZD_REVEV_RATE_AUTH_PER_MIN="$RATE_MAX" \
    "$EXE" serve >"$WORK/server.out" 2>"$WORK/server.err" &
SERVER_PID=$!

ZD_ADDR=""
for ((i = 0; i < 200; i++)); do
    ZD_ADDR="$(sed -n 's#^zd-cloud listening on http://##p' "$WORK/server.out" | head -n1)"
    [ -n "$ZD_ADDR" ] && break
    kill -0 "$SERVER_PID" 2>/dev/null || { cat "$WORK/server.err" >&2; die "zd-revev exited during start-up"; }
    sleep 0.05
done
[ -n "$ZD_ADDR" ] || { cat "$WORK/server.err" >&2; die "zd-revev did not announce its address within 10 s"; }
HOST="${ZD_ADDR%:*}"
PORT="${ZD_ADDR##*:}"

# --- run -----------------------------------------------------------------------------------------

say "$SOCKETS sockets, $PUSHES pushes, then $IDLE idle sockets"
"$CLIENT" "$HOST" "$PORT" "$SERVER_PID" "$SOCKETS" "$PUSHES" "$IDLE" | tee "$WORK/result.txt"
get() { awk -v k="$1" '$1 == k {print $2}' "$WORK/result.txt"; }
p99="$(get fanout_p99_ms)"
per_socket="$(get per_socket_bytes)"

verdict() { if awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; then echo "target met"; else echo "TARGET MISSED"; fi; }
say "fan-out p99 ${p99} ms for $SOCKETS sockets: $(verdict "$p99" "$TARGET_P99_MS") (< $TARGET_P99_MS ms)"
say "resident memory per idle socket ${per_socket} bytes: $(verdict "$per_socket" "$TARGET_SOCKET_BYTES") (< $TARGET_SOCKET_BYTES bytes)"
