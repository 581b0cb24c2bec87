#!/usr/bin/env bash
# Sets up what building and the tests need, builds with the tests and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
bash scripts/build.sh -DBUILD_TESTING=ON
bash scripts/openapi-validator.sh build/tools/openapi-validator >/dev/null
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 300
