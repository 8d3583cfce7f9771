"""The version is debian/changelog's, and every other place that carries it says the same (the check that
debian/rules runs before it builds)."""

import os
import re
import shutil
import subprocess
import sys

import pytest

from helpers import ROOT

pytestmark = pytest.mark.once

CHECK = os.path.join("scripts", "check_versions.py")


def places():
    """The files the check reads, as it names them."""
    with open(os.path.join(ROOT, CHECK), encoding="utf-8") as file:
        return re.findall(r'^    \("([^"]+)", r', file.read(), re.MULTILINE)


def check(tree):
    return subprocess.run([sys.executable, os.path.join(tree, CHECK)], capture_output=True, text=True, timeout=30)


def changelog_version():
    with open(os.path.join(ROOT, "debian", "changelog"), encoding="utf-8") as file:
        return re.match(r"sms-relay \(([^)]+)\)", file.readline()).group(1)


def test_every_place_has_the_changelog_version():
    done = check(ROOT)
    assert done.returncode == 0 and done.stdout.strip() == changelog_version(), done.stderr
    assert len(places()) == 6


@pytest.fixture
def copy(tmp_path):
    """The check and the files it reads, in a tree of their own."""
    for path in [CHECK, os.path.join("debian", "changelog")] + places():
        os.makedirs(tmp_path / os.path.dirname(path), exist_ok=True)
        shutil.copyfile(os.path.join(ROOT, path), tmp_path / path)
    return tmp_path


@pytest.mark.parametrize("place", range(6))
def test_a_place_with_another_version_is_named(copy, place):
    path = copy / places()[place]
    version = changelog_version()
    text = path.read_text(encoding="utf-8")
    path.write_text(text.replace(version, "9.9.9", 1), encoding="utf-8")
    done = check(str(copy))
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr == "%s: version 9.9.9, but debian/changelog says %s\n" % (places()[place], version)


def test_a_new_changelog_entry_alone_is_refused(copy):
    changelog = copy / "debian" / "changelog"
    changelog.write_text("sms-relay (0.2.0) unstable; urgency=medium\n\n  * Next.\n\n -- x <x@example.org>  "
                         "Tue, 05 Jan 2027 00:00:00 +0000\n\n" + changelog.read_text(encoding="utf-8"))
    done = check(str(copy))
    assert done.returncode == 1 and len(done.stderr.splitlines()) == 6
