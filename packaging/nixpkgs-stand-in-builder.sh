# The phases of nixpkgs' stdenv for a CMake package, as nixpkgs-stand-in.nix runs them: the
# flags are those of nixpkgs' CMake setup hook.
set -euo pipefail
runHook() { :; }
jobs=$(nproc)

# unpackPhase
tar -xf "$src"
cd "$(tar -tf "$src" | head -n 1 | cut -d/ -f1)"

# configurePhase
mkdir build
cd build
cmake .. -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$out" -DCMAKE_INSTALL_BINDIR="$out/bin" \
  -DCMAKE_INSTALL_MANDIR="$out/share/man" -DCMAKE_INSTALL_DOCDIR="$out/share/doc/$pname" \
  -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON -DCMAKE_SKIP_BUILD_RPATH=ON \
  -DBUILD_TESTING="$([ -n "$doCheck" ] && echo ON || echo OFF)" $cmakeFlags

# buildPhase
make -j"$jobs"

# checkPhase
if [ -n "$doCheck" ]; then
  eval "$checkPhase"
fi

# installPhase
make install
