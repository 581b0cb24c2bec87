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

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
THREADS="${BENCH_THREADS:-4}"
CONNECTIONS="${BENCH_CONNECTIONS:-64}"
DURATION="${BENCH_DURATION:-10s}"
ROUNDS="${BENCH_ROUNDS:-3}"
WARMUP="${BENCH_WARMUP:-2s}"
BUILD_DIR="${BENCH_BUILD_DIR:-$ROOT/build-bench}"
BUILD_JOBS="${BENCH_BUILD_JOBS:-$(nproc)}"
# Largest value the per-minute limits accept: the limiter must never answer 429 here.
RATE_MAX=4294967295
# /api/me must reach at least this share of /api/health's requests per second.
TARGET_RATIO_PCT=50

say() { printf '[bench] %s\n' "$*" >&2; }
die() { say "error: $*"; exit 1; }

case "$THREADS$CONNECTIONS$ROUNDS" in *[!0-9]*) die "BENCH_THREADS, BENCH_CONNECTIONS and BENCH_ROUNDS must be numbers" ;; esac
[ "$ROUNDS" -ge 1 ] || die "BENCH_ROUNDS must be at least 1"
[ "$CONNECTIONS" -ge "$THREADS" ] || die "wrk needs at least one connection per thread"

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
need_pkgs=()
command -v wrk >/dev/null 2>&1 || need_pkgs+=(wrk)
command -v curl >/dev/null 2>&1 || need_pkgs+=(curl)
if [ "${#need_pkgs[@]}" -gt 0 ]; then
    say "installing ${need_pkgs[*]}"
    as_root apt-get update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need_pkgs[@]}"
fi

WORK="$(mktemp -d "${TMPDIR:-/tmp}/zd-bench-me.XXXXXX")"
SERVER_PID=""

stop_pid() {  # pid, seconds to wait after SIGTERM before SIGKILL
    local pid="$1" wait_s="$2" i
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    for ((i = 0; i < wait_s * 10; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}
cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    stop_pid "$SERVER_PID" 10
    rm -rf "$WORK"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

EXE="$BUILD_DIR/zd-revev"
if [ "${BENCH_SKIP_BUILD:-0}" != 1 ]; then
    say "building release into $BUILD_DIR"
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$WORK/configure.log" 2>&1 ||
        { cat "$WORK/configure.log" >&2; die "configuring the release build failed"; }
    cmake --build "$BUILD_DIR" -j"$BUILD_JOBS" --target zd-revev
fi
[ -x "$EXE" ] || die "no executable at $EXE"
build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null || true)"
[ "$build_type" = Release ] || die "$BUILD_DIR is a '$build_type' build, not Release"

mkdir -p "$WORK/data"
say "starting zd-revev (data directory $WORK/data)"
env -u ZD_REVEV_CONFIG \
    ZD_REVEV_DATA_DIR="$WORK/data" \
    ZD_REVEV_BIND=127.0.0.1:0 \
    ZD_REVEV_PUBLIC_URL=http://127.0.0.1 \
    ZD_REVEV_ALLOW_REGISTRATION=true \
    ZD_REVEV_RATE_API_PER_MIN="$RATE_MAX" \
    ZD_REVEV_RATE_AUTH_PER_MIN="$RATE_MAX" \
    "$EXE" serve >"$WORK/server.out" 2>"$WORK/server.err" &
SERVER_PID=$!

ZD_ADDR=""
for ((i = 0; i < 200; i++)); do
    ZD_ADDR="$(sed -n 's#^zd-cloud listening on http://##p' "$WORK/server.out" | head -n1)"
    [ -n "$ZD_ADDR" ] && break
    kill -0 "$SERVER_PID" 2>/dev/null || { cat "$WORK/server.err" >&2; die "zd-revev exited during start-up"; }
    sleep 0.05
done
[ -n "$ZD_ADDR" ] || { cat "$WORK/server.err" >&2; die "zd-revev did not announce its address within 10 s"; }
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

# One wrk run; prints its requests per second. Socket errors or non-2xx answers fail the run.
run_wrk() {  # name path duration [header]
    local out="$WORK/wrk-$1-$RANDOM.txt" args=()
    [ $# -ge 4 ] && args=(-H "$4")
    wrk -t"$THREADS" -c"$CONNECTIONS" -d"$3" --latency "${args[@]}" "$BASE$2" >"$out" 2>&1 ||
        { cat "$out" >&2; die "wrk failed against $1"; }
    if grep -q -e 'Non-2xx' -e 'Socket errors' "$out"; then
        cat "$out" >&2
        die "wrk saw errors against $1"
    fi
    cp "$out" "$WORK/last-$1.txt"
    awk '/^Requests\/sec:/ {print $2}' "$out"
}
median() { sort -g | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
latency() { awk '$1 == "50%" {p50 = $2} $1 == "99%" {p99 = $2} END {print "p50 " p50 ", p99 " p99}' "$WORK/last-$1.txt"; }

AUTH="authorization: Bearer $TOKEN"
say "warm-up: wrk -t$THREADS -c$CONNECTIONS -d$WARMUP against each path"
run_wrk me /api/me "$WARMUP" "$AUTH" >/dev/null
run_wrk health /api/health "$WARMUP" >/dev/null

me_runs=()
health_runs=()
for ((r = 1; r <= ROUNDS; r++)); do
    say "round $r/$ROUNDS: wrk -t$THREADS -c$CONNECTIONS -d$DURATION"
    me_runs+=("$(run_wrk me /api/me "$DURATION" "$AUTH")")
    health_runs+=("$(run_wrk health /api/health "$DURATION")")
    say "  /api/me ${me_runs[-1]} req/s, /api/health ${health_runs[-1]} req/s"
done

ME_RPS="$(printf '%s\n' "${me_runs[@]}" | median)"
HEALTH_RPS="$(printf '%s\n' "${health_runs[@]}" | median)"
RATIO_PCT="$(awk -v a="$ME_RPS" -v b="$HEALTH_RPS" 'BEGIN {printf "%.1f", 100 * a / b}')"
ratio_ok="$(awk -v r="$RATIO_PCT" -v t="$TARGET_RATIO_PCT" 'BEGIN {print (r >= t) ? "met" : "MISSED"}')"

cat <<EOF2

zd-revev HTTP benchmark, authenticated GET /api/me against GET /api/health on the same server
  date          $(date -u '+%Y-%m-%d %H:%M UTC')
  machine       $(nproc) cores, $(sed -n 's/^model name[[:space:]]*:[[:space:]]*//p' /proc/cpuinfo | head -n1)
  wrk           -t$THREADS -c$CONNECTIONS -d$DURATION, $ROUNDS round(s) alternated, median counts
  /api/me       $ME_RPS req/s   (runs: ${me_runs[*]}; last run $(latency me))
  /api/health   $HEALTH_RPS req/s   (runs: ${health_runs[*]}; last run $(latency health))
  ratio         $RATIO_PCT % of /api/health   (target >= $TARGET_RATIO_PCT %: $ratio_ok)
EOF2
