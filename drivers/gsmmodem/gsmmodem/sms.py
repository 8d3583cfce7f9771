"""The result of sending an SMS."""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Optional


class SentSms:
    """A message the modem accepted for sending.

    ``reference`` is the message reference (<mr>) the network gave its last
    part. ``status`` stays ENROUTE: the driver does not wait for delivery reports.
    """

    ENROUTE = 0
    DELIVERED = 1
    FAILED = 2

    def __init__(self, number: str, text: str, reference: Optional[int] = None) -> None:
        self.number = number
        self.text = text
        self.reference = reference
        self.status = SentSms.ENROUTE

    def __repr__(self) -> str:
        return "SentSms(number=%r, reference=%r, status=%r)" % (self.number, self.reference, self.status)
