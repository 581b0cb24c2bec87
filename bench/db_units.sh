#!/usr/bin/env bash
# One user's large work against the one database connection (see bench/README.md): the units-*
# cases of bench/hostile.sh (bench/db_units.py), each against a fresh server, with the same
# settings (BENCH_EXE, BENCH_SERVER_ENV, BENCH_CASE_LIMIT, the build settings of bench/lib.sh).
#
#   bench/db_units.sh                      every case: delete-account rebase versions restore library
#                                          catalogue
#   bench/db_units.sh rebase restore       only these
#
# Case settings (environment): BENCH_DELETE_PROJECTS, BENCH_LARGE_REVS, BENCH_SMALL_REVS,
# BENCH_GROW_PIECE, BENCH_REBASE_PUSHES, BENCH_RESTORES, BENCH_RESTORE_SECONDS, BENCH_UNITS_SECONDS,
# BENCH_LIBRARY_BYTES, BENCH_CATALOGUE_BYTES.
set -euo pipefail
cases=("$@")
[ "${#cases[@]}" -gt 0 ] || cases=(delete-account rebase versions restore library catalogue)
exec "$(dirname "$0")/hostile.sh" "${cases[@]/#/units-}"
