#!/usr/bin/env bash
# Versions of a large cached document one after another, nothing else on the server (see
# bench/README.md): builds a release zd-revev (or takes BENCH_EXE) and runs bench/versions_loop.py
# once per case, run and executable, each against a fresh server in its own data directory.
#
#   bench/versions_loop.sh                    the case versions
#   bench/versions_loop.sh versions restores  these
#   BENCH_EXE="/a/zd-revev /b/zd-revev" BENCH_RUNS=2 bench/versions_loop.sh
#                                             each run of each case on each executable in turn, so
#                                             that builds are measured side by side
#   bench/with_busy.sh 8 bench/versions_loop.sh
#                                             the same beside 8 busy processes
#
# Settings (environment): BENCH_EXE, BENCH_RUNS (default 1), BENCH_VL_SECONDS (30), BENCH_VL_PIECES
# (6), BENCH_VL_PIECE (15000000), BENCH_VL_START (restarted or pushed, see bench/versions_loop.py),
# BENCH_SERVER_ENV; BENCH_BUILD_DIR, BENCH_BUILD_JOBS,
# BENCH_SKIP_BUILD: as in bench/lib.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
install_missing python3
make_work_dir zd-versions-loop

cases=("$@")
[ "${#cases[@]}" -gt 0 ] || cases=(versions)
for c in "${cases[@]}"; do
    [[ " versions restores " == *" $c "* ]] || die "unknown case '$c' (known: versions restores)"
done

exes_or_build

echo "versions loop: $(machine), load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC')"
run_cases_in_turns versions_loop.py "${cases[@]}"
