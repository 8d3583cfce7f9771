"""The lock on a serial port, taken before anything reaches the port and held while it is used.

Two programs talking to one modem at once would mix their commands and their
answers, and even opening a port with pyserial disturbs the program using it:
the open sets the terminal's settings and discards the input that waits to be
read, which may be that program's answer. So the port is first opened plainly
(no setting changed, nothing flushed), locked, and only then configured.

The lock is the one other Linux programs use: an exclusive flock on the
device and the UUCP lock file ``LCK..<device>`` (uucp_lock). Waiters queue
and are served in the order they came (port_queue).
"""

from __future__ import annotations

import errno
import os

import serial

from . import _log
from .deadline import Deadline
from .exceptions import InvalidStateException
from .port_queue import Ticket
from .processes import describe, flock_holder
from .uucp_lock import UNKNOWN, UucpLock

try:
    import fcntl
except ImportError:  # not a POSIX system: no flock, no lock
    fcntl = None  # type: ignore[assignment]

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Callable, Optional

    WaitHook = Callable[[str, Optional[str]], None]

# How often the first waiter tries the lock, and how often the others look whether they are first.
FIRST_PAUSE = 0.01
QUEUED_PAUSE = 0.05


class PortInUseError(InvalidStateException):
    """Another program holds the port. ``holder`` names it ("minicom (pid 812)") when that can be seen."""

    def __init__(self, message: str, holder: Optional[str] = None) -> None:
        super().__init__(message)
        self.holder = holder


def _open_plainly(port: str) -> int:
    """A descriptor on the device that changed nothing about it; errors in pyserial's words."""
    try:
        return os.open(port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as error:
        raise serial.SerialException(error.errno, "could not open port %s: %s" % (port, error)) from None


class PortLock:
    """The lock of the serial port ``port``: ``acquire``, use the port, ``release``."""

    def __init__(self, port: str) -> None:
        self.port = port
        self._fd = -1
        self._uucp = None  # type: Optional[UucpLock]
        self._flocked = False

    def acquire(self, deadline: Deadline, on_wait: Optional[WaitHook] = None) -> None:
        """Takes the lock, waiting in line until ``deadline`` while others hold it or came first.

        ``on_wait(port, holder)`` is called once if it has to wait. Raises PortInUseError
        at the deadline, and pyserial's SerialException when the device cannot be opened.
        """
        self.release()
        if fcntl is None:
            return  # no flock and no lock files here: pyserial's own open is all there is
        self._fd = _open_plainly(self.port)
        self._uucp = UucpLock(self.port)
        ticket = Ticket(self._uucp.name)
        try:
            if not ticket.others_waiting() and self._try():
                return
            ticket.take()
            holder = self.holder()
            _log.info("waiting for %s, held by %s", self.port, holder or "another program")
            if on_wait is not None:
                on_wait(self.port, holder)
            while True:
                first = ticket.is_first()
                if first and self._try():
                    return
                if deadline.expired():
                    holder = self.holder()
                    raise PortInUseError(
                        "%s is in use by %s (still locked after %.1f s)"
                        % (self.port, holder or "another program", deadline.seconds or 0.0),
                        holder,
                    )
                deadline.pause(FIRST_PAUSE if first else QUEUED_PAUSE)
        except BaseException:
            self.release()
            raise
        finally:
            ticket.leave()

    def _try(self) -> bool:
        """One attempt at both locks, flock first; either both are held after it, or neither."""
        try:
            fcntl.flock(self._fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            self._flocked = True
        except BlockingIOError:
            return False
        except OSError as error:
            # The device or its file system cannot lock: the lock file alone guards the port.
            _log.debug("%s: flock not possible (%s)", self.port, os.strerror(error.errno or errno.EINVAL))
        assert self._uucp is not None
        try:
            if self._uucp.take(own_flock=self._flocked) is None:
                return True
        except OSError as error:
            # Out of descriptors, an I/O error: the port cannot be had, in pyserial's words as
            # when it cannot be opened (acquire's caller releases the flock).
            reason = os.strerror(error.errno or errno.EIO)
            raise serial.SerialException(
                error.errno, "could not lock port %s: %s (lock file %s)" % (self.port, reason, self._uucp.path)
            ) from error
        if self._flocked:
            fcntl.flock(self._fd, fcntl.LOCK_UN)
            self._flocked = False
        return False

    def holder(self) -> Optional[str]:
        """The program holding the port, as "name (pid N)", when its lock file or flock tells."""
        uucp = self._uucp if self._uucp is not None else UucpLock(self.port)
        if not uucp.written:
            pid = uucp.holder()
            if pid is not None and pid != UNKNOWN:
                return describe(pid)
        pid = flock_holder(self.port)
        return None if pid is None else describe(pid)

    def release(self) -> None:
        """Gives the port back: the lock file first, so that the next holder finds none. Never raises."""
        if self._uucp is not None:
            self._uucp.release()
            self._uucp = None
        fd, self._fd, self._flocked = self._fd, -1, False
        if fd >= 0:
            try:
                os.close(fd)
            except OSError:
                pass


def lock_port(port: str, deadline: Deadline, on_wait: Optional[WaitHook] = None) -> PortLock:
    """The port's lock, held (see PortLock.acquire)."""
    lock = PortLock(port)
    lock.acquire(deadline, on_wait)
    return lock
