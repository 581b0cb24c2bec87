#!/usr/bin/env bash
# Chunked request bodies (see bench/README.md): builds a release zd-revev (or takes BENCH_EXE), and
# for each case starts it afresh on loopback with an empty data directory and both rate limits out
# of the way, runs bench/chunked_bodies.py on it, then stops it and tells how it stopped.
#
# Cases: one connection holding an unfinished chunked body (one complete chunk, no last chunk) on
# sign-in, registration, a push, a project create and a team blob upload; one such connection per
# event loop on sign-in; 24 connections each sending 100 000 one-byte chunks to sign-in and to a
# push, then the same bodies with Content-Length. Another client's GET /api/health,
# GET /api/config/public and GET /api/me are probed on fresh connections throughout.
#
# Targets: every probe within 1 s, none timed out; each held connection ended by the body floor
# (8 KiB/s over 20 s) within 25 s, with 408 (a blob upload: 400 "upload failed: request body
# arrived too slowly"); a chunked body's time to its answer no more than the plain body's times
# the framing's share of the bytes.
# Settings (environment):
#   BENCH_EXE          executable to run instead of a release build of this tree (nothing is built)
#   BENCH_CASES        cases, space-separated (default: all; see bench/chunked_bodies.py)
#   BENCH_PROBE_EVERY, BENCH_BASELINE, BENCH_HOLD_MAX, BENCH_MANY, BENCH_BODY_BYTES, BENCH_ROUNDS:
#                      see bench/chunked_bodies.py
#   BENCH_SERVER_LOG   directory to keep each case's server log in  (default: removed with the rest)
#   BENCH_BUILD_DIR, BENCH_BUILD_JOBS, BENCH_SKIP_BUILD: as in bench/lib.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
install_missing python3
make_work_dir zd-chunked-bodies
stop_on_exit SERVER_PID 10
if [ -n "${BENCH_EXE:-}" ]; then
    EXE="$BENCH_EXE"
    [ -x "$EXE" ] || die "no executable at $EXE"
    what="$EXE"
else
    build_release
    what="release build of $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?')"
fi
CASES="${BENCH_CASES:-hold:signin hold:register hold:push hold:create hold:blob hold-all:signin many:signin many:push}"

started=$(date +%s)
echo "chunked bodies: $what; $(machine), load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC')"
failed=0
for case in $CASES; do
    # The address of the server before must not be read for this one's.
    rm -rf "$WORK/data" "$WORK/server.out"
    start_server
    say "case $case: server pid $SERVER_PID at http://$ZD_ADDR"
    python3 "$ROOT/bench/chunked_bodies.py" "$ZD_ADDR" "$SERVER_PID" "$case" || failed=1
    # How the server stops: SIGTERM ends it within its 10 s grace, unless a loop is stuck.
    t0=$(date +%s.%N)
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    stopped=""
    for ((i = 0; i < 150; i++)); do
        kill -0 "$SERVER_PID" 2>/dev/null || { stopped=1; break; }
        sleep 0.1
    done
    if [ -n "$stopped" ]; then
        echo "  server stopped on SIGTERM after $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}') s"
    else
        echo "  server still running 15 s after SIGTERM: killed"
        kill -KILL "$SERVER_PID" 2>/dev/null || true
    fi
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=""
    ended=$(grep -o '[a-z ]*: ended method=[A-Z]* path=[^ ]*' "$WORK/server.err" |
        sed -e 's/ path=\/api\/projects\/[^/ ]*/ path=\/api\/projects\/{pid}/' -e 's/ path=\/api\/teams\/[^/ ]*/ path=\/api\/teams\/{tid}/' \
            -e 's/blobs\/[0-9a-f]*/blobs\/{sha}/' | sort | uniq -c | awk '{n = $1; $1 = ""; printf "%s%d x %s", sep, n, substr($0, 2); sep = "; "}' || true)
    echo "  server log, transfers ended: ${ended:-none}"
    other=$(grep -i -e warn -e error "$WORK/server.err" | grep -v -e ': ended method=' -e 'data directory' || true)
    [ -z "$other" ] || printf '%s\n' "$other" | head -n 5 | sed 's/^/  server log: /'
    if [ -n "${BENCH_SERVER_LOG:-}" ]; then
        mkdir -p "$BENCH_SERVER_LOG"
        cp "$WORK/server.err" "$BENCH_SERVER_LOG/${case//:/-}.log"
    fi
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); run $(($(date +%s) - started)) s"
exit "$failed"
