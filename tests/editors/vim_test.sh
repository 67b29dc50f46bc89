#!/usr/bin/env bash
# Runs the Vim plugin's tests in a headless Vim or Neovim: vim_test.sh EDITOR MIVO. Exits 77
# (skipped) when the editor is not installed, unless MIVO_REQUIRE_EDITORS is set (CI).
set -euo pipefail
editor=$1 program=$2
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v "$editor" >/dev/null; then
  echo "$editor is not installed"
  [ -n "${MIVO_REQUIRE_EDITORS:-}" ] && exit 1
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export MIVO_SCRATCH=$scratch MIVO_PROGRAM_UNDER_TEST=$program MIVO_RESULTS=$scratch/results
export MIVO_PLUGIN=${MIVO_PLUGIN:-$here/../../editors/vim} HOME=$scratch XDG_CONFIG_HOME=$scratch XDG_DATA_HOME=$scratch
case $editor in
  nvim*) "$editor" --headless -u NONE -i NONE -n -S "$here/vim_test.vim" </dev/null >"$scratch/log" 2>&1 ;;
  *) "$editor" -Nu NONE -i NONE -n -es -S "$here/vim_test.vim" </dev/null >"$scratch/log" 2>&1 || true ;;
esac
if [ "$(tail -n 1 "$scratch/results" 2>/dev/null)" != done ]; then
  cat "$scratch/log"
  echo "$editor did not finish the tests"
  exit 1
fi
# The results are bytes (a failed comparison of Latin-1 text quotes them): read as text they
# would make grep call the file binary and print nothing. The planted failure shows that a
# failure is seen; any other fails the run.
failures=$(LC_ALL=C grep -av -e '^done$' -e '^Test_planted_failure: ' "$scratch/results" || true)
if ! LC_ALL=C grep -aq '^Test_planted_failure: .*planted caf' "$scratch/results"; then
  echo "$editor: the planted failure was not seen, so a failure could pass unseen"
  exit 1
fi
if [ -n "$failures" ]; then
  echo "$failures"
  exit 1
fi
echo "$editor: every test of the plugin passed"
