#!/usr/bin/env bash
# Resident memory under a mix of large work at once (see bench/README.md): builds a release
# zd-revev (or takes BENCH_EXE) and runs bench/mem_mix.py once per case and executable, each
# against a fresh server that the client starts in its own data directory (both rate limits out of
# the way) and stops with SIGTERM at the case's end.
#
#   bench/mem_mix.sh                          the cases mix, versions-restores, restore
#   bench/mem_mix.sh mix                      only these
#   BENCH_EXE="/a/zd-revev /b/zd-revev" bench/mem_mix.sh mix
#                                             each case on each executable in turn, so that two
#                                             builds are measured side by side in one run
#   bench/with_busy.sh 8 bench/mem_mix.sh     the same beside 8 busy processes
#
# Cases: mix (10 pushers of 8 MiB bodies, 2 versioners and 1 restorer of a 150 MB document, 4
# readers of it at 64 KiB/s), versions-restores, restore, pushes-readers; see bench/mem_mix.py.
# Targets: peak resident memory <= 640 MiB; the bystander's p99 <= 1 s, max <= 2 s, GET /api/me
# max <= 0.5 s.
# Settings (environment): BENCH_EXE, BENCH_RUNS (runs of each case on each executable, default 1),
# BENCH_SERVER_ENV, BENCH_SERVER_LOGS, BENCH_MIX_* and BENCH_TRACE (see bench/mem_mix.py),
# BENCH_BUILD_DIR, BENCH_BUILD_JOBS, BENCH_SKIP_BUILD: as in bench/lib.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
install_missing python3
make_work_dir zd-mem-mix

ALL_CASES=(mix versions-restores restore pushes-readers)
cases=("$@")
[ "${#cases[@]}" -gt 0 ] || cases=(mix versions-restores restore)
for c in "${cases[@]}"; do
    [[ " ${ALL_CASES[*]} " == *" $c "* ]] || die "unknown case '$c' (known: ${ALL_CASES[*]})"
done

exes_or_build
[ -z "${BENCH_SERVER_LOGS:-}" ] || mkdir -p "$BENCH_SERVER_LOGS"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

echo "mem mix: $(machine), load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC')"
run_cases_in_turns mem_mix.py "${cases[@]}"
