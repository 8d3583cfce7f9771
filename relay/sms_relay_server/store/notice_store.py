"""The store's side of keeping the phone from flooding and of noticing the alerting stack's silence:
each Alertmanager text counted against its number's budget, held when the budget is spent (or the
receiver's quiet hours hold it), held texts folded into one digest, and the watchdog's one row. Every
change is a guarded statement whose row count decides, so of two hosts one sends each digest and each
DOWN or RESTORED text. Mixed into the Store."""

from __future__ import annotations

import time
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from .. import faults
from ..models import NewNotification
from ..sms_text import parts_needed
from .errors import Conflict
from .ids_and_numbers import number_tail, same_number


class NoticeStore:
    """Methods of the Store (``self.db`` is its connector)."""

    db: Any
    host: str
    bump: Callable[..., None]   # the Store's

    # -- the budget, inside the transaction that stores a notification ------------------------------

    def _note_budget_text(self, item: NewNotification, notification_id: int, message_id: int, number: str,
                          text: str, now: float) -> None:
        """Counts the text just stored for ``number`` against its budget, and holds it instead of queueing
        it when the receiver's quiet hours hold it, when its group's FIRING is held (a RESOLVED is told in
        the digest), when held texts wait already, or when its parts would pass the budget."""
        parts = parts_needed(text)
        if item.budget is not None or item.quiet_receiver is not None:
            self.db.execute("budget_lock", {"number": number})
        quiet = item.quiet_receiver
        held = quiet is not None
        if not held and item.status != "firing":
            held = self._count("held_firing_of_group", {"number": number, "group_key": item.group_key,
                                                        "receiver": item.receiver}) > 0
        if not held and item.budget is not None:
            limit, window = item.budget
            held = (self._count("budget_waiting", {"number": number}) > 0
                    or self._budget_used(number, window, now, item.expires_at) + parts > limit)
        if held and self.db.execute("hold_message", {"id": message_id}) != 1:
            raise RuntimeError("a message stored in this transaction was moved by another")
        self.db.execute("insert_budget_text", {
            "message_id": message_id, "number": number, "receiver": item.receiver, "parts": parts,
            "notification_id": notification_id, "critical": int(item.critical),
            "quiet_receiver": quiet if held else None, "now": now})

    def _count(self, query: str, params: Dict[str, Any]) -> int:
        return int((self.db.fetch_one(query, params) or {"n": 0})["n"])

    def _budget_used(self, number: str, window: float, now: float, expires_at: float) -> int:
        # A text stored before its messages' longest life plus the window can no longer be waiting.
        floor = now - window - max(0.0, expires_at - now)
        row = self.db.fetch_one("budget_used", {"number": number, "since": now - window, "floor": floor})
        return int((row or {"used": 0})["used"])

    def _count_budget_parts(self, message_id: int) -> None:
        """In the transaction that made a message sent: an Alertmanager text's parts, per receiver."""
        row = self.db.fetch_one("budget_text_of", {"id": message_id})
        if row is not None:
            self.bump("parts_sent:" + row["receiver"], int(row["parts"]))

    # -- held texts and their digest ---------------------------------------------------------------

    def held_numbers(self) -> List[Tuple[str, str]]:
        """(number, receiver) of every number with held texts."""
        return [(row["to_number"], row["receiver"]) for row in self.db.fetch_all("held_numbers")]

    def held_texts(self, number: str) -> List[Dict[str, Any]]:
        """A number's held texts with their notifications' fields, oldest first."""
        return self.db.fetch_all("held_texts_of", {"number": number})

    def _cancel_held(self, message_id: int) -> bool:
        """A held text cancelled through the API (inside its transaction): it goes into no digest."""
        return self.db.execute("fold_held", {"id": message_id, "why": "cancelled while held", "now": time.time()}) == 1

    def held_per_receiver(self) -> Dict[str, int]:
        return {row["receiver"]: int(row["n"]) for row in self.db.fetch_all("held_per_receiver")}

    def send_digest(self, number: str, receiver: str, held: Sequence[int], text: Optional[str],
                    budget: Optional[Tuple[int, float]], expires_at: float) -> Optional[str]:
        """Queues ``text`` for ``number`` as the digest of the held texts ``held``, which it takes out of
        the held ones, in one transaction; with ``text`` None the held texts are settled without one (they
        all resolved while held). None, and nothing changed, while the budget has no room for the
        digest's parts; Conflict when another host took one of those texts first. The digest's id ("" when
        none was made)."""
        now = time.time()
        with self.db.transaction():
            self.db.execute("budget_lock", {"number": number})
            parts = parts_needed(text) if text is not None else 0
            if budget is not None and text is not None and \
                    self._budget_used(number, budget[1], now, expires_at) + parts > budget[0]:
                return None
            digest_id = None
            if text is not None:
                row = self.db.fetch_one("insert_message", {"to": number, "text": text, "report": 0, "now": now,
                                                           "expires_at": expires_at, "key": None})
                assert row is not None
                digest_id = row["id"]
                self.db.execute("insert_budget_text", {
                    "message_id": digest_id, "number": number, "receiver": receiver, "parts": parts,
                    "notification_id": None, "critical": 0, "quiet_receiver": None, "now": now})
                self.bump("digests_sent")
            why = "in digest %s" % digest_id if digest_id is not None else "resolved while held"
            for message_id in held:
                if self.db.execute("fold_held", {"id": message_id, "why": why, "now": now}) != 1:
                    raise Conflict("held message %s was taken into another digest first" % message_id)
                if digest_id is not None:
                    self.db.execute("set_digest_of", {"id": message_id, "digest_id": digest_id})
        faults.reach("digest-stored")
        return "" if digest_id is None else str(digest_id)

    # -- ACK ALL ---------------------------------------------------------------------------------

    def ack_all_groups(self, sender: str, since: float, country: Optional[str] = None) -> List[Dict[str, Any]]:
        """The groups still firing whose FIRING was texted or digested to ``sender`` since ``since``: per
        group its latest such notification (newest first)."""
        tail = number_tail(sender, country)
        if tail is None:
            return []
        chosen: Dict[Tuple[str, str], Dict[str, Any]] = {}
        for row in self.db.fetch_all("ack_all_candidates", {"tail": tail, "since": since}):
            group = (row["receiver"], row["group_key"])
            if group in chosen or not same_number(row["to_number"], sender, country):
                continue
            latest = self.db.fetch_one("latest_of_group", {"group_key": row["group_key"], "receiver": row["receiver"]})
            if latest is not None and latest["status"] == "firing":
                chosen[group] = row
        return list(chosen.values())

    def _note_ack_all(self, incoming_id: int, sender: str, now: float, country: Optional[str],
                      acks: bool) -> Tuple[str, Optional[str]]:
        """Inside keep_incoming's transaction: an ACK ALL, pending for the silencer (which finds its groups
        with the ack window it knows)."""
        if not acks:
            return "ignored", "no-alertmanager-url"
        if number_tail(sender, country) is None:
            return "ignored", "sender-not-a-number"
        self.db.execute("insert_ack_all", {"incoming_id": incoming_id, "sender": sender, "country": country,
                                           "now": now})
        return "silenced", None

    def ack_alls_due(self) -> List[Dict[str, Any]]:
        return self.db.fetch_all("ack_alls_due", {"now": time.time()})

    def claim_ack_all(self, incoming_id: int, seconds: float) -> bool:
        """This host makes the ACK ALL's silences for the next ``seconds`` (after a failed try: waits
        that long); False when another host has it, or it is answered."""
        now = time.time()
        with self.db.transaction(flush=False):
            return self.db.execute("claim_ack_all", {"id": incoming_id, "now": now, "until": now + seconds,
                                                     "host": self.host}) == 1

    def release_ack_all_claims(self) -> int:
        """At start: this host's claims of ACK ALLs end (it asks for nothing now); they stay pending."""
        with self.db.transaction(flush=False):
            return self.db.execute("release_ack_all_claims", {"host": self.host})

    def ack_all_answered(self, incoming_id: int, to: str, silence_ids: Sequence[str], answer: str) -> Optional[str]:
        """The silences are in place: the ACK ALL settled and its one answer queued, in one transaction; the
        answer's id, None when it was answered already."""
        now = time.time()
        try:
            with self.db.transaction():
                row = self.db.fetch_one("insert_message", {"to": to, "text": answer, "report": 0, "now": now,
                                                           "expires_at": now + 3600, "key": None})
                assert row is not None
                if self.db.execute("ack_all_answered", {"id": incoming_id, "silence_ids": ",".join(silence_ids),
                                                        "answer_id": row["id"]}) != 1:
                    raise Conflict("the ACK ALL of message %d is answered already" % incoming_id)
        except Conflict:
            return None
        return str(row["id"])

    # -- the watchdog ------------------------------------------------------------------------------

    def watchdog_state(self) -> Optional[Dict[str, Any]]:
        """The watchdog's row: last_seen (None: never), down (0/1), down_since, changed_at; None before any."""
        return self.db.fetch_one("watchdog_row")

    def watchdog_seen(self, numbers: Sequence[str], restored: Callable[[float, float], str],
                      expires_at: float) -> List[str]:
        """The always-firing alert came: kept; when the stack had been told down, the RESTORED texts
        (``restored(since, now)``) queued for ``numbers`` by the one host whose statement matched."""
        now = time.time()
        with self.db.transaction():
            self.db.execute("watchdog_create", {"now": now})
            self.db.execute("watchdog_seen", {"now": now})
            row = self.db.fetch_one("watchdog_row")
            if not row or not row["down"] or self.db.execute("watchdog_restored", {"now": now}) != 1:
                return []
            return self._queue_notice(numbers, restored(row["down_since"], now), now, expires_at)

    def watchdog_check(self, numbers: Sequence[str], timeout: float, started_at: float,
                       down: Callable[[Optional[float], float], str], expires_at: float) -> List[str]:
        """When the always-firing alert has not come for ``timeout`` seconds (counted from ``started_at``,
        this relay's start, when it came before or never), the DOWN texts (``down(last_seen or None,
        since)``) queued for ``numbers``, once: the row says it was told, and a restart reads that."""
        now = time.time()
        with self.db.transaction(flush=False):
            self.db.execute("watchdog_create", {"now": now})
            row = self.db.fetch_one("watchdog_row")
            if not row or row["down"]:
                return []
            last_seen = row["last_seen"]
            since = max(last_seen or 0.0, started_at)
            if now - since < timeout:
                return []
        with self.db.transaction():
            if self.db.execute("watchdog_down", {"since": since, "now": now, "cutoff": now - timeout}) != 1:
                return []
            seen = last_seen if last_seen is not None and last_seen >= started_at else None
            return self._queue_notice(numbers, down(seen, since), now, expires_at)

    def _queue_notice(self, numbers: Sequence[str], text: str, now: float, expires_at: float) -> List[str]:
        ids = []
        for number in numbers:
            row = self.db.fetch_one("insert_message", {"to": number, "text": text, "report": 0, "now": now,
                                                       "expires_at": expires_at, "key": None})
            assert row is not None
            ids.append(str(row["id"]))
        return ids
