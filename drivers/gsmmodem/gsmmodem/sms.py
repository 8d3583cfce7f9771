"""The result of sending an SMS."""

from __future__ import annotations

from .status_report import DELIVERED, FAILED

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import List, Optional, Sequence

    from .status_report import StatusReport


class SentSms:
    """A message the modem accepted for sending.

    ``reference`` is the message reference (<mr>) the network gave its last
    part, ``references`` those of every part in order. When the sender waited
    for delivery reports, ``reports`` holds the latest report of each part (None
    where none came) and ``report`` the one that settled the message (None until
    a report is in). ``status`` follows from them: ENROUTE until every part was
    delivered (DELIVERED) or one part failed (FAILED).
    """

    ENROUTE = 0
    DELIVERED = 1
    FAILED = 2

    def __init__(
        self,
        number: str,
        text: str,
        reference: Optional[int] = None,
        references: Optional[Sequence[Optional[int]]] = None,
    ) -> None:
        self.number = number
        self.text = text
        self.references = list(references) if references else [reference]  # type: List[Optional[int]]
        self.reference = reference
        self.reports = [None] * len(self.references)  # type: List[Optional[StatusReport]]
        self.report = None  # type: Optional[StatusReport]

    @property
    def status(self) -> int:
        outcomes = [None if report is None else report.outcome for report in self.reports]
        if FAILED in outcomes:
            return SentSms.FAILED
        if outcomes and all(outcome == DELIVERED for outcome in outcomes):
            return SentSms.DELIVERED
        return SentSms.ENROUTE

    def __repr__(self) -> str:
        return "SentSms(number=%r, reference=%r, status=%r)" % (self.number, self.reference, self.status)
