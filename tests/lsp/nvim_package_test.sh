#!/usr/bin/env bash
# mivo's Vim package in Neovim with mivo-lsp: nvim_package_test.sh MIVO_LSP MIVO. A ledger is
# opened with the server beside mivo, with g:mivo_lsp unset, with no server at all, and with
# g:mivo_lsp naming one that is not there. Exits 77 (skipped) when Neovim is not installed,
# unless MIVO_REQUIRE_EDITORS is set (CI).
set -euo pipefail
server=$1 program=$2
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v nvim >/dev/null; then
  echo "nvim_package_test: nvim is not installed"
  [ -n "${MIVO_REQUIRE_EDITORS:-}" ] && exit 1
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# mivo and mivo-lsp side by side, as a release has them, and neither on PATH.
mkdir "$work/bin" "$work/alone"
ln -s "$(cd "$(dirname "$program")" && pwd)/$(basename "$program")" "$work/bin/mivo"
ln -s "$(cd "$(dirname "$server")" && pwd)/$(basename "$server")" "$work/bin/mivo-lsp"
ln -s "$(cd "$(dirname "$program")" && pwd)/$(basename "$program")" "$work/alone/mivo"
export MIVO_PLUGIN=$here/../../editors/vim WORK=$work RESULT=$work/result.txt HOME=$work XDG_CONFIG_HOME=$work XDG_DATA_HOME=$work
PATH=$(echo "$PATH" | tr ':' '\n' | grep -v "^$(dirname "$server")\$" | paste -sd:)
failed=0
run() {  # run CASE MIVO EXPECTED
  printf '=10.00\n  11/01 pay +5.00\n  11/02 {101} shop -2.58\n  11/03 rent -50.00\n' > "$work/book.txt"
  printf '=1.00\n  11/01 a +5.00\n  11/02 *b +2.00\n' > "$work/other.txt"
  rm -f "$RESULT"
  (cd "$work" && CASE=$1 MIVO=$2 timeout 120 nvim --headless -u NONE -i NONE -n \
    -c "luafile $here/nvim_package_test.lua") </dev/null >"$work/log" 2>&1 || true
  if [ "$(cat "$RESULT" 2>/dev/null)" != "$3" ]; then
    echo "nvim_package_test ($1): found" >&2
    cat "$RESULT" "$work/log" >&2 || true
    echo "instead of" >&2
    echo "$3" >&2
    failed=1
  fi
}
run on "$work/bin/mivo" "clients 1
omnifunc v:lua.vim.lsp.omnifunc
K mapped
shown on 3: balance 12.42  cleared 10.00
error on 4: amount out of range on line 4.
retyped   11/01 pay +6.00: balance 16.00  cleared 10.00
cleared   11/02 *{101} shop -2.58 /   11/03 *rent -50.00
not cleared   11/02 {101} shop -2.58
reconcile 10.00 5.00
not cleared at 2
reconciled
updated   11/02 {101} shop -2.58                                                       |    12.42
K in the next :echo \"mine\"<CR>
next shown balance 3.00  cleared 3.00
done"
run off "$work/bin/mivo" "clients 0
updated   11/01 pay +5.00                                                              |    15.00
missing said 0
MivoCleared 0
done"
run missing "$work/alone/mivo" "clients 0
updated   11/01 pay +5.00                                                              |    15.00
mivo: mivo-lsp cannot be run (not beside g:mivo_program, not on PATH): no checks or balances as you type; :Mivo works as before. It comes with mivo's releases.
missing said 1
MivoCleared 0
done"
run named "$work/bin/mivo" "clients 0
updated   11/01 pay +5.00                                                              |    15.00
mivo: WORK/no-such-server (g:mivo_lsp) cannot be run: no checks or balances as you type; :Mivo works as before. It comes with mivo's releases.
missing said 1
MivoCleared 0
done"
exit $failed
