"""A first-come, first-served lock in front of the database's write lock.

SQLite's own busy handler lets a waiting writer sleep and poll, so a writer that
comes back at once (a worker's next transition) often takes the lock again ahead
of one that has been waiting (the intake's group commit). Inside one process the
writers queue here instead, in the order they came, and SQLite's busy handler only
ever waits for another process."""

from __future__ import annotations

import collections
import threading
import time
from typing import Deque, Optional


class _Waiter:
    """One writer's place in the queue. Compared by identity: a waiter that gives up takes its own place
    out of the queue, never another's that looks the same."""

    __slots__ = ("granted",)

    def __init__(self) -> None:
        self.granted = False


class FairLock:
    def __init__(self) -> None:
        self._mutex = threading.Condition(threading.Lock())
        self._held = False
        self._queue = collections.deque()  # type: Deque[_Waiter]

    def acquire(self, timeout: Optional[float] = None) -> bool:
        """Waits for the lock in order of arrival, at most ``timeout`` seconds (None: no limit);
        whether it was taken."""
        with self._mutex:
            if not self._held and not self._queue:
                self._held = True
                return True
            waiter = _Waiter()
            self._queue.append(waiter)
            end = None if timeout is None else time.monotonic() + timeout
            while not waiter.granted:
                remaining = None if end is None else end - time.monotonic()
                if remaining is not None and remaining <= 0:
                    self._queue.remove(waiter)
                    return False
                self._mutex.wait(remaining)
            return True

    def release(self) -> None:
        """Hands the lock to the writer that has waited longest, if any."""
        with self._mutex:
            if self._queue:
                self._queue.popleft().granted = True   # stays held: it passes straight to that writer
                self._mutex.notify_all()
            else:
                self._held = False
