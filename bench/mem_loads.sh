#!/usr/bin/env bash
# Resident memory under large work: builds a release zd-revev (or takes BENCH_EXE) and runs
# bench/mem_loads.py once per case, each against a fresh server (fresh data directory, both rate
# limits out of the way), which the client stops with SIGTERM at the end of the case.
#
# Cases (BENCH_CASES, comma list; default all, in this order):
#   big-push-1, big-push-2, big-push-4, big-push-8
#                  1, 2, 4 or 8 connections at once, each a 16 MiB push of [{},{},...]
#   cached-big-push
#                  one 16 MiB push of [{},{},...] once the caches are full (8 projects of about 4 MB)
#   export         GET /api/me/export of 3 projects, each made by a 16 MiB push of [{"a":1},...]
#   small-trees    200 concurrent 250 000-byte pushes of [{},{},...], each to its own project
#   connections    what one idle connection, one request body under way, one websocket holds
# Beside each load, another user's GET of a small project and GET /api/me in a loop.
#
# Targets: peak resident memory under the stated bound (640 MiB); VmRSS 10 s after the load within
# 32 MiB of before plus what the caches may keep of it; every bystander request within 1 s
# (connections: figures only).
# Settings (environment):
#   BENCH_CASES        cases to run                         (default: all of the above)
#   BENCH_EXE          the server to measure                (default: the release build here)
#   BENCH_SERVER_LOGS  directory to keep each case's server log in (default: removed with the rest)
#   BENCH_ROUNDS, BENCH_SETTLE, BENCH_PROBE_GAP, BENCH_PEAK_MIB: see bench/mem_loads.py
#   BENCH_BUILD_DIR, BENCH_BUILD_JOBS, BENCH_SKIP_BUILD: as in bench/lib.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
install_missing python3
make_work_dir zd-mem-loads
stop_on_exit SERVER_PID 30
if [ -n "${BENCH_EXE:-}" ]; then
    EXE="$BENCH_EXE"
    [ -x "$EXE" ] || die "no executable at $EXE"
else
    build_release
fi

[ -z "${BENCH_SERVER_LOGS:-}" ] || mkdir -p "$BENCH_SERVER_LOGS"
# Thousands of connections in one case: the server and the client both get the hard limit.
ulimit -n "$(ulimit -Hn)"
ALL_CASES=big-push-1,big-push-2,big-push-4,big-push-8,cached-big-push,export,small-trees,connections
IFS=, read -r -a cases <<<"${BENCH_CASES:-$ALL_CASES}"
for c in "${cases[@]}"; do
    [[ ",$ALL_CASES," == *",$c,"* ]] || die "unknown case '$c' (known: $ALL_CASES)"
done

echo "memory under large work: $(machine), load average $(cut -d' ' -f1-3 /proc/loadavg), $EXE, $(date -u '+%Y-%m-%d %H:%M UTC')"
failed=()
for c in "${cases[@]}"; do
    rm -rf "$WORK/data"
    start_server
    say "$c: server pid $SERVER_PID at http://$ZD_ADDR"
    echo
    echo "== $c (load average $(cut -d' ' -f1-3 /proc/loadavg))"
    rc=0
    python3 "$ROOT/bench/mem_loads.py" "$c" "$ZD_ADDR" "$SERVER_PID" || rc=$?
    [ "$rc" -eq 0 ] || { echo "  the client failed (status $rc)"; failed+=("$c"); }
    stop_pid "$SERVER_PID" 30
    SERVER_PID=""
    grep -i -e warn -e error "$WORK/server.err" | grep -v 'open to other local accounts' | head -n 5 |
        sed 's/^/  server: /' || true
    [ -z "${BENCH_SERVER_LOGS:-}" ] || cp "$WORK/server.err" "$BENCH_SERVER_LOGS/$c.log"
done
[ "${#failed[@]}" -eq 0 ] || die "cases whose client failed: ${failed[*]}"
