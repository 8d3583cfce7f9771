"""The settings that keep a phone from flooding and that watch the alerting stack itself:

    [budget]
    parts = 5               # SMS parts a number may get per window from Alertmanager's texts
    window_seconds = 900    # at least 10
    [watchdog]
    alertname = "Watchdog"  # the always-firing alert routed to the relay: it marks the stack alive
    timeout_seconds = 600   # at least 10: none for this long, and the receiver is texted
    receiver = "oncall"     # a name of [alertmanager.receivers]
    [alertmanager.quiet_hours]
    oncall = { hours = "22:00-07:00", timezone = "Europe/Berlin", pass = ["critical"] }

Each is refused with one sentence naming the bad key (SettingError).
"""

from __future__ import annotations

import dataclasses
import datetime
import math
import re
import zoneinfo
from typing import Any

from ..refusals import SettingError

WINDOW_FLOOR = 10.0     # seconds: a shorter window counts nothing a carrier would notice
TIMEOUT_FLOOR = 10.0    # seconds: Alertmanager's own pacing (group_wait, repeat_interval) is longer
_HOURS = re.compile(r"^([01][0-9]|2[0-3]):([0-5][0-9])-([01][0-9]|2[0-3]):([0-5][0-9])$")


@dataclasses.dataclass(frozen=True)
class Budget:
    parts: int
    window_seconds: float


@dataclasses.dataclass(frozen=True)
class Watchdog:
    receiver: str
    alertname: str = "Watchdog"
    timeout_seconds: float = 600.0


@dataclasses.dataclass(frozen=True)
class QuietHours:
    start: int            # minutes after local midnight
    end: int              # the same; below start: the hours run over midnight
    timezone: str
    passes: tuple[str, ...] = ()   # severities texted all the same

    def quiet_at(self, now: float) -> bool:
        local = datetime.datetime.fromtimestamp(now, zoneinfo.ZoneInfo(self.timezone))
        minute = local.hour * 60 + local.minute
        if self.start <= self.end:
            return self.start <= minute < self.end
        return minute >= self.start or minute < self.end

    def holds(self, severities: set[str], now: float) -> bool:
        """Whether a text of alerts with these severities waits for the hours' end."""
        return self.quiet_at(now) and not severities & set(self.passes)


def _table(name: str, table: Any, known: tuple[str, ...]) -> dict[str, Any]:
    if not isinstance(table, dict):
        raise SettingError("[%s] must be a table" % name)
    unknown = [key for key in table if key not in known]
    if unknown:
        raise SettingError("unknown key %s.%s (known: %s)" % (name, unknown[0], ", ".join(known)))
    return table


def _at_least(where: str, value: Any, floor: float) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not floor <= value < math.inf:
        raise SettingError("%s must be a number of seconds, at least %g, not %r" % (where, floor, value))
    return float(value)


def read_budget(table: Any) -> Budget:
    table = _table("budget", table, ("parts", "window_seconds"))
    parts = table.get("parts", 5)
    if isinstance(parts, bool) or not isinstance(parts, int) or parts < 1:
        raise SettingError("budget.parts must be a whole number, 1 or more, not %r" % (parts,))
    return Budget(parts, _at_least("budget.window_seconds", table.get("window_seconds", 900), WINDOW_FLOOR))


def read_watchdog(table: Any) -> Watchdog:
    table = _table("watchdog", table, ("alertname", "timeout_seconds", "receiver"))
    receiver = table.get("receiver")
    if not isinstance(receiver, str) or not receiver:
        raise SettingError("watchdog.receiver must name a receiver of [alertmanager.receivers]")
    alertname = table.get("alertname", "Watchdog")
    if not isinstance(alertname, str) or not alertname:
        raise SettingError("watchdog.alertname must be an alert's name such as \"Watchdog\"")
    return Watchdog(receiver, alertname, _at_least("watchdog.timeout_seconds", table.get("timeout_seconds", 600),
                                                   TIMEOUT_FLOOR))


def read_quiet_hours(table: Any, receivers: dict[str, Any]) -> dict[str, QuietHours]:
    """[alertmanager.quiet_hours]: per receiver of ``receivers``, its hours."""
    if not isinstance(table, dict):
        raise SettingError("[alertmanager.quiet_hours] must be a table of receiver names and their hours")
    found = {}
    for receiver, given in table.items():
        where = "alertmanager.quiet_hours.%s" % receiver
        if receiver not in receivers:
            raise SettingError("%s: no such receiver in [alertmanager.receivers]" % where)
        given = _table(where, given, ("hours", "timezone", "pass"))
        hours = _HOURS.match(given.get("hours", "") if isinstance(given.get("hours"), str) else "")
        if hours is None:
            raise SettingError('%s.hours must be "HH:MM-HH:MM" such as "22:00-07:00"' % where)
        start, end = int(hours[1]) * 60 + int(hours[2]), int(hours[3]) * 60 + int(hours[4])
        if start == end:
            raise SettingError("%s.hours start and end at the same minute" % where)
        zone = given.get("timezone", "UTC")
        try:
            zoneinfo.ZoneInfo(zone)
        except (zoneinfo.ZoneInfoNotFoundError, ValueError, TypeError):
            raise SettingError("%s.timezone %r is not a time zone this system knows (tzdata), such as "
                               "\"Europe/Berlin\"" % (where, zone)) from None
        passes = given.get("pass", [])
        if not isinstance(passes, list) or not all(isinstance(p, str) for p in passes):
            raise SettingError('%s.pass must be a list of severities such as ["critical"]' % where)
        found[receiver] = QuietHours(start, end, zone, tuple(passes))
    return found
