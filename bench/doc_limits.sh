#!/usr/bin/env bash
# The largest project documents (bench/doc_limits.py): builds them once, then for each step a
# fresh start of the server on the same data directory (nothing cached), the step's load with
# another user's small requests timed beside it, and the server's memory.
#
# Targets: peak resident memory <= 640 MiB for every load; the other user's GET and push p99
# <= 1 s; growing a document is refused with a 4xx, never a 5xx, and a small push passes after.
# Settings: STEPS (default "grow gets versions pushes restore"), BENCH_EXE (a server executable
# to measure instead of the release build, e.g. an older one), BENCH_CONTROL_PUSHES (at most this
# many 16 MiB pushes build the control-character document: 9 match a server with the default
# limit), BENCH_BYSTANDER_PUSH_BYTES (the size of the string the other user's push sets; 0, the
# default, sets a number), BENCH_SETTLE, BENCH_PUSH_SECONDS, and those of bench/lib.sh.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
install_missing python3
make_work_dir zd-doc-limits
stop_on_exit SERVER_PID 30
if [ -n "${BENCH_EXE:-}" ]; then EXE="$BENCH_EXE"; else build_release; fi

run_step() {  # step
    start_server ZD_REVEV_LOG=warn
    python3 "$ROOT/bench/doc_limits.py" "$1" "$ZD_ADDR" "$SERVER_PID" "$WORK/state.json"
    stop_pid "$SERVER_PID" 30
    SERVER_PID=""
}

echo "doc_limits: $(machine), load average $(cut -d' ' -f1-3 /proc/loadavg), server $EXE"
run_step setup
for step in ${STEPS:-grow gets versions pushes restore}; do run_step "$step"; done
