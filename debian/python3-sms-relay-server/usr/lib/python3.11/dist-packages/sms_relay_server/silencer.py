"""The thread that turns the ACKs the store noted into silences in Alertmanager: for each pending one it
claims it (so a relay on another host does not ask too), posts the silence (the notification's group
labels as equality matchers, from now for ack_minutes), and only once Alertmanager has it settles the
ACK and queues the one answer to the sender, in one transaction. Alertmanager unreachable: tried again
with a growing back-off, the sender told nothing until the silence is in place; Alertmanager refusing
it for good (or a group that has no labels to match): settled as refused, logged, nobody texted."""

from __future__ import annotations

import datetime
import threading
import time
from typing import Any, Callable, Dict, Optional

from . import backoff, faults
from .acks import silence_body, silence_matchers, silenced_text
from .alert_settings import AlertSettings
from .acks import CREATED_BY
from .silences import SilenceError, list_silences, post_silence

# The first retry's wait and the longest (seconds).
RETRY_FIRST = 1.0
RETRY_MAX = 60.0
# How long one POST may take, and how long a claim keeps other relays off it (longer than the POST).
POST_TIMEOUT = 10.0
CLAIM_SECONDS = 30.0
# The longest an idle silencer waits before it looks at the store again.
IDLE_MAX = 5.0

Post = Callable[[str, Dict[str, Any]], str]
# Silences that are still to end: one of them made for an ACK is that ACK's.
LIVING = ("active", "pending")


class Silencer(threading.Thread):
    def __init__(self, store: Any, settings: AlertSettings, log: Any, on_answer: Callable[[], None],
                 post: Optional[Post] = None) -> None:
        """``on_answer()`` is told of each answer queued (it wakes the modem workers)."""
        super().__init__(name="silencer", daemon=True)
        assert settings.url is not None
        self.store = store
        self.settings = settings
        self.url = settings.url
        self.log = log
        self.on_answer = on_answer
        self.post = post or (lambda url, body: post_silence(url, body, timeout=POST_TIMEOUT))
        self.listed = lambda url: list_silences(url, timeout=POST_TIMEOUT)
        self._wake = threading.Event()
        self._stopping = threading.Event()

    def wake(self) -> None:
        self._wake.set()

    def stop(self, timeout: float = POST_TIMEOUT) -> None:
        self._stopping.set()
        self._wake.set()
        if self.is_alive():
            self.join(timeout)

    def run(self) -> None:
        while not self._stopping.is_set():
            self._wake.clear()
            try:
                for ack in self.store.acks_due():
                    if self._stopping.is_set():
                        return
                    self._silence(ack)
                due = self.store.acks_next_attempt()
            except Exception as error:  # noqa: BLE001 - the store's trouble: its health shows it; try again
                self.log.event("warning", "ack-store-failed", error="%s: %s" % (type(error).__name__, error))
                due = None
            wait = IDLE_MAX if due is None else min(IDLE_MAX, max(0.05, due - time.time()))
            self._wake.wait(wait)

    def _silence(self, ack: Dict[str, Any]) -> None:
        if not self.store.claim_ack(ack["id"], CLAIM_SECONDS):
            return  # another relay has it in hand, or it was settled meanwhile
        # The comment names the ACK, so that a silence this relay made and could not store (killed
        # right after Alertmanager took it) is found again rather than made twice.
        name = "%s #%d, ack %d" % (ack["alert"], ack["notification_id"], ack["id"])
        now = datetime.datetime.now(datetime.timezone.utc)
        try:
            body = silence_body(silence_matchers(ack["group_labels"]), now, self.settings.ack_minutes,
                                ack["sender"], name)
            until = now + datetime.timedelta(minutes=self.settings.ack_minutes)
            made = self._made_before(body) if ack["attempts"] or ack["claimed_by"] else None
            if made is not None:
                silence_id, until = made
            else:
                silence_id = self.post(self.url, body)
                faults.reach("silence-posted")
        except ValueError as refusal:   # a group without labels: no silence could match only this alert
            self._refused(ack, str(refusal))
            return
        except SilenceError as failure:
            if not failure.retry:
                self._refused(ack, str(failure))
                return
            wait = backoff.delay(ack["attempts"] + 1, RETRY_FIRST, RETRY_MAX)
            self.store.ack_retry(ack["id"], str(failure), time.time() + wait)
            self.log.event("warning", "ack-retry", ack=ack["id"], notification=ack["notification_id"],
                           attempts=ack["attempts"] + 1, seconds="%.1f" % wait, error=str(failure))
            return
        answer = self.store.ack_silenced(ack["id"], silence_id, until.timestamp(), ack["to_number"],
                                         silenced_text(ack["alert"], ack["notification_id"], until))
        self.log.event("info", "ack-silenced", ack=ack["id"], notification=ack["notification_id"],
                       silence=silence_id, until=until.strftime("%Y-%m-%dT%H:%M:%SZ"), answer=answer or "-")
        if answer is not None:
            self.on_answer()

    def _made_before(self, body: Dict[str, Any]) -> Optional[tuple[str, datetime.datetime]]:
        """The silence an earlier try made for this ACK, if Alertmanager holds it still: (its id, its end)."""
        for silence in self.listed(self.url):
            if (silence.get("createdBy") == CREATED_BY and silence.get("comment") == body["comment"]
                    and silence.get("matchers") == body["matchers"]
                    and (silence.get("status") or {}).get("state") in LIVING and silence.get("id")):
                ends = datetime.datetime.fromisoformat(str(silence["endsAt"]).replace("Z", "+00:00"))
                return str(silence["id"]), ends
        return None

    def _refused(self, ack: Dict[str, Any], why: str) -> None:
        self.store.ack_refused(ack["id"], why)
        self.log.event("warning", "ack-refused", ack=ack["id"], notification=ack["notification_id"], error=why)
