#!/usr/bin/env bash
# HTTP benchmark: wrk against zd-revev's authenticated GET /api/me and, in the same run and
# against the same server, GET /api/health. The ratio shows what the bearer-token lookup and
# the user read cost compared with the health probe. Loopback only; every process started here
# is stopped on exit.
#
# Settings (environment):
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

THREADS="${BENCH_THREADS:-4}"
CONNECTIONS="${BENCH_CONNECTIONS:-64}"
DURATION="${BENCH_DURATION:-10s}"
ROUNDS="${BENCH_ROUNDS:-3}"
WARMUP="${BENCH_WARMUP:-2s}"
# /api/me must reach at least this share of /api/health's requests per second.
TARGET_RATIO_PCT=50

case "$THREADS$CONNECTIONS$ROUNDS" in *[!0-9]*) die "BENCH_THREADS, BENCH_CONNECTIONS and BENCH_ROUNDS must be numbers" ;; esac
[ "$ROUNDS" -ge 1 ] || die "BENCH_ROUNDS must be at least 1"
[ "$CONNECTIONS" -ge "$THREADS" ] || die "wrk needs at least one connection per thread"

install_missing wrk curl
make_work_dir zd-bench-me
stop_on_exit SERVER_PID 10

build_release

start_server ZD_REVEV_ALLOW_REGISTRATION=true
BASE="http://$ZD_ADDR"

# One account; its access token lives access_token_ttl_s (900 s by default), far longer than the run.
status="$(curl -sS -o "$WORK/register.json" -w '%{http_code}' -H 'content-type: application/json' \
    --data '{"username":"bench","password":"bench password 1"}' "$BASE/api/auth/register")"
[ "$status" = 201 ] || die "registration answered $status: $(cat "$WORK/register.json")"
TOKEN="$(sed -n 's/^{"access_token":"\([A-Za-z0-9_-]*\)".*/\1/p' "$WORK/register.json")"
[ -n "$TOKEN" ] || die "no access token in the registration answer"
status="$(curl -sS -o "$WORK/me.json" -w '%{http_code}' -H "authorization: Bearer $TOKEN" "$BASE/api/me")"
[ "$status" = 200 ] || die "GET /api/me answered $status: $(cat "$WORK/me.json")"
status="$(curl -sS -o /dev/null -w '%{http_code}' "$BASE/api/health")"
[ "$status" = 200 ] || die "GET /api/health answered $status"
say "zd-revev on $ZD_ADDR; /api/me answers $(wc -c <"$WORK/me.json") bytes for the bench account"

AUTH="authorization: Bearer $TOKEN"
say "warm-up: wrk -t$THREADS -c$CONNECTIONS -d$WARMUP against each path"
run_wrk me "$BASE/api/me" "$WARMUP" "$AUTH" >/dev/null
run_wrk health "$BASE/api/health" "$WARMUP" >/dev/null

me_runs=()
health_runs=()
for ((r = 1; r <= ROUNDS; r++)); do
    say "round $r/$ROUNDS: wrk -t$THREADS -c$CONNECTIONS -d$DURATION"
    me_runs+=("$(run_wrk me "$BASE/api/me" "$DURATION" "$AUTH")")
    health_runs+=("$(run_wrk health "$BASE/api/health" "$DURATION")")
    say "  /api/me ${me_runs[-1]} req/s, /api/health ${health_runs[-1]} req/s"
done

ME_RPS="$(printf '%s\n' "${me_runs[@]}" | median)"
HEALTH_RPS="$(printf '%s\n' "${health_runs[@]}" | median)"
RATIO_PCT="$(awk -v a="$ME_RPS" -v b="$HEALTH_RPS" 'BEGIN {printf "%.1f", 100 * a / b}')"
ratio_ok="$(at_least "$RATIO_PCT" "$TARGET_RATIO_PCT")"

cat <<EOF2

zd-revev HTTP benchmark, authenticated GET /api/me against GET /api/health on the same server
  date          $(date -u '+%Y-%m-%d %H:%M UTC')
  machine       $(machine)
  wrk           -t$THREADS -c$CONNECTIONS -d$DURATION, $ROUNDS round(s) alternated, median counts
  /api/me       $ME_RPS req/s   (runs: ${me_runs[*]}; last run $(latency me))
  /api/health   $HEALTH_RPS req/s   (runs: ${health_runs[*]}; last run $(latency health))
  ratio         $RATIO_PCT % of /api/health   (target >= $TARGET_RATIO_PCT %: $ratio_ok)
EOF2
