#!/usr/bin/env bash
# Times the VS Code extension in code-server and headless Chromium on ledgers of 10,000 and
# 200,000 lines (or LINES…): the first update, a save with update on save after one amount
# changed, and its undo, beside mivo alone. bench/vscode.sh MIVO TOOLS [LINES…], with TOOLS
# the folder tests/editors/code_server_setup.sh fills.
set -euo pipefail
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1") tools=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
echo "   lines editor    first update     save     undo   mivo alone   longest freeze: update   save   undo"
MIVO_BENCH_LINES="${*:-10000 200000}" bash "$here/../tests/editors/vscode_test.sh" "$program" "$tools" |
  grep -E '^ +[0-9]+ vscode'
