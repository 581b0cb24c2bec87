#!/usr/bin/env bash
# A small data disk that the server's own writes fill (see bench/README.md): builds a release
# zd-revev (or takes BENCH_EXE, several run in turns), makes an ext4 file system of BENCH_SD_MB
# (290) in an image file under TMPDIR, mounts it as the data directory (root: mount -o loop) and
# runs bench/small_disk.py's steps on it, a fresh file system for each run of each executable:
# eight clients pushing until the disk is below its reserve, sign-ins and reads meanwhile, the
# quiet disk, room given back, a restart on the full disk, every acknowledged push looked up and
# the database checked.
#
#   bench/with_writers.sh 4 bench/small_disk.sh
#   BENCH_EXE="/a/zd-revev /b/zd-revev" BENCH_RUNS=2 bench/with_writers.sh 4 bench/small_disk.sh
#
# Targets: sign-ins and reads answered 200 while pushes are refused, every refusal a 507; a small
# push taken again once room returns, without a restart; a start on the full disk that signs in
# and reads; nothing acknowledged missing; integrity_check ok.
# Settings (environment): BENCH_EXE, BENCH_RUNS (1), BENCH_SD_MB (290), and those of
# bench/small_disk.py (BENCH_SD_SECONDS, BENCH_SD_QUIET, BENCH_SD_ROOM_WAIT, BENCH_SD_OTHER_MB,
# BENCH_SD_CLIENTS); BENCH_SERVER_LOGS: a directory to keep each run's server log in;
# BENCH_BUILD_DIR, BENCH_BUILD_JOBS, BENCH_SKIP_BUILD: as in bench/lib.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
install_missing python3
[ "$(id -u)" -eq 0 ] || die "mounting the data directory's file system needs root"
make_work_dir zd-small-disk
exes_or_build

DISK="$WORK/disk"
disk_cleanup() {
    local rc=$?
    umount "$DISK" 2>/dev/null || umount -l "$DISK" 2>/dev/null || true
    (exit "$rc")
    cleanup
}
trap disk_cleanup EXIT

echo "small disk: $(machine), load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "data directory on an ext4 file system of ${BENCH_SD_MB:-290} MiB in an image file"
n=0
for ((r = 0; r < ${BENCH_RUNS:-1}; r++)); do
    for e in "${exes[@]}"; do
        n=$((n + 1))
        mkdir -p "$DISK" "$WORK/run-$n"
        truncate -s "${BENCH_SD_MB:-290}M" "$WORK/disk.img"
        mkfs.ext4 -q -F "$WORK/disk.img"
        mount -o loop "$WORK/disk.img" "$DISK" || die "cannot mount the image at $DISK"
        echo "run $n: $e"
        python3 "$ROOT/bench/small_disk.py" "$e" "$WORK/run-$n" "$DISK" || echo "  the client failed (status $?)"
        echo "  server: $(grep -c 'Status code: 507' "$WORK/run-$n/server.err" 2>/dev/null || true) answers 507 logged; its other warnings and errors, counted:"
        grep -i -e warn -e error "$WORK/run-$n/server.err" 2>/dev/null | grep -v 'Status code: 507' | sed -e 's/^[^ ]* //' -e 's/[0-9a-f-]\{36\}/{id}/g' \
            -e 's/[0-9]\{4,\}/N/g' | sort | uniq -c | sort -rn | head -n 8 | sed 's/^/  server: /' || true
        [ -z "${BENCH_SERVER_LOGS:-}" ] || cp "$WORK/run-$n/server.err" "$BENCH_SERVER_LOGS/small-disk-$n.log" 2>/dev/null || true
        umount "$DISK" 2>/dev/null || umount -l "$DISK"
        rm -rf "$WORK/disk.img" "$WORK/run-$n"
    done
done
