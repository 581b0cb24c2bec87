#!/usr/bin/env bash
# A handful of addresses filling the connection cap (see bench/crowded_cap.py): builds a release
# zd-revev, and for each shape (idle, requests, long-polls, websockets) and each number of
# addresses (8, 16) starts it on loopback with the rate limits out of the way, lets 127.0.0.2 on
# hold 512 connections each of that shape, every one reopened when ended, while 127.0.0.100 opens
# a new connection for GET /api/me every 0.25 s and `zd-revev healthcheck` runs every 5 s.
#
# Targets: >= 95 % of the other address's connections answered within 1 s; every health check
# exits 0.
#
# The health check's room (shapes room-local and room-proxy, see bench/crowded_cap.py): the
# server's own machine holds connections that would be refused while `zd-revev healthcheck` runs.
#   room-local: once for each squatter kind of BENCH_SQUAT (default silent:8,silent:12,trickle:12),
#               BENCH_PER defaulting to 16 and the crowd to BENCH_ROOM_ADDRS (256) addresses
#   room-proxy: trust_proxy = true and an open-files limit of BENCH_PROXY_NOFILE (1024, so a cap of
#               256), the phases of BENCH_PHASES (default quiet,hammer,silent)
# Target: >= 90 % of the health checks exit 0 in each shape and phase.
# Settings (environment):
#   BENCH_SHAPES       shapes to run (default idle,requests,long-polls,websockets)
#   BENCH_COUNTS       numbers of addresses (default 8,16)
#   BENCH_PER, BENCH_HOLD, BENCH_EVERY, BENCH_LOCAL_HELD, BENCH_PROBE_FROM: see bench/crowded_cap.py
#   BENCH_SQUAT, BENCH_PHASES, BENCH_CHECK_EVERY, BENCH_LOCAL_POLLS, BENCH_HAMMER: see above and
#   bench/crowded_cap.py
#   BENCH_EXE: an executable to measure instead of the release build
#   BENCH_BUILD_DIR, BENCH_BUILD_JOBS, BENCH_SKIP_BUILD: as in bench/lib.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
install_missing python3
make_work_dir zd-crowded-cap
stop_on_exit SERVER_PID 30
exe_or_build

IFS=, read -r -a shapes <<<"${BENCH_SHAPES:-idle,requests,long-polls,websockets}"
IFS=, read -r -a counts <<<"${BENCH_COUNTS:-8,16}"
# 16 x 512 sockets on the client side, and the server's (three descriptors per connection, see the
# guide's open connections): both go up to the hard limit, which must allow the cap.
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -ge 12544 ] || say "warning: open-files limit $(ulimit -n) is below the 12 544 the server needs for 4096 connections"

echo "crowded cap: $(machine), load average $(cut -d' ' -f1-3 /proc/loadavg), commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?') ($EXE), $(date -u '+%Y-%m-%d %H:%M UTC')"
# The server under a lower open-files limit (both soft and hard, so that it cannot raise it).
nofile_wrapper() {  # limit
    printf '#!/usr/bin/env bash\nulimit -n %s || exit 1\nexec %q "$@"\n' "$1" "$EXE" >"$WORK/zd-revev-nofile"
    chmod +x "$WORK/zd-revev-nofile"
}

for shape in "${shapes[@]}"; do
    if [ "$shape" = room-local ] || [ "$shape" = room-proxy ]; then
        if [ "$shape" = room-local ]; then
            IFS=, read -r -a runs <<<"${BENCH_SQUAT:-silent:8,silent:12,trickle:12}"
        else
            runs=("${BENCH_PHASES:-quiet,hammer,silent}")
        fi
        for run in "${runs[@]}"; do
            rm -rf "$WORK/data" "$WORK/server.out"
            if [ "$shape" = room-local ]; then
                start_server
            else
                nofile_wrapper "${BENCH_PROXY_NOFILE:-1024}"
                real_exe="$EXE"
                EXE="$WORK/zd-revev-nofile"
                start_server ZD_REVEV_TRUST_PROXY=true
                EXE="$real_exe"
            fi
            say "$shape $run: server pid $SERVER_PID at http://$ZD_ADDR"
            BENCH_PER="${BENCH_PER:-16}" python3 "$ROOT/bench/crowded_cap.py" "$shape" "$run" "$ZD_ADDR" "$SERVER_PID" "$EXE" || true
            echo "  load average $(cut -d' ' -f1-3 /proc/loadavg); server log: $(grep -c 'refused client=' "$WORK/server.err" || true) refusal lines; $(grep -o 'at most [0-9]* connections' "$WORK/server.err" | head -n1)"
            stop_pid "$SERVER_PID" 30
            SERVER_PID=""
        done
        continue
    fi
    for n in "${counts[@]}"; do
        rm -rf "$WORK/data" "$WORK/server.out"
        start_server
        say "$shape x $n: server pid $SERVER_PID at http://$ZD_ADDR"
        python3 "$ROOT/bench/crowded_cap.py" "$shape" "$n" "$ZD_ADDR" "$SERVER_PID" "$EXE" || true
        echo "  load average $(cut -d' ' -f1-3 /proc/loadavg); server log: $(grep -c 'refused client=' "$WORK/server.err" || true) refusal lines"
        stop_pid "$SERVER_PID" 30
        SERVER_PID=""
    done
done
