"""Connections that end, and protocol errors said as the API says things.

aiohttp 3.8 keeps a connection open for as long as its client likes until the
first request is complete, and lets connections pile up to the descriptor
limit, where accept() fails and every request waits. Here:

- a connection has ``request_timeout`` seconds from its first byte (or from
  being opened) to send a whole request, headers and body; then it is closed.
  Between requests an idle keep-alive connection is closed after
  ``idle_timeout`` (aiohttp's keepalive_timeout);
- at most ``cap`` connections are open: one more closes the oldest that owes
  us a request (still sending one, or idle), so a new client is served while
  silent ones hold the rest; only when every open connection is waiting for its
  answer is the new one closed;
- what is closed for these reasons is counted and logged once per
  FLOOD_LOG_EVERY seconds, never a line per connection;
- aiohttp's low-level refusals (a header line too long, bytes that are not
  HTTP) answer with the one-sentence JSON error instead of plain text.
"""

from __future__ import annotations

import asyncio
import time
from typing import Any, Optional

from aiohttp import web
from aiohttp.http_exceptions import BadHttpMessage, LineTooLong
from aiohttp.web_protocol import RequestHandler

FLOOD_LOG_EVERY = 10.0   # seconds between two lines about connections closed for the limits
MAX_LINE = 8190          # bytes of a request line or a header line (aiohttp's own default)
MAX_HEADERS = 128        # headers in a request (aiohttp's own default)


def _error(status: int, sentence: str) -> web.Response:
    answer = web.json_response({"error": sentence}, status=status)
    answer.force_close()
    return answer


class Tally:
    """Counts events of one kind and logs them as one line a while: the first at once, the rest summed up
    every ``every`` seconds while they go on."""

    def __init__(self, log: Any, level: str, event: str, every: float = FLOOD_LOG_EVERY) -> None:
        self._log, self._level, self._event, self._every = log, level, event, every
        self._counts: dict[str, tuple[int, dict[str, Any]]] = {}
        self._last = -every
        self._flush: Optional[asyncio.TimerHandle] = None

    def note(self, reason: str, **fields: Any) -> None:
        self._counts[reason] = (self._counts.get(reason, (0, {}))[0] + 1, fields)
        now = time.monotonic()
        if now - self._last >= self._every:
            self.flush()
        elif self._flush is None:
            self._flush = asyncio.get_running_loop().call_later(self._last + self._every - now, self.flush)

    def flush(self) -> None:
        self._flush = None
        if not self._counts:
            return
        self._last = time.monotonic()
        for reason, (count, fields) in self._counts.items():
            self._log.event(self._level, self._event, reason=reason, count=count, **fields)
        self._counts = {}


class GuardedHandler(RequestHandler):
    """One connection: a deadline for each whole request, JSON for protocol errors."""

    def __init__(self, manager: "GuardedServer", **kwargs: Any) -> None:
        super().__init__(manager, **kwargs)
        self._guard = manager
        self._deadline: Optional[asyncio.TimerHandle] = None
        self._reading: Any = None   # the body of the request being received

    @property
    def owes_request(self) -> bool:
        """Still sending a request, or idle between two: closing it loses nobody an answer."""
        return self._deadline is not None or self._waiter is not None

    def _start_deadline(self) -> None:
        if self._deadline is None:
            self._deadline = self._loop.call_later(self._guard.request_timeout, self._too_slow)

    def _stop_deadline(self) -> None:
        if self._deadline is not None:
            self._deadline.cancel()
            self._deadline = None

    def _too_slow(self) -> None:
        self._deadline = None
        self._guard.closed.note("request-timeout", bound=self._guard.request_timeout)
        self.force_close()

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self._start_deadline()
        super().connection_made(transport)

    def connection_lost(self, exc: Optional[BaseException]) -> None:
        self._stop_deadline()
        super().connection_lost(exc)

    def data_received(self, data: bytes) -> None:
        if data and self._reading is None:
            self._start_deadline()
        queued = len(self._messages)
        super().data_received(data)
        if len(self._messages) > queued:
            self._reading = self._messages[-1][1]
        if self._reading is not None and self._reading.is_eof():
            self._reading = None
            self._stop_deadline()

    def handle_error(self, request: Any, status: int = 500, exc: Optional[BaseException] = None,
                     message: Optional[str] = None) -> web.StreamResponse:
        if request.writer.output_size > 0:
            raise ConnectionError("the answer was under way when the request failed")
        if isinstance(exc, LineTooLong):
            return _error(431, "A request line or header is longer than %d bytes." % MAX_LINE)
        if isinstance(exc, BadHttpMessage) and exc.message == "Too many headers received":
            return _error(431, "The request has more than %d headers." % MAX_HEADERS)
        if isinstance(exc, BadHttpMessage):
            self._guard.closed.note("not-http")
            return _error(400, "The request is not well-formed HTTP/1.1.")
        if status == 504:
            return _error(504, "The service did not answer this request in time.")
        self._guard.log.error("request-failed", error=repr(exc))
        return _error(500, "The service failed on this request; its log says why.")

    def log_exception(self, *args: Any, **kwargs: Any) -> None:
        exc = kwargs.get("exc_info")
        self._guard.closed.note("handler-error", error=type(exc).__name__ if exc else None)


class GuardedServer(web.Server):
    """aiohttp's Server with GuardedHandler connections, at most ``cap`` of them open."""

    def __init__(self, plain: web.Server, cap: int, request_timeout: float, log: Any) -> None:
        super().__init__(plain.request_handler, request_factory=plain.request_factory, **plain._kwargs)
        self.cap = cap
        self.request_timeout = request_timeout
        self.log = log
        self.closed = Tally(log, "warning", "connections-closed")

    def __call__(self) -> RequestHandler:
        return GuardedHandler(self, loop=self._loop, **self._kwargs)

    def connection_made(self, handler: RequestHandler, transport: asyncio.Transport) -> None:
        super().connection_made(handler, transport)
        if len(self._connections) <= self.cap:
            return
        victim = next((h for h in self._connections if getattr(h, "owes_request", False)), handler)
        del self._connections[victim]
        self.closed.note("connection-limit", limit=self.cap)
        victim.force_close()


class GuardedRunner(web.AppRunner):
    """An AppRunner whose server is a GuardedServer."""

    def __init__(self, app: web.Application, cap: int, request_timeout: float, log: Any, **kwargs: Any) -> None:
        super().__init__(app, **kwargs)
        self._guarded = (cap, request_timeout, log)

    async def _make_server(self) -> web.Server:
        return GuardedServer(await super()._make_server(), *self._guarded)


class GuardedSite(web.TCPSite):
    """A TCPSite whose TLS handshakes are bounded like requests (asyncio's default waits 60 s)."""

    def __init__(self, runner: web.BaseRunner, host: str, port: int, handshake_timeout: float,
                 **kwargs: Any) -> None:
        super().__init__(runner, host, port, **kwargs)
        self._handshake_timeout = handshake_timeout

    async def start(self) -> None:
        self._runner._reg_site(self)
        server = self._runner.server
        assert server is not None
        self._server = await asyncio.get_running_loop().create_server(
            server, self._host, self._port, ssl=self._ssl_context, backlog=self._backlog,
            reuse_address=self._reuse_address, reuse_port=self._reuse_port,
            ssl_handshake_timeout=self._handshake_timeout if self._ssl_context else None,
        )


def quiet_loop_errors(loop: asyncio.AbstractEventLoop, log: Any) -> None:
    """The event loop's own complaints (accept() out of descriptors...) as a tally, not a line each."""
    tally = Tally(log, "error", "event-loop")

    def handler(_: asyncio.AbstractEventLoop, context: dict[str, Any]) -> None:
        failure = context.get("exception")
        tally.note(context.get("message", "error"), error=repr(failure) if failure else None)

    loop.set_exception_handler(handler)
