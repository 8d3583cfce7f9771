"""The credentials the relay gives Alertmanager when it asks for a silence ([alertmanager]
credentials_file): a bearer token, or ``user:password`` for Basic auth, read once at start from a file
only its owner may read (refused otherwise: the token silences any alert). The value is never logged
nor written into an error text; only the Authorization header carries it."""

from __future__ import annotations

import base64
import os
import stat
from typing import Optional

from ..refusals import ConfigError

MAX_BYTES = 4096


def read_authorization(path: Optional[str]) -> Optional[str]:
    """The Authorization header value of the credentials file, None when none is configured."""
    if path is None:
        return None
    try:
        with open(path, "rb") as file:
            mode = os.fstat(file.fileno()).st_mode
            raw = file.read(MAX_BYTES + 1)
    except OSError as error:
        raise ConfigError("cannot read Alertmanager's credentials file %s: %s" % (path, error.strerror or error)) from None
    if mode & (stat.S_IRWXG | stat.S_IRWXO):
        raise ConfigError("Alertmanager's credentials file %s may be read or changed by its group or others "
                          "(mode %o): chmod go= it" % (path, stat.S_IMODE(mode)))
    try:
        text = raw.decode("utf-8").strip()
    except UnicodeDecodeError:
        text = ""
    if not text or len(raw) > MAX_BYTES or any(c in text for c in "\r\n"):
        raise ConfigError("Alertmanager's credentials file %s must hold one line of 1 to %d bytes: a bearer token "
                          "or user:password (it is not shown)" % (path, MAX_BYTES))
    if text.lower().startswith("bearer "):
        return "Bearer " + text[len("bearer "):].strip()
    if ":" in text:
        return "Basic " + base64.b64encode(text.encode("utf-8")).decode("ascii")
    return "Bearer " + text
