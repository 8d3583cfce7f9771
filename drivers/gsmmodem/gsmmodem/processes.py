"""Which program holds a port: the pid behind a lock, told by its name, and whether it still runs."""

from __future__ import annotations

import os

from .visible import visible

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Optional


def alive(pid: int) -> bool:
    """Whether process ``pid`` exists (one of another user counts)."""
    try:
        os.kill(pid, 0)
    except PermissionError:
        return True
    except OSError:
        return False
    return True


def describe(pid: int) -> str:
    """``"minicom (pid 812)"``, or ``"pid 812"`` when its name cannot be read."""
    try:
        with open("/proc/%d/comm" % pid) as comm:
            # Any program may name itself with escape sequences; this name is shown to people.
            return "%s (pid %d)" % (visible(comm.read().strip()), pid)
    except OSError:
        return "pid %d" % pid


def flock_holder(path: str) -> Optional[int]:
    """The pid holding a flock on the file ``path``, as /proc/locks tells (Linux); None when unknown."""
    try:
        target = os.stat(path)
        with open("/proc/locks") as locks:
            table = locks.read()
    except OSError:
        return None
    # "1: FLOCK  ADVISORY  WRITE 7973 00:1a:3 0 EOF"; a waiter's line has "->" after the number.
    key = "%02x:%02x:%d" % (os.major(target.st_dev), os.minor(target.st_dev), target.st_ino)
    for line in table.splitlines():
        fields = line.split()
        if len(fields) >= 6 and fields[1] == "FLOCK" and fields[5] == key and fields[4].isdigit():
            return int(fields[4])
    return None
