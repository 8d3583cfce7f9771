"""Recognises the final result codes that end a modem's answer to a command."""

from __future__ import annotations

from .error_codes import parse_code

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Optional, Tuple, Union

# Plain failures: ERROR itself and the forms some modem firmwares use instead.
_PLAIN_ERRORS = frozenset({"ERROR", "COMMAND NOT SUPPORT", "TOO MANY PARAMETERS"})

# Result codes that mean "busy, try again shortly" rather than a real failure:
# SIM busy, and the modem still initialising or busy with an earlier command.
BUSY_CODES = frozenset({("CME", 14), ("CME", 515), ("CMS", 515), ("CMS", 314)})


def is_ok(line: str) -> bool:
    return line == "OK"


def parse_error(line: str) -> Optional[Tuple[Optional[str], Union[int, str, None]]]:
    """(type, code) for an error result code, type None for a plain ERROR; else None.

    Accepts "+CME ERROR:58" without the space after the colon, as some modems send it.
    """
    if line in _PLAIN_ERRORS:
        return None, None
    for type in ("CME", "CMS"):
        prefix = "+%s ERROR:" % type
        if line.startswith(prefix):
            return type, parse_code(type, line[len(prefix):])
    return None
