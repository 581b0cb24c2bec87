#!/usr/bin/env bash
# Early answers seen by a client that sends its whole body first (see bench/early_answer.py):
# builds a release zd-revev (or takes BENCH_EXE), mounts a tmpfs of BENCH_DISK_MB as its data
# directory (so that the last case can fill it below the reserve), and sends the uploads at
# BENCH_RATE MB/s.
#
# Target: each client sees its 401, 403, 413 or 507. Needs root (mount).
# Settings (environment):
#   BENCH_EXE          the zd-revev to measure (default: the release build)
#   BENCH_DISK_MB      size of the data directory's file system (default 512)
#   BENCH_RATE         MB/s of each upload (default 2)
#   BENCH_BUILD_DIR, BENCH_BUILD_JOBS, BENCH_SKIP_BUILD: as in bench/lib.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
install_missing python3
make_work_dir zd-early-answer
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
early_cleanup() {
    local rc=$?
    stop_pid "${SERVER_PID:-}" 10
    SERVER_PID=""
    umount "$DISK" 2>/dev/null || umount -l "$DISK" || true
    (exit "$rc")
    cleanup
}
trap early_cleanup EXIT

echo "early answers: $(machine), load average $(cut -d' ' -f1-3 /proc/loadavg), $("$EXE" --version 2>/dev/null | head -n1) ($EXE), commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?'), $(date -u '+%Y-%m-%d %H:%M UTC')"
WORK_DATA="$DISK/data"
mkdir -p "$WORK_DATA"
# start_server puts the data in $WORK/data: point that at the tmpfs.
rm -rf "$WORK/data"
ln -s "$WORK_DATA" "$WORK/data"
start_server
say "server pid $SERVER_PID at http://$ZD_ADDR"
python3 "$ROOT/bench/early_answer.py" "$ZD_ADDR" "$DISK"
echo "  load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
