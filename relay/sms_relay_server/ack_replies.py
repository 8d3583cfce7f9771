"""Which reply texted back is an "ACK", and which notification it names: read by the store when it keeps
a received message (store/ack_store.py) and by the alerting that silences it (alerting/acks.py).

    ACK          the last FIRING text sent to this number
    ACK #12      notification 12 (``ACK 12`` and ``ACK#12`` too)

The whole reply has to be the acknowledgement; case does not matter, any white space a phone puts in
does (a non-breaking space included); digits count only in their plain ASCII form.
"""

from __future__ import annotations

import dataclasses
from typing import Optional

MAX_NOTIFICATION_ID = 2 ** 63 - 1   # notifications.id is a BIGINT
_MAX_DIGITS = len(str(MAX_NOTIFICATION_ID))
_ASCII_DIGITS = frozenset("0123456789")


@dataclasses.dataclass(frozen=True)
class Ack:
    notification_id: Optional[int]  # None: the reply named no notification ("ACK" alone)


def parse_ack(text: str) -> Optional[Ack]:
    """The acknowledgement ``text`` is, or None when it is anything else."""
    text = text.strip()                 # str.strip knows Unicode white space: a phone's no-break space too
    word, rest = text[:3], text[3:]
    if not (word.isascii() and word.lower() == "ack"):   # isascii first: "K" (Kelvin sign) lowers to "k"
        return None
    if not rest:
        return Ack(None)
    number = rest.lstrip()
    spaced = len(number) < len(rest)
    if number.startswith("#"):
        number = number[1:]
    elif not spaced:
        return None                     # "ACKNOWLEDGED", "ACK12": a word, not ACK and a number
    if not number or len(number) > _MAX_DIGITS or not set(number) <= _ASCII_DIGITS:
        return None                     # "ACK #", "ACK # 12", "ACK 12 13", "ACK -1", "ACK １２"...
    notification_id = int(number)
    if not 1 <= notification_id <= MAX_NOTIFICATION_ID:
        return None                     # notifications are numbered from 1
    return Ack(notification_id)
