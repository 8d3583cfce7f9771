"""One line per event on standard error: ``level event key=value ...``.

Under journald (JOURNAL_STREAM set, as systemd sets it for a service whose
stderr goes to the journal) the journal adds the time; elsewhere each line
starts with its UTC time in ISO 8601, ``2026-01-05T14:03:27.512Z info ...``. Values with spaces, quotes or
'=' are quoted, so a line splits back into its fields. Tokens and the PIN are
never handed to the log: the callers pass what happened, not what was given.
"""

from __future__ import annotations

import os
import sys
import threading
import time
from typing import Any, Optional, TextIO

LEVELS = ("debug", "info", "warning", "error")


def _value(value: Any) -> str:
    text = "%.3f" % value if isinstance(value, float) else str(value)
    if text and not any(c in text for c in ' "=\\\n\r\t'):
        return text
    escaped = text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n").replace("\r", "\\r")
    return '"%s"' % escaped.replace("\t", "\\t")


def timestamp(now: float) -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(now)) + ".%03dZ" % (int(now * 1000) % 1000)


def line(level: str, event: str, fields: dict[str, Any]) -> str:
    parts = [level, event]
    parts.extend("%s=%s" % (key, _value(value)) for key, value in fields.items() if value is not None)
    return " ".join(parts)


class Log:
    """Writes event lines; safe to use from the modem workers' threads and the event loop alike."""

    def __init__(self, stream: Optional[TextIO] = None, level: str = "info") -> None:
        self._stream = stream
        self._lowest = LEVELS.index(level)
        self._lock = threading.Lock()
        self._timed = not os.environ.get("JOURNAL_STREAM")

    def event(self, level: str, event: str, **fields: Any) -> None:
        if LEVELS.index(level) < self._lowest:
            return
        text = line(level, event, fields) + "\n"
        if self._timed:
            text = timestamp(time.time()) + " " + text
        stream = self._stream or sys.stderr
        with self._lock:
            try:
                stream.write(text)
                stream.flush()
            except (OSError, ValueError):
                pass  # nobody reads the log any more; the service goes on

    def debug(self, event: str, **fields: Any) -> None:
        self.event("debug", event, **fields)

    def info(self, event: str, **fields: Any) -> None:
        self.event("info", event, **fields)

    def warning(self, event: str, **fields: Any) -> None:
        self.event("warning", event, **fields)

    def error(self, event: str, **fields: Any) -> None:
        self.event("error", event, **fields)
