"""The configuration of the Alertmanager intake: who gets a receiver's texts, how long a text may be,
how long a repeated notification counts as the same one.

    [alertmanager]
    max_parts = 2          # parts per text, at most
    dedup_seconds = 600    # the same notification again within this long is stored once
    url = "http://alertmanager.example:9093"   # where an ACK texted back creates a silence
    ack_minutes = 60       # how long that silence lasts
    [alertmanager.receivers]
    oncall = ["+4915112345678", "+4915187654321"]

Every number is checked as the driver checks a destination when the service starts, so a typo is
refused then (exit 2), not found out when the first alert should have gone out.
"""

from __future__ import annotations

import dataclasses
import math
import urllib.parse
from typing import Any, Optional

MAX_PARTS_LIMIT = 10          # a text of ten parts is already more than a pager should carry


@dataclasses.dataclass(frozen=True)
class AlertSettings:
    receivers: dict[str, tuple[str, ...]] = dataclasses.field(default_factory=dict)
    max_parts: int = 2
    dedup_seconds: float = 600.0
    url: Optional[str] = None      # Alertmanager's, for the silences an ACK asks for; None: ACKs silence nothing
    ack_minutes: int = 60

KNOWN = ("receivers", "max_parts", "dedup_seconds", "url", "ack_minutes")
ACK_MINUTES_MAX = 7 * 24 * 60      # a week: a longer silence is a decision, not an acknowledgement


def read_table(table: Any) -> AlertSettings:
    """The settings of the [alertmanager] table; ValueError with one sentence naming the bad key."""
    if not isinstance(table, dict):
        raise ValueError("[alertmanager] must be a table")
    unknown = [key for key in table if key not in KNOWN]
    if unknown:
        raise ValueError("unknown key alertmanager.%s (known: %s)" % (unknown[0], ", ".join(KNOWN)))
    max_parts = table.get("max_parts", AlertSettings.max_parts)
    if isinstance(max_parts, bool) or not isinstance(max_parts, int) or not 1 <= max_parts <= MAX_PARTS_LIMIT:
        raise ValueError("alertmanager.max_parts must be a whole number from 1 to %d, not %r"
                         % (MAX_PARTS_LIMIT, max_parts))
    dedup = table.get("dedup_seconds", AlertSettings.dedup_seconds)
    if isinstance(dedup, bool) or not isinstance(dedup, (int, float)) or not 0 <= dedup < math.inf:
        raise ValueError("alertmanager.dedup_seconds must be a number of seconds, 0 or more, not %r" % (dedup,))
    receivers = table.get("receivers", {})
    if not isinstance(receivers, dict):
        raise ValueError("[alertmanager.receivers] must be a table of receiver names and their numbers")
    ack_minutes = table.get("ack_minutes", AlertSettings.ack_minutes)
    if isinstance(ack_minutes, bool) or not isinstance(ack_minutes, int) or not 1 <= ack_minutes <= ACK_MINUTES_MAX:
        raise ValueError("alertmanager.ack_minutes must be a whole number of minutes from 1 to %d, not %r"
                         % (ACK_MINUTES_MAX, ack_minutes))
    return AlertSettings({name: _numbers(name, numbers) for name, numbers in receivers.items()},
                         max_parts, float(dedup), _url(table.get("url")), ack_minutes)


def _url(url: Any) -> Optional[str]:
    """Alertmanager's base URL, http(s) and without a password (it would show in logs and the process's
    configuration; an Alertmanager that wants one sits behind a proxy that adds it)."""
    if url is None:
        return None
    if not isinstance(url, str):
        raise ValueError("alertmanager.url must be a URL such as \"http://alertmanager.example:9093\"")
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise ValueError("alertmanager.url must be an http:// or https:// URL with a host, not %r" % url.split("@")[-1])
    if parts.password is not None:
        raise ValueError("alertmanager.url carries a password: the configuration is no place for one")
    return url


def _numbers(name: str, numbers: Any) -> tuple[str, ...]:
    from gsmmodem.validation import check_number   # the driver only where a file names receivers

    where = "alertmanager.receivers.%s" % name
    if not isinstance(numbers, list) or not numbers:
        raise ValueError('%s must be a list of numbers such as ["+4915112345678"]' % where)
    for number in numbers:
        try:
            check_number(number)
        except (TypeError, ValueError) as failure:
            raise ValueError("%s: %s" % (where, failure)) from None
    if len(set(numbers)) != len(numbers):
        raise ValueError("%s names a number twice" % where)
    return tuple(numbers)
