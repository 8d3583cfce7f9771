"""The ``[heartbeat]`` table: a short message sent on a schedule through the queue, so that the sending
path itself is watched (heartbeat.py sends it). Checked at start: a setting that cannot work stops the
service (exit 2)."""

from __future__ import annotations

import dataclasses
from typing import Any

from ..refusals import SettingError, seconds

# Each heartbeat is an SMS paid for: at most one a second, whatever a typing slip asks.
HEARTBEAT_MIN_SECONDS = 1.0


@dataclasses.dataclass(frozen=True)
class Heartbeat:
    """A short message sent on a schedule through the queue, so that the alerting path itself is watched."""

    to: str
    every_seconds: float


def read_table(table: Any) -> Heartbeat:
    """The [heartbeat] table: `to` (a number as POST /v1/messages takes it) and `every_seconds`; SettingError
    with one sentence naming the bad key."""
    from gsmmodem.validation import check_number

    if not isinstance(table, dict):
        raise SettingError("[heartbeat] must be a table")
    unknown = [name for name in table if name not in ("to", "every_seconds")]
    if unknown:
        raise SettingError("unknown key heartbeat.%s (known: to, every_seconds)" % unknown[0])
    for name in ("to", "every_seconds"):
        if name not in table:
            raise SettingError("[heartbeat] needs %s" % name)
    try:
        to = check_number(table["to"])
    except (TypeError, ValueError) as error:
        raise SettingError("heartbeat.to is not a phone number: %s" % error) from None
    every = seconds("heartbeat.every_seconds", table["every_seconds"])
    if every < HEARTBEAT_MIN_SECONDS:
        raise SettingError("heartbeat.every_seconds must be at least %g" % HEARTBEAT_MIN_SECONDS)
    return Heartbeat(to, every)
