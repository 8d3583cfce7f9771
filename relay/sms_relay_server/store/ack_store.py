"""The store's side of an "ACK" texted back: noted in the transaction that keeps the received message
(so a message kept is never an ACK forgotten), matched to a FIRING notification sent to that number,
then the silence's attempts and its one answer, each one guarded statement. Mixed into the Store."""

from __future__ import annotations

import datetime
import json
import time
from typing import Any, Callable, Dict, List, Optional, Tuple

from ..ack_replies import already_text, is_ack_all, matches, parse_ack, resolved_text
from .errors import Conflict
from .ids_and_numbers import number_tail, row_key, same_number

# Pending ACKs taken per question, at most.
DUE_LIMIT = 20


class AckStore:
    """Methods of the Store (``self.db`` is its connector)."""

    db: Any
    host: str

    def _note_ack(self, incoming_id: int, sender: str, text: str, now: float, country: Optional[str] = None,
                  acks: bool = True) -> Tuple[str, Optional[str]]:
        """Inside keep_incoming's transaction: what ``text`` is taken for, and why when it does nothing;
        the outcome is kept with the message (its ``ack``).

        ``none``: not an ACK. ``ignored``: an ACK that does nothing (no Alertmanager to ask, a sender that is
        no number, a number no FIRING notification went to, or not the one it names). ``resolved``: the
        group resolved after the FIRING it names: settled at once with its one answer. ``already``: a
        silence an earlier ACK made holds its alerts as far as the store knows, and ``silenced``: a
        pending ACK, for the silencer (which answers "already" once Alertmanager confirms that silence,
        or else asks for one). The sender is compared as a number (ids_and_numbers.same_number), a
        national one written with ``country``, the calling code of the receiving SIM's country."""
        outcome, reason = self._ack_outcome(incoming_id, sender, text, now, country, acks)
        if outcome != "none":
            self.db.execute("set_incoming_ack", {"id": incoming_id, "ack": outcome})
        return outcome, reason

    def _ack_outcome(self, incoming_id: int, sender: str, text: str, now: float, country: Optional[str],
                     acks: bool) -> Tuple[str, Optional[str]]:
        if is_ack_all(text):
            return self._note_ack_all(incoming_id, sender, now, country, acks)   # notice_store.py
        ack = parse_ack(text)
        if ack is None:
            return "none", None
        if not acks:
            return "ignored", "no-alertmanager-url"
        tail = number_tail(sender, country)
        if tail is None:
            return "ignored", "sender-not-a-number"
        rows = self.db.fetch_all("firing_notifications_to", {"tail": tail})
        rows += self.db.fetch_all("chain_calls_to", {"tail": tail})   # an escalating step that called it
        rows.sort(key=lambda row: -int(row["id"]))
        sent = [row for row in rows if same_number(row["to_number"], sender, country)]
        if not sent:
            return "ignored", "no-firing-notification-to-sender"
        if ack.notification_id is not None:
            sent = [row for row in sent if int(row["id"]) == ack.notification_id]
            if not sent:
                return "ignored", "notification-%d-not-sent-to-sender" % ack.notification_id
        chosen = sent[0]   # newest first: a bare ACK is for the latest FIRING one sent to this number
        names = json.loads(chosen["alert_names"])
        alert = names[0] if names else "alert"
        standing = self._standing(chosen, now)
        params = {"incoming_id": incoming_id, "notification_id": chosen["id"], "sender": sender,
                  "to_number": chosen["to_number"], "now": now, "state": "pending", "silence_id": None,
                  "until": None, "answer_id": None}
        if standing is not None and standing[0] == "resolved":
            params.update(state="resolved", answer_id=self._queue_answer(
                chosen["to_number"], _answer("resolved", alert, int(chosen["id"]), None), now, None))
            self.db.execute("insert_ack", params)
            return "resolved", None
        # A silence an earlier ACK made holds its alerts, as far as the store knows: the silencer asks
        # Alertmanager whether it still does (a person may have expired it) before it answers so.
        self.db.execute("insert_ack", params)
        self._chain_acked(int(chosen["id"]), chosen["to_number"], now)   # an escalating chain pages no more
        return ("already" if standing is not None else "silenced"), None

    def _standing(self, notification: Dict[str, Any], now: float) -> Optional[Tuple[str, Optional[Dict[str, Any]]]]:
        """What stands for a notification's alerts: ("resolved", None) when its group resolved after it,
        ("already", the earlier ACK's row) when a silence an ACK made holds all its alerts, else None."""
        if self.db.fetch_one("group_resolved_after", {"group_key": notification["group_key"], "id": notification["id"],
                                                      "receiver": notification["receiver"]}) is not None:
            return "resolved", None
        alerts = json.loads(notification.get("alert_labels") or "[]") or [json.loads(notification["group_labels"])]
        for silence in self.db.fetch_all("live_relay_silences", {"now": now}):
            try:
                matchers = json.loads(silence["matchers"])
            except ValueError:
                continue
            silences = matchers if matchers and isinstance(matchers[0], list) else [matchers]
            if matchers and all(any(matches(one, labels) for one in silences) for labels in alerts):
                return "already", silence
        return None

    def _queue_answer(self, to: str, text: str, now: float, until: Optional[float]) -> int:
        row = self.db.fetch_one("insert_message", {"to": to, "text": text, "report": 0, "now": now,
                                                   "expires_at": max(until or 0.0, now + 3600), "key": None})
        assert row is not None
        return int(row["id"])

    def ack_standing(self, ack: Dict[str, Any], live: Optional[Callable[[str], Optional[bool]]] = None) -> Optional[str]:
        """For the silencer, before it asks for a silence: when what stands makes one needless (the group
        resolved, or another ACK's silence holds the alerts), the ACK is settled with its one answer in
        one transaction; that outcome ("resolved" or "already"; "settled" when another relay settled it
        first), else None (ask for the silence). ``live(silence_id)`` asks Alertmanager whether that
        silence is still in force (None: it could not be asked, and the store's word stands); one that is
        not (expired by a person) no longer counts."""
        notification = {"id": ack["notification_id"], "receiver": ack["receiver"], "group_key": ack["group_key"],
                        "group_labels": json.dumps(ack["group_labels"]), "alert_labels": json.dumps(ack["alert_labels"])}
        while True:
            standing = self._standing(notification, time.time())
            if standing is None:
                return None
            state, silence = standing
            if silence is None or live is None or live(silence["silence_id"]) is not False:
                break
            with self.db.transaction(flush=False):
                self.db.execute("ack_silence_gone", {"id": silence["id"], "now": time.time()})
        now = time.time()
        try:
            with self.db.transaction():
                text = _answer(state, ack["alert"], ack["notification_id"], silence)
                until = silence["silenced_until"] if silence else None
                answer = self._queue_answer(ack["to_number"], text, now, until)
                if self.db.execute("ack_answered", {"id": ack["id"], "state": state, "answer_id": answer, "until": until,
                                                    "silence_id": silence["silence_id"] if silence else None}) != 1:
                    raise Conflict("the ACK %d is settled already" % ack["id"])   # its answer rolled back
                self.db.execute("set_incoming_ack", {"id": ack["incoming_id"], "ack": state})
        except Conflict:
            return "settled"
        return state

    def acks_due(self, limit: int = DUE_LIMIT) -> List[Dict[str, Any]]:
        """Pending ACKs whose next attempt is due and that no relay is trying now, oldest first; each row
        with its notification's group labels (a dict) and first alert name."""
        rows = self.db.fetch_all("acks_due", {"now": time.time(), "limit": limit})
        for row in rows:
            row["group_labels"] = json.loads(row["group_labels"])
            names = json.loads(row["alert_names"])
            row["alert"] = names[0] if names else "alert"
            row["alert_labels"] = json.loads(row.get("alert_labels") or "[]")
        return rows

    def acks_next_attempt(self) -> Optional[float]:
        row = self.db.fetch_one("acks_next_attempt")
        return None if row is None else row["due_at"]

    def claim_ack(self, ack_id: int, seconds: float) -> bool:
        """This relay asks Alertmanager for the ACK's silence for the next ``seconds``: False when another
        (a relay on another host) is asking, or it is no longer pending."""
        now = time.time()
        with self.db.transaction(flush=False):
            return self.db.execute("claim_ack", {"id": ack_id, "now": now, "until": now + seconds,
                                                 "host": self.host}) == 1

    def release_ack_claims(self) -> int:
        """At start: this host's claims end (it asks for nothing now); the ACKs stay pending, and the next
        try looks for the silence an earlier one may have made first. How many."""
        with self.db.transaction(flush=False):
            return self.db.execute("release_ack_claims", {"host": self.host})

    def ack_silenced(self, ack_id: int, silence_id: str, until: float, to: str, answer: str,
                     matchers: Optional[List[Any]] = None) -> Optional[str]:
        """The silence is in place: the ACK is settled and its one answer queued, in one transaction. The
        answer's message id; None when the ACK was settled already (no second answer). ``silence_id``
        names each silence made (comma-separated, one per alert), ``matchers`` their matchers (a list
        of them per silence, or the one silence's list)."""
        now = time.time()
        try:
            with self.db.transaction():
                # A chain's ACK: every number it paged is told (escalation_store.py), the sender among them.
                chained, answer_id = self._tell_chain_acked(ack_id, until, now)
                if not chained:
                    row = self.db.fetch_one("insert_message", {"to": to, "text": answer, "report": 0, "now": now,
                                                               "expires_at": max(until, now + 60), "key": None})
                    assert row is not None
                    answer_id = row["id"]
                if self.db.execute("ack_silenced", {"id": ack_id, "silence_id": silence_id, "until": until,
                                                    "answer_id": answer_id,
                                                    "matchers": json.dumps(matchers) if matchers else None}) != 1:
                    raise Conflict("the ACK %d is settled already" % ack_id)   # its answer rolled back
                self.db.execute("set_incoming_ack_of", {"id": ack_id, "ack": "silenced"})
        except Conflict:
            return None
        return None if answer_id is None else str(answer_id)

    def ack_retry(self, ack_id: int, error: str, next_at: float) -> bool:
        with self.db.transaction(flush=False):
            return self.db.execute("ack_retry", {"id": ack_id, "error": error, "next_at": next_at}) == 1

    def ack_refused(self, ack_id: int, error: str, incoming_id: Optional[int] = None) -> bool:
        """Alertmanager refused the silence for good: the ACK did nothing (its message's ``ack`` ignored)."""
        with self.db.transaction():
            done = self.db.execute("ack_refused", {"id": ack_id, "error": error}) == 1
            if done and incoming_id is not None:
                self.db.execute("set_incoming_ack", {"id": incoming_id, "ack": "ignored"})
            return done

    def ack_of_incoming(self, incoming_id: str) -> Optional[Dict[str, Any]]:
        try:
            key = row_key(incoming_id)
        except KeyError:
            return None
        return self.db.fetch_one("ack_of_incoming", {"incoming_id": key})


def _answer(state: str, alert: str, notification_id: int, silence: Optional[Dict[str, Any]]) -> str:
    """The one answer to an ACK that makes no silence: its group resolved, or ``silence`` holds its alerts."""
    if silence is None:
        return resolved_text(alert, notification_id)
    until = datetime.datetime.fromtimestamp(silence["silenced_until"], datetime.timezone.utc)
    return already_text(alert, notification_id, silence["to_number"], until)
