"""Outside programs started by the tests lose the sanitizer's preload; Python children keep it."""

import shutil
import subprocess
import sys

import pytest

from outside_programs import without_preload_for_outside_programs


@pytest.fixture
def preloaded(monkeypatch):
    """LD_PRELOAD holding a harmless library, and the wrapper in place."""
    library = subprocess.run(["g++", "-print-file-name=libstdc++.so"], capture_output=True, text=True).stdout.strip()
    if not library.startswith("/") or shutil.which("env") is None:
        pytest.skip("needs g++'s libstdc++.so and env")
    monkeypatch.setenv("LD_PRELOAD", library)
    monkeypatch.setattr(subprocess.Popen, "__init__", without_preload_for_outside_programs(subprocess.Popen.__init__))
    return library


def preload_seen_by(command, **options):
    return subprocess.run(command, capture_output=True, text=True, check=True, **options).stdout.strip()


@pytest.mark.parametrize("explicit_env", [False, True], ids=["inherited", "given"])
def test_outside_program_runs_without_the_preload(preloaded, explicit_env):
    options = {"env": {"LD_PRELOAD": preloaded, "KEPT": "yes"}} if explicit_env else {}
    seen = preload_seen_by([shutil.which("env")], **options)
    assert "LD_PRELOAD=" not in seen
    if explicit_env:
        assert "KEPT=yes" in seen


def test_python_child_keeps_the_preload(preloaded):
    code = "import os; print(os.environ.get('LD_PRELOAD'))"
    assert preload_seen_by([sys.executable, "-c", code]) == preloaded
