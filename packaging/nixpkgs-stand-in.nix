# A stand-in for the parts of nixpkgs that packaging/nix/package.nix uses, so that the recipe is
# evaluated and built here, where nixpkgs itself cannot be had. It is not nixpkgs: stdenv is
# this machine's compiler and CMake (the build runs outside Nix's sandbox), but the phases are
# nixpkgs' for a CMake package (unpack, configure with the flags of its CMake hook, build,
# check, install), and fetchurl is a fixed-output derivation, so the recipe's hash is checked
# against the source archive given.
#
#   nix-build --option sandbox false packaging/nixpkgs-stand-in.nix --arg archive ./mivo-VERSION.tar.gz
{ archive }:
let
  lib = {
    cmakeBool = name: value: "-D${name}:BOOL=${if value then "TRUE" else "FALSE"}";
    licenses.mit = {
      spdxId = "MIT";
      shortName = "mit";
      free = true;
    };
    maintainers.mivo = {
      name = "mivo developers";
      email = "maintainers@mivo.dev";
    };
    platforms.unix = [ "x86_64-linux" "aarch64-linux" "x86_64-darwin" "aarch64-darwin" ];
  };

  # The file a URL names, taken from the archive given rather than downloaded.
  fetchurl =
    { url, hash }:
    if baseNameOf url != baseNameOf (toString archive) then
      throw "fetchurl: ${url} is not the archive given (${baseNameOf (toString archive)})"
    else
      derivation {
        name = baseNameOf url;
        system = builtins.currentSystem;
        builder = "/bin/sh";
        args = [ "-c" "/bin/cp ${archive} $out" ];
        outputHashMode = "flat";
        outputHash = hash;
      };

  stdenv.mkDerivation =
    f:
    let
      attrs = f (attrs // { finalPackage = package; });
      package =
        derivation {
          name = "${attrs.pname}-${attrs.version}";
          system = builtins.currentSystem;
          builder = "/bin/bash";
          args = [ ./nixpkgs-stand-in-builder.sh ];
          PATH = "/usr/bin:/bin";
          inherit (attrs) src pname;
          cmakeFlags = attrs.cmakeFlags or [ ];
          doCheck = attrs.doCheck or false;
          checkPhase = attrs.checkPhase or "";
        }
        // {
          inherit (attrs) meta version pname;
          doCheck = attrs.doCheck or false;
        };
    in
    package;

  package = import ./nix/package.nix {
    inherit lib stdenv fetchurl;
    cmake = "cmake";
    gtest = "gtest";
    nlohmann_json = "nlohmann_json";
    python3 = "python3";
  };
in
assert package.meta.mainProgram == "mivo";
assert package.meta.license.spdxId == "MIT";
package
