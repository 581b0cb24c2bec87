# Shared by the benchmark scripts (sourced, not run): package installation, the release build,
# a temporary work directory with clean-up on exit, starting zd-revev on loopback, wrk runs and
# the small arithmetic of the reports.
#
# Settings (environment), in addition to each script's own:
#   BENCH_BUILD_DIR    release build directory              (default build-bench)
#   BENCH_BUILD_JOBS   parallel build jobs                  (default: number of cores)
#   BENCH_SKIP_BUILD   1: use the executable already in the build directory
# shellcheck shell=bash

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BENCH_BUILD_DIR:-$ROOT/build-bench}"
BUILD_JOBS="${BENCH_BUILD_JOBS:-$(nproc)}"
# Largest value the per-minute limits accept: the limiter must never answer 429 here.
RATE_MAX=4294967295
SERVER_PID=""

say() { printf '[bench] %s\n' "$*" >&2; }
die() { say "error: $*"; exit 1; }

# --- packages ------------------------------------------------------------------------------------

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs, in one apt-get run, the Debian package of each named command that is missing (the
# package names match the command names). /usr/sbin counts too: a user's PATH may lack it.
install_missing() {  # command...
    local c need_pkgs=()
    for c in "$@"; do
        command -v "$c" >/dev/null 2>&1 || [ -x "/usr/sbin/$c" ] || need_pkgs+=("$c")
    done
    [ "${#need_pkgs[@]}" -gt 0 ] || return 0
    say "installing ${need_pkgs[*]}"
    as_root apt-get update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need_pkgs[@]}"
}

# --- work directory and clean-up -----------------------------------------------------------------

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

# Variables holding the pids to stop on exit, in order, each with its SIGTERM grace in seconds.
STOP_VARS=()
STOP_WAITS=()
stop_on_exit() {  # variable-name seconds
    STOP_VARS+=("$1")
    STOP_WAITS+=("$2")
}

cleanup() {
    local rc=$? i
    trap - EXIT INT TERM
    for ((i = 0; i < ${#STOP_VARS[@]}; i++)); do
        stop_pid "${!STOP_VARS[i]:-}" "${STOP_WAITS[i]}"
    done
    rm -rf "$WORK"
    exit "$rc"
}

# Creates $WORK under TMPDIR and removes it, after stopping the registered processes, on exit.
make_work_dir() {  # name prefix
    WORK="$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")"
    trap cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

# --- build ---------------------------------------------------------------------------------------

# Builds zd-revev in release mode into $BUILD_DIR (unless BENCH_SKIP_BUILD=1) and sets $EXE;
# refuses a build directory that is not a release build.
build_release() {
    EXE="$BUILD_DIR/zd-revev"
    if [ "${BENCH_SKIP_BUILD:-0}" != 1 ]; then
        say "building release into $BUILD_DIR"
        cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$WORK/configure.log" 2>&1 ||
            { cat "$WORK/configure.log" >&2; die "configuring the release build failed"; }
        cmake --build "$BUILD_DIR" -j"$BUILD_JOBS" --target zd-revev
    fi
    [ -x "$EXE" ] || die "no executable at $EXE"
    local build_type
    build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null || true)"
    [ "$build_type" = Release ] || die "$BUILD_DIR is a '$build_type' build, not Release"
}

# Sets $EXE to $BENCH_EXE when given, else to the release build (build_release).
exe_or_build() {
    if [ -n "${BENCH_EXE:-}" ]; then
        EXE="$BENCH_EXE"
        [ -x "$EXE" ] || die "no executable at $EXE"
    else
        build_release
    fi
}

# Sets the array exes to the executables named in $BENCH_EXE (space-separated, run in turns), else to
# the release build (build_release) with its commit said.
exes_or_build() {
    local e
    exes=()
    if [ -n "${BENCH_EXE:-}" ]; then
        for e in $BENCH_EXE; do
            [ -x "$e" ] || die "no executable at $e"
            exes+=("$(cd "$(dirname "$e")" && pwd)/$(basename "$e")")
        done
    else
        build_release
        exes=("$EXE")
        say "commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?')"
    fi
}

# One round: bench/CLIENT [ARG...] EXE DIR for each executable of exes in turn, each in a directory
# of its own, $WORK/run-N (N counts the runs of the whole script), where the server's standard
# error goes to server.err. Shows that log's warnings and errors, and keeps it in
# $BENCH_SERVER_LOGS as NAME-N.log when set.
runs_made=0
run_round() {  # NAME CLIENT [ARG...]
    local name="$1" client="$2" e dir
    shift 2
    for e in "${exes[@]}"; do
        runs_made=$((runs_made + 1))
        dir="$WORK/run-$runs_made"
        mkdir -p "$dir"
        echo "run $runs_made: $e"
        python3 "$ROOT/bench/$client" "$@" "$e" "$dir" || echo "  the client failed (status $?)"
        grep -i -e warn -e error "$dir/server.err" 2>/dev/null | grep -v 'open to other local accounts' |
            head -n 5 | sed 's/^/  server: /' || true
        [ -z "${BENCH_SERVER_LOGS:-}" ] || cp "$dir/server.err" "$BENCH_SERVER_LOGS/$name-$runs_made.log" 2>/dev/null || true
        rm -rf "$dir"
    done
}

# Runs bench/CLIENT for each case, BENCH_RUNS times (default 1), each time a round (run_round) with
# the case as the client's first argument.
run_cases_in_turns() {  # CLIENT case...
    local client="$1" c r
    shift
    for c in "$@"; do
        for ((r = 0; r < ${BENCH_RUNS:-1}; r++)); do run_round "$c" "$client" "$c"; done
    done
}

# Runs BENCH_RUNS (default 1) rounds (run_round) of bench/CLIENT, its server logs kept as NAME-N.log.
run_in_turns() {  # CLIENT NAME
    local r
    for ((r = 0; r < ${BENCH_RUNS:-1}; r++)); do run_round "$2" "$1"; done
}

# Mounts a tmpfs of the given MiB at the directory (made if missing); needs root. The caller's exit
# trap unmounts it with unmount_tmpfs before lib.sh's cleanup removes the work directory.
mount_tmpfs() {  # directory MiB
    [ "$(id -u)" -eq 0 ] || die "mounting a file system needs root"
    mkdir -p "$1"
    mount -t tmpfs -o "size=${2}m,mode=0700" tmpfs "$1" || die "cannot mount a tmpfs at $1"
}
unmount_tmpfs() {  # directory
    umount "$1" 2>/dev/null || umount -l "$1" || true
}

# --- zd-revev ------------------------------------------------------------------------------------

# Starts zd-revev on 127.0.0.1, port chosen by the system, data in $WORK/data, rate limits out of
# the way, plus the given settings; sets SERVER_PID and ZD_ADDR (host:port) once it listens.
# shellcheck disable=SC2120  # the settings are optional
start_server() {  # [NAME=value...]
    mkdir -p "$WORK/data"
    say "starting zd-revev (data directory $WORK/data)"
    env -u ZD_REVEV_CONFIG \
        ZD_REVEV_DATA_DIR="$WORK/data" \
        ZD_REVEV_BIND=127.0.0.1:0 \
        ZD_REVEV_PUBLIC_URL=http://127.0.0.1 \
        ZD_REVEV_RATE_API_PER_MIN="$RATE_MAX" \
        ZD_REVEV_RATE_AUTH_PER_MIN="$RATE_MAX" \
        "$@" \
        "$EXE" serve >"$WORK/server.out" 2>"$WORK/server.err" &
    SERVER_PID=$!

    # The server prints the bound address once it accepts connections.
    ZD_ADDR=""
    local i
    for ((i = 0; i < 200; i++)); do
        # The file may not exist yet: the shell of the background job creates it.
        ZD_ADDR="$(sed -n 's#^zd-cloud listening on http://##p' "$WORK/server.out" 2>/dev/null | head -n1 || true)"
        [ -n "$ZD_ADDR" ] && break
        kill -0 "$SERVER_PID" 2>/dev/null || { cat "$WORK/server.err" >&2; die "zd-revev exited during start-up"; }
        sleep 0.05
    done
    [ -n "$ZD_ADDR" ] || { cat "$WORK/server.err" >&2; die "zd-revev did not announce its address within 10 s"; }
}

# --- load and figures ----------------------------------------------------------------------------

# One wrk run with THREADS and CONNECTIONS; prints its requests per second. A run with socket
# errors or non-2xx answers does not measure what it claims to, so it fails the benchmark. The
# output is kept as $WORK/last-NAME.txt for `latency`.
run_wrk() {  # name url duration [header]
    local out="$WORK/wrk-$1-$RANDOM.txt" args=()
    [ $# -ge 4 ] && args=(-H "$4")
    wrk -t"$THREADS" -c"$CONNECTIONS" -d"$3" --latency "${args[@]}" "$2" >"$out" 2>&1 ||
        { cat "$out" >&2; die "wrk failed against $1"; }
    if grep -q -e 'Non-2xx' -e 'Socket errors' "$out"; then
        cat "$out" >&2
        die "wrk saw errors against $1"
    fi
    cp "$out" "$WORK/last-$1.txt"
    awk '/^Requests\/sec:/ {print $2}' "$out"
}

# p50 and p99 latency of the last wrk run against NAME.
latency() { awk '$1 == "50%" {p50 = $2} $1 == "99%" {p99 = $2} END {print "p50 " p50 ", p99 " p99}' "$WORK/last-$1.txt"; }

# Median of the numbers on standard input; an even count averages the middle two to DIGITS places.
# shellcheck disable=SC2120  # the digits are optional
median() {  # [digits, default 2]
    sort -g | awk -v d="${1:-2}" '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else printf "%." d "f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

# "met" when VALUE >= TARGET, else "MISSED".
at_least() { awk -v r="$1" -v t="$2" 'BEGIN {print (r >= t) ? "met" : "MISSED"}'; }

# Core count and CPU model, for the report.
machine() { printf '%s cores, %s\n' "$(nproc)" "$(sed -n 's/^model name[[:space:]]*:[[:space:]]*//p' /proc/cpuinfo | head -n1)"; }
