"""GET /healthz: 200 only while a message accepted now could go out and a reply could come in; else 503 with
the one sentence that says why: the disk of the state directory is full, the database cannot be written, no
modem can send, no modem can receive (its memory full of entries the relay may not delete).

Each look is cheap: the file system's free space (statvfs), the database's write lock taken and let go
without writing (so a database held by another process shows within a second), and what the modem workers
know already. It is not systemd's watchdog: a service without a modem is not hung (service/systemd.py)."""

from __future__ import annotations

import asyncio
import functools
import os
from typing import Optional

from aiohttp import web

# Below this much free space the disk counts as full: SQLite needs room for its log and checkpoints.
DISK_FULL_BELOW = 1024 * 1024
# How long the look at the database may wait for its write lock (behind the service's own writers too).
WRITABLE_WITHIN = 1.0


def disk_full(folder: str) -> Optional[str]:
    """A sentence when the file system holding ``folder`` has less than DISK_FULL_BELOW bytes free."""
    try:
        stats = os.statvfs(folder)
    except OSError as error:
        return "The state directory %s cannot be examined: %s." % (folder, error.strerror or error)
    free = stats.f_bavail * stats.f_frsize
    if free < DISK_FULL_BELOW:
        return "The disk of the state directory is full (%d bytes free); nothing more can be stored." % free
    return None


def _answer(data: dict, status: int = 200) -> web.Response:
    return web.json_response(data, status=status)


async def healthz(request: web.Request) -> web.Response:
    """200 {"status": "ok"}, or 503 {"error": "<why nothing accepted now could go out>"}; either with
    ``"detail"``, the sentences to be seen besides, when there are any."""
    app = request.app
    loop = asyncio.get_running_loop()
    full = await loop.run_in_executor(None, disk_full, app["config"].state_dir)
    if full is not None:
        return _answer({"error": full}, 503)
    try:
        await loop.run_in_executor(None, functools.partial(app["store"].check_writable, WRITABLE_WITHIN))
    except Exception as failure:  # noqa: BLE001 - whatever the database's trouble, it cannot take a message
        # Said once an outage (a monitor asks every few seconds; the answer says it each time).
        if app.get("health_database_trouble") is None:
            app["log"].error("health-database", error=repr(failure))
        app["health_database_trouble"] = repr(failure)
        return _answer({"error": "The database cannot be written: %s." % str(failure).rstrip(".")}, 503)
    if app.get("health_database_trouble") is not None:
        app["health_database_trouble"] = None
        app["log"].info("health-database-recovered")
    reason = app["cannot_send"]()
    # What should be seen besides (a modem's memory full of another's): with a 503 too, since a memory that
    # stops every reply is itself the 503's reason when no modem can receive.
    notes = app["notes"]() if "notes" in app else []
    if reason is not None:
        return _answer({"error": reason, "detail": notes} if notes else {"error": reason}, 503)
    return _answer({"status": "ok", "detail": notes} if notes else {"status": "ok"})
