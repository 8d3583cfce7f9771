"""Commits made durable together, outside the database's write lock.

With synchronous=FULL SQLite fsyncs its write-ahead log inside COMMIT, while it
holds the write lock: every other writer waits out each fsync, and two writers
(the intake's group commit, a worker marking a part) cost two fsyncs where one
would do. Instead a transaction that must be durable commits with
synchronous=NORMAL (its frames written to the log, no fsync) and then waits here,
the lock already let go, until an fsync of the log that began after its commit
has returned. The log is written in order, so that fsync also carries every
commit before it; one fsync serves every writer that waits at the time.

Durability is that of synchronous=FULL: in WAL mode with NORMAL, SQLite itself
syncs the log before each checkpoint copies it into the database, syncs the
database after, and syncs the log's header when it begins to reuse the file; what
a commit wrote is thus on disk once the log's file is fsynced, or already in the
synced database. A log file that is new (the first flush of it) has its folder
fsynced too, as FULL does, so that the file itself survives. A log that is gone
was folded into the database and removed."""

from __future__ import annotations

import os
import threading
from typing import Optional, Tuple

from .errors import StoreUnflushed


class GroupFlush:
    def __init__(self, log_path: str) -> None:
        self.log_path = log_path
        self._count = threading.Lock()
        self._flushing = threading.Lock()   # one fsync at a time; those who wait meanwhile share the next
        self._committed = 0   # commits made so far, numbered in order
        self._durable = 0     # every commit up to this number is on disk
        self._known_log = None  # type: Optional[Tuple[int, int]]  # the log file (device, inode) whose name is on disk

    def committed(self) -> int:
        """Numbers a commit that has just returned (called while the write lock is still held)."""
        with self._count:
            self._committed += 1
            return self._committed

    def wait_durable(self, number: int) -> None:
        """Returns once commit ``number`` is on disk; StoreUnflushed when the fsync fails (the commit was
        made and others may see it, but whether it would survive a power cut is not known)."""
        if self._durable >= number:
            return
        with self._flushing:
            if self._durable >= number:   # the fsync this writer waited behind carried its commit
                return
            with self._count:
                covered = self._committed   # every one of these wrote its frames before now
            try:
                descriptor = os.open(self.log_path, os.O_RDONLY)
            except FileNotFoundError:
                descriptor = None
            except OSError as error:
                raise StoreUnflushed("the database's log could not be opened to flush it (%s)" % error) from error
            if descriptor is not None:
                try:
                    os.fsync(descriptor)
                    identity = os.fstat(descriptor)
                    if (identity.st_dev, identity.st_ino) != self._known_log:
                        self._sync_folder()
                        self._known_log = (identity.st_dev, identity.st_ino)
                except OSError as error:
                    raise StoreUnflushed("the database's log could not be flushed to disk (%s)" % error) from error
                finally:
                    os.close(descriptor)
            self._durable = max(self._durable, covered)

    def _sync_folder(self) -> None:
        folder = os.open(os.path.dirname(os.path.abspath(self.log_path)), os.O_RDONLY)
        try:
            os.fsync(folder)
        finally:
            os.close(folder)
