#!/usr/bin/env bash
# Builds the VS Code extension, editors/vscode, into OUT/mivo-VERSION.vsix, the same bit for bit
# wherever and whenever it is built from one commit: its npm packages as package-lock.json
# pins them (no install scripts run), every entry dated SOURCE_DATE_EPOCH (the last commit's
# time when it is not set). Usage: packaging/vscode.sh OUT
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mkdir -p "$1" && cd "$1" && pwd)
version=$(sed -n 's/^project(mivo VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
extension_version=$(node -p 'require("./editors/vscode/package.json").version')
if [ "$extension_version" != "$version" ]; then
  echo "vscode: the extension is $extension_version and mivo $version" >&2
  exit 1
fi
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The committed files alone, whatever else the folder holds.
git ls-files -z editors/vscode | xargs -0 cp --parents -t "$work"
cp LICENSE "$work/editors/vscode/LICENSE"
(
  cd "$work/editors/vscode"
  npm ci --no-audit --no-fund --ignore-scripts >/dev/null
  npx tsc -p ./
  npx vsce package --no-dependencies --allow-missing-repository -o "$work/made.vsix" >/dev/null
)
python3 packaging/archive.py rezip "$out/mivo-$version.vsix" "$work/made.vsix"
echo "$out/mivo-$version.vsix"
