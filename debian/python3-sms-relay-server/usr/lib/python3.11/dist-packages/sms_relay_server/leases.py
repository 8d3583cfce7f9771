"""This host's lease on a shared database, kept while the process lives: renewed every third of its length,
and the work of hosts whose lease lapsed taken over (checked every second, so a dead host's queued and
taken-but-not-started messages move within its lease and a second or two). A host that could not reach
the database judges no one until it has held its own lease again for one lease's length: the others,
cut off by the same outage, get the time to renew theirs before anyone takes their work."""

from __future__ import annotations

import threading
import time
from typing import Any, Callable, Optional

from .store import Store

TAKE_OVER_EVERY = 1.0


class LeaseKeeper(threading.Thread):
    def __init__(self, store: Store, log: Any, on_moved: Callable[[], None]) -> None:
        super().__init__(name="lease", daemon=True)
        self.store = store
        self.log = log
        self.on_moved = on_moved
        self.lease = store.lease_seconds
        self._stopped = threading.Event()
        self._judging_from = time.monotonic()
        self.trouble = None  # type: Optional[str]  # what the database said last, while it fails

    def run(self) -> None:
        every = min(TAKE_OVER_EVERY, self.lease / 3)
        last_renewal = time.monotonic()  # open_shared_store took the first lease
        while not self._stopped.wait(every):
            try:
                if time.monotonic() - last_renewal >= self.lease / 3:
                    self.store.renew_lease()
                    last_renewal = time.monotonic()
                    self._fold_counts()
                if time.monotonic() >= self._judging_from:
                    self._take_over()
                if self.trouble is not None:
                    self.log.event("info", "lease-renewed", host=self.store.host)
                self.trouble = None
            except Exception as error:  # noqa: BLE001 - the database is away; keep trying, say so once
                if self.trouble is None:
                    self.log.event("warning", "lease-not-renewed", host=self.store.host,
                                   error="%s: %s" % (type(error).__name__, error))
                self.trouble = "%s: %s" % (type(error).__name__, error)
                last_renewal = 0.0  # renew first thing once it answers
                self._judging_from = time.monotonic() + self.lease

    def _fold_counts(self) -> None:
        """Housekeeping beside the lease: the per-state changes of every host added into the totals, so a
        scrape reads a handful of rows. A fold that fails is made by the next one (or another host)."""
        try:
            self.store.fold_counts()
        except Exception as error:  # noqa: BLE001 - nothing depends on it being made now
            self.log.event("warning", "counts-not-folded", error="%s: %s" % (type(error).__name__, error))

    def _take_over(self) -> None:
        moved = self.store.take_over()
        for message_id in moved.unknown:
            self.log.event("warning", "message-unknown", id=message_id, reason="its host stopped renewing its lease")
        for message_id in moved.resumed:
            self.log.event("info", "message-taken-over", id=message_id)
        if moved.resumed:
            self.on_moved()

    def stop(self) -> None:
        """Stops renewing; the lease is handed back (the caller does so once its workers stopped)."""
        self._stopped.set()
        if self.is_alive():
            self.join(5)
