#!/usr/bin/env bash
# Slow and stalled clients (see bench/README.md): builds a release zd-revev, starts it on loopback
# with both rate limits out of the way, and runs bench/slow_clients.py: one user's trickling push
# bodies (1, 4, 16), hung readers of a 4 MB document and of its pull from 0 (20, 64), and a slow
# but steady reader and pusher, while another user's ~300 KB reads and pushes are timed. Then a
# summary of the server's warnings about the transfers it ended.
#
# Targets: the other user's probes each within 1 s and p99 <= 2 x alone in every case; trickling
# bodies ended within 60 s; hung readers: peak memory above the level before <= 64 MiB + the
# answer, cut off by the rate floor, resident memory 10 s later within 8 MiB of before; the
# steady reader gets the whole answer, the steady push 200.
# Settings (environment):
#   BENCH_TRIES, BENCH_TRICKLERS, BENCH_HUNG, BENCH_SETTLE, BENCH_NODES: see bench/slow_clients.py
#   BENCH_SERVER_LOG   file to keep the server's log in             (default: removed with the rest)
#   BENCH_BUILD_DIR, BENCH_BUILD_JOBS, BENCH_SKIP_BUILD: as in bench/lib.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
install_missing python3
make_work_dir zd-slow-clients
stop_on_exit SERVER_PID 10
build_release

# lib.sh's start_server sets ZD_REVEV_RATE_API_PER_MIN and ZD_REVEV_RATE_AUTH_PER_MIN to their
# largest value, so the limiter never answers 429 to the many requests of one address.
start_server
say "server pid $SERVER_PID at http://$ZD_ADDR"
started=$(date +%s)
echo "slow clients: $(machine), load average $(cut -d' ' -f1-3 /proc/loadavg), commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?'), $(date -u '+%Y-%m-%d %H:%M UTC')"
python3 "$ROOT/bench/slow_clients.py" "$ZD_ADDR" "$SERVER_PID"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); client run $(($(date +%s) - started)) s"

# The transfers the server ended, by reason; any other warning or error line as it is.
log="$WORK/server.err"
[ -z "${BENCH_SERVER_LOG:-}" ] || cp "$log" "$BENCH_SERVER_LOG"
echo "server log: transfers ended"
grep -o '[a-z ]*: ended method=[A-Z]* path=[^ ]*' "$log" |
    sed -e 's/ path=\/api\/projects\/[^/ ]*/ path=\/api\/projects\/{pid}/' | sort | uniq -c | awk '{n = $1; $1 = ""; printf "  %4d %s\n", n, substr($0, 2)}' || echo "  none"
other=$(grep -i -e warn -e error "$log" | grep -v ': ended method=' || true)
if [ -n "$other" ]; then
    echo "server log: other warnings and errors"
    printf '%s\n' "$other" | head -n 20 | sed 's/^/  /'
fi
