#!/usr/bin/env python3
"""The project's version is the one at the top of debian/changelog; every other place that carries it must agree.

    scripts/check_versions.py          prints the version, or each place that disagrees (exit 1)

To release X.Y.Z: a new debian/changelog entry (`dch -v X.Y.Z`), then the same number in each file of PLACES.
debian/rules runs this before it builds, and tests/test_versions.py runs it too.
"""

from __future__ import annotations

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHANGELOG = "debian/changelog"

# (file, the pattern whose group 1 is the version there). The relay's and the driver's modules are named here
# alone: when a module moves, this is the one line to change.
PLACES = (
    ("pyproject.toml", r'(?m)^version = "([^"]+)"'),
    ("meson.build", r"(?s)^project\(.*?version: '([^']+)'"),
    ("drivers/gsmmodem/pyproject.toml", r'(?m)^version = "([^"]+)"'),
    ("drivers/gsmmodem/gsmmodem/__init__.py", r'(?m)^__version__ = "([^"]+)"'),
    ("relay/pyproject.toml", r'(?m)^version = "([^"]+)"'),
    ("relay/sms_relay_server/__init__.py", r'(?m)^__version__ = "([^"]+)"'),
)


def read(path: str) -> str:
    with open(os.path.join(ROOT, path), encoding="utf-8") as file:
        return file.read()


def changelog_version() -> str:
    """The upstream part of the newest entry's version (a native package: the whole of it)."""
    found = re.match(r"\S+ \(([^)]+)\)", read(CHANGELOG))
    if not found:
        raise SystemExit("%s: the first line names no version" % CHANGELOG)
    version = found.group(1).split(":", 1)[-1]
    return version.rsplit("-", 1)[0] if "-" in version else version


def disagreements(version: str) -> list[str]:
    wrong = []
    for path, pattern in PLACES:
        found = re.search(pattern, read(path))
        if found is None:
            wrong.append("%s: no version found (pattern %s)" % (path, pattern))
        elif found.group(1) != version:
            wrong.append("%s: version %s, but %s says %s" % (path, found.group(1), CHANGELOG, version))
    return wrong


def main() -> int:
    version = changelog_version()
    wrong = disagreements(version)
    for line in wrong:
        print(line, file=sys.stderr)
    if not wrong:
        print(version)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
