#!/usr/bin/env bash
# HTTP benchmark: wrk against zd-revev's GET /api/health and, in the same run, against nginx
# serving the same body bytes with the same content-type as a static file. Both listen on
# loopback only; every process started here is stopped on exit.
#
# Settings (environment):
#   BENCH_THREADS      wrk threads                          (default 4)
#   BENCH_CONNECTIONS  wrk connections                      (default 64)
#   BENCH_DURATION     wrk duration of one measured run     (default 10s)
#   BENCH_ROUNDS       measured runs per server, alternated (default 3; the median counts)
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
# Largest value the per-minute API limit accepts: the limiter must never answer 429 here.
RATE_MAX=4294967295
# Targets from the issue.
TARGET_RATIO_PCT=70
TARGET_RSS_BYTES=30000000

say() { printf '[bench] %s\n' "$*" >&2; }
die() { say "error: $*"; exit 1; }

for n in "$THREADS" "$CONNECTIONS" "$ROUNDS"; do
    case "$n" in '' | *[!0-9]*) die "BENCH_THREADS, BENCH_CONNECTIONS and BENCH_ROUNDS must be whole numbers" ;; esac
done
[ "$THREADS" -ge 1 ] || die "BENCH_THREADS must be at least 1"
[ "$ROUNDS" -ge 1 ] || die "BENCH_ROUNDS must be at least 1"
[ "$CONNECTIONS" -ge "$THREADS" ] || die "wrk needs at least one connection per thread"

# --- packages ------------------------------------------------------------------------------------

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

need_pkgs=()
command -v wrk >/dev/null 2>&1 || need_pkgs+=(wrk)
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || need_pkgs+=(nginx)
command -v curl >/dev/null 2>&1 || need_pkgs+=(curl)
if [ "${#need_pkgs[@]}" -gt 0 ]; then
    say "installing ${need_pkgs[*]}"
    as_root apt-get update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need_pkgs[@]}"
fi
NGINX="$(command -v nginx 2>/dev/null || echo /usr/sbin/nginx)"

# --- clean-up ------------------------------------------------------------------------------------

WORK="$(mktemp -d "${TMPDIR:-/tmp}/zd-bench.XXXXXX")"
SERVER_PID=""
NGINX_PID=""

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
    # nginx's master takes its workers down with it on SIGTERM.
    stop_pid "$NGINX_PID" 5
    rm -rf "$WORK"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- build ---------------------------------------------------------------------------------------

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

# --- zd-revev ------------------------------------------------------------------------------------

mkdir -p "$WORK/data"
say "starting zd-revev (data directory $WORK/data)"
env -u ZD_REVEV_CONFIG \
    ZD_REVEV_DATA_DIR="$WORK/data" \
    ZD_REVEV_BIND=127.0.0.1:0 \
    ZD_REVEV_PUBLIC_URL=http://127.0.0.1 \
    ZD_REVEV_RATE_API_PER_MIN="$RATE_MAX" \
    ZD_REVEV_RATE_AUTH_PER_MIN="$RATE_MAX" \
    "$EXE" serve >"$WORK/server.out" 2>"$WORK/server.err" &
SERVER_PID=$!

# The server prints the bound address once it accepts connections.
ZD_ADDR=""
for ((i = 0; i < 200; i++)); do
    ZD_ADDR="$(sed -n 's#^zd-cloud listening on http://##p' "$WORK/server.out" | head -n1)"
    [ -n "$ZD_ADDR" ] && break
    kill -0 "$SERVER_PID" 2>/dev/null || { cat "$WORK/server.err" >&2; die "zd-revev exited during start-up"; }
    sleep 0.05
done
[ -n "$ZD_ADDR" ] || { cat "$WORK/server.err" >&2; die "zd-revev did not announce its address within 10 s"; }
ZD_URL="http://$ZD_ADDR/api/health"

# Reference answer: exact body bytes and content-type.
status="$(curl -sS -o "$WORK/health.body" -D "$WORK/health.head" -w '%{http_code}' "$ZD_URL")"
[ "$status" = 200 ] || die "GET /api/health answered $status: $(cat "$WORK/health.body")"
CONTENT_TYPE="$(tr -d '\r' <"$WORK/health.head" | sed -n 's/^[Cc]ontent-[Tt]ype:[[:space:]]*//p' | head -n1)"
[ -n "$CONTENT_TYPE" ] || die "/api/health answered without a content-type"
say "zd-revev on $ZD_ADDR answers $(wc -c <"$WORK/health.body") bytes of $CONTENT_TYPE"

# Idle memory: after start-up and one request, before any load.
sleep 1
IDLE_RSS_KB="$(awk '/^VmRSS:/ {print $2}' "/proc/$SERVER_PID/status")"

# --- nginx ---------------------------------------------------------------------------------------

NGX="$WORK/nginx"
mkdir -p "$NGX/www/api" "$NGX/tmp" "$NGX/logs"
cp "$WORK/health.body" "$NGX/www/api/health"
# Worker processes drop to an unprivileged user when nginx starts as root; let them read the file.
chmod 755 "$WORK" "$NGX" "$NGX/www" "$NGX/www/api"
chmod 644 "$NGX/www/api/health"
case "$CONTENT_TYPE" in
    *[\;\"\\\{\}\$]*) die "content-type '$CONTENT_TYPE' cannot be copied into the nginx configuration safely" ;;
esac

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

start_nginx() {  # port
    cat >"$NGX/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes $(nproc);
pid $NGX/nginx.pid;
error_log $NGX/logs/error.log warn;
events {
    worker_connections 4096;
}
http {
    access_log off;
    client_body_temp_path $NGX/tmp/body;
    proxy_temp_path $NGX/tmp/proxy;
    fastcgi_temp_path $NGX/tmp/fastcgi;
    uwsgi_temp_path $NGX/tmp/uwsgi;
    scgi_temp_path $NGX/tmp/scgi;
    keepalive_requests 1000000;
    types { }
    server {
        listen 127.0.0.1:$1;
        root $NGX/www;
        location = /api/health {
            default_type "$CONTENT_TYPE";
        }
    }
}
EOF
    "$NGINX" -p "$NGX" -c "$NGX/nginx.conf" -e "$NGX/logs/error.log" >"$NGX/logs/stdout" 2>&1 &
    NGINX_PID=$!
    local i
    for ((i = 0; i < 100; i++)); do
        kill -0 "$NGINX_PID" 2>/dev/null || { wait "$NGINX_PID" 2>/dev/null || true; NGINX_PID=""; return 1; }
        port_free "$1" || return 0
        sleep 0.05
    done
    return 1
}

NGINX_PORT=""
for ((attempt = 0; attempt < 20; attempt++)); do
    port=$((20000 + RANDOM % 20000))
    port_free "$port" || continue
    if start_nginx "$port"; then
        NGINX_PORT="$port"
        break
    fi
    stop_pid "$NGINX_PID" 5
    NGINX_PID=""
done
[ -n "$NGINX_PORT" ] || { cat "$NGX/logs/error.log" "$NGX/logs/stdout" >&2 2>/dev/null || true; die "nginx did not start"; }
NGINX_URL="http://127.0.0.1:$NGINX_PORT/api/health"

curl -sS -o "$WORK/nginx.body" -D "$WORK/nginx.head" "$NGINX_URL"
cmp -s "$WORK/health.body" "$WORK/nginx.body" || die "nginx does not serve the same body bytes"
ngx_ct="$(tr -d '\r' <"$WORK/nginx.head" | sed -n 's/^[Cc]ontent-[Tt]ype:[[:space:]]*//p' | head -n1)"
[ "$ngx_ct" = "$CONTENT_TYPE" ] || die "nginx answers content-type '$ngx_ct', zd-revev '$CONTENT_TYPE'"
say "nginx on 127.0.0.1:$NGINX_PORT serves the same body and content-type"

# --- load ----------------------------------------------------------------------------------------

# One wrk run; prints its requests per second. A run with socket errors or non-2xx answers does
# not measure what it claims to, so it fails the benchmark.
run_wrk() {  # name url duration
    local out="$WORK/wrk-$1-$RANDOM.txt"
    wrk -t"$THREADS" -c"$CONNECTIONS" -d"$3" --latency "$2" >"$out" 2>&1 || { cat "$out" >&2; die "wrk failed against $1"; }
    if grep -q -e 'Non-2xx' -e 'Socket errors' "$out"; then
        cat "$out" >&2
        die "wrk saw errors against $1"
    fi
    cp "$out" "$WORK/last-$1.txt"
    awk '/^Requests\/sec:/ {print $2}' "$out"
}

median() { sort -g | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

say "warm-up: wrk -t$THREADS -c$CONNECTIONS -d$WARMUP against each"
run_wrk zd-revev "$ZD_URL" "$WARMUP" >/dev/null
run_wrk nginx "$NGINX_URL" "$WARMUP" >/dev/null

zd_runs=()
ngx_runs=()
for ((r = 1; r <= ROUNDS; r++)); do
    say "round $r/$ROUNDS: wrk -t$THREADS -c$CONNECTIONS -d$DURATION"
    zd_runs+=("$(run_wrk zd-revev "$ZD_URL" "$DURATION")")
    ngx_runs+=("$(run_wrk nginx "$NGINX_URL" "$DURATION")")
    say "  zd-revev ${zd_runs[-1]} req/s, nginx ${ngx_runs[-1]} req/s"
done

ZD_RPS="$(printf '%s\n' "${zd_runs[@]}" | median)"
NGX_RPS="$(printf '%s\n' "${ngx_runs[@]}" | median)"
RATIO_PCT="$(awk -v a="$ZD_RPS" -v b="$NGX_RPS" 'BEGIN {printf "%.1f", 100 * a / b}')"
LOADED_RSS_KB="$(awk '/^VmRSS:/ {print $2}' "/proc/$SERVER_PID/status")"
PEAK_RSS_KB="$(awk '/^VmHWM:/ {print $2}' "/proc/$SERVER_PID/status")"

latency() { awk '$1 == "50%" {p50 = $2} $1 == "99%" {p99 = $2} END {print "p50 " p50 ", p99 " p99}' "$WORK/last-$1.txt"; }

ratio_ok="$(awk -v r="$RATIO_PCT" -v t="$TARGET_RATIO_PCT" 'BEGIN {print (r >= t) ? "met" : "MISSED"}')"
rss_ok="$([ $((IDLE_RSS_KB * 1024)) -lt "$TARGET_RSS_BYTES" ] && echo met || echo MISSED)"

cat <<EOF

zd-revev HTTP benchmark, GET /api/health against an nginx static file of the same body
  date          $(date -u '+%Y-%m-%d %H:%M UTC')
  machine       $(nproc) cores, $(sed -n 's/^model name[[:space:]]*:[[:space:]]*//p' /proc/cpuinfo | head -n1)
  wrk           -t$THREADS -c$CONNECTIONS -d$DURATION, $ROUNDS round(s) alternated, median counts
  body          $(wc -c <"$WORK/health.body") bytes, $CONTENT_TYPE
  zd-revev      $ZD_RPS req/s   (runs: ${zd_runs[*]}; last run $(latency zd-revev))
  nginx         $NGX_RPS req/s   (runs: ${ngx_runs[*]}; last run $(latency nginx))
  ratio         $RATIO_PCT % of nginx   (target >= $TARGET_RATIO_PCT %: $ratio_ok)
  idle RSS      $(awk -v k="$IDLE_RSS_KB" 'BEGIN {printf "%.1f", k * 1024 / 1e6}') MB ($IDLE_RSS_KB KiB)   (target < 30 MB: $rss_ok)
  after load    RSS $LOADED_RSS_KB KiB, peak $PEAK_RSS_KB KiB
EOF
