"""Debug logging that costs nothing when the application does not use logging.

Importing the logging package takes longer than the rest of the driver; a
program that never imported it has configured no handler either, so there is
nobody to log to and the driver does not import it.

The log carries the modem's own lines, which a person reads (``gsmmodem
--verbose`` writes them to the terminal): control characters in them are made
visible, so that an escape sequence from the modem is shown, not obeyed.
"""

from __future__ import annotations

import sys

from .visible import visible

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Tuple


def debug(message: str, *args: object) -> None:
    _emit("DEBUG", message, args)


def info(message: str, *args: object) -> None:
    _emit("INFO", message, args)


def warning(message: str, *args: object) -> None:
    _emit("WARNING", message, args)


def _emit(level_name: str, message: str, args: Tuple[object, ...]) -> None:
    logging = sys.modules.get("logging")
    if logging is None:
        return
    logger = logging.getLogger("gsmmodem")
    level = getattr(logging, level_name)
    if logger.isEnabledFor(level):
        logger.log(level, "%s", visible(message % args if args else message))
