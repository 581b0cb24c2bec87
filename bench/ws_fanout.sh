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
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

SOCKETS="${BENCH_SOCKETS:-1000}"
PUSHES="${BENCH_PUSHES:-200}"
IDLE="${BENCH_IDLE:-10000}"
# Targets from the issue.
TARGET_P99_MS=20
TARGET_SOCKET_BYTES=30000

for n in "$SOCKETS" "$PUSHES" "$IDLE"; do
    case "$n" in '' | *[!0-9]*) die "BENCH_SOCKETS, BENCH_PUSHES and BENCH_IDLE must be whole numbers" ;; esac
done
[ "$SOCKETS" -ge 1 ] && [ "$PUSHES" -ge 1 ] || die "BENCH_SOCKETS and BENCH_PUSHES must be at least 1"

# Client and server each hold one descriptor per socket (plus a few).
want_fds=$((IDLE + 256))
if [ "$(ulimit -n)" -lt "$want_fds" ]; then
    ulimit -n "$want_fds" 2>/dev/null || die "needs 'ulimit -n' of at least $want_fds"
fi

make_work_dir zd-wsbench
stop_on_exit SERVER_PID 10

# --- build ---------------------------------------------------------------------------------------

build_release

say "building the client"
CLIENT="$WORK/ws_fanout"
c++ -std=c++20 -O2 -pthread -o "$CLIENT" "$ROOT/bench/ws_fanout.cpp" || die "building the client failed"

# --- zd-revev ------------------------------------------------------------------------------------

start_server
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
