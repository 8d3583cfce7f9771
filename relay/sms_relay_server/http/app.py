"""The HTTP application: every route in one table (method, path, handler, the token scope it needs), and
the two middlewares that stand in front of all of them: errors said as one JSON sentence, and the scope
check, read from that table. The OpenAPI description served at /v1/openapi.json is kept by hand beside it
(openapi.json); tests/relay/http/test_routes.py holds the two against each other route by route.

A route is added here, in ROUTES, and nowhere else.
"""

from __future__ import annotations

import asyncio
import dataclasses
import functools
import importlib.resources
from typing import Any, Awaitable, Callable, Optional

from aiohttp import web

from ..config import Config
from ..sending.intake import Intake
from ..store import StoreFull, StoreUnavailable, StoreUnflushed
from . import health, inbox, messages, metrics, modems, notifications, status_page
from .answers import RETRY_AFTER, UNFLUSHED, ApiError, error
from .auth import Tokens, bearer

Handler = Callable[[web.Request], Awaitable[web.StreamResponse]]


@functools.lru_cache(maxsize=1)
def openapi_text() -> bytes:
    return importlib.resources.files(__package__).joinpath("openapi.json").read_bytes()


async def openapi(request: web.Request) -> web.Response:
    return web.Response(body=openapi_text(), content_type="application/json")


@dataclasses.dataclass(frozen=True)
class Route:
    method: str                 # a GET answers HEAD too (aiohttp's add_get)
    path: str                   # as aiohttp matches it, "{id}" for a part of the path
    handler: Handler
    scope: Optional[str]        # the token's scope when tokens are configured; None: no token needed


ROUTES = (
    Route("POST", "/v1/messages", messages.post_message, "submit"),
    Route("GET", "/v1/messages", messages.list_messages, "read"),
    Route("GET", "/v1/messages/{id}", messages.get_message, "read"),
    Route("DELETE", "/v1/messages/{id}", messages.cancel_message, "admin"),
    Route("POST", "/v1/messages/{id}/resend", messages.resend_message, "admin"),
    Route("GET", "/v1/modems", modems.list_modems, "read"),
    Route("GET", "/v1/inbox", inbox.list_inbox, "read"),
    Route("GET", "/v1/inbox/{id}", inbox.get_inbox_message, "read"),
    Route("POST", "/v1/alertmanager", notifications.post_notification, "submit"),
    Route("GET", "/v1/status", status_page.status, "read"),
    Route("GET", "/metrics", metrics.metrics, "read"),
    Route("GET", "/healthz", health.healthz, None),
    Route("GET", "/v1/openapi.json", openapi, None),
    *(Route("GET", path, status_page.page_file, None) for path in status_page.FILES),
    Route("GET", "/favicon.ico", status_page.favicon, None),
)

_SCOPES = {(route.method, route.path): route.scope for route in ROUTES}
# A path that needs no token needs none for any method: a wrong method there is told 405, not 401.
_PUBLIC_PATHS = frozenset(route.path for route in ROUTES if route.scope is None)
_DOING = {"submit": "submit messages", "read": "read messages and modems", "admin": "cancel or resend messages"}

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


def scope_needed(request: web.Request) -> Optional[str]:
    """The scope of the route the request matched; for one that matched none (404, 405): none on a public
    path, else read for GET and HEAD and admin for the rest, so that a wrong guess tells nothing for free."""
    route = request.match_info.route
    resource = getattr(route, "resource", None)
    if resource is not None:
        method = "GET" if route.method == "HEAD" else route.method
        return _SCOPES[(method, resource.canonical)]
    if request.path in _PUBLIC_PATHS:
        return None
    return "read" if request.method in ("GET", "HEAD") else "admin"


@web.middleware
async def authorize(request: web.Request, handler: Handler) -> web.StreamResponse:
    tokens: Tokens = request.app["tokens"]
    scope = scope_needed(request)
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


def application(config: Config, settings: Any, store: Any, intake: Intake, tokens: Tokens, log: Any,
                wake: Callable[[], None], healthy: Callable[[], bool],
                cannot_send: Optional[Callable[[], Optional[str]]] = None) -> web.Application:
    app = web.Application(client_max_size=config.max_request_bytes, middlewares=[errors, authorize])
    app.update(config=config, settings=settings, store=store, intake=intake, tokens=tokens, log=log, wake=wake,
               healthy=healthy, cannot_send=cannot_send or (lambda: None if healthy() else "The modem workers are not running."))
    app["metrics"] = metrics.registry(store, config.heartbeat is not None)
    for route in ROUTES:
        if route.method == "GET":
            app.router.add_get(route.path, route.handler)
        else:
            app.router.add_route(route.method, route.path, route.handler)
    return app
