"""Shared test setup: the project's pure-Python tools and driver are used from the tree."""

import importlib.util
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = os.path.join(ROOT, "tools")
DRIVER = os.path.join(ROOT, "drivers", "gsmmodem")

for path in (DRIVER, TOOLS):
    if path not in sys.path:
        sys.path.insert(0, path)

pytest_plugins = (
    ["modemsim.pytest_plugin"]
    if importlib.util.find_spec("modemsim.pytest_plugin") is not None
    else []
)
