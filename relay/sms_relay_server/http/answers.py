"""What every resource of the API answers with: JSON, errors as one sentence (``{"error": "..."}``), a
store's read off the event loop, and a list's ``limit``. The resources (messages, inbox, notifications,
...) and the application's error middleware share these."""

from __future__ import annotations

import asyncio
import functools
import json
from typing import Any, Callable, Optional

from aiohttp import web

LIST_LIMIT = 100
LIST_LIMIT_MAX = 1000
# Seconds a client is asked to wait before it tries again while the database cannot be written.
RETRY_AFTER = "5"
# A commit the disk did not confirm: made, and perhaps kept, so "nothing was stored" would not be true.
UNFLUSHED = "The disk did not confirm the write, so %s may or may not be stored; %s."


class ApiError(Exception):
    def __init__(self, status: int, sentence: str, headers: Optional[dict[str, str]] = None) -> None:
        super().__init__(sentence)
        self.status = status
        self.headers = headers


def answer(data: Any, status: int = 200, headers: Optional[dict[str, str]] = None) -> web.Response:
    return web.Response(
        body=json.dumps(data, ensure_ascii=False).encode(), status=status, headers=headers,
        content_type="application/json",
    )


def error(status: int, sentence: str, headers: Optional[dict[str, str]] = None) -> web.Response:
    return answer({"error": sentence}, status, headers)


async def read(request: web.Request, call: Callable[..., Any], *args: Any) -> Any:
    return await asyncio.get_running_loop().run_in_executor(None, functools.partial(call, *args))


def page_limit(query: Any) -> int:
    """A list's ``limit`` query parameter (1 to LIST_LIMIT_MAX, default LIST_LIMIT); ApiError(400) otherwise."""
    limit_text = query.get("limit", str(LIST_LIMIT))
    if not (limit_text.isascii() and limit_text.isdigit()) or not 1 <= int(limit_text) <= LIST_LIMIT_MAX:
        raise ApiError(400, "The limit must be a whole number from 1 to %d." % LIST_LIMIT_MAX)
    return int(limit_text)
