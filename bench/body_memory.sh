#!/usr/bin/env bash
# Server memory under large JSON request bodies: peak (VmHWM) for one and for 32 concurrent 16 MiB
# bodies that are refused (401, 422) or whose large member the record ignores, for one accepted
# 16 MiB push, and resident memory (VmRSS) 10 s after the load.
#
# Targets: refused/ignored, one request: peak <= 4 x body; 32 at once: peak <= 512 MB; accepted
# push: peak <= 16 x body; resident memory back under 64 MB within 10 s.
# Settings: BENCH_SKIP_BUILD=1 (use build-bench as it is).
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
install_missing curl python3
make_work_dir zd-body-memory
stop_on_exit SERVER_PID 10
build_release
start_server
URL="http://$ZD_ADDR"
say "server pid $SERVER_PID at $URL"

kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$SERVER_PID/status"; }
reset_peak() { echo 5 >"/proc/$SERVER_PID/clear_refs"; }
mb() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

# Bodies of exactly 16 MiB.
python3 - "$WORK" <<'PY'
import sys
work = sys.argv[1]
size = 16 << 20
def fill(head, tail, name, elem="0,"):
    n = (size - len(head) - len(tail)) // len(elem)
    body = head + elem * n
    body = body.rstrip(",")
    body += " " * (size - len(body) - len(tail)) + tail
    assert len(body) == size
    open(f"{work}/{name}", "w").write(body)
fill('{"refresh_token":"x","pad":[', ']}', "refresh.json")
fill('{"client_id":"c1","base_rev":0,"ops":[', ']}', "bad-push.json")
PY
# An accepted push: 4000 operations, each setting its own key to an array of small numbers.
python3 "$ROOT/bench/push_bodies.py" ops "$WORK/push.json"
body_bytes=$((16 << 20))

reg=$(curl -sf -H 'content-type: application/json' -d '{"username":"bench","password":"correct horse battery","display_name":"B"}' "$URL/api/auth/register")
TOKEN=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["access_token"])' "$reg")
TID=$(curl -sf -H "authorization: Bearer $TOKEN" "$URL/api/teams" | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["id"])')
PID=$(curl -sf -H "authorization: Bearer $TOKEN" -H 'content-type: application/json' -d '{"name":"M","snapshot":{}}' "$URL/api/teams/$TID/projects" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')

# POSTs FILE to PATH N times at once; prints the distinct statuses.
fire() {  # path file n [auth]
    local i hdr=()
    [ "${4:-}" = auth ] && hdr=(-H "authorization: Bearer $TOKEN")
    for ((i = 0; i < $3; i++)); do
        curl -s -o /dev/null -w '%{http_code}\n' "${hdr[@]}" -H 'content-type: application/json' \
            --data-binary "@$WORK/$2" "$URL$1" >"$WORK/status-$i" &
    done
    wait
    cat "$WORK"/status-* | sort | uniq -c | tr '\n' ' '
    rm -f "$WORK"/status-*
}

base=$(kib VmRSS)
say "fresh: VmRSS $(mb "$base") MB"
declare -A PEAK
run() {  # name path file n [auth]
    reset_peak
    local st
    st=$(fire "$2" "$3" "$4" "${5:-}")
    PEAK[$1]=$(kib VmHWM)
    say "$1: statuses [$st] peak $(mb "${PEAK[$1]}") MB"
}
run refresh1 /api/auth/refresh refresh.json 1
run badpush1 "/api/projects/$PID/ops" bad-push.json 1 auth
run refresh32 /api/auth/refresh refresh.json 32
run badpush32 "/api/projects/$PID/ops" bad-push.json 32 auth
sleep 10
after=$(kib VmRSS)
run push1 "/api/projects/$PID/ops" push.json 1 auth
sleep 10
# The head-document cache keeps the pushed project's document (8 million values) on purpose.
after_push=$(kib VmRSS)

limit4=$((4 * body_bytes / 1024))
limit16=$((16 * body_bytes / 1024))
verdict() { awk -v v="$1" -v t="$2" 'BEGIN {print (v <= t) ? "met" : "MISSED"}'; }
cat <<REPORT

Body memory ($(machine)); body 16 MiB; fresh VmRSS $(mb "$base") MB
  refused 401, one request      peak $(mb "${PEAK[refresh1]}") MB   (target <= $(mb $limit4) MB) $(verdict "${PEAK[refresh1]}" $limit4)
  refused 422, one request      peak $(mb "${PEAK[badpush1]}") MB   (target <= $(mb $limit4) MB) $(verdict "${PEAK[badpush1]}" $limit4)
  refused 401, 32 at once       peak $(mb "${PEAK[refresh32]}") MB   (target <= 512 MB) $(verdict "${PEAK[refresh32]}" 524288)
  refused 422, 32 at once       peak $(mb "${PEAK[badpush32]}") MB   (target <= 512 MB) $(verdict "${PEAK[badpush32]}" 524288)
  accepted push, one request    peak $(mb "${PEAK[push1]}") MB   (target <= $(mb $limit16) MB) $(verdict "${PEAK[push1]}" $limit16)
  10 s after the refused load   VmRSS $(mb "$after") MB   (target < 64 MB) $(verdict "$after" 65535)
  10 s after the accepted push  VmRSS $(mb "$after_push") MB   (the cached head document of that project)
REPORT
