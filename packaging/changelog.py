#!/usr/bin/env python3
"""Turns CHANGELOG.md into a package's change log.

    changelog.py debian|rpm MAINTAINER < CHANGELOG.md

The logs of the release's own .deb and .rpm, which carry upstream's changes. The recipes for the
distributions keep logs of their own (packaging/debian-source.sh, packaging/rpm/mivo.spec).

CHANGELOG.md holds a section "## VERSION (YYYY-MM-DD)" per version, newest first, with text and
"- " items; each line of text and each item becomes one entry of the log.
"""
import datetime
import re
import sys
import textwrap


def versions(text):
    found = []
    for match in re.finditer(r"^## (\S+) \((\d{4}-\d\d-\d\d)\)\n(.*?)(?=^## |\Z)", text, re.M | re.S):
        version, date, body = match.groups()
        entries, current = [], None
        for line in body.splitlines():
            if not line.strip():
                current = None
            elif line.startswith("- "):
                current = [line[2:].strip()]
                entries.append(current)
            elif current is not None and line.startswith("  "):
                current.append(line.strip())
            else:
                current = [line.strip()]
                entries.append(current)
        day = datetime.datetime.strptime(date, "%Y-%m-%d").replace(tzinfo=datetime.timezone.utc)
        found.append((version, day, [" ".join(e).replace("`", "") for e in entries]))
    return found


# Each log's heading, item mark and close of a version.
FORMS = {
    "debian": (
        lambda version, day, who: f"mivo ({version}) unstable; urgency=medium\n",
        "  * ",
        lambda version, day, who: f"\n -- {who}  {day.strftime('%a, %d %b %Y %H:%M:%S +0000')}\n",
    ),
    "rpm": (
        lambda version, day, who: f"* {day.strftime('%a %b %d %Y')} {who} - {version}-1",
        "- ",
        lambda version, day, who: "",
    ),
}


def log(kind, entries, maintainer):
    head, mark, tail = FORMS[kind]
    out = []
    for version, day, items in entries:
        out.append(head(version, day, maintainer))
        indent = " " * len(mark)
        out += [textwrap.fill(i, 78, initial_indent=mark, subsequent_indent=indent) for i in items]
        out.append(tail(version, day, maintainer))
    return "\n".join(out)


if __name__ == "__main__":
    kind, maintainer = sys.argv[1:]
    entries = versions(sys.stdin.read())
    sys.stdout.write(log(kind, entries, maintainer))
