#!/usr/bin/env bash
# Installs the pinned OpenAPI 3.1 validator into DIR (default: build/tools/openapi-validator),
# once; prints the path of its command line tool.
set -euo pipefail
VALIDATOR="@seriousme/openapi-schema-validator@2.11.0"
dir="${1:-$(cd "$(dirname "$0")/.." && pwd)/build/tools/openapi-validator}"
bin="$dir/node_modules/.bin/validate-api"
stamp="$dir/.installed"
if [ ! -x "$bin" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$VALIDATOR" ]; then
  command -v npm >/dev/null || { echo "npm is missing: run scripts/setup.sh --tests" >&2; exit 1; }
  mkdir -p "$dir"
  # A lock so that parallel test runs do not install over each other.
  exec 9>"$dir/.lock"
  flock 9
  if [ ! -x "$bin" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$VALIDATOR" ]; then
    [ -f "$dir/package.json" ] || echo '{"private":true}' >"$dir/package.json"
    npm install --prefix "$dir" --no-audit --no-fund --save-exact "$VALIDATOR" >&2
    echo "$VALIDATOR" >"$stamp"
  fi
  exec 9>&-
fi
echo "$bin"
