"""Helpers for tests that talk to pseudo-terminals."""

import contextlib
import os
from typing import Iterator, Set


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


@contextlib.contextmanager
def holding_pty(path: str) -> Iterator[None]:
    """Keeps the pty at `path` open on its terminal side for the block.

    Once its owner closes the other side, the node leaves /dev/pts at once, but its number is
    free for a new pty only when every descriptor on it is closed.  A test that checks the
    node is gone holds one, or a pty opened meanwhile by a parallel test could take the same
    number, and so the same path.
    """
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        yield
    finally:
        os.close(fd)
