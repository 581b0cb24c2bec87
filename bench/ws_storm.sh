#!/usr/bin/env bash
# Presence storms of silent project websockets (see bench/ws_storm.py): builds a release zd-revev,
# starts it on loopback with both rate limits out of the way, and runs bench/ws_storm.py: one
# user's 1400 silent sockets, then 1400 members of one team with one silent socket each, every
# socket announcing the largest presence, while a bystander's GET /api/me is timed. Then the
# server's websocket warnings.
#
# Targets: peak memory <= 100 MiB above the level before (and the server under 640 MiB), back
# within 16 MiB 10 s after the load, every bystander answer within 1 s. BENCH_CASES=paused: 500
# user websockets that never read while team messages flow to them, with the host's TCP memory.
# Settings (environment):
#   BENCH_SOCKETS, BENCH_CASES, BENCH_HOLD, BENCH_SETTLE, BENCH_PAUSED_*: see bench/ws_storm.py
#   BENCH_EXE          run this executable instead of building one (an older release, say)
#   BENCH_SERVER_LOG   file to keep the server's log in             (default: removed with the rest)
#   BENCH_BUILD_DIR, BENCH_BUILD_JOBS, BENCH_SKIP_BUILD: as in bench/lib.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
install_missing python3
make_work_dir zd-ws-storm
stop_on_exit SERVER_PID 10
if [ -n "${BENCH_EXE:-}" ]; then
    EXE="$BENCH_EXE"
    [ -x "$EXE" ] || die "no executable at $EXE"
else
    build_release
fi

# lib.sh's start_server raises both rate limits to their largest value: the registrations and the
# tickets of one address are never refused; the chat limits too, for the paused case's poster.
start_server ZD_REVEV_CHAT_PER_MIN="$RATE_MAX" ZD_REVEV_CHAT_PER_HOUR="$RATE_MAX"
say "server pid $SERVER_PID at http://$ZD_ADDR"
started=$(date +%s)
echo "websocket storms: $(machine), load average $(cut -d' ' -f1-3 /proc/loadavg), executable $EXE, $(date -u '+%Y-%m-%d %H:%M UTC')"
python3 "$ROOT/bench/ws_storm.py" "$ZD_ADDR" "$SERVER_PID"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); client run $(($(date +%s) - started)) s"

log="$WORK/server.err"
[ -z "${BENCH_SERVER_LOG:-}" ] || cp "$log" "$BENCH_SERVER_LOG"
warnings=$(grep -i -e warn -e error "$log" || true)
if [ -n "$warnings" ]; then
    echo "server log: warnings and errors ($(printf '%s\n' "$warnings" | wc -l) lines)"
    printf '%s\n' "$warnings" | head -n 20 | sed 's/^/  /'
fi
