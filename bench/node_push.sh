#!/usr/bin/env bash
# Eight Node clients pushing small ops one after another, each on a keep-alive connection to a
# project of its own, as web or desktop clients would (bench/node_push.js). Starts a fresh server
# per round with the rate limits out of the way; rounds alternate between the executables given.
#
#   bench/node_push.sh [EXE...]           default: the release build (bench/lib.sh)
#
# Settings (environment): BENCH_ROUNDS (default 3), BENCH_CLIENTS (8), BENCH_PUSHES (2000), and
# BENCH_BUILD_DIR, BENCH_BUILD_JOBS, BENCH_SKIP_BUILD as in bench/lib.sh.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
command -v node >/dev/null || die "node is needed"
make_work_dir zd-node-push
stop_on_exit SERVER_PID 10

exes=("$@")
if [ "${#exes[@]}" -eq 0 ]; then
    build_release
    exes=("$EXE")
fi
rounds="${BENCH_ROUNDS:-3}"
clients="${BENCH_CLIENTS:-8}"
pushes="${BENCH_PUSHES:-2000}"
server_cpu_ticks() { awk '{print $14 + $15}' "/proc/$SERVER_PID/stat"; }
server_switches() { cat /proc/"$SERVER_PID"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s + 0}'; }
echo "node pushes: $(machine), $(date -u '+%Y-%m-%d %H:%M UTC')"
for ((r = 1; r <= rounds; r++)); do
    for EXE in "${exes[@]}"; do
        [ -x "$EXE" ] || die "no executable at $EXE"
        rm -rf "$WORK/data"
        start_server ZD_REVEV_LOG=warn
        # The server's CPU and its threads' voluntary context switches (wake-ups) over the pushes.
        cpu0=$(server_cpu_ticks)
        sw0=$(server_switches)
        line="$(node "$ROOT/bench/node_push.js" "$ZD_ADDR" "$clients" "$pushes")"
        cpu1=$(server_cpu_ticks)
        sw1=$(server_switches)
        per=$(awk -v c=$((cpu1 - cpu0)) -v s=$((sw1 - sw0)) -v n=$((clients * pushes)) -v hz="$(getconf CLK_TCK)" \
            'BEGIN {printf "server CPU %.0f us and %.2f context switches per push", 1e6 * c / hz / n, s / n}')
        echo "round $r $EXE: $line; $per (load $(cut -d' ' -f1-3 /proc/loadavg))"
        stop_pid "$SERVER_PID" 10
        SERVER_PID=""
    done
done
