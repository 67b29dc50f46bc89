#!/usr/bin/env bash
# Signs FILE with the release key: FILE.asc, a detached OpenPGP signature in ASCII armour
# (or, with --clear, FILE's clear-signed copy at OUT, as an apt repository's InRelease).
#   MIVO_SIGNING_KEY=FINGERPRINT [GNUPGHOME=FOLDER] packaging/sign.sh FILE
#   MIVO_SIGNING_KEY=FINGERPRINT [GNUPGHOME=FOLDER] packaging/sign.sh --clear FILE OUT
# OpenPGP, as apt reads only OpenPGP signatures for a repository and Debian's uscan for an
# upstream's: one key, and gpg, serve the release files, the apt repository and the watch file.
# The key stays outside the tree: a keyring inside it could be committed, or shipped in the
# source archive.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
key=${MIVO_SIGNING_KEY:?sign: MIVO_SIGNING_KEY names no key (its fingerprint)}
keyring=$(realpath -m "${GNUPGHOME:-$HOME/.gnupg}")
case $keyring/ in
  "$root"/*) echo "sign: the keyring $keyring is inside the tree; keep the key outside it" >&2; exit 1 ;;
esac
sign=(gpg --batch --yes --quiet --local-user "$key" --digest-algo SHA512)
if [ "${1:-}" = --clear ]; then
  "${sign[@]}" --clearsign --output "$3" "$2"
else
  "${sign[@]}" --armor --detach-sign --output "$1.asc" "$1"
  echo "$1.asc"
fi
