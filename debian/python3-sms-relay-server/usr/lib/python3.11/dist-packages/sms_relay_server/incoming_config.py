"""The ``[incoming]`` table: whether the workers read received messages, how long a reply is linked to
the message it answers, and the webhook each message is handed to (its URL, the secret that signs the
body, the pace of its retries). Checked at start: a setting that cannot work stops the service (exit 2)."""

from __future__ import annotations

import dataclasses
import math
import os
import stat
import urllib.parse
from typing import Any, Optional

from .config import ConfigError


@dataclasses.dataclass
class IncomingSettings:
    listen: bool = True                 # read received messages between sends
    sim_is_ours: bool = False           # list the messages stored before a start (marks a person's unread read)
    part_timeout: float = 600.0         # parts of a long message wait this long for the others
    reply_window: float = 86400.0       # a reply is linked to our latest message to its number this recent
    webhook: Optional[str] = None       # POST each message there
    secret_file: Optional[str] = None   # the HMAC-SHA256 key that signs each POST's body
    retry_first: float = 1.0            # the webhook's first retry; doubles up to retry_max
    retry_max: float = 300.0
    timeout: float = 10.0               # how long one POST may take
    secret: Optional[bytes] = dataclasses.field(default=None, repr=False)


_KEYS = {
    "listen": "listen", "sim_is_ours": "sim_is_ours", "part_timeout": "part_timeout",
    "reply_window_seconds": "reply_window", "webhook": "webhook", "secret_file": "secret_file",
    "retry_first": "retry_first", "retry_max": "retry_max", "timeout": "timeout",
}


def read_table(path: str, table: Any) -> IncomingSettings:
    """The settings of the file's ``[incoming]`` table (``path`` names the file, for the sentences)."""
    if not isinstance(table, dict):
        raise ConfigError("%s: [incoming] must be a table" % path)
    settings = IncomingSettings()
    for name, value in table.items():
        where = "%s: incoming.%s" % (path, name)
        if name not in _KEYS:
            raise ConfigError("%s: unknown key incoming.%s (known: %s)" % (path, name, ", ".join(_KEYS)))
        if name in ("listen", "sim_is_ours"):
            if not isinstance(value, bool):
                raise ConfigError("%s must be true or false" % where)
        elif name == "webhook":
            value = _webhook(where, value)
        elif name == "secret_file":
            if not isinstance(value, str) or not value:
                raise ConfigError("%s must be a file name" % where)
            value = os.path.join(os.path.dirname(os.path.abspath(path)), os.path.expanduser(value))
        elif isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 < value < math.inf:
            raise ConfigError("%s must be a number of seconds above 0, not %r" % (where, value))
        else:
            value = float(value)
        setattr(settings, _KEYS[name], value)
    if settings.secret_file is not None and settings.webhook is None:
        raise ConfigError("%s: incoming.secret_file signs the webhook's requests, but no incoming.webhook is set"
                          % path)
    if settings.retry_first > settings.retry_max:
        raise ConfigError("%s: incoming.retry_first is above incoming.retry_max" % path)
    return settings


def _webhook(where: str, value: Any) -> str:
    parts = urllib.parse.urlsplit(value) if isinstance(value, str) else None
    if parts is None or parts.scheme not in ("http", "https") or not parts.hostname:
        raise ConfigError("%s must be an http:// or https:// URL such as \"https://hooks.example/sms\"" % where)
    try:
        parts.port
    except ValueError:
        raise ConfigError("%s has a port that is not a number from 0 to 65535" % where) from None
    return value


def read_secret(settings: IncomingSettings) -> None:
    """Reads the webhook's secret from ``secret_file`` into ``settings.secret``; refused when the file is
    readable by others than its owner and group (the key would sign anyone's forgeries) or empty."""
    if settings.secret_file is None:
        return
    path = settings.secret_file
    try:
        with open(path, "rb") as file:
            mode = os.fstat(file.fileno()).st_mode
            raw = file.read(4097)
    except OSError as error:
        raise ConfigError("cannot read the webhook's secret file %s: %s" % (path, error.strerror or error)) from None
    if mode & stat.S_IRWXO:
        raise ConfigError("the webhook's secret file %s may be read by others (mode %o): chmod o= it"
                          % (path, stat.S_IMODE(mode)))
    secret = raw.strip()
    if not secret or len(raw) > 4096:
        raise ConfigError("the webhook's secret file %s must hold 1 to 4096 bytes (it is not shown)" % path)
    settings.secret = secret
