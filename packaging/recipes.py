#!/usr/bin/env python3
"""Keeps the package managers' recipes in step with a release.

    recipes.py update DIST   writes the version, the addresses and the hashes of the release in
                             DIST (its SHA256SUMS) into every recipe, and .SRCINFO with makepkg
    recipes.py check DIST    lists each recipe that update would change, and fails if one would

The release files are published at the address packaging/addresses names (one folder for all
versions, as Debian's watch file, Scoop's checkver and Homebrew's livecheck read it). The
Debian source package takes its version and its change log's date from the source archive when
it is made (packaging/debian-source.sh); only its watch file is written here. The PKGBUILD's
validpgpkeys is the fingerprint of packaging/release-key.asc, the project's public release key
(empty until the key is made).
"""
import base64
import datetime
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
HERE = ROOT / "packaging"
MAINTAINER = "mivo developers <maintainers@mivo.dev>"


def addresses():
    found = {}
    for line in (HERE / "addresses").read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            name, address = line.split()
            found[name] = address if address.endswith("/") else address + "/"
    return found


RELEASES = addresses()["releases"]


def release_key():
    """The fingerprint of the project's release key, packaging/release-key.asc, quoted for a
    PKGBUILD; nothing until the key is made."""
    key = HERE / "release-key.asc"
    if not key.exists():
        return ""
    shown = subprocess.run(["gpg", "--batch", "--with-colons", "--show-keys", str(key)],
                           capture_output=True, text=True, check=True).stdout
    return "'" + re.search(r"^fpr:+([0-9A-F]{40}):", shown, re.M)[1] + "'"


def release(dist):
    version = re.search(r"^project\(mivo VERSION ([0-9.]+) ", (ROOT / "CMakeLists.txt").read_text(), re.M)[1]
    day = re.search(r"^## [0-9.]+ \((\d{4}-\d\d-\d\d)\)$", (ROOT / "CHANGELOG.md").read_text(), re.M)[1]
    sums = {}
    for line in (pathlib.Path(dist) / "SHA256SUMS").read_text().splitlines():
        digest, name = line.split(maxsplit=1)
        sums[name.lstrip("*")] = digest
    source, zip_file = f"mivo-{version}.tar.gz", f"mivo-{version}-win64.zip"
    for name in (source, zip_file):
        if name not in sums:
            sys.exit(f"recipes: {dist}/SHA256SUMS has no line for {name}")
    return {
        "version": version,
        "day": day,
        "source": sums[source],
        "source_sri": "sha256-" + base64.b64encode(bytes.fromhex(sums[source])).decode(),
        "zip": sums[zip_file],
    }


def substitute(text, rules, path):
    for pattern, replacement in rules:
        text, count = re.subn(pattern, replacement, text, flags=re.M)
        if count == 0:
            sys.exit(f"recipes: {path} has no line that matches {pattern}")
    return text


def rpm_changelog(r):
    """The RPM package's own log: until the package is taken by a distribution, one entry for
    the package's first version, which moves with the release it packages."""
    day = datetime.date.fromisoformat(r["day"]).strftime("%a %b %d %Y")
    return f"* {day} {MAINTAINER} - {r['version']}-1\n- Initial package\n"


def recipes(r):
    v = r["version"]
    zip_url = f"{RELEASES}mivo-{v}-win64.zip"
    return {
        "rpm/mivo.spec": [(r"^Version:( +)\S+$", rf"Version:\g<1>{v}"),
                          (r"^(Source0: +)\S+$", rf"\g<1>{RELEASES}%{{name}}-%{{version}}.tar.gz"),
                          (r"^(Source1: +)\S+$", rf"\g<1>{RELEASES}%{{name}}-%{{version}}.tar.gz.asc"),
                          (r"^(Source2: +)\S+$", rf"\g<1>{RELEASES}mivo-release-key.asc"),
                          (r"^%changelog\n(?:.*\n)*", lambda _: "%changelog\n" + rpm_changelog(r))],
        "arch/PKGBUILD": [(r"^pkgver=.*$", f"pkgver={v}"), (r"^pkgrel=.*$", "pkgrel=1"),
                          (r"^source=.*$", f'source=("{RELEASES}$pkgname-$pkgver.tar.gz" '
                                           f'"{RELEASES}$pkgname-$pkgver.tar.gz.asc")'),
                          (r"^sha256sums=.*$", f"sha256sums=('{r['source']}' 'SKIP')"),
                          (r"^validpgpkeys=.*$", f"validpgpkeys=({release_key()})")],
        "homebrew/mivo.rb": [(r'^(  url )".*"$', rf'\g<1>"{RELEASES}mivo-{v}.tar.gz"'),
                             (r'^(  sha256 )".*"$', rf'\g<1>"{r["source"]}"'),
                             (r'^(    url )".*"$', rf'\g<1>"{RELEASES}"')],
        "scoop/mivo.json": [(r'^(    "version": )".*"', rf'\g<1>"{v}"'),
                            (r'^(            "url": )"[^$\n]*"', rf'\g<1>"{zip_url}"'),
                            (r'^(        "url": )".*"', rf'\g<1>"{RELEASES}"'),
                            (r'^(                "url": )".*"', rf'\g<1>"{RELEASES}mivo-$version-win64.zip"'),
                            (r'^(            "hash": )".*"', rf'\g<1>"{r["zip"]}"')],
        "winget/MivoDevelopers.Mivo.yaml": [(r"^PackageVersion: .*$", f"PackageVersion: {v}")],
        "winget/MivoDevelopers.Mivo.locale.en-US.yaml": [(r"^PackageVersion: .*$", f"PackageVersion: {v}")],
        "winget/MivoDevelopers.Mivo.installer.yaml": [
            (r"^PackageVersion: .*$", f"PackageVersion: {v}"),
            (r"^ReleaseDate: .*$", f"ReleaseDate: {r['day']}"),
            (r"^(  InstallerUrl: ).*$", rf"\g<1>{zip_url}"),
            (r"^(  InstallerSha256: ).*$", rf"\g<1>{r['zip'].upper()}")],
        "nix/package.nix": [(r'^(  version = )".*";$', rf'\g<1>"{v}";'),
                            (r'^(    url = )".*";$', rf'\g<1>"{RELEASES}mivo-${{finalAttrs.version}}.tar.gz";'),
                            (r'^(    hash = )".*";$', rf'\g<1>"{r["source_sri"]}";')],
        "debian/watch": [(r"^https?://\S+ ", f"{RELEASES} ")],
    }


def srcinfo(pkgbuild):
    """What makepkg --printsrcinfo makes of the PKGBUILD text (run as an ordinary user)."""
    with tempfile.TemporaryDirectory() as folder:
        os.chmod(folder, 0o755)
        path = pathlib.Path(folder) / "PKGBUILD"
        path.write_text(pkgbuild)
        path.chmod(0o644)
        command = ["makepkg", "--printsrcinfo"]
        if os.geteuid() == 0:  # makepkg refuses the superuser
            command = ["runuser", "-u", "nobody", "--"] + command
            shutil.chown(folder, "nobody")
        made = subprocess.run(command, cwd=folder, capture_output=True, text=True)
        if made.returncode != 0:
            sys.exit(f"recipes: makepkg --printsrcinfo failed: {made.stderr}")
        return made.stdout


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("update", "check"):
        sys.exit(__doc__)
    mode, dist = sys.argv[1:]
    wanted = {}
    for name, rules in recipes(release(dist)).items():
        path = HERE / name
        wanted[name] = substitute(path.read_text(), rules, path)
    wanted["arch/.SRCINFO"] = srcinfo(wanted["arch/PKGBUILD"])
    stale = [name for name, text in wanted.items()
             if not (HERE / name).exists() or (HERE / name).read_text() != text]
    if mode == "update":
        for name in stale:
            (HERE / name).write_text(wanted[name])
            print(f"updated packaging/{name}")
        return
    for name in stale:
        print(f"packaging/{name} is stale: run packaging/recipes.py update DIST", file=sys.stderr)
    sys.exit(1 if stale else 0)


if __name__ == "__main__":
    main()
