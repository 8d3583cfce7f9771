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
import re
import unicodedata
from typing import Any, Mapping, Optional, Sequence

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


def alert_matchers(group_labels: Mapping[str, str], alerts: Sequence[Mapping[str, str]]) -> list[dict[str, Any]]:
    """Matchers for exactly the alerts of one notification (``[alertmanager] ack_scope = "alerts"``): an
    equality per label every alert has with the same value (the group's labels among them), and per
    label they all have with values that differ, a regex of just those values. An alert that joins the
    group later with another value is not silenced. (Two labels that both differ would select their
    combinations too: alert_silences makes one silence per alert then.)"""
    if not alerts:
        return silence_matchers(group_labels)
    shared = set(alerts[0])
    for labels in alerts[1:]:
        shared &= set(labels)
    matchers = []
    for name in sorted(shared | set(group_labels)):
        values = sorted({labels.get(name, group_labels.get(name, "")) for labels in alerts})
        if len(values) == 1:
            if values[0] != "":
                matchers.append({"name": name, "value": values[0], "isRegex": False, "isEqual": True})
        else:
            matchers.append({"name": name, "value": "|".join(_regex_literal(value) for value in values),
                             "isRegex": True, "isEqual": True})
    if not any(matcher["isRegex"] or matcher["value"] for matcher in matchers):
        raise ValueError("The alerts of the notification have no labels, so no silence can match only them.")
    return matchers


def alert_silences(group_labels: Mapping[str, str], alerts: Sequence[Mapping[str, str]]) -> list[list[dict[str, Any]]]:
    """The silences that hold exactly the alerts of one notification: one (alert_matchers) when at most one
    label differs between them; else one per alert, its shared labels and its own values of those that
    differ, each an equality (regexes on two labels would hold every combination of their values)."""
    matchers = alert_matchers(group_labels, alerts)
    differing = [matcher["name"] for matcher in matchers if matcher["isRegex"]]
    if len(differing) <= 1:
        return [matchers]
    shared = [matcher for matcher in matchers if not matcher["isRegex"]]
    silences: list[list[dict[str, Any]]] = []
    for labels in alerts:
        one = sorted(shared + [{"name": name, "value": labels[name], "isRegex": False, "isEqual": True}
                               for name in differing], key=lambda matcher: matcher["name"])
        if one not in silences:
            silences.append(one)
    return silences


def common_matchers(silences: Sequence[Sequence[Mapping[str, Any]]]) -> list[Mapping[str, Any]]:
    """The matchers every one of ``silences`` has, in the first one's order."""
    return [matcher for matcher in silences[0] if all(matcher in other for other in silences[1:])]


_REGEX_SPECIAL = frozenset("\\.+*?()|[]{}^$")


def _regex_literal(value: str) -> str:
    """``value`` as a regex that matches it alone, in the syntax both Go's RE2 and Python's re read (Python's
    re.escape writes escapes, a space's, that RE2 refuses)."""
    return "".join("\\" + c if c in _REGEX_SPECIAL else c for c in value)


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


def matchers_text(matchers: Sequence[Mapping[str, Any]]) -> str:
    """The matchers as a person reads them: ``alertname=DiskFull, instance=~db1|db2``."""
    operators = {(False, True): "=", (False, False): "!=", (True, True): "=~", (True, False): "!~"}
    return ", ".join("%s%s%s" % (m["name"], operators[bool(m.get("isRegex")), bool(m.get("isEqual", True))],
                                 m["value"]) for m in matchers)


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


def silenced_text(alert: str, notification_id: int, until: datetime.datetime,
                  matchers: Optional[Sequence[Mapping[str, Any]]] = None,
                  now: Optional[datetime.datetime] = None, alerts: int = 1) -> str:
    """The one-part SMS answer to an ACK: ``silenced DiskFull #12 (alertname=DiskFull, instance=db1) until
    13:30 UTC``: what was silenced, by which matchers, until when. With ``alerts`` silences of one alert
    each, ``matchers`` are the ones they share: ``(alertname=DiskFull, instance=db1, 3 alerts)``.

    Only the alert's name and the matchers are shortened to keep it to one part: the number and the
    time are what the sender needs to act on, and an answer in two parts could arrive in the wrong order.
    """
    name = one_line(alert)
    tail = " #%d" % notification_id
    end = " until " + until_text(until, now)
    if matchers or alerts > 1:
        said = one_line(matchers_text(matchers or []) + (", %d alerts" % alerts if alerts > 1 else "")).lstrip(", ")
        whole = "silenced " + name + tail + " (" + said + ")" + end
        if parts_needed(whole) <= 1:
            return whole
        short = _one_part("silenced " + name + tail + " (", said, ")" + end)
        if len(short) - len("silenced " + name + tail + " ()" + end) >= 12:
            return short        # enough of the matchers to read; else the name and the time alone
    return _one_part("silenced ", name, tail + end)


def resolved_text(alert: str, notification_id: int) -> str:
    """The answer to an ACK for a group that resolved since: ``#12 DiskFull already resolved``."""
    return _one_part("#%d " % notification_id, one_line(alert), " already resolved")


def already_text(alert: str, notification_id: int, by: str, until: datetime.datetime,
                 now: Optional[datetime.datetime] = None) -> str:
    """The answer to an ACK for alerts a silence of an earlier ACK holds: ``#12 DiskFull already silenced
    by +4915112345678 until 13:30 UTC``."""
    return _one_part("#%d " % notification_id, one_line(alert),
                     " already silenced by %s until %s" % (one_line(by), until_text(until, now)))
