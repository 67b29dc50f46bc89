#!/usr/bin/env bash
# Runs mivo end to end under valgrind: no invalid access, no use of undefined bytes, no leak.
#   tests/valgrind_runs.sh MIVO EXAMPLE_LEDGER
set -euo pipefail
mivo=$1
example=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$example" in.txt
printf 'a\r\nb|c\n  =5.00\nx -1.00\x00 y\n\x1arest' > bytes.txt
printf '=92233720368547758.07\nx +0.01\n' > range.txt

check() {
  local expected=$1
  shift
  local status=0
  valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
    "$mivo" "$@" > /dev/null 2> valgrind.log || status=$?
  if [ "$status" != "$expected" ]; then
    echo "mivo $* ended with $status, expected $expected:"
    cat valgrind.log
    exit 1
  fi
}

check 0 in.txt out.txt -b
check 0 out.txt out.txt -v40 -*
check 0 bytes.txt bytes-out.txt
check 0 in.txt -b
check 3 range.txt range-out.txt
check 3 missing.txt out.txt
check 3 in.txt out.txt -x
echo "valgrind: 7 runs clean"
