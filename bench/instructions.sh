#!/usr/bin/env bash
# Counts the instructions mivo executes per input byte on a generated 10 MB ledger, under
# callgrind: unlike a time, the count is the same on every run, so changes can be compared.
#   bench/instructions.sh [BUILD]     (BUILD holds mivo and bench/make_ledger; default build-bench)
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$build/bench/make_ledger" in.txt expected.txt balance.txt 10
bytes=$(stat -c %s in.txt)
count() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
}
write=$(count "$build/mivo" in.txt out.txt)
cmp out.txt expected.txt
report=$(count "$build/mivo" in.txt -b)
awk -v b="$bytes" -v w="$write" -v r="$report" 'BEGIN {
  printf "mivo in out: %d instructions, %.2f per input byte\n", w, w / b
  printf "mivo in -b:  %d instructions, %.2f per input byte\n", r, r / b
}'
