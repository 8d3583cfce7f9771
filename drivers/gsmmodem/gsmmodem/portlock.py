"""An exclusive advisory lock on an open serial port.

Two programs talking to one modem at once would mix their commands and their
answers; with the lock the second waits for the first (up to a deadline).
"""

from __future__ import annotations

from .deadline import Deadline
from .exceptions import InvalidStateException

try:
    import fcntl
except ImportError:  # not a POSIX system: no flock, no lock
    fcntl = None  # type: ignore[assignment]

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

_RETRY_PAUSE = 0.05


def lock_port(serial_port: Any, name: str, deadline: Deadline) -> None:
    """Locks the port's file descriptor with flock, waiting until ``deadline`` for another holder."""
    fileno = getattr(serial_port, "fileno", None)
    if fcntl is None or fileno is None:
        return
    while True:
        try:
            fcntl.flock(fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            if deadline.expired():
                raise InvalidStateException(
                    "%s is in use by another program (still locked after %.1f s)" % (name, deadline.seconds or 0.0)
                ) from None
            deadline.pause(_RETRY_PAUSE)
        except OSError:
            return  # the device or file system cannot lock: go on without
