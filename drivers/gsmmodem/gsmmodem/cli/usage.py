"""What the commands' exit codes mean, and the errors that choose them."""

from __future__ import annotations

SENT = 0
NOT_SENT = 1
USAGE = 2
UNCONFIRMED = 3

EXIT_CODES = """exit codes:
  0  sent (and delivered, with --report); scan and identify: a port could send
  1  not sent (the reason is on stderr); scan and identify: no port could send
  2  usage error: bad option, number, text or PIN file; nothing was sent
  3  sent, but delivery failed or was not confirmed in time (--report)"""


class UsageError(Exception):
    """Bad input: exit 2, nothing sent."""


class NotSent(Exception):
    """The message was not sent: exit 1."""
