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
                                          packaging/addresses, the RPMs' URL, the signature
                                          checks of the source archive; and each recipe's build
                                          needs against what CMake and the tests look for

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
    rpm_metadata()
    signature_checks()
    return (f"recipes: maintainers, livecheck, URL and every release address ({releases}) checked; "
            + check_needs())


# What the build looks for (find_package, find_program, a program a test is run with, CMake
# itself), and the package that gives it in each recipe: "build" needs are met for every build,
# "check" needs for the tests (Debian: <!nocheck>; Arch: checkdepends, unless the configuration
# already needs it; Nix: checkInputs or nativeCheckInputs). A need no recipe has to meet says why.
NEEDS = {
    "cmake": {"kind": "build", "debian": "cmake", "rpm": "cmake", "arch": "cmake",
              "nix": "cmake", "homebrew": "cmake"},
    "package nlohmann_json": {"kind": "build", "debian": "nlohmann-json3-dev",
                              # header-only: Fedora tracks its users by the -static name
                              "rpm": ["json-devel", "json-static"],
                              "arch": "nlohmann-json", "nix": "nlohmann_json",
                              "homebrew": "nlohmann-json"},
    # find_package(GTest REQUIRED) runs when the build is configured, so Arch needs it to build.
    "package GTest": {"kind": "check", "debian": "libgtest-dev", "rpm": "gtest-devel",
                      "arch": ("makedepends", "gtest"), "nix": "gtest"},
    "program python3": {"kind": "check", "debian": "python3", "rpm": "python3",
                        "arch": "python", "nix": "python3"},
    "program valgrind": "only valgrind_runs, labelled slow, which no recipe runs",
    "program groff": "only the manual as text of a Windows build",
    "program bash": "in every build root (Debian: Essential; Fedora's and Arch's build roots; Nix's stdenv)",
}
# What a recipe names that no need above accounts for, and why it may.
TOOLS = {"debian": {"debhelper-compat"}, "rpm": {"gcc-c++", "gnupg2"},  # gnupg2: %gpgverify
         "arch": set(), "nix": set(),
         "homebrew": set()}


def build_needs():
    """What the CMake files of a plain build look for: {need: where}."""
    found = {}
    for name in ("CMakeLists.txt", "tests/CMakeLists.txt"):
        text = re.sub(r"#.*", "", (ROOT / name).read_text())
        if name == "CMakeLists.txt":
            found.setdefault("cmake", name)
        for package in re.findall(r"find_package\(\s*(\w+)", text):
            found.setdefault(f"package {package}", name)
        for program in re.findall(r"find_program\(\s*\w+\s+(?:NAMES\s+)?([\w.+-]+)", text):
            found.setdefault(f"program {program}", name)
        # add_test(... COMMAND word ...): a program the test is run with, not one it builds.
        for command in re.findall(r"add_test\([^)]*?COMMAND\s+([\w.+-]+)\s", text):
            found.setdefault(f"program {command}", name)
    return found


def field(text, name):
    """The values of a Debian control field, each with its build profile (<!nocheck>) kept."""
    match = re.search(rf"^{name}:((?:.*)(?:\n[ \t]+.*)*)", text, re.M)
    values = {}
    for item in (match[1].split(",") if match else []):
        item = " ".join(item.split())
        if item:
            values[re.split(r"[ (<]", item)[0]] = item
    return values


def recipe_needs():
    """Each recipe's build needs: {recipe: {package: kinds}}, kinds a set of "build"/"check"."""
    needs = {}
    control = field((HERE / "debian/control").read_text(), "Build-Depends")
    needs["debian"] = {name: {"check"} if "<!nocheck>" in item else {"build", "check"}
                       for name, item in control.items()}
    spec = (HERE / "rpm/mivo.spec").read_text()
    needs["rpm"] = {name: {"build", "check"}
                    for name in re.findall(r"^BuildRequires:\s*([\w.+-]+)", spec, re.M)}
    pkgbuild = (HERE / "arch/PKGBUILD").read_text()
    needs["arch"] = {}
    for array, kinds in (("makedepends", {"build", "check"}), ("checkdepends", {"check"})):
        match = re.search(rf"^{array}=\(([^)]*)\)", pkgbuild, re.M)
        for name in re.findall(r"'([^']+)'", match[1] if match else ""):
            needs["arch"].setdefault(name, set()).update(kinds)
            needs["arch"][name].add(array)
    nix = (HERE / "nix/package.nix").read_text()
    needs["nix"] = {}
    for array, kinds in (("nativeBuildInputs", {"build"}), ("buildInputs", {"build"}),
                         ("checkInputs", {"check"}), ("nativeCheckInputs", {"check"})):
        match = re.search(rf"^\s*{array} = \[([^]]*)\];", nix, re.M)
        for name in (match[1].split() if match else []):
            needs["nix"].setdefault(name, set()).update(kinds)
    brew = (HERE / "homebrew/mivo.rb").read_text()
    needs["homebrew"] = {name: {"build"} for name in re.findall(r'^  depends_on "([^"]+)"', brew, re.M)}
    return needs, {"homebrew": "-DMIVO_TESTS=OFF" in brew}


def check_needs():
    found = build_needs()
    needs, untested = recipe_needs()
    accounted = {recipe: set(tools) for recipe, tools in TOOLS.items()}
    for need, where in sorted(found.items()):
        rule = NEEDS.get(need)
        expect(rule is not None, f"{where} looks for {need}: say in review.py's NEEDS which package "
                                 "of each recipe gives it, or why none needs to")
        if not isinstance(rule, dict):
            continue
        for recipe in needs:
            if rule["kind"] == "check" and untested.get(recipe):
                continue
            wanted = rule.get(recipe)
            expect(wanted is not None, f"review.py: NEEDS says nothing of {recipe} for {need}")
            if wanted is None:
                continue
            array = None
            if isinstance(wanted, tuple):
                array, wanted = wanted
            for package in [wanted] if isinstance(wanted, str) else wanted:
                accounted[recipe].add(package)
                kinds = needs[recipe].get(package)
                expect(kinds is not None, f"{recipe}: {where} looks for {need}, but the recipe's build "
                                          f"needs do not name {package}")
                if kinds is None:
                    continue
                expect(rule["kind"] in kinds, f"{recipe}: {package} is needed to {rule['kind']}, "
                                              f"but the recipe names it only for {sorted(kinds)}")
                expect(array is None or array in kinds, f"{recipe}: {package} belongs in {array}")
                if recipe == "debian" and rule["kind"] == "check":
                    expect(kinds == {"check"}, f"debian: {package} is needed for the tests alone: "
                                               "mark it <!nocheck>")
    for recipe, named in needs.items():
        for package in sorted(set(named) - accounted[recipe]):
            expect(False, f"{recipe}: the recipe needs {package}, which nothing in the build looks for")
    return f"build needs: {len(found)} things CMake looks for, against {len(needs)} recipes"


def rpm_metadata():
    for name in ("rpm/mivo.spec", "mivo-rpm.in"):
        text = (HERE / name).read_text()
        expect(re.search(r"^URL:\s+https://\S+$", text, re.M) is not None,
               f"packaging/{name}: no URL: (rpmlint: no-url-tag)")


def signature_checks():
    """Each recipe that fetches the source archive checks its signature, mivo-VERSION.tar.gz.asc."""
    watch = (HERE / "debian/watch").read_text()
    expect(re.search(r'^opts="?[^\n]*pgpsigurlmangle=s%\$%\.asc%', watch, re.M) is not None,
           "debian/watch: no pgpsigurlmangle, so uscan checks no signature")
    pkgbuild = (HERE / "arch/PKGBUILD").read_text()
    expect(re.search(r'^source=\(.*\$pkgver\.tar\.gz\.asc"\)$', pkgbuild, re.M) is not None
           and re.search(r"^validpgpkeys=\(", pkgbuild, re.M) is not None,
           "arch/PKGBUILD: the archive's .asc is not in source, or there is no validpgpkeys")
    spec = (HERE / "rpm/mivo.spec").read_text()
    expect(re.search(r"^Source1: +\S+\.tar\.gz\.asc$", spec, re.M) is not None
           and re.search(r"^%\{gpgverify\} --keyring='%\{SOURCE2\}' --signature='%\{SOURCE1\}' "
                         r"--data='%\{SOURCE0\}'$", spec, re.M) is not None,
           "rpm/mivo.spec: %prep does not check the archive's signature (%{gpgverify})")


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
