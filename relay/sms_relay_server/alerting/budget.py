"""What a notification's texts owe the phone: their number's budget ([budget]), whether an alert of it is
critical (its label severity = "critical": named first in a digest), and whether its receiver's quiet
hours hold it. The store counts and holds (store/notice_store.py); this marks the notification."""

from __future__ import annotations

import dataclasses
import time
from typing import Any, Optional

from ..models import NewNotification
from .notice_settings import Budget, QuietHours

CRITICAL = "critical"


def severities(body: dict[str, Any]) -> set[str]:
    """The severity labels of a checked payload's alerts and of its common labels."""
    found = {alert.get("labels", {}).get("severity") for alert in body["alerts"] if alert.get("labels")}
    found.add((body.get("commonLabels") or {}).get("severity"))
    return {severity for severity in found if isinstance(severity, str)}


def marked(new: NewNotification, body: dict[str, Any], budget: Optional[Budget],
           quiet_hours: dict[str, QuietHours], now: Optional[float] = None) -> NewNotification:
    """``new`` with its budget, its critical mark and the receiver its quiet hours hold it for."""
    now = time.time() if now is None else now
    found = severities(body)
    hours = quiet_hours.get(new.receiver)
    quiet = new.receiver if hours is not None and hours.holds(found, now) else None
    return dataclasses.replace(new, budget=None if budget is None else (budget.parts, budget.window_seconds),
                               critical=CRITICAL in found, quiet_receiver=quiet)
