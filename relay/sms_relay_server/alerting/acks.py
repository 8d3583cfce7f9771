"""An "ACK" texted back by the person paged, and the Alertmanager silence it becomes.

    ACK          silence the alert of the last FIRING text sent to this number
    ACK #12      silence the alert of notification 12 (``ACK 12`` and ``ACK#12`` too)

The whole reply has to be the acknowledgement: "ACK please" or "ACK 12 13" is a person writing, not
an order, and silencing on a guess could hide a page nobody looked at. Case does not matter, any
white space a phone puts in does (a non-breaking space included); letters and digits count only in
their plain ASCII form, so a fullwidth "ＡＣＫ" is text, not an acknowledgement.

Everything here is pure: the silence's matchers and POST body, and the one short text that tells the
sender what was silenced until when; which replies are an ACK is ack_replies.py's (the store reads
replies with it too). Sending is silences.py's job.
"""

from __future__ import annotations

import datetime
from typing import Any, Mapping, Optional, Sequence

from ..ack_replies import (  # noqa: F401  (below the store, which notes ACKs and answers what stands)
    NAME_CUT_MARKER, MAX_NOTIFICATION_ID, Ack, _one_part, _utc, already_text, matches, parse_ack, resolved_text,
    until_text)
from ..sms_text import one_line, parts_needed

CREATED_BY = "sms-relay-server"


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


def matchers_text(matchers: Sequence[Mapping[str, Any]]) -> str:
    """The matchers as a person reads them: ``alertname=DiskFull, instance=~db1|db2``."""
    operators = {(False, True): "=", (False, False): "!=", (True, True): "=~", (True, False): "!~"}
    return ", ".join("%s%s%s" % (m["name"], operators[bool(m.get("isRegex")), bool(m.get("isEqual", True))],
                                 m["value"]) for m in matchers)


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


