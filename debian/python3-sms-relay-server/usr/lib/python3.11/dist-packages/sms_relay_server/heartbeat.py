"""The heartbeat: a short message to a set number on a set schedule, through the same queue as every
other message, so that the whole path (queue, worker, modem, network) is watched. The time the network
accepted the latest one is kept in the store and shown as
sms_relay_heartbeat_last_sent_timestamp_seconds: an alert fires when it stops moving.

The schedule lives in the store (when the latest heartbeat was made), so a restart keeps it; a relay that
was down, or whose heartbeat is still waiting for a modem, makes one heartbeat, never a burst."""

from __future__ import annotations

import datetime
import threading
from typing import Any, Callable, Optional

from .config import Heartbeat

# The longest the thread sleeps before it asks the store again (a clock that jumped, a schedule changed).
LOOK_AGAIN_MAX = 60.0
# After the store failed, it is asked again this soon.
AFTER_FAILURE = 5.0


def heartbeat_text(now: datetime.datetime) -> str:
    return "sms-relay-server heartbeat %s UTC" % now.strftime("%Y-%m-%d %H:%M")


class HeartbeatSender(threading.Thread):
    """Queues the heartbeat whenever the store says one is due, and wakes the workers."""

    def __init__(self, store: Any, heartbeat: Heartbeat, wake: Callable[[], None], log: Any) -> None:
        super().__init__(name="heartbeat", daemon=True)
        self.store = store
        self.heartbeat = heartbeat
        self.wake = wake
        self.log = log
        self._stopped = threading.Event()

    def run(self) -> None:
        while not self._stopped.is_set():
            text = heartbeat_text(datetime.datetime.now(datetime.timezone.utc))
            try:
                queued, wait = self.store.queue_heartbeat(self.heartbeat.to, text, self.heartbeat.every_seconds)
            except Exception as error:  # noqa: BLE001 - the database's trouble shows in healthz; try again
                self.log.event("warning", "heartbeat-failed", error="%s: %s" % (type(error).__name__, error))
                wait = AFTER_FAILURE
            else:
                if queued is not None:
                    self.log.event("info", "heartbeat-queued", id=queued)
                    self.wake()
            self._stopped.wait(max(0.05, min(wait, LOOK_AGAIN_MAX)))

    def stop(self) -> None:
        self._stopped.set()


def start(store: Any, heartbeat: Optional[Heartbeat], wake: Callable[[], None], log: Any) -> Optional[HeartbeatSender]:
    """The running heartbeat thread, or None when none is configured."""
    if heartbeat is None:
        return None
    sender = HeartbeatSender(store, heartbeat, wake, log)
    sender.start()
    return sender
