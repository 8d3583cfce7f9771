"""What the commands' exit codes mean, and the errors that choose them."""

from __future__ import annotations

SENT = 0
NOT_SENT = 1
USAGE = 2
UNCONFIRMED = 3
MAYBE_SENT = 4

EXIT_CODES = """exit codes:
  0  sent (and delivered, with --report); scan and identify: a port could send
  1  not sent (the reason is on stderr); scan and identify: no port could send
  2  usage error: bad option, number, text or PIN file; nothing was sent
  3  sent, but delivery failed or was not confirmed in time (--report)
  4  may have been sent (in whole or in part): the modem had the message, or a
     part of it, when the answer failed to come (timeout, Ctrl-C, the port
     gone, the modem restarted); do not resend blindly"""


class UsageError(Exception):
    """Bad input: exit 2, nothing sent."""


class NotSent(Exception):
    """The message was not sent: exit 1."""


class InDoubt(Exception):
    """The message, or part of it, may have gone out: exit 4. The words follow "gsmmodem send: "."""
