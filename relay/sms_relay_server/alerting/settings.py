"""The configuration of the Alertmanager intake: who gets a receiver's texts, how long a text may be,
how long a repeated notification counts as the same one.

    [alertmanager]
    max_parts = 2          # parts per text, at most
    dedup_seconds = 600    # the same notification again within this long is stored once
    url = "http://alertmanager.example:9093"   # where an ACK texted back creates a silence; or a list,
                           # the members of a pair: the silence goes to the first that answers
    ack_minutes = 60       # how long that silence lasts
    ack_scope = "group"    # what it silences: the group's labels, or "alerts": just the alerts texted
    credentials_file = "alertmanager.secret"   # a bearer token or user:password, for Alertmanager
    [alertmanager.receivers]
    oncall = ["+4915112345678", "+4915187654321"]

Every number is checked as the driver checks a destination when the service starts, so a typo is
refused then (exit 2), not found out when the first alert should have gone out.
"""

from __future__ import annotations

import dataclasses
import math
import os
import urllib.parse
from typing import Any, Optional

from ..refusals import SettingError
from .escalation_settings import Escalation, checked_numbers, read_escalations

MAX_PARTS_LIMIT = 10          # a text of ten parts is already more than a pager should carry


@dataclasses.dataclass(frozen=True)
class AlertSettings:
    receivers: dict[str, tuple[str, ...]] = dataclasses.field(default_factory=dict)
    max_parts: int = 2
    dedup_seconds: float = 600.0
    url: Optional[str] = None      # Alertmanager's, for the silences an ACK asks for; None: ACKs silence nothing
    ack_minutes: int = 60
    urls: tuple[str, ...] = ()     # every member of the pair, url first; the silence goes to the first that answers
    ack_scope: str = "group"       # "group": the group's labels; "alerts": just the alerts of the notification
    credentials_file: Optional[str] = None   # a bearer token or user:password (read at start, never logged)
    quiet_hours: dict[str, Any] = dataclasses.field(default_factory=dict)   # receiver: notice_settings.QuietHours
    # Receivers that page step by step ([alertmanager.escalation.NAME], alerting/escalation_settings.py).
    escalations: dict[str, Escalation] = dataclasses.field(default_factory=dict)

KNOWN = ("receivers", "max_parts", "dedup_seconds", "url", "ack_minutes", "ack_scope", "credentials_file",
         "quiet_hours", "escalation")
ACK_SCOPES = ("group", "alerts")
ACK_MINUTES_MAX = 7 * 24 * 60      # a week: a longer silence is a decision, not an acknowledgement


def read_table(table: Any, folder: str = ".") -> AlertSettings:
    """The settings of the [alertmanager] table; SettingError with one sentence naming the bad key. A
    relative credentials_file is found in ``folder`` (the configuration file's)."""
    if not isinstance(table, dict):
        raise SettingError("[alertmanager] must be a table")
    unknown = [key for key in table if key not in KNOWN]
    if unknown:
        raise SettingError("unknown key alertmanager.%s (known: %s)" % (unknown[0], ", ".join(KNOWN)))
    max_parts = table.get("max_parts", AlertSettings.max_parts)
    if isinstance(max_parts, bool) or not isinstance(max_parts, int) or not 1 <= max_parts <= MAX_PARTS_LIMIT:
        raise SettingError("alertmanager.max_parts must be a whole number from 1 to %d, not %r"
                         % (MAX_PARTS_LIMIT, max_parts))
    dedup = table.get("dedup_seconds", AlertSettings.dedup_seconds)
    if isinstance(dedup, bool) or not isinstance(dedup, (int, float)) or not 0 <= dedup < math.inf:
        raise SettingError("alertmanager.dedup_seconds must be a number of seconds, 0 or more, not %r" % (dedup,))
    receivers = table.get("receivers", {})
    if not isinstance(receivers, dict):
        raise SettingError("[alertmanager.receivers] must be a table of receiver names and their numbers")
    ack_minutes = table.get("ack_minutes", AlertSettings.ack_minutes)
    if isinstance(ack_minutes, bool) or not isinstance(ack_minutes, int) or not 1 <= ack_minutes <= ACK_MINUTES_MAX:
        raise SettingError("alertmanager.ack_minutes must be a whole number of minutes from 1 to %d, not %r"
                         % (ACK_MINUTES_MAX, ack_minutes))
    scope = table.get("ack_scope", AlertSettings.ack_scope)
    if scope not in ACK_SCOPES:
        raise SettingError('alertmanager.ack_scope must be "group" or "alerts", not %r' % (scope,))
    credentials = table.get("credentials_file")
    if credentials is not None:
        if not isinstance(credentials, str) or not credentials:
            raise SettingError("alertmanager.credentials_file must be a file name")
        credentials = os.path.join(folder, os.path.expanduser(credentials))
    given = table.get("url")
    if isinstance(given, list):
        if not given:
            raise SettingError("alertmanager.url is an empty list: name one Alertmanager or more")
        urls = tuple(_url(url) or "" for url in given)
        if len(set(urls)) != len(urls):
            raise SettingError("alertmanager.url names an Alertmanager twice")
    else:
        url = _url(given)
        urls = () if url is None else (url,)
    escalations = read_escalations(table.get("escalation", {}))
    both = sorted(set(escalations) & set(receivers))
    if both:
        raise SettingError("the receiver %s is both in [alertmanager.receivers] and escalating "
                           "([alertmanager.escalation.%s]): keep one of the two" % (both[0], both[0]))
    settings = AlertSettings({name: _numbers(name, numbers) for name, numbers in receivers.items()},
                             max_parts, float(dedup), urls[0] if urls else None, ack_minutes, urls, scope, credentials,
                             escalations=escalations)
    if "quiet_hours" in table:
        from .notice_settings import read_quiet_hours

        settings = dataclasses.replace(settings, quiet_hours=read_quiet_hours(table["quiet_hours"], receivers))
    return settings


def _url(url: Any) -> Optional[str]:
    """Alertmanager's base URL, http(s) and without a password (it would show in logs and the process's
    configuration; an Alertmanager that wants one sits behind a proxy that adds it)."""
    if url is None:
        return None
    if not isinstance(url, str):
        raise SettingError("alertmanager.url must be a URL such as \"http://alertmanager.example:9093\", or a list "
                         "of them")
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise SettingError("alertmanager.url must be an http:// or https:// URL with a host, not %r" % url.split("@")[-1])
    if parts.password is not None:
        raise SettingError("alertmanager.url carries a password: the configuration is no place for one "
                         "(alertmanager.credentials_file is)")
    return url


def _numbers(name: str, numbers: Any) -> tuple[str, ...]:
    where = "alertmanager.receivers.%s" % name
    if not isinstance(numbers, list) or not numbers:
        raise SettingError('%s must be a list of numbers such as ["+4915112345678"]' % where)
    return checked_numbers(where, numbers)
