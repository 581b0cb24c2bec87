#!/usr/bin/env bash
# Share link benchmark: (1) download of one 200 MB show file through a public share link with
# curl, reported beside `cat` of the same file in the same run; (2) 64 concurrent downloads of one
# link with `max_downloads` N, over several rounds: the number of successful downloads must never
# exceed N (and, with the file present, should equal it).
#
# Settings (environment):
#   BENCH_BLOB_MB      show file size in MiB; at most the server's 200 MiB default limit (default 200)
#   BENCH_ROUNDS       measured download rounds (default 3; the median counts)
#   BENCH_PARALLEL     concurrent downloads per limit round (default 64)
#   BENCH_LIMIT        max_downloads of the links in the limit rounds (default 5)
#   BENCH_LIMIT_ROUNDS limit rounds, each with a new link (default 5)
#   BENCH_BUILD_DIR    release build directory              (default build-bench)
#   BENCH_BUILD_JOBS   parallel build jobs                  (default: number of cores)
#   BENCH_SKIP_BUILD   1: use the executable already in the build directory
#   TMPDIR             where the file and the server's data directory go
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

BLOB_MB="${BENCH_BLOB_MB:-200}"
ROUNDS="${BENCH_ROUNDS:-3}"
PARALLEL="${BENCH_PARALLEL:-64}"
LIMIT="${BENCH_LIMIT:-5}"
LIMIT_ROUNDS="${BENCH_LIMIT_ROUNDS:-5}"
# Target from the issue.
TARGET_DOWNLOAD_PCT=50

case "$BLOB_MB$ROUNDS$PARALLEL$LIMIT$LIMIT_ROUNDS" in *[!0-9]*) die "the BENCH_* counts must be numbers" ;; esac
[ "$BLOB_MB" -ge 1 ] && [ "$BLOB_MB" -le 200 ] || die "BENCH_BLOB_MB must be 1-200"
[ "$ROUNDS" -ge 1 ] && [ "$LIMIT" -ge 1 ] && [ "$PARALLEL" -ge 1 ] || die "counts must be at least 1"
for tool in curl openssl python3; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool is needed"
done

make_work_dir zd-share-bench
stop_on_exit SERVER_PID 10

build_release

# --- the show files ------------------------------------------------------------------------------

BLOB="$WORK/show.zdshow"
BYTES=$((BLOB_MB * 1024 * 1024))
say "writing a $BYTES-byte show file"
# A ZIP signature makes the upload a show file; random bytes keep it incompressible.
{ printf 'PK\x03\x04'; head -c $((BYTES - 4)) /dev/urandom; } >"$BLOB"
SHA="$(openssl dgst -sha256 -r "$BLOB" | cut -c1-64)"
SMALL="$WORK/small.zdshow"
{ printf 'PK\x03\x04'; head -c $((1024 * 1024 - 4)) /dev/urandom; } >"$SMALL"
SMALL_SHA="$(openssl dgst -sha256 -r "$SMALL" | cut -c1-64)"

# --- zd-revev ------------------------------------------------------------------------------------

start_server ZD_REVEV_ALLOW_REGISTRATION=true ZD_REVEV_MAX_BLOB_BYTES=209715200
BASE="http://$ZD_ADDR"

json_field() { python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }

status="$(curl -sS -o "$WORK/register.json" -w '%{http_code}' -H 'content-type: application/json' \
    -d '{"username":"bench","password":"bench-password-1"}' "$BASE/api/auth/register")"
[ "$status" = 201 ] || die "registration answered $status: $(cat "$WORK/register.json")"
TOKEN="$(json_field access_token <"$WORK/register.json")"
curl -sS -o "$WORK/teams.json" -H "authorization: Bearer $TOKEN" "$BASE/api/teams"
TID="$(python3 -c 'import json, sys; print(json.load(sys.stdin)[0]["id"])' <"$WORK/teams.json")"

upload() {  # file sha
    local status
    status="$(curl -sS -o "$WORK/upload.json" -w '%{http_code}' -X PUT -T "$1" -H "authorization: Bearer $TOKEN" \
        -H 'content-type: application/octet-stream' -H 'expect:' "$BASE/api/teams/$TID/blobs/$2")"
    [ "$status" = 200 ] || die "upload answered $status: $(cat "$WORK/upload.json")"
}

# Creates a share and prints its link as a loopback URL (the public URL is http://127.0.0.1).
share() {  # sha [max_downloads]
    local body status
    body="{\"sha256\":\"$1\",\"file_name\":\"bench\"${2:+,\"max_downloads\":$2}}"
    status="$(curl -sS -o "$WORK/share.json" -w '%{http_code}' -H "authorization: Bearer $TOKEN" \
        -H 'content-type: application/json' -d "$body" "$BASE/api/teams/$TID/shares")"
    [ "$status" = 201 ] || die "share creation answered $status: $(cat "$WORK/share.json")"
    json_field url <"$WORK/share.json" | sed "s#^http://127.0.0.1#$BASE#"
}

upload "$BLOB" "$SHA"
upload "$SMALL" "$SMALL_SHA"
LINK="$(share "$SHA")"

now_ns() { date +%s%N; }
seconds_since() { awk -v a="$1" -v b="$(now_ns)" 'BEGIN {printf "%.4f", (b - a) / 1e9}'; }
mbps() { awk -v b="$BYTES" -v s="$1" 'BEGIN {printf "%.0f", b / s / 1e6}'; }

run_cat() {
    local t0
    t0="$(now_ns)"
    cat "$BLOB" >/dev/null
    seconds_since "$t0"
}

run_download() {  # where the body goes [extra curl arguments...]
    local out status where="$1"
    shift
    out="$(curl -sS -o "$where" -w '%{http_code} %{time_total}' "$@" "$LINK")"
    status="${out%% *}"
    [ "$status" = 200 ] || die "download answered $status"
    echo "${out#* }"
}

# Warm-up: the file into the page cache, one download compared byte for byte.
cat "$BLOB" >/dev/null
run_download "$WORK/download.bin" >/dev/null
cmp -s "$BLOB" "$WORK/download.bin" || die "the downloaded bytes differ from the uploaded ones"
rm -f "$WORK/download.bin"

# For context: the team blob route serves the same file through the same file answer.
run_blob_download() {
    local out status
    out="$(curl -sS -o /dev/null -w '%{http_code} %{time_total}' -H "authorization: Bearer $TOKEN" \
        "$BASE/api/teams/$TID/blobs/$SHA")"
    status="${out%% *}"
    [ "$status" = 200 ] || die "blob download answered $status"
    echo "${out#* }"
}

cat_runs=()
down_runs=()
blob_runs=()
for ((r = 1; r <= ROUNDS; r++)); do
    cat_runs+=("$(run_cat)")
    down_runs+=("$(run_download /dev/null)")
    blob_runs+=("$(run_blob_download)")
    say "round $r/$ROUNDS: cat ${cat_runs[-1]} s, share download ${down_runs[-1]} s, blob download ${blob_runs[-1]} s"
done

# --- the download limit under concurrency --------------------------------------------------------

limit_report=()
limit_ok=met
for ((r = 1; r <= LIMIT_ROUNDS; r++)); do
    link="$(share "$SMALL_SHA" "$LIMIT")"
    codes="$WORK/codes-$r"
    : >"$codes"
    pids=()
    for ((i = 0; i < PARALLEL; i++)); do
        curl -sS -o /dev/null -w '%{http_code}\n' "$link" >>"$codes" &
        pids+=("$!")
    done
    wait "${pids[@]}"
    ok="$(grep -c '^200$' "$codes" || true)"
    gone="$(grep -c '^410$' "$codes" || true)"
    other=$((PARALLEL - ok - gone))
    limit_report+=("$ok/$gone/$other")
    [ "$ok" -le "$LIMIT" ] || limit_ok=MISSED
    [ "$ok" -eq "$LIMIT" ] && [ "$other" -eq 0 ] || say "round $r: $ok successes, $gone refused, $other other answers"
done

CAT_S="$(printf '%s\n' "${cat_runs[@]}" | median 4)"
DOWN_S="$(printf '%s\n' "${down_runs[@]}" | median 4)"
BLOB_S="$(printf '%s\n' "${blob_runs[@]}" | median 4)"
DOWN_PCT="$(awk -v a="$CAT_S" -v b="$DOWN_S" 'BEGIN {printf "%.1f", 100 * a / b}')"
down_ok="$(at_least "$DOWN_PCT" "$TARGET_DOWNLOAD_PCT")"

cat <<EOF

zd-revev share link benchmark, public download over loopback (curl)
  date           $(date -u '+%Y-%m-%d %H:%M UTC')
  machine        $(machine)
  file           $BYTES bytes; $ROUNDS round(s), median counts
  cat            $CAT_S s   $(mbps "$CAT_S") MB/s   (cat > /dev/null; runs: ${cat_runs[*]})
  download       $DOWN_S s   $(mbps "$DOWN_S") MB/s   (GET /s/{sid}; runs: ${down_runs[*]})
  download ratio $DOWN_PCT % of cat   (target >= $TARGET_DOWNLOAD_PCT %: $down_ok)
  blob route     $BLOB_S s   $(mbps "$BLOB_S") MB/s   (GET /api/teams/{tid}/blobs/{sha}, same file; runs: ${blob_runs[*]})
  limit          $PARALLEL concurrent downloads of a 1 MiB link with max_downloads $LIMIT, $LIMIT_ROUNDS rounds
                 successes/410/other per round: ${limit_report[*]}   (never above $LIMIT: $limit_ok)
EOF
