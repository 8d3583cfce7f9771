"""The relay's data as the rest of the service sees it: immutable values read from the store, and the settings."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Optional, Tuple

MESSAGE_STATES = ("queued", "held", "sending", "sent", "delivered", "failed", "expired", "cancelled", "unknown")
PART_STATES = ("pending", "submitting", "accepted", "delivered", "failed", "unknown")
# recovering: on a rung of the ladder (sending/recovery.py; last_error names it); unable: refused every message
# for a reason of its SIM's, or its port held by another program (last_error says which), until a long rest ends.
MODEM_STATES = ("starting", "ready", "sending", "recovering", "resting", "unable", "absent")

# States a message never leaves on its own (a report may still move "sent" on).
FINISHED_STATES = ("delivered", "failed", "expired", "cancelled")


@dataclass(frozen=True)
class NewMessage:
    """A message to accept, already checked (number and text as the driver accepts them)."""

    to: str
    text: str
    report: bool
    expires_at: float  # unix seconds
    idempotency_key: Optional[str] = None


@dataclass(frozen=True)
class Part:
    index: int
    state: str
    reference: Optional[int]
    modem: Optional[str]  # the modem's id: its IMEI, or its port when the IMEI is not known
    submitted_at: Optional[float]
    accepted_at: Optional[float]
    report_status: Optional[int]
    report_outcome: Optional[str]
    reported_at: Optional[float]


@dataclass(frozen=True)
class Message:
    id: str  # opaque and URL-safe (the store's integer key as a string)
    to: str
    text: str
    report: bool
    state: str
    created_at: float
    expires_at: float
    attempts: int
    last_error: Optional[str]
    parts: Tuple[Part, ...]  # empty until the message is first taken: the part count is known then
    idempotency_key: Optional[str]


@dataclass(frozen=True)
class ModemInfo:
    id: str
    port: str
    imei: Optional[str]
    sim: Optional[str]
    registration: Optional[str]
    signal: Optional[int]
    state: str  # one of MODEM_STATES
    last_error: Optional[str]
    resting_until: Optional[float]
    failures: int = 0  # its failures in a row (0 once it works again)
    host: Optional[str] = None  # on a shared database: the name of the host it is on (as read back)
    memory: Optional["MemoryState"] = None  # its message memory, when the worker read it


def signal_dbm(rssi: Optional[int]) -> Optional[int]:
    """dBm from AT+CSQ's <rssi> (0: -113 dBm or less, 31: -51 dBm or more); None for 99 (not known)."""
    if rssi is None or not 0 <= rssi <= 31:
        return None
    return -113 + 2 * rssi


@dataclass(frozen=True)
class MemoryState:
    """A modem's message memory as its worker read it last (AT+CPMS): ``others`` are the entries of
    which the relay has nothing in hand (read by a person, sent, drafts: entries it may not delete)."""

    name: str
    used: int
    total: int
    others: int

    @property
    def full(self) -> bool:
        return self.total > 0 and self.used >= self.total

    @property
    def blocked(self) -> bool:
        """Full of entries the relay may not delete: the network holds every new message back."""
        return self.full and self.others >= self.total


@dataclass(frozen=True)
class RelaySettings:
    """How the workers pace themselves (seconds throughout)."""

    retry_first: float = 10.0  # a message's first retry after a temporary failure; doubles each attempt
    retry_max: float = 600.0
    default_expiry: float = 86400.0
    max_expiry: float = 7 * 86400.0
    modem_rest_first: float = 5.0  # a failing modem's first rest; doubles while it keeps failing
    modem_rest_max: float = 300.0
    modem_unable_rest: float = 3600.0  # an unable modem's rest (its SIM refused, say no credit) before it is tried again
    report_listen: bool = True  # read status reports between sends
    resend_unknown: str = "never"  # "never": a message in doubt waits for POST .../resend; "always": sent again
    submit_timeout: float = 60.0  # how long the network may take to answer one part (+CMGS)
    network_timeout: float = 30.0  # how long a modem may look for the network before it rests


@dataclass(frozen=True)
class NewNotification:
    """An Alertmanager or Grafana notification to store, already checked, with the messages it makes:
    ``text(id)`` is the text for the notification numbered ``id`` (a FIRING text names it), one message
    of it for each number of ``recipients``. ``dedup_key`` is the same for the same notification sent
    again (the same receiver, group, status and set of alerts)."""

    receiver: str
    group_key: str
    status: str  # "firing" or "resolved"
    group_labels: str  # JSON object
    common_labels: str  # JSON object
    alert_names: str  # JSON list, each alert's alertname in the order given
    fingerprints: str  # JSON list, sorted
    dedup_key: str
    recipients: Tuple[str, ...]
    text: Callable[[Optional[int]], str]  # a FIRING: its own number; a RESOLVED: the FIRING's it ends (or None)
    expires_at: float  # unix seconds, for its messages
    dedup_seconds: float  # the same notification again within this long is a repeat
    alert_labels: str = "[]"  # JSON list: each alert's labels, in the order given
    # A number's budget, (parts, window seconds), when [budget] is set: a text past it is held.
    budget: Optional[Tuple[int, float]] = None
    critical: bool = False  # an alert of it has the label severity = "critical"
    quiet_receiver: Optional[str] = None  # its receiver's quiet hours hold it (its severity does not pass)
    escalating: bool = False  # its receiver pages step by step: a FIRING starts a chain, a RESOLVED ends it


@dataclass(frozen=True)
class Notification:
    """A stored notification and the messages made for it, by number."""

    id: int
    receiver: str
    group_key: str
    status: str
    received_at: float
    messages: Tuple[Tuple[str, str], ...]  # (message id, number)


WEBHOOK_STATES = ("pending", "delivered", "none")


@dataclass(frozen=True)
class NewIncoming:
    """A message a modem received, as the driver hands it over (before it is kept)."""

    sender: str  # as the network gives it: "+4915...", national digits, or an alphanumeric name
    text: str
    modem: str
    centre_at: Optional[float]  # unix seconds: the service centre's time stamp of its first part
    parts: int  # the parts in hand
    total: int  # the parts the message has
    keys: Tuple[str, ...]  # one stable key per part in hand: a repeat has the same key
    stored: Tuple[Tuple[str, int, str], ...] = ()  # (memory, index, part key) of each entry it was read from
    owed: bool = False  # routed, and its acknowledgement (AT+CNMA) not yet sent
    sender_type: Optional[str] = None  # the kind of number the network says the sender is ("national", ...)


ACK_OUTCOMES = ("none", "ignored", "silenced", "already", "resolved")


@dataclass(frozen=True)
class Incoming:
    id: str  # the store's integer key as a string, as for messages
    sender: str
    text: str
    modem: str
    received_at: float
    centre_at: Optional[float]
    parts: int
    total: int
    in_reply_to: Optional[str]
    webhook_state: str  # one of WEBHOOK_STATES
    attempts: int
    next_attempt_at: Optional[float]
    delivered_at: Optional[float]
    last_error: Optional[str]
    ack: str = "none"  # what the text was taken for: one of ACK_OUTCOMES
    ack_reason: Optional[str] = None  # why an ACK did nothing ("ignored"), when it was just kept (not stored)
