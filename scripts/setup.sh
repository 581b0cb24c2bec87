#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; only missing ones.
set -euo pipefail
PACKAGES=(
  g++ cmake ninja-build pkg-config git
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libsqlite3-dev libicu-dev libtomlplusplus-dev libspdlog-dev
  libargon2-dev libssl-dev libcurl4-openssl-dev libarchive-dev zlib1g-dev libgtest-dev
  sqlite3
  python3-aiosmtpd openssl
  chromium python3-websocket
)
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  echo "installing: ${missing[*]}" >&2
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
# Node and npm run the OpenAPI validator of the tests (scripts/openapi-validator.sh installs it).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends nodejs npm
fi
