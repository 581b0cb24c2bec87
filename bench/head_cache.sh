#!/usr/bin/env bash
# Head cache benchmark (see bench/README.md): builds a release zd-revev and the bigdoc client,
# creates BENCH_PROJECTS projects whose first snapshot is a 4.1 MB document, restarts the server
# (nothing cached) and opens each project once in turn (GET /api/projects/{pid}), reading the
# server's resident memory after every 8 and at the end. Loopback only; everything is removed on
# exit.
#
# Settings (environment):
#   BENCH_PROJECTS   projects opened in turn                  (default 64)
#   BENCH_NODES      objects under "nodes" in each document   (default 26315)
#   BENCH_SETTLE     seconds before the last reading          (default 10)
#   BENCH_BUILD_DIR, BENCH_BUILD_JOBS, BENCH_SKIP_BUILD: as in bench/lib.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
PROJECTS="${BENCH_PROJECTS:-64}"
case "$PROJECTS" in '' | *[!0-9]*) die "BENCH_PROJECTS must be a whole number" ;; esac

make_work_dir zd-headcache
stop_on_exit SERVER_PID 10
build_release
say "building the client"
c++ -O2 -std=c++20 -pthread -o "$WORK/bigdoc" "$ROOT/bench/bigdoc.cpp" || die "building the client failed"

start_server ZD_REVEV_LOG=warn
say "creating $PROJECTS projects (server $ZD_ADDR)"
"$WORK/bigdoc" cache-setup "$ZD_ADDR" "$WORK/state.json" "$PROJECTS"
stop_pid "$SERVER_PID" 10
SERVER_PID=""
start_server ZD_REVEV_LOG=warn
echo "head cache: $(machine), load average $(cut -d' ' -f1-3 /proc/loadavg), commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?')"
"$WORK/bigdoc" cache "$ZD_ADDR" "$WORK/state.json" "$SERVER_PID"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
