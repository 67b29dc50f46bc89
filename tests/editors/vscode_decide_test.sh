#!/usr/bin/env bash
# Compiles the VS Code extension's decisions (editors/vscode/src/decide.ts, which does not
# import the editor) and tries them with Node's own test runner: vscode_decide_test.sh. The
# compiler comes from the extension's locked npm packages, installed beforehand (nothing is
# fetched while the tests run) by vscode_decide_test.sh --setup into TOOLS, by default
# ${XDG_CACHE_HOME:-~/.cache}/mivo-vscode-tools. Exits 77 (skipped) when Node or the compiler
# is missing, unless MIVO_REQUIRE_EDITORS is set (CI).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
extension=$here/../../editors/vscode
tools=${MIVO_VSCODE_TOOLS:-${XDG_CACHE_HOME:-$HOME/.cache}/mivo-vscode-tools}
skip() {
  echo "$1"
  [ -n "${MIVO_REQUIRE_EDITORS:-}" ] && exit 1
  exit 77
}
command -v node >/dev/null && command -v npm >/dev/null || skip "node or npm is not installed"
if [ "${1:-}" = --setup ]; then
  mkdir -p "$tools"
  cp "$extension/package.json" "$extension/package-lock.json" "$tools/"
  # npm's cache in the folder, as a home npm may not write to.
  (cd "$tools" && npm ci --no-audit --no-fund --ignore-scripts --cache "$tools/npm-cache" >/dev/null)
  echo "the extension's compiler is in $tools"
  exit 0
fi
cmp -s "$extension/package-lock.json" "$tools/package-lock.json" && [ -x "$tools/node_modules/.bin/tsc" ] ||
  skip "the extension's compiler is not installed in $tools: run $0 --setup"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp -r "$extension/src" "$extension/tsconfig.json" "$scratch/"
ln -s "$tools/node_modules" "$scratch/node_modules"
(cd "$scratch" && node_modules/.bin/tsc -p ./)
MIVO_DECIDE=$scratch/out/decide.js node --test "$here/vscode_decide_test.js"
