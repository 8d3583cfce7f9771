"""Settings that cannot be used, and the one line that refuses them: the service does not start (exit 2).

Each wing reads its own tables of the configuration file (alerting/, receiving/, sending/ and store/
settings.py) and raises SettingError, one sentence that names the key but not the file; config.py
puts the file's name first. Both are ConfigError, which the command line prints as one line."""

from __future__ import annotations

import math
from typing import Any


class ConfigError(Exception):
    """A setting that cannot be used; the service does not start (exit 2)."""


class SettingError(ConfigError):
    """A setting of a wing's table that cannot be used, said without the file's name."""


def seconds(where: str, value: Any) -> float:
    """``value`` as a number of seconds above 0; SettingError naming ``where`` otherwise."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not (0 < value < math.inf):
        raise SettingError("%s must be a number of seconds above 0, not %r" % (where, value))
    return float(value)
