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

from . import alertmanager
from .api import ApiError, _answer as answer
from .bodies import BodyError, read_body
from .intake import Stopping
from .models import Notification

PATH = "/v1/alertmanager"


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
    try:
        body = alertmanager.check(alertmanager.parse(raw))
        new = alertmanager.notification(body, app["config"].alertmanager, time.time() + app["settings"].default_expiry)
    except alertmanager.PayloadError as refusal:
        raise ApiError(refusal.status, str(refusal)) from None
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


def routes(app: web.Application) -> None:
    app.router.add_post(PATH, post_notification)
