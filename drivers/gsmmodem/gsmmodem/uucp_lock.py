"""The UUCP lock file of a serial port, ``LCK..<device>``, as gammu, smsd, minicom and lockdev use it.

A program holding a port leaves its pid in ``/var/lock/LCK..ttyUSB2``: ten
characters, right-aligned, and a newline (some add their name after the pid). Taking the lock is creating that
file in one step (written under another name, then linked into place), so a
reader never sees it half written; a lock whose pid no longer runs, or whose
content says nothing, is left over from a program that died and is removed.
Where the lock folder is not writable (a user outside the lock group) the
driver goes on with flock alone, but still honours the files of others.
"""

from __future__ import annotations

import errno
import os
import stat
import time

from .processes import alive

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Optional, Tuple

# Where the lock is made; /var/lock is /run/lock on current systems.
LOCK_FOLDER = "/var/lock"
# Where locks of other programs are looked for as well.
OTHER_FOLDERS = ("/run/lock", "/var/spool/locks")
# A lock file with content that is no pid may be one still being written by a program that
# creates it in place; only after this long is it taken for left over.
UNREADABLE_GRACE = 2.0
# The holder of a lock file whose content cannot be read yet.
UNKNOWN = 0
# Errors that mean this user may not make lock files there: go on with flock alone.
_NOT_HERE = (errno.EACCES, errno.EPERM, errno.EROFS, errno.ENOENT, errno.ENOTDIR, errno.EXDEV, errno.ENOSPC,
             errno.EDQUOT)


def lock_file_name(port: str) -> str:
    """``LCK..ttyUSB2`` for /dev/ttyUSB2, and for any link to it (/dev/serial/by-id/...)."""
    return "LCK.." + os.path.basename(os.path.realpath(port))


def _read_pid(path: str) -> Tuple[Optional[int], float]:
    """(the pid in the lock file, or None when it holds none; its age in seconds). OSError if it is gone."""
    # Without blocking or following links: anyone may make a FIFO or a link of that name.
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NOCTTY", 0))
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            raise OSError(errno.EINVAL, "not a regular file", path)
        content = os.read(fd, 64)
        age = time.time() - status.st_mtime
    finally:
        os.close(fd)
    # The pid may be followed by more: gammu writes "     18051 gammu\n".
    fields = content.split()
    if fields and fields[0].isdigit():
        return int(fields[0]), age
    if len(content) == 4:  # the old binary form: a native int
        return int.from_bytes(content, "little"), age
    return None, age


class UucpLock:
    """The lock file of one port, taken with ``take`` and given back with ``release``."""

    def __init__(self, port: str, folder: Optional[str] = None, others: Tuple[str, ...] = OTHER_FOLDERS) -> None:
        self.folder = LOCK_FOLDER if folder is None else folder
        self.name = lock_file_name(port)
        self.path = os.path.join(self.folder, self.name)
        seen = {os.path.realpath(self.folder)}
        self._others = []
        for other in others:
            if os.path.realpath(other) not in seen:
                seen.add(os.path.realpath(other))
                self._others.append(os.path.join(other, self.name))
        self._ours = None  # type: Optional[Tuple[int, int]]  # (st_dev, st_ino) of the file we made
        self.written = False  # whether this lock made its file (else flock alone guards the port)

    def holder(self, own_flock: bool = False) -> Optional[int]:
        """The pid of a live program holding this port's lock file (UNKNOWN: one still being
        written), removing left-over files on the way; None when nobody holds it.

        ``own_flock``: the caller holds the port's flock, so a file naming this very process
        is left over from an earlier holder that had the same pid.
        """
        for path in [self.path] + self._others:
            holder = self._holder_in(path, own_flock)
            if holder is not None:
                return holder
        return None

    def _holder_in(self, path: str, own_flock: bool) -> Optional[int]:
        try:
            before = os.stat(path)
            pid, age = _read_pid(path)
        except OSError as error:
            # Gone is free; a file we may not read, or not a plain file, is somebody's lock.
            return None if error.errno == errno.ENOENT else UNKNOWN
        if pid is None and age < UNREADABLE_GRACE:
            return UNKNOWN
        if pid is not None and pid > 0 and alive(pid) and not (own_flock and pid == os.getpid()):
            return pid
        try:
            # Only the very file that was read: another program may have replaced it meanwhile.
            now = os.stat(path)
            if (now.st_dev, now.st_ino) == (before.st_dev, before.st_ino):
                os.unlink(path)
        except OSError:
            pass
        return None

    def take(self, own_flock: bool = False) -> Optional[int]:
        """None once the port is ours (the file made, or none can be made here); else the holder's pid."""
        for _ in range(3):
            holder = self.holder(own_flock)
            if holder is not None:
                return holder
            try:
                if self._create():
                    return None
            except OSError as error:
                if error.errno in _NOT_HERE:
                    return None
                raise
        holder = self.holder(own_flock)
        return UNKNOWN if holder is None else holder  # made and removed by others three times: not ours

    def _create(self) -> bool:
        """Makes the lock file in one step; False when another program made it first."""
        temporary = os.path.join(self.folder, "LTMP.%d.%s" % (os.getpid(), os.urandom(4).hex()))
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        try:
            try:
                os.write(fd, b"%10d\n" % os.getpid())
                info = os.fstat(fd)
            finally:
                os.close(fd)
            try:
                os.link(temporary, self.path)
            except FileExistsError:
                return False
        finally:
            try:
                os.unlink(temporary)
            except OSError:
                pass
        self._ours = (info.st_dev, info.st_ino)
        self.written = True
        return True

    def release(self) -> None:
        """Removes the file if it is still the one this lock made; never raises."""
        ours, self._ours = self._ours, None
        self.written = False
        if ours is None:
            return
        try:
            now = os.stat(self.path)
            if (now.st_dev, now.st_ino) == ours:
                os.unlink(self.path)
        except OSError:
            pass
