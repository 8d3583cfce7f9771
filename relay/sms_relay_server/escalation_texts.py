"""The texts an escalating receiver's chain ends with, sent once to every number it paged:

    ACKED #12 DiskFull by +4915112345678, silenced until 13:30 UTC
    NOBODY ACKED #12 DiskFull after 3 steps

Each is one part (the alert's name shortened as ack_replies does): the number, who and until when are
what a person paged needs to stop looking. Below the store, which queues them with the chain's end."""

from __future__ import annotations

import datetime
from typing import Optional

from .ack_replies import _one_part, until_text
from .sms_text import one_line


def acked_text(alert: str, notification_id: int, by: str, until: Optional[datetime.datetime],
               now: Optional[datetime.datetime] = None) -> str:
    """Someone acknowledged: who, and until when the alert is silenced (None: no silence was made)."""
    tail = " by %s" % one_line(by)
    if until is not None:
        tail += ", silenced until " + until_text(until, now)
    return _one_part("ACKED #%d " % notification_id, one_line(alert), tail)


def nobody_text(alert: str, notification_id: int, steps: int) -> str:
    """The chain ran out: how many steps it paged before giving up."""
    return _one_part("NOBODY ACKED #%d " % notification_id, one_line(alert),
                     " after %d step%s" % (steps, "" if steps == 1 else "s"))
