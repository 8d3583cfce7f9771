"""Hands each received message to ``[incoming] webhook``: a POST of its JSON with ``Idempotency-Key: <id>``
and, with a secret, ``X-Sms-Relay-Signature: sha256=<hex HMAC-SHA256 of the body>``, retried with a
growing back-off until the webhook answers 2xx. A later message from a sender waits for the earlier one;
other senders' go meanwhile. What is still to hand over is in the store, so a restart resumes it; a POST
the webhook took whose 2xx was lost is made again (the key lets the webhook drop the repeat).

An asyncio task on the service's event loop; the store is reached through the executor, its one seam
for blocking calls."""

from __future__ import annotations

import asyncio
import functools
import hashlib
import hmac
import json
import time
from typing import Any, Callable, Dict, List, Optional, Set, Tuple

import aiohttp

from . import backoff, faults
from .incoming_config import IncomingSettings
from .models import Incoming
from .representation import when

SIGNATURE_HEADER = "X-Sms-Relay-Signature"
# POSTs in flight at once, one per sender at most.
CONCURRENT = 16
# The longest the deliverer sleeps before it asks the store again (a wake normally comes first).
RECHECK_EVERY = 1.0
# What of a webhook's answer is read (and logged when it is no 2xx).
ANSWER_BYTES = 200


def body_of(incoming: Incoming) -> bytes:
    return json.dumps({
        "id": incoming.id,
        "from": incoming.sender,
        "text": incoming.text,
        "received_at": when(incoming.received_at),
        "modem": incoming.modem,
        "in_reply_to": incoming.in_reply_to,
    }, ensure_ascii=False).encode()


def signature(secret: bytes, body: bytes) -> str:
    return "sha256=" + hmac.new(secret, body, hashlib.sha256).hexdigest()


class Webhook:
    def __init__(self, store: Any, settings: IncomingSettings, log: Any) -> None:
        assert settings.webhook is not None
        self._store = store
        self._settings = settings
        self._log = log
        self._loop = None  # type: Optional[asyncio.AbstractEventLoop]
        self._changed = None  # type: Optional[asyncio.Event]
        self._task = None  # type: Optional[asyncio.Task[None]]
        self._senders = set()  # type: Set[str]  # those with a POST in flight
        # POSTs that ended, to be stored by the next round: (message, id, error or None, next attempt).
        self._outcomes = []  # type: List[Tuple[Incoming, str, Optional[str], Optional[float]]]
        self._posts = set()  # type: Set[asyncio.Task[None]]

    def start(self) -> None:
        self._loop = asyncio.get_running_loop()
        self._changed = asyncio.Event()
        self._task = self._loop.create_task(self._run())

    def wake(self) -> None:
        """A message was kept (called from a worker thread): the deliverer looks now."""
        loop, changed = self._loop, self._changed
        if loop is not None and changed is not None and not loop.is_closed():
            try:
                loop.call_soon_threadsafe(changed.set)
            except RuntimeError:  # the loop closed meanwhile: the store keeps the message for the next start
                pass

    async def close(self) -> None:
        """Stops; the POSTs in flight are cut short (their messages stay pending, made again next time)."""
        if self._task is not None:
            self._task.cancel()
            await asyncio.gather(self._task, return_exceptions=True)

    async def _store_call(self, call: Callable[..., Any], *args: Any) -> Any:
        assert self._loop is not None
        return await self._loop.run_in_executor(None, functools.partial(call, *args))

    async def _run(self) -> None:
        assert self._changed is not None
        timeout = aiohttp.ClientTimeout(total=self._settings.timeout)
        async with aiohttp.ClientSession(timeout=timeout) as session:
            try:
                while True:
                    self._changed.clear()
                    wait = await self._start_due(session)
                    try:
                        await asyncio.wait_for(self._changed.wait(), wait)
                    except asyncio.TimeoutError:
                        pass
            finally:
                for post in list(self._posts):
                    post.cancel()
                await asyncio.gather(*self._posts, return_exceptions=True)

    async def _start_due(self, session: aiohttp.ClientSession) -> float:
        """Writes the outcomes of the POSTs that ended, then starts a POST for each due message whose sender
        has none in flight (all in one call to the store, one transaction); how long to sleep then."""
        outcomes, self._outcomes = self._outcomes, []
        try:
            due, next_at = await self._store_call(self._store.incoming_round, [o[1:] for o in outcomes])
        except Exception as error:  # noqa: BLE001 - the database's trouble shows in healthz; try again
            self._outcomes[:0] = outcomes
            self._log.event("warning", "webhook-store-failed", error="%s: %s" % (type(error).__name__, error))
            return RECHECK_EVERY
        for incoming, _, error, next_at_then in outcomes:
            # Only now, its outcome stored and the store asked again, may the sender's next message go.
            self._senders.discard(incoming.sender)
            if error is None:
                self._log.event("info", "webhook-delivered", id=incoming.id, attempts=incoming.attempts + 1)
            else:
                self._log.event("warning", "webhook-retry", id=incoming.id, attempts=incoming.attempts + 1,
                                seconds="%.1f" % max(0.0, next_at_then - time.time()), error=error)
        for incoming in due:
            if incoming.sender in self._senders or len(self._posts) >= CONCURRENT:
                continue
            self._senders.add(incoming.sender)
            post = asyncio.get_running_loop().create_task(self._deliver(session, incoming))
            self._posts.add(post)
            post.add_done_callback(self._posts.discard)
        if outcomes:
            return 0.0  # their senders' next messages were held back from this round's answer
        if next_at is None:
            return RECHECK_EVERY * 5
        # A message due now whose sender has a POST in flight waits for that POST's end (it wakes us).
        return min(RECHECK_EVERY * 5, max(next_at - time.time(), 0.0)) or RECHECK_EVERY

    async def _deliver(self, session: aiohttp.ClientSession, incoming: Incoming) -> None:
        """One POST; its outcome waits for the next round to be stored (the sender stays held till then)."""
        try:
            error = await self._post(session, incoming)
        except Exception as failure:  # noqa: BLE001 - whatever it was, the message is tried again
            error = "the POST failed: %s: %s" % (type(failure).__name__, failure)
        wait = backoff.delay(incoming.attempts + 1, self._settings.retry_first, self._settings.retry_max)
        self._outcomes.append((incoming, incoming.id, error, None if error is None else time.time() + wait))
        assert self._changed is not None
        self._changed.set()

    async def _post(self, session: aiohttp.ClientSession, incoming: Incoming) -> Optional[str]:
        """None when the webhook took the message (2xx), else why not, as one line."""
        body = body_of(incoming)
        headers = {"Content-Type": "application/json", "Idempotency-Key": incoming.id}  # type: Dict[str, str]
        if self._settings.secret is not None:
            headers[SIGNATURE_HEADER] = signature(self._settings.secret, body)
        faults.reach("before-webhook")
        assert self._settings.webhook is not None
        try:
            async with session.post(self._settings.webhook, data=body, headers=headers,
                                    allow_redirects=False) as answer:
                said = (await answer.content.read(ANSWER_BYTES)).decode("utf-8", "replace")
                if 200 <= answer.status < 300:
                    return None
                return "the webhook answered %d %s" % (answer.status, " ".join(said.split())[:ANSWER_BYTES])
        except asyncio.TimeoutError:
            return "the webhook did not answer within %g s" % self._settings.timeout
        except (aiohttp.ClientError, OSError) as error:
            return "the webhook could not be reached: %s: %s" % (type(error).__name__, error)
