#!/usr/bin/env bash
# Compiles the VS Code extension's decisions (editors/vscode/src/decide.ts, which does not
# import the editor) and tries them with Node's own test runner: vscode_decide_test.sh. Exits
# 77 (skipped) when Node or npm is missing, unless MIVO_REQUIRE_EDITORS is set (CI).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
extension=$here/../../editors/vscode
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "node or npm is not installed"
  [ -n "${MIVO_REQUIRE_EDITORS:-}" ] && exit 1
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$extension/package.json" "$extension/package-lock.json" "$extension/tsconfig.json" "$scratch/"
cp -r "$extension/src" "$scratch/"
(cd "$scratch" && npm ci --no-audit --no-fund --ignore-scripts >/dev/null && npx tsc -p ./)
MIVO_DECIDE=$scratch/out/decide.js node --test "$here/vscode_decide_test.js"
