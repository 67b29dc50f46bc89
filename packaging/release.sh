#!/usr/bin/env bash
# Builds every release file of mivo into dist/, the same bit for bit wherever and whenever it
# is run from a clean clone of one commit:
#   mivo-VERSION-linux-x86_64.tar.gz, mivo-VERSION-linux-arm64.tar.gz  static programs
#   mivo_VERSION_amd64.deb, mivo_VERSION_arm64.deb                     Debian, Ubuntu
#   mivo-VERSION-1.x86_64.rpm, mivo-VERSION-1.aarch64.rpm              Fedora, RHEL, SUSE
#   mivo-VERSION-macos.tar.gz                                          one program for every Mac
#   mivo-VERSION-win64.zip                                             Windows
#   mivo-VERSION.vsix                                                  the VS Code extension
#   mivo-VERSION.tar.gz                                                the source, for packagers
#   SHA256SUMS, and when a key is given SHA256SUMS.asc and mivo-VERSION.tar.gz.asc, OpenPGP
#   signatures of it and of the source archive (which uscan, makepkg and Fedora's gpgverify
#   check by themselves):
#     MIVO_SIGNING_KEY=FINGERPRINT [GNUPGHOME=FOLDER] packaging/release.sh
#   the key's keyring outside the tree, never in it (packaging/sign.sh). SHA256SUMS lists no
#   signature: a signature is checked by itself, and is not the same bit for bit when made again.
# The archives and the ZIP carry editors/ (the Vim, Emacs and VS Code packages' sources); the
# Debian and RPM packages install the Vim and Neovim plugin and mivo.el where those editors
# find them.
# The version is the CMake project's; every time in every file is the day of the newest version
# in CHANGELOG.md, not the commit's, so that a commit that only brings the package managers'
# recipes up to date (they name the hashes of the source archive and the ZIP) changes no release
# file. Needs
# what .ci/run installs: the cross compilers, zig (packaging/zig.sh), groff, llvm, rpm, vim
# (for the plugin's help tags), and npm (the extension's packages from the npm registry).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ -n "$(git status --porcelain)" ]; then
  echo "release: the tree has changes that are not committed; a release is made of a commit" >&2
  exit 1
fi
version=$(sed -n 's/^project(mivo VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
maintainer="mivo developers <maintainers@mivo.dev>"
summary="keep the running balance of a hand-kept ledger"
release_day=$(sed -n 's/^## [0-9.]* (\([0-9-]*\))$/\1/p' CHANGELOG.md | head -n 1)
export SOURCE_DATE_EPOCH=$(date -u -d "$release_day" +%s)
export TZ=UTC LC_ALL=C.UTF-8
umask 022
jobs=2
work=$root/build-release
dist=$root/dist
rm -rf "$work" "$dist"
mkdir -p "$work" "$dist"
export MIVO_ZIG=${MIVO_ZIG:-$(packaging/zig.sh)}
lipo=$(command -v llvm-lipo || command -v llvm-lipo-14)

# The JSON library's headers (header-only), which mivo-lsp is built with for every system.
json_include=$work/json-include
mkdir -p "$json_include"
cp -r /usr/include/nlohmann "$json_include/"

# Builds the programs alone (mivo and mivo-lsp) into build-release/NAME with the toolchain file
# (or none) and the settings given; a build's folder leaves no trace in the programs.
build() {
  local name=$1 toolchain=$2
  shift 2
  local settings=(-DCMAKE_BUILD_TYPE=Release -DMIVO_TESTS=OFF "-DMIVO_JSON_INCLUDE=$json_include")
  [ -n "$toolchain" ] && settings+=("-DCMAKE_TOOLCHAIN_FILE=$root/cmake/$toolchain.cmake")
  cmake -S "$root" -B "$work/$name" "${settings[@]}" "$@" >/dev/null
  cmake --build "$work/$name" -j"$jobs" --target mivo mivo-lsp >/dev/null
  echo "built $name"
}

prefix_map="-ffile-prefix-map=$root=."
# Debian's and Fedora's programs are linked against the system's C library and hardened as
# theirs are; the C++ runtime goes in the program, so any C library from 2017 on does.
hardened=(-DMIVO_STATIC=OFF
  "-DCMAKE_CXX_FLAGS=-fstack-protector-strong -D_FORTIFY_SOURCE=2 -fPIE $prefix_map"
  "-DCMAKE_EXE_LINKER_FLAGS=-pie -Wl,-z,relro -Wl,-z,now -static-libstdc++ -static-libgcc")
build linux-x86_64 "" -DMIVO_STATIC=ON "-DCMAKE_CXX_FLAGS=$prefix_map"
build linux-arm64 aarch64-linux-gnu -DMIVO_STATIC=ON "-DCMAKE_CXX_FLAGS=$prefix_map"
build system-x86_64 "" "${hardened[@]}"
build system-arm64 aarch64-linux-gnu "${hardened[@]}"
build win64 mingw-w64 "-DCMAKE_CXX_FLAGS=$prefix_map" "-DCMAKE_EXE_LINKER_FLAGS=-Wl,--no-insert-timestamp"
# zig's linker signs a program for Apple silicon as it links it; stripping its symbols there
# (-s), not after, keeps the signature whole and the build folder's paths out.
build macos-x86_64 macos-x86_64 "-DCMAKE_CXX_FLAGS=$prefix_map" -DCMAKE_EXE_LINKER_FLAGS=-s
build macos-arm64 macos-arm64 "-DCMAKE_CXX_FLAGS=$prefix_map" -DCMAKE_EXE_LINKER_FLAGS=-s

# Strips a Linux program as Debian does.
strip_program() {
  "$1" --remove-section=.comment --remove-section=.note --strip-unneeded "$2"
}

# Lays out the files of an archive in build-release/NAME-stage/mivo-VERSION: the programs
# given, the manual pages, the README, the license and the editor packages.
stage() {
  local folder=$work/$1-stage/mivo-$version
  mkdir -p "$folder"
  cp "$2" "$3" "$folder/"
  cp "$work/linux-x86_64/mivo.1" "$work/linux-x86_64/mivo-lsp.1" README.md LICENSE "$folder/"
  git ls-files -z editors | xargs -0 cp --parents -t "$folder"
  echo "$folder"
}

# The editor packages as the systems' editors find them, in build-release/editors: the Vim
# plugin as a package that Vim loads from its system folder (and Neovim through a link), with
# its help tags made, and mivo.el with mivo-lsp.el in Emacs's site-lisp.
vim_plugin=usr/share/vim/vimfiles/pack/mivo/start/mivo
nvim_link=usr/share/nvim/site/pack/mivo/start/mivo
emacs_folder=usr/share/emacs/site-lisp
editors=$work/editors
mkdir -p "$editors/$vim_plugin" "$(dirname "$editors/$nvim_link")" "$editors/$emacs_folder"
(cd editors/vim && git ls-files -z | xargs -0 cp --parents -t "$editors/$vim_plugin")
vim -Nu NONE -i NONE -es -c "helptags $editors/$vim_plugin/doc" -c 'qa!'
ln -s ../../../../../vim/vimfiles/pack/mivo/start/mivo "$editors/$nvim_link"
cp editors/emacs/mivo.el editors/emacs/mivo-lsp.el "$editors/$emacs_folder/"
find "$editors" -type d -exec chmod 0755 {} +
find "$editors" -type f -exec chmod 0644 {} +

# The static Linux programs.
for arch in x86_64 arm64; do
  tool=strip
  [ "$arch" = arm64 ] && tool=aarch64-linux-gnu-strip
  strip_program "$tool" "$work/linux-$arch/mivo"
  strip_program "$tool" "$work/linux-$arch/mivo-lsp"
  python3 packaging/archive.py tar "$dist/mivo-$version-linux-$arch.tar.gz" \
    "$(stage "linux-$arch" "$work/linux-$arch/mivo" "$work/linux-$arch/mivo-lsp")"
done

# The manual page compressed, the change logs and the copyright (the source package's), for
# the packages.
gzip -9n < "$work/linux-x86_64/mivo.1" > "$work/mivo.1.gz"
gzip -9n < "$work/linux-x86_64/mivo-lsp.1" > "$work/mivo-lsp.1.gz"
python3 packaging/changelog.py debian "$maintainer" < CHANGELOG.md | gzip -9n > "$work/changelog.gz"
python3 packaging/changelog.py rpm "$maintainer" < CHANGELOG.md > "$work/rpm-changelog"
cp packaging/debian/copyright "$work/copyright"
description="mivo reads a ledger kept by hand in a plain text file, such as a checkbook
register, finds the amount on each line, keeps a running balance in whole
cents, and writes the ledger back with the balance in a column at a fixed
position. Run over its own output, it recomputes every column; with -b it
prints the final balance. An update in place is made safely: the new text
is flushed to disk beside the ledger and put in its place in one step.
mivo-lsp, a language server, gives the same balances, checks and update
in any editor that speaks the Language Server Protocol."

# The Debian packages.
for arch in amd64 arm64; do
  build_name=system-x86_64 tool=strip
  [ "$arch" = arm64 ] && build_name=system-arm64 tool=aarch64-linux-gnu-strip
  program=$work/$build_name/mivo
  server=$work/$build_name/mivo-lsp
  strip_program "$tool" "$program"
  strip_program "$tool" "$server"
  # The oldest C library whose symbol versions the programs ask for.
  glibc=$(objdump -T "$program" "$server" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -V |
    tail -n 1)
  tree=$work/deb-$arch
  install -D -m 0755 "$program" "$tree/usr/bin/mivo"
  install -D -m 0755 "$server" "$tree/usr/bin/mivo-lsp"
  install -D -m 0644 "$work/mivo.1.gz" "$tree/usr/share/man/man1/mivo.1.gz"
  install -D -m 0644 "$work/mivo-lsp.1.gz" "$tree/usr/share/man/man1/mivo-lsp.1.gz"
  install -D -m 0644 "$work/copyright" "$tree/usr/share/doc/mivo/copyright"
  install -D -m 0644 "$work/changelog.gz" "$tree/usr/share/doc/mivo/changelog.gz"
  cp -a "$editors/usr" "$tree/"
  mkdir -p "$tree/DEBIAN"
  {
    printf 'Package: mivo\nVersion: %s\nArchitecture: %s\n' "$version" "$arch"
    printf 'Maintainer: %s\n' "$maintainer"
    printf 'Installed-Size: %s\n' "$(du -k -s --apparent-size "$tree/usr" | cut -f1)"
    printf 'Depends: libc6 (>= %s)\nSection: utils\nPriority: optional\n' "$glibc"
    printf 'Description: %s\n' "$summary"
    sed 's/^/ /' <<< "$description"
  } > "$tree/DEBIAN/control"
  (cd "$tree" && find usr -type f | sort | xargs md5sum) > "$tree/DEBIAN/md5sums"
  chmod 0644 "$tree/DEBIAN/control" "$tree/DEBIAN/md5sums"
  find "$tree" -type d -exec chmod 0755 {} +
  find "$tree" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz --build "$tree" "$dist/mivo_${version}_$arch.deb" >/dev/null
done

# The RPM packages, of the same programs as the Debian ones.
sed -e "s|@VERSION@|$version|; s|@SUMMARY@|${summary^}|; s|@MAINTAINER@|$maintainer|" \
  packaging/mivo-rpm.in > "$work/mivo-rpm"
printf '%s\n' "$description" > "$work/description"
for arch in x86_64 aarch64; do
  build_name=system-x86_64
  [ "$arch" = aarch64 ] && build_name=system-arm64
  rpmbuild -bb --quiet --target "$arch-linux" "$work/mivo-rpm" \
    --define "_topdir $work/rpm-$arch" \
    --define "_rpmdir $dist" --define "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm" \
    --define "staged $work" --define "program $work/$build_name/mivo" \
    --define "server $work/$build_name/mivo-lsp" \
    --define "_buildhost reproducible" \
    --define "use_source_date_epoch_as_buildtime 1" \
    --define "clamp_mtime_to_source_date_epoch 1" \
    --define "source_date_epoch_from_changelog 0" \
    --define "_binary_payload w9.gzdio" \
    --define "_build_id_links none" >/dev/null
done

# One program for every Mac: the two slices joined as they are, signatures and all.
mkdir -p "$work/macos"
for program in mivo mivo-lsp; do
  "$lipo" -create "$work/macos-x86_64/$program" "$work/macos-arm64/$program" \
    -output "$work/macos/$program"
  python3 packaging/check_macos_signature.py "$work/macos/$program"
done
folder=$(stage macos "$work/macos/mivo" "$work/macos/mivo-lsp")
python3 packaging/archive.py tar "$dist/mivo-$version-macos.tar.gz" "$folder"

# Windows: the program, the README, the license, and the manual as text with CR LF line ends.
x86_64-w64-mingw32-strip "$work/win64/mivo.exe" "$work/win64/mivo-lsp.exe"
for page in mivo mivo-lsp; do
  groff -man -Tascii -P-cbou "$work/linux-x86_64/$page.1" | sed 's/$/\r/' > "$work/$page.txt"
done
editor_entries=()
while IFS= read -r -d '' file; do editor_entries+=("$file=$file"); done < <(git ls-files -z editors)
python3 packaging/archive.py zip "$dist/mivo-$version-win64.zip" \
  "$work/win64/mivo.exe" "$work/win64/mivo-lsp.exe" README.md LICENSE "$work/mivo.txt" \
  "$work/mivo-lsp.txt" "${editor_entries[@]}"

# The source archive that the package managers' recipes build from.
packaging/source-archive.sh "$dist" >/dev/null

# The VS Code extension.
packaging/vscode.sh "$dist" >/dev/null

(cd "$dist" && sha256sum -- * > SHA256SUMS && cat SHA256SUMS)
if [ -n "${MIVO_SIGNING_KEY:-}" ]; then
  packaging/sign.sh "$dist/SHA256SUMS"
  packaging/sign.sh "$dist/mivo-$version.tar.gz"
else
  echo "release: SHA256SUMS and the source archive are not signed (no MIVO_SIGNING_KEY)" >&2
fi
