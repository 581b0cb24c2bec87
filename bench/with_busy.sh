#!/usr/bin/env bash
# Runs a command with N processes beside it that keep a core busy each (a busy machine), and stops
# them when the command ends:
#
#   bench/with_busy.sh 8 bench/many_users.sh 20:8
#
# The busy processes run at the default priority, as other programs on a shared machine would.
set -euo pipefail
[ "$#" -ge 2 ] || { echo "usage: $0 N COMMAND..." >&2; exit 2; }
n="$1"
shift
pids=()
cleanup() { [ "${#pids[@]}" -eq 0 ] || kill "${pids[@]}" 2>/dev/null || true; }
trap cleanup EXIT
for ((i = 0; i < n; i++)); do
    sh -c 'while :; do :; done' &
    pids+=("$!")
done
"$@"
