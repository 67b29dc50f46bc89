#!/usr/bin/env bash
# mivo-lsp.el with the real eglot and mivo-lsp: byte-compiles it with warnings as errors, runs
# checkdoc on it, and runs its ERT tests in a batch Emacs: emacs_lsp_test.sh MIVO, with the
# mivo-lsp to try beside MIVO. Exits 77 (skipped) when Emacs or eglot is not installed, unless
# MIVO_REQUIRE_EDITORS is set (CI).
set -euo pipefail
program=$1
here=$(cd "$(dirname "$0")" && pwd)
package=${MIVO_EMACS_PACKAGE:-$here/../../editors/emacs}
missing() {
  echo "emacs_lsp_test: $1 is not installed"
  [ -n "${MIVO_REQUIRE_EDITORS:-}" ] && exit 1
  exit 77
}
command -v emacs >/dev/null || missing emacs
emacs --batch --eval "(progn (require 'package) (package-initialize) (require 'eglot))" \
  2>/dev/null || missing "eglot (Debian: elpa-eglot)"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$package/mivo.el" "$package/mivo-lsp.el" "$scratch/"
export HOME=$scratch
emacs --batch -L "$scratch" --eval "(progn (require 'package) (package-initialize))" \
  --eval '(setq byte-compile-error-on-warn t)' -f batch-byte-compile "$scratch/mivo-lsp.el"
lint=$(emacs -Q --batch --eval "(progn (require 'checkdoc) (checkdoc-file \"$scratch/mivo-lsp.el\"))" 2>&1)
if [ -n "$lint" ]; then
  echo "$lint"
  exit 1
fi
# Not -Q: the site start-up files are where a system's eglot is put on the load path. mivo-lsp is
# to be found beside mivo, not on PATH.
MIVO_PROGRAM_UNDER_TEST=$(realpath "$program") emacs --batch -L "$scratch" \
  -l "$here/mivo-lsp-test.el" -f ert-run-tests-batch-and-exit
