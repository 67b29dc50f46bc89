#!/usr/bin/env bash
# Byte-compiles mivo.el with warnings as errors, runs checkdoc on it, and runs its ERT tests in
# a batch Emacs: emacs_test.sh MIVO. Exits 77 (skipped) when Emacs is not installed, unless
# MIVO_REQUIRE_EDITORS is set (CI).
set -euo pipefail
program=$1
here=$(cd "$(dirname "$0")" && pwd)
package=${MIVO_EMACS_PACKAGE:-$here/../../editors/emacs}
if ! command -v emacs >/dev/null; then
  echo "emacs is not installed"
  [ -n "${MIVO_REQUIRE_EDITORS:-}" ] && exit 1
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$package/mivo.el" "$scratch/"
export HOME=$scratch
emacs -Q --batch --eval '(setq byte-compile-error-on-warn t)' -f batch-byte-compile "$scratch/mivo.el"
lint=$(emacs -Q --batch --eval "(progn (require 'checkdoc) (checkdoc-file \"$scratch/mivo.el\"))" 2>&1)
if [ -n "$lint" ]; then
  echo "$lint"
  exit 1
fi
# ert-run-tests-batch-and-exit passes a test that ends in a quit: any such test fails the run.
MIVO_PROGRAM_UNDER_TEST=$program emacs -Q --batch -L "$scratch" -l "$here/mivo-test.el" \
  ${MIVO_EMACS_TESTS:+-l "$MIVO_EMACS_TESTS"} --eval "$(cat <<'LISP'
(let ((stats (ert-run-tests-batch)))
  (kill-emacs
   (if (or (> (ert-stats-completed-unexpected stats) 0)
           (cl-some #'ert-test-quit-p (ert--stats-test-results stats)))
       1
     0)))
LISP
)"
