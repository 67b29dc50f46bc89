#!/usr/bin/env bash
# Makes the Debian source package of a release from its source archive, as a Debian maintainer
# would: the archive becomes mivo_VERSION.orig.tar.gz, packaging/debian (from the archive) becomes
# debian/, with a change log made from CHANGELOG.md, and dpkg-source makes the .dsc and the
# .debian.tar.xz beside it. Usage: packaging/debian-source.sh SOURCE.tar.gz OUT
set -euo pipefail
archive=$(realpath "$1")
out=$(mkdir -p "$2" && cd "$2" && pwd)
name=$(basename "$archive" .tar.gz)  # mivo-VERSION
version=${name#mivo-}
maintainer="mivo developers <maintainers@mivo.dev>"
export TZ=UTC LC_ALL=C.UTF-8
cp "$archive" "$out/mivo_$version.orig.tar.gz"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -xzf "$archive" -C "$work"
tree=$work/$name
cp -r "$tree/packaging/debian" "$tree/debian"
python3 "$tree/packaging/changelog.py" debian-source "$maintainer" < "$tree/CHANGELOG.md" \
  > "$tree/debian/changelog"
# Dated by the newest version, so that the same archive always gives the same source package.
export SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$tree/debian/changelog" -STimestamp)
ln -s "$out/mivo_$version.orig.tar.gz" "$work/"
(cd "$work" && dpkg-source --build "$name" >/dev/null)
mv "$work"/mivo_"$version"-1.dsc "$work"/mivo_"$version"-1.debian.tar.xz "$out/"
echo "$out/mivo_$version-1.dsc"
