"""A small AT-command driver for GSM modems that sends and receives SMS in PDU mode.

``gsmmodem.modem`` holds GsmModem and SentSms; ``gsmmodem.exceptions`` the errors.
"""

from .modem import GsmModem, SentSms

__version__ = "0.1.0"
__all__ = ["GsmModem", "SentSms", "__version__"]
