"""Bytes to command lines and back: echo, line framing, the "> " prompt of a message.

The modem's V.250 line discipline, apart from what the commands mean. It reads
what the client wrote byte by byte: in command mode it echoes (ATE), collects a
line up to CR, applies backspaces and hands the line to ``_run`` (in modem.py);
after AT+CMGS it collects the message up to Ctrl-Z (handed to ``_submit`` of
the SMS commands) or ESC. Everything it answers goes through ``_write``, framed
as ATV and ATQ say, as actions for the pty server (see modem.py).
"""

from __future__ import annotations

from typing import Any, List, Union

from .atsyntax import CR, CTRL_Z, ESC, LF, MAX_LINE, NUL, NUMERIC, interpret
from .state import ModemState

NOISE = (
    b"\xff\xfe\x80\x9f\xc3\x28",
    b"\x00\x00\x7f garbage \xe2\x82",
    b"#%&*\xa0\xa0\xf0\x9f\x98",
    b"\x1b[\xb1\xb2\xb3",
)


class LineDiscipline(ModemState):
    """The line discipline of :class:`modemsim.modem.Modem`: bytes in, framed answers out."""

    def muted(self) -> bool:
        """Whether the modem says nothing at all: silent, hung, resetting or gone."""
        return self.silent or self.hung or self.resetting or self.absent

    def _write(self, data: bytes) -> None:
        if data and not self.muted():
            self._flush_echo()
            self.actions.append(("write", data))

    def _flush_echo(self) -> None:
        if self._echo:
            self.actions.append(("write", bytes(self._echo)))
            self._echo.clear()

    def _line(self, text: Union[str, bytes]) -> bytes:
        raw = text if isinstance(text, bytes) else text.encode("latin-1", "replace")
        return (b"\r\n" + raw + b"\r\n") if self.verbose else (raw + b"\r\n")

    def _info(self, lines: List[Any]) -> bytes:
        if not lines:
            return b""
        raw = [t if isinstance(t, bytes) else t.encode("latin-1", "replace") for t in lines]
        if self.verbose:
            return b"\r\n" + b"\r\n".join(raw) + b"\r\n"
        return b"".join(r + b"\r\n" for r in raw)

    def _final(self, text: str) -> bytes:
        if self.quiet:
            return b""
        if self.verbose:
            return b"\r\n" + text.encode("latin-1") + b"\r\n"
        return NUMERIC.get(text, text.encode("latin-1")) + b"\r"

    def _urc_group(self) -> List[str]:
        groups = [["RING"], ['+CMTI: "SM",3'], ["^RSSI:17"] * self.opt["urc_flood"], ["+CREG: 1"]]
        group = groups[self.urc_turn % len(groups)]
        self.urc_turn += 1
        return group

    def _urcs(self, lines: List[str]) -> bytes:
        return b"".join(self._line(line) for line in lines)

    def _noise(self) -> bytes:
        chunk = NOISE[self.noise_turn % len(NOISE)]
        self.noise_turn += 1
        return b"\r\n" + chunk + b"\r\n"

    def _vanish(self) -> None:
        self._flush_echo()
        self.actions.append(("vanish", None))
        self.vanished = True

    def feed(self, data: bytes) -> None:
        """Take bytes the client wrote; append the resulting actions."""
        for byte in data:
            if self.vanished or self.absent:
                return
            if (self.hung or self.resetting) and self.mode != "command":
                continue  # a message typed to a modem that does not listen is lost
            if self.mode == "command":
                self._command_byte(byte)
            else:
                self._prompt_byte(byte)
        if self.deferred and self.mode == "command":
            self._write(bytes(self.deferred))
            self.deferred.clear()
        self._flush_echo()

    def _echo_byte(self, byte: int) -> None:
        if self.echo and not self.muted():
            self._echo.append(byte)

    def _command_byte(self, byte: int) -> None:
        if byte in (NUL, LF):
            return
        self._echo_byte(byte)
        if byte != CR:
            if len(self.buffer) < MAX_LINE:
                self.buffer.append(byte)
            return
        raw = bytes(self.buffer)
        self.buffer.clear()
        if not raw:
            return
        self.lines_seen += 1
        if self.on_command is not None:
            self.on_command(raw.decode("latin-1"))
        if isinstance(self.vanish_at, int) and self.lines_seen > self.vanish_at:
            self._vanish()
            return
        if self.silent or self.echo_only or self.hung or self.resetting:
            return
        self._command_line(interpret(raw))

    def _command_line(self, line: str) -> None:
        upper = line.upper()
        start = upper.find("AT")
        if start < 0:
            if "A/" in upper:  # repeat the last command line
                body = self.last_body
            else:
                return  # not a command line: a modem waits for "AT"
        else:
            body = line[start + 2 :]
            self.last_body = body
        self._run(body)

    def _open_prompt(self) -> None:
        self.mode = "pdu" if self.cmgf == 0 else "text"
        self.data.clear()
        if self.vanish_at == "cmgs" and self._at_this_part():
            self._vanish()
            return
        if not (self.no_prompt or self.wedged_no_prompt()):
            self._write(b"\r\n> ")
        if self.vanish_at == "prompt" and self._at_this_part():
            self._vanish()

    def _prompt_byte(self, byte: int) -> None:
        if byte == ESC:
            self.mode = "command"
            self._write(self._final("OK"))
        elif byte == CTRL_Z:
            kind, self.mode = self.mode, "command"
            if self.on_body is not None:
                self.on_body(kind)
            self._submit(kind)
        elif byte == CR and self.mode == "text":
            self.data.append(LF)
            self._write(b"\r\n> ")
        elif byte == LF and self.mode == "text":
            pass
        else:
            self._echo_byte(byte)
            if len(self.data) < 4 * MAX_LINE:
                self.data.append(byte)
