#!/usr/bin/env bash
# Server memory of accepted 16 MiB pushes: for each shape, a fresh server, one push to an empty
# project, then one read-back of the project. Peak memory is VmHWM (reset through
# /proc/PID/clear_refs before the push and again before the read-back); resident memory VmRSS is
# taken after each step.
#
# Shapes (each body exactly 16 MiB, written by bench/push_bodies.py):
#   array   one `set` whose value is an array of about 8.4 million small numbers
#   ops     4000 `set` operations, each an array of about 2000 small numbers (8 million in all)
#   keys    one `set` whose value is an object of about 1.29 million keys
#
# Target: push peak <= 16 x body (256 MB) for each shape.
# Settings: BENCH_SKIP_BUILD=1 (use the release build as it is), SHAPES (default "array ops keys").
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
install_missing curl python3
make_work_dir zd-push-memory
build_release
SERVER_PID=""
stop_on_exit SERVER_PID 10

for shape in ${SHAPES:-array ops keys}; do python3 "$ROOT/bench/push_bodies.py" "$shape" "$WORK/$shape.json"; done
body_bytes=$((16 << 20))

kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$SERVER_PID/status"; }
reset_peak() { echo 5 >"/proc/$SERVER_PID/clear_refs"; }
mb() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
verdict() { awk -v v="$1" -v t="$2" 'BEGIN {print (v <= t) ? "met" : "MISSED"}'; }
limit16=$((16 * body_bytes / 1024))

REPORT=()
for shape in ${SHAPES:-array ops keys}; do
    rm -rf "$WORK/data"
    start_server
    URL="http://$ZD_ADDR"
    reg=$(curl -sf -H 'content-type: application/json' -d '{"username":"bench","password":"correct horse battery","display_name":"B"}' "$URL/api/auth/register")
    TOKEN=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["access_token"])' "$reg")
    TID=$(curl -sf -H "authorization: Bearer $TOKEN" "$URL/api/teams" | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["id"])')
    PID=$(curl -sf -H "authorization: Bearer $TOKEN" -H 'content-type: application/json' -d '{"name":"M","snapshot":{}}' "$URL/api/teams/$TID/projects" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
    fresh=$(kib VmRSS)

    reset_peak
    st=$(curl -s -o "$WORK/answer.json" -w '%{http_code}' -H "authorization: Bearer $TOKEN" -H 'content-type: application/json' \
        --data-binary "@$WORK/$shape.json" "$URL/api/projects/$PID/ops")
    [ "$st" = 200 ] || { head -c 300 "$WORK/answer.json" >&2; die "$shape: push answered $st"; }
    push_peak=$(kib VmHWM)
    push_rss=$(kib VmRSS)
    answer=$(stat -c %s "$WORK/answer.json")

    reset_peak
    st=$(curl -s -o "$WORK/read.json" -w '%{http_code}' -H "authorization: Bearer $TOKEN" "$URL/api/projects/$PID")
    [ "$st" = 200 ] || die "$shape: read-back answered $st"
    read_peak=$(kib VmHWM)
    read_rss=$(kib VmRSS)
    say "$shape: push peak $(mb "$push_peak") MB, read-back peak $(mb "$read_peak") MB"
    REPORT+=("$(printf '  %-6s fresh %6s MB | push peak %6s MB (%s), after %6s MB, answer %s bytes | read-back peak %6s MB, after %6s MB' \
        "$shape" "$(mb "$fresh")" "$(mb "$push_peak")" "$(verdict "$push_peak" $limit16)" "$(mb "$push_rss")" "$answer" \
        "$(mb "$read_peak")" "$(mb "$read_rss")")")
    stop_pid "$SERVER_PID" 10
    SERVER_PID=""
done

printf '\nAccepted 16 MiB pushes (%s); target: push peak <= %s MB\n' "$(machine)" "$(mb $limit16)"
printf '%s\n' "${REPORT[@]}"
