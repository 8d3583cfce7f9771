"""Checks by outside tools, run as ordinary tests: each is skipped where its
tool is missing.  The package layout check builds a wheel."""

import glob
import os
import shutil
import subprocess
import sys
import sysconfig
import zipfile

import pytest

from helpers import DRIVER_DIR, ROOT

SOURCES = sorted(glob.glob(os.path.join(ROOT, "sms_relay", "*.[ch]pp")))
PYTHON_PACKAGES = [
    os.path.join(DRIVER_DIR, "gsmmodem"),
    os.path.join(ROOT, "tools", "modemsim"),
]


def require_tool(name):
    path = shutil.which(name)
    if path is None:
        pytest.skip(f"{name} is not installed")
    return path


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=300, **kwargs)


# Checks of the sources and of the wheel's layout: one run covers every interpreter.
once = pytest.mark.once


@once
def test_sources_are_formatted():
    clang_format = require_tool("clang-format")
    result = run([clang_format, "--dry-run", "--Werror", *SOURCES], cwd=ROOT)
    assert result.returncode == 0, result.stderr


@once
def test_cppcheck_finds_nothing():
    cppcheck = require_tool("cppcheck")
    include = sysconfig.get_paths()["include"]
    result = run(
        [cppcheck, "--quiet", "--error-exitcode=1", "--language=c++", "--std=c++17",
         "--enable=warning,performance,portability", "--inline-suppr",
         "--suppress=missingIncludeSystem", f"-I{include}", *SOURCES],
        cwd=ROOT,
    )
    assert result.returncode == 0, result.stderr


@once
@pytest.mark.parametrize("package", PYTHON_PACKAGES, ids=os.path.basename)
def test_mypy_is_clean(package):
    mypy = require_tool("mypy")
    if sys.executable != "/usr/bin/python3":
        pytest.skip("mypy runs once, under Debian's python3")
    # No shared cache: the packages are checked side by side, by parallel test workers.
    result = run(
        [mypy, "--ignore-missing-imports", "--no-error-summary", "--no-incremental", "--cache-dir", os.devnull, package],
        cwd=ROOT,
    )
    assert result.returncode == 0, result.stdout + result.stderr


@once
@pytest.mark.slow
def test_wheel_holds_one_shared_object_at_its_top_level(tmp_path):
    if sys.executable != "/usr/bin/python3":
        pytest.skip("the wheel is checked once, under Debian's python3")
    # Built from a copy: meson-python writes a file naming the interpreter into
    # the source tree, which the builds of scripts/test.sh may be reading meanwhile.
    source = tmp_path / "source"
    shutil.copytree(
        ROOT, source, ignore=shutil.ignore_patterns(".git", ".venvs", ".shim", "build", "__pycache__", ".mesonpy-*")
    )
    result = run(
        [sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps",
         "--no-index", "--wheel-dir", str(tmp_path), str(source)],
        env=dict(os.environ, PIP_ROOT_USER_ACTION="ignore"),
    )
    assert result.returncode == 0, result.stderr
    (wheel,) = glob.glob(str(tmp_path / "sms_relay-*.whl"))
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        metadata = next(n for n in names if n.endswith(".dist-info/METADATA"))
        requires = [
            line for line in archive.read(metadata).decode().splitlines()
            if line.startswith(("Requires-Dist", "Requires-Python"))
        ]
    shared_objects = [name for name in names if name.endswith(".so")]
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    assert shared_objects == ["sms_relay" + suffix]
    assert [n for n in names if not n.startswith("sms_relay-0.1.0.dist-info/")] == shared_objects
    assert requires == ["Requires-Python: >=3.8", "Requires-Dist: pyserial>=3.0"]


def test_only_the_init_function_is_exported():
    nm = require_tool("nm")
    import sms_relay

    result = run([nm, "-D", "--defined-only", sms_relay.__file__])
    exported = [line.split()[-1] for line in result.stdout.splitlines() if " T " in line]
    assert exported == ["PyInit_sms_relay"]
