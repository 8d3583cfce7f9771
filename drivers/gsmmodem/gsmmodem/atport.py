"""One AT command at a time over a serial port: send, then read until the final result code.

The reader tolerates what real modems send: the echo of the pending command,
unsolicited result codes at any point (dropped unless they carry the prefix the
command's answer is expected under), CR-only or LF-only line ends, error codes
without the space after the colon, and noise. Nothing here sleeps between
commands: reads wait on the port with a short timeout until the final result
code arrives, and every wait is bounded by a Deadline.
"""

from __future__ import annotations

from serial import SerialException

from . import _log
from .deadline import Deadline
from .exceptions import CommandError, GsmModemException, TimeoutException, command_error
from .lines import LineBuffer
from .results import BUSY_CODES, is_ok, parse_error

try:
    from termios import error as _TermiosError
except ImportError:  # not a POSIX system
    _TermiosError = OSError  # type: ignore[assignment,misc]

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, List, Optional, Protocol

    class Listener(Protocol):
        def take(self, line: str) -> bool: ...

        def wants(self, partial: str) -> bool: ...

# What a serial port raises once its device is gone: pyserial's SerialException
# (an OSError), OSError from in_waiting, termios.error from flushing.
_PORT_ERRORS = (OSError, _TermiosError)

# How long one blocking read may wait; bounds how far a wait can overrun its deadline.
READ_SLICE = 0.05

CTRL_Z = b"\x1a"
ESC = b"\x1b"

# First pause before repeating a command the modem answered with "busy"; it doubles up to the cap.
_BUSY_FIRST_PAUSE = 0.1
_BUSY_PAUSE_CAP = 0.5

_PROMPT = object()


class Command:
    """An AT command line. ``shown`` is the form safe for messages and logs.

    A command carrying a secret (the PIN) is given a ``shown`` form without it;
    its repr, its error messages and the driver's log only ever use that form.
    """

    __slots__ = ("shown", "secret", "_line")

    def __init__(self, line: str, shown: Optional[str] = None) -> None:
        self._line = line
        self.shown = line if shown is None else shown
        self.secret = shown is not None

    def wire(self) -> bytes:
        return self._line.encode("ascii") + b"\r"

    def is_echo(self, line: str) -> bool:
        return line.lstrip("\x1a\x1b").upper() == self._line.upper()

    def __repr__(self) -> str:
        return "Command(%r)" % self.shown


class AtPort:
    """Runs AT commands over an open serial port (a pyserial ``Serial`` or the like).

    The port's read timeout must be short (READ_SLICE): it is the longest a
    single read blocks, not the time a command may take.
    """

    def __init__(self, serial: Any, name: str) -> None:
        self._serial = serial
        self.name = name
        self._buffer = LineBuffer()
        self._echoed = False
        # True from the moment AT+CMGS is sent until the message or an ESC followed it:
        # a modem left waiting at the prompt would take later commands as message text.
        self.prompt_pending = False
        # While set, every line is first offered to it (``take(line)`` returns True
        # for a line it keeps) and input is no longer flushed before a command:
        # the status reports a sender waits for may arrive at any moment.
        self.listener = None  # type: Optional[Listener]

    def probe(self, total_timeout: float, tries: int = 3) -> None:
        """Checks that something answers AT, in ``tries`` short tries within ``total_timeout``.

        Any final result code counts, even ERROR: the point is to give up
        quickly on a port with no modem behind it.
        """
        command = Command("AT")
        seen = []  # type: List[str]
        echoed = False
        for attempt in range(tries):
            self._discard_input()
            _log.debug("%s -> AT (try %d of %d)", self.name, attempt + 1, tries)
            # A modem left at a "> " prompt by an earlier client takes "AT" as message text;
            # ESC cancels such a prompt, so the later tries lead with one.
            self._write(command.wire() if attempt == 0 else ESC + command.wire())
            try:
                self._await(command, Deadline(total_timeout / tries))
            except CommandError:
                pass
            except TimeoutException as timeout:
                seen.extend(timeout.data or ())
                echoed = echoed or self._echoed
                continue
            if attempt:
                # The first tries may still be answered late; keep those answers
                # from being taken for the answers to the next commands.
                self._drain()
            return
        detail = "; it echoes what it is sent but never answers" if echoed else ""
        raise TimeoutException(
            seen or None,
            "%s: no answer to AT (%d tries in %.1f s)%s" % (self.name, tries, total_timeout, detail),
        )

    def command(
        self,
        command: Command,
        timeout: float,
        expect: Optional[str] = None,
        busy_timeout: float = 0.0,
    ) -> List[str]:
        """Runs ``command``; returns the answer lines that start with ``expect``.

        An error result code raises the matching CommandError; "busy" codes
        (+CME ERROR: 14, +CMS ERROR: 515) repeat the command for up to ``busy_timeout``.
        """
        retry = Deadline(busy_timeout)
        pause = _BUSY_FIRST_PAUSE
        while True:
            self._send(command)
            try:
                lines = self._await(command, Deadline(timeout), expect)  # type: List[str]
            except CommandError as error:
                if not _is_busy(error) or retry.expired():
                    raise
                _log.debug("%s: %s busy (%s), repeating", self.name, command.shown, error.code)
                retry.pause(pause)
                pause = min(pause * 2, _BUSY_PAUSE_CAP)
                continue
            return lines

    def submit(
        self,
        tpdu_octets: int,
        pdu_hex: str,
        prompt_timeout: float,
        submit_timeout: float,
        busy_timeout: float = 0.0,
    ) -> List[str]:
        """Sends one PDU with AT+CMGS; returns the +CMGS answer lines.

        Without a "> " prompt in time it sends ESC, which cancels a prompt that
        comes late, and raises TimeoutException.
        """
        command = Command("AT+CMGS=%d" % tpdu_octets)
        retry = Deadline(busy_timeout)
        pause = _BUSY_FIRST_PAUSE
        while True:
            self._send(command)
            self.prompt_pending = True
            try:
                result = self._await(command, Deadline(prompt_timeout), want_prompt=True)
            except TimeoutException as timeout:
                self.cancel_prompt()
                raise TimeoutException(
                    timeout.data,
                    "%s: no '> ' prompt after %s within %.1f s (sent ESC to cancel)"
                    % (self.name, command.shown, prompt_timeout),
                ) from None
            except CommandError as error:
                self.prompt_pending = False
                if not _is_busy(error) or retry.expired():
                    raise
                retry.pause(pause)
                pause = min(pause * 2, _BUSY_PAUSE_CAP)
                continue
            if result is not _PROMPT:
                self.prompt_pending = False
                raise GsmModemException(
                    "%s: %s was answered OK without a '> ' prompt" % (self.name, command.shown)
                )
            break
        self._write(pdu_hex.encode("ascii") + CTRL_Z)
        self.prompt_pending = False
        lines = self._await(command, Deadline(submit_timeout), "+CMGS:")  # type: List[str]
        return lines

    def cancel_prompt(self) -> None:
        """Sends ESC if a message prompt may be open; never raises."""
        if not self.prompt_pending:
            return
        self.prompt_pending = False
        try:
            self._serial.write(ESC)
        except Exception:  # noqa: BLE001 - the port may be gone; nothing more to cancel then
            pass

    def listen(self, deadline: Deadline) -> None:
        """Reads for at most one read slice and hands the lines to the listener."""
        for line in self._buffer.feed(self._read_some(deadline)):
            self._offer(line)

    def _offer_all(self, lines: List[str]) -> None:
        """Lines that came after the final result code in the same read: only a
        listener can want them (the next command discards input anyway)."""
        for line in lines:
            self._offer(line)

    def _offer(self, line: str) -> bool:
        """True when the listener kept ``line``; other lines are only logged."""
        listener = self.listener
        if listener is not None and listener.take(line):
            _log.debug("%s <- %s (kept)", self.name, line)
            return True
        return False

    def _send(self, command: Command) -> None:
        self._discard_input()
        _log.debug("%s -> %s", self.name, command.shown)
        self._write(command.wire())

    def _write(self, data: bytes) -> None:
        try:
            self._serial.write(data)
        except _PORT_ERRORS as error:
            raise SerialException("%s: writing to the modem failed (has it gone?): %s" % (self.name, error)) from error

    def _await(
        self,
        command: Command,
        deadline: Deadline,
        expect: Optional[str] = None,
        want_prompt: bool = False,
    ) -> Any:
        """Reads until the final result code (or the prompt) of ``command``."""
        kept = []  # type: List[str]
        others = []  # type: List[str]
        self._echoed = False
        while True:
            lines = self._buffer.feed(self._read_some(deadline))
            for position, line in enumerate(lines):
                if command.is_echo(line):
                    self._echoed = True
                    continue
                if self._offer(line):
                    continue
                if not command.secret:
                    _log.debug("%s <- %s", self.name, line)
                if is_ok(line):
                    self._offer_all(lines[position + 1:])
                    return kept
                error = parse_error(line)
                if error is not None:
                    self._offer_all(lines[position + 1:])
                    raise command_error(command.shown, error[0], error[1], self.name)
                if want_prompt and line.startswith(">"):
                    self._buffer.clear()
                    return _PROMPT
                if expect is not None and line.startswith(expect):
                    kept.append(line)
                else:
                    # Unsolicited result codes, noise, or the echo of message text.
                    others.append(line)
            if want_prompt and self._buffer.partial().startswith(">"):
                self._buffer.clear()
                return _PROMPT
            if deadline.expired():
                echoed = " (it only echoed the command)" if self._echoed else ""
                raise TimeoutException(
                    None if command.secret else (kept + others) or None,
                    "%s: no answer to %s within %.1f s%s"
                    % (self.name, command.shown, deadline.seconds or 0.0, echoed),
                )

    def _read_some(self, deadline: Deadline) -> bytes:
        """What the port has now, else waits up to READ_SLICE for more."""
        try:
            return self._read_available(deadline)
        except _PORT_ERRORS as error:
            raise SerialException("%s: reading from the modem failed (has it gone?): %s" % (self.name, error)) from error

    def _read_available(self, deadline: Deadline) -> bytes:
        serial = self._serial
        waiting = serial.in_waiting
        if waiting:
            return bytes(serial.read(waiting))
        if deadline.expired():
            return b""
        data = serial.read(1)
        if data:
            waiting = serial.in_waiting
            if waiting:
                data += serial.read(waiting)
        return bytes(data)

    def _discard_input(self) -> None:
        """Drops what arrived since the last answer: stray codes, late answers to old commands.

        With a listener, what arrived is read and offered to it first, and a
        line still arriving is kept when it may be the listener's.
        """
        listener = self.listener
        if listener is not None:
            try:
                waiting = self._serial.in_waiting
                data = bytes(self._serial.read(waiting)) if waiting else b""
            except _PORT_ERRORS as error:
                raise SerialException("%s: reading from the modem failed (has it gone?): %s" % (self.name, error)) from error
            for line in self._buffer.feed(data):
                self._offer(line)
            if not listener.wants(self._buffer.partial()):
                self._buffer.clear()
            return
        self._buffer.clear()
        try:
            self._serial.reset_input_buffer()
        except _PORT_ERRORS as error:
            raise SerialException("%s: flushing the modem's input failed (has it gone?): %s" % (self.name, error)) from error

    def _drain(self, quiet: float = 0.2, limit: float = 1.0) -> None:
        """Reads and drops input until the port has been quiet for ``quiet`` seconds."""
        overall = Deadline(limit)
        quiet_until = Deadline(quiet)
        while not overall.expired() and not quiet_until.expired():
            if self._read_some(overall):
                quiet_until = Deadline(quiet)
        self._buffer.clear()


def _is_busy(error: CommandError) -> bool:
    return (error.type, error.code) in BUSY_CODES
