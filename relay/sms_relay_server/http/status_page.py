"""GET /: the status page, and GET /v1/status: the JSON it reads every two seconds.

The page (page/index.html, status.css, status.js in this package) is served by the relay itself, with no
outside asset, so it works on a box with no internet; it loads without a token and asks for one (scope
read) only when the JSON needs it. /v1/status reads what the metrics read, plus the messages accepted
last: a few small reads however many messages the store holds.
"""

from __future__ import annotations

import asyncio
import functools
import importlib.resources
import json
import time
from typing import Any, Sequence

from aiohttp import web

from .metrics import signal_dbm
from ..models import MESSAGE_STATES, Incoming, Message, ModemInfo
from ..representation import modem_json, when
from ..store import Observations
from ..store.store import HEARTBEAT_SENT_AT

RECENT = 20
# The page's files, by the path they are served at: the only paths that need no token.
FILES = {
    "/": ("index.html", "text/html"),
    "/status.css": ("status.css", "text/css"),
    "/status.js": ("status.js", "text/javascript"),
}
PUBLIC_PATHS = frozenset(FILES)
# The page is the relay's own: nothing from elsewhere may load or run in it.
HEADERS = {
    "Content-Security-Policy": "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                               "img-src 'self'; form-action 'none'; frame-ancestors 'none'; base-uri 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-cache",
}


@functools.lru_cache(maxsize=None)
def _file(name: str) -> bytes:
    return importlib.resources.files(__package__).joinpath("page", name).read_bytes()


async def page_file(request: web.Request) -> web.Response:
    name, kind = FILES[request.path]
    return web.Response(body=_file(name), content_type=kind, charset="utf-8", headers=HEADERS)


async def favicon(request: web.Request) -> web.Response:
    """No icon, said without a token: a browser asks for /favicon.ico by itself, and a 401 there would be
    a refusal in its console (and a proxy's log) for every page view. Cached a day, so it asks rarely."""
    return web.Response(status=204, headers={"Cache-Control": "max-age=86400"})


def _modem(modem: ModemInfo) -> dict[str, Any]:
    return dict(modem_json(modem), signal_dbm=signal_dbm(modem.signal), failures=modem.failures)


def _message(message: Message) -> dict[str, Any]:
    return {
        "id": message.id,
        "to": message.to,
        "state": message.state,
        "text": message.text,
        "created_at": when(message.created_at),
        "parts": len(message.parts),
        "last_error": message.last_error,
    }


def status_json(seen: Observations, recent: list[Message], heartbeat: Any, now: float,
                received: Sequence[Incoming] = ()) -> dict[str, Any]:
    """What the page shows; ``incoming`` holds the messages received last, newest first."""
    oldest = seen.oldest_queued_at
    sent_at = seen.counters.get(HEARTBEAT_SENT_AT)
    return {
        "generated_at": when(now),
        "modems": [_modem(modem) for modem in seen.modems],
        "queue": {
            "queued": seen.states.get("queued", 0),
            "sending": seen.states.get("sending", 0),
            "oldest_id": seen.oldest_queued_id,
            "oldest_at": when(oldest),
            "oldest_seconds": 0.0 if oldest is None else round(max(0.0, now - oldest), 1),
        },
        "states": {state: seen.states.get(state, 0) for state in MESSAGE_STATES},
        "totals": {"sent": seen.counters.get("sent", 0), "incoming": seen.counters.get("incoming", 0)},
        "heartbeat": None if heartbeat is None else {
            "to": heartbeat.to, "every_seconds": heartbeat.every_seconds,
            "last_sent_at": when(sent_at) if sent_at else None,
        },
        "messages": [_message(message) for message in recent],
        "incoming": [{"id": m.id, "from": m.sender, "text": m.text, "received_at": when(m.received_at),
                      "modem": m.modem, "in_reply_to": m.in_reply_to} for m in received],
    }


def notices_json(store: Any, watchdog: Any) -> dict[str, Any]:
    """The held texts per receiver, and the watchdog's state (None without [watchdog])."""
    state = store.watchdog_state() if watchdog is not None else None
    return {
        "held": store.held_per_receiver(),
        "watchdog": None if watchdog is None else {
            "alertname": watchdog.alertname, "timeout_seconds": watchdog.timeout_seconds,
            "last_seen": when(state["last_seen"]) if state and state["last_seen"] else None,
            "down": bool(state and state["down"]),
            "down_since": when(state["down_since"]) if state and state["down"] else None,
        },
    }


def _read_status(store: Any, heartbeat: Any, watchdog: Any = None) -> bytes:
    seen = store.observations()
    recent = store.recent(RECENT)
    received = store.recent_incoming(RECENT)
    data = status_json(seen, recent, heartbeat, time.time(), received)
    data.update(notices_json(store, watchdog))
    data["chains"] = [chain_json(chain) for chain in store.chains_in_progress()]
    return json.dumps(data, ensure_ascii=False).encode()


def chain_json(chain: dict[str, Any]) -> dict[str, Any]:
    """An escalating chain in progress: its notification, the step it paged last and when the next is due."""
    return {"notification": chain["notification_id"], "receiver": chain["receiver"], "alert": chain["alert"],
            "step": int(chain["step"]), "next_at": when(chain["due_at"]), "started_at": when(chain["started_at"])}


async def status(request: web.Request) -> web.Response:
    app = request.app
    body = await asyncio.get_running_loop().run_in_executor(
        None, _read_status, app["store"], app["config"].heartbeat, app["config"].watchdog)
    return web.Response(body=body, content_type="application/json", headers={"Cache-Control": "no-store"})
