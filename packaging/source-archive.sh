#!/usr/bin/env bash
# Makes OUT/mivo-VERSION.tar.gz, the source archive that the package managers' recipes build
# from: the files of the commit checked out, but for the recipes that name the archive's own
# hash (export-ignore in .gitattributes), owned by 0:0 and dated by the newest version in
# CHANGELOG.md, the same bit for bit wherever it is made. Usage: packaging/source-archive.sh OUT
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mkdir -p "$1" && cd "$1" && pwd)
version=$(sed -n 's/^project(mivo VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
release_day=$(sed -n 's/^## [0-9.]* (\([0-9-]*\))$/\1/p' CHANGELOG.md | head -n 1)
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(date -u -d "$release_day" +%s)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/mivo-$version"
(umask 022 && git archive --format=tar HEAD | tar -x -C "$work/mivo-$version")
python3 packaging/archive.py tar "$out/mivo-$version.tar.gz" "$work/mivo-$version"
echo "$out/mivo-$version.tar.gz"
