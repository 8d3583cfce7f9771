"""Group commit of accepted messages.

Each accept must be on disk (committed and fsynced, synchronous=FULL) before its
201 goes out, and an fsync costs milliseconds. So the requests that arrive while
one batch is being written wait together and go into the next transaction:
one fsync for many messages, and under load the batches grow by themselves.
One thread writes, so the batches never contend for the database's write lock.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
from typing import Any, Callable, Optional

from .models import Message, NewMessage

MAX_BATCH = 512


class Intake:
    def __init__(self, store: Any, on_accepted: Callable[[], None], log: Any) -> None:
        self._store = store
        self._on_accepted = on_accepted
        self._log = log
        self._waiting: list[tuple[NewMessage, asyncio.Future[tuple[Message, bool]]]] = []
        self._wake = asyncio.Event()
        self._writer = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="intake")
        self._task: Optional[asyncio.Task[None]] = None
        self._closing = False

    def start(self) -> None:
        self._task = asyncio.get_running_loop().create_task(self._run())

    async def accept(self, item: NewMessage) -> tuple[Message, bool]:
        """(the stored message, whether it was created now); returns once it is durable."""
        if self._closing:
            raise RuntimeError("the service is stopping")
        future: asyncio.Future[tuple[Message, bool]] = asyncio.get_running_loop().create_future()
        self._waiting.append((item, future))
        self._wake.set()
        return await future

    async def write(self, call: Callable[..., Any], *args: Any) -> Any:
        """Runs one other write (cancel, resend) on the writing thread, between batches."""
        return await asyncio.get_running_loop().run_in_executor(self._writer, call, *args)

    async def _run(self) -> None:
        loop = asyncio.get_running_loop()
        while True:
            await self._wake.wait()
            self._wake.clear()
            while self._waiting:
                batch, self._waiting = self._waiting[:MAX_BATCH], self._waiting[MAX_BATCH:]
                try:
                    results = await loop.run_in_executor(self._writer, self._store.accept_many, [i for i, _ in batch])
                except Exception as error:  # the whole transaction failed: nothing of it is stored
                    self._log.error("intake-failed", messages=len(batch), error=repr(error))
                    for _, future in batch:
                        if not future.done():
                            future.set_exception(error)
                    continue
                for (_, future), result in zip(batch, results):
                    if not future.done():   # a client that went away still has its message stored
                        future.set_result(result)
                if any(created for _, created in results):
                    self._on_accepted()
            if self._closing:
                return

    async def close(self) -> None:
        """Writes what is waiting, then stops; later accepts are refused."""
        self._closing = True
        self._wake.set()
        if self._task is not None:
            await self._task
        self._writer.shutdown(wait=True)
