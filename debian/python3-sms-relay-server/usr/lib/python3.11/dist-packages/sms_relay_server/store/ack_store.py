"""The store's side of an "ACK" texted back: noted in the transaction that keeps the received message
(so a message kept is never an ACK forgotten), matched to a FIRING notification sent to that number,
then the silence's attempts and its one answer, each one guarded statement. Mixed into the Store."""

from __future__ import annotations

import json
import time
from typing import Any, Dict, List, Optional

from ..acks import parse_ack
from .errors import Conflict
from .ids_and_numbers import NUMBER_TAIL, digits, row_key, same_number

# Pending ACKs taken per question, at most.
DUE_LIMIT = 20


class AckStore:
    """Methods of the Store (``self.db`` is its connector)."""

    db: Any
    host: str

    def _note_ack(self, incoming_id: int, sender: str, text: str, now: float) -> Optional[int]:
        """Inside keep_incoming's transaction: when ``text`` is an ACK from a number a FIRING notification
        went to, a pending ACK for it; the notification's id, or None (not an ACK, or from a number the
        notification did not go to: nothing is noted, and nobody is answered)."""
        ack = parse_ack(text)
        if ack is None:
            return None
        tail = digits(sender)[-NUMBER_TAIL:]
        if not tail:
            return None
        sent = [row for row in self.db.fetch_all("firing_notifications_to", {"tail": tail})
                if same_number(row["to_number"], sender)]
        if ack.notification_id is not None:
            sent = [row for row in sent if int(row["id"]) == ack.notification_id]
        if not sent:
            return None
        chosen = sent[0]   # newest first: a bare ACK is for the latest FIRING one sent to this number
        self.db.execute("insert_ack", {"incoming_id": incoming_id, "notification_id": chosen["id"],
                                       "sender": sender, "to_number": chosen["to_number"], "now": now})
        return int(chosen["id"])

    def acks_due(self, limit: int = DUE_LIMIT) -> List[Dict[str, Any]]:
        """Pending ACKs whose next attempt is due and that no relay is trying now, oldest first; each row
        with its notification's group labels (a dict) and first alert name."""
        rows = self.db.fetch_all("acks_due", {"now": time.time(), "limit": limit})
        for row in rows:
            row["group_labels"] = json.loads(row["group_labels"])
            names = json.loads(row["alert_names"])
            row["alert"] = names[0] if names else "alert"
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

    def ack_silenced(self, ack_id: int, silence_id: str, until: float, to: str, answer: str) -> Optional[str]:
        """The silence is in place: the ACK is settled and its one answer queued, in one transaction. The
        answer's message id; None when the ACK was settled already (no second answer)."""
        now = time.time()
        try:
            with self.db.transaction():
                row = self.db.fetch_one("insert_message", {"to": to, "text": answer, "report": 0, "now": now,
                                                           "expires_at": max(until, now + 60), "key": None})
                assert row is not None
                if self.db.execute("ack_silenced", {"id": ack_id, "silence_id": silence_id, "until": until,
                                                    "answer_id": row["id"]}) != 1:
                    raise Conflict("the ACK %d is settled already" % ack_id)   # its answer rolled back
        except Conflict:
            return None
        return str(row["id"])

    def ack_retry(self, ack_id: int, error: str, next_at: float) -> bool:
        with self.db.transaction(flush=False):
            return self.db.execute("ack_retry", {"id": ack_id, "error": error, "next_at": next_at}) == 1

    def ack_refused(self, ack_id: int, error: str) -> bool:
        with self.db.transaction():
            return self.db.execute("ack_refused", {"id": ack_id, "error": error}) == 1

    def ack_of_incoming(self, incoming_id: str) -> Optional[Dict[str, Any]]:
        try:
            key = row_key(incoming_id)
        except KeyError:
            return None
        return self.db.fetch_one("ack_of_incoming", {"incoming_id": key})
