#!/usr/bin/env bash
# Runs the OpenAPI 3.1 validator on the document that `zd-revev openapi` prints.
# Usage: openapi_validate.sh ZD_REVEV_EXE TOOLS_DIR
# Fails when the validator reports an error, and when it is missing and cannot be installed.
set -euo pipefail
exe="$1"
tools="$2"
here="$(cd "$(dirname "$0")" && pwd)"
validate="$(bash "$here/../scripts/openapi-validator.sh" "$tools")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The validator must reject a broken document, or a pass below proves nothing.
printf '%s' '{"openapi":"3.1.0","info":{"title":"x"},"paths":{"/a":{"get":{"responses":"none"}}}}' >"$work/broken.json"
if node "$validate" "$work/broken.json" >"$work/broken.out" 2>&1; then
  echo "validator accepted a broken document:" >&2
  cat "$work/broken.out" >&2
  exit 1
fi

"$exe" openapi >"$work/openapi.json"
if ! node "$validate" "$work/openapi.json" >"$work/result.json" 2>&1; then
  echo "the API description is not a valid OpenAPI 3.1 document:" >&2
  cat "$work/result.json" >&2
  exit 1
fi
# The tool exits 0 on success; check its verdict too.
grep -q '"valid": true' "$work/result.json" || { cat "$work/result.json" >&2; exit 1; }
echo "valid OpenAPI 3.1 document"
