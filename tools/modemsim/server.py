"""The pty side: a background thread that serves one :class:`~modemsim.modem.Modem`."""

from __future__ import annotations

import errno
import json
import os
import re
import select
import termios
import threading
import time
import tty
from collections import deque
from typing import Any, Deque, Dict, List, Optional, TextIO, Tuple

from .holder import Holder, OpenWatch
from .incoming import check_delivery
from .modem import Modem
from .scenarios import FAULTS, MENDS, resolve_fault

JOIN_TIMEOUT = 2.0  # seconds stop() waits for the thread
STALL_LIMIT = 2.0  # seconds output may wait on a full pty before it is dropped


class SimulatedModem:
    """A GSM modem on a pseudo-terminal, served from a background thread.

    ``SimulatedModem(scenario="ok", *, pin=None, link=None, record=None, control=None, **options)``;
    see the :mod:`modemsim` docstring for the scenarios and their options.
    """

    def __init__(
        self,
        scenario: str = "ok",
        *,
        pin: Optional[str] = None,
        link: Optional[str] = None,
        record: Optional[str] = None,
        control: Optional[str] = None,
        **options: Any,
    ):
        self._cond = threading.Condition()
        self.commands: List[str] = []
        self.bodies: List[str] = []  # "pdu" or "text", one per body taken, before any answer
        self.messages: List[Dict[str, Any]] = []
        self.calls: List[Dict[str, Any]] = []  # voice calls as they ended (commands_voice.py)
        self.parts: List[Dict[str, Any]] = []
        self.reports: List[Dict[str, Any]] = []
        self.incoming: List[Dict[str, Any]] = []  # every delivered part, as it reached the modem
        self.faults: List[Dict[str, Any]] = []  # every failure begun ({"begun": ...}) or ended ({"ended": ...})
        self.ports: List[Dict[str, Any]] = []  # every port the modem served on: {"path": ..., "link": ...}
        self._requests: Deque[Tuple[str, Any]] = deque()  # deliveries, failures begun or mended, from other threads
        self._holder: Optional[Holder] = None
        self._watch: Optional[OpenWatch] = None
        self._reappear: Optional[Tuple[float, Optional[str]]] = None  # (monotonic time, new link)
        self.control = control  # a FIFO made at start: one JSON line per command
        self._control_fd = -1
        self._control_buffer = b""
        self._modem = Modem(scenario, pin=pin, on_command=self._on_command, on_body=self._on_body, **options)
        self.scenario = scenario
        self.link = link
        self.record = record
        self.port: Optional[str] = None
        self.vanished = False
        self._byte_delay = (
            self._modem.opt["byte_delay"] if "split-bytes" in self._modem.traits else 0.0
        )
        self._master = self._slave = self._wake_r = self._wake_w = -1
        self._record_file: Optional[TextIO] = None
        self._thread: Optional[threading.Thread] = None
        self._lock = threading.Lock()
        self._stopping = False
        self.error: Optional[BaseException] = None  # what ended the thread, if not a stop

    # ------------------------------------------------------------------ lifecycle

    def start(self) -> "SimulatedModem":
        if self._thread is not None:
            raise RuntimeError("already started")
        try:
            self._master, self._slave = _open_pty()
            self.port = os.ttyname(self._slave)
            self._watch = OpenWatch()
            self._watch.watch(self.port)
            self._wake_r, self._wake_w = os.pipe()
            if self.record:
                self._record_file = open(self.record, "a", encoding="utf-8")
            if self.control:
                if os.path.lexists(self.control):
                    os.unlink(self.control)
                os.mkfifo(self.control, 0o600)
                # Opened for writing too, so that it never reads the end of a writer that left.
                self._control_fd = os.open(self.control, os.O_RDWR | os.O_NONBLOCK)
            if self.link:
                if os.path.lexists(self.link):
                    os.unlink(self.link)
                os.symlink(self.port, self.link)
            self.ports.append({"path": self.port, "link": self.link})
            self._thread = threading.Thread(
                target=self._serve, name="modemsim %s" % self.port, daemon=True
            )
            self._thread.start()
        except BaseException:
            self._close_all()
            raise
        return self

    def stop(self) -> None:
        """Stop serving, close every fd, remove the link. Idempotent."""
        with self._lock:
            self._stopping = True
            if self._wake_w >= 0:
                try:
                    os.write(self._wake_w, b"x")
                except OSError:
                    pass
        thread = self._thread
        if thread is not None and thread is not threading.current_thread():
            thread.join(JOIN_TIMEOUT)
        self._close_all()

    def __enter__(self) -> "SimulatedModem":
        return self.start() if self._thread is None else self

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    def __repr__(self) -> str:
        return "<SimulatedModem %r on %s>" % (self.scenario, self.port)

    def _close_all(self) -> None:
        holder, self._holder = self._holder, None
        if holder is not None:
            holder.stop()
        if self._watch is not None:
            self._watch.close()
        with self._lock:
            for name in ("_master", "_slave", "_wake_r", "_wake_w", "_control_fd"):
                fd = getattr(self, name)
                if fd >= 0:
                    setattr(self, name, -1)
                    try:
                        os.close(fd)
                    except OSError:
                        pass
            if self._record_file is not None:
                self._record_file.close()
                self._record_file = None
            if self.control and os.path.exists(self.control):
                try:
                    os.unlink(self.control)
                except OSError:
                    pass
            if self.link and os.path.islink(self.link):
                try:
                    if os.readlink(self.link) == self.port:
                        os.unlink(self.link)
                except OSError:
                    pass

    def _vanish(self) -> None:
        """Close both pty ends: the device node goes and open clients get EIO."""
        with self._lock:
            for name in ("_master", "_slave"):
                fd = getattr(self, name)
                if fd >= 0:
                    setattr(self, name, -1)
                    os.close(fd)
        self.vanished = True

    def _unplug(self, absent: float, new_link: str) -> None:
        """re-enumerated: the pty and its link go; a new one comes ``absent`` seconds later."""
        if self.link and not new_link:
            match = re.search(r"(\d+)$", self.link)
            new_link = (self.link[:match.start()] + str(int(match.group(1)) + 1)) if match else self.link + "1"
        with self._lock:
            for name in ("_master", "_slave"):
                fd = getattr(self, name)
                if fd >= 0:
                    setattr(self, name, -1)
                    os.close(fd)
            if self.link and os.path.islink(self.link):
                try:
                    if os.readlink(self.link) == self.port:
                        os.unlink(self.link)
                except OSError:
                    pass
        self._reappear = (time.monotonic() + absent, new_link or None)

    def _replug(self, modem: Modem) -> None:
        """The same modem on a new pty (never the old number), under its new link."""
        assert self._reappear is not None
        _, new_link = self._reappear
        self._reappear = None
        master, slave = _open_pty()
        if os.ttyname(slave) == self.port:  # devpts gave the old number back: take the next
            spare = (master, slave)
            master, slave = _open_pty()
            for fd in spare:
                os.close(fd)
        with self._lock:
            self._master, self._slave = master, slave
            self.port = os.ttyname(slave)
            if new_link:
                if os.path.lexists(new_link):
                    os.unlink(new_link)
                os.symlink(self.port, new_link)
                self.link = new_link
        if self._watch is not None:
            self._watch.watch(self.port)
        modem.replugged()
        self._append("port", {"path": self.port, "link": self.link}, self.ports)

    # ------------------------------------------------------------------ failures

    def fault(self, name: str, **options: Any) -> None:
        """Begin failure ``name`` while the modem serves (scenarios.FAULTS; ``sim-inserted`` ends
        ``sim-removed``), with the options of its scenario. ValueError for an unknown one."""
        name, resolved = resolve_fault(name, options)
        self._request("fault", (name, resolved))

    def mend(self, name: str) -> None:
        """End failure ``name`` now, as a test's hand would (a radio cycle or a reopen may end it too)."""
        if name not in FAULTS and name not in MENDS:
            raise ValueError("unknown failure %r; known: %s" % (name, ", ".join(FAULTS)))
        self._request("mend", MENDS.get(name, name))

    def _request(self, kind: str, value: Any) -> None:
        with self._lock:
            self._requests.append((kind, value))
            if self._wake_w >= 0:
                os.write(self._wake_w, b"f")

    def wait_for_ports(self, n: int = 2, timeout: float = 5.0) -> List[Dict[str, Any]]:
        """Wait until the modem has served on ``n`` ports (re-enumerated); return them all."""
        return self._wait_for(self.ports, "port", n, timeout)

    def wait_for_faults(self, n: int = 1, timeout: float = 5.0) -> List[Dict[str, Any]]:
        """Wait until ``n`` failures were begun or ended; return the record of them all."""
        return self._wait_for(self.faults, "fault", n, timeout)

    def _carry_out(self, modem: Modem, kind: str, value: Any) -> None:
        """The actions of a failure that the server carries out."""
        if kind == "fault":
            self._append("fault", value, self.faults)
        elif kind == "hold":
            if self._holder is not None:
                self._holder.stop()
            self._holder = Holder(self.port or "", value)
            try:
                held = self._holder.start()
            except OSError as error:
                held = {"holder": value["holder"], "error": str(error)}
                self._holder = None
            self._append("held", held, self.faults)
        elif kind == "unhold":
            holder, self._holder = self._holder, None
            if holder is not None:
                holder.stop()
        elif kind == "reenumerate":
            self._unplug(value["absent"], value["new_link"])
        elif kind == "replug" and self._reappear is not None:
            self._reappear = (time.monotonic(), self._reappear[1])

    # ------------------------------------------------------------------ record

    def _append(self, kind: str, value: Any, target: List[Any]) -> None:
        with self._cond:
            target.append(value)
            if self._record_file is not None:
                self._record_file.write(json.dumps({kind: value}) + "\n")
                self._record_file.flush()
            self._cond.notify_all()

    def _on_command(self, line: str) -> None:
        self._append("command", line, self.commands)

    def _on_body(self, kind: str) -> None:
        self._append("body", kind, self.bodies)

    def wait_for_messages(self, n: int = 1, timeout: float = 5.0) -> List[Dict[str, Any]]:
        """Wait until at least ``n`` messages were delivered; return them all.

        Raises ``TimeoutError`` (naming the commands seen) when ``timeout`` passes.
        """
        return self._wait_for(self.messages, "message", n, timeout)

    def deliver(self, **delivery: Any) -> None:
        """The network delivers a message to the modem while it serves: keys ``from``, ``text``,
        ``encoding``, ``toa``, ``scts``, ``reference``, ``reference_bits`` and ``order`` (see
        :mod:`modemsim.incoming`). Raises ValueError for an unknown key."""
        check_delivery(delivery)
        self._request("deliver", delivery)

    def wait_for_incoming(self, n: int = 1, timeout: float = 5.0) -> List[Dict[str, Any]]:
        """Wait until at least ``n`` delivered parts reached the modem (any route); return them all."""
        return self._wait_for(self.incoming, "incoming part", n, timeout)

    def wait_for_reports(self, n: int = 1, timeout: float = 5.0) -> List[Dict[str, Any]]:
        """Wait until at least ``n`` status reports went out; return them all."""
        return self._wait_for(self.reports, "report", n, timeout)

    def _wait_for(self, items: List[Any], what: str, n: int, timeout: float) -> List[Any]:
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(items) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(
                        "%d %s(s) after %.1f s, %d wanted; last commands: %r"
                        % (len(items), what, timeout, n, self.commands[-8:])
                    )
                self._cond.wait(left)
            return list(items)

    def wait_for_bodies(self, n: int = 1, timeout: float = 5.0) -> List[str]:
        """Wait until the modem has taken ``n`` message bodies (each ended by Ctrl-Z); return them all.

        A body counts the moment it arrives, before any answer to it: from then on a
        client is waiting for ``+CMGS``. Raises ``TimeoutError`` when ``timeout`` passes.
        """
        return self._wait_for(self.bodies, "body", n, timeout)

    def wait_for_command(self, substring: str, timeout: float = 5.0) -> str:
        """The first command line received that contains ``substring`` (case-sensitive).

        Raises ``TimeoutError`` when none arrives within ``timeout``.
        """
        deadline = time.monotonic() + timeout
        with self._cond:
            seen = 0
            while True:
                for line in self.commands[seen:]:
                    if substring in line:
                        return line
                seen = len(self.commands)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(
                        "no command containing %r after %.1f s; last commands: %r"
                        % (substring, timeout, self.commands[-8:])
                    )
                self._cond.wait(left)

    # ------------------------------------------------------------------ serving

    def _take_requests(self, modem: Modem, out: Deque[Tuple[str, Any]]) -> None:
        while True:
            with self._lock:
                if not self._requests:
                    return
                kind, value = self._requests.popleft()
            if kind == "deliver":
                modem.deliver(value)
            elif kind == "fault":
                modem.begin_fault(*value)
            else:
                modem.end_fault(value)
            out.extend(modem.actions)
            modem.actions.clear()

    def _take_control(self, modem: Modem, out: Deque[Tuple[str, Any]]) -> None:
        """Lines written to the control FIFO: ``{"deliver": {...}}`` each; a line that is not
        one is recorded as ``{"control_error": "..."}`` and skipped."""
        try:
            self._control_buffer += os.read(self._control_fd, 65536)
        except BlockingIOError:
            return
        *lines, self._control_buffer = self._control_buffer.split(b"\n")
        for line in lines:
            if not line.strip():
                continue
            try:
                command = json.loads(line)
                if isinstance(command, dict) and set(command) == {"voice"} and isinstance(command["voice"], dict):
                    modem.voice_control(command["voice"])   # what the phones called do (commands_voice.py)
                elif isinstance(command, dict) and set(command) == {"deliver"} and isinstance(command["deliver"], dict):
                    modem.deliver(command["deliver"])
                elif isinstance(command, dict) and set(command) in ({"fault"}, {"fault", "options"}) and isinstance(
                    command["fault"], str
                ) and isinstance(command.get("options", {}), dict):
                    modem.begin_fault(*resolve_fault(command["fault"], command.get("options", {})))
                elif isinstance(command, dict) and set(command) == {"mend"} and command["mend"] in (
                    set(FAULTS) | set(MENDS)
                ):
                    modem.end_fault(MENDS.get(command["mend"], command["mend"]))
                else:
                    raise ValueError('expected {"deliver": {...}}, {"voice": {...}}, {"fault": "<name>", "options": {...}} '
                                     'or {"mend": "<name>"}')
            except ValueError as error:
                with self._cond:
                    if self._record_file is not None:
                        self._record_file.write(json.dumps({"control_error": "%s: %r" % (error, line[:200])}) + "\n")
                        self._record_file.flush()
                continue
            out.extend(modem.actions)
            modem.actions.clear()

    def _serve(self) -> None:
        modem = self._modem
        out: Deque[Tuple[str, Any]] = deque()
        not_before = 0.0  # monotonic time before which nothing is written
        timers: List[Tuple[float, int]] = []  # (monotonic due time, token), kept sorted
        stalled_since: Optional[float] = None
        try:
            modem.begin_scenario_faults()
            out.extend(modem.actions)
            modem.actions.clear()
            self._take_requests(modem, out)  # any asked for before the thread started
            while not self._stopping and not self.vanished:
                now = time.monotonic()
                if self._reappear is not None and self._reappear[0] <= now:
                    self._replug(modem)
                    out.extend(modem.actions)
                    modem.actions.clear()
                while timers and timers[0][0] <= now:
                    modem.fire(timers.pop(0)[1])
                    out.extend(modem.actions)
                    modem.actions.clear()
                # Carry out actions that are due.
                while out and now >= not_before:
                    kind, value = out[0]
                    if kind == "pause":
                        out.popleft()
                        not_before = now + value
                    elif kind == "call":
                        out.popleft()
                        self._append(kind, value, self.calls)
                    elif kind in ("message", "part", "report", "incoming"):
                        out.popleft()
                        if kind in ("report", "incoming"):
                            # Written next: the moment a benchmark measures from.
                            value = dict(value, emitted=time.monotonic())
                        self._append(kind, value, self.incoming if kind == "incoming" else getattr(self, kind + "s"))
                    elif kind == "timer":
                        out.popleft()
                        timers.append((now + value[0], value[1]))
                        timers.sort()
                    elif kind == "vanish":
                        out.clear()
                        self._vanish()
                        return
                    elif kind in ("fault", "hold", "unhold", "reenumerate", "replug"):
                        out.popleft()
                        self._carry_out(modem, kind, value)
                    elif self._master < 0:
                        out.popleft()  # written to a port that is gone
                    else:
                        # A view, so that what is left of a long write is not copied again at each write.
                        value = memoryview(value)
                        chunk = value[:1] if self._byte_delay else value
                        try:
                            written = os.write(self._master, chunk)
                        except BlockingIOError:
                            written = 0
                        if written:
                            stalled_since = None
                            rest = value[written:]
                            if rest:
                                out[0] = (kind, rest)
                            else:
                                out.popleft()
                            if self._byte_delay:
                                not_before = now + self._byte_delay
                        else:
                            # Nobody reads and the pty is full: wait a while, then drop.
                            if stalled_since is None:
                                stalled_since = now
                            elif now - stalled_since > STALL_LIMIT:
                                out.popleft()
                                stalled_since = None
                            break
                wait_write = bool(out) and now >= not_before and stalled_since is not None
                if out and not wait_write:
                    timeout = max(0.0, not_before - now)
                elif wait_write:
                    timeout = 0.05
                else:
                    timeout = None
                if timers:
                    until_timer = max(0.0, timers[0][0] - now)
                    timeout = until_timer if timeout is None else min(timeout, until_timer)
                if self._reappear is not None:
                    until_back = max(0.0, self._reappear[0] - now)
                    timeout = until_back if timeout is None else min(timeout, until_back)
                watch_fd = self._watch.fd if self._watch is not None else -1
                watched = [fd for fd in (self._master, self._wake_r, self._control_fd, watch_fd) if fd >= 0]
                writable = [self._master] if wait_write and self._master >= 0 else []
                readable, _, _ = select.select(watched, writable, [], timeout)
                if watch_fd >= 0 and watch_fd in readable and self._watch is not None and self._watch.opens():
                    modem.port_opened()  # a client opened the port anew: a hung modem answers again
                    out.extend(modem.actions)
                    modem.actions.clear()
                if self._wake_r in readable:
                    os.read(self._wake_r, 4096)
                    if self._stopping:
                        return
                    self._take_requests(modem, out)
                if self._control_fd in readable:
                    self._take_control(modem, out)
                if self._master >= 0 and self._master in readable:
                    try:
                        data = os.read(self._master, 4096)
                    except BlockingIOError:
                        data = b""
                    except OSError as exc:
                        if exc.errno == errno.EIO:  # no slave open: cannot happen, we hold one
                            time.sleep(0.01)
                            continue
                        raise
                    if data:
                        modem.feed(data)
                        out.extend(modem.actions)
                        modem.actions.clear()
        except BaseException as exc:  # pragma: no cover - reported through .error
            if not self._stopping:
                self.error = exc


def _open_pty() -> Tuple[int, int]:
    """A pty pair: the master non-blocking, the slave raw without echo."""
    master, slave = os.openpty()
    try:
        os.set_blocking(master, False)
        tty.setraw(slave, termios.TCSANOW)
        attrs = termios.tcgetattr(slave)
        attrs[3] &= ~(termios.ECHO | termios.ECHONL)
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
    except BaseException:
        os.close(master)
        os.close(slave)
        raise
    return master, slave
