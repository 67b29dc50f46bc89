#!/usr/bin/env bash
# mivo.exe under Wine in a real console: Wine inside a terminal (tmux) gives the program a
# console, whose screen is read back as a person sees it. Names with letters outside ASCII must
# show as written, in the messages of a missing file and of a UTF-16 ledger; through a pipe the
# message stays UTF-8 bytes. Text is written to the console in pieces of at most 1,024 bytes,
# and a character is never cut between two: a message longer than that whose character
# crosses the end of a piece, and writes that end inside a character (console_write.exe), must
# show whole. windows_console_test.sh MIVO.EXE CONSOLE_WRITE.EXE; exits 77 (skipped) without
# tmux or Wine.
set -euo pipefail
program=$(realpath "$1") writer=$(realpath "$2")
for tool in tmux wine; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is not installed"
    exit 77
  fi
done
scratch=$(mktemp -d)
session=mivo-console-$$
trap 'tmux kill-session -t "$session" 2>/dev/null || true; rm -rf "$scratch"' EXIT
printf '\xff\xfe=\x001\x00.\x000\x000\x00\n\x00' > "$scratch/Büro.txt"

# Runs a Windows program with the arguments in a console and prints what the screen shows
# after it.
on_screen() {
  local command="cd '$scratch' && wine $* ; echo \"[status \$?]\"; sleep 600"
  tmux kill-session -t "$session" 2>/dev/null || true
  tmux new-session -d -s "$session" -x 160 -y 24 "$command"
  for _ in $(seq 1 300); do
    if tmux capture-pane -p -t "$session" | grep -q '\[status '; then break; fi
    sleep 0.2
  done
  # The console breaks a long line itself, so the screen's lines are joined: what is compared
  # is the text written.
  tmux capture-pane -p -t "$session" | tr -d '\n'
}

failed=0
# Checks that the screen shows exactly `expected`.
expect_screen() {
  local expected=$1
  shift
  local shown
  shown=$(on_screen "$@")
  if [ "$shown" != "$expected" ]; then
    printf '%s in a console showed:\n%s\ninstead of:\n%s\n' "$*" "$shown" "$expected"
    failed=1
  fi
}
expect_screen "couldn't open nöne.txt for r.[status 3]" "'$program'" nöne.txt out.txt
expect_screen "Büro.txt is UTF-16 text; save it as UTF-8 and run again.[status 3]" "'$program'" Büro.txt out.txt
expect_screen "Büro.txt is UTF-16 text; save it as UTF-8 and run again.[status 3]" "'$program'" Büro.txt -b

# A name longer than a piece, whose character of two or three bytes is cut by the piece's end
# (byte 1,024 of the name, which is written on its own), or which starts a piece.
for name in "$(printf 'a%.0s' $(seq 1023))é€.txt" "$(printf 'a%.0s' $(seq 1022))€ü.txt" \
  "$(printf 'a%.0s' $(seq 1024))ü.txt" "$(printf 'é%.0s' $(seq 600)).txt" "$(printf 'a%.0s' $(seq 1100)).txt"; do
  expect_screen "couldn't open $name for r.[status 3]" "'$program'" "$name" out.txt
done

# Writes that end inside a character: the rest comes with the next write, however small, and
# a piece of 1,024 bytes is cut before a character that a later write completes.
hex() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; }
long="$(printf 'a%.0s' $(seq 1023))é€x"
for cuts in "1 2 3 4 5 6 7" "2" "3" "5" "6 8"; do
  expect_screen "h€é—.[status 0]" "'$writer'" "$(hex 'h€é—.')" $cuts
done
# Standard output and standard error each keep their own unfinished character.
expect_screen "aERR€b[status 0]" "'$writer'" "$(hex 'a')e2$(hex 'ERR')82ac$(hex b)" 2 e5
expect_screen "$long[status 0]" "'$writer'" "$(hex "$long")" 1024
expect_screen "$long[status 0]" "'$writer'" "$(hex "$long")" 1026

# Through a pipe the message is the UTF-8 bytes, as before.
piped=$(cd "$scratch" && { wine "$program" nöne.txt out.txt 2>&1 >/dev/null || true; } | od -An -tx1 | tr -d ' \n')
if [ "$piped" != "$(printf "couldn't open nöne.txt for r." | od -An -tx1 | tr -d ' \n')" ]; then
  echo "through a pipe the message was: $piped"
  failed=1
fi
[ ! -e "$scratch/out.txt" ] || { echo "a refused run wrote out.txt"; failed=1; }
[ "$failed" = 0 ] && echo "mivo.exe in a console: names shown as written, long text and cut characters whole, pipes get UTF-8"
exit "$failed"
