"""The store's side of received messages: each kept once, by its parts' keys, and flushed to disk before
the modem lets go of it; linked to the message of ours it answers; and its hand-over to the webhook, one
guarded statement per change. Mixed into the Store, so it speaks through the same connector."""

from __future__ import annotations

import dataclasses
import time
from typing import Any, Dict, List, Optional, Sequence, Tuple

from ..models import Incoming, NewIncoming
from .ids_and_numbers import LIST_LIMIT_MAX, comparable_sender, number_tail, row_key as _key, same_number

# Each sender's oldest message still to hand over, at most this many senders per question.
DUE_LIMIT = 64


class IncomingStore:
    """Methods of the Store (``self.db`` is its connector)."""

    db: Any

    def keep_incoming(self, item: NewIncoming, webhook: bool, reply_window: float,
                      created_since: Optional[float] = None, acks: bool = False,
                      country: Optional[str] = None) -> Tuple[Incoming, bool]:
        """Keeps a received message, flushed to disk when it returns; (the message, whether it is new).
        A copy of a message kept already (handed over again by the network or after a restart, as
        _known_incoming tells) is not kept twice: the one kept first is returned. ``webhook`` says whether it waits to
        be handed to one; it is linked to the latest message sent to its number within ``reply_window``
        seconds (``created_since``: the oldest such message's acceptance, by default the window's start).
        With ``acks``, an ACK to a FIRING notification sent to its number is noted with it (ack_store.py);
        what the text was taken for is its ``ack`` (and ``ack_reason`` says why an ACK does nothing).
        Numbers are compared as numbers, a national one in ``country`` (the receiving SIM's calling code),
        each as what the network said it is (``sender_type``)."""
        now = time.time()
        with self.db.transaction():
            known = self._known_incoming(item)
            if known is not None:
                return self._incoming(known), False  # type: ignore[return-value]
            since = now - reply_window
            sender = comparable_sender(item.sender, item.sender_type)   # compared as the number it is
            reply = self._reply_to(sender, since, since if created_since is None else created_since, country)
            row = self.db.fetch_one("insert_incoming", {
                "sender": item.sender, "text": item.text, "modem": item.modem, "now": now,
                "centre_at": item.centre_at, "parts": item.parts, "total": item.total, "in_reply_to": reply,
                "webhook_state": "pending" if webhook else "none",
            })
            assert row is not None
            # A message of one part is told from an identical one by where it came from (the entry, the
            # delivery), not by its key: its key's row names the message too.
            keys = item.keys if item.total > 1 else tuple("%s#%s" % (key, row["id"]) for key in item.keys)
            added = sum(self.db.execute("insert_incoming_part", {"modem": item.modem, "key": key, "id": row["id"]})
                        for key in keys)
            if item.keys and not added:  # another writer kept it in the meantime: nothing of this one stays
                raise RuntimeError("the parts of a received message were kept twice at once")
            for memory, index, key in item.stored:  # a restart finds the entry still there: this message's
                self.db.execute("keep_incoming_entry", {"modem": item.modem, "memory": memory, "idx": index,
                                                        "key": key, "id": row["id"], "now": now})
            if item.owed and item.total == 1:  # until its AT+CNMA goes through, a delivery again is a repeat
                self.db.execute("keep_incoming_unacknowledged", {"modem": item.modem, "key": item.keys[0],
                                                                 "id": row["id"], "now": now})
            self.bump("incoming")  # type: ignore[attr-defined]
            if item.total > 1:   # only parts of a long message are ever held: those are in the message now
                for key in item.keys:
                    self.db.execute("drop_held_part", {"modem": item.modem, "key": key})
            # An ACK is noted with the message, so that keeping one is never forgetting the other.
            _, reason = self._note_ack(row["id"], sender, item.text, now, country, acks)  # type: ignore[attr-defined]
            kept = self._incoming(row["id"])
            assert kept is not None
            return dataclasses.replace(kept, ack_reason=reason), True

    def _known_incoming(self, item: NewIncoming) -> Optional[int]:
        """The message kept already that ``item`` is a copy of, by the evidence: for a long message
        every part's key; for a message of one part the entry of the memory it was kept from (still
        there: a stop came before its delete) or, routed, a delivery kept whose acknowledgement did not
        go through (the network delivers it again). Identical texts otherwise are separate messages."""
        if not item.keys:
            return None
        if item.total > 1:
            known = [self.db.fetch_one("incoming_part_known", {"modem": item.modem, "key": key}) for key in item.keys]
            return int(known[0]["incoming_id"]) if all(known) else None  # type: ignore[index]
        for memory, index, key in item.stored:
            entry = self.db.fetch_one("incoming_entry", {"modem": item.modem, "memory": memory, "idx": index})
            if entry is not None and entry["part_key"] == key and entry["incoming_id"] is not None:
                return int(entry["incoming_id"])
        if not item.stored:
            owed = self.db.fetch_one("incoming_unacknowledged_of", {"modem": item.modem, "key": item.keys[0]})
            if owed is not None:
                return int(owed["incoming_id"])
        # Kept by a relay from before entries were noted (its key's row without the message's id).
        legacy = self.db.fetch_one("incoming_part_known", {"modem": item.modem, "key": item.keys[0]})
        return None if legacy is None else int(legacy["incoming_id"])

    def note_incoming_entries(self, modem: str, entries: Sequence[Tuple[str, int]]) -> None:
        """Notes entries of ``modem``'s memory announced or listed, flushed to disk when it returns: a
        stop before their message is kept leaves them to the next start (noted_incoming_entries)."""
        with self.db.transaction():
            now = time.time()
            for memory, index in entries:
                self.db.execute("note_incoming_entry", {"modem": modem, "memory": memory, "idx": index, "now": now})

    def noted_incoming_entries(self, modem: str) -> List[Tuple[str, int]]:
        """The entries noted and not yet gone from ``modem``'s memory, to give back to the driver (at each
        connection; the acknowledgements owed a day and more are let go then: the network's repeat comes
        within minutes, and only it carries their key)."""
        with self.db.transaction(flush=False):
            self.db.execute("prune_incoming_unacknowledged", {"modem": modem, "before": time.time() - 86400})
        return [(row["memory"], int(row["idx"])) for row in self.db.fetch_all("noted_incoming_entries", {"modem": modem})]

    def incoming_entry_gone(self, modem: str, memory: str, index: int) -> None:
        """The entry was deleted (or found empty). Lost to a power cut, the next start reads it again."""
        with self.db.transaction(flush=False):
            self.db.execute("incoming_entry_gone", {"modem": modem, "memory": memory, "idx": index})

    def incoming_acknowledged(self, modem: str, key: str) -> None:
        """A routed message's AT+CNMA went through: a delivery of the same key from now on is a new one."""
        with self.db.transaction(flush=False):
            self.db.execute("incoming_acknowledged", {"modem": modem, "key": key})

    def hold_incoming_part(self, modem: str, key: str, pdu: str) -> None:
        """Keeps a routed part held for its siblings, flushed to disk when it returns: only then may the
        modem be told it arrived."""
        with self.db.transaction():
            self.db.execute("hold_incoming_part", {"modem": modem, "key": key, "pdu": pdu, "now": time.time()})

    def held_incoming_parts(self, modem: str) -> List[str]:
        """The PDUs of ``modem``'s parts held for their siblings, to give back to the driver."""
        return [row["pdu"] for row in self.db.fetch_all("held_incoming_parts", {"modem": modem})]

    def _reply_to(self, sender: str, since: float, created_since: float, country: Optional[str] = None) -> Optional[int]:
        tail = number_tail(sender, country)
        if tail is None:
            return None  # an alphanumeric sender: no message of ours went to a name
        for row in self.db.fetch_all("reply_candidates", {"tail": tail, "since": since,
                                                          "created_since": min(since, created_since)}):
            if same_number(row["to_number"], sender, country):
                return int(row["id"])
        return None

    def incoming(self, incoming_id: str) -> Optional[Incoming]:
        try:
            key = _key(incoming_id)
        except KeyError:
            return None
        return self._incoming(key)

    def list_incoming(self, limit: int = 100, after: Optional[str] = None) -> List[Incoming]:
        """Received messages oldest first, ``limit`` (at most 1000) of them after the id ``after``."""
        params = {"after": _key(after) if after else 0, "limit": max(0, min(int(limit), LIST_LIMIT_MAX))}
        return [_from_row(row) for row in self.db.fetch_all("list_incoming", params)]

    def recent_incoming(self, limit: int) -> List[Incoming]:
        """The ``limit`` messages received last, newest first (the status page)."""
        return [_from_row(row) for row in self.db.fetch_all(
            "recent_incoming", {"limit": max(0, min(int(limit), LIST_LIMIT_MAX))})]

    # -- the webhook's side --------------------------------------------------------------------------

    def incoming_due(self, limit: int = DUE_LIMIT) -> List[Incoming]:
        """Each sender's oldest message still to hand over, when its next attempt is due: a later message
        from the same sender waits for the earlier one, other senders' do not."""
        rows = self.db.fetch_all("incoming_due", {"now": time.time(), "limit": limit})
        return [_from_row(row) for row in rows]

    def incoming_next_attempt(self) -> Optional[float]:
        row = self.db.fetch_one("incoming_next_attempt")
        return None if row is None else row["due_at"]

    def incoming_round(self, outcomes: Sequence[Tuple[str, Optional[str], Optional[float]]] = (),
                       limit: int = DUE_LIMIT) -> Tuple[List[Incoming], Optional[float]]:
        """The deliverer's round: the outcomes of the POSTs that ended, (id, None) for a 2xx or (id, error,
        next attempt), stored in one transaction; then what is due (incoming_due) and the earliest next
        attempt."""
        if outcomes:
            with self.db.transaction(flush=False):  # lost to a power cut, it is handed over again: the key tells
                for incoming_id, error, next_at in outcomes:
                    if error is None:
                        self.incoming_delivered(incoming_id)
                    else:
                        self.incoming_attempt_failed(incoming_id, error, next_at or time.time())
        return self.incoming_due(limit), self.incoming_next_attempt()

    def incoming_delivered(self, incoming_id: str) -> bool:
        """The webhook took it (a 2xx). False when it was no longer pending (delivered already)."""
        with self.db.transaction(flush=False):  # lost to a power cut, it is handed over again: the key tells
            return self.db.execute("incoming_delivered", {"id": int(incoming_id), "now": time.time()}) == 1

    def incoming_attempt_failed(self, incoming_id: str, error: str, next_at: float) -> bool:
        """The webhook did not take it; tried again at ``next_at``. False when it was no longer pending."""
        with self.db.transaction(flush=False):
            return self.db.execute("incoming_attempt_failed",
                                   {"id": int(incoming_id), "error": error, "next_at": next_at}) == 1

    def _incoming(self, key: int) -> Optional[Incoming]:
        row = self.db.fetch_one("incoming_by_id", {"id": key})
        return None if row is None else _from_row(row)


def _from_row(row: Dict[str, Any]) -> Incoming:
    return Incoming(
        id=str(row["id"]),
        sender=row["sender"],
        text=row["body"],
        modem=row["modem"],
        received_at=row["received_at"],
        centre_at=row["centre_at"],
        parts=row["parts"],
        total=row["total_parts"],
        in_reply_to=None if row["in_reply_to"] is None else str(row["in_reply_to"]),
        webhook_state=row["webhook_state"],
        attempts=row["attempts"],
        next_attempt_at=row["next_attempt_at"],
        delivered_at=row["delivered_at"],
        last_error=row["last_error"],
        ack=row.get("ack") or "none",
    )
