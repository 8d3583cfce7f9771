"""POST /v1/alertmanager: Alertmanager's webhook receiver and Grafana's webhook contact point.

A notification becomes one short text for each number of its receiver ([alertmanager.receivers]),
stored with the notification in one transaction through the intake's group commit, and answered
only once that is on disk: 201 with the notification when it is new, 200 with the first one when the
same notification came within dedup_seconds (Alertmanager counts any other answer as a failure and
sends again; a pair of them sends each notification twice on purpose).
"""

from __future__ import annotations

import time
from typing import Any

from aiohttp import web

from ..alerting import payloads as alertmanager
from ..alerting import budget as budgets, watchdog as watchdogs
from .answers import ApiError, answer, read
from .bodies import BodyError, read_body
from ..sending.intake import Stopping
from ..models import Notification


def notification_json(notification: Notification, created: bool) -> dict[str, Any]:
    return {
        "id": str(notification.id),
        "receiver": notification.receiver,
        "group_key": notification.group_key,
        "status": notification.status,
        "received_at": notification.received_at,
        "deduplicated": not created,
        "messages": [{"id": message_id, "to": number} for message_id, number in notification.messages],
    }


async def post_notification(request: web.Request) -> web.Response:
    app = request.app
    try:
        raw = await read_body(request, app["config"].max_request_bytes)
    except BodyError as refusal:
        raise ApiError(refusal.status, str(refusal)) from None
    config = app["config"]
    try:
        body = alertmanager.check(alertmanager.parse(raw))
        watchdog = config.watchdog
        if watchdog is not None and watchdogs.is_watchdog(body, watchdog.alertname):
            return await watchdog_seen(request, watchdog, body)
        new = alertmanager.notification(body, config.alertmanager, time.time() + app["settings"].default_expiry)
    except alertmanager.PayloadError as refusal:
        raise ApiError(refusal.status, str(refusal)) from None
    if config.budget is not None or config.alertmanager.quiet_hours:
        new = budgets.marked(new, body, config.budget, config.alertmanager.quiet_hours)
    try:
        notification, created = await app["intake"].notify(new)
    except Stopping:
        raise ApiError(503, "The service is stopping; nothing was stored.") from None
    log = app["log"]
    if created:
        log.info("notification", id=notification.id, receiver=notification.receiver, status=notification.status,
                 messages=len(notification.messages))
    else:
        log.info("notification-repeat", id=notification.id, receiver=notification.receiver,
                 status=notification.status)
    return answer(notification_json(notification, created), 201 if created else 200)


async def watchdog_seen(request: web.Request, watchdog: Any, body: dict[str, Any]) -> web.Response:
    """The watchdog's alert: never texted; firing, it marks the alerting stack alive (and ends a DOWN).
    Its RESOLVED (Alertmanager's, once Prometheus stopped sending it) says the opposite: kept as nothing."""
    app = request.app
    if body["status"] != "firing":
        app["log"].info("watchdog-resolved")
        return answer({"watchdog": watchdog.alertname, "seen_at": None, "messages": []}, 200)
    numbers = app["config"].alertmanager.receivers[watchdog.receiver]
    restored = await read(request, watchdogs.seen, app["store"], watchdog, numbers, app["settings"].default_expiry)
    if restored:
        app["log"].info("alerting-restored", messages=",".join(restored))
        app["wake"]()
    return answer({"watchdog": watchdog.alertname, "seen_at": time.time(), "messages": restored}, 200)
