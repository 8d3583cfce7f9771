"""The scan's output: one row per port, the full facts of one port, or one JSON document.

What the modem said (its name, firmware, operator, error texts) is shown with its
control characters made visible in rows and facts; JSON escapes them itself and
keeps the text exact.
"""

from __future__ import annotations

import json

from ..visible import visible
from .probe import PortFacts

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Dict, List, Optional


SIM_WORDS = {"pin": "wants its PIN", "puk": "wants its PUK"}


def _signal(facts: PortFacts) -> Optional[str]:
    if facts.rssi is None:
        return None
    if facts.dbm is None:
        return "unknown (rssi %d)" % facts.rssi
    return "%d dBm (rssi %d, %d/5)" % (facts.dbm, facts.rssi, facts.bars)


def _identity(facts: PortFacts) -> Optional[str]:
    words = [word for word in (facts.manufacturer, facts.model) if word]
    if facts.firmware:
        words.append("(firmware %s)" % facts.firmware)
    return " ".join(words) or None


def _network(facts: PortFacts) -> Optional[str]:
    if facts.registration is None:
        return None
    return facts.registration + (" on %s" % facts.operator if facts.operator else "")


def _smsc(facts: PortFacts) -> Optional[str]:
    if facts.smsc is None:
        return None
    return "SMSC %s" % (facts.smsc or "unknown")


def row(facts: PortFacts, show_ids: bool, width: int) -> str:
    """One line: port, status, what was found, and what stands in the way with its fix."""
    parts = [
        _identity(facts),
        "SIM %s" % SIM_WORDS.get(facts.sim, facts.sim) if facts.sim else None,
        _network(facts),
        "signal %s" % _signal(facts) if facts.rssi is not None else None,
        _smsc(facts),
    ]
    if show_ids:
        parts += ["IMEI %s" % facts.imei if facts.imei else None, "IMSI %s" % facts.imsi if facts.imsi else None]
    found = "; ".join(part for part in parts if part)
    if facts.reason:
        trouble = "%s; fix: %s" % (facts.reason, facts.fix) if facts.fix else facts.reason
        found = "%s | %s" % (found, trouble) if found else trouble
    elif facts.can_send:
        found += " | can send"
    return visible("%-*s  %-12s %s" % (width, facts.port, facts.status, found))


def table(reports: List[PortFacts], show_ids: bool) -> List[str]:
    width = max([len("PORT")] + [len(facts.port) for facts in reports])
    return ["%-*s  %-12s %s" % (width, "PORT", "STATUS", "FOUND")] + [
        row(facts, show_ids, width) for facts in reports
    ]


def full(facts: PortFacts, show_ids: bool) -> List[str]:
    """Every fact of one port, one per line."""
    def show(value: object) -> str:
        return "-" if value is None or value == "" else str(value)

    lines = [
        ("port", facts.port),
        ("status", facts.status),
        ("can send", "yes" if facts.can_send else "no"),
        ("problem", facts.reason),
        ("fix", facts.fix),
        ("opened", "yes" if facts.opened else "no"),
        ("answers AT", "yes" if facts.answers_at else "no"),
        ("manufacturer", facts.manufacturer),
        ("model", facts.model),
        ("firmware", facts.firmware),
        ("SIM", facts.sim),
        ("registration", facts.registration),
        ("operator", facts.operator),
        ("signal", _signal(facts)),
        ("SMS centre", facts.smsc if facts.smsc != "" else "unknown"),
    ]
    if show_ids:
        lines += [("IMEI", facts.imei), ("IMSI", facts.imsi)]
    lines += [("note", note) for note in facts.notes]
    lines.append(("probe took", "%.2f s" % facts.seconds))
    return [visible("%-13s %s" % (key + ":", show(value))) for key, value in lines]


def document(reports: List[PortFacts], show_ids: bool, send_sms: Optional[Dict[str, Any]]) -> str:
    """The JSON document: every port under the name it was given; send_sms's choice when known."""
    body = {
        "ports": {facts.port: facts.as_dict(show_ids) for facts in reports},
        "can_send": [facts.port for facts in reports if facts.can_send],
    }  # type: Dict[str, Any]
    if send_sms is not None:
        body["send_sms"] = send_sms
    return json.dumps(body, indent=2)
