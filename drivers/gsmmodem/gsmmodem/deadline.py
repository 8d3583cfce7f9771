"""A point in monotonic time that every wait in the driver is bounded by.

The driver runs no threads and no timers: each wait is a loop that checks a
Deadline, so a program using it exits as soon as its own work is done.
"""

from __future__ import annotations

import time

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Optional


class Deadline:
    """``seconds`` from now; None means no limit."""

    __slots__ = ("seconds", "_end")

    def __init__(self, seconds: Optional[float]) -> None:
        self.seconds = seconds
        self._end = None if seconds is None else time.monotonic() + seconds

    def remaining(self) -> Optional[float]:
        """Seconds left (never negative), or None without a limit."""
        if self._end is None:
            return None
        return max(0.0, self._end - time.monotonic())

    def expired(self) -> bool:
        return self._end is not None and time.monotonic() >= self._end

    def capped(self, seconds: float) -> "Deadline":
        """A deadline ``seconds`` from now, but no later than this one."""
        remaining = self.remaining()
        return Deadline(seconds if remaining is None else min(seconds, remaining))

    def pause(self, seconds: float) -> None:
        """Sleep ``seconds``, or only until this deadline if it comes first."""
        remaining = self.remaining()
        time.sleep(seconds if remaining is None else min(seconds, remaining))
