#!/usr/bin/env bash
# Sets up, builds and runs the server on its defaults (data directory "zd-cloud-data", 127.0.0.1:8787).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
exec ./build/zd-revev serve "$@"
