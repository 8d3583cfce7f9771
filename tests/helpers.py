"""Helpers shared by the extension's tests."""

import json
import os
import subprocess
import sys
import textwrap
from typing import Any, Iterable

import serial
import sms_relay

EXTENSION_DIR = os.path.dirname(os.path.abspath(sms_relay.__file__))
SERIAL_DIR = os.path.dirname(os.path.dirname(os.path.abspath(serial.__file__)))
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DRIVER_DIR = os.path.join(ROOT, "drivers", "gsmmodem")


def run_python(
    code: str,
    path: Iterable[str] = (EXTENSION_DIR, SERIAL_DIR, DRIVER_DIR),
    expect_success: bool = True,
) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter without site packages, with only
    `path` on sys.path, and returns the finished process."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    process = subprocess.run(
        [sys.executable, "-S", "-c", textwrap.dedent(code)],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    if expect_success and process.returncode != 0:
        # A negative status is the signal that ended it, such as -11 (SIGSEGV).
        raise AssertionError(f"subprocess failed with status {process.returncode}:\n{process.stderr}")
    return process


def run_python_json(code: str, **kwargs: Any) -> Any:
    """Runs `code`, which prints one JSON document last, and decodes it."""
    process = run_python(code, **kwargs)
    return json.loads(process.stdout.strip().splitlines()[-1])


def make_package(root: str, files: "dict[str, str]") -> str:
    """Writes a package tree of {relative path: source} under `root`."""
    for relative, source in files.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as file:
            file.write(textwrap.dedent(source))
    return root
