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
exe_or_build
DISK="$WORK/disk"
mount_tmpfs "$DISK" "${BENCH_DISK_MB:-512}"
early_cleanup() {
    local rc=$?
    stop_pid "${SERVER_PID:-}" 10
    SERVER_PID=""
    unmount_tmpfs "$DISK"
    (exit "$rc")
    cleanup
}
trap early_cleanup EXIT

echo "early answers: $(machine), load average $(cut -d' ' -f1-3 /proc/loadavg), $EXE, commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?'), $(date -u '+%Y-%m-%d %H:%M UTC')"
WORK_DATA="$DISK/data"
mkdir -p "$WORK_DATA"
# start_server puts the data in $WORK/data: point that at the tmpfs.
rm -rf "$WORK/data"
ln -s "$WORK_DATA" "$WORK/data"
start_server
say "server pid $SERVER_PID at http://$ZD_ADDR"
python3 "$ROOT/bench/early_answer.py" "$ZD_ADDR" "$DISK"
echo "  load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
