"""Alertmanager's webhook payload (version "4") and Grafana's webhook contact point (version "1": the
same fields, plus title, message, state and orgId) as a notification to store.

Each field is checked for its type before anything is stored; a payload that is not what these
senders send is refused with one sentence naming the field (PayloadError). Fields this relay does not
read are accepted whatever they hold, so a newer sender's additions (Grafana's silenceURL, values,
imageURL...) do not turn pages away.
"""

from __future__ import annotations

import hashlib
import json
from typing import Any, Optional

from ..json_bodies import BodyError, NotJson, parse_json
from ..models import NewNotification
from .settings import AlertSettings
from .texts import AlertText, one_line

VERSIONS = ("4", "1")       # Alertmanager's, Grafana's
STATUSES = ("firing", "resolved")

# Fields read, with their types; a field absent is allowed where a default is given.
_OPTIONAL_OBJECTS = ("groupLabels", "commonLabels", "commonAnnotations")
_OPTIONAL_STRINGS = ("externalURL", "title", "message", "state")
_ALERT_STRINGS = ("startsAt", "endsAt", "generatorURL", "fingerprint")


class PayloadError(Exception):
    """The payload cannot be taken; ``status`` is the HTTP status, the text one sentence."""

    def __init__(self, status: int, sentence: str) -> None:
        super().__init__(sentence)
        self.status = status


class UnknownReceiver(PayloadError):
    pass


def parse(raw: bytes) -> dict[str, Any]:
    """The payload as a JSON object, else PayloadError(400; 422 for JSON too deep or with too long a number)."""
    try:
        body = parse_json(raw)
    except NotJson:
        raise PayloadError(400, "The request body is not JSON; Alertmanager's and Grafana's webhooks send a "
                                "JSON object.") from None
    except BodyError as refusal:   # JSON, but a number too long or a nesting too deep to read
        raise PayloadError(refusal.status, str(refusal)) from None
    if not isinstance(body, dict):
        raise PayloadError(400, "The request body must be a JSON object, not %s." % type(body).__name__)
    return body


def _refuse(field: str, should: str) -> PayloadError:
    return PayloadError(422, "The field '%s' must be %s." % (field, should))


def _string(body: dict[str, Any], field: str, where: str = "", required: bool = False) -> Optional[str]:
    if field not in body:
        if required:
            raise PayloadError(422, "The field '%s%s' is missing." % (where, field))
        return None
    value = body[field]
    if not isinstance(value, str):
        raise _refuse(where + field, "a string")
    return value


def _strings(body: dict[str, Any], field: str, where: str = "") -> dict[str, str]:
    value = body.get(field, {})
    if value is None:           # Grafana sends null for an empty set of labels now and then
        return {}
    if not isinstance(value, dict) or not all(isinstance(v, str) for v in value.values()):
        raise _refuse(where + field, "an object of strings")
    return value


def check(body: dict[str, Any]) -> dict[str, Any]:
    """``body`` if every field this relay reads has the type its sender gives it; else PayloadError(422)."""
    version = _string(body, "version", required=True) or ""
    if version not in VERSIONS:
        raise PayloadError(422, "The payload's version %r is not known; Alertmanager sends \"4\", Grafana \"1\"."
                           % version[:20])
    for field in ("receiver", "groupKey"):
        _string(body, field, required=True)
    if _string(body, "status", required=True) not in STATUSES:
        raise _refuse("status", '"firing" or "resolved"')
    for field in _OPTIONAL_OBJECTS:
        _strings(body, field)
    for field in _OPTIONAL_STRINGS:
        _string(body, field)
    truncated = body.get("truncatedAlerts", 0)
    if isinstance(truncated, bool) or not isinstance(truncated, int) or truncated < 0:
        raise _refuse("truncatedAlerts", "a whole number, 0 or more")
    if "orgId" in body and (isinstance(body["orgId"], bool) or not isinstance(body["orgId"], int)):
        raise _refuse("orgId", "a whole number")
    if "alerts" not in body:
        raise PayloadError(422, "The field 'alerts' is missing.")
    alerts = body["alerts"]
    if not isinstance(alerts, list):
        raise _refuse("alerts", "a list")
    if not alerts:
        raise PayloadError(422, "The list 'alerts' is empty; a notification holds at least one alert.")
    for index, alert in enumerate(alerts):
        where = "alerts[%d]." % index
        if not isinstance(alert, dict):
            raise _refuse("alerts[%d]" % index, "an object")
        if _string(alert, "status", where, required=True) not in STATUSES:
            raise _refuse(where + "status", '"firing" or "resolved"')
        _strings(alert, "labels", where)
        _strings(alert, "annotations", where)
        for field in _ALERT_STRINGS:
            _string(alert, field, where)
    return body


def _fingerprint(alert: dict[str, Any]) -> str:
    """The sender's fingerprint, else one made from the labels, which identify an alert as well."""
    given = alert.get("fingerprint")
    if given:
        return given
    labels = json.dumps(sorted(_strings(alert, "labels").items()), ensure_ascii=False)
    return "labels:" + hashlib.sha256(labels.encode()).hexdigest()[:16]


def _text(body: dict[str, Any]) -> AlertText:
    status = body["status"]
    alerts = body["alerts"]
    # A firing notification may also carry alerts resolved since the last one: it is about the others.
    concerned = [alert for alert in alerts if alert["status"] == status] or alerts
    first = concerned[0]
    labels, annotations = _strings(first, "labels"), _strings(first, "annotations")
    common = _strings(body, "commonAnnotations")
    name = labels.get("alertname") or _strings(body, "commonLabels").get("alertname") or "Alert"
    summary = (annotations.get("summary") or annotations.get("description") or common.get("summary")
               or common.get("description") or body.get("title") or "")
    more = len(concerned) - 1 + body.get("truncatedAlerts", 0)
    return AlertText(status, one_line(name), more, one_line(summary))


def notification(body: dict[str, Any], settings: AlertSettings, expires_at: float) -> NewNotification:
    """The checked payload as a notification for its receiver's numbers; UnknownReceiver(422) when the
    configuration names no such receiver."""
    receiver = body["receiver"]
    recipients = settings.receivers.get(receiver)
    escalating = receiver in settings.escalations   # its chain pages step by step (store/escalation_store.py)
    if escalating:
        recipients = ()
    if recipients is None:
        known = ", ".join(sorted(settings.receivers)) or "none are configured"
        raise UnknownReceiver(422, "The receiver %r is not in [alertmanager.receivers] (%s); nothing was stored."
                              % (receiver[:80], known))
    alerts = body["alerts"]
    fingerprints = sorted({_fingerprint(alert) for alert in alerts})
    key = json.dumps([receiver, body["groupKey"], body["status"], fingerprints], ensure_ascii=False)
    text = _text(body)
    max_parts = settings.max_parts
    return NewNotification(
        receiver=receiver,
        group_key=body["groupKey"],
        status=body["status"],
        group_labels=json.dumps(_strings(body, "groupLabels"), ensure_ascii=False, sort_keys=True),
        common_labels=json.dumps(_strings(body, "commonLabels"), ensure_ascii=False, sort_keys=True),
        alert_names=json.dumps([_strings(a, "labels").get("alertname", "") for a in alerts], ensure_ascii=False),
        fingerprints=json.dumps(fingerprints),
        alert_labels=json.dumps([_strings(a, "labels") for a in alerts], ensure_ascii=False, sort_keys=True),
        dedup_key=hashlib.sha256(key.encode()).hexdigest(),
        recipients=recipients,
        text=lambda number: text.render(number, max_parts),   # a RESOLVED's: its FIRING's number
        expires_at=expires_at,
        dedup_seconds=settings.dedup_seconds,
        escalating=escalating,
    )
