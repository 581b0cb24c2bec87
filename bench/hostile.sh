#!/usr/bin/env bash
# One user or one address against everyone else (see bench/README.md): builds a release zd-revev
# (or takes BENCH_EXE) and runs bench/hostile.py once per case, each against a fresh server that
# the client starts in its own data directory (both rate limits out of the way, as start_server
# in bench/lib.sh does; the client restarts it where a case needs a restart) and stops with
# SIGTERM at the case's end, timed. After each case, a summary of the server's warnings.
#
#   bench/hostile.sh                 every case but sigterm-get, in the order below
#   bench/hostile.sh CASE...         only these
#
# Cases:
#   conn-idle, conn-idle-default-rates, conn-slow-head, conn-large-head, conn-body, conn-ws
#       one address (127.0.0.2) keeps BENCH_CONN_COUNT connections of one kind open, reopening
#       what the server ends; another address's new requests and the health check beside it
#   mem-presence-user, mem-presence-team, mem-bigpush-1, -2, -4, -8, mem-get-restart, mem-export,
#   mem-600mb, mem-control, mem-small-pushes
#       the server's peak resident memory under one user's large or many requests
#   db-uncached, db-versions, db-bigpush
#       the bystander's small requests while one user's work holds the database
#   units-delete-account, units-rebase, units-versions, units-restore, units-library, units-catalogue
#       the same beside one user's large deletion, rebase, versions, restores, library or catalogue items, with the server's
#       long database units (bench/db_units.py; bench/db_units.sh runs these alone)
#   grow                one document grown with 15 MB pushes until refused
#   disk-full, disk-tmp the data directory on a small tmpfs (as root), full, or filled by uploads
#   sigterm-get         SIGTERM during an unread GET of a 600 MB document
# Every case ends with SIGTERM to the server, timed.
#
# Settings (environment):
#   BENCH_EXE          the executable to measure (no build)             (default: build one)
#   BENCH_SERVER_ENV   more settings for the server, "NAME=value ..."
#   BENCH_CASE_LIMIT   seconds after which one case's client is stopped (default 5400)
#   BENCH_SERVER_LOGS  directory to keep each case's server log in      (default: removed)
#   BENCH_CONN_*, BENCH_PRESENCE_*, BENCH_*_BYTES and the others: see bench/README.md
#   BENCH_BUILD_DIR, BENCH_BUILD_JOBS, BENCH_SKIP_BUILD: as in bench/lib.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
install_missing python3
make_work_dir zd-hostile

ALL_CASES=(conn-idle conn-idle-default-rates conn-slow-head conn-large-head conn-body conn-ws
    mem-presence-user mem-presence-team mem-bigpush-1 mem-bigpush-2 mem-bigpush-4 mem-bigpush-8
    mem-get-restart mem-export mem-600mb mem-control mem-small-pushes
    db-uncached db-versions db-bigpush units-delete-account units-rebase units-versions units-restore
    units-library units-catalogue
    grow disk-full disk-tmp sigterm-get)
cases=("$@")
# sigterm-get is also the last step of mem-600mb: the whole run leaves it out.
[ "${#cases[@]}" -gt 0 ] || cases=("${ALL_CASES[@]:0:${#ALL_CASES[@]}-1}")
for c in "${cases[@]}"; do
    [[ " ${ALL_CASES[*]} " == *" $c "* ]] || die "unknown case '$c' (known: ${ALL_CASES[*]})"
done

if [ -n "${BENCH_EXE:-}" ]; then
    EXE="$(cd "$(dirname "$BENCH_EXE")" && pwd)/$(basename "$BENCH_EXE")"
    [ -x "$EXE" ] || die "no executable at $BENCH_EXE"
    desc="$EXE"
else
    build_release
    src="$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null || true)"
    desc="commit $(git -C "${src:-$ROOT}" rev-parse --short HEAD 2>/dev/null || echo '?') ($EXE)"
fi

# Thousands of connections per case: the client and the server it starts get the hard limit
# (the client raises its own too and says what it got).
ulimit -n "$(ulimit -Hn)" 2>/dev/null || say "could not raise the open-files limit ($(ulimit -n))"
[ -z "${BENCH_SERVER_LOGS:-}" ] || mkdir -p "$BENCH_SERVER_LOGS"

# A server the client left running (it stops its own on every way out it can) is stopped here,
# by the pid it wrote.
stop_left_server() {  # case directory
    local pid
    pid="$(cat "$1/server.pid" 2>/dev/null || true)"
    [ -n "$pid" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$EXE" ] || return 0
    say "stopping the server the client left running (pid $pid)"
    kill -KILL "$pid" 2>/dev/null || true
}
LAST_CASE_DIR=""
# Before lib.sh's clean-up, which removes the work directory (a mount in it is let go first); errexit
# is turned off so that a failed run's status reaches that clean-up instead of ending the trap.
trap 'rc=$?; if [ -n "$LAST_CASE_DIR" ]; then stop_left_server "$LAST_CASE_DIR"; umount -l "$LAST_CASE_DIR/data" 2>/dev/null || true; fi; set +e; (exit $rc); cleanup' EXIT

log_summary() {  # log file
    local log="$1" other
    other=$(grep -i -e warn -e error "$log" 2>/dev/null || true)
    [ -n "$other" ] || return 0
    echo "  server log: $(printf '%s\n' "$other" | wc -l) warning and error lines; by kind:"
    printf '%s\n' "$other" | sed -E -e 's/^[^a-zA-Z]*//' -e 's/[0-9a-f]{8}-[0-9a-f-]{27}/{id}/g' -e 's/[0-9]+/N/g' |
        cut -c1-140 | sort | uniq -c | sort -rn | head -n 8 | sed 's/^/   /'
}

echo "hostile clients: $(machine), $(free -g | awk '/^Mem:/ {print $2 " GB"}'), load average $(cut -d' ' -f1-3 /proc/loadavg), $desc, $(date -u '+%Y-%m-%d %H:%M UTC')"
started=$(date +%s)
failed=()
for c in "${cases[@]}"; do
    LAST_CASE_DIR="$WORK/$c"
    mkdir -p "$LAST_CASE_DIR"
    echo
    rc=0
    timeout --signal=INT --kill-after=30 "${BENCH_CASE_LIMIT:-5400}" \
        python3 "$ROOT/bench/hostile.py" "$c" "$EXE" "$LAST_CASE_DIR" || rc=$?
    case "$rc" in
        0) ;;
        2) echo "  (skipped)" ;;
        *) echo "  the client failed (status $rc)"; failed+=("$c") ;;
    esac
    stop_left_server "$LAST_CASE_DIR"
    umount -l "$LAST_CASE_DIR/data" 2>/dev/null || true
    log_summary "$LAST_CASE_DIR/server.err"
    [ -z "${BENCH_SERVER_LOGS:-}" ] || cp "$LAST_CASE_DIR/server.err" "$BENCH_SERVER_LOGS/$c.log" 2>/dev/null || true
    rm -rf "$LAST_CASE_DIR"
done
echo
echo "whole run $(($(date +%s) - started)) s; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
[ "${#failed[@]}" -eq 0 ] || die "cases whose client failed: ${failed[*]}"
