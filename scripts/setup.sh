#!/usr/bin/env bash
# Installs the missing Debian packages that building needs; with --tests also those that only the
# tests need (GoogleTest, the SMTP test server, Chromium, Node.js and npm for the OpenAPI validator).
set -euo pipefail
BUILD_PACKAGES=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libsqlite3-dev libicu-dev libtomlplusplus-dev libspdlog-dev
  libargon2-dev libssl-dev libcurl4-openssl-dev libarchive-dev zlib1g-dev
)
TEST_PACKAGES=(
  libgtest-dev sqlite3 openssl python3-aiosmtpd python3-websocket chromium
)
tests=0
case "${1:-}" in
  "") packages=("${BUILD_PACKAGES[@]}") ;;
  --tests) packages=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"); tests=1 ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
# Node and npm run the OpenAPI validator of the tests (scripts/openapi-validator.sh installs it); a node of
# another origin that brings its own npm is used as it is.
if ((tests)) && { ! command -v node >/dev/null || ! command -v npm >/dev/null; }; then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends nodejs npm
fi
