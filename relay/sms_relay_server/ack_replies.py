"""Which reply texted back is an "ACK", which notification it names, and the answers the store gives an
ACK that needs no silence: read by the store when it keeps a received message (store/ack_store.py) and
by the alerting that silences it (alerting/acks.py).

    ACK          the last FIRING text sent to this number
    ACK #12      notification 12 (``ACK 12`` and ``ACK#12`` too)
    ACK ALL      every group firing texted or digested to this number within ack_minutes

The whole reply has to be the acknowledgement; case does not matter, any white space a phone puts in
does (a non-breaking space included); digits count only in their plain ASCII form.
"""

from __future__ import annotations

import dataclasses
import datetime
import re
import unicodedata
from typing import Any, Mapping, Optional, Sequence

from .sms_text import one_line, parts_needed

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


def is_ack_all(text: str) -> bool:
    """Whether ``text`` is "ACK ALL" (any case, any white space around and between the words)."""
    words = text.split()
    return len(words) == 2 and all(w.isascii() for w in words) and [w.lower() for w in words] == ["ack", "all"]


NAME_CUT_MARKER = ".."          # in the GSM 7-bit alphabet: a shortened name keeps a 7-bit text 7-bit
_ZERO_WIDTH_JOINER = "\u200d"


def _utc(moment: datetime.datetime, what: str) -> datetime.datetime:
    if moment.tzinfo is None or moment.utcoffset() is None:
        # A naive time would be read as the host's local time by one caller and as UTC by another.
        raise ValueError("The %s must be a timezone-aware time." % what)
    return moment.astimezone(datetime.timezone.utc)


def _joined_to_previous(character: str) -> bool:
    """Whether ``character`` belongs to the one before it on screen (an accent, a variation selector...)."""
    return unicodedata.category(character) in ("Mn", "Mc", "Me") or character == _ZERO_WIDTH_JOINER


def _whole_characters(name: str, keep: int) -> int:
    """``keep`` moved back so that ``name[:keep]`` ends between two characters as a reader sees them."""
    while 0 < keep < len(name) and (_joined_to_previous(name[keep]) or name[keep - 1] == _ZERO_WIDTH_JOINER):
        keep -= 1
    return keep


def matches(matchers: Sequence[Mapping[str, Any]], labels: Mapping[str, str]) -> bool:
    """Whether a silence of ``matchers`` silences an alert of ``labels``, as Alertmanager decides it (a
    missing label is the empty value; a regex matches the whole value)."""
    for matcher in matchers:
        value = labels.get(matcher["name"], "")
        if matcher.get("isRegex"):
            try:
                found = re.fullmatch(str(matcher["value"]), value) is not None
            except re.error:
                return False
        else:
            found = value == matcher["value"]
        if found != bool(matcher.get("isEqual", True)):
            return False
    return True


def until_text(until: datetime.datetime, now: Optional[datetime.datetime] = None) -> str:
    """``13:30 UTC`` when the end is within the next day, else ``2027-01-09 13:30 UTC``."""
    end = _utc(until, "end of the silence")
    now = _utc(now, "time") if now is not None else datetime.datetime.now(datetime.timezone.utc)
    if datetime.timedelta(0) <= end - now < datetime.timedelta(hours=24):
        return end.strftime("%H:%M") + " UTC"
    return end.strftime("%Y-%m-%d %H:%M") + " UTC"


def _one_part(head: str, name: str, tail: str) -> str:
    """``head + name + tail``, the name shortened (with the marker) as much as one part needs."""
    text = head + name + tail
    if parts_needed(text) <= 1:
        return text
    # The longest start of the name that fits with the marker: the fit only gets worse as the start grows.
    low, high = 0, len(name)
    while low < high:
        middle = (low + high + 1) // 2
        if parts_needed(head + name[:middle] + NAME_CUT_MARKER + tail) <= 1:
            low = middle
        else:
            high = middle - 1
    kept = name[:_whole_characters(name, low)].rstrip()
    return head + kept + NAME_CUT_MARKER + tail


def resolved_text(alert: str, notification_id: int) -> str:
    """The answer to an ACK for a group that resolved since: ``#12 DiskFull already resolved``."""
    return _one_part("#%d " % notification_id, one_line(alert), " already resolved")


def already_text(alert: str, notification_id: int, by: str, until: datetime.datetime,
                 now: Optional[datetime.datetime] = None) -> str:
    """The answer to an ACK for alerts a silence of an earlier ACK holds: ``#12 DiskFull already silenced
    by +4915112345678 until 13:30 UTC``."""
    return _one_part("#%d " % notification_id, one_line(alert),
                     " already silenced by %s until %s" % (one_line(by), until_text(until, now)))
