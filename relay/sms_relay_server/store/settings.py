"""The ``[database]`` table: the PostgreSQL database several hosts share (``url``) and how long a host
silent on it keeps its work (``lease_seconds``). Without it the store is SQLite in the state directory."""

from __future__ import annotations

from typing import Any

from ..refusals import SettingError, seconds


def read_table(table: Any) -> dict[str, Any]:
    """The table as the configuration's fields (``database_url``, ``lease_seconds``); SettingError with one
    sentence naming the bad key."""
    if not isinstance(table, dict):
        raise SettingError("[database] must be a table")
    given: dict[str, Any] = {}
    for name, value in table.items():
        where = "database.%s" % name
        if name == "url":
            if not isinstance(value, str):
                raise SettingError("%s must be a string such as \"postgresql://relay@db.example:5432/relay\"" % where)
            given["database_url"] = value
        elif name == "lease_seconds":
            given["lease_seconds"] = seconds(where, value)
        else:
            raise SettingError("unknown key database.%s (known: url, lease_seconds)" % name)
    return given
