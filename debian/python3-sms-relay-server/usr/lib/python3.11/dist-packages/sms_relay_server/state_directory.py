"""The state directory belongs to one running service at a time.

``serve`` takes an exclusive lock (fcntl.flock) on ``serve.lock`` in the state
directory before it opens the store, and holds it until the process ends; the
file holds the holder's pid. A second service on the same directory would run
start-up recovery over the first one's parts in flight (marking `unknown` a
part that is being sent) and both would send from one queue, so it is refused at
once. The kernel drops the lock when the holder dies however it dies, so a stale
file never blocks a restart.

A database file that is there but empty (0 bytes: a copy that failed, a
truncated restore) is refused too: SQLite would take it for a new database and
the service would start with an empty store, the messages silently gone.
"""

from __future__ import annotations

import fcntl
import os

from .config import ConfigError
from .store import DATABASE_NAME

LOCK_NAME = "serve.lock"


def hold(state_dir: str) -> int:
    """Takes the state directory's lock for this process; the lock file's descriptor (kept open for the
    service's lifetime: closing it gives the lock up). ConfigError naming the holder when another has it."""
    path = os.path.join(state_dir, LOCK_NAME)
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        holder = os.pread(fd, 32, 0).decode("ascii", "replace").strip() or "unknown"
        os.close(fd)
        raise ConfigError("the state directory %s is in use by the running service with pid %s; stop it first, "
                          "or give this one another --state-dir" % (state_dir, holder)) from None
    os.ftruncate(fd, 0)
    os.pwrite(fd, b"%d\n" % os.getpid(), 0)
    return fd


def check_database(state_dir: str) -> None:
    """ConfigError when the database file is there and empty."""
    path = os.path.join(state_dir, DATABASE_NAME)
    try:
        size = os.stat(path).st_size
    except OSError:   # absent: a new store; unreadable: opening the store says why
        return
    if size == 0:
        raise ConfigError("the database %s is an empty file (0 bytes), not a store: restore it from a backup, or "
                          "remove it to start with an empty store" % path)
