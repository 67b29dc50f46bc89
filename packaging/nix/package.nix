{
  lib,
  stdenv,
  fetchurl,
  cmake,
  gtest,
  nlohmann_json,
  python3,
}:

stdenv.mkDerivation (finalAttrs: {
  pname = "mivo";
  version = "1.1.0";

  src = fetchurl {
    url = "https://mivo.dev/releases/mivo-${finalAttrs.version}.tar.gz";
    hash = "sha256-vBkMHlru0o9OBj93cAcsfYxUT0wwFbXQSUonf5Vq+eU=";
  };

  nativeBuildInputs = [ cmake ];
  buildInputs = [ nlohmann_json ];
  checkInputs = [ gtest ];
  # The language server's protocol test.
  nativeCheckInputs = [ python3 ];

  cmakeFlags = [ (lib.cmakeBool "MIVO_TESTS" finalAttrs.finalPackage.doCheck) ];

  doCheck = true;
  # The tests that need the superuser, mounted file systems, an editor or Wine are labelled so;
  # the slow ones fail every call of the program in turn.
  checkPhase = ''
    runHook preCheck
    ctest --output-on-failure -LE 'root|mount|editor|wine|slow|xattr'
    runHook postCheck
  '';

  meta = {
    description = "Keep the running balance of a hand-kept ledger";
    homepage = "https://mivo.dev";
    changelog = "https://mivo.dev/CHANGELOG.md";
    license = lib.licenses.mit;
    # At submission: the submitter's handle, added to maintainers/maintainer-list.nix in the
    # same pull request (nixpkgs takes no package without a maintainer).
    maintainers = [ lib.maintainers.mivo ];
    mainProgram = "mivo";
    platforms = lib.platforms.unix;
  };
})
