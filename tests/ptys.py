"""Helpers for tests that talk to pseudo-terminals."""

import os
from typing import Set


def fds_open_on(path: str) -> Set[int]:
    """The file descriptors of this process that are open on `path` (a pty)."""
    target = os.path.realpath(path)
    found = set()
    for name in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + name) == target:
                found.add(int(name))
        except OSError:
            pass  # closed meanwhile (the listing's own descriptor)
    return found
