#!/usr/bin/env bash
# Compiles the VS Code extension's decisions (editors/vscode/src/decide.ts, which does not
# import the editor) and tries them with Node's own test runner: vscode_decide_test.sh
# [FOLDER]. The compiler is installed into FOLDER, kept for the next run (a temporary folder
# when none is given). Exits 77 (skipped) when Node or npm is missing, unless
# MIVO_REQUIRE_EDITORS is set (CI).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
extension=$here/../../editors/vscode
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "node or npm is not installed"
  [ -n "${MIVO_REQUIRE_EDITORS:-}" ] && exit 1
  exit 77
fi
if [ -n "${1:-}" ]; then
  scratch=$1
  mkdir -p "$scratch"
else
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
fi
if ! cmp -s "$extension/package-lock.json" "$scratch/package-lock.json"; then
  cp "$extension/package.json" "$extension/package-lock.json" "$scratch/"
  (cd "$scratch" && npm ci --no-audit --no-fund --ignore-scripts >/dev/null)
fi
cp "$extension/tsconfig.json" "$scratch/"
rm -rf "$scratch/src" "$scratch/out"
cp -r "$extension/src" "$scratch/"
(cd "$scratch" && npx tsc -p ./)
MIVO_DECIDE=$scratch/out/decide.js node --test "$here/vscode_decide_test.js"
