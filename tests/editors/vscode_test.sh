#!/usr/bin/env bash
# Installs the VS Code extension into code-server and drives it in headless Chromium:
# vscode_test.sh MIVO TOOLS [VSIX], where TOOLS is the folder code_server_setup.sh fills and
# VSIX the extension to try (built from editors/vscode when none is given).
set -euo pipefail
program=$1 tools=$2
here=$(cd "$(dirname "$0")" && pwd)
code_server=$(bash "$here/code_server_setup.sh" "$tools")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
vsix=${3:-$(bash "$here/../../packaging/vscode.sh" "$out")}
NODE_PATH=$tools/node_modules node "$here/vscode_test.js" "$code_server" "$vsix" "$program"
