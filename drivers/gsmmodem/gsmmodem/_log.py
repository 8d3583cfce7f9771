"""Debug logging that costs nothing when the application does not use logging.

Importing the logging package takes longer than the rest of the driver; a
program that never imported it has configured no handler either, so there is
nobody to log to and the driver does not import it.
"""

from __future__ import annotations

import sys


def debug(message: str, *args: object) -> None:
    logging = sys.modules.get("logging")
    if logging is not None:
        logging.getLogger("gsmmodem").debug(message, *args)


def info(message: str, *args: object) -> None:
    logging = sys.modules.get("logging")
    if logging is not None:
        logging.getLogger("gsmmodem").info(message, *args)
