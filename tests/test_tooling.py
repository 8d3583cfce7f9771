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
    stubs = ["sms_relay/__init__.pyi", "sms_relay/py.typed", "sms_relay/send_sms.pyi"]
    assert sorted(n for n in names if not n.startswith("sms_relay-0.1.0.dist-info/")) == sorted(shared_objects + stubs)
    assert requires == ["Requires-Python: >=3.8", "Requires-Dist: pyserial>=3.0"]


# What CPython's headers need to know about a 64-bit Windows build.  The
# Windows pyconfig.h does not exist on this machine; this stand-in, written
# only into the test's own folder, declares just enough of it to compile.
WINDOWS_PYCONFIG = """\
#define MS_WIN64
#define MS_WIN32
#define MS_WINDOWS
#define NT_THREADS
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_WCHAR_T 2
#define HAVE_WCHAR_H 1
"""


@pytest.mark.once  # the Windows branches see one interpreter's headers as well as another's
@pytest.mark.parametrize("source", ["shared_object_dir.cpp", "c_stack.cpp"])
def test_platform_file_compiles_for_windows(tmp_path, source):
    """The Windows branch of each platform-dependent file compiles with the
    mingw-w64 cross compiler (it cannot be run here)."""
    compiler = require_tool("x86_64-w64-mingw32-g++")
    include = tmp_path / "include"
    shutil.copytree(sysconfig.get_paths()["include"], include)
    (include / "pyconfig.h").write_text(WINDOWS_PYCONFIG)
    result = run(
        [compiler, "-std=c++17", "-Wall", "-Wextra", "-Werror", "-fno-exceptions", "-fno-rtti",
         f"-I{include}", "-c", "-o", str(tmp_path / "platform.o"),
         os.path.join(ROOT, "sms_relay", source)],
    )
    assert result.returncode == 0, result.stderr


def test_shared_object_needs_no_cpp_runtime():
    readelf = require_tool("readelf")
    import sms_relay

    result = run([readelf, "--dynamic", sms_relay.__file__])
    needed = [line.split("[")[1].rstrip("]") for line in result.stdout.splitlines() if "(NEEDED)" in line]
    assert not [name for name in needed if name.startswith(("libstdc++", "libgcc_s"))], needed


def test_only_the_init_function_is_exported():
    nm = require_tool("nm")
    import sms_relay

    result = run([nm, "-D", "--defined-only", sms_relay.__file__])
    exported = [line.split()[-1] for line in result.stdout.splitlines() if " T " in line]
    assert exported == ["PyInit_sms_relay"]
