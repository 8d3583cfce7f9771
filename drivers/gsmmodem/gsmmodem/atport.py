"""One AT command at a time over a serial port: send, then read until the final result code.

The reader tolerates what real modems send: the echo of the pending command,
unsolicited result codes at any point (dropped unless they carry the prefix the
command's answer is expected under), CR-only or LF-only line ends, error codes
without the space after the colon, and noise. Nothing here sleeps between
commands: reads wait on the port with a short timeout until the final result
code arrives, and every wait is bounded by a Deadline.
"""

from __future__ import annotations

from serial import SerialException, SerialTimeoutException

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
    from typing import Any, Callable, List, Optional, Protocol, Tuple

    class Listener(Protocol):
        def take(self, line: str) -> bool: ...

        def wants(self, partial: str) -> bool: ...

# What a serial port raises once its device is gone: pyserial's SerialException
# (an OSError), OSError from in_waiting, termios.error from flushing.
_PORT_ERRORS = (OSError, _TermiosError)

# How long one blocking read may wait; bounds how far a wait can overrun its deadline.
READ_SLICE = 0.05
# The most one read takes from the port: what the reader holds at once stays bounded
# whatever the device sends (a tty's own buffer is 4 KiB; a faster device may have more).
READ_LIMIT = 65536
# Lines that are no part of an answer are kept for the timeout's message up to this many.
KEEP_OTHERS = 50

CTRL_Z = b"\x1a"
ESC = b"\x1b"

# The first AT is repeated this often until the probe's budget is spent, and more
# often if that would make fewer than PROBE_MIN_TRIES tries in a short budget.
PROBE_INTERVAL = 0.3
PROBE_MIN_TRIES = 3
# After a repeated AT, how long to wait for the answers still due to earlier tries,
# counted from the last answer, and at most in all.
PROBE_QUIET = 0.2
PROBE_DRAIN_LIMIT = 1.0

# Some modems answer a query with its information line and never send the final
# result code; where a command allows it, this much quiet after the line ends the answer.
ANSWER_QUIET = 0.5

# Most modems answer the ESC that cancels a message prompt with OK at once; some say
# nothing. That answer is read before anything else is sent or the port closed: if it came
# later, the next command (of this program or the next one to open the port) would take it
# for its own and every answer after it would be one behind.
ESC_ANSWER_WAIT = 1.0

# First pause before repeating a command the modem answered with "busy"; it doubles up to the cap.
_BUSY_FIRST_PAUSE = 0.1
_BUSY_PAUSE_CAP = 0.5

_PROMPT = object()

# What modems write as they start (the +CPIN and +CFUN codes unsolicited, after a
# reset): seen while a part's answer is awaited, they say the answer will never come.
STARTUP_LINES = frozenset(
    {"RDY", "+CFUN: 1", "+CFUN:1", "+CPIN: READY", "+CPIN:READY", "SMS READY", "CALL READY", "^SYSSTART", "PB DONE"}
)


class ModemRestarted(GsmModemException):
    """The modem wrote its start-up lines while an answer was awaited; ``line`` is the first seen."""

    def __init__(self, line: str, message: str) -> None:
        super().__init__(message)
        self.line = line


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
        self._buffer = LineBuffer(name)
        self._echoed = False
        # True from the moment AT+CMGS is sent until the message or an ESC followed it:
        # a modem left waiting at the prompt would take later commands as message text.
        self.prompt_pending = False
        # While set, every line is first offered to it (``take(line)`` returns True
        # for a line it keeps) and input is no longer flushed before a command:
        # the status reports a sender waits for may arrive at any moment.
        self.listener = None  # type: Optional[Listener]
        # How far the part that submit() is handing over got (see there).
        self.body = None  # type: Optional[str]
        # Prefixes of unsolicited lines that are never part of an answer (the modem
        # profile's "ignore"): dropped as they arrive, before any answer or listener sees them.
        self.ignore = ()  # type: Tuple[str, ...]

    def probe(self, total_timeout: float) -> None:
        """Checks that something answers AT within ``total_timeout``, asking again every
        PROBE_INTERVAL (more often if that makes fewer than PROBE_MIN_TRIES) until it is spent.

        Any final result code counts, even ERROR, and so does the late answer to
        an earlier try: the point is to find a modem that is still waking up as
        soon as it can answer, and to give up quickly on a port with no modem.
        """
        command = Command("AT")
        total = Deadline(total_timeout)
        interval = min(PROBE_INTERVAL, total_timeout / PROBE_MIN_TRIES)
        seen = []  # type: List[str]
        tries = echoes = answers = 0
        next_try = Deadline(0.0)
        self._discard_input()
        while not answers:
            # The next try is due no later than the end of the budget, which is
            # therefore checked whenever a try is due.
            if next_try.expired():
                if total.expired():
                    detail = "; it echoes what it is sent but never answers" if echoes else ""
                    raise TimeoutException(
                        seen or None,
                        "%s: no answer to AT (%d tries in %.1f s)%s" % (self.name, tries, total_timeout, detail),
                    )
                _log.debug("%s -> AT (try %d)", self.name, tries + 1)
                # A modem left at a "> " prompt by an earlier client takes "AT" as message text;
                # ESC cancels such a prompt, so the later tries lead with one.
                self._write(command.wire() if tries == 0 else ESC + command.wire())
                tries += 1
                next_try = total.capped(interval)
            for line in self._buffer.feed(self._read_some(next_try)):
                if command.is_echo(line):
                    echoes += 1
                elif _is_final(line):
                    answers += 1
                elif len(seen) < KEEP_OTHERS:
                    seen.append(line)
        self._drain_probe_answers(command, tries, echoes, answers)

    def _drain_probe_answers(self, command: Command, tries: int, echoes: int, answers: int) -> None:
        """Reads the answers still due to earlier tries, so that none is taken for the
        answer to the next command.

        It stops once every try is answered, or once no answer has come for
        PROBE_QUIET while no echoed try awaits its answer: a try sent while the
        modem was not listening is never answered. Status lines do not prolong
        it; nothing makes it last beyond PROBE_DRAIN_LIMIT.
        """
        overall = Deadline(PROBE_DRAIN_LIMIT)
        quiet = overall.capped(PROBE_QUIET)
        while answers < tries and not overall.expired():
            if answers >= echoes and quiet.expired():
                break
            for line in self._buffer.feed(self._read_some(overall)):
                if _is_final(line):
                    answers += 1
                elif command.is_echo(line):
                    echoes += 1
                else:
                    continue
                quiet = overall.capped(PROBE_QUIET)
        self._buffer.clear()

    def command(
        self,
        command: Command,
        timeout: float,
        expect: Optional[str] = None,
        busy_timeout: float = 0.0,
        final_code_optional: bool = False,
    ) -> List[str]:
        """Runs ``command``; returns the answer lines that start with ``expect``.

        An error result code raises the matching CommandError; "busy" codes
        (+CME ERROR: 14 and 515, +CMS ERROR: 314 and 515) repeat the command
        for up to ``busy_timeout``. With ``final_code_optional``, an ``expect``
        line followed by ANSWER_QUIET seconds without a final result code is
        the whole answer.
        """
        retry = Deadline(busy_timeout)
        pause = _BUSY_FIRST_PAUSE
        quiet = ANSWER_QUIET if final_code_optional else None
        while True:
            self._send(command)
            try:
                lines = self._await(command, Deadline(timeout), expect, quiet=quiet)  # type: List[str]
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
        before_body: Optional[Callable[[], object]] = None,
    ) -> List[str]:
        """Sends one PDU with AT+CMGS; returns the +CMGS answer lines.

        Without a "> " prompt in time it sends ESC, which cancels a prompt that
        comes late, and raises TimeoutException. ``before_body`` is called once
        the prompt is there; if it raises, ESC cancels the prompt and nothing of
        the body is written. ``body`` tells the caller how far the part got
        when this raises: None (nothing of it can reach the network),
        "writing" or "written"; it stays "written" after the answer, until the
        caller has stored what the answer says (an interrupt before that must not
        turn a part that went out into one that did not). Once the body is
        written, start-up lines of a modem that restarted end the wait with
        ModemRestarted.
        """
        command = Command("AT+CMGS=%d" % tpdu_octets)
        retry = Deadline(busy_timeout)
        pause = _BUSY_FIRST_PAUSE
        self.body = None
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
        if before_body is not None:
            try:
                before_body()
            except BaseException:
                self.cancel_prompt()
                raise
        # An interrupt from here on may land after the bytes went out; a write that
        # fails (other than by timing out, below) did not get the closing Ctrl-Z
        # through, so the modem cannot send the part.
        self.body = "writing"
        try:
            self._write(pdu_hex.encode("ascii") + CTRL_Z)
        except SerialException as error:
            # A write that timed out may have handed every byte, Ctrl-Z too, to the port
            # before it waited in vain for room: that part may be out.
            self.body = "written" if isinstance(error.__cause__, SerialTimeoutException) else None
            raise
        self.body = "written"
        self.prompt_pending = False
        lines = self._await(command, Deadline(submit_timeout), "+CMGS:", restart_ends=True)  # type: List[str]
        return lines

    def cancel_prompt(self) -> None:
        """Sends ESC if a message prompt may be open, then reads its answer for up to
        ESC_ANSWER_WAIT; raises nothing but an interrupt."""
        if not self.prompt_pending:
            return
        self.prompt_pending = False
        try:
            self._serial.write(ESC)
            self._await_final(Deadline(ESC_ANSWER_WAIT))
        except Exception:  # noqa: BLE001 - the port may be gone; nothing more to cancel then
            pass

    def _await_final(self, deadline: Deadline) -> None:
        """Reads until a final result code or the deadline; other lines go to the listener."""
        while not deadline.expired():
            lines = self._buffer.feed(self._read_some(deadline))
            for position, line in enumerate(lines):
                if self._offer(line):
                    continue
                _log.debug("%s <- %s", self.name, line)
                if _is_final(line):
                    self._offer_all(lines[position + 1:])
                    return

    def read_lines(self, deadline: Deadline) -> List[str]:
        """The lines that arrive within one read slice (none past ``deadline``), the
        ignored ones dropped; nothing is offered to the listener."""
        lines = self._buffer.feed(self._read_some(deadline))
        return [line for line in lines if not (self.ignore and line.startswith(self.ignore))]

    def listen(self, deadline: Deadline) -> None:
        """Reads for at most one read slice and hands the lines to the listener."""
        self._offer_all(self._buffer.feed(self._read_some(deadline)))

    def _offer_all(self, lines: List[str]) -> None:
        """Lines no command waits for (such as those after a final result code in
        the same read): only a listener can want them."""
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
        quiet: Optional[float] = None,
        restart_ends: bool = False,
    ) -> Any:
        """Reads until the final result code (or the prompt) of ``command``, or, given
        ``quiet``, until that long after an ``expect`` line without a final result code.
        With ``restart_ends``, a start-up line raises ModemRestarted: no answer will come."""
        kept = []  # type: List[str]
        others = []  # type: List[str]
        answered = None  # type: Optional[Deadline]
        self._echoed = False
        while True:
            lines = self._buffer.feed(self._read_some(deadline))
            for position, line in enumerate(lines):
                if command.is_echo(line):
                    self._echoed = True
                    continue
                if self.ignore and line.startswith(self.ignore):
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
                if restart_ends and line.upper() in STARTUP_LINES:
                    raise ModemRestarted(line, "%s: the modem restarted (it sent %r)" % (self.name, line))
                if expect is not None and line.startswith(expect):
                    kept.append(line)
                    if quiet is not None:
                        answered = deadline.capped(quiet)
                elif len(others) < KEEP_OTHERS:
                    # Unsolicited result codes, noise, or the echo of message text.
                    others.append(line)
            if want_prompt and self._buffer.partial().startswith(">"):
                self._buffer.clear()
                return _PROMPT
            if answered is not None and answered.expired():
                _log.debug("%s: taking the answer to %s without a final result code", self.name, command.shown)
                return kept
            if deadline.expired():
                if kept:
                    what = "no final result code after the answer to"
                else:
                    what = "no answer to"
                echoed = " (it only echoed the command)" if self._echoed else ""
                raise TimeoutException(
                    None if command.secret else (kept + others) or None,
                    "%s: %s %s within %.1f s%s"
                    % (self.name, what, command.shown, deadline.seconds or 0.0, echoed),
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
            return bytes(serial.read(min(waiting, READ_LIMIT)))
        if deadline.expired():
            return b""
        data = serial.read(1)
        if data:
            waiting = serial.in_waiting
            if waiting:
                data += serial.read(min(waiting, READ_LIMIT - 1))
        return bytes(data)

    def _discard_input(self) -> None:
        """Drops what arrived since the last answer: stray codes, late answers to old commands.

        With a listener, what arrived is read and offered to it first, and a
        line still arriving is kept when it may be the listener's.
        """
        listener = self.listener
        if listener is not None:
            # An expired deadline: only what has arrived, without waiting for more.
            self._offer_all(self._buffer.feed(self._read_some(Deadline(0.0))))
            if not listener.wants(self._buffer.partial()):
                self._buffer.clear()
            return
        self._buffer.clear()
        try:
            self._serial.reset_input_buffer()
        except _PORT_ERRORS as error:
            raise SerialException("%s: flushing the modem's input failed (has it gone?): %s" % (self.name, error)) from error


def _is_busy(error: CommandError) -> bool:
    return (error.type, error.code) in BUSY_CODES


def _is_final(line: str) -> bool:
    return is_ok(line) or parse_error(line) is not None
