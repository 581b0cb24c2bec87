#!/usr/bin/env bash
# HTTP benchmark: wrk against zd-revev's public avatar route GET /api/users/{u}/avatar and, in the
# same run and against the same server, GET /api/health. Each avatar answer is one database read
# (user, author row and blob row) and the image file sent as the body. Loopback only; every
# process started here is stopped on exit.
#
# Settings (environment):
#   BENCH_AVATAR_KB    avatar size in KiB, at most 1024     (default 32)
#   BENCH_THREADS      wrk threads                          (default 4)
#   BENCH_CONNECTIONS  wrk connections                      (default 64)
#   BENCH_DURATION     wrk duration of one measured run     (default 10s)
#   BENCH_ROUNDS       measured runs per path, alternated   (default 3; the median counts)
#   BENCH_WARMUP       wrk duration of the warm-up run      (default 2s)
#   BENCH_BUILD_DIR    release build directory              (default build-bench)
#   BENCH_BUILD_JOBS   parallel build jobs                  (default: number of cores)
#   BENCH_SKIP_BUILD   1: use the executable already in the build directory
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

AVATAR_KB="${BENCH_AVATAR_KB:-32}"
THREADS="${BENCH_THREADS:-4}"
CONNECTIONS="${BENCH_CONNECTIONS:-64}"
DURATION="${BENCH_DURATION:-10s}"
ROUNDS="${BENCH_ROUNDS:-3}"
WARMUP="${BENCH_WARMUP:-2s}"
# The avatar must reach at least this share of /api/health's requests per second.
TARGET_RATIO_PCT=50

case "$AVATAR_KB$THREADS$CONNECTIONS$ROUNDS" in *[!0-9]*) die "BENCH_AVATAR_KB, BENCH_THREADS, BENCH_CONNECTIONS and BENCH_ROUNDS must be numbers" ;; esac
[ "$ROUNDS" -ge 1 ] || die "BENCH_ROUNDS must be at least 1"
[ "$AVATAR_KB" -ge 1 ] && [ "$AVATAR_KB" -le 1024 ] || die "BENCH_AVATAR_KB must be 1-1024"
[ "$CONNECTIONS" -ge "$THREADS" ] || die "wrk needs at least one connection per thread"

install_missing wrk curl
make_work_dir zd-bench-avatar
stop_on_exit SERVER_PID 10

build_release

start_server ZD_REVEV_ALLOW_REGISTRATION=true
BASE="http://$ZD_ADDR"

status="$(curl -sS -o "$WORK/register.json" -w '%{http_code}' -H 'content-type: application/json' \
    --data '{"username":"bench","password":"bench password 1"}' "$BASE/api/auth/register")"
[ "$status" = 201 ] || die "registration answered $status: $(cat "$WORK/register.json")"
TOKEN="$(sed -n 's/^{"access_token":"\([A-Za-z0-9_-]*\)".*/\1/p' "$WORK/register.json")"
[ -n "$TOKEN" ] || die "no access token in the registration answer"

# A PNG signature makes the bytes an accepted image; random bytes keep them incompressible.
IMAGE="$WORK/avatar.png"
{ printf '\x89PNG\r\n\x1a\n'; head -c $((AVATAR_KB * 1024 - 8)) /dev/urandom; } >"$IMAGE"
status="$(curl -sS -o "$WORK/profile.json" -w '%{http_code}' -X PUT --data-binary "@$IMAGE" \
    -H "authorization: Bearer $TOKEN" -H 'content-type: image/png' "$BASE/api/me/avatar")"
[ "$status" = 200 ] || die "avatar upload answered $status: $(cat "$WORK/profile.json")"
AVATAR_PATH="$(sed -n 's/.*"avatar_url":"\([^"]*\)".*/\1/p' "$WORK/profile.json")"
[ -n "$AVATAR_PATH" ] || die "no avatar_url in the upload answer"
curl -sS -o "$WORK/served.png" "$BASE$AVATAR_PATH"
cmp -s "$IMAGE" "$WORK/served.png" || die "the served avatar differs from the uploaded one"
status="$(curl -sS -o /dev/null -w '%{http_code}' "$BASE/api/health")"
[ "$status" = 200 ] || die "GET /api/health answered $status"
say "zd-revev on $ZD_ADDR; avatar of $((AVATAR_KB * 1024)) bytes at $AVATAR_PATH"

say "warm-up: wrk -t$THREADS -c$CONNECTIONS -d$WARMUP against each path"
run_wrk avatar "$BASE$AVATAR_PATH" "$WARMUP" >/dev/null
run_wrk health "$BASE/api/health" "$WARMUP" >/dev/null

avatar_runs=()
health_runs=()
for ((r = 1; r <= ROUNDS; r++)); do
    say "round $r/$ROUNDS: wrk -t$THREADS -c$CONNECTIONS -d$DURATION"
    avatar_runs+=("$(run_wrk avatar "$BASE$AVATAR_PATH" "$DURATION")")
    health_runs+=("$(run_wrk health "$BASE/api/health" "$DURATION")")
    say "  avatar ${avatar_runs[-1]} req/s, /api/health ${health_runs[-1]} req/s"
done

AVATAR_RPS="$(printf '%s\n' "${avatar_runs[@]}" | median)"
HEALTH_RPS="$(printf '%s\n' "${health_runs[@]}" | median)"
RATIO_PCT="$(awk -v a="$AVATAR_RPS" -v b="$HEALTH_RPS" 'BEGIN {printf "%.1f", 100 * a / b}')"
ratio_ok="$(at_least "$RATIO_PCT" "$TARGET_RATIO_PCT")"

cat <<EOF2

zd-revev HTTP benchmark, GET /api/users/{u}/avatar against GET /api/health on the same server
  date          $(date -u '+%Y-%m-%d %H:%M UTC')
  machine       $(machine)
  wrk           -t$THREADS -c$CONNECTIONS -d$DURATION, $ROUNDS round(s) alternated, median counts
  avatar        $AVATAR_RPS req/s, $((AVATAR_KB * 1024)) bytes each   (runs: ${avatar_runs[*]}; last run $(latency avatar))
  /api/health   $HEALTH_RPS req/s   (runs: ${health_runs[*]}; last run $(latency health))
  ratio         $RATIO_PCT % of /api/health   (target >= $TARGET_RATIO_PCT %: $ratio_ok)
EOF2
