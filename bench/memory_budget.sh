#!/usr/bin/env bash
# Memory and fairness under large, slow and many transfers (see bench/README.md): builds a release
# zd-revev and runs bench/memory_budget.py once per case, each against a fresh server (fresh data
# directory, both rate limits out of the way), which the client stops with SIGTERM at the end of
# the case (timed; SIGKILL after 30 s). After each case, a summary of the server's warnings.
#
# B's probes: another user's GET of a 300 KB project, 300 KB push and GET of a 4 MB project, each
# in a loop on its own keep-alive connection (and B's 12 MB push where a case says so).
# Cases (BENCH_CASES, comma list; default all, in this order):
#   deadlock-get, deadlock-pull    A reads a 72 MB document (six 12 000 000-character strings) or its
#                                  pull from 0 at full speed; B's 300 KB GET and push for 30 s
#   deadlock-get-unread, deadlock-pull-unread
#                                  the same read left unread; SIGTERM while it is pending
#   slow-body-length               a 16 000 000-byte push (Content-Length) sent at 10 KiB/s for 60 s
#   slow-body-chunked              the same push chunked, at 10 KiB/s for 60 s
#   slow-reader                    a reader of A's cached 4 MB document at 10 KiB/s for 60 s, beside
#                                  B's 12 MB push
#   slow-pushes-2x32, slow-pushes-4x32
#                                  2 or 4 accounts x 32 connections of 16 MB pushes at 10 KiB/s, 90 s
#   slow-creates                   2 accounts x 32 project creates of 1.25 MiB at 10 KiB/s (~128 s each)
#   honest-team                    7 members of one team: 11 pushes of 12 MB at 64 KiB/s at once, 11
#                                  full-speed 12 MB pushes one every 15 s meanwhile
#   mem-past-state                 200 concurrent reads of the state before the head of a 4 MB project
#   mem-old-base                   20 unread pushes from revision 0 of a 60 MB history, by a viewer
#   mem-small-trees                200 concurrent 250 000-byte pushes of [{},{},...], each its own project
#   mem-trickle-3000               3000 pushes declaring 260 000 bytes: 250 000 at once, then a byte
#                                  every 5 s until the server ends them
#   mem-blob-uploads               600 blob uploads declaring 4 MB, sending 1 byte a second for 40 s
#   mem-big-push                   one 16 MiB push of [{},{},...]
#   mem-chaos                      16 users, 120 s of pushes replacing one member of a shared project
#                                  (1-16 MB strings, arrays of up to 1 MB), 4 MB GETs and pulls, 30 % aborted
#   connections                    1000 slow connections and 2000 idle ones, each replaced when ended
#
# Targets: B's probes p99 within 1 s (each within 1 s in deadlock-* and connections), B's 12 MB push
# within 2 x alone; A's 72 MB read complete within 120 s; the server exits within 10 s of SIGTERM;
# honest-team: full-speed pushes within 2 x alone, slow pushes answered 200 within 10 s of their
# last byte; memory loads (mem-*, connections): peak resident memory under 640 MiB, VmRSS 10 s after
# the load within 32 MiB of before, plus the bounds of the caches the load fills (documents 256 MiB,
# operation texts 64 MiB, database pages 32 MiB; the constants at the top of bench/memory_budget.py);
# mem-chaos: no 5xx, every push answered 200 in the history.
# Settings (environment):
#   BENCH_CASES        cases to run                                 (default: all of the above)
#   BENCH_CASE_LIMIT   seconds after which one case's client is stopped (default 900)
#   BENCH_SERVER_LOGS  directory to keep each case's server log in  (default: removed with the rest)
#   BENCH_PROBE_WAIT, BENCH_*_SECONDS and the others: see bench/memory_budget.py
#   BENCH_BUILD_DIR, BENCH_BUILD_JOBS, BENCH_SKIP_BUILD: as in bench/lib.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
install_missing python3
make_work_dir zd-memory-budget
stop_on_exit SERVER_PID 30
build_release

ALL_CASES=deadlock-get,deadlock-get-unread,deadlock-pull,deadlock-pull-unread,slow-body-length,slow-body-chunked,slow-reader,slow-pushes-2x32,slow-pushes-4x32,slow-creates,honest-team,mem-past-state,mem-old-base,mem-small-trees,mem-trickle-3000,mem-blob-uploads,mem-big-push,mem-chaos,connections
IFS=, read -r -a cases <<<"${BENCH_CASES:-$ALL_CASES}"
for c in "${cases[@]}"; do
    [[ ",$ALL_CASES," == *",$c,"* ]] || die "unknown case '$c' (known: $ALL_CASES)"
done

# Thousands of connections per case: the server and the client both get the hard limit.
ulimit -n "$(ulimit -Hn)"
[ -z "${BENCH_SERVER_LOGS:-}" ] || mkdir -p "$BENCH_SERVER_LOGS"

# Whether the server still runs; a zombie waiting for this shell counts as exited.
server_running() {
    local state
    state="$(sed 's/.*) //' "/proc/$SERVER_PID/stat" 2>/dev/null | cut -d' ' -f1)" || return 1
    [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# The transfers the server ended, by reason; any other warning or error line as it is.
log_summary() {  # log file
    local log="$1" other
    echo "server log: transfers ended"
    grep -o '[a-z ]*: ended method=[A-Z]* path=[^ ]*' "$log" |
        sed -e 's/ path=\/api\/projects\/[^/ ]*/ path=\/api\/projects\/{pid}/' \
            -e 's/ path=\/api\/teams\/[^/ ]*\/blobs\/[^/ ]*/ path=\/api\/teams\/{tid}\/blobs\/{sha}/' \
            -e 's/ path=\/api\/teams\/[^/ ]*\/projects/ path=\/api\/teams\/{tid}\/projects/' |
        sort | uniq -c | awk '{n = $1; $1 = ""; printf "  %4d %s\n", n, substr($0, 2)}' || echo "  none"
    other=$(grep -i -e warn -e error "$log" | grep -v ': ended method=' || true)
    if [ -n "$other" ]; then
        echo "server log: other warnings and errors ($(printf '%s\n' "$other" | wc -l) lines, the first 20)"
        printf '%s\n' "$other" | head -n 20 | sed 's/^/  /'
    fi
}

# The commit of the tree the executable was built from (BENCH_BUILD_DIR may belong to another tree).
src="$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null || true)"
echo "memory budget: $(machine), load average $(cut -d' ' -f1-3 /proc/loadavg), commit $(git -C "${src:-$ROOT}" rev-parse --short HEAD 2>/dev/null || echo '?') ($EXE), $(date -u '+%Y-%m-%d %H:%M UTC')"
failed=()
for c in "${cases[@]}"; do
    rm -rf "$WORK/data"
    start_server
    say "$c: server pid $SERVER_PID at http://$ZD_ADDR"
    started=$(date +%s)
    echo
    echo "== $c (load average $(cut -d' ' -f1-3 /proc/loadavg))"
    rc=0
    timeout --signal=INT --kill-after=10 "${BENCH_CASE_LIMIT:-900}" \
        python3 "$ROOT/bench/memory_budget.py" "$c" "$ZD_ADDR" "$SERVER_PID" || rc=$?
    [ "$rc" -eq 0 ] || { echo "  the client failed (status $rc)"; failed+=("$c"); }
    # The client stops the server; one it left running (a failure) is stopped here.
    if server_running; then
        say "$c: the server still runs after the client; stopping it"
        kill -TERM "$SERVER_PID" 2>/dev/null || true
        for ((i = 0; i < 300; i++)); do server_running || break; sleep 0.1; done
        server_running && kill -KILL "$SERVER_PID" 2>/dev/null
    fi
    status=0
    { wait "$SERVER_PID"; } 2>/dev/null || status=$?
    SERVER_PID=""
    echo "  server exit status $status; case run $(($(date +%s) - started)) s"
    log_summary "$WORK/server.err"
    [ -z "${BENCH_SERVER_LOGS:-}" ] || cp "$WORK/server.err" "$BENCH_SERVER_LOGS/$c.log"
done
echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
[ "${#failed[@]}" -eq 0 ] || die "cases whose client failed: ${failed[*]}"
