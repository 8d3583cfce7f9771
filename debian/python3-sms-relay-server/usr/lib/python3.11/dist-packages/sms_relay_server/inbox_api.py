"""GET /v1/inbox and GET /v1/inbox/{id}: the messages the modems received, as kept (scope read), paged
as /v1/messages is: oldest first, ``limit`` at a time, ``after`` the last id of the page before."""

from __future__ import annotations

from aiohttp import web

from .api import ApiError, _answer, _read, page_limit
from .representation import incoming_json


async def list_inbox(request: web.Request) -> web.Response:
    query = request.query
    unknown = [name for name in query if name not in ("limit", "after")]
    if unknown:
        raise ApiError(400, "Unknown query parameter %r; the parameters are limit and after." % unknown[0])
    limit = page_limit(query)
    after = query.get("after")
    try:
        found = await _read(request, request.app["store"].list_incoming, limit, after)
    except KeyError:
        raise ApiError(400, "There is no received message %s to list after." % after) from None
    following = found[-1].id if len(found) == limit else None
    return _answer({"messages": [incoming_json(incoming) for incoming in found], "next": following})


async def get_inbox_message(request: web.Request) -> web.Response:
    incoming_id = request.match_info["id"]
    incoming = await _read(request, request.app["store"].incoming, incoming_id)
    if incoming is None:
        raise ApiError(404, "There is no received message %s." % incoming_id)
    return _answer(incoming_json(incoming))


def routes(app: web.Application) -> None:
    app.router.add_get("/v1/inbox", list_inbox)
    app.router.add_get("/v1/inbox/{id}", get_inbox_message)
