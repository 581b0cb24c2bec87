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
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

THREADS="${BENCH_THREADS:-4}"
CONNECTIONS="${BENCH_CONNECTIONS:-64}"
DURATION="${BENCH_DURATION:-10s}"
ROUNDS="${BENCH_ROUNDS:-3}"
WARMUP="${BENCH_WARMUP:-2s}"
# Targets from the issue.
TARGET_RATIO_PCT=70
TARGET_RSS_BYTES=30000000

for n in "$THREADS" "$CONNECTIONS" "$ROUNDS"; do
    case "$n" in '' | *[!0-9]*) die "BENCH_THREADS, BENCH_CONNECTIONS and BENCH_ROUNDS must be whole numbers" ;; esac
done
[ "$THREADS" -ge 1 ] || die "BENCH_THREADS must be at least 1"
[ "$ROUNDS" -ge 1 ] || die "BENCH_ROUNDS must be at least 1"
[ "$CONNECTIONS" -ge "$THREADS" ] || die "wrk needs at least one connection per thread"

# --- packages ------------------------------------------------------------------------------------

install_missing wrk nginx curl
NGINX="$(command -v nginx 2>/dev/null || echo /usr/sbin/nginx)"

# --- clean-up ------------------------------------------------------------------------------------

make_work_dir zd-bench
NGINX_PID=""
stop_on_exit SERVER_PID 10
# nginx's master takes its workers down with it on SIGTERM.
stop_on_exit NGINX_PID 5

# --- build ---------------------------------------------------------------------------------------

build_release

# --- zd-revev ------------------------------------------------------------------------------------

start_server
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

ratio_ok="$(at_least "$RATIO_PCT" "$TARGET_RATIO_PCT")"
rss_ok="$([ $((IDLE_RSS_KB * 1024)) -lt "$TARGET_RSS_BYTES" ] && echo met || echo MISSED)"

cat <<EOF

zd-revev HTTP benchmark, GET /api/health against an nginx static file of the same body
  date          $(date -u '+%Y-%m-%d %H:%M UTC')
  machine       $(machine)
  wrk           -t$THREADS -c$CONNECTIONS -d$DURATION, $ROUNDS round(s) alternated, median counts
  body          $(wc -c <"$WORK/health.body") bytes, $CONTENT_TYPE
  zd-revev      $ZD_RPS req/s   (runs: ${zd_runs[*]}; last run $(latency zd-revev))
  nginx         $NGX_RPS req/s   (runs: ${ngx_runs[*]}; last run $(latency nginx))
  ratio         $RATIO_PCT % of nginx   (target >= $TARGET_RATIO_PCT %: $ratio_ok)
  idle RSS      $(awk -v k="$IDLE_RSS_KB" 'BEGIN {printf "%.1f", k * 1024 / 1e6}') MB ($IDLE_RSS_KB KiB)   (target < 30 MB: $rss_ok)
  after load    RSS $LOADED_RSS_KB KiB, peak $PEAK_RSS_KB KiB
EOF
