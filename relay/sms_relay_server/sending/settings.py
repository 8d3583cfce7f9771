"""The sending wing's tables: ``[retry]``, ``[expiry]``, ``[modem_rest]`` and ``[reports]``, which become
the workers' settings (models.RelaySettings), and ``[heartbeat]``, a short message sent on a schedule
through the queue, so that the sending path itself is watched (heartbeat.py sends it). Checked at start:
a setting that cannot work stops the service (exit 2)."""

from __future__ import annotations

import dataclasses
from typing import Any

from ..models import RelaySettings
from ..refusals import SettingError, seconds

# The tables that map onto the workers' settings, each key by its name there.
RELAY_TABLES = {
    "retry": {"first": "retry_first", "max": "retry_max"},
    "expiry": {"default": "default_expiry", "max": "max_expiry"},
    "modem_rest": {"first": "modem_rest_first", "max": "modem_rest_max", "unable": "modem_unable_rest"},
    "reports": {"listen": "report_listen"},
}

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


def read_modem_profiles(table: Any) -> dict[str, dict[str, Any]]:
    """[modem_profiles]: one table per modem, named by its IMEI, its port or a pattern of ports
    (``[modem_profiles."/dev/ttyUSB*"]``), each read over the driver's profile for it (gsmmodem.profiles: the
    keys and their kinds); SettingError naming the first that the driver would refuse."""
    from gsmmodem import profiles

    if not isinstance(table, dict):
        raise SettingError("[modem_profiles] must be a table of tables, one per modem")
    for name, profile in table.items():
        if not isinstance(profile, dict):
            raise SettingError('modem_profiles."%s" must be a table of profile keys' % name)
        try:
            profiles.check(profile)
        except ValueError as refusal:
            raise SettingError('modem_profiles."%s": %s' % (name, refusal)) from None
    return {name: dict(profile) for name, profile in table.items()}


def read_relay_table(key: str, table: Any) -> dict[str, Any]:
    """The table ``key`` of RELAY_TABLES as the workers' settings' keywords; SettingError with one sentence
    naming the bad key."""
    if not isinstance(table, dict):
        raise SettingError("[%s] must be a table" % key)
    given = {}
    for name, setting in table.items():
        if name not in RELAY_TABLES[key]:
            raise SettingError("unknown key %s.%s (known: %s)" % (key, name, ", ".join(RELAY_TABLES[key])))
        where = "%s.%s" % (key, name)
        if key == "reports":
            if not isinstance(setting, bool):
                raise SettingError("%s must be true or false" % where)
            given[RELAY_TABLES[key][name]] = setting
        else:
            given[RELAY_TABLES[key][name]] = seconds(where, setting)
    return given


# (lower, upper) pairs of the relay's settings, with their names in the file: the lower may not exceed the upper.
_BOUNDS = (
    ("retry_first", "retry_max", "retry.first", "retry.max"),
    ("default_expiry", "max_expiry", "expiry.default", "expiry.max"),
    ("modem_rest_first", "modem_rest_max", "modem_rest.first", "modem_rest.max"),
)


def relay_settings_of(given: dict[str, Any]) -> RelaySettings:
    """The workers' settings from the keywords the file's tables gave; SettingError for a lower bound above
    its upper one. A lower bound the file does not give is the default, cut to the upper bound given
    (``[expiry] max = 3600`` alone means a default of 3600)."""
    given = dict(given)
    defaults = RelaySettings()
    for low, high, low_name, high_name in _BOUNDS:
        if low not in given and high in given:
            given[low] = min(getattr(defaults, low), given[high])
        first, last = given.get(low, getattr(defaults, low)), given.get(high, getattr(defaults, high))
        if first > last:
            raise SettingError("%s (%g s) is above %s (%g s%s): lower it or raise %s"
                               % (low_name, first, high_name, last, "" if high in given else ", the default", high_name))
    try:
        return RelaySettings(**given)
    except (TypeError, ValueError) as failure:
        raise SettingError("the relay's settings cannot be used: %s" % failure) from None
