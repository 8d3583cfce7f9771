"""/v1/messages: a message handed over, listed, read, cancelled and sent again.

Every error answer is one sentence: ``{"error": "..."}``. Input is checked as
the driver checks it (gsmmodem.validation) before anything is stored, so a bad
request stores nothing. A POST is answered only once its message is durable
(sending/intake.py's group commit).
"""

from __future__ import annotations

import json
import math
import re
import time
from typing import Any, Optional

from aiohttp import web
from gsmmodem.validation import check_number, check_text

from .answers import RETRY_AFTER, UNFLUSHED, ApiError, answer as _answer, page_limit, read as _read
from .bodies import BodyError, NotJson, parse_json, read_body
from ..config import Config
from ..sending.intake import Intake, Stopping
from ..models import MESSAGE_STATES, NewMessage
from ..representation import message_json
from ..store import Conflict, StoreFull, StoreUnavailable, StoreUnflushed

FIELDS = ("to", "text", "report", "expires_in")
IDEMPOTENCY_KEY = re.compile(r"[\x21-\x7e]{1,200}")

class _Twice(Exception):
    pass


def _once_each(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    """An object's members, refusing a name given twice: json.loads would keep the last one silently."""
    found: dict[str, Any] = {}
    for name, value in pairs:
        if name in found:
            raise _Twice(name)
        found[name] = value
    return found


async def _body(request: web.Request) -> dict[str, Any]:
    try:
        raw = await read_body(request, request.app["config"].max_request_bytes)
    except BodyError as failure:
        raise ApiError(failure.status, str(failure)) from None
    try:
        body = parse_json(raw, object_pairs_hook=_once_each)
    except _Twice as twice:
        raise ApiError(422, "The field %r is given twice; give each field once." % str(twice.args[0])[:40]) from None
    except BodyError as failure:   # JSON, but a number too long or a nesting too deep to read
        raise ApiError(failure.status, str(failure)) from None
    except NotJson:
        raise ApiError(400, "The request body is not JSON; send an object such as "
                            '{"to": "+4915112345678", "text": "disk full"}.') from None
    if not isinstance(body, dict):
        raise ApiError(400, "The request body must be a JSON object, not %s." % type(body).__name__)
    return body


def _sentence(error: Exception) -> str:
    text = str(error)
    return text[:1].upper() + text[1:] + ("" if text.endswith(".") else ".")


def checked_message(body: dict[str, Any], key: Optional[str], config: Config, settings: Any,
                    now: float) -> NewMessage:
    """The request's message, checked as the driver would check it; ApiError(422) otherwise."""
    unknown = [name for name in body if name not in FIELDS]
    if unknown:
        raise ApiError(422, "Unknown field %r; the fields are to, text, report and expires_in." % unknown[0])
    for name in ("to", "text"):
        if name not in body:
            raise ApiError(422, "The field %r is missing." % name)
    try:
        to = check_number(body["to"])
        text = check_text(body["text"])
    except (TypeError, ValueError) as failure:
        raise ApiError(422, _sentence(failure)) from None
    if not text.strip():
        raise ApiError(422, "The text is empty or only white space, so there is nothing to send.")
    if len(text) > config.max_text_length:
        raise ApiError(422, "The text has %d characters; at most %d are accepted."
                       % (len(text), config.max_text_length))
    report = body.get("report", False)
    if not isinstance(report, bool):
        raise ApiError(422, "The field 'report' must be true or false.")
    expires_in = body.get("expires_in", settings.default_expiry)
    if (isinstance(expires_in, bool) or not isinstance(expires_in, (int, float))
            or not 0 < expires_in <= settings.max_expiry or math.isnan(expires_in)):
        raise ApiError(422, "The field 'expires_in' must be a number of seconds above 0 and at most %g."
                       % settings.max_expiry)
    return NewMessage(to=to, text=text, report=report, expires_at=now + expires_in, idempotency_key=key)


async def post_message(request: web.Request) -> web.Response:
    app = request.app
    key = request.headers.get("Idempotency-Key")
    if key is not None and not IDEMPOTENCY_KEY.fullmatch(key):
        raise ApiError(400, "The Idempotency-Key must be 1 to 200 visible ASCII characters.")
    body = await _body(request)
    new = checked_message(body, key, app["config"], app["settings"], time.time())
    intake: Intake = app["intake"]
    try:
        message, created = await intake.accept(new)
    except Stopping:
        raise ApiError(503, "The service is stopping; nothing was stored.") from None
    except StoreFull:
        raise ApiError(507, "The disk of the service's database is full; nothing was stored.") from None
    except StoreUnflushed:
        raise ApiError(503, UNFLUSHED % ("the message", "the same Idempotency-Key finds it if it is"),
                       {"Retry-After": RETRY_AFTER}) from None
    except StoreUnavailable as failure:
        raise ApiError(503, "The database cannot be written now (%s); nothing was stored, try again shortly." % failure,
                       {"Retry-After": RETRY_AFTER}) from None
    if not created and (message.to, message.text, message.report) != (new.to, new.text, new.report):
        raise ApiError(409, "The Idempotency-Key was first used for message %s, with a different body." % message.id)
    if created:
        app["log"].info("accepted", id=message.id, chars=len(message.text), report=message.report)
    return _answer(message_json(message), 201 if created else 200, {"Location": "/v1/messages/" + message.id})


async def get_message(request: web.Request) -> web.Response:
    message_id = request.match_info["id"]
    message = await _read(request, request.app["store"].get, message_id)
    if message is None:
        raise ApiError(404, "There is no message %s." % message_id)
    return _answer(message_json(message))


async def list_messages(request: web.Request) -> web.Response:
    query = request.query
    unknown = [name for name in query if name not in ("state", "limit", "after", "order")]
    if unknown:
        raise ApiError(400, "Unknown query parameter %r; the parameters are state, limit, after and order."
                       % unknown[0])
    state = query.get("state")
    if state is not None and state not in MESSAGE_STATES:
        raise ApiError(400, "Unknown state %r; the states are %s." % (state, ", ".join(MESSAGE_STATES)))
    order = query.get("order", "oldest")
    if order not in ("oldest", "newest"):
        raise ApiError(400, "Unknown order %r; the orders are oldest and newest." % order)
    limit = page_limit(query)
    after = query.get("after")
    store = request.app["store"]
    # ``after`` is where the previous page ended, in the page's order: newest first, the older ones follow.
    listing = store.list if order == "oldest" else store.list_newest
    try:
        # The total from the counts the triggers keep (no scan): of about the moment the page was read.
        messages, total = await _read(request, lambda: (listing(state, limit, after), store.count(state)))
    except KeyError:
        raise ApiError(400, "There is no message %s to list after." % after) from None
    following = messages[-1].id if len(messages) == limit else None
    return _answer({"messages": [message_json(m) for m in messages], "next": following, "total": total})


async def _change(request: web.Request, what: str) -> web.Response:
    app = request.app
    message_id = request.match_info["id"]
    call = app["store"].cancel if what == "cancelled" else app["store"].resend
    try:
        message = await app["intake"].write(call, message_id)
    except Stopping:
        raise ApiError(503, "The service is stopping; nothing was changed.") from None
    except KeyError:
        raise ApiError(404, "There is no message %s." % message_id) from None
    except Conflict as refusal:
        raise ApiError(409, _sentence(refusal)) from None
    app["log"].info(what, id=message.id)
    if what == "resent":
        app["wake"]()
    return _answer(message_json(message))


async def cancel_message(request: web.Request) -> web.Response:
    return await _change(request, "cancelled")


async def resend_message(request: web.Request) -> web.Response:
    return await _change(request, "resent")
