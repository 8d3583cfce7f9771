"""First come, first served among the processes waiting for one port.

flock wakes its waiters in no particular order, so a burst of senders would
be served at random and the unlucky ones would wait past their deadline.
Each waiter therefore leaves a ticket in a shared folder, named by the port
and the moment it came, and holds a flock on it for as long as it waits; the
port goes to the oldest ticket whose owner is still there. A waiter that died
leaves a ticket nobody holds, which the others remove.
"""

from __future__ import annotations

import errno
import os
import stat
import time

try:
    import fcntl
except ImportError:  # not a POSIX system: no flock, no queue
    fcntl = None  # type: ignore[assignment]

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Optional, Tuple

# The queue lives beside the lock files, else in the temporary folder (not found with the
# tempfile module, whose import costs more than the driver's); either is shared by every user
# (sticky, like /tmp) so that the senders of all users queue together.
QUEUE_FOLDERS = ("/var/lock/gsmmodem-queue", os.path.join(os.environ.get("TMPDIR") or "/tmp", "gsmmodem-queue"))


def _usable_folder(folder: str) -> bool:
    try:
        os.mkdir(folder, 0o700)
    except FileExistsError:
        pass
    except OSError:
        return False
    else:
        try:
            os.chmod(folder, 0o1777)
        except OSError:
            pass
    try:
        info = os.lstat(folder)
    except OSError:
        return False
    # Waiters remove tickets they find there: only in a real folder of root's or ours, never
    # through a link another user left in the shared parent.
    if not stat.S_ISDIR(info.st_mode) or info.st_uid not in (0, os.geteuid()):
        return False
    return os.access(folder, os.W_OK | os.X_OK)


def _owner_gone(path: str) -> bool:
    """Whether the ticket at ``path`` has no waiter left (its flock is free); a gone ticket counts as such."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except OSError:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    except OSError:
        return False  # cannot tell: take it for a live one rather than jump the queue
    finally:
        os.close(fd)
    return True


class Ticket:
    """A waiter's place in the queue of one port (``key``: the port's lock file name)."""

    def __init__(self, key: str, folders: Tuple[str, ...] = QUEUE_FOLDERS) -> None:
        self.prefix = key.replace("/", "_") + "."
        self.folder = None  # type: Optional[str]
        self.name = None  # type: Optional[str]
        self._fd = -1
        for folder in folders:
            if fcntl is not None and _usable_folder(folder):
                self.folder = folder
                break

    def others_waiting(self) -> bool:
        """Whether any other live waiter is queued for this port."""
        return self._first_live() not in (None, self.name)

    def take(self) -> None:
        """Joins the queue (once); without a usable folder the waiter goes on unqueued."""
        if self.folder is None or self._fd >= 0:
            return
        # Made and locked under a name no reader looks at, then renamed into the queue: a
        # ticket seen in the queue is always held, until its owner ends.
        name = "%s%020d.%d" % (self.prefix, time.monotonic_ns(), os.getpid())
        hidden = os.path.join(self.folder, "." + name)
        try:
            fd = os.open(hidden, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
        except OSError:
            return
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            os.rename(hidden, os.path.join(self.folder, name))
        except OSError:
            os.close(fd)
            try:
                os.unlink(hidden)
            except OSError:
                pass
            return
        self._fd, self.name = fd, name

    def is_first(self) -> bool:
        """Whether no live waiter came before this one (also true when not queued)."""
        first = self._first_live()
        return first is None or first == self.name or self.name is None

    def _first_live(self) -> Optional[str]:
        """The oldest ticket of this port whose owner still waits; left-over ones are removed on the way."""
        if self.folder is None:
            return None
        try:
            names = sorted(name for name in os.listdir(self.folder) if name.startswith(self.prefix))
        except OSError:
            return None
        for name in names:
            if name == self.name:
                return name
            path = os.path.join(self.folder, name)
            if not _owner_gone(path):
                return name
            try:
                os.unlink(path)
            except OSError as error:
                if error.errno != errno.ENOENT:
                    # Cannot be cleared (another user's, say): passed over rather than waited for.
                    continue
        return None

    def leave(self) -> None:
        """Leaves the queue; never raises."""
        fd, name, self._fd, self.name = self._fd, self.name, -1, None
        if fd < 0 or self.folder is None or name is None:
            return
        try:
            os.unlink(os.path.join(self.folder, name))
        except OSError:
            pass
        os.close(fd)
