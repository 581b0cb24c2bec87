#!/usr/bin/env bash
# Runs every fuzz target (or the ones named) for a bounded time, each with its own corpus copy
# under fuzz/work/, and prints executions and crashes per target. Crash inputs land in
# fuzz/work/<target>/crashes/.
#   FUZZ_SECONDS  time per target (default 600)
#   FUZZ_JOBS     targets run at once (default 4)
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="${FUZZ_BUILD_DIR:-$HERE/build}"
SECONDS_PER="${FUZZ_SECONDS:-600}"
JOBS="${FUZZ_JOBS:-4}"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(zdscript_verify community_validate canonical_json request_json thumbs_draw)

run_one() {
  local t="$1" work="$HERE/work/$1"
  mkdir -p "$work/corpus" "$work/crashes"
  [ -d "$HERE/corpus/$t" ] && cp -n "$HERE/corpus/$t"/* "$work/corpus/" 2>/dev/null || true
  # Fork mode with -ignore_crashes: a crash is saved and the run goes on for the whole time.
  "$BUILD/fuzz_$t" "$work/corpus" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$SECONDS_PER" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$work/crashes/" >"$work/log.txt" 2>&1 || true
  local execs crashes
  # Fork mode's status lines start with "#<executions so far>:".
  execs=$(grep -o '^#[0-9]*:' "$work/log.txt" | tail -1 | tr -d '#:' || true)
  crashes=$(find "$work/crashes" -type f | wc -l)
  printf '%-20s executions %-12s crash/leak/timeout inputs %s\n' "$t" "$execs" "$crashes"
}

pids=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do sleep 1; done
  run_one "$t" &
  pids+=("$!")
done
for p in "${pids[@]}"; do wait "$p"; done
