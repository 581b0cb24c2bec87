#!/usr/bin/env bash
# Fair shares of connections and shutdown under load (see bench/fair_shares.py): builds a release
# zd-revev, and for each case starts it on loopback with both rate limits out of the way, lets one
# address (127.0.0.2) hold connections in one way or in all ways at once while another address
# (127.0.0.1) opens new connections and runs `zd-revev healthcheck`, then sends SIGTERM and times
# the exit. The long-poll, big-get and big-push cases time SIGTERM beside that work alone; big-push
# then restarts the server on the same data and checks the document.
#
# Targets: the other address's requests answered 200 within 1 s (>= 99 %), every health check
# exits 0; the server exits within 15 s of SIGTERM (grace 10 s and a few seconds) with status 0.
# Settings (environment):
#   BENCH_CASES        cases to run (default idle,slow-heads,large-heads,bodies,websockets,all,long-polls,big-get,big-push)
#   BENCH_HOLD, BENCH_IDLE, BENCH_LARGE, BENCH_BODIES, BENCH_WS, BENCH_POLLS, BENCH_BIG_MB: see bench/fair_shares.py
#   BENCH_BUILD_DIR, BENCH_BUILD_JOBS, BENCH_SKIP_BUILD: as in bench/lib.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
install_missing python3
make_work_dir zd-fair-shares
stop_on_exit SERVER_PID 30
build_release

ALL_CASES=idle,slow-heads,large-heads,bodies,websockets,all,long-polls,big-get,big-push
IFS=, read -r -a cases <<<"${BENCH_CASES:-$ALL_CASES}"
# Thousands of connections from the client: its descriptors go up to the hard limit.
ulimit -n "$(ulimit -Hn)"
# The big document is built by pushes of 150 MB strings.
printf 'max_json_bytes = %d\n' $((160 << 20)) >"$WORK/config.toml"

echo "fair shares: $(machine), load average $(cut -d' ' -f1-3 /proc/loadavg), commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?') ($EXE), $(date -u '+%Y-%m-%d %H:%M UTC')"
for c in "${cases[@]}"; do
    [[ ",$ALL_CASES," == *",$c,"* ]] || die "unknown case '$c' (known: $ALL_CASES)"
    # A fresh data directory, and no address of the server before.
    rm -rf "$WORK/data" "$WORK/server.out"
    start_server ZD_REVEV_CONFIG="$WORK/config.toml"
    say "$c: server pid $SERVER_PID at http://$ZD_ADDR"
    echo
    BENCH_STATE_FILE="$WORK/state.json" python3 "$ROOT/bench/fair_shares.py" "$c" "$ZD_ADDR" "$SERVER_PID" "$EXE" sigterm || true
    status=0
    wait "$SERVER_PID" || status=$?
    SERVER_PID=""
    echo "  server exit status $status   (target 0) $([ "$status" -eq 0 ] && echo met || echo MISSED)"
    echo "  server log: $(grep -c 'refused client=' "$WORK/server.err" || true) refusal lines; shutdown lines:"
    grep -e 'shutdown' -e 'error' "$WORK/server.err" | sed 's/^/    /' | head -n 5 || true
    if [ "$c" = big-push ]; then
        rm -f "$WORK/server.out"
        start_server ZD_REVEV_CONFIG="$WORK/config.toml"
        python3 "$ROOT/bench/fair_shares.py" verify "$ZD_ADDR" "$WORK/state.json"
        stop_pid "$SERVER_PID" 30
        SERVER_PID=""
    fi
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
