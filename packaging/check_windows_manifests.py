#!/usr/bin/env python3
"""Checks the Scoop and winget manifests against the package managers' own schemas
(packaging/schemas, kept as published) and against the release they install from:

    check_windows_manifests.py DIST

Each URL names a file of DIST, each hash is that file's line in DIST/SHA256SUMS, the ZIP holds
mivo.exe where the manifests say, and the version is mivo's everywhere. Needs python3-jsonschema
and python3-yaml.
"""
import json
import pathlib
import re
import sys
import zipfile

import jsonschema
import yaml

HERE = pathlib.Path(__file__).resolve().parent
SCHEMAS = HERE / "schemas"
# The newest manifest version winget's validation service takes (it refuses newer ones too).
MANIFEST_VERSION = "1.12.0"


class TextDatesLoader(yaml.SafeLoader):
    """YAML as winget reads it: an unquoted date such as ReleaseDate stays text."""


TextDatesLoader.yaml_implicit_resolvers = {
    first: [(tag, regex) for tag, regex in resolvers if tag != "tag:yaml.org,2002:timestamp"]
    for first, resolvers in yaml.SafeLoader.yaml_implicit_resolvers.items()
}

problems = []


def validate(document, schema_name, what):
    schema = json.loads((SCHEMAS / schema_name).read_text(encoding="utf-8-sig"))
    validator = jsonschema.Draft7Validator(schema, format_checker=jsonschema.FormatChecker())
    for error in sorted(validator.iter_errors(document), key=str):
        path = "/".join(str(p) for p in error.absolute_path)
        problems.append(f"{what}: {path or '(top)'}: {error.message}")


def expect(condition, message):
    if not condition:
        problems.append(message)


def main():
    dist = pathlib.Path(sys.argv[1])
    root = HERE.parent
    version = re.search(r"^project\(mivo VERSION ([0-9.]+) ", (root / "CMakeLists.txt").read_text(), re.M)[1]
    sums = {}
    for line in (dist / "SHA256SUMS").read_text().splitlines():
        digest, name = line.split(maxsplit=1)
        sums[name.lstrip("*")] = digest.lower()

    def release_file(url, digest, what):
        name = url.rsplit("/", 1)[-1]
        expect(name in sums, f"{what}: {url} names {name}, which is not a release file")
        expect(sums.get(name) == digest.lower(), f"{what}: the hash of {name} is not its SHA256SUMS line")
        return dist / name

    def holds(archive, member, what):
        with zipfile.ZipFile(archive) as z:
            expect(member in z.namelist(), f"{what}: {archive.name} holds no {member}")

    # Scoop
    scoop = json.loads((HERE / "scoop/mivo.json").read_text())
    validate(scoop, "scoop.schema.json", "scoop/mivo.json")
    expect(scoop["version"] == version, f"scoop/mivo.json: version {scoop['version']}, not {version}")
    app = scoop["architecture"]["64bit"]
    for program in scoop["bin"] if isinstance(scoop["bin"], list) else [scoop["bin"]]:
        holds(release_file(app["url"], app["hash"], "scoop/mivo.json"), program, "scoop/mivo.json")

    # winget: the version, installer and default locale files of one manifest.
    manifests = {}
    for kind, schema in (("", "version"), (".installer", "installer"), (".locale.en-US", "defaultLocale")):
        name = f"winget/MivoDevelopers.Mivo{kind}.yaml"
        document = yaml.load((HERE / name).read_text(encoding="utf-8"), Loader=TextDatesLoader)
        validate(document, f"winget.{schema}.{MANIFEST_VERSION}.json", name)
        expect(document["PackageIdentifier"] == "MivoDevelopers.Mivo", f"{name}: another package")
        expect(document["PackageVersion"] == version, f"{name}: version {document['PackageVersion']}, not {version}")
        expect(document["ManifestVersion"] == MANIFEST_VERSION,
               f"{name}: ManifestVersion {document['ManifestVersion']}, not {MANIFEST_VERSION}")
        expect(f".{MANIFEST_VERSION}.schema.json" in (HERE / name).read_text().splitlines()[0],
               f"{name}: its schema line names another manifest version")
        manifests[schema] = document
    installer = manifests["installer"]
    for entry in installer["Installers"]:
        archive = release_file(entry["InstallerUrl"], entry["InstallerSha256"], "winget installer")
        for nested in installer["NestedInstallerFiles"]:
            holds(archive, nested["RelativeFilePath"].replace("\\", "/"), "winget installer")
    expect(manifests["version"]["DefaultLocale"] == manifests["defaultLocale"]["PackageLocale"],
           "winget: the default locale is not the locale file's")

    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        sys.exit(1)
    print("scoop and winget manifests: valid, and consistent with the release")


if __name__ == "__main__":
    main()
