"""``python3 -m gsmmodem``: the command line (see ``gsmmodem.cli``)."""

from .cli.main import run

run()
