"""An "ACK" texted back by the person paged, and the Alertmanager silence it becomes.

    ACK          silence the alert of the last FIRING text sent to this number
    ACK #12      silence the alert of notification 12 (``ACK 12`` and ``ACK#12`` too)

The whole reply has to be the acknowledgement: "ACK please" or "ACK 12 13" is a person writing, not
an order, and silencing on a guess could hide a page nobody looked at. Case does not matter, any
white space a phone puts in does (a non-breaking space included); letters and digits count only in
their plain ASCII form, so a fullwidth "ＡＣＫ" is text, not an acknowledgement.

Everything here is pure: parsing the reply, the silence's matchers and POST body, and the one short
text that tells the sender what was silenced until when. Sending is silences.py's job.
"""

from __future__ import annotations

import dataclasses
import datetime
import unicodedata
from typing import Any, Mapping, Optional

from .alert_texts import one_line, parts_needed

CREATED_BY = "sms-relay-server"
NAME_CUT_MARKER = ".."          # in the GSM 7-bit alphabet: a shortened name keeps a 7-bit text 7-bit
MAX_NOTIFICATION_ID = 2 ** 63 - 1   # notifications.id is a BIGINT
_MAX_DIGITS = len(str(MAX_NOTIFICATION_ID))
_ASCII_DIGITS = frozenset("0123456789")
_ZERO_WIDTH_JOINER = "\u200d"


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


def silence_matchers(group_labels: Mapping[str, str]) -> list[dict[str, Any]]:
    """Alertmanager API v2 matchers for exactly the alerts of one group: an equality per group label.

    A group without labels (``group_by`` unset in Alertmanager's route) holds every alert the route
    sees; a silence for it would silence them all, so there is none to make.
    """
    if not group_labels:
        raise ValueError("The notification has no group labels (its Alertmanager route sets no group_by), so "
                         "no silence can match only its alerts.")
    if all(value == "" for value in group_labels.values()):
        # An equality with "" matches alerts without the label: every alert of the route again.
        raise ValueError("Every group label of the notification is empty, so no silence can match only its "
                         "alerts.")
    return [{"name": name, "value": group_labels[name], "isRegex": False, "isEqual": True}
            for name in sorted(group_labels)]


def _utc(moment: datetime.datetime, what: str) -> datetime.datetime:
    if moment.tzinfo is None or moment.utcoffset() is None:
        # A naive time would be read as the host's local time by one caller and as UTC by another.
        raise ValueError("The %s must be a timezone-aware time." % what)
    return moment.astimezone(datetime.timezone.utc)


def rfc3339(moment: datetime.datetime) -> str:
    """``moment`` in UTC as Alertmanager writes times: ``2027-01-02T23:00:00.000Z``."""
    utc = _utc(moment, "time")
    return utc.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (utc.microsecond // 1000)


def silence_body(matchers: list[dict[str, Any]], starts_at: datetime.datetime, minutes: int, sender: str,
                 alert: str) -> dict[str, Any]:
    """The JSON body of ``POST /api/v2/silences``: ``matchers`` silenced for ``minutes`` from ``starts_at``.

    ``alert`` is how the comment names what was acknowledged, e.g. ``DiskFull #12``; the comment is
    what a person reading Alertmanager's silences sees of who silenced it and why.
    """
    if not matchers:
        raise ValueError("A silence needs at least one matcher.")
    if minutes < 1:
        raise ValueError("A silence must last at least one minute, not %d." % minutes)
    starts = _utc(starts_at, "start of the silence")
    ends = starts + datetime.timedelta(minutes=minutes)
    return {
        "matchers": [dict(matcher) for matcher in matchers],
        "startsAt": rfc3339(starts),
        "endsAt": rfc3339(ends),
        "createdBy": CREATED_BY,
        "comment": "Acknowledged by SMS from %s (%s)" % (one_line(sender), one_line(alert)),
    }


def _joined_to_previous(character: str) -> bool:
    """Whether ``character`` belongs to the one before it on screen (an accent, a variation selector...)."""
    return unicodedata.category(character) in ("Mn", "Mc", "Me") or character == _ZERO_WIDTH_JOINER


def _whole_characters(name: str, keep: int) -> int:
    """``keep`` moved back so that ``name[:keep]`` ends between two characters as a reader sees them."""
    while 0 < keep < len(name) and (_joined_to_previous(name[keep]) or name[keep - 1] == _ZERO_WIDTH_JOINER):
        keep -= 1
    return keep


def silenced_text(alert: str, notification_id: int, until: datetime.datetime) -> str:
    """The one-part SMS answer to an ACK: ``silenced DiskFull #12 until 2027-01-02 23:30 UTC``.

    Only the alert's name is shortened to keep it to one part: the number and the time are what the
    sender needs to act on, and an answer in two parts could arrive in the wrong order.
    """
    head = "silenced "
    tail = " #%d until %s UTC" % (notification_id, _utc(until, "end of the silence").strftime("%Y-%m-%d %H:%M"))
    name = one_line(alert)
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
