#!/usr/bin/env bash
# Makes the project's own channels from the release files in DIST, into OUT, each laid out as its
# tool expects, ready to be published where packaging/addresses says:
#   OUT/apt              an apt repository for Debian 12 and later and Ubuntu 24.04 and later:
#                        pool/ (every .deb of DIST, beside those already there: a repository
#                        keeps the versions it had) and dists/stable/ (Packages for amd64 and
#                        arm64, Release, signed as InRelease and Release.gpg), mivo.asc (the
#                        public key) and mivo.sources (the deb822 stanza a user adds, Signed-By
#                        that key). Release is valid until 14 days after it is signed
#                        (MIVO_APT_VALID, in seconds), so that a copy kept back by a mirror or
#                        an attacker is refused by apt once that time is past: the repository
#                        must be signed again within that time, weekly say, by
#                          MIVO_SIGNING_KEY=FINGERPRINT packaging/channels.sh --resign OUT
#                        which dates and signs Release again over the packages it has.
#   OUT/homebrew-mivo    a Homebrew tap: Formula/mivo.rb
#   OUT/scoop-mivo       a Scoop bucket: bucket/mivo.json
# The recipes must name DIST's release (packaging/recipes.py check DIST). The apt repository is
# signed with the release key:
#   MIVO_SIGNING_KEY=FINGERPRINT [GNUPGHOME=FOLDER] packaging/channels.sh DIST OUT
set -euo pipefail
cd "$(dirname "$0")/.."
key=${MIVO_SIGNING_KEY:?channels: MIVO_SIGNING_KEY names no key: an apt repository must be signed}
valid=${MIVO_APT_VALID:-1209600}
export LC_ALL=C.UTF-8
suite=stable

# Dates Release (its Valid-Until $valid seconds on) over the package lists of the repository at
# $1, and signs it as InRelease and Release.gpg.
sign_release() {
  local apt=$1
  # The Release of the time before would be listed in the new one.
  rm -f "$apt/dists/$suite/Release" "$apt/dists/$suite/InRelease" "$apt/dists/$suite/Release.gpg"
  apt-ftparchive \
    -o APT::FTPArchive::Release::Origin=mivo \
    -o APT::FTPArchive::Release::Label=mivo \
    -o APT::FTPArchive::Release::Suite="$suite" \
    -o APT::FTPArchive::Release::Codename="$suite" \
    -o APT::FTPArchive::Release::Architectures="amd64 arm64" \
    -o APT::FTPArchive::Release::Components=main \
    -o APT::FTPArchive::Release::Description="mivo, from its developers" \
    -o APT::FTPArchive::Release::ValidTime="$valid" \
    release "$apt/dists/$suite" > "$apt/Release.new"
  mv "$apt/Release.new" "$apt/dists/$suite/Release"
  packaging/sign.sh --clear "$apt/dists/$suite/Release" "$apt/dists/$suite/InRelease"
  packaging/sign.sh "$apt/dists/$suite/Release" >/dev/null
  mv "$apt/dists/$suite/Release.asc" "$apt/dists/$suite/Release.gpg"
}

if [ "${1:-}" = --resign ]; then
  apt=$(cd "$2/apt" && pwd)
  [ -f "$apt/dists/$suite/main/binary-amd64/Packages" ] ||
    { echo "channels: $2 holds no apt repository to sign again" >&2; exit 1; }
  sign_release "$apt"
  echo "channels: $apt/dists/$suite/Release signed again, $(sed -n 's/^Valid-Until: //p' "$apt/dists/$suite/Release")"
  exit 0
fi

dist=$(cd "$1" && pwd)
out=$(mkdir -p "$2" && cd "$2" && pwd)
python3 packaging/recipes.py check "$dist"
apt_address=$(python3 -c 'import sys; sys.path.insert(0, "packaging"); import recipes; print(recipes.addresses()["apt"])')

# The apt repository.
apt=$out/apt
pool=$apt/pool/main/m/mivo
mkdir -p "$pool"
shopt -s nullglob
debs=("$dist"/*.deb)
[ ${#debs[@]} -gt 0 ] || { echo "channels: $dist holds no .deb" >&2; exit 1; }
cp "${debs[@]}" "$pool/"
rm -rf "$apt/dists/$suite"
for arch in amd64 arm64; do
  folder=$apt/dists/$suite/main/binary-$arch
  mkdir -p "$folder"
  (cd "$apt" && apt-ftparchive --arch "$arch" packages pool) > "$folder/Packages"
  gzip -9nk "$folder/Packages"
done
sign_release "$apt"
gpg --batch --armor --export "$key" > "$apt/mivo.asc"
cat > "$apt/mivo.sources" <<EOF
Types: deb
URIs: $apt_address
Suites: $suite
Components: main
Signed-By: /etc/apt/keyrings/mivo.asc
EOF

# The Homebrew tap and the Scoop bucket: the recipes, where each tool looks for them.
mkdir -p "$out/homebrew-mivo/Formula" "$out/scoop-mivo/bucket"
cp packaging/homebrew/mivo.rb "$out/homebrew-mivo/Formula/mivo.rb"
cp packaging/scoop/mivo.json "$out/scoop-mivo/bucket/mivo.json"
echo "channels: $apt ($(ls "$pool" | wc -l) packages), $out/homebrew-mivo, $out/scoop-mivo"
