"""The thread that turns the ACKs the store noted into silences in Alertmanager: for each pending one it
claims it (so a relay on another host does not ask too), looks at what stands (a group resolved since,
or a silence an earlier ACK made that holds its alerts: answered so, no second silence), posts the
silence (the notification's group labels as equality matchers, or with ack_scope = "alerts" just its
alerts, in one silence or one per alert, from now for ack_minutes) to the first member of the Alertmanager pair that answers, and only
once Alertmanager has it settles the ACK and queues the one answer to the sender, naming the matchers,
in one transaction. Alertmanager unreachable: tried again with a growing back-off, the sender told
nothing until the silence is in place; Alertmanager refusing it for good (or a group that has no labels
to match): settled as refused, one ack-ignored line with the reason, nobody texted."""

from __future__ import annotations

import datetime
import threading
import time
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence

from .. import backoff, faults
from .acks import alert_silences, common_matchers, silence_body, silence_matchers, silenced_text
from .settings import AlertSettings
from .acks import CREATED_BY
from .ack_all import AckAllRounds
from .silences import SilenceError, list_silences, post_silence

# The first retry's wait and the longest (seconds).
RETRY_FIRST = 1.0
RETRY_MAX = 60.0
# How long one POST may take, and how long a claim keeps other relays off it (longer than the POST).
POST_TIMEOUT = 10.0
CLAIM_SECONDS = 30.0
# The longest an idle silencer waits before it looks at the store again.
IDLE_MAX = 5.0
# The longest rest while the store fails the same way again and again (seconds).
STORE_REST_MAX = 10.0

Post = Callable[[str, Dict[str, Any]], str]
Listed = Callable[[str], list]
# Silences that are still to end: one of them made for an ACK is that ACK's.
LIVING = ("active", "pending")


class Silencer(AckAllRounds, threading.Thread):
    def __init__(self, store: Any, settings: AlertSettings, log: Any, on_answer: Callable[[], None],
                 post: Optional[Post] = None, authorization: Optional[str] = None) -> None:
        """``on_answer()`` is told of each answer queued (it wakes the modem workers); ``authorization``
        is the Authorization header for Alertmanager (alertmanager_credentials.py)."""
        super().__init__(name="silencer", daemon=True)
        assert settings.url is not None
        self.store = store
        self.settings = settings
        self.urls = settings.urls or (settings.url,)
        self.log = log
        self.on_answer = on_answer
        headers = {"Authorization": authorization} if authorization else None
        self.post = post or (lambda url, body: post_silence(url, body, timeout=POST_TIMEOUT, headers=headers))
        self.listed: Listed = lambda url: list_silences(url, timeout=POST_TIMEOUT, headers=headers)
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
        failures = 0  # the store's failures in a row
        while not self._stopping.is_set():
            self._wake.clear()
            try:
                for ack in self.store.acks_due():
                    if self._stopping.is_set():
                        return
                    self._silence(ack)
                self.silence_all_due()   # ACK ALL (ack_all.py)
                due = self.store.acks_next_attempt()
            except Exception as error:  # noqa: BLE001 - the store's trouble: its health shows it; try again
                failures += 1
                if failures == 1:  # said once an outage
                    self.log.event("warning", "ack-store-failed", error="%s: %s" % (type(error).__name__, error))
                self._wake.wait(backoff.delay(failures, IDLE_MAX, STORE_REST_MAX))
                continue
            if failures:
                self.log.event("info", "ack-store-recovered", failures=failures)
                failures = 0
            wait = IDLE_MAX if due is None else min(IDLE_MAX, max(0.05, due - time.time()))
            self._wake.wait(wait)

    def _silence(self, ack: Dict[str, Any]) -> None:
        if not self.store.claim_ack(ack["id"], CLAIM_SECONDS):
            return  # another relay has it in hand, or it was settled meanwhile
        standing = self.store.ack_standing(ack, self._live)
        if standing is not None:   # resolved since, or another ACK's silence holds its alerts: answered so
            self.log.event("info", "ack-" + standing, ack=ack["id"], notification=ack["notification_id"])
            if standing != "settled":
                self.on_answer()
            return
        # The comment names the ACK, so that a silence this relay made and could not store (killed
        # right after Alertmanager took it) is found again rather than made twice.
        name = "%s #%d, ack %d" % (ack["alert"], ack["notification_id"], ack["id"])
        now = datetime.datetime.now(datetime.timezone.utc)
        silences: List[List[Dict[str, Any]]] = []
        try:
            if self.settings.ack_scope == "alerts":
                silences = alert_silences(ack["group_labels"], ack["alert_labels"])
            else:
                silences = [silence_matchers(ack["group_labels"])]
            until = now + datetime.timedelta(minutes=self.settings.ack_minutes)
            made_ids = []
            for matchers in silences:
                body = silence_body(matchers, now, self.settings.ack_minutes, ack["sender"], name)
                made = self._made_before(body) if ack["attempts"] or ack["claimed_by"] else None
                if made is not None:
                    made_ids.append(made[0])
                    until = made[1] if len(made_ids) == 1 else min(until, made[1])
                else:
                    made_ids.append(self._post(body))
                    faults.reach("silence-posted")
            silence_id = ",".join(made_ids)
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
        said: Sequence[Mapping[str, Any]] = silences[0]
        if len(silences) > 1:   # one silence per alert: the matchers they share, and how many
            said = common_matchers(silences)
        answer = self.store.ack_silenced(ack["id"], silence_id, until.timestamp(), ack["to_number"],
                                         silenced_text(ack["alert"], ack["notification_id"], until, said,
                                                       alerts=len(silences)),
                                         matchers=silences)
        self.log.event("info", "ack-silenced", ack=ack["id"], notification=ack["notification_id"],
                       silence=silence_id, until=until.strftime("%Y-%m-%dT%H:%M:%SZ"), answer=answer or "-")
        if answer is not None:
            self.on_answer()

    def _post(self, body: Dict[str, Any]) -> str:
        """Posts the silence to the first member of the pair that takes it (their gossip spreads it to the
        others); the last member's failure when none does. A refusal for good ends the round at once:
        the members share one configuration, and the next would refuse it too."""
        failure = None  # type: Optional[SilenceError]
        for url in self.urls:
            try:
                return self.post(url, body)
            except SilenceError as error:
                if not error.retry:
                    raise
                failure = error
        assert failure is not None
        raise failure

    def _live(self, silence_ids: str) -> Optional[bool]:
        """Whether the members of the pair hold the silences ``silence_ids`` (comma-separated: one per
        alert) still in force, each on one member at least (one that has not heard of it by gossip yet
        does not say no for the others); None when none could be asked."""
        wanted = set(silence_ids.split(","))
        answered = False
        for url in self.urls:
            try:
                silences = self.listed(url)
            except SilenceError:
                continue
            answered = True
            wanted -= {silence.get("id") for silence in silences
                       if (silence.get("status") or {}).get("state") in LIVING}
            if not wanted:
                return True
        return False if answered else None

    def _made_before(self, body: Dict[str, Any]) -> Optional[tuple[str, datetime.datetime]]:
        """The silence an earlier try made for this ACK, if a member of the pair holds it still: (its id, its
        end). A member that does not answer is passed over (the silence may be on the other)."""
        answered = False
        failure = None  # type: Optional[SilenceError]
        for url in self.urls:
            try:
                silences = self.listed(url)
            except SilenceError as error:
                if not error.retry:
                    raise
                failure = error
                continue
            answered = True
            for silence in silences:
                if (silence.get("createdBy") == CREATED_BY and silence.get("comment") == body["comment"]
                        and silence.get("matchers") == body["matchers"]
                        and (silence.get("status") or {}).get("state") in LIVING and silence.get("id")):
                    ends = datetime.datetime.fromisoformat(str(silence["endsAt"]).replace("Z", "+00:00"))
                    return str(silence["id"]), ends
        if not answered and failure is not None:
            raise failure
        return None

    def _refused(self, ack: Dict[str, Any], why: str) -> None:
        self.store.ack_refused(ack["id"], why, ack["incoming_id"])
        self.log.event("warning", "ack-ignored", ack=ack["id"], notification=ack["notification_id"],
                       reason="refused", error=why)
