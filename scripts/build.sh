#!/usr/bin/env bash
# Configures and builds the server in release mode into ./build, installing only what building needs.
# Arguments go to CMake (scripts/test.sh passes -DBUILD_TESTING=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@"
cmake --build build -j"$(nproc)"
