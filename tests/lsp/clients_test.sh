#!/usr/bin/env bash
# mivo-lsp in the clients people use it with: Neovim's built-in client (headless) and Emacs's
# eglot (batch) each open a ledger, read its diagnostic and a hover, format it and save it (the
# file must then be what mivo writes, but for the line ends the editor keeps), then take an
# entry's star away by the code action and reconcile against a statement. Usage:
# clients_test.sh CLIENT MIVO_LSP MIVO, CLIENT being nvim or eglot. Exits 77 (skipped) when the
# client is not installed, unless MIVO_REQUIRE_EDITORS is set (CI).
set -euo pipefail
client=$1 server=$2 program=$3
here=$(cd "$(dirname "$0")" && pwd)
missing() {
  echo "clients_test: $1 is not installed"
  [ -n "${MIVO_REQUIRE_EDITORS:-}" ] && exit 1
  exit 77
}
case $client in
  nvim) command -v nvim >/dev/null || missing nvim ;;
  eglot)
    command -v emacs >/dev/null || missing emacs
    emacs --batch --eval "(progn (require 'package) (package-initialize) (require 'eglot))" 2>/dev/null ||
      missing "eglot (Debian: elpa-eglot)" ;;
  *) echo "clients_test: no client $client" >&2; exit 2 ;;
esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ledger='=10.00\n  11/01 *pay caf\xc3\xa9 +5.00   |  99.00\nnote\n'
printf "$ledger" > "$work/l.txt"
printf "$ledger" > "$work/expected.txt"
(cd "$work" && "$program" expected.txt expected.txt)
export MIVO_LSP=$server LEDGER=$work/l.txt RESULT=$work/result.txt
if [ "$client" = nvim ]; then
  (cd "$work" && timeout 120 nvim --headless -u NONE -i NONE -c "luafile $here/nvim_client.lua") >/dev/null 2>&1 || true
  severity=4 prefix=
else
  MIVO_EMACS_PACKAGE=$here/../../editors/emacs \
    timeout 120 emacs --batch -l "$here/eglot_client.el" >/dev/null 2>&1 || true
  severity=eglot-note prefix='mivo: '  # flymake names the source
fi
cat "$work/result.txt"
expected_result="diagnostic 1 $severity ${prefix}the balance column is not the running balance: update the ledger
hover amount 5.00; balance after it 15.00; cleared (starred) balance 15.00
formatted
action Mark not cleared:   11/01 pay
reconcile difference 0.00"
if [ "$(cat "$work/result.txt")" != "$expected_result" ]; then
  echo "clients_test: $client found other things than:" >&2
  echo "$expected_result" >&2
  exit 1
fi
if ! tr -d '\r' < "$work/expected.txt" | cmp - "$work/l.txt"; then
  echo "clients_test: the ledger $client saved is not what mivo writes (line ends aside):" >&2
  od -c "$work/l.txt" | head -20 >&2
  exit 1
fi
echo "$client: diagnostic, hover and formatting as mivo writes"

# The last line of a ledger without a last line end deleted, which Neovim sends as a deletion up
# to one line past the text: the deleted entry must not come back when the ledger is formatted.
if [ "$client" = nvim ]; then
  printf '=10.00\n  11/01 a +1.00\n  11/02 b -2.00' > "$work/l.txt"
  printf '=10.00\n  11/01 a +1.00\n  11/03 c -4.00\n' > "$work/expected.txt"
  (cd "$work" && "$program" expected.txt expected.txt)
  (cd "$work" && timeout 120 nvim --headless -u NONE -i NONE -c "luafile $here/nvim_last_line.lua") >/dev/null 2>&1 || true
  if [ "$(cat "$work/result.txt")" != written ] ||
    ! tr -d '\r' < "$work/expected.txt" | cmp - "$work/l.txt"; then
    echo "clients_test: after the last line was deleted, $client found:" >&2
    cat "$work/result.txt" >&2
    od -c "$work/l.txt" | head -20 >&2
    exit 1
  fi
  echo "$client: a deleted last line stays deleted"
fi
