#!/usr/bin/env bash
# Mixed load benchmark (see bench/README.md): builds a release zd-revev and the mixed_load client,
# starts the server on 127.0.0.1 with a temporary data directory and every rate, chat and
# publishing limit out of the way, and runs BENCH_DURATION seconds of sync writers, chat posters,
# blob transfers, catalogue readers and a publisher at once (bench/mixed_load.cpp), reporting per
# window and checking at the end that nothing acknowledged was lost. Loopback only; everything is
# removed on exit.
#
# Settings (environment): BENCH_DURATION (300 s), BENCH_WINDOW (30 s), BENCH_WRITERS (8),
# BENCH_PROJECTS (4), BENCH_POSTERS (4), BENCH_POST_INTERVAL_MS (100), BENCH_BLOB_KB (256),
# BENCH_BLOB_INTERVAL_MS (100), BENCH_READERS (2), BENCH_PUBLISH_RATE (40 items/s),
# BENCH_PUBLISHERS (2), BENCH_AUTHORS (20); BENCH_BUILD_DIR, BENCH_BUILD_JOBS, BENCH_SKIP_BUILD as in bench/lib.sh.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
MAX64=18446744073709551615

make_work_dir zd-mixed
stop_on_exit SERVER_PID 10
build_release
say "building the client"
c++ -O2 -std=c++20 -pthread -o "$WORK/mixed_load" "$ROOT/bench/mixed_load.cpp" -lcrypto || die "building the client failed"

# Only the file sets the number of items an author may keep.
printf 'community_max_items = %s\n' "$RATE_MAX" >"$WORK/config.toml"
start_server ZD_REVEV_LOG=warn ZD_REVEV_CONFIG="$WORK/config.toml" \
    ZD_REVEV_CHAT_PER_MIN="$RATE_MAX" ZD_REVEV_CHAT_PER_HOUR="$RATE_MAX" \
    ZD_REVEV_COMMUNITY_PUBLISH_PER_HOUR="$RATE_MAX" ZD_REVEV_COMMUNITY_QUOTA_BYTES="$MAX64"
echo "mixed load: $(machine), load average $(cut -d' ' -f1-3 /proc/loadavg), commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?')"
"$WORK/mixed_load" "$ZD_ADDR" "$SERVER_PID"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
