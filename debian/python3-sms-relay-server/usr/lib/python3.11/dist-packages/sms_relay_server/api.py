"""The HTTP API: /v1/messages, /v1/modems, /healthz and the OpenAPI description at /v1/openapi.json.

Every error answer is one sentence: ``{"error": "..."}``. Input is checked as
the driver checks it (gsmmodem.validation) before anything is stored, so a bad
request stores nothing. A POST is answered only once its message is durable
(intake.py's group commit).
"""

from __future__ import annotations

import asyncio
import functools
import importlib.resources
import json
import math
import re
import time
from typing import Any, Awaitable, Callable, Optional

from aiohttp import web
from gsmmodem.validation import check_number, check_text

from . import metrics, status_page
from .auth import Tokens, bearer
from .bodies import BodyError, read_body
from .config import Config
from .intake import Intake, Stopping
from .models import MESSAGE_STATES, NewMessage
from .health import healthz
from .representation import message_json, modem_json
from .store import Conflict, StoreFull, StoreUnavailable, StoreUnflushed

FIELDS = ("to", "text", "report", "expires_in")
IDEMPOTENCY_KEY = re.compile(r"[\x21-\x7e]{1,200}")
LIST_LIMIT = 100
LIST_LIMIT_MAX = 1000
# Seconds a client is asked to wait before it tries again while the database cannot be written.
RETRY_AFTER = "5"
# A commit the disk did not confirm: made, and perhaps kept, so "nothing was stored" would not be true.
UNFLUSHED = "The disk did not confirm the write, so %s may or may not be stored; %s."

Handler = Callable[[web.Request], Awaitable[web.StreamResponse]]


class ApiError(Exception):
    def __init__(self, status: int, sentence: str, headers: Optional[dict[str, str]] = None) -> None:
        super().__init__(sentence)
        self.status = status
        self.headers = headers


def _answer(data: Any, status: int = 200, headers: Optional[dict[str, str]] = None) -> web.Response:
    return web.Response(
        body=json.dumps(data, ensure_ascii=False).encode(), status=status, headers=headers,
        content_type="application/json",
    )


def error(status: int, sentence: str, headers: Optional[dict[str, str]] = None) -> web.Response:
    return _answer({"error": sentence}, status, headers)


# aiohttp's own refusals, said as this API says things.
_AIOHTTP_SENTENCES = {
    404: "There is no such resource; the API is described at /v1/openapi.json.",
    405: "This method is not allowed here; the API is described at /v1/openapi.json.",
}


@web.middleware
async def errors(request: web.Request, handler: Handler) -> web.StreamResponse:
    try:
        return await handler(request)
    except ApiError as failure:
        return error(failure.status, str(failure), failure.headers)
    except StoreFull:
        return error(507, "The disk of the service's database is full; nothing was changed.")
    except StoreUnflushed:
        return error(503, UNFLUSHED % ("the change", "look before trying again"), {"Retry-After": RETRY_AFTER})
    except StoreUnavailable as failure:
        return error(503, "The database cannot be used now (%s); nothing was changed, try again shortly." % failure,
                     {"Retry-After": RETRY_AFTER})
    except web.HTTPRequestEntityTooLarge:
        limit = request.app["config"].max_request_bytes
        return error(413, "The request body is larger than the limit of %d bytes." % limit)
    except web.HTTPException as failure:
        if failure.status < 400:
            raise
        sentence = _AIOHTTP_SENTENCES.get(failure.status, failure.reason + ".")
        headers = {"Allow": failure.headers["Allow"]} if "Allow" in failure.headers else None
        return error(failure.status, sentence, headers)
    except asyncio.CancelledError:
        raise
    except Exception as failure:
        request.app["log"].error("request-failed", method=request.method, path=request.path, error=repr(failure))
        return error(500, "The service failed on this request; its log says why.")


def _scope_needed(request: web.Request) -> Optional[str]:
    path = request.path
    if path == "/healthz" or path == "/v1/openapi.json" or path in status_page.PUBLIC_PATHS:
        return None
    if request.method == "POST" and path in ("/v1/messages", "/v1/alertmanager"):
        return "submit"
    if request.method in ("GET", "HEAD"):
        return "read"
    return "admin"


@web.middleware
async def authorize(request: web.Request, handler: Handler) -> web.StreamResponse:
    tokens: Tokens = request.app["tokens"]
    scope = _scope_needed(request)
    if tokens and scope is not None:
        token = bearer(request.headers.get("Authorization"))
        if token is None:
            raise ApiError(401, "This request needs a token: Authorization: Bearer <token>.",
                           {"WWW-Authenticate": 'Bearer realm="sms-relay-server"'})
        held = tokens.scopes(token)
        if not held:
            raise ApiError(401, "The token is not known.", {"WWW-Authenticate": 'Bearer error="invalid_token"'})
        if scope not in held and "admin" not in held:
            raise ApiError(403, "The token may not %s; it needs the %s scope." % (_DOING[scope], scope))
    return await handler(request)


_DOING = {"submit": "submit messages", "read": "read messages and modems", "admin": "cancel or resend messages"}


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
        body = json.loads(raw, object_pairs_hook=_once_each)
    except _Twice as twice:
        raise ApiError(422, "The field %r is given twice; give each field once." % str(twice.args[0])[:40]) from None
    except (ValueError, UnicodeDecodeError, RecursionError):  # RecursionError: nesting past the parser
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


async def _read(request: web.Request, call: Callable[..., Any], *args: Any) -> Any:
    return await asyncio.get_running_loop().run_in_executor(None, functools.partial(call, *args))


async def get_message(request: web.Request) -> web.Response:
    message_id = request.match_info["id"]
    message = await _read(request, request.app["store"].get, message_id)
    if message is None:
        raise ApiError(404, "There is no message %s." % message_id)
    return _answer(message_json(message))


def page_limit(query: Any) -> int:
    """A list's ``limit`` query parameter (1 to LIST_LIMIT_MAX, default LIST_LIMIT); ApiError(400) otherwise."""
    limit_text = query.get("limit", str(LIST_LIMIT))
    if not (limit_text.isascii() and limit_text.isdigit()) or not 1 <= int(limit_text) <= LIST_LIMIT_MAX:
        raise ApiError(400, "The limit must be a whole number from 1 to %d." % LIST_LIMIT_MAX)
    return int(limit_text)


async def list_messages(request: web.Request) -> web.Response:
    query = request.query
    unknown = [name for name in query if name not in ("state", "limit", "after")]
    if unknown:
        raise ApiError(400, "Unknown query parameter %r; the parameters are state, limit and after." % unknown[0])
    state = query.get("state")
    if state is not None and state not in MESSAGE_STATES:
        raise ApiError(400, "Unknown state %r; the states are %s." % (state, ", ".join(MESSAGE_STATES)))
    limit = page_limit(query)
    after = query.get("after")
    try:
        messages = await _read(request, request.app["store"].list, state, limit, after)
    except KeyError:
        raise ApiError(400, "There is no message %s to list after." % after) from None
    following = messages[-1].id if len(messages) == limit else None
    return _answer({"messages": [message_json(m) for m in messages], "next": following})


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


async def list_modems(request: web.Request) -> web.Response:
    modems = await _read(request, request.app["store"].modems)
    return _answer({"modems": [modem_json(m) for m in modems]})


@functools.lru_cache(maxsize=1)
def openapi_text() -> bytes:
    return importlib.resources.files(__package__).joinpath("openapi.json").read_bytes()


async def openapi(request: web.Request) -> web.Response:
    return web.Response(body=openapi_text(), content_type="application/json")


def application(config: Config, settings: Any, store: Any, intake: Intake, tokens: Tokens, log: Any,
                wake: Callable[[], None], healthy: Callable[[], bool],
                cannot_send: Optional[Callable[[], Optional[str]]] = None) -> web.Application:
    app = web.Application(client_max_size=config.max_request_bytes, middlewares=[errors, authorize])
    app.update(config=config, settings=settings, store=store, intake=intake, tokens=tokens, log=log, wake=wake,
               healthy=healthy, cannot_send=cannot_send or (lambda: None if healthy() else "The modem workers are not running."))
    app.router.add_post("/v1/messages", post_message)
    app.router.add_get("/v1/messages", list_messages)
    app.router.add_get("/v1/messages/{id}", get_message)
    app.router.add_delete("/v1/messages/{id}", cancel_message)
    app.router.add_post("/v1/messages/{id}/resend", resend_message)
    app.router.add_get("/v1/modems", list_modems)
    app.router.add_get("/healthz", healthz)
    app.router.add_get("/v1/openapi.json", openapi)
    from . import alertmanager_api   # it builds on this module's errors and answers

    alertmanager_api.routes(app)
    metrics.routes(app)
    status_page.routes(app)
    from .inbox_api import routes as inbox_routes

    inbox_routes(app)
    return app
