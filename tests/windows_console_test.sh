#!/usr/bin/env bash
# mivo.exe under Wine in a real console: Wine inside a terminal (tmux) gives the program a
# console, whose screen is read back as a person sees it. Names with letters outside ASCII must
# show as written, in the messages of a missing file and of a UTF-16 ledger; through a pipe the
# message stays UTF-8 bytes. windows_console_test.sh MIVO.EXE; exits 77 (skipped) without tmux
# or Wine.
set -euo pipefail
program=$1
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

# Runs mivo.exe with the arguments in a console and prints what the screen shows after it.
on_screen() {
  local command="cd '$scratch' && wine '$program' $* ; echo \"[status \$?]\"; sleep 600"
  tmux kill-session -t "$session" 2>/dev/null || true
  tmux new-session -d -s "$session" -x 160 -y 10 "$command"
  for _ in $(seq 1 300); do
    if tmux capture-pane -p -t "$session" | grep -q '\[status '; then break; fi
    sleep 0.2
  done
  tmux capture-pane -p -t "$session" | grep -v '^$'
}

failed=0
# Checks that the screen shows exactly `expected`.
expect_screen() {
  local expected=$1
  shift
  local shown
  shown=$(on_screen "$@")
  if [ "$shown" != "$expected" ]; then
    printf 'mivo.exe %s in a console showed:\n%s\ninstead of:\n%s\n' "$*" "$shown" "$expected"
    failed=1
  fi
}
expect_screen "couldn't open nöne.txt for r.[status 3]" nöne.txt out.txt
expect_screen "Büro.txt is UTF-16 text; save it as UTF-8 and run again.[status 3]" Büro.txt out.txt
expect_screen "Büro.txt is UTF-16 text; save it as UTF-8 and run again.[status 3]" Büro.txt -b

# Through a pipe the message is the UTF-8 bytes, as before.
piped=$(cd "$scratch" && { wine "$program" nöne.txt out.txt 2>&1 >/dev/null || true; } | od -An -tx1 | tr -d ' \n')
if [ "$piped" != "$(printf "couldn't open nöne.txt for r." | od -An -tx1 | tr -d ' \n')" ]; then
  echo "through a pipe the message was: $piped"
  failed=1
fi
[ ! -e "$scratch/out.txt" ] || { echo "a refused run wrote out.txt"; failed=1; }
[ "$failed" = 0 ] && echo "mivo.exe in a console: names shown as written, pipes get UTF-8"
exit "$failed"
