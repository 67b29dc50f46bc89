#!/usr/bin/env bash
# Checks downloaded release files as a user would: SHA256SUMS.asc is a good signature of
# SHA256SUMS by the key in KEY (the project's public key, ASCII-armoured), and every release
# file present in FOLDER has its SHA256SUMS hash. Usage: packaging/verify.sh FOLDER KEY.asc
set -euo pipefail
folder=$1 key=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# gpgv trusts exactly the keys of the keyring it is given: the project's, and no other.
gpg --batch --quiet --dearmor --output "$work/key.gpg" "$key"
gpgv --keyring "$work/key.gpg" "$folder/SHA256SUMS.asc" "$folder/SHA256SUMS"
(cd "$folder" && sha256sum --check --strict --ignore-missing SHA256SUMS)
