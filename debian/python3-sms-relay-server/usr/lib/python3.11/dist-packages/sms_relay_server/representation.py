"""Messages and modems as the API shows them (JSON objects); times in UTC, ISO 8601."""

from __future__ import annotations

import datetime
from typing import Any, Optional

from .models import Incoming, Message, ModemInfo, Part


def when(seconds: Optional[float]) -> Optional[str]:
    if seconds is None:
        return None
    moment = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return moment.isoformat(timespec="milliseconds").replace("+00:00", "Z")


def part_json(part: Part) -> dict[str, Any]:
    report = None
    if part.reported_at is not None or part.report_outcome is not None:
        report = {"outcome": part.report_outcome, "status": part.report_status, "at": when(part.reported_at)}
    return {
        "index": part.index,
        "state": part.state,
        "reference": part.reference,
        "modem": part.modem,
        "submitted_at": when(part.submitted_at),
        "accepted_at": when(part.accepted_at),
        "report": report,
    }


def message_json(message: Message) -> dict[str, Any]:
    return {
        "id": message.id,
        "to": message.to,
        "text": message.text,
        "report": message.report,
        "state": message.state,
        "created_at": when(message.created_at),
        "expires_at": when(message.expires_at),
        "attempts": message.attempts,
        "last_error": message.last_error,
        "parts": [part_json(part) for part in message.parts],
        "idempotency_key": message.idempotency_key,
    }


def modem_json(modem: ModemInfo) -> dict[str, Any]:
    return {
        "id": modem.id,
        "port": modem.port,
        "imei": modem.imei,
        "sim": modem.sim,
        "registration": modem.registration,
        "signal": modem.signal,
        "state": modem.state,
        "last_error": modem.last_error,
        "resting_until": when(modem.resting_until),
    }


def incoming_json(incoming: Incoming) -> dict[str, Any]:
    """A received message as GET /v1/inbox shows it."""
    return {
        "id": incoming.id,
        "from": incoming.sender,
        "text": incoming.text,
        "modem": incoming.modem,
        "received_at": when(incoming.received_at),
        "centre_at": when(incoming.centre_at),
        "parts": incoming.parts,
        "complete": incoming.parts >= incoming.total,
        "in_reply_to": incoming.in_reply_to,
        "webhook": {
            "state": incoming.webhook_state,
            "attempts": incoming.attempts,
            "next_attempt_at": when(incoming.next_attempt_at) if incoming.webhook_state == "pending" else None,
            "delivered_at": when(incoming.delivered_at),
            "last_error": incoming.last_error,
        },
    }
