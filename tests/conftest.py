"""Shared test setup: the project's pure-Python tools and driver are used from the tree."""

import importlib.util
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = os.path.join(ROOT, "tools")
DRIVER = os.path.join(ROOT, "drivers", "gsmmodem")

for path in (DRIVER, TOOLS):
    if path not in sys.path:
        sys.path.insert(0, path)


def pytest_configure(config):
    spec = importlib.util.find_spec("sms_relay")
    if spec is None or spec.origin is None or spec.loader is None:
        # Without the built extension, the source folder sms_relay/ would be
        # imported as an empty namespace package.
        pytest.exit("the sms_relay extension is not built: run scripts/test.sh", returncode=2)


pytest_plugins = (
    ["modemsim.pytest_plugin"]
    if importlib.util.find_spec("modemsim.pytest_plugin") is not None
    else []
)
