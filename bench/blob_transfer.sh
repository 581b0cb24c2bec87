#!/usr/bin/env bash
# Blob transfer benchmark: upload and download of one 200 MB team blob over loopback with curl,
# reported beside `openssl dgst -sha256` and `cat` of the same file in the same run. The server's
# resident memory is sampled while the transfers run.
#
# The upload is compared with OpenSSL's SHA-256 throughput because hashing is the work an upload
# cannot avoid; it also writes the file, synchronises it to disk and renames it into place. The
# download is compared with `cat FILE > /dev/null`, reading the same (cached) file.
#
# Settings (environment):
#   BENCH_BLOB_MB      blob size in MiB; at most the server's 200 MiB default limit (default 200)
#   BENCH_ROUNDS       measured rounds of each of the four transfers (default 3; the median counts)
#   BENCH_BUILD_DIR    release build directory              (default build-bench)
#   BENCH_BUILD_JOBS   parallel build jobs                  (default: number of cores)
#   BENCH_SKIP_BUILD   1: use the executable already in the build directory
#   TMPDIR             where the blob file and the server's data directory go
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

BLOB_MB="${BENCH_BLOB_MB:-200}"
ROUNDS="${BENCH_ROUNDS:-3}"
# Targets from the issue.
TARGET_UPLOAD_PCT=60
TARGET_DOWNLOAD_PCT=50
TARGET_RSS_BYTES=50000000

case "$BLOB_MB$ROUNDS" in *[!0-9]*) die "BENCH_BLOB_MB and BENCH_ROUNDS must be numbers" ;; esac
[ "$ROUNDS" -ge 1 ] || die "BENCH_ROUNDS must be at least 1"
[ "$BLOB_MB" -ge 1 ] && [ "$BLOB_MB" -le 200 ] || die "BENCH_BLOB_MB must be 1-200"
for tool in curl openssl python3; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool is needed"
done

make_work_dir zd-blob-bench
SAMPLER_PID=""
stop_on_exit SAMPLER_PID 1
stop_on_exit SERVER_PID 10

# --- build ---------------------------------------------------------------------------------------

build_release

# --- the blob ------------------------------------------------------------------------------------

BLOB="$WORK/blob.png"
BYTES=$((BLOB_MB * 1024 * 1024))
say "writing a $BYTES-byte blob"
# A PNG signature makes the content recognisable; random bytes keep it incompressible.
{ printf '\x89PNG\r\n\x1a\n'; head -c $((BYTES - 8)) /dev/urandom; } >"$BLOB"
[ "$(stat -c %s "$BLOB")" = "$BYTES" ] || die "blob file has the wrong size"
SHA="$(openssl dgst -sha256 -r "$BLOB" | cut -c1-64)"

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
URL="$BASE/api/teams/$TID/blobs/$SHA"
STORED="$WORK/data/blobs/${SHA:0:2}/${SHA:2:2}/$SHA"

sleep 0.5
IDLE_RSS_KB="$(awk '/^VmRSS:/ {print $2}' "/proc/$SERVER_PID/status")"

# Samples the server's resident set every 20 ms into a file, until stopped.
(
    while kill -0 "$SERVER_PID" 2>/dev/null; do
        awk '/^VmRSS:/ {print $2}' "/proc/$SERVER_PID/status" 2>/dev/null || true
        sleep 0.02
    done
) >"$WORK/rss.samples" &
SAMPLER_PID=$!

# --- measurements --------------------------------------------------------------------------------

now_ns() { date +%s%N; }
seconds_since() { awk -v a="$1" -v b="$(now_ns)" 'BEGIN {printf "%.4f", (b - a) / 1e9}'; }
mbps() { awk -v b="$BYTES" -v s="$1" 'BEGIN {printf "%.0f", b / s / 1e6}'; }

run_openssl() {
    local t0
    t0="$(now_ns)"
    openssl dgst -sha256 "$BLOB" >/dev/null
    seconds_since "$t0"
}

run_cat() {
    local t0
    t0="$(now_ns)"
    cat "$BLOB" >/dev/null
    seconds_since "$t0"
}

run_upload() {
    # Every round stores the blob anew: the previous round's file is removed first.
    rm -f "$STORED"
    local out status
    out="$(curl -sS -o "$WORK/upload.json" -w '%{http_code} %{time_total}' -X PUT -T "$BLOB" \
        -H "authorization: Bearer $TOKEN" -H 'content-type: application/octet-stream' -H 'expect:' "$URL")"
    status="${out%% *}"
    [ "$status" = 200 ] || die "upload answered $status: $(cat "$WORK/upload.json")"
    [ "$(json_field created <"$WORK/upload.json")" = True ] || die "upload did not store the blob anew"
    echo "${out#* }"
}

run_download() {  # where the body goes
    local out status
    out="$(curl -sS -o "$1" -w '%{http_code} %{time_total}' \
        -H "authorization: Bearer $TOKEN" "$URL")"
    status="${out%% *}"
    [ "$status" = 200 ] || die "download answered $status"
    echo "${out#* }"
}

# Warm-up: the file into the page cache, the blob onto the server.
cat "$BLOB" >/dev/null
run_upload >/dev/null
run_download "$WORK/download.bin" >/dev/null
cmp -s "$BLOB" "$WORK/download.bin" || die "the downloaded bytes differ from the uploaded ones"
rm -f "$WORK/download.bin"

ssl_runs=()
cat_runs=()
up_runs=()
down_runs=()
for ((r = 1; r <= ROUNDS; r++)); do
    ssl_runs+=("$(run_openssl)")
    up_runs+=("$(run_upload)")
    cat_runs+=("$(run_cat)")
    down_runs+=("$(run_download /dev/null)")
    say "round $r/$ROUNDS: openssl ${ssl_runs[-1]} s, upload ${up_runs[-1]} s, cat ${cat_runs[-1]} s, download ${down_runs[-1]} s"
done

stop_pid "$SAMPLER_PID" 1
SAMPLER_PID=""
MAX_RSS_KB="$(sort -n "$WORK/rss.samples" | tail -n1)"
PEAK_RSS_KB="$(awk '/^VmHWM:/ {print $2}' "/proc/$SERVER_PID/status")"

SSL_S="$(printf '%s\n' "${ssl_runs[@]}" | median 4)"
CAT_S="$(printf '%s\n' "${cat_runs[@]}" | median 4)"
UP_S="$(printf '%s\n' "${up_runs[@]}" | median 4)"
DOWN_S="$(printf '%s\n' "${down_runs[@]}" | median 4)"
UP_PCT="$(awk -v a="$SSL_S" -v b="$UP_S" 'BEGIN {printf "%.1f", 100 * a / b}')"
DOWN_PCT="$(awk -v a="$CAT_S" -v b="$DOWN_S" 'BEGIN {printf "%.1f", 100 * a / b}')"
up_ok="$(at_least "$UP_PCT" "$TARGET_UPLOAD_PCT")"
down_ok="$(at_least "$DOWN_PCT" "$TARGET_DOWNLOAD_PCT")"
rss_ok="$([ $((PEAK_RSS_KB * 1024)) -lt "$TARGET_RSS_BYTES" ] && echo met || echo MISSED)"
fs_type="$(stat -f -c %T "$WORK/data")"

cat <<EOF

zd-revev blob transfer benchmark, PUT and GET of one team blob over loopback (curl)
  date          $(date -u '+%Y-%m-%d %H:%M UTC')
  machine       $(machine)
  blob          $BYTES bytes, data directory on $fs_type; $ROUNDS round(s), median counts
  openssl       $SSL_S s   $(mbps "$SSL_S") MB/s   (openssl dgst -sha256; runs: ${ssl_runs[*]})
  upload        $UP_S s   $(mbps "$UP_S") MB/s   (runs: ${up_runs[*]})
  upload ratio  $UP_PCT % of openssl   (target >= $TARGET_UPLOAD_PCT %: $up_ok)
  cat           $CAT_S s   $(mbps "$CAT_S") MB/s   (cat > /dev/null; runs: ${cat_runs[*]})
  download      $DOWN_S s   $(mbps "$DOWN_S") MB/s   (runs: ${down_runs[*]})
  download ratio $DOWN_PCT % of cat   (target >= $TARGET_DOWNLOAD_PCT %: $down_ok)
  server RSS    idle $IDLE_RSS_KB KiB, max sampled during transfers $MAX_RSS_KB KiB, peak (VmHWM) $PEAK_RSS_KB KiB
                (target peak < 50 MB: $rss_ok)
EOF
