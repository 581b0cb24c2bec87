#!/usr/bin/env bash
# A full disk (see bench/README.md): builds a release zd-revev (or takes BENCH_EXE), mounts a
# tmpfs of BENCH_DISK_MB as its data directory, and runs bench/disk_full.py's steps: one user's
# ten uploads against another's, an upload cut off by SIGKILL, the disk filled below the reserve
# and then whole (every kind of write, the health answer, `zd-revev healthcheck`, readers that
# never read), the space given back, a restart that must keep everything acknowledged, and one
# user's parallel uploads that do not fit together in that user's share of the disk.
#
# Targets: on a full disk no write answers anything but 2xx or 507; `zd-revev healthcheck` exits
# 0 and the health answer tells the disk is full; another user's upload goes through while one
# user's uploads are in progress; a killed upload leaves nothing in tmp/; another user's reads
# within 1 s while readers that never read wait for answers that cannot spill; every write
# works again once space returns, and nothing acknowledged is lost (before and after a restart);
# of two parallel uploads that do not both fit one client's share one succeeds (3 of 3 rounds),
# two that fit both succeed.
# Needs root (mount).
# Settings (environment):
#   BENCH_EXE          the zd-revev to measure (default: the release build)
#   BENCH_DISK_MB      size of the data directory's file system     (default 512)
#   BENCH_SERVER_LOG   file to keep the server's log in             (default: removed with the rest)
#   BENCH_PARALLEL_ONLY=1  only the set-up and the parallel uploads (BENCH_DISK_MB=2048 gives each
#                      user a share of about 209 MiB and uploads of 150 MiB, in every round)
#   BENCH_BUILD_DIR, BENCH_BUILD_JOBS, BENCH_SKIP_BUILD: as in bench/lib.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
install_missing python3
make_work_dir zd-disk-full
[ "$(id -u)" -eq 0 ] || die "mounting the data directory's file system needs root"
if [ -n "${BENCH_EXE:-}" ]; then
    EXE="$BENCH_EXE"
    [ -x "$EXE" ] || die "no executable at $EXE"
else
    build_release
fi

DISK="$WORK/disk"
mkdir -p "$DISK"
mount -t tmpfs -o "size=${BENCH_DISK_MB:-512}m,mode=0700" tmpfs "$DISK" || die "cannot mount a tmpfs at $DISK"
# The server is stopped and the file system unmounted before lib.sh removes the work directory.
disk_cleanup() {
    local rc=$?
    stop_pid "${SERVER_PID:-}" 10
    SERVER_PID=""
    [ -z "${BENCH_SERVER_LOG:-}" ] || cat "$WORK"/server-*.err >"$BENCH_SERVER_LOG" 2>/dev/null || true
    umount "$DISK" 2>/dev/null || umount -l "$DISK" || true
    (exit "$rc")
    cleanup
}
trap disk_cleanup EXIT
stop_on_exit SERVER_PID 10

STATE="$WORK/state.json"
RUNS=0
serve() {
    RUNS=$((RUNS + 1))
    start_server ZD_REVEV_DATA_DIR="$DISK" ZD_REVEV_CHAT_PER_MIN=100000 ZD_REVEV_CHAT_PER_HOUR=100000 \
        ZD_REVEV_COMMUNITY_PUBLISH_PER_HOUR=100000
    say "server pid $SERVER_PID at http://$ZD_ADDR"
}
# Keeps each run's log: start_server writes to $WORK/server.err.
keep_log() { cp "$WORK/server.err" "$WORK/server-$RUNS.err"; }
step() { python3 "$ROOT/bench/disk_full.py" "$1" "$ZD_ADDR" "$SERVER_PID" "$DISK" "$STATE" "$EXE"; }

echo "disk full: $(machine), load average $(cut -d' ' -f1-3 /proc/loadavg), $("$EXE" --version 2>/dev/null || basename "$EXE"), $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "data directory on a tmpfs of ${BENCH_DISK_MB:-512} MiB"
serve
step setup
if [ "${BENCH_PARALLEL_ONLY:-0}" = 1 ]; then
    step parallel
    stop_pid "$SERVER_PID" 10
    SERVER_PID=""
    keep_log
    exit 0
fi
step share
step crash-upload
wait "$SERVER_PID" 2>/dev/null || true
keep_log
serve
step after-crash
step reserve
stop_pid "$SERVER_PID" 10
keep_log
serve
step full
step recover
stop_pid "$SERVER_PID" 10
keep_log
serve
step verify
step parallel
stop_pid "$SERVER_PID" 10
SERVER_PID=""
keep_log

# What the server logged about the disk, and any other warning or error, counted.
echo "server log: warnings and errors, counted"
cat "$WORK"/server-*.err | grep -i -e warn -e error | sed -e 's/^[^ ]* //' -e 's/[0-9a-f-]\{36\}/{id}/g' -e 's/[0-9]\{4,\}/N/g' |
    sort | uniq -c | sort -rn | head -n 20 | sed 's/^/  /' || echo "  none"
