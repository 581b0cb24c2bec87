#!/usr/bin/env bash
# Many users' large pushes at once (see bench/README.md): builds a release zd-revev (or takes
# BENCH_EXE) and runs bench/many_users.py once per load, each against a fresh server with default
# rate limits, stopped with SIGTERM at the load's end.
#
#   bench/many_users.sh                 the loads 20:8 4:8 20:4 1:8 (accounts:MiB of each body)
#   bench/many_users.sh 4:8:16          4 accounts pushing 8 MiB and 16 readers of 2 MB projects
#   bench/many_users.sh 20:8 ...        only these
#   BENCH_STOP_DURING=1 bench/many_users.sh 20:8
#                                       SIGTERM while the pushes run; counts the log's lines at the stop
#
# Targets: the server's peak resident memory (VmHWM) <= 640 MiB; the bystander's GET /api/me, 1 KB
# and 40 KB pushes and GET of its 200 KB project p99 <= 1 s and max <= 2 s.
# Settings (environment): BENCH_EXE, BENCH_SECONDS (default 40, at most 60), BENCH_STOP_DURING, BENCH_SERVER_ENV,
# BENCH_BUILD_DIR, BENCH_BUILD_JOBS, BENCH_SKIP_BUILD: as in bench/lib.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
install_missing python3
make_work_dir zd-many-users

if [ -n "${BENCH_EXE:-}" ]; then
    EXE="$(cd "$(dirname "$BENCH_EXE")" && pwd)/$(basename "$BENCH_EXE")"
    [ -x "$EXE" ] || die "no executable at $BENCH_EXE"
    desc="$EXE"
else
    build_release
    desc="commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?') ($EXE)"
fi
loads=("$@")
[ "${#loads[@]}" -gt 0 ] || loads=(20:8 4:8 20:4 1:8)
echo "many users: $(machine), load average $(cut -d' ' -f1-3 /proc/loadavg), $desc, $(date -u '+%Y-%m-%d %H:%M UTC')"
for l in "${loads[@]}"; do
    BENCH_WORK="$WORK" timeout --signal=INT --kill-after=30 600 python3 "$ROOT/bench/many_users.py" "$EXE" "$l"
done
