#!/usr/bin/env python3
"""Reads the recipes as each channel's reviewers read them, for what a build cannot show.

    review.py debian-changelog CHANGELOG   the source package's log (debian/changelog) is its
                                          own: one entry, the initial release of this version
                                          as revision 1, nothing of the upstream log
    review.py rpm-changelog RECIPE         the same for the %changelog of an RPM recipe
    review.py copyright ARCHIVE COPYRIGHT  debian/copyright is true for every file of the source
                                          archive: a file another party wrote (its own licence
                                          text, its own copyright line or schema address) has a
                                          stanza of its own
    review.py recipes                      the metadata reviewers ask for: Nix's maintainers,
                                          Homebrew's livecheck, every release address from
                                          packaging/addresses

Each prints what it found wrong and exits 1, or says what it checked.
"""
import fnmatch
import json
import pathlib
import re
import sys
import tarfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
import recipes  # noqa: E402

problems = []


def expect(condition, message):
    if not condition:
        problems.append(message)


def version():
    return re.search(r"^project\(mivo VERSION ([0-9.]+) ", (ROOT / "CMakeLists.txt").read_text(), re.M)[1]


def upstream_items():
    """The texts of CHANGELOG.md's items, each as one line, for telling a copied entry."""
    items, current = [], None
    for line in (ROOT / "CHANGELOG.md").read_text().splitlines():
        if line.startswith("- "):
            current = [line[2:]]
            items.append(current)
        elif current is not None and line.startswith("  "):
            current.append(line.strip())
        else:
            current = None
    return [re.sub(r"[`*]", "", " ".join(item)) for item in items]


def copied(text):
    """The first upstream item whose opening words the text holds, if any."""
    flat = " ".join(text.split())
    for item in upstream_items():
        opening = " ".join(item.split()[:8])
        if len(opening) > 30 and opening in flat:
            return opening
    return None


def debian_changelog(path):
    text = pathlib.Path(path).read_text()
    entries = re.findall(r"^(\S+) \(([^)]+)\) ([^;]+); urgency=\S+$", text, re.M)
    expect(len(entries) == 1, f"{path}: {len(entries)} entries; before Debian takes the package it has one")
    if entries:
        name, number, distribution = entries[0]
        expect(name == "mivo", f"{path}: the entry is for {name}")
        expect(number == f"{version()}-1", f"{path}: version {number}, not {version()}-1")
        expect(distribution == "unstable", f"{path}: distribution {distribution}")
    items = re.findall(r"^  \* (.*(?:\n    .*)*)", text, re.M)
    expect(len(items) == 1 and items[0].startswith("Initial release."),
           f"{path}: the entry has {len(items)} items; the package's first says \"Initial release.\"")
    opening = copied(text)
    expect(opening is None, f"{path}: copies the upstream change log ({opening!r})")


def rpm_changelog(path):
    text = pathlib.Path(path).read_text()
    log = text[text.index("\n%changelog\n") + len("\n%changelog\n"):]
    entries = re.findall(r"^\* \w{3} \w{3} \d\d \d{4} .+ - (\S+)$", log, re.M)
    expect(len(entries) == 1, f"{path}: {len(entries)} %changelog entries; before a distribution takes the package it has one")
    expect(entries[:1] == [f"{version()}-1"], f"{path}: the entry is for {entries[:1]}, not {version()}-1")
    expect(re.search(r"^- Initial package$", log, re.M) is not None, f"{path}: no initial-package entry")
    opening = copied(log)
    expect(opening is None, f"{path}: %changelog copies the upstream change log ({opening!r})")


def copyright_stanzas(path):
    stanzas = []
    for block in re.split(r"\n\s*\n", pathlib.Path(path).read_text()):
        fields = dict(re.findall(r"^(Files|Copyright|License): *(.*(?:\n .*)*)", block, re.M))
        if "Files" in fields:
            stanzas.append((fields["Files"].split(), " ".join(fields.get("Copyright", "").split())))
    return stanzas


def foreign_mark(member, data):
    """What shows that another party wrote the file, or None."""
    head = data[:4096].decode("utf-8", "replace")
    owner = re.search(r"Copyright (?:\(c\) |©)?\d{4}(?:-\d{4})?,? (.+)", head)
    if owner and "mivo developers" not in owner.group(1):
        return f"copyright line: {owner.group(0).strip()}"
    if member.endswith(".json"):
        try:
            document = json.loads(data.decode("utf-8-sig"))
        except ValueError:
            return None
        if isinstance(document, dict) and "$id" in document and "mivo" not in str(document["$id"]):
            return f"a schema of {document['$id']}"
    return None


def debian_copyright(archive, path):
    stanzas = copyright_stanzas(path)
    with tarfile.open(archive) as tar:
        members = [m for m in tar.getmembers() if m.isfile()]
        for member in members:
            name = member.name.split("/", 1)[1]
            covering = [s for s in stanzas if any(fnmatch.fnmatchcase(name, p) for p in s[0])]
            expect(bool(covering), f"{path}: no stanza covers {name}")
            mark = foreign_mark(name, tar.extractfile(member).read())
            if mark is not None and covering:
                patterns, holder = covering[-1]
                expect(patterns != ["*"] and "mivo developers" not in holder,
                       f"{path}: {name} is another party's ({mark}) but is given to {holder!r}")
    return f"debian/copyright: {len(members)} files of {pathlib.Path(archive).name} checked"


def recipe_metadata():
    releases = recipes.RELEASES
    nix = (HERE / "nix/package.nix").read_text()
    expect(re.search(r"^\s*maintainers = \[ *\S.*\];", nix, re.M) is not None,
           "nix/package.nix: no meta.maintainers (nixpkgs takes no package without one)")
    brew = (HERE / "homebrew/mivo.rb").read_text()
    livecheck = re.search(r'^  livecheck do\n    url "([^"]+)"\n    regex\(.+\)\n  end$', brew, re.M)
    expect(livecheck is not None, "homebrew/mivo.rb: no livecheck, so a tap cannot follow releases")
    expect(livecheck is None or livecheck.group(1) == releases,
           "homebrew/mivo.rb: livecheck reads another address than the releases'")
    # Any address of a release file, or of the folder of them, is the one address.
    for path in sorted(HERE.rglob("*")):
        if not path.is_file() or path.suffix in (".py", ".sh", ".md") or "schemas" in path.parts:
            continue
        for url in re.findall(r"https?://[^\s\"')]+", path.read_text(errors="replace")):
            if re.search(r"releases|mivo[-_]\$|mivo-[0-9]|\.tar\.gz|\.zip", url):
                expect(url.startswith(releases), f"{path.relative_to(ROOT)}: {url} is not under {releases}")
    return f"recipes: maintainers, livecheck and every release address ({releases}) checked"


def main():
    commands = {"debian-changelog": (debian_changelog, 1), "rpm-changelog": (rpm_changelog, 1),
                "copyright": (debian_copyright, 2), "recipes": (recipe_metadata, 0)}
    if len(sys.argv) < 2 or sys.argv[1] not in commands or len(sys.argv) - 2 != commands[sys.argv[1]][1]:
        sys.exit(__doc__)
    check, _ = commands[sys.argv[1]]
    said = check(*sys.argv[2:])
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        sys.exit(1)
    print(said or f"{sys.argv[2]}: the package's own log, one initial entry for {version()}")


if __name__ == "__main__":
    main()
