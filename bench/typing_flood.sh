#!/usr/bin/env bash
# One account's typing notices beside another team's readers (see bench/typing_flood.py): builds
# a release zd-revev (or takes BENCH_EXE), starts it on loopback with the rate limits and chat
# limits out of the way, and runs the client: 60 user websockets of one account sending a typing
# notice for each of 300 projects every 3 s, while 20 readers of another team read their team's
# chat and post to it, and the database is held for 500 ms every 5 s. Then the server's warnings.
#
# Targets: no reader told "lagged", no reader missing a message.
# Settings (environment):
#   BENCH_FLOOD_SOCKETS, BENCH_PROJECTS, BENCH_GAP, BENCH_READERS, BENCH_SECONDS,
#   BENCH_POST_EVERY, BENCH_READER_EVERY, BENCH_FRAMES, BENCH_DB_HOLD_MS, BENCH_DB_HOLD_EVERY,
#   BENCH_SETTLE:
#                      see bench/typing_flood.py
#   BENCH_SERVER_CPUS  run the server on these cores only (a taskset list, "0-1" say; default: all)
#   BENCH_EXE          run this executable instead of building one (an older release, say)
#   BENCH_BUILD_DIR, BENCH_BUILD_JOBS, BENCH_SKIP_BUILD: as in bench/lib.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
install_missing python3
make_work_dir zd-typing-flood
stop_on_exit SERVER_PID 10
exe_or_build
if [ -n "${BENCH_SERVER_CPUS:-}" ]; then
    # The server on a few cores only, as on a small machine: a wrapper that execs it under taskset
    # (the pid stays the server's).
    install_missing taskset
    real_exe="$EXE"
    EXE="$WORK/zd-revev-on-cpus"
    printf '#!/bin/sh\nexec taskset -c %s %s "$@"\n' "$BENCH_SERVER_CPUS" "$real_exe" >"$EXE"
    chmod +x "$EXE"
fi

start_server ZD_REVEV_CHAT_PER_MIN="$RATE_MAX" ZD_REVEV_CHAT_PER_HOUR="$RATE_MAX"
say "server pid $SERVER_PID at http://$ZD_ADDR"
echo "typing flood: $(machine), load average $(cut -d' ' -f1-3 /proc/loadavg), executable $EXE, $(date -u '+%Y-%m-%d %H:%M UTC')"
python3 "$ROOT/bench/typing_flood.py" "$ZD_ADDR" "$SERVER_PID" "$WORK/data/zd-revev.sqlite3"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

warnings=$(grep -i -e warn -e error "$WORK/server.err" || true)
if [ -n "$warnings" ]; then
    echo "server log: warnings and errors ($(printf '%s\n' "$warnings" | wc -l) lines)"
    printf '%s\n' "$warnings" | head -n 20 | sed 's/^/  /'
fi
