#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
bash scripts/openapi-validator.sh build/tools/openapi-validator >/dev/null
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 300
