#!/usr/bin/env bash
# Checks downloaded release files as a user would: SHA256SUMS.asc is a good signature of
# SHA256SUMS by the key in KEY (the project's public key, ASCII-armoured), every release file
# present in FOLDER has its SHA256SUMS hash, and a file's signature beside it (the source
# archive's mivo-VERSION.tar.gz.asc) is a good one by that key. A release file that SHA256SUMS
# does not list (any file named mivo…, but for the signatures and the key) fails the check, each
# named: it is not one the project made. Usage: packaging/verify.sh FOLDER KEY.asc
set -euo pipefail
folder=$1 key=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# gpgv trusts exactly the keys of the keyring it is given: the project's, and no other.
gpg --batch --quiet --dearmor --output "$work/key.gpg" "$key"
gpgv --keyring "$work/key.gpg" "$folder/SHA256SUMS.asc" "$folder/SHA256SUMS"
sed -E 's/^[0-9a-f]{64} [ *]//' "$folder/SHA256SUMS" > "$work/listed"
unlisted=0
shopt -s nullglob
for path in "$folder"/mivo*; do
  name=${path##*/}
  if grep -qxF -- "$name" "$work/listed"; then
    continue
  elif [ "$name" = mivo-release-key.asc ] || [ "$(realpath -- "$path")" = "$(realpath -- "$key")" ]; then
    continue
  elif [ "${name%.asc}" != "$name" ] && grep -qxF -- "${name%.asc}" "$work/listed"; then
    if [ -e "$folder/${name%.asc}" ]; then
      gpgv --keyring "$work/key.gpg" "$path" "$folder/${name%.asc}"
    fi
    continue
  fi
  echo "verify: $name is not listed in SHA256SUMS" >&2
  unlisted=$((unlisted + 1))
done
(cd "$folder" && sha256sum --check --strict --ignore-missing SHA256SUMS)
if [ "$unlisted" -gt 0 ]; then
  echo "verify: $unlisted file(s) of $folder are not release files of SHA256SUMS" >&2
  exit 1
fi
