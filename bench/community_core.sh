#!/usr/bin/env bash
# In-process throughput of the community payload checks and the canonical JSON writer (see
# bench/README.md). Builds the release library into the benchmark build directory.
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
if [ "${BENCH_SKIP_BUILD:-0}" != 1 ]; then
    say "building the release library in $BUILD_DIR"
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$BUILD_DIR" -j"$BUILD_JOBS" --target zdcore >/dev/null
fi
OUT="$(mktemp -d)"
trap 'rm -rf "$OUT"' EXIT
c++ -O2 -std=c++20 -I"$ROOT/src" -o "$OUT/community_core" "$ROOT/bench/community_core.cpp" \
    "$BUILD_DIR/libzdcore.a" $(pkg-config --libs icu-uc icu-i18n) -lspdlog -lfmt -lssl -lcrypto -pthread
"$OUT/community_core"
