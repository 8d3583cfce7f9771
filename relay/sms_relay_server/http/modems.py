"""GET /v1/modems: the modems the relay knows and what stands in their way (scope read)."""

from __future__ import annotations

from aiohttp import web

from ..representation import modem_json
from .answers import answer, read


async def list_modems(request: web.Request) -> web.Response:
    modems = await read(request, request.app["store"].modems)
    return answer({"modems": [modem_json(m) for m in modems]})
