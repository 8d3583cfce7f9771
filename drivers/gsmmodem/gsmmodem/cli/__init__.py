"""The ``gsmmodem`` command: find the modem, say what stands in the way, send from the shell.

Nothing here is imported by ``import gsmmodem`` or ``gsmmodem.modem``; only
``python3 -m gsmmodem`` and the ``gsmmodem`` console script load it.
"""
