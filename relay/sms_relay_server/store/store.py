"""The Store: every state a message and its parts go through, each change one transaction, the same on
every engine. It speaks to the database only through a connector (connector.py: execute / fetch_one /
fetch_all / script / transaction), SQLite's or PostgreSQL's, with that engine's named queries.

Every change of a message's state is one statement that names the state it may come from, and its row
count decides: a change that matched nothing is a Conflict (someone else moved the message first: a
worker, a cancel, another host), never an overwrite. On a database shared by several hosts (PostgreSQL)
each host holds a lease it renews while it lives; it takes messages and marks a part as being submitted
only while that lease runs, and the others take over the messages of a host whose lease lapsed.

What a promise rests on is on disk when the method returns: an accepted message, a part about to be
written to a modem, a resend, a cancel, a failure. What a power cut may take back without harm is
committed without waiting for the disk (it is flushed with the next commit that waits): taking a message
(lost, the message is simply queued again), a part's +CMGS and a status report (lost, the part in flight
reads `unknown`, never sent again), the modems' state. A killed process loses none of them."""

from __future__ import annotations

import os
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from .. import faults
from ..models import MemoryState, Message, ModemInfo, NewMessage, NewNotification, Notification, Part
from . import send_time
from .connector import Connector, migrations
from .errors import Conflict, Contention
from .ids_and_numbers import LIST_LIMIT_MAX, NO_ID_ABOVE, row_key as _key, same_recipient as same_number
from .ack_store import AckStore
from .notice_store import NoticeStore
from .escalation_store import EscalationStore
from .incoming_store import IncomingStore

# How often a batch whose transaction lost a deadlock against another host's is run again.
CONTENTION_TRIES = 5
# How long before a lease's end by this host's own clock no body is written any more (seconds; at most a
# fifth of the lease).
LEASE_MARGIN = 1.0
# A lease's length when none is configured (seconds).
DEFAULT_LEASE = 30.0
# How far a service centre's timestamp may lag our clock (a wrong clock, a wrong time zone) before a
# report is taken to be on an older message: a day.
CENTRE_CLOCK_SLACK = 86400.0
# How often a heartbeat still waiting for a modem is looked at again (seconds), at most.
HEARTBEAT_RECHECK = 5.0
# A report settles a part in doubt only when the centre took its message after the part was written: a
# centre clock this many seconds behind ours still counts (its stamp has whole seconds).
IN_DOUBT_CLOCK_SLACK = 5.0


@dataclass(frozen=True)
class Claim:
    """A message a worker has taken: where to resume it and with which concatenation reference."""

    message: Message
    first_part: int  # the first part not yet accepted by the network
    concat_reference: Optional[int]


@dataclass(frozen=True)
class Observations:
    """What the metrics and the status page show, each read from a row kept up to date as things happen."""

    states: Dict[str, int]  # messages per state (a state none has reached is absent)
    oldest_queued_id: Optional[str]  # the queued message accepted first, None when none is queued
    oldest_queued_at: Optional[float]  # when it was accepted
    counters: Dict[str, int]
    modems: List[ModemInfo]
    # On a shared database: each host by name, and whether it is alive (its lease runs, its session open).
    hosts: Dict[str, bool] = field(default_factory=dict)


# The counter that holds when the network accepted the latest heartbeat (unix seconds).
HEARTBEAT_SENT_AT = "heartbeat_sent_at"


@dataclass(frozen=True)
class Recovery:
    """What a restart found in flight: messages now in doubt, and messages queued again where they stopped."""

    unknown: Tuple[str, ...]
    resumed: Tuple[str, ...]


# plan(to, text, report) -> (number of parts, concatenation reference or None), for a message taken the first time.
Plan = Callable[[str, str, bool], Tuple[int, Optional[int]]]


class Store(IncomingStore, AckStore, NoticeStore, EscalationStore):
    def __init__(self, connector: Connector, host: str = "local", lease_seconds: float = DEFAULT_LEASE,
                 host_name: str = "") -> None:
        self.db = connector
        # Only a database other hosts share keeps leases; on SQLite this process is the only host.
        self.shared = connector.engine != "sqlite"
        self.host = host
        self.host_name = host_name or host
        self.lease_seconds = lease_seconds
        # When (this process's monotonic clock) the last renewal that succeeded was asked for: the lease
        # runs at least lease_seconds from then, whatever the database's clock says.
        self.renewed_at = None  # type: Optional[float]

    # -- schema ------------------------------------------------------------------------------------

    def migrate(self) -> int:
        """Makes a new database from schema.sql, or brings an older one up to date; the schema version.
        Under a lock, so that of two hosts starting at once one migrates and the other finds it done."""
        folder = self.db.sql_folder
        latest = migrations(os.path.join(folder, "migrations"))[-1][0]
        with self.db.transaction():
            self.db.execute("migration_lock")
            self.db.execute("create_schema_version")
            version = (self.db.fetch_one("schema_version") or {}).get("version")
            if version is None:
                fresh = self.db.fetch_one("has_messages_table")
                if fresh and fresh["n"] == 0:
                    with open(os.path.join(folder, "schema.sql"), encoding="utf-8") as schema:
                        self.db.script(schema.read().replace("CREATE TABLE schema_version", "CREATE TABLE IF NOT EXISTS schema_version"))
                    self.db.execute("INSERT INTO schema_version VALUES (:v, :now)", {"v": latest, "now": time.time()})
                    return latest
                version = 0
            if version > latest:
                raise RuntimeError(
                    "the database's schema version %d is newer than this relay's (%d): it was used by a newer "
                    "relay" % (version, latest)
                )
            for number, path in migrations(os.path.join(folder, "migrations")):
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
        its idempotency key was already stored: the first message with that key is returned). A key that
        another host stores at the same moment is one message too: the insert yields to the winner, whose
        message is read, rather than failing the batch."""
        for attempt in range(CONTENTION_TRIES):
            try:
                found = self._accept_many(items)
                break
            except Contention:
                if attempt == CONTENTION_TRIES - 1:
                    raise
        faults.reach("stored")
        return [(message, created) for message, created in found if message is not None]  # type: ignore[misc]

    def _accept_many(self, items: Sequence[NewMessage]) -> List[Tuple[Optional[Message], bool]]:
        now = time.time()
        ids = []  # type: List[Tuple[int, bool]]
        with self.db.transaction():
            for item in items:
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
                if row is None:  # the key is stored already (maybe this very moment, by another host)
                    known = self.db.fetch_one("message_by_key", {"key": item.idempotency_key})
                    if known is None:
                        raise RuntimeError("the idempotency key %r was refused yet is not stored" % item.idempotency_key)
                    ids.append((known["id"], False))
                else:
                    ids.append((row["id"], True))
            if self.shared and any(created for _, created in ids):
                self.db.fetch_one("notify_queued")  # sent at the commit: idle workers on every host look now
            return [(self._message(key), created) for key, created in ids]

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

    def list_newest(self, state: Optional[str] = None, limit: int = 100,
                    before: Optional[str] = None) -> List[Message]:
        """Messages newest first, ``limit`` (at most 1000) of them older than the id ``before``."""
        params = {"before": _key(before) if before else NO_ID_ABOVE, "state": state,
                  "limit": max(0, min(int(limit), LIST_LIMIT_MAX))}
        rows = self.db.fetch_all("list_messages_newest" if state is None else "list_messages_in_state_newest", params)
        return [self._from_row(row, self.db.fetch_all("parts_of", {"id": row["id"]})) for row in rows]

    def count(self, state: Optional[str] = None) -> int:
        """How many messages there are (in ``state``), from the counts the triggers keep: no scan."""
        states = {row["state"]: int(row["count"]) for row in self.db.fetch_all("message_states")}
        return states.get(state, 0) if state is not None else sum(states.values())

    def cancel(self, message_id: str) -> Message:
        """Cancels a queued message of which nothing went to a modem, in one guarded statement: a worker
        that takes it at the same moment either comes first (the cancel is refused) or finds it cancelled."""
        key = _key(message_id)
        with self.db.transaction():
            if self.db.execute("cancel_queued", {"id": key, "now": time.time()}):
                return self._message(key)  # type: ignore[return-value]
            row = self._row(key)  # refused: the row as it is now says why
            if row["state"] == "held" and self._cancel_held(key):   # never in a digest now (notice_store.py)
                return self._message(key)  # type: ignore[return-value]
            if row["state"] == "cancelled":
                return self._from_row(row, self.db.fetch_all("parts_of", {"id": key}))
            raise Conflict(
                "message %s cannot be cancelled: it is %s and has been handed to a modem" % (key, row["state"])
                if row["state"] in ("sending", "queued", "unknown")
                else "message %s cannot be cancelled: it is already %s" % (key, row["state"])
            )

    def resend(self, message_id: str) -> Message:
        """Sends a message in doubt again, on purpose: its parts in doubt go back to pending (those the
        network accepted stay), and it is queued, due now."""
        key = _key(message_id)
        with self.db.transaction():
            if not self._resend(key):
                row = self._row(key)
                raise Conflict(
                    "message %s is %s, not unknown: only a message in doubt can be sent again" % (key, row["state"])
                )
            return self._message(key)  # type: ignore[return-value]

    def resend_all_unknown(self) -> List[str]:
        """The "always" policy: every message in doubt queued again. Their ids."""
        with self.db.transaction():
            keys = [row["id"] for row in self.db.fetch_all("unknown_messages")]
            resent = [key for key in keys if self._resend(key)]
        return [str(key) for key in resent]

    def _resend(self, key: int) -> bool:
        """Queues a message in doubt again; False when it is not in doubt (nothing changed)."""
        if not self.db.execute("requeue", {"id": key, "from": "unknown", "due_at": time.time(), "error": None,
                                           "host": None}):
            return False
        self.db.execute("unknown_parts_to_pending", {"id": key})
        return True

    def _move(self, key: int, was: str, state: str, error: Optional[str], finished_at: Optional[float],
              mine: bool = True) -> None:
        """The message from ``was`` to ``state``; a Conflict when it is no longer ``was`` (or, ``mine``,
        when another host took it: on a shared database only its host settles a message being sent)."""
        if not self.db.execute("set_state", {"id": key, "from": was, "state": state, "error": error,
                                             "finished_at": finished_at, "host": self.host if mine else None}):
            raise Conflict("message %s is no longer %s here: it moved on meanwhile" % (key, was))

    def _requeue(self, key: int, due_at: float, error: Optional[str], mine: bool = True) -> None:
        """A message being sent queued again; a Conflict when it is no longer being sent (by this host)."""
        if not self.db.execute("requeue", {"id": key, "from": "sending", "due_at": due_at, "error": error,
                                           "host": self.host if mine else None}):
            raise Conflict("message %s is no longer being sent here: it moved on meanwhile" % key)

    def modems(self) -> List[ModemInfo]:
        """Every modem as its worker wrote it last; on a shared database, a modem whose host is gone (its
        lease lapsed, or its session ended) reads absent, "its host X is not running", from every host."""
        memories = {row["modem"]: MemoryState(row["memory"], row["used"], row["total"], row["others"])
                    for row in self.db.fetch_all("modem_memories")}
        found = []
        for row in self.db.fetch_all("modems"):
            host = row.get("host_name") or row.get("host")
            if row.get("host_alive", True) is False:
                found.append(ModemInfo(
                    id=row["id"], port=row["port"], imei=row["imei"], sim=row["sim"], registration=None,
                    signal=None, state="absent", last_error="its host %s is not running" % host,
                    resting_until=None, failures=row["failures"], host=host,
                ))
                continue
            found.append(ModemInfo(
                id=row["id"],
                port=row["port"],
                imei=row["imei"],
                sim=row["sim"],
                registration=row["registration"],
                signal=row["signal"],
                state=row["state"],
                last_error=row["last_error"],
                resting_until=row["resting_until"],
                failures=row["failures"],
                host=host if self.shared else None,
                memory=memories.get(row["id"]),
            ))
        return found

    def note_modem_memory(self, modem: str, memory: Optional[MemoryState]) -> None:
        """How full the modem's message memory is, as its worker read it (None: not known now)."""
        with self.db.transaction(flush=False):
            if memory is None:
                self.db.execute("forget_modem_memory", {"id": modem})
                return
            self.db.execute("note_modem_memory", {"id": modem, "memory": memory.name, "used": memory.used,
                                                  "total": memory.total, "others": memory.others,
                                                  "now": time.time()})

    def ping(self) -> None:
        self.db.fetch_one("ping")

    def check_writable(self, timeout: float) -> None:
        """StoreUnavailable unless the database's write lock can be taken within ``timeout`` seconds."""
        self.db.check_writable(timeout)

    def time_limit(self, seconds: float) -> Any:
        """A context in which this thread's writes wait at most ``seconds`` for the database (StoreBusy after)."""
        return self.db.time_limit(seconds)

    # -- running totals -----------------------------------------------------------------------------

    def bump(self, name: str, by: int = 1) -> None:
        """Adds ``by`` to the counter ``name``; inside the caller's transaction when there is one, so the
        count and the change it counts are committed together."""
        with self.db.transaction(flush=False):
            self.db.execute("bump_counter", {"name": name, "by": by})

    def counters(self) -> Dict[str, int]:
        """Every counter by name (a counter never bumped is absent: read it as 0)."""
        return {row["name"]: int(row["value"]) for row in self.db.fetch_all("counters")}

    # -- notifications (Alertmanager, Grafana) --------------------------------------------------------

    def take_notifications(self, items: Sequence[NewNotification]) -> List[Tuple[Notification, bool]]:
        """Stores each notification not seen within its ``dedup_seconds``, numbered, with a message of its
        text for each of its numbers, all in one transaction. Per item the notification and whether it
        is new; a repeat gives the one stored first and stores nothing (counted as deduplicated)."""
        now = time.time()
        with self.db.transaction():
            taken = [self._take_notification(item, now) for item in items]
        faults.reach("stored")
        return taken

    def _take_notification(self, item: NewNotification, now: float) -> Tuple[Notification, bool]:
        key = item.dedup_key
        self.bump("alertmanager_received")
        # The guarded upsert decides: a row back means the key was free (or its window over) and is ours.
        if self.db.fetch_one("claim_notification_key", {"key": key, "now": now, "window": item.dedup_seconds}) is None:
            self.bump("alertmanager_deduplicated")
            return self._notification(self.db.fetch_one("notification_by_key", {"key": key})), False
        firing = None
        if item.status != "firing":   # its text names the FIRING it ends, when one of its group was stored
            firing = self.db.fetch_one("latest_firing_of_group", {"group_key": item.group_key,
                                                                  "receiver": item.receiver})
        row = self.db.fetch_one("insert_notification", {
            "receiver": item.receiver, "group_key": item.group_key, "status": item.status,
            "group_labels": item.group_labels, "common_labels": item.common_labels,
            "alert_names": item.alert_names, "fingerprints": item.fingerprints, "key": key, "now": now,
            "alert_labels": item.alert_labels,
        })
        assert row is not None
        notification_id = row["id"]
        if self.db.execute("name_notification_key", {"id": notification_id, "key": key}) != 1:
            raise RuntimeError("the notification key taken in this transaction was named by another")
        text = item.text(notification_id if item.status == "firing" else (firing["id"] if firing else None))
        recipients = item.recipients
        if item.escalating:   # a chain pages its steps (escalation_store.py)
            recipients = self._escalation_recipients(item, notification_id, firing, text, now)
        for number in recipients:
            message = self.db.fetch_one("insert_message", {
                "to": number, "text": text, "report": 0, "now": now, "expires_at": item.expires_at, "key": None,
            })
            assert message is not None
            self.db.execute("insert_notification_message",
                            {"id": notification_id, "message_id": message["id"], "to": number})
            self._note_budget_text(item, notification_id, message["id"], number, text, now)
        return self._notification(self.db.fetch_one("notification_by_key", {"key": key})), True

    def _notification(self, row: Optional[Dict[str, Any]]) -> Notification:
        assert row is not None, "a notification key names no notification"
        messages = self.db.fetch_all("messages_of_notification", {"id": row["id"]})
        return Notification(id=row["id"], receiver=row["receiver"], group_key=row["group_key"], status=row["status"],
                            received_at=row["received_at"],
                            messages=tuple((str(m["message_id"]), m["to_number"]) for m in messages))

    # -- what the metrics and the status page read ---------------------------------------------------

    def fold_counts(self) -> None:
        """On a shared database the messages per state are kept as changes that every host appends (no row
        all hosts would wait for): these are added into the totals now. SQLite's triggers keep the totals."""
        if self.shared:
            with self.db.transaction(flush=False):
                self.db.execute("fold_message_states")

    def observations(self) -> Observations:
        """Counts per state, the oldest queued message, the counters and the modems: a few small reads
        (the counts are kept by triggers, the oldest queued comes from the index of queued messages)."""
        states = {row["state"]: int(row["count"]) for row in self.db.fetch_all("message_states")}
        oldest = self.db.fetch_one("oldest_queued") or {"id": None, "created_at": None}
        oldest_id = None if oldest["id"] is None else str(oldest["id"])
        hosts = {row["name"]: bool(row["alive"]) for row in self.hosts()} if self.shared else {}
        return Observations(states, oldest_id, oldest["created_at"], self.counters(), self.modems(), hosts)

    def recent(self, limit: int) -> List[Message]:
        """The ``limit`` messages accepted last, newest first."""
        rows = self.db.fetch_all("recent_messages", {"limit": max(0, min(int(limit), LIST_LIMIT_MAX))})
        return [self._from_row(row, self.db.fetch_all("parts_of", {"id": row["id"]})) for row in rows]

    # -- the heartbeat ------------------------------------------------------------------------------

    def queue_heartbeat(self, to: str, text: str, every: float) -> Tuple[Optional[str], float]:
        """Queues a heartbeat message to ``to`` when one is due: none was made yet, or the latest was made
        ``every`` seconds ago and is no longer waiting for a modem. One at a time: a relay that was down or
        whose modems are away makes one, not one per missed period. The new message's id (None when none
        was due) and the seconds until one may be due."""
        now = time.time()
        with self.db.transaction():
            latest = self.db.fetch_one("latest_heartbeat")
            if latest is not None:
                if latest["state"] in ("queued", "sending"):
                    return None, min(every, HEARTBEAT_RECHECK)
                wait = latest["created_at"] + every - now
                if wait > 0:
                    return None, wait
            row = self.db.fetch_one("insert_message", {
                "to": to, "text": text, "report": 0, "now": now, "expires_at": now + every, "key": None,
            })
            assert row is not None
            self.db.execute("insert_heartbeat", {"id": row["id"], "now": now})
        return str(row["id"]), every

    # -- what a restart does ------------------------------------------------------------------------

    def recover(self) -> Recovery:
        """After a stop of any kind, what this host had in hand: a message whose part was being submitted is
        in doubt (`unknown`), never sent again unasked; one taken but with no part on its way is queued
        again, due now, and resumes at its first part the network has not accepted. Other hosts' messages
        are left to them."""
        self.release_ack_claims()
        self.release_ack_all_claims()
        with self.db.transaction():
            rows = self.db.fetch_all("in_flight", {"host": self.host})
            return self._settle_stopped([row["id"] for row in rows],
                                        "the relay stopped while a part was with the modem: it may have been sent",
                                        mine=True)

    def take_over(self, by_session: bool = True) -> Recovery:
        """What hosts gone had in hand, settled as their own restart would: in doubt where a part was at
        their modem, else queued again for any host to take. Gone: their lease lapsed, or (``by_session``)
        the database session that held their lock ended."""
        with self.db.transaction():
            rows = self.db.fetch_all("lapsed_in_flight", {"host": self.host, "by_session": bool(by_session)})
            moved = self._settle_stopped(
                [row["id"] for row in rows],
                "the host sending it stopped renewing its lease (or its database session ended) while a part was "
                "with its modem: it may have been sent",
                mine=False,
            )
            if moved.resumed:
                self.db.fetch_one("notify_queued")
            return moved

    def settle_orphans(self, modem: str) -> Recovery:
        """Messages the store says ``modem``'s worker on this host has in hand, when it holds none (its take
        was committed but the answer lost with the database): settled as a restart would."""
        with self.db.transaction():
            rows = self.db.fetch_all("in_flight_of_modem", {"modem": modem, "host": self.host})
            return self._settle_stopped([row["id"] for row in rows],
                                        "the database went away while a part was with the modem: it may have been sent",
                                        mine=True)

    def _settle_stopped(self, keys: List[int], why: str, mine: bool) -> Recovery:
        unknown, resumed = [], []
        now = time.time()
        for key in keys:
            if self.db.execute("submitting_parts_unknown", {"id": key}):
                self._move(key, "sending", "unknown", why, None, mine)
                unknown.append(str(key))
            else:
                self._requeue(key, now, None, mine)
                resumed.append(str(key))
        return Recovery(tuple(unknown), tuple(resumed))

    def renew_lease(self) -> float:
        """This host's lease runs ``lease_seconds`` from now (the database's clock); when it ends."""
        asked_at = time.monotonic()
        row = self.db.fetch_one("renew_lease", {"host": self.host, "name": self.host_name, "lease": self.lease_seconds})
        assert row is not None
        self.renewed_at = asked_at
        return float(row["lease_until"])

    def hold_session(self) -> Tuple[bool, bool]:
        """This host's liveness tied to the session of the connection that calls (the lease keeper's): its
        session-level advisory lock taken if not held yet, and the host marked tied while it is held, so that
        the others take its work over as soon as the session ends (killed, closed, its keepalive expired),
        without waiting for the lease. False while another session still holds it (this host's previous
        process, not yet seen gone by the server): the lease alone judges the host meanwhile. With it, whether
        this session held the lock already (False: a new session, e.g. after the server restarted)."""
        row = self.db.fetch_one("hold_session", {"host": self.host})
        held = bool(row and row["held"])
        self.db.execute("tie_session", {"host": self.host, "tied": held})
        return held, bool(row and row["already"])

    def listen_for_queued(self, on_queued: Callable[[], None], stopped: Any,
                          on_trouble: Callable[[Optional[str]], None]) -> None:
        """Until ``stopped`` is set (a threading.Event): ``on_queued`` called as soon as any host queues a
        message (PostgreSQL's LISTEN/NOTIFY; the accepting transaction notifies at its commit)."""
        self.db.listen("sms_relay_queued", on_queued, stopped, on_trouble)

    def lease_margin(self) -> float:
        """How long before its end by this host's clock a lease counts as out (clocks drift, calls take time)."""
        return min(LEASE_MARGIN, self.lease_seconds / 5)

    def lease_holds(self, renewed_at: Optional[float]) -> bool:
        """Whether the lease of the renewal asked for at ``renewed_at`` (monotonic) still runs by this host's
        own clock, less the margin. Always on SQLite, where this process is the only host."""
        if not self.shared:
            return True
        return renewed_at is not None and time.monotonic() < renewed_at + self.lease_seconds - self.lease_margin()

    def release_lease(self) -> None:
        """A clean stop: the others need not wait for this host's lease to lapse."""
        self.db.execute("release_lease", {"host": self.host})

    def hosts(self) -> List[Dict[str, Any]]:
        return self.db.fetch_all("hosts")

    # -- what a worker does -------------------------------------------------------------------------

    def claim_next(self, modem: str, plan: Optional[Plan] = None) -> Optional[Claim]:
        """Takes the queued message that has been due longest for ``modem``, or None (also when another
        worker took it first, or this host's lease has lapsed). Messages found past their expiry on the way
        are marked expired. A message taken the first time gets its parts from ``plan`` in the same
        transaction."""
        now = time.time()
        with self.db.transaction(flush=False):
            while True:
                row = self.db.fetch_one("next_due", {"now": now})
                if row is None:
                    return None
                key = row["id"]
                if row["expires_at"] <= now:
                    self.db.execute(
                        "set_state", {"id": key, "from": "queued", "state": "expired", "finished_at": now, "host": None,
                                      "error": self._last_error(key) or "expired before it could be sent"}
                    )
                    continue
                if not self.db.execute("take_message", {"id": key, "modem": modem, "now": now, "host": self.host}):
                    return None  # taken, cancelled or expired by someone else first; or this host's lease is out
                message = self._row(key)
                parts = self.db.fetch_all("parts_of", {"id": key})
                if not parts:
                    try:
                        count, concat_reference = plan(message["to_number"], message["body"], bool(message["report"])) if plan else (1, None)
                    except (ValueError, TypeError) as error:  # a message no modem can send must not stop the queue
                        self._move(key, "sending", "failed", "%s: %s" % (type(error).__name__, error), now)
                        continue
                    self.db.execute("fix_concat_reference", {"id": key, "concat_reference": concat_reference})
                    for index in range(count):
                        self.db.execute("insert_part", {"id": key, "idx": index})
                    message = self._row(key)
                    parts = self.db.fetch_all("parts_of", {"id": key})
                first = next((p["idx"] for p in parts if p["state"] not in ("accepted", "delivered", "failed")), len(parts))
                return Claim(self._from_row(message, parts), first, message["concat_reference"])

    def part_submitting(self, message_id: str, index: int, modem: str) -> None:
        """Written before the part's body goes to the modem: from here on a stop leaves the message in doubt.
        A Conflict, and nothing may be written, when the message is no longer this host's to send (another
        took it over) or, on a shared database, this host's lease has lapsed."""
        key = _key(message_id)
        with self.db.transaction():
            # Remembered for good: a message in doubt that is resent is pending again, yet may be out.
            if not self.db.execute("message_submitting", {"id": key, "host": self.host}):
                raise Conflict("message %s is no longer this host's to send (taken over, or its lease lapsed)" % key)
            if not self.db.execute("part_submitting", {"id": key, "idx": index, "modem": modem, "now": time.time()}):
                raise Conflict("part %d of message %s is not pending" % (index, message_id))

    def part_accepted(self, message_id: str, index: int, reference: Optional[int], last: bool) -> None:
        """The network took the part (+CMGS); the last one makes the message sent."""
        key = _key(message_id)
        now = time.time()
        with self.db.transaction(flush=False):
            row = self._row(key)
            report = row["report"]
            if not self.db.execute("part_accepted", {"id": key, "idx": index, "reference": reference, "now": now,
                                                     "awaits": int(bool(report) and reference is not None)}):
                part = next((p for p in self.db.fetch_all("parts_of", {"id": key}) if p["idx"] == index), None)
                if part is not None and part["state"] in ("accepted", "delivered", "failed"):
                    return  # told twice (a store error after the first): it is kept already
                if part is not None and part["state"] == "unknown" and row["state"] == "unknown":
                    # Another host marked the message in doubt meanwhile (this host's lease lapsed with the
                    # part at its modem): the +CMGS is the evidence, as a status report would be.
                    self._accepted_in_doubt(key, index, reference, report, row["taken_at"], now)
                    return
                raise Conflict("part %d of message %s is no longer being submitted: another host settled it" % (index, key))
            if last:
                self._move(key, "sending", "sent", None, None if report else now)
                self._count_sent(key, row["taken_at"], now)

    def _accepted_in_doubt(self, key: int, index: int, reference: Optional[int], report: Any,
                           taken_at: Optional[float], now: float) -> None:
        """A +CMGS for a part of a message in doubt: kept on the part; the message is `sent` when no part
        is left in doubt or to send. A Conflict (nothing kept) when the message moved on meanwhile."""
        if not self.db.execute("part_accepted_in_doubt", {"id": key, "idx": index, "reference": reference, "now": now,
                                                          "awaits": int(bool(report) and reference is not None)}):
            raise Conflict("part %d of message %s is no longer in doubt: it was settled or resent" % (index, key))
        states = [p["state"] for p in self.db.fetch_all("parts_of", {"id": key})]
        if not all(s in ("accepted", "delivered") for s in states):
            return  # another part is still in doubt (or was never sent): the message stays unknown
        if self.db.execute("settle_message_in_doubt", {
            "id": key, "state": "sent", "error": None, "finished_at": None if report else now,
        }) != 1:
            raise Conflict("message %s is no longer in doubt" % key)
        self._count_sent(key, taken_at, now)

    def _count_sent(self, key: int, taken_at: Optional[float], now: float) -> None:
        """A message the network has taken whole: counted once, its send time (from the take) filed in
        the histogram, and a heartbeat's time kept, all in the transaction that made it sent."""
        self.bump("sent")
        if taken_at is not None:
            seconds = max(0.0, now - taken_at)
            self.bump(send_time.bucket_of(seconds))
            self.bump(send_time.SUM_MS, round(seconds * 1000))
        if self.db.fetch_one("heartbeat_of", {"id": key}) is not None:
            self.db.execute("set_counter_at_least", {"name": HEARTBEAT_SENT_AT, "value": int(now)})
        self._count_budget_parts(key)

    def part_in_doubt(self, message_id: str, index: Optional[int], error: str) -> None:
        """The part's body went to the modem and no answer came: the message is `unknown`."""
        key = _key(message_id)
        with self.db.transaction():
            if index is not None:
                self.db.execute("part_unknown", {"id": key, "idx": index})
            self.db.execute("submitting_parts_unknown", {"id": key})
            self._move(key, "sending", "unknown", error, None)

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
                self._move(key, "sending", "expired", error, now)
                return "expired"
            self._requeue(key, now + delay, error)
            return "queued"

    def give_back(self, message_id: str, error: Optional[str]) -> None:
        """The worker stopped before writing anything of its current part: queued again, due now."""
        key = _key(message_id)
        with self.db.transaction():
            self.db.execute("part_back_to_pending_all", {"id": key})
            self._requeue(key, time.time(), error)

    def fail(self, message_id: str, error: str) -> None:
        """A permanent failure: the network refused the message (the reason kept)."""
        key = _key(message_id)
        with self.db.transaction():
            self.db.execute("part_back_to_pending_all", {"id": key})
            self._move(key, "sending", "failed", error, time.time())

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
                return self._settle_in_doubt(modem, reference, number, status, outcome, taken_at, now)
            key = match["message_id"]
            final = outcome in ("delivered", "failed")
            if not self.db.execute("record_report", {
                "id": key, "idx": match["idx"], "status": status, "outcome": outcome, "now": now,
                "state": outcome if final else "accepted", "awaits": 0 if final else 1,
            }):
                return None  # another host's modem filed a final report on it this moment

            row = self._row(key)
            parts = self.db.fetch_all("parts_of", {"id": key})
            states = [p["state"] for p in parts]
            # Guarded by "sent": a message another report settled first is left as that one made it.
            if row["state"] == "sent" and "failed" in states:
                self.db.execute("set_state", {"id": key, "from": "sent", "state": "failed", "finished_at": now, "host": None,
                                              "error": "the network could not deliver it (status report %d)" % status})
            elif row["state"] == "sent" and all(s == "delivered" for s in states):
                self.db.execute("set_state", {"id": key, "from": "sent", "state": "delivered", "error": None, "host": None,
                                              "finished_at": now})
            return str(key)

    def _settle_in_doubt(self, modem: str, reference: int, number: str, status: int, outcome: str,
                         taken_at: Optional[float], now: float) -> Optional[str]:
        """A report that matched no part waiting for one may be on a part in doubt, whose reference was never
        stored. It settles that part only when it is the one part in doubt to that recipient on that modem
        (of a message that asked for a report) and the centre took the message after the part was written;
        the report is kept on the part as the evidence, and its reference from now on. The message's id, or
        None when no part, or more than one, could be the one."""
        candidates = [c for c in self.db.fetch_all("parts_in_doubt_with_report", {"modem": modem})
                      if same_number(c["to_number"], number)]
        if len(candidates) != 1 or taken_at is None:
            return None
        [part] = candidates
        if part["submitted_at"] is None or taken_at < part["submitted_at"] - IN_DOUBT_CLOCK_SLACK:
            return None
        key = part["message_id"]
        final = outcome in ("delivered", "failed")
        settled = self.db.execute("settle_part_in_doubt", {
            "id": key, "idx": part["idx"], "reference": reference, "status": status, "outcome": outcome, "now": now,
            "state": outcome if final else "accepted", "awaits": 0 if final else 1,
        })
        if settled != 1:   # settled (or resent) by someone else meanwhile: this report is on nothing now
            return None
        states = [p["state"] for p in self.db.fetch_all("parts_of", {"id": key})]
        if "failed" in states:
            state, error = "failed", "the network could not deliver it (status report %d)" % status
        elif all(s == "delivered" for s in states):
            state, error = "delivered", None
        elif all(s in ("accepted", "delivered") for s in states):
            state, error = "sent", None
        else:
            return str(key)   # another part is still in doubt: the message stays unknown
        if self.db.execute("settle_message_in_doubt", {
            "id": key, "state": state, "error": error, "finished_at": now if state != "sent" else None,
        }) != 1:
            # Its part was in doubt, its message no longer is: nothing of this report is kept (rolled back).
            raise Conflict("message %s is no longer in doubt" % key)
        return str(key)

    def stop_awaiting_reports(self, before: float) -> int:
        """Parts accepted before ``before`` (unix seconds) wait for their report no longer: the network
        has long given up on them. Their messages stay `sent`. How many parts."""
        with self.db.transaction(flush=False):
            return self.db.execute("stop_awaiting_reports", {"before": before})

    def awaiting_reports(self, modem: str, in_doubt_since: Optional[float] = None) -> bool:
        """Whether a report may still come to ``modem``: a part waits for one, or (with ``in_doubt_since``) a
        part in doubt written since then belongs to a message that asked for one."""
        if self.db.fetch_one("any_awaiting_report", {"modem": modem}) is not None:
            return True
        return in_doubt_since is not None and self.db.fetch_one(
            "any_in_doubt_with_report", {"modem": modem, "since": in_doubt_since}) is not None

    def next_due_at(self) -> Optional[float]:
        row = self.db.fetch_one("earliest_due")
        return None if row is None else row["due_at"]

    def upsert_modem(self, info: ModemInfo) -> None:
        with self.db.transaction(flush=False):
            self.db.execute("upsert_modem", {
                "id": info.id, "port": info.port, "imei": info.imei, "sim": info.sim,
                "registration": info.registration, "signal": info.signal, "state": info.state,
                "last_error": info.last_error, "resting_until": info.resting_until, "now": time.time(),
                "failures": info.failures, "host": self.host,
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
