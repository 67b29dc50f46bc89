#!/usr/bin/env bash
# Builds every package manager's recipe in packaging/ from the release's source archive and runs
# the strongest check each has on this machine, as its maintainers would:
#   debian    uscan with the watch file (the archive's signature checked, and refused by another
#             key); the source package made from the archive, built by sbuild in clean bookworm
#             and sid chroots (mmdebstrap) as an ordinary user, with the project's unprivileged
#             tests and lintian --pedantic of each release; autopkgtest in an isolated bookworm
#             (unshare); piuparts (install, remove, purge) in bookworm
#   rpm       rpmbuild -ba of the RPM recipe (with stand-ins for Fedora's CMake macros and
#             gpgverify), rpmlint with Fedora's rules that this rpmlint knows, the package
#             installed into a scratch root; %prep refuses the archive signed by another key
#   arch      makepkg as an ordinary user (check() runs the tests), .SRCINFO compared with what
#             makepkg --printsrcinfo makes, pacman -U into a scratch root; makepkg --verifysource
#             refuses the archive signed by another key
#   homebrew  ruby -c, then packaging/brew_runner.rb: the sha256, install with Homebrew's CMake
#             arguments, the formula's test block
#   windows   the Scoop and winget manifests against their schemas and the release files
#   nix       nix-instantiate --parse, then a build through packaging/nixpkgs-stand-in.nix
#   channels  the project's apt repository, Homebrew tap and Scoop bucket (packaging/channels.sh,
#             signed with MIVO_SIGNING_KEY); the repository used by apt in a clean Debian 12, and
#             refused by it once expired (Valid-Until) or changed after signing
# Each build that runs the tests must show as passed every test of a plain build of the archive
# here that the recipe's ctest -LE leaves, and no skipped one. Every installed program is run on
# a ledger. The release must be signed (DIST/mivo-VERSION.tar.gz.asc) by MIVO_SIGNING_KEY, which
# the recipes take in place of the project's key. Usage: packaging/check-recipes.sh DIST
# [CHANNEL...] (all channels when none is named). Needs what .ci/run installs for it; runs as the
# superuser, and builds as the ordinary user mivo-builder, whom it makes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dist=$(cd "$1" && pwd)
shift
channels=("$@")
[ ${#channels[@]} -gt 0 ] || channels=(debian rpm arch homebrew windows nix channels)
version=$(sed -n 's/^project(mivo VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
archive=$dist/mivo-$version.tar.gz
mirror=http://deb.debian.org/debian
builder=mivo-builder
export LC_ALL=C.UTF-8

# The work folder is the builder's; it is removed at the end.
work=$(mktemp -d /tmp/mivo-recipes.XXXXXX)
chmod 0755 "$work"
trap 'rm -rf "$work"' EXIT
if ! id -u "$builder" >/dev/null 2>&1; then
  useradd --create-home --shell /bin/bash "$builder"
fi
# An ordinary user's unshared chroot maps its users onto these. autopkgtest runs as root and
# maps with `unshare --map-auto`, which (util-linux 2.38) takes the first line whose name reads
# as the number 0 (any name does): root's line must be the first.
for file in /etc/subuid /etc/subgid; do
  grep -q "^$builder:" "$file" || echo "$builder:300000:65536" >> "$file"
  if [ "$(head -n 1 "$file" | cut -d: -f1)" != root ]; then
    { grep "^root:" "$file" || echo "root:400000:65536"; grep -v "^root:" "$file" || true; } > "$file.new"
    mv "$file.new" "$file"
  fi
done
# The builder has a keyring of its own, not the one GNUPGHOME names.
as_builder() { runuser -u "$builder" -- env -u GNUPGHOME "$@"; }

# uscan, makepkg and gpgverify check the source archive's signature with the key that signed the
# release (in CI the throwaway key) in place of the project's, and must refuse the archive signed
# by another key (other.asc).
signing_key=${MIVO_SIGNING_KEY:?check-recipes: MIVO_SIGNING_KEY names no key: the release is signed with it}
release_key=$work/release-key.asc
gpg --batch --armor --export-options export-minimal --export "$signing_key" > "$release_key"
fingerprint=$(gpg --batch --with-colons --show-keys "$release_key" | awk -F: '/^fpr/ { print $10; exit }')
[ -f "$archive.asc" ] || { echo "check-recipes: $archive.asc is missing: the release is not signed" >&2; exit 1; }
other=$work/other-key
mkdir -m 0700 "$other"
trap 'gpgconf --homedir "$other" --kill gpg-agent 2>/dev/null || true; rm -rf "$work"' EXIT
GNUPGHOME=$other gpg --batch --quiet --passphrase '' --quick-gen-key "someone else <else@example.org>" ed25519 sign 1d
GNUPGHOME=$other gpg --batch --quiet --armor --detach-sign --output "$work/other.asc" "$archive"
chmod 0644 "$release_key" "$work/other.asc"

step() { printf '\n--- [%ds] %s\n' "$SECONDS" "$*"; }

# Runs the installed program at $1 on a ledger as a person would and checks what it wrote.
try_installed() {
  local program=$1 scratch
  scratch=$(mktemp -d)
  printf '          =1250.00\n  11/01/10 *paycheck   +2140.55\n  11/02/10 rent   -950.00   |  0.00\n' \
    > "$scratch/book.txt"
  (cd "$scratch" && "$program" book.txt book.txt -v40 -b > report.txt)
  printf 'Balance is 2,440.55\r\n' | cmp "$scratch/report.txt" -
  printf '          =1250.00\r\n  11/01/10 *paycheck   +2140.55        |  3390.55\r\n  11/02/10 rent   -950.00              |  2440.55\r\n' |
    cmp "$scratch/book.txt" -
  rm -rf "$scratch"
  echo "$program: updated a ledger and printed its balance"
}

# A test that was skipped would pass unseen: none may be in a build's log.
no_skipped_tests() {
  local log
  log=$(sed 's/\x1b\[[0-9;]*m//g' "$1")  # CTest may colour its report
  if grep -E '\*\*\*Skipped|\(Skipped\)|\[  SKIPPED \]' <<< "$log"; then
    echo "$1: a test was skipped; label what it needs in tests/labels.cmake" >&2
    return 1
  fi
  grep -E '^[0-9]+% tests passed' <<< "$log"
}

# The tests of a plain build of the source archive, made here where everything the tests look for
# is installed (as in CI's build), less those a recipe leaves out by label: LABELS is the
# recipe's own `ctest -LE` pattern. The plain build is made once.
tests_of_plain_build() {
  local plain=$work/plain
  if [ ! -f "$plain/build/CTestTestfile.cmake" ]; then
    mkdir -p "$plain"
    tar -xzf "$archive" -C "$plain"
    MIVO_REQUIRE_LSP=1 cmake -S "$plain/mivo-$version" -B "$plain/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$plain/build" -j2 >/dev/null
  fi
  ctest --test-dir "$plain/build" -N -LE "$1" | sed -nE 's/^ *Test +#[0-9]+: (.+)$/\1/p' | sort
}

# A recipe's build ran every test of the plain build that the recipe does not leave out by label,
# and no other: a test that CMake leaves out for want of something the recipe does not install
# (python3, say) is named, not passed over. RECIPE is the file with the recipe's ctest -LE.
ran_every_test() {
  local log=$1 recipe=$2 labels expected ran
  labels=$(grep -oE -- "(-LE|--label-exclude) '[^']+'" "$recipe" | sed -E "s/^[^']*'//; s/'\$//")
  if [ -z "$labels" ] || [ "$(wc -l <<< "$labels")" != 1 ]; then
    echo "$recipe: not one ctest -LE or --label-exclude '...'" >&2
    return 1
  fi
  expected=$(tests_of_plain_build "$labels")
  ran=$(sed 's/\x1b\[[0-9;]*m//g' "$log" |
    sed -nE 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: ([^ ]+) \.* *Passed .*/\1/p' | sort -u)
  if [ "$expected" != "$ran" ]; then
    comm -23 <(echo "$expected") <(echo "$ran") | sed "s|^|$log: not run: |" >&2
    comm -13 <(echo "$expected") <(echo "$ran") | sed "s|^|$log: not a test of the plain build: |" >&2
    echo "$log: the recipe's build did not run the plain build's tests (less -LE '$labels')" >&2
    return 1
  fi
  echo "ran the plain build's $(wc -l <<< "$expected") tests that -LE '$labels' leaves"
}

# Each compiler command of the build log that makes mivo's own objects carries every flag
# before --, and the command that links mivo every flag after it: a recipe that drops the
# distribution's flags builds, and passes its tests, all the same.
built_with() {
  local log=$1 compiles links flag
  shift
  compiles=$(grep -E '(c\+\+|g\+\+).* -c .*/src/[a-z/_]+\.cpp' "$log" || true)
  links=$(grep -E '(c\+\+|g\+\+).* -o mivo(-lsp)?( |$)' "$log" || true)
  if [ -z "$compiles" ] || [ "$(grep -cE -- '-o mivo( |$)' <<< "$links")" != 1 ] ||
    [ "$(grep -cE -- '-o mivo-lsp( |$)' <<< "$links")" != 1 ]; then
    echo "$log: no command that compiles mivo, or not one link each of mivo and mivo-lsp" >&2
    return 1
  fi
  local lines=$compiles pattern
  for flag in "$@"; do
    if [ "$flag" = -- ]; then lines=$links; continue; fi
    # The flag whole, alone or inside -Wp,… or -Wl,…
    pattern="(^| |,)$(sed 's/[].[^$*+?(){}|\\]/\\&/g' <<< "$flag")( |,|\$)"
    if grep -vqE -- "$pattern" <<< "$lines"; then
      echo "$log: a command lacks $flag:" >&2
      grep -vE -- "$pattern" <<< "$lines" | head -n 1 >&2
      return 1
    fi
  done
  echo "built with the distribution's flags: $(wc -l <<< "$compiles") compiles, $(wc -l <<< "$links") links"
}

step "The recipes name this release's version, hashes and address, with what reviewers ask for"
python3 packaging/recipes.py check "$dist"
python3 packaging/review.py recipes
releases=$(python3 -c 'import sys; sys.path.insert(0, "packaging"); import recipes; print(recipes.RELEASES)')

# Serves a folder on the loopback address, once it answers: its address in served_at, the
# server's process in server (stopped with kill "$server").
serve_folder() {
  local port tries=0
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  python3 -m http.server --bind 127.0.0.1 --directory "$1" "$port" >/dev/null 2>&1 &
  server=$!
  served_at=http://127.0.0.1:$port/
  until python3 -c "import urllib.request; urllib.request.urlopen('$served_at')" 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -lt 50 ] || { kill "$server"; echo "check-recipes: $1 was never served" >&2; return 1; }
    sleep 0.1
  done
}

# uscan, with the watch file of the Debian packaging and the release key as
# debian/upstream/signing-key.asc, finds this release's source archive and nothing else in a
# listing of the release files, served on the loopback address, downloads it and checks its
# signature; and refuses it signed by another key.
uscan_finds_the_archive() {
  local served=$work/served uscan=$work/uscan report
  mkdir -p "$served" "$uscan/debian/upstream" "$uscan/got"
  cp "$dist"/* "$served/"
  serve_folder "$served" || return 1
  sed "s|^$releases |$served_at |" packaging/debian/watch > "$uscan/debian/watch"
  cp "$release_key" "$uscan/debian/upstream/signing-key.asc"
  printf 'mivo (0-1) unstable; urgency=medium\n\n  * Before any release.\n\n -- %s  %s\n' \
    "mivo developers <maintainers@mivo.dev>" "$(date -u -R -d @0)" > "$uscan/debian/changelog"
  fetch() { (cd "$uscan" && uscan --dehs --download --destdir "$uscan/got" --no-symlink 2>&1); }
  report=$(fetch) || true
  local found url
  found=$(sed -n 's|.*<upstream-version>\(.*\)</upstream-version>.*|\1|p' <<< "$report")
  url=$(sed -n 's|.*<upstream-url>\(.*\)</upstream-url>.*|\1|p' <<< "$report")
  if [ "$found" != "$version" ] || [ "$url" != "${served_at}mivo-$version.tar.gz" ] ||
    ! grep -q '^gpgv: Good signature' <<< "$report" || ! cmp -s "$uscan/got/mivo-$version.tar.gz" "$archive"; then
    echo "uscan: the watch file found version '$found' at '$url', not the signed source archive:" >&2
    echo "$report" >&2
    kill $server
    return 1
  fi
  echo "uscan: found $version, mivo-$version.tar.gz, among $(ls "$served" | wc -l) release files; its signature verified"
  cp "$work/other.asc" "$served/mivo-$version.tar.gz.asc"
  rm -f "$uscan/got"/*
  if report=$(fetch); then
    echo "uscan: took the source archive signed by another key:" >&2
    echo "$report" >&2
    kill $server
    return 1
  fi
  kill $server
  grep -q 'OpenPGP signature did not verify' <<< "$report"
  echo "uscan: refused the archive signed by another key"
}

debian() {
  step "Debian: debian/copyright is true for every file of the source archive"
  python3 packaging/review.py copyright "$archive" packaging/debian/copyright
  step "Debian: the watch file, tried with uscan on a listing of the release files"
  uscan_finds_the_archive
  step "Debian: the source package, from the source archive"
  local out=$work/debian
  # A filing's ITP bug and uploader, stand-ins here, so that what lintian reads is what a
  # filing makes.
  MIVO_DEBIAN_ITP=1000000 MIVO_DEBIAN_UPLOADER="mivo uploader <uploader@mivo.dev>" \
    MIVO_RELEASE_KEY=$release_key packaging/debian-source.sh "$archive" "$out"
  grep -q " mivo_$version.orig.tar.gz.asc$" "$out/mivo_$version-1.dsc" ||
    { echo "Debian: the source package lacks the archive's signature" >&2; return 1; }
  tar -xJf "$out/mivo_$version-1.debian.tar.xz" -C "$work" debian/changelog
  python3 packaging/review.py debian-changelog "$work/debian/changelog"
  chown -R "$builder:" "$out"
  local release
  for release in bookworm sid; do
    step "Debian: a clean $release chroot (mmdebstrap)"
    local tarball=$work/$release.tar.zst
    # A mirror's copy of sid may be past the date its Release file is valid until.
    mmdebstrap --quiet --mode=unshare --variant=buildd \
      --aptopt='Acquire::Check-Valid-Until "false"' "$release" "$tarball" "$mirror"
    chmod 0644 "$tarball"
    step "Debian: sbuild in $release, the unprivileged tests, lintian --pedantic of $release"
    as_builder mkdir "$out/$release"
    (cd "$out" && as_builder sbuild --chroot-mode=unshare --chroot="$tarball" --dist=unstable \
      --no-apt-upgrade --no-apt-distupgrade -j2 --no-run-autopkgtest --no-run-piuparts \
      --run-lintian --lintian-opts='--pedantic --display-info --fail-on error,warning' \
      --build-dir="$out/$release" "mivo_$version-1.dsc" >/dev/null) || {
      tail -n 60 "$out/$release"/*.build
      return 1
    }
    local log
    log=$(ls "$out/$release"/mivo_"$version"-1_amd64-*.build)
    no_skipped_tests "$log"
    ran_every_test "$log" packaging/debian/rules
    sed -n '/^Running lintian/,/^I: Lintian run was/p' "$log"
    # sbuild reports lintian's refusal (--fail-on) in its summary, and still succeeds.
    if ! grep -qE '^Lintian: (pass|info)$' "$log"; then
      echo "Debian: lintian did not pass in $release: $(grep -E '^Lintian: ' "$log")" >&2
      return 1
    fi
  done
  local deb=$out/bookworm/mivo_${version}-1_amd64.deb
  step "Debian: autopkgtest, in an isolated bookworm (unshare)"
  # A testbed as autopkgtest wants one: its package lists kept, apt-ftparchive at hand.
  mmdebstrap --quiet --mode=unshare --variant=minbase --include=apt-utils \
    --skip=cleanup/apt/lists bookworm "$work/testbed.tar.zst" "$mirror"
  autopkgtest "$deb" "$out/mivo_$version-1.dsc" -- unshare --release bookworm \
    --tarball "$work/testbed.tar.zst"
  step "Debian: piuparts (install, remove, purge) in bookworm"
  mmdebstrap --quiet --variant=minbase bookworm "$work/piuparts-base.tar.gz" "$mirror"
  piuparts --basetgz="$work/piuparts-base.tar.gz" --distribution=bookworm \
    --mirror="$mirror main" --tmpdir="$work" "$deb" > "$work/piuparts.log" 2>&1 || {
    tail -n 40 "$work/piuparts.log"
    return 1
  }
  grep -E 'PASS|FAIL' "$work/piuparts.log"
  step "Debian: the package installed here, run, and removed"
  dpkg -i "$deb"
  try_installed /usr/bin/mivo
  man -w mivo
  PATH=/usr/bin:$PATH packaging/debian/tests/language-server
  man -w mivo-lsp
  dpkg --purge mivo
}

rpm_recipe() {
  step "RPM: the recipe's %changelog is its own"
  python3 packaging/review.py rpm-changelog packaging/rpm/mivo.spec
  step "RPM: rpmbuild -ba of mivo.spec with Fedora's flags, and stand-ins for its CMake macros"
  local top=$work/rpm
  mkdir -p "$top/SOURCES"
  cp "$archive" "$archive.asc" packaging/rpm/mivo.spec packaging/rpm/macros.cmake-stand-in \
    packaging/rpm/fedora-flags.macros packaging/rpm/gpgverify-stand-in "$top/SOURCES/"
  cp "$release_key" "$top/SOURCES/mivo-release-key.asc"
  chown -R "$builder:" "$top"
  rpm_as_builder() {
    as_builder rpmbuild "$@" --nodeps --load "$top/SOURCES/macros.cmake-stand-in" \
      --load "$top/SOURCES/fedora-flags.macros" --define "_topdir $top" "$top/SOURCES/mivo.spec"
  }
  step "RPM: %prep's gpgverify refuses the source archive signed by another key"
  cp "$work/other.asc" "$top/SOURCES/mivo-$version.tar.gz.asc"
  if rpm_as_builder -bp > "$top/prep.log" 2>&1; then
    echo "RPM: %prep took the source archive signed by another key" >&2
    cat "$top/prep.log" >&2
    return 1
  fi
  grep -E "^gpgv: (Can't check signature|BAD signature)" "$top/prep.log"
  cp "$archive.asc" "$top/SOURCES/"
  # As an ordinary user, as Fedora's builders build. Debian's rpm has no database of what is
  # installed here: the BuildRequires are read, not met.
  rpm_as_builder -ba > "$top/build.log" 2>&1 || {
    tail -n 60 "$top/build.log"
    return 1
  }
  built_with "$top/build.log" -D_FORTIFY_SOURCE=3 -D_GLIBCXX_ASSERTIONS -fstack-protector-strong \
    -fstack-clash-protection -fcf-protection -flto=auto -fPIE -- -Wl,-z,now -Wl,-z,relro -pie -flto=auto
  grep '^gpgv: Good signature' "$top/build.log"
  no_skipped_tests "$top/build.log"
  ran_every_test "$top/build.log" packaging/rpm/mivo.spec
  local package
  package=$(ls "$top"/RPMS/*/mivo-"$version"-1.*.rpm)
  step "RPM: rpmlint"
  rpmlint -c packaging/rpm/fedora.toml -r packaging/rpm/rpmlintrc "$top"/SRPMS/*.src.rpm "$package"
  rpm -qlp "$package"
  step "RPM: installed into a scratch root and run"
  local scratch=$work/rpm-root
  rpm --root "$scratch" --dbpath /var/lib/rpm --nodeps -i "$package"
  try_installed "$scratch/usr/bin/mivo"
  test -f "$scratch/usr/share/man/man1/mivo.1.gz" -o -f "$scratch/usr/share/man/man1/mivo.1"
  test -f "$scratch/usr/share/licenses/mivo/LICENSE"
}

arch_recipe() {
  step "Arch: .SRCINFO is what makepkg --printsrcinfo makes of the PKGBUILD"
  local build=$work/arch
  mkdir -p "$build"
  cp packaging/arch/PKGBUILD "$archive" "$build/"
  chown -R "$builder:" "$build"
  (cd "$build" && as_builder makepkg --printsrcinfo) | diff -u packaging/arch/.SRCINFO -
  step "Arch: makepkg --verifysource takes the archive's signature by the release key alone"
  # The release key in the builder's keyring, as an AUR user imports it, and in validpgpkeys.
  sed -i "s/^validpgpkeys=.*/validpgpkeys=('$fingerprint')/" "$build/PKGBUILD"
  as_builder gpg --batch --quiet --import "$release_key"
  # The other key too: makepkg must refuse it for not being in validpgpkeys, not for being unknown.
  GNUPGHOME=$other gpg --batch --armor --export | as_builder gpg --batch --quiet --import
  cp "$work/other.asc" "$build/mivo-$version.tar.gz.asc"
  chown "$builder:" "$build/mivo-$version.tar.gz.asc"
  if (cd "$build" && as_builder makepkg --verifysource > "$build/verify.log" 2>&1); then
    echo "Arch: makepkg took the source archive signed by another key" >&2
    cat "$build/verify.log" >&2
    return 1
  fi
  grep -E 'FAILED|is not in validpgpkeys|unknown public key' "$build/verify.log"
  cp "$archive.asc" "$build/"
  chown "$builder:" "$build/mivo-$version.tar.gz.asc"
  (cd "$build" && as_builder makepkg --verifysource) 2>&1 | grep -E 'Verifying source file signatures|Passed'
  as_builder gpgconf --kill gpg-agent
  step "Arch: makepkg as an ordinary user (the sha256, build, check(), package)"
  # With Arch's own makepkg.conf (flags, LTO); VERBOSE shows each command CMake's build runs.
  cp packaging/arch/makepkg-arch.conf "$build/"
  (cd "$build" && as_builder env PKGDEST="$build" VERBOSE=1 makepkg --config "$build/makepkg-arch.conf" \
    --nodeps --cleanbuild --noconfirm > "$build/build.log" 2>&1) || {
    tail -n 60 "$build/build.log"
    return 1
  }
  built_with "$build/build.log" -D_FORTIFY_SOURCE=3 -D_GLIBCXX_ASSERTIONS -fstack-clash-protection \
    -fcf-protection -fno-plt -flto=auto -- -Wl,-z,now -Wl,-z,relro -Wl,-z,pack-relative-relocs -flto=auto
  no_skipped_tests "$build/build.log"
  ran_every_test "$build/build.log" packaging/arch/PKGBUILD
  local package
  package=$(ls "$build"/mivo-"$version"-1-*.pkg.tar.*)
  step "Arch: pacman -U into a scratch root, and run"
  local scratch=$work/arch-root
  mkdir -p "$scratch/var/lib/pacman"
  pacman -U --noconfirm --nodeps --nodeps --root "$scratch" --dbpath "$scratch/var/lib/pacman" \
    --config /dev/null "$package"
  pacman -Ql --root "$scratch" --dbpath "$scratch/var/lib/pacman" --config /dev/null mivo
  try_installed "$scratch/usr/bin/mivo"
  # makepkg checked the signature again, with the builder's agent.
  as_builder gpgconf --kill gpg-agent
}

homebrew() {
  step "Homebrew: ruby -c, then what brew install and brew test do with the formula"
  ruby -c packaging/homebrew/mivo.rb
  ruby packaging/brew_runner.rb packaging/homebrew/mivo.rb "$archive" > "$work/brew.log" 2>&1 || {
    tail -n 40 "$work/brew.log"
    return 1
  }
  grep '^==>' "$work/brew.log"
}

windows() {
  step "Scoop and winget: the manifests against their schemas and the release files"
  /usr/bin/python3 packaging/check_windows_manifests.py "$dist"
}

nix() {
  step "Nix: nix-instantiate --parse, then a build through the stand-in of nixpkgs"
  nix-instantiate --parse packaging/nix/package.nix >/dev/null
  # Nix builds as an ordinary user of the nixbld group, as a Nix daemon does.
  getent group nixbld >/dev/null || groupadd --system nixbld
  id -u nixbld1 >/dev/null 2>&1 || useradd --system --no-create-home --home-dir /var/empty \
    --shell /usr/sbin/nologin -g nixbld -G nixbld nixbld1
  local result=$work/nix-result
  nix-build --option sandbox false --option substituters '' packaging/nixpkgs-stand-in.nix \
    --arg archive "$archive" -o "$result" > "$work/nix.log" 2>&1 || {
    tail -n 60 "$work/nix.log"
    return 1
  }
  nix-store --read-log "$(readlink -f "$result")" > "$work/nix-build.log"
  no_skipped_tests "$work/nix-build.log"
  ran_every_test "$work/nix-build.log" packaging/nix/package.nix
  try_installed "$result/bin/mivo"
  nix-store --delete "$(readlink -f "$result")" >/dev/null 2>&1 || true
}

# The project's own channels made from the release (packaging/channels.sh), and its apt
# repository used as a user would: served on the loopback address to a clean Debian 12, which
# adds the .sources stanza and the key, installs mivo and updates a ledger, upgrades to a newer
# version once the repository has one, and refuses the repository once its Release is changed
# after signing.
channels() {
  step "Own channels: the apt repository, the Homebrew tap and the Scoop bucket"
  local out=$work/channels
  packaging/channels.sh "$dist" "$out"
  test -f "$out/homebrew-mivo/Formula/mivo.rb" -a -f "$out/scoop-mivo/bucket/mivo.json"
  serve_folder "$out/apt" || return 1
  step "Own channels: a clean Debian 12 adds the apt repository and installs mivo"
  local root=$work/apt-root
  mmdebstrap --quiet --mode=root --variant=apt bookworm "$root" "$mirror"
  install -d "$root/etc/apt/keyrings"
  cp "$out/apt/mivo.asc" "$root/etc/apt/keyrings/mivo.asc"
  sed "s|^URIs: .*|URIs: $served_at|" "$out/apt/mivo.sources" > "$root/etc/apt/sources.list.d/mivo.sources"
  local in_root=(chroot "$root" env DEBIAN_FRONTEND=noninteractive)
  apt_in_root() {
    "${in_root[@]}" apt-get -q "$@" > "$work/apt.log" 2>&1 || { cat "$work/apt.log"; kill $server; return 1; }
  }
  apt_in_root update --error-on=any
  apt_in_root install -y mivo
  [ "$(chroot "$root" dpkg-query -W -f '${Version}' mivo)" = "$version" ]
  try_installed_in "$root" /usr/bin/mivo
  chroot "$root" test -x /usr/bin/mivo-lsp
  step "Own channels: a newer version in the repository, taken by apt upgrade"
  local newer=$work/newer unpacked=$work/unpacked next="$version+1"
  mkdir -p "$newer"
  dpkg-deb -R "$dist/mivo_${version}_amd64.deb" "$unpacked"
  sed -i "s/^Version: .*/Version: $next/" "$unpacked/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$unpacked" "$newer/mivo_${next}_amd64.deb" >/dev/null
  cp "$dist/SHA256SUMS" "$newer/"
  packaging/channels.sh "$newer" "$out" 2>/dev/null || {
    # channels.sh checks the recipes against DIST's sums, which name the release's files.
    echo "channels: the newer repository was not made" >&2; kill $server; return 1; }
  apt_in_root update --error-on=any
  apt_in_root upgrade -y
  [ "$(chroot "$root" dpkg-query -W -f '${Version}' mivo)" = "$next" ]
  try_installed_in "$root" /usr/bin/mivo
  step "Own channels: Release is valid for 14 days; apt refuses it once expired, and takes it signed again"
  local release=$out/apt/dists/stable/Release said valid
  valid=$(( $(date -d "$(sed -n 's/^Valid-Until: //p' "$release")" +%s) - $(date -d "$(sed -n 's/^Date: //p' "$release")" +%s) ))
  [ "$valid" = 1209600 ] || { echo "channels: Release is valid for $valid s, not 14 days" >&2; kill $server; return 1; }
  MIVO_APT_VALID=1 packaging/channels.sh --resign "$out" >/dev/null
  sleep 2
  if said=$("${in_root[@]}" apt-get update -q --error-on=any 2>&1); then
    echo "apt took a repository whose Release is past its Valid-Until:" >&2
    echo "$said" >&2
    kill $server
    return 1
  fi
  grep -E '^E: Release file for .* is expired' <<< "$said"
  packaging/channels.sh --resign "$out"
  apt_in_root update --error-on=any
  echo "apt took the repository signed again"
  step "Own channels: a Release changed after signing is refused"
  sed -i 's/^Label: mivo$/Label: not mivo/' "$out/apt/dists/stable/Release" "$out/apt/dists/stable/InRelease"
  local said
  if said=$("${in_root[@]}" apt-get update -q --error-on=any 2>&1); then
    echo "apt took a repository whose Release was changed after signing:" >&2
    echo "$said" >&2
    kill $server
    return 1
  fi
  grep -E '^[WE]: Failed to fetch .*BADSIG' <<< "$said"
  [ "$(chroot "$root" dpkg-query -W -f '${Version}' mivo)" = "$next" ]
  kill $server
  echo "apt refused the changed repository"
}

# try_installed, for a program inside the root $1 (a path there).
try_installed_in() {
  local root=$1 program=$2
  printf '          =1250.00\n  11/01/10 *paycheck   +2140.55\n  11/02/10 rent   -950.00   |  0.00\n' \
    > "$root/tmp/book.txt"
  chroot "$root" sh -c "cd /tmp && $program book.txt book.txt -v40 -b" | cmp - <(printf 'Balance is 2,440.55\r\n')
  printf '          =1250.00\r\n  11/01/10 *paycheck   +2140.55        |  3390.55\r\n  11/02/10 rent   -950.00              |  2440.55\r\n' |
    cmp "$root/tmp/book.txt" -
  echo "$program, installed by apt: updated a ledger and printed its balance"
}

for channel in "${channels[@]}"; do
  case $channel in
    debian) debian ;;
    rpm) rpm_recipe ;;
    arch) arch_recipe ;;
    homebrew) homebrew ;;
    windows) windows ;;
    nix) nix ;;
    channels) channels ;;
    *) echo "check-recipes: no channel $channel" >&2; exit 2 ;;
  esac
done
step "Every recipe built and checked"
