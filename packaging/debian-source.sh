#!/usr/bin/env bash
# Makes the Debian source package of a release from its source archive, as a Debian maintainer
# would: the archive becomes mivo_VERSION.orig.tar.gz, packaging/debian (from the archive) becomes
# debian/, with the source package's own change log, and dpkg-source makes the .dsc and the
# .debian.tar.xz beside it. Usage: packaging/debian-source.sh SOURCE.tar.gz OUT
#
# Until Debian takes the package its log has one entry, the initial release of the version the
# archive holds, dated as that version. What only a filing knows comes from outside:
#   MIVO_DEBIAN_ITP       the number of the ITP bug, which the entry closes
#   MIVO_DEBIAN_UPLOADER  "Name <address>" of the person who uploads: the Uploaders field (the
#                         Maintainer is the team's list) and the signer of the log's entry
# The watch file checks the source archive's signature (SOURCE.tar.gz.asc, taken beside the
# archive as mivo_VERSION.orig.tar.gz.asc) with debian/upstream/signing-key.asc, the project's
# public key: packaging/release-key.asc of the archive, or the key file MIVO_RELEASE_KEY names.
set -euo pipefail
archive=$(realpath "$1")
out=$(mkdir -p "$2" && cd "$2" && pwd)
name=$(basename "$archive" .tar.gz)  # mivo-VERSION
version=${name#mivo-}
maintainer="mivo developers <maintainers@mivo.dev>"
uploader=${MIVO_DEBIAN_UPLOADER:-}
itp=${MIVO_DEBIAN_ITP:-}
if [ -z "$uploader" ] || [ -z "$itp" ]; then
  echo "debian-source: without MIVO_DEBIAN_ITP and MIVO_DEBIAN_UPLOADER the package is not one to file" >&2
fi
export TZ=UTC LC_ALL=C.UTF-8
cp "$archive" "$out/mivo_$version.orig.tar.gz"
if [ -f "$archive.asc" ]; then
  cp "$archive.asc" "$out/mivo_$version.orig.tar.gz.asc"
else
  echo "debian-source: $archive.asc, the archive's signature, is missing" >&2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -xzf "$archive" -C "$work"
tree=$work/$name
cp -r "$tree/packaging/debian" "$tree/debian"
key=${MIVO_RELEASE_KEY:-$tree/packaging/release-key.asc}
if [ ! -f "$key" ]; then
  echo "debian-source: no release key ($key): the watch file checks the archive's signature with it" >&2
  exit 1
fi
mkdir -p "$tree/debian/upstream"
cp "$key" "$tree/debian/upstream/signing-key.asc"
day=$(sed -n "s/^## ${version//./\\.} (\([0-9-]*\))\$/\1/p" "$tree/CHANGELOG.md")
if [ -z "$day" ]; then
  echo "debian-source: CHANGELOG.md has no dated section for $version" >&2
  exit 1
fi
{
  echo "mivo ($version-1) unstable; urgency=medium"
  echo
  echo "  * Initial release.${itp:+ (Closes: #$itp)}"
  echo
  echo " -- ${uploader:-$maintainer}  $(date -u -R -d "$day")"
} > "$tree/debian/changelog"
if [ -n "$uploader" ]; then
  UPLOADER=$uploader awk '{ print } /^Maintainer: / { print "Uploaders: " ENVIRON["UPLOADER"] }' \
    "$tree/debian/control" > "$work/control" && mv "$work/control" "$tree/debian/control"
fi
# Dated by the newest version, so that the same archive always gives the same source package.
export SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$tree/debian/changelog" -STimestamp)
ln -s "$out/mivo_$version.orig.tar.gz" "$work/"
# Beside the archive, its signature is checked by dpkg-source and goes into the source package.
[ ! -f "$out/mivo_$version.orig.tar.gz.asc" ] || ln -s "$out/mivo_$version.orig.tar.gz.asc" "$work/"
(cd "$work" && dpkg-source --build "$name" >/dev/null)
mv "$work"/mivo_"$version"-1.dsc "$work"/mivo_"$version"-1.debian.tar.xz "$out/"
echo "$out/mivo_$version-1.dsc"
