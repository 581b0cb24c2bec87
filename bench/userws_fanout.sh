#!/usr/bin/env bash
# User websocket benchmark: resident memory per idle user socket, and the delivery of one team
# chat message to the team's members while many other user sockets are connected. Loopback only;
# every process started here is stopped on exit.
#
# Settings (environment):
#   BENCH_MEMBERS      team members, one socket each               (default 100)
#   BENCH_SOCKETS      user sockets open in all                    (default 10000)
#   BENCH_POSTS        measured posts                              (default 200)
#   BENCH_BUILD_DIR    release build directory                     (default build-bench)
#   BENCH_BUILD_JOBS   parallel build jobs                         (default: number of cores)
#   BENCH_SKIP_BUILD   1: use the executable already in the build directory
set -euo pipefail
source "$(dirname "$0")/lib.sh"

MEMBERS="${BENCH_MEMBERS:-100}"
SOCKETS="${BENCH_SOCKETS:-10000}"
POSTS="${BENCH_POSTS:-200}"
TARGET_P99_MS=20
TARGET_SOCKET_BYTES=30000

for n in "$MEMBERS" "$SOCKETS" "$POSTS"; do
    case "$n" in '' | *[!0-9]*) die "BENCH_MEMBERS, BENCH_SOCKETS and BENCH_POSTS must be whole numbers" ;; esac
done
[ "$MEMBERS" -ge 1 ] && [ "$POSTS" -ge 1 ] || die "BENCH_MEMBERS and BENCH_POSTS must be at least 1"

want_fds=$((SOCKETS + 256))
if [ "$(ulimit -n)" -lt "$want_fds" ]; then
    ulimit -n "$want_fds" 2>/dev/null || die "needs 'ulimit -n' of at least $want_fds"
fi

make_work_dir zd-userwsbench
stop_on_exit SERVER_PID 10

build_release

say "building the client"
CLIENT="$WORK/userws_fanout"
c++ -std=c++20 -O2 -pthread -o "$CLIENT" "$ROOT/bench/userws_fanout.cpp" || die "building the client failed"

start_server ZD_REVEV_CHAT_PER_MIN="$RATE_MAX" ZD_REVEV_CHAT_PER_HOUR="$RATE_MAX"
HOST="${ZD_ADDR%:*}"
PORT="${ZD_ADDR##*:}"

say "$MEMBERS members, $SOCKETS user sockets in all, $POSTS posts"
"$CLIENT" "$HOST" "$PORT" "$SERVER_PID" "$MEMBERS" "$SOCKETS" "$POSTS" | tee "$WORK/result.txt"
get() { awk -v k="$1" '$1 == k {print $2}' "$WORK/result.txt"; }
p99="$(get delivery_p99_ms)"
per_socket="$(get per_socket_bytes)"

verdict() { if awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; then echo "target met"; else echo "TARGET MISSED"; fi; }
say "delivery p99 ${p99} ms to $MEMBERS members with $SOCKETS sockets: $(verdict "$p99" "$TARGET_P99_MS") (< $TARGET_P99_MS ms)"
say "resident memory per idle user socket ${per_socket} bytes: $(verdict "$per_socket" "$TARGET_SOCKET_BYTES") (< $TARGET_SOCKET_BYTES bytes)"
