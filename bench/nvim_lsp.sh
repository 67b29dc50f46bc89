#!/usr/bin/env bash
# Keystroke → diagnostic and keystroke → shown balance in Neovim with the Vim package and
# mivo-lsp, at 10,000 and 200,000 lines (median of RUNS, default 5), and the memory of Neovim
# and the server with the ledger open:
#   bench/nvim_lsp.sh build/mivo build/mivo-lsp [LINES...]
set -euo pipefail
program=$(realpath "$1") server=$(realpath "$2")
shift 2
sizes=${*:-10000 200000}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$program" "$work/bin/mivo"
ln -s "$server" "$work/bin/mivo-lsp"
echo "   lines   top: diagnostic  shown   end: diagnostic  shown   Neovim MB  server MB"
for lines in $sizes; do
  # A ledger kept up to date, as it is between updates.
  awk -v n="$lines" 'BEGIN {
    print "          =1000.00"
    for (i = 1; i < n; i++)
      printf "  12/%02d/26 *{0}item %-24d %s%d.%02d\n", i % 28 + 1, i, (i % 10 ? "-" : "+"), i % 997, i % 100
  }' > "$work/book.ledger"
  (cd "$work" && "$program" book.ledger book.ledger)
  (cd "$work" && MIVO_PLUGIN=$here/../editors/vim MIVO=$work/bin/mivo LEDGER=$work/book.ledger \
    RUNS=${RUNS:-5} RESULT=$work/result HOME=$work XDG_CONFIG_HOME=$work XDG_DATA_HOME=$work \
    timeout 600 nvim --headless -u NONE -i NONE -n -c "luafile $here/nvim_lsp.lua") </dev/null >/dev/null 2>&1 || true
  read -r _ td ts _ ed es _ nm sm < "$work/result" || { cat "$work/result"; exit 1; }
  awk -v l="$lines" -v td="$td" -v ts="$ts" -v ed="$ed" -v es="$es" -v nm="$nm" -v sm="$sm" \
    'BEGIN { printf "%8d %14.3fs %6.3fs %15.3fs %6.3fs %10.1f %10.1f\n", l, td, ts, ed, es, nm, sm }'
done
