"""The watchdog: Alertmanager's always-firing alert (``vector(1)``, routed to the relay with a short
repeat_interval) marks the alerting stack alive; when none has come for ``timeout_seconds`` (counted from
the relay's start too, so a route that never worked is caught), each number of the receiver is texted

    ALERTING DOWN: no Watchdog since 12:03 UTC     (or: since the relay started at 12:03 UTC)

once, and when it comes again, once

    ALERTING RESTORED: Watchdog back at 12:41 UTC, down 38 min

The store keeps whether DOWN was told (store/notice_store.py), so a restart neither repeats nor forgets
it, and its guarded statements let one host text each."""

from __future__ import annotations

import datetime
import threading
import time
from typing import Any, Callable, Optional

from .notice_settings import Watchdog

AFTER_FAILURE = 5.0


def is_watchdog(body: dict[str, Any], alertname: str) -> bool:
    """Whether every alert of a checked payload is the watchdog's."""
    return all((alert.get("labels") or {}).get("alertname") == alertname for alert in body["alerts"])


def _clock(at: float) -> str:
    return datetime.datetime.fromtimestamp(at, datetime.timezone.utc).strftime("%H:%M UTC")


def down_text(alertname: str, last_seen: Optional[float], since: float) -> str:
    if last_seen is None:
        return "ALERTING DOWN: no %s since the relay started at %s" % (alertname, _clock(since))
    return "ALERTING DOWN: no %s since %s" % (alertname, _clock(last_seen))


def restored_text(alertname: str, since: float, now: float) -> str:
    minutes = max(0, round((now - since) / 60))
    return "ALERTING RESTORED: %s back at %s, down %d min" % (alertname, _clock(now), minutes)


class WatchdogTimer(threading.Thread):
    """Asks the store, about ten times per timeout (at most once a second), whether the stack went quiet."""

    def __init__(self, store: Any, watchdog: Watchdog, numbers: tuple[str, ...], expiry: float,
                 wake: Callable[[], None], log: Any) -> None:
        super().__init__(name="watchdog", daemon=True)
        self.store, self.watchdog, self.numbers = store, watchdog, numbers
        self.expiry, self.wake, self.log = expiry, wake, log
        self.started_at = time.time()
        self._stopped = threading.Event()

    def run(self) -> None:
        every = min(1.0, self.watchdog.timeout_seconds / 10)
        name = self.watchdog.alertname
        while not self._stopped.is_set():
            wait = every
            try:
                queued = self.store.watchdog_check(self.numbers, self.watchdog.timeout_seconds, self.started_at,
                                                   lambda seen, since: down_text(name, seen, since),
                                                   time.time() + self.expiry)
            except Exception as error:  # noqa: BLE001 - the database's trouble shows in healthz; try again
                self.log.event("warning", "watchdog-failed", error="%s: %s" % (type(error).__name__, error))
                wait = AFTER_FAILURE
            else:
                if queued:
                    self.log.event("warning", "alerting-down", messages=",".join(queued))
                    self.wake()
            self._stopped.wait(wait)

    def stop(self) -> None:
        self._stopped.set()


def seen(store: Any, watchdog: Watchdog, numbers: tuple[str, ...], expiry: float) -> list[str]:
    """The watchdog's alert came: kept; the RESTORED texts' ids when the stack had been told down."""
    name = watchdog.alertname
    return store.watchdog_seen(numbers, lambda since, now: restored_text(name, since, now), time.time() + expiry)
