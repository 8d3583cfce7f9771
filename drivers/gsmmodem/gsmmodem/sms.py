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
    part, ``references`` those of every part in order (``parts`` of them; None
    where a part has no confirmed reference: one sent by an earlier call that
    this one resumed, one not sent, or the one in doubt). ``inDoubt`` is True
    when a part was written to the modem and its answer never came, so that
    the network may have it; ``doubtfulPart`` is that part's index (0-based),
    else None. ``concatReference`` is the 8-bit reference that joins the parts
    of a long message (None for one part). When the sender waited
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
        self.inDoubt = False
        self.doubtfulPart = None  # type: Optional[int]
        self.concatReference = None  # type: Optional[int]

    @property
    def parts(self) -> int:
        return len(self.references)

    @property
    def status(self) -> int:
        outcomes = [None if report is None else report.outcome for report in self.reports]
        if FAILED in outcomes:
            return SentSms.FAILED
        if outcomes and all(outcome == DELIVERED for outcome in outcomes):
            return SentSms.DELIVERED
        return SentSms.ENROUTE

    def __repr__(self) -> str:
        doubt = ", inDoubt=True, doubtfulPart=%r" % self.doubtfulPart if self.inDoubt else ""
        return "SentSms(number=%r, reference=%r, status=%r%s)" % (self.number, self.reference, self.status, doubt)


def progress(sent: SentSms) -> str:
    """Which parts were confirmed, as "parts 1, 2 confirmed (references 17, 18)"; "" for none."""
    confirmed = [(index, ref) for index, ref in enumerate(sent.references) if ref is not None]
    if not confirmed:
        return ""
    numbers = ", ".join(str(index + 1) for index, _ in confirmed)
    references = ", ".join(str(ref) for _, ref in confirmed)
    plural = "s" if len(confirmed) > 1 else ""
    return "part%s %s confirmed (reference%s %s)" % (plural, numbers, plural, references)


def which_part(sent: SentSms, part: int) -> str:
    """"part 2 of 3", or "the message" when it has one part."""
    return "the message" if sent.parts == 1 else "part %d of %d" % (part + 1, sent.parts)
