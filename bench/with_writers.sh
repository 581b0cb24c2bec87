#!/usr/bin/env bash
# Runs a command with N loops beside it that write 200 MB each and sync it (a disk that other
# programs keep busy), on the file system of BENCH_WRITERS_DIR (default: the temporary directory),
# and stops them and removes their files when the command ends:
#
#   bench/with_writers.sh 4 bench/sync_bench.sh
#
# The loops start 3 s before the command, so that it begins beside a disk already busy.
set -euo pipefail
[ "$#" -ge 2 ] || { echo "usage: $0 N COMMAND..." >&2; exit 2; }
n="$1"
shift
dir="$(mktemp -d "${BENCH_WRITERS_DIR:-${TMPDIR:-/tmp}}/writers.XXXXXX")"
pids=()
cleanup() {
    for p in "${pids[@]}"; do pkill -P "$p" 2>/dev/null; kill "$p" 2>/dev/null; done || true
    wait 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT
for ((i = 0; i < n; i++)); do
    sh -c 'while :; do dd if=/dev/zero of="$1" bs=1M count=200 conv=fsync status=none; done' sh "$dir/w$i" &
    pids+=("$!")
done
sleep 3
"$@"
