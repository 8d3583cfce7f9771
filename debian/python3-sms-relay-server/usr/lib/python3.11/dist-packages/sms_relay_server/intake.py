"""Group commit of accepted messages.

Each accept must be on disk (committed and fsynced, synchronous=FULL) before its
201 goes out, and an fsync costs milliseconds. So the requests that arrive while
one batch is being written wait together and go into the next transaction:
one fsync for many messages, and under load the batches grow by themselves.
One thread of its own writes, so the batches never contend for the database's
write lock, and it starts the next batch the moment one is committed instead of
waiting for the event loop (busy answering the last batch) to hand it over.
The other writes the API makes (cancel, resend) go through the same thread, and
so do Alertmanager's and Grafana's notifications, batched as the accepts are (in
a transaction of their own, so that a failing one does not take accepts with it).

A request waits for the database at most ``bound`` seconds from its arrival: a
batch waits for the write lock only as long as its oldest request has left, and
a request whose time ran out while it queued is refused without being tried
(StoreBusy: nothing of it stored), so a locked database gives quick refusals,
never a hang nor a 201 for something not stored.
"""

from __future__ import annotations

import asyncio
import threading
import time
from typing import Any, Callable, Optional, Union

from .models import Message, NewMessage, NewNotification, Notification
from .store import StoreBusy

MAX_BATCH = 512
# The default of how long a request may wait for the database (seconds; the configuration's store_timeout).
BOUND = 5.0

Job = tuple[Union[NewMessage, NewNotification, Callable[[], Any]], "asyncio.Future[Any]", float]   # the job, its answer, its deadline


class Stopping(Exception):
    """The service is stopping and takes no more messages."""


class Intake:
    def __init__(self, store: Any, on_accepted: Callable[[], None], log: Any, bound: float = BOUND) -> None:
        self._store = store
        self._bound = bound
        self._on_accepted = on_accepted
        self._log = log
        self._waiting: list[Job] = []
        self._ready = threading.Condition()
        self._closing = False
        self._thread = threading.Thread(target=self._run, name="intake", daemon=True)
        self._loop: Optional[asyncio.AbstractEventLoop] = None

    def start(self) -> None:
        self._loop = asyncio.get_running_loop()
        self._thread.start()

    async def accept(self, item: NewMessage) -> tuple[Message, bool]:
        """(the stored message, whether it was created now); returns once it is durable."""
        return await self._submit(item)

    async def notify(self, item: NewNotification) -> tuple[Notification, bool]:
        """(the stored notification, whether it is new rather than a repeat); returns once it is durable."""
        return await self._submit(item)

    async def write(self, call: Callable[..., Any], *args: Any) -> Any:
        """Runs one other write (cancel, resend) on the writing thread, between batches."""
        return await self._submit(lambda: call(*args))

    async def _submit(self, job: Union[NewMessage, NewNotification, Callable[[], Any]]) -> Any:
        assert self._loop is not None
        future = self._loop.create_future()
        with self._ready:
            if self._closing:
                raise Stopping("the service is stopping")
            self._waiting.append((job, future, time.monotonic() + self._bound))
            self._ready.notify()
        return await future

    def _run(self) -> None:
        while True:
            with self._ready:
                while not self._waiting and not self._closing:
                    self._ready.wait()
                if not self._waiting:
                    return
                batch, self._waiting = self._waiting[:MAX_BATCH], self._waiting[MAX_BATCH:]
            batch = self._in_time(batch)
            accepts = [entry for entry in batch if isinstance(entry[0], NewMessage)]
            if accepts:
                self._write_batch(accepts)
            notifications = [entry for entry in batch if isinstance(entry[0], NewNotification)]
            if notifications:
                self._write_batch(notifications, self._store.take_notifications)
            for job, future, deadline in batch:
                if not isinstance(job, (NewMessage, NewNotification)):
                    try:
                        with self._store.time_limit(max(0.001, deadline - time.monotonic())):
                            self._settle(future, job(), None)
                    except Exception as error:
                        self._settle(future, None, error)

    def _in_time(self, batch: list[Job]) -> list[Job]:
        """The jobs whose time has not run out; the others are refused now, untried."""
        now = time.monotonic()
        late = [entry for entry in batch if entry[2] <= now]
        for _, future, _ in late:
            self._settle(future, None, StoreBusy("the database could not be written within %g s" % self._bound))
        return [entry for entry in batch if entry[2] > now] if late else batch

    def _write_batch(self, accepts: list[Job], write: Optional[Callable[[list[Any]], list[Any]]] = None) -> None:
        # The batch waits for the database only as long as its oldest request may still wait.
        limit = max(0.001, min(deadline for _, _, deadline in accepts) - time.monotonic())
        try:
            with self._store.time_limit(limit):
                results = (write or self._store.accept_many)([job for job, _, _ in accepts])
        except Exception as error:  # the whole transaction failed: nothing of it is stored
            self._log.error("intake-failed", messages=len(accepts), error=repr(error))
            for _, future, _ in accepts:
                self._settle(future, None, error)
            return
        for (_, future, _), result in zip(accepts, results):
            self._settle(future, result, None)   # a client that went away still has its message stored
        if any(created for _, created in results):
            self._on_accepted()

    def _settle(self, future: asyncio.Future[Any], result: Any, error: Optional[BaseException]) -> None:
        def settle() -> None:
            if future.done():      # its request was cancelled (the client went away)
                return
            if error is not None:
                future.set_exception(error)
            else:
                future.set_result(result)

        assert self._loop is not None
        self._loop.call_soon_threadsafe(settle)

    async def close(self) -> None:
        """Writes what is waiting, then stops; later requests are refused (Stopping)."""
        with self._ready:
            self._closing = True
            self._ready.notify()
        if self._thread.is_alive():
            await asyncio.get_running_loop().run_in_executor(None, self._thread.join)
