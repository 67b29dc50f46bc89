#!/usr/bin/env bash
# Checks the signatures of the release files in DIST as their users would, with KEY, the public
# key of the key that signed them (ASCII-armoured): packaging/verify.sh takes DIST, and refuses
# a changed release file, a changed SHA256SUMS, SHA256SUMS or the source archive signed by
# another key, and a release file that SHA256SUMS does not list (naming each); gpg --verify, as
# uscan, makepkg and gpgverify run it, takes the source archive's own signature.
# Usage: packaging/check-signatures.sh DIST KEY.asc
set -euo pipefail
cd "$(dirname "$0")/.."
dist=$(cd "$1" && pwd)
key=$(realpath "$2")
version=$(sed -n 's/^project(mivo VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
source=mivo-$version.tar.gz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for file in SHA256SUMS.asc "$source.asc"; do
  [ -f "$dist/$file" ] || { echo "check-signatures: $dist has no $file" >&2; exit 1; }
done

# Runs verify.sh on a folder that it must take.
take() {
  packaging/verify.sh "$1" "$key" > "$work/said" 2>&1 || {
    echo "check-signatures: verify.sh refused $1:" >&2; cat "$work/said" >&2; exit 1; }
}
take "$dist"
mkdir -m 0700 -p "$work/keyring"
GNUPGHOME=$work/keyring gpg --batch --quiet --import "$key"
GNUPGHOME=$work/keyring gpg --batch --verify "$dist/$source.asc" "$dist/$source" 2>&1 | grep -q '^gpg: Good signature'
echo "$dist: SHA256SUMS.asc and $source.asc verify"

# Runs verify.sh on a folder that must fail it, with the reason given: its words go to refused.
refuse() {
  local folder=$1 reason=$2
  if packaging/verify.sh "$folder" "$key" > "$work/said" 2>&1; then
    echo "check-signatures: verify.sh took $reason:" >&2
    cat "$work/said" >&2
    exit 1
  fi
  echo "refused: $reason"
}
# A fresh copy of the signed files, for each case to change.
copy() {
  rm -rf "$work/folder"
  mkdir "$work/folder"
  cp "$dist"/SHA256SUMS* "$dist/$source" "$dist/$source.asc" "$work/folder/"
}

copy
printf 'x' >> "$work/folder/$source"
refuse "$work/folder" "a changed release file"

copy
# One digit of the first hash is changed.
python3 -c 'import sys; p = sys.argv[1]; b = bytearray(open(p, "rb").read()); b[0] = 0x30 if b[0] != 0x30 else 0x31; open(p, "wb").write(b)' "$work/folder/SHA256SUMS"
refuse "$work/folder" "a changed SHA256SUMS"

# Signed by another key, the same files fail.
other=$work/other
mkdir -m 0700 "$other"
GNUPGHOME=$other gpg --batch --quiet --passphrase '' --quick-gen-key "someone else <else@example.org>" ed25519 sign 1d
for file in SHA256SUMS "$source"; do
  copy
  GNUPGHOME=$other gpg --batch --quiet --yes --armor --detach-sign --output "$work/folder/$file.asc" "$dist/$file"
  refuse "$work/folder" "$file.asc signed by another key"
done
gpgconf --homedir "$other" --kill gpg-agent 2>/dev/null || true

# Files that look like release files but that SHA256SUMS does not list are each named; a file of
# another kind, or the key, beside them is no concern of the check.
copy
cp "$dist/$source" "$work/folder/mivo-$version-linux-riscv64.tar.gz"
printf 'not a package' > "$work/folder/mivo_${version}_i386.deb"
printf 'notes\n' > "$work/folder/notes.txt"
cp "$key" "$work/folder/mivo-release-key.asc"
refuse "$work/folder" "release files that SHA256SUMS does not list"
for name in "mivo-$version-linux-riscv64.tar.gz" "mivo_${version}_i386.deb"; do
  grep -q "^verify: $name is not listed in SHA256SUMS$" "$work/said" || {
    echo "check-signatures: verify.sh did not name $name:" >&2; cat "$work/said" >&2; exit 1; }
done
! grep -E 'notes.txt|mivo-release-key.asc' "$work/said"
rm "$work/folder/mivo-$version-linux-riscv64.tar.gz" "$work/folder/mivo_${version}_i386.deb"
take "$work/folder"
echo "taken: the release files beside a file of another kind and the key"
