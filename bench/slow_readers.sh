#!/usr/bin/env bash
# Readers of streamed answers beside everybody else (see bench/README.md): builds a release
# zd-revev and runs bench/slow_readers.py on it and on each executable given, in turn: slow,
# stalled, half-reading and pipelining readers of a 30 MB pull, and a viewer of a 90 MB revision,
# while another user signs in, registers, pushes 10 MB and 100 KB and makes a version of a 30 MB
# document, and the owner pulls one 10 MB revision.
#
#   bench/slow_readers.sh [OTHER-EXE...]
#
# Targets: the other user's sign-ins, registration and small push p99 <= 1 s, max <= 2 s; its large
# requests within 2 x their time on the idle server + 1 s; every reader that reads gets bytes; the
# server's resident memory within 640 MiB.
# Settings (environment): BENCH_SHAPES, BENCH_READ_RATE, BENCH_HOLD, BENCH_ROUNDS (see
# bench/slow_readers.py); BENCH_BUILD_DIR, BENCH_BUILD_JOBS, BENCH_SKIP_BUILD: as in bench/lib.sh.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
install_missing python3
make_work_dir zd-slow-readers
build_release
echo "slow readers: $(machine), load average $(cut -d' ' -f1-3 /proc/loadavg), commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?'), $(date -u '+%Y-%m-%d %H:%M UTC')"
cd "$ROOT/bench"
python3 slow_readers.py "$BUILD_DIR/zd-revev" "$@"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
