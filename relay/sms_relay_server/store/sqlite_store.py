"""The Store: every state a message and its parts go through, each change one transaction.
It speaks to the database only through a connector (execute / fetch_one / fetch_all / transaction).

What a promise rests on is on disk when the method returns: an accepted message, a part about to be
written to a modem, a resend, a cancel, a failure. What a power cut may take back without harm is
committed without waiting for the disk (it is flushed with the next commit that waits): taking a message
(lost, the message is simply queued again), a part's +CMGS and a status report (lost, the part in flight
reads `unknown`, never sent again), the modems' state. A killed process loses none of them."""

from __future__ import annotations

import time
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from .. import faults
from ..models import Message, ModemInfo, NewMessage, Part
from .connector import SQL_FOLDER, SqliteConnector, migrations
from .incoming_store import IncomingStore

LIST_LIMIT_MAX = 1000
# How far a service centre's timestamp may lag our clock (a wrong clock, a wrong time zone) before a
# report is taken to be on an older message: a day.
CENTRE_CLOCK_SLACK = 86400.0


class Conflict(Exception):
    """The message is not in a state that allows what was asked; the text says why, as one sentence."""


@dataclass(frozen=True)
class Claim:
    """A message a worker has taken: where to resume it and with which concatenation reference."""

    message: Message
    first_part: int  # the first part not yet accepted by the network
    concat_reference: Optional[int]


@dataclass(frozen=True)
class Recovery:
    """What a restart found in flight: messages now in doubt, and messages queued again where they stopped."""

    unknown: Tuple[str, ...]
    resumed: Tuple[str, ...]


# plan(to, text, report) -> (number of parts, concatenation reference or None), for a message taken the first time.
Plan = Callable[[str, str, bool], Tuple[int, Optional[int]]]


def _key(message_id: str) -> int:
    """The row of a message id: ASCII digits that fit SQLite's 64-bit integer, else no message has it."""
    text = message_id if isinstance(message_id, str) else ""
    if not (text.isascii() and text.isdigit() and len(text) <= 18):
        raise KeyError(message_id)
    return int(text)


def _digits(number: str) -> str:
    return "".join(c for c in number if c.isdigit())


def same_number(stored: str, reported: str) -> bool:
    """Whether a report's recipient is the stored one: networks may give it back nationally ("0151...")
    where it was sent internationally ("+49151..."), so the last digits decide when the forms differ."""
    a, b = _digits(stored), _digits(reported)
    if not a or not b:
        return stored == reported
    tail = min(len(a), len(b), 9)
    return a == b or a[-tail:] == b[-tail:]


class Store(IncomingStore):
    def __init__(self, connector: SqliteConnector) -> None:
        self.db = connector

    # -- schema ------------------------------------------------------------------------------------

    def migrate(self) -> int:
        """Makes a new database from schema.sql, or brings an older one up to date; the schema version."""
        latest = migrations()[-1][0]
        with self.db.transaction():
            self.db.execute(
                "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL, applied_at REAL NOT NULL)"
            )
            version = (self.db.fetch_one("schema_version") or {}).get("version")
            if version is None:
                fresh = self.db.fetch_one("SELECT count(*) AS n FROM sqlite_master WHERE name = 'messages'")
                if fresh and fresh["n"] == 0:
                    with open("%s/schema.sql" % SQL_FOLDER, encoding="utf-8") as schema:
                        self.db.script(schema.read().replace("CREATE TABLE schema_version", "CREATE TABLE IF NOT EXISTS schema_version"))
                    self.db.execute("INSERT INTO schema_version VALUES (:v, :now)", {"v": latest, "now": time.time()})
                    return latest
                version = 0
            if version > latest:
                raise RuntimeError(
                    "the database's schema version %d is newer than this relay's (%d): it was used by a newer "
                    "relay" % (version, latest)
                )
            for number, path in migrations():
                if number > version:
                    with open(path, encoding="utf-8") as migration:
                        self.db.script(migration.read())
                    self.db.execute("INSERT INTO schema_version VALUES (:v, :now)", {"v": number, "now": time.time()})
            return latest

    def schema_version(self) -> int:
        return int((self.db.fetch_one("schema_version") or {}).get("version") or 0)

    def close(self) -> None:
        self.db.close()

    # -- what the API asks -----------------------------------------------------------------------

    def accept_many(self, items: Sequence[NewMessage]) -> List[Tuple[Message, bool]]:
        """Stores the messages in one transaction; per item the message and whether it is new (False when
        its idempotency key was already stored: the first message with that key is returned)."""
        now = time.time()
        ids = []  # type: List[Tuple[int, bool]]
        with self.db.transaction():
            for item in items:
                if item.idempotency_key is not None:
                    known = self.db.fetch_one("message_by_key", {"key": item.idempotency_key})
                    if known is not None:
                        ids.append((known["id"], False))
                        continue
                row = self.db.fetch_one(
                    "insert_message",
                    {
                        "to": item.to,
                        "text": item.text,
                        "report": int(bool(item.report)),
                        "now": now,
                        "expires_at": float(item.expires_at),
                        "key": item.idempotency_key,
                    },
                )
                assert row is not None
                ids.append((row["id"], True))
            found = [(self._message(key), created) for key, created in ids]
        faults.reach("stored")
        return [(message, created) for message, created in found if message is not None]  # type: ignore[misc]

    def accept(self, item: NewMessage) -> Tuple[Message, bool]:
        return self.accept_many([item])[0]

    def get(self, message_id: str) -> Optional[Message]:
        try:
            key = _key(message_id)
        except KeyError:
            return None
        return self._message(key)

    def list(self, state: Optional[str] = None, limit: int = 100, after: Optional[str] = None) -> List[Message]:
        """Messages oldest first, ``limit`` (at most 1000) of them after the id ``after``."""
        params = {"after": _key(after) if after else 0, "limit": max(0, min(int(limit), LIST_LIMIT_MAX)), "state": state}
        rows = self.db.fetch_all("list_messages" if state is None else "list_messages_in_state", params)
        return [self._from_row(row, self.db.fetch_all("parts_of", {"id": row["id"]})) for row in rows]

    def cancel(self, message_id: str) -> Message:
        key = _key(message_id)
        with self.db.transaction():
            row = self._row(key)
            if row["state"] == "cancelled":
                return self._from_row(row, self.db.fetch_all("parts_of", {"id": key}))
            parts = self.db.fetch_all("parts_of", {"id": key})
            if row["state"] != "queued" or row["written"] or any(part["state"] != "pending" for part in parts):
                raise Conflict(
                    "message %s cannot be cancelled: it is %s and has been handed to a modem" % (key, row["state"])
                    if row["state"] in ("sending", "queued", "unknown")
                    else "message %s cannot be cancelled: it is already %s" % (key, row["state"])
                )
            self.db.execute("set_state", {"id": key, "state": "cancelled", "error": None, "finished_at": time.time()})
            return self._message(key)  # type: ignore[return-value]

    def resend(self, message_id: str) -> Message:
        """Sends a message in doubt again, on purpose: its parts in doubt go back to pending (those the
        network accepted stay), and it is queued, due now."""
        key = _key(message_id)
        with self.db.transaction():
            row = self._row(key)
            if row["state"] != "unknown":
                raise Conflict(
                    "message %s is %s, not unknown: only a message in doubt can be sent again" % (key, row["state"])
                )
            self._resend(key)
            return self._message(key)  # type: ignore[return-value]

    def resend_all_unknown(self) -> List[str]:
        """The "always" policy: every message in doubt queued again. Their ids."""
        with self.db.transaction():
            keys = [row["id"] for row in self.db.fetch_all("unknown_messages")]
            for key in keys:
                self._resend(key)
        return [str(key) for key in keys]

    def _resend(self, key: int) -> None:
        self.db.execute("unknown_parts_to_pending", {"id": key})
        self.db.execute("requeue", {"id": key, "due_at": time.time(), "error": None})

    def modems(self) -> List[ModemInfo]:
        return [
            ModemInfo(
                id=row["id"],
                port=row["port"],
                imei=row["imei"],
                sim=row["sim"],
                registration=row["registration"],
                signal=row["signal"],
                state=row["state"],
                last_error=row["last_error"],
                resting_until=row["resting_until"],
            )
            for row in self.db.fetch_all("modems")
        ]

    def ping(self) -> None:
        self.db.fetch_one("ping")

    # -- running totals -----------------------------------------------------------------------------

    def bump(self, name: str, by: int = 1) -> None:
        """Adds ``by`` to the counter ``name``; inside the caller's transaction when there is one, so the
        count and the change it counts are committed together."""
        with self.db.transaction(flush=False):
            self.db.execute("bump_counter", {"name": name, "by": by})

    def counters(self) -> Dict[str, int]:
        """Every counter by name (a counter never bumped is absent: read it as 0)."""
        return {row["name"]: int(row["value"]) for row in self.db.fetch_all("counters")}

    # -- what a restart does ------------------------------------------------------------------------

    def recover(self) -> Recovery:
        """After a stop of any kind: a message whose part was being submitted is in doubt (`unknown`),
        never sent again unasked; one taken but with no part on its way is queued again, due now, and
        resumes at its first part the network has not accepted."""
        unknown, resumed = [], []
        now = time.time()
        with self.db.transaction():
            for row in self.db.fetch_all("in_flight"):
                key = row["id"]
                if self.db.execute("submitting_parts_unknown", {"id": key}):
                    self.db.execute(
                        "set_state",
                        {"id": key, "state": "unknown", "finished_at": None,
                         "error": "the relay stopped while a part was with the modem: it may have been sent"},
                    )
                    unknown.append(str(key))
                else:
                    self.db.execute("requeue", {"id": key, "due_at": now, "error": None})
                    resumed.append(str(key))
        return Recovery(tuple(unknown), tuple(resumed))

    # -- what a worker does -------------------------------------------------------------------------

    def claim_next(self, modem: str, plan: Optional[Plan] = None) -> Optional[Claim]:
        """Takes the queued message that has been due longest for ``modem``, or None. Messages found past
        their expiry on the way are marked expired. A message taken the first time gets its parts from
        ``plan`` in the same transaction."""
        now = time.time()
        with self.db.transaction(flush=False):
            while True:
                row = self.db.fetch_one("next_due", {"now": now})
                if row is None:
                    return None
                key = row["id"]
                if row["expires_at"] <= now:
                    self.db.execute(
                        "set_state", {"id": key, "state": "expired", "finished_at": now,
                                      "error": self._last_error(key) or "expired before it could be sent"}
                    )
                    continue
                self.db.execute("take_message", {"id": key, "modem": modem})
                message = self._row(key)
                parts = self.db.fetch_all("parts_of", {"id": key})
                if not parts:
                    try:
                        count, concat_reference = plan(message["to_number"], message["body"], bool(message["report"])) if plan else (1, None)
                    except (ValueError, TypeError) as error:  # a message no modem can send must not stop the queue
                        self.db.execute("set_state", {"id": key, "state": "failed", "finished_at": now,
                                                      "error": "%s: %s" % (type(error).__name__, error)})
                        continue
                    self.db.execute("fix_concat_reference", {"id": key, "concat_reference": concat_reference})
                    for index in range(count):
                        self.db.execute("insert_part", {"id": key, "idx": index})
                    message = self._row(key)
                    parts = self.db.fetch_all("parts_of", {"id": key})
                first = next((p["idx"] for p in parts if p["state"] not in ("accepted", "delivered", "failed")), len(parts))
                return Claim(self._from_row(message, parts), first, message["concat_reference"])

    def part_submitting(self, message_id: str, index: int, modem: str) -> None:
        """Written before the part's body goes to the modem: from here on a stop leaves the message in doubt."""
        with self.db.transaction():
            if not self.db.execute("part_submitting", {"id": _key(message_id), "idx": index, "modem": modem, "now": time.time()}):
                raise Conflict("part %d of message %s is not pending" % (index, message_id))
            # Remembered for good: a message in doubt that is resent is pending again, yet may be out.
            self.db.execute("message_written", {"id": _key(message_id)})

    def part_accepted(self, message_id: str, index: int, reference: Optional[int], last: bool) -> None:
        """The network took the part (+CMGS); the last one makes the message sent."""
        key = _key(message_id)
        now = time.time()
        with self.db.transaction(flush=False):
            report = self._row(key)["report"]
            self.db.execute("part_accepted", {"id": key, "idx": index, "reference": reference, "now": now,
                                              "awaits": int(bool(report) and reference is not None)})
            if last:
                self.db.execute("set_state", {"id": key, "state": "sent", "error": None, "finished_at": None if report else now})

    def part_in_doubt(self, message_id: str, index: Optional[int], error: str) -> None:
        """The part's body went to the modem and no answer came: the message is `unknown`."""
        key = _key(message_id)
        with self.db.transaction():
            if index is None:
                self.db.execute("submitting_parts_unknown", {"id": key})
            else:
                self.db.execute("part_unknown", {"id": key, "idx": index})
                self.db.execute("submitting_parts_unknown", {"id": key})
            self.db.execute("set_state", {"id": key, "state": "unknown", "error": error, "finished_at": None})

    def expire_due(self) -> int:
        """Marks expired the queued messages whose time is up, also while no modem takes any. How many."""
        with self.db.transaction():
            return self.db.execute("expire_queued", {"now": time.time()})

    def retry_later(self, message_id: str, error: str, delay: float) -> str:
        """A temporary failure, nothing of the part written: queued again after ``delay`` seconds, or expired
        when that would be past its expiry. The message's new state."""
        key = _key(message_id)
        now = time.time()
        with self.db.transaction():
            self.db.execute("part_back_to_pending_all", {"id": key})
            row = self._row(key)
            if now + delay >= row["expires_at"]:
                self.db.execute("set_state", {"id": key, "state": "expired", "error": error, "finished_at": now})
                return "expired"
            self.db.execute("requeue", {"id": key, "due_at": now + delay, "error": error})
            return "queued"

    def give_back(self, message_id: str, error: Optional[str]) -> None:
        """The worker stopped before writing anything of its current part: queued again, due now."""
        key = _key(message_id)
        with self.db.transaction():
            self.db.execute("part_back_to_pending_all", {"id": key})
            self.db.execute("requeue", {"id": key, "due_at": time.time(), "error": error})

    def fail(self, message_id: str, error: str) -> None:
        """A permanent failure: the network refused the message (the reason kept)."""
        key = _key(message_id)
        with self.db.transaction():
            self.db.execute("part_back_to_pending_all", {"id": key})
            self.db.execute("set_state", {"id": key, "state": "failed", "error": error, "finished_at": time.time()})

    def record_report(self, modem: str, reference: int, number: str, status: int, outcome: str,
                      taken_at: Optional[float] = None) -> Optional[str]:
        """Files a status report under the part it answers (same modem, reference and recipient, the latest
        such part still waiting); returns the message's id, None when no part matches. ``taken_at`` (unix
        seconds) is when the centre says it took the message: a report on a message taken well before a
        part was written is an old one on another message that had the same reference."""
        now = time.time()
        with self.db.transaction(flush=False):
            candidates = self.db.fetch_all("parts_awaiting_report", {"modem": modem, "reference": reference})
            match = next((c for c in candidates if same_number(c["to_number"], number)
                          and not _older_than(taken_at, c["submitted_at"])), None)
            if match is None:
                return None
            key = match["message_id"]
            final = outcome in ("delivered", "failed")
            self.db.execute("record_report", {
                "id": key, "idx": match["idx"], "status": status, "outcome": outcome, "now": now,
                "state": outcome if final else "accepted", "awaits": 0 if final else 1,
            })
            row = self._row(key)
            parts = self.db.fetch_all("parts_of", {"id": key})
            states = [p["state"] for p in parts]
            if row["state"] == "sent" and "failed" in states:
                self.db.execute("set_state", {"id": key, "state": "failed", "finished_at": now,
                                              "error": "the network could not deliver it (status report %d)" % status})
            elif row["state"] == "sent" and all(s == "delivered" for s in states):
                self.db.execute("set_state", {"id": key, "state": "delivered", "error": None, "finished_at": now})
            return str(key)

    def stop_awaiting_reports(self, before: float) -> int:
        """Parts accepted before ``before`` (unix seconds) wait for their report no longer: the network
        has long given up on them. Their messages stay `sent`. How many parts."""
        with self.db.transaction(flush=False):
            return self.db.execute("stop_awaiting_reports", {"before": before})

    def awaiting_reports(self, modem: str) -> bool:
        return self.db.fetch_one("any_awaiting_report", {"modem": modem}) is not None

    def next_due_at(self) -> Optional[float]:
        row = self.db.fetch_one("earliest_due")
        return None if row is None else row["due_at"]

    def upsert_modem(self, info: ModemInfo) -> None:
        with self.db.transaction(flush=False):
            self.db.execute("upsert_modem", {
                "id": info.id, "port": info.port, "imei": info.imei, "sim": info.sim,
                "registration": info.registration, "signal": info.signal, "state": info.state,
                "last_error": info.last_error, "resting_until": info.resting_until, "now": time.time(),
            })

    # -- rows to values -----------------------------------------------------------------------------

    def _row(self, key: int) -> Dict[str, Any]:
        row = self.db.fetch_one("message_by_id", {"id": key})
        if row is None:
            raise KeyError(str(key))
        return row

    def _last_error(self, key: int) -> Optional[str]:
        return self._row(key)["last_error"]

    def _message(self, key: int) -> Optional[Message]:
        row = self.db.fetch_one("message_by_id", {"id": key})
        if row is None:
            return None
        return self._from_row(row, self.db.fetch_all("parts_of", {"id": key}))

    @staticmethod
    def _from_row(row: Dict[str, Any], parts: List[Dict[str, Any]]) -> Message:
        return Message(
            id=str(row["id"]),
            to=row["to_number"],
            text=row["body"],
            report=bool(row["report"]),
            state=row["state"],
            created_at=row["created_at"],
            expires_at=row["expires_at"],
            attempts=row["attempts"],
            last_error=row["last_error"],
            parts=tuple(
                Part(
                    index=p["idx"],
                    state=p["state"],
                    reference=p["reference"],
                    modem=p["modem"],
                    submitted_at=p["submitted_at"],
                    accepted_at=p["accepted_at"],
                    report_status=p["report_status"],
                    report_outcome=p["report_outcome"],
                    reported_at=p["reported_at"],
                )
                for p in parts
            ),
            idempotency_key=row["idempotency_key"],
        )


def _older_than(taken_at: Optional[float], submitted_at: Optional[float]) -> bool:
    """Whether a centre's time of taking a message shows it was taken before the part was written,
    by more than a centre's clock or time zone can be wrong."""
    return taken_at is not None and submitted_at is not None and taken_at < submitted_at - CENTRE_CLOCK_SLACK
