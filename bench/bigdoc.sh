#!/usr/bin/env bash
# Large project document benchmark (see bench/README.md): builds a release zd-revev and the
# bigdoc client, builds a 4.1 MB project document by pushes, optionally stores a community
# catalogue directly in the database file, restarts the server (nothing cached, idle baseline) and
# measures large reads alone and 16 at once with the server's memory, and another user's small
# pushes alone and beside looping large reads. Loopback only; everything is removed on exit.
#
# Settings (environment):
#   BENCH_NODES          objects under "nodes"                              (default 26315)
#   BENCH_OPS_PER_PUSH   set operations per building push                   (default 2000)
#   BENCH_READS          sequential reads of each kind, one reader alone    (default 20)
#   BENCH_READERS        readers at once                                    (default 16)
#   BENCH_READS_EACH     reads of each kind per reader                      (default 3)
#   BENCH_PUSH_SECONDS   seconds of small pushes per case                   (default 6)
#   BENCH_SETTLE         seconds before the resident memory "after"         (default 10)
#   BENCH_CATALOG_ITEMS  public catalogue items stored for the listing case (default 0: skipped)
#   BENCH_BUILD_DIR, BENCH_BUILD_JOBS, BENCH_SKIP_BUILD: as in bench/lib.sh
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
CATALOG_ITEMS="${BENCH_CATALOG_ITEMS:-0}"
case "$CATALOG_ITEMS" in '' | *[!0-9]*) die "BENCH_CATALOG_ITEMS must be a whole number" ;; esac

make_work_dir zd-bigdoc
stop_on_exit SERVER_PID 10
build_release
say "building the client"
c++ -O2 -std=c++20 -pthread -o "$WORK/bigdoc" "$ROOT/bench/bigdoc.cpp" || die "building the client failed"
if [ "$CATALOG_ITEMS" -gt 0 ]; then
    c++ -O2 -std=c++20 -o "$WORK/catalog_bench" "$ROOT/bench/catalog_bench.cpp" -lsqlite3 || die "building catalog_bench failed"
fi

start_server ZD_REVEV_LOG=warn
say "building the document (server $ZD_ADDR)"
"$WORK/bigdoc" setup "$ZD_ADDR" "$WORK/state.json"
stop_pid "$SERVER_PID" 10
SERVER_PID=""
if [ "$CATALOG_ITEMS" -gt 0 ]; then
    say "storing $CATALOG_ITEMS catalogue items"
    "$WORK/catalog_bench" fill "$WORK/data/zd-revev.sqlite3" "$CATALOG_ITEMS" >/dev/null
fi
start_server ZD_REVEV_LOG=warn
echo "bigdoc: $(machine), load average $(cut -d' ' -f1-3 /proc/loadavg), commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?')"
"$WORK/bigdoc" reads "$ZD_ADDR" "$WORK/state.json" "$SERVER_PID" "$CATALOG_ITEMS"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
