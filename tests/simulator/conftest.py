"""A plain AT client over pyserial for the simulator's tests: lines out, answers in,
every read bounded by a deadline."""

from __future__ import annotations

import time
from typing import List, Optional

import pytest

FINAL_PREFIXES = ("+CME ERROR", "+CMS ERROR")
FINAL_LINES = ("OK", "ERROR", "NO CARRIER", "BUSY", "NO ANSWER", "NO DIALTONE")


def is_final(line: str) -> bool:
    return line in FINAL_LINES or line.startswith(FINAL_PREFIXES)


class ATClient:
    """Writes AT lines and reads answers until a final result code or a deadline."""

    def __init__(self, port: str):
        import serial

        self.serial = serial.Serial(port, 115200, timeout=0.02)
        self.pending = b""

    def close(self) -> None:
        self.serial.close()

    def write(self, data: bytes) -> None:
        self.serial.write(data)

    def read_for(self, seconds: float) -> bytes:
        """Everything that arrives within ``seconds``."""
        deadline = time.monotonic() + seconds
        data = self.pending
        self.pending = b""
        while time.monotonic() < deadline:
            data += self.serial.read(4096)
        return data

    def read_until(self, token: bytes, timeout: float = 3.0) -> bytes:
        """Bytes up to and including ``token``; AssertionError at the deadline."""
        deadline = time.monotonic() + timeout
        data = self.pending
        while token not in data:
            if time.monotonic() > deadline:
                raise AssertionError("no %r within %.1f s; got %r" % (token, timeout, data))
            data += self.serial.read(4096)
        end = data.index(token) + len(token)
        self.pending = data[end:]
        return data[:end]

    @staticmethod
    def _final_lines(data: bytes) -> Optional[List[str]]:
        """The lines up to a final result code, if ``data`` holds one."""
        lines = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n").split(b"\n")
        for index, line in enumerate(lines[:-1]):
            if is_final(line.decode("latin-1")):
                return [l.decode("latin-1") for l in lines[: index + 1] if l]
        return None

    def read_final(self, timeout: float = 3.0, *, or_prompt: bool = False) -> List[str]:
        """Lines (latin-1, empty ones dropped) up to and including a final result code.

        With ``or_prompt``, a "> " prompt ends the read too (and is not returned).
        """
        deadline = time.monotonic() + timeout
        data = self.pending
        while True:
            if or_prompt and b"> " in data:
                self.pending = data[data.index(b"> ") + 2 :]
                return ["> "]
            lines = self._final_lines(data)
            if lines is not None:
                self.pending = b""  # what follows a final code belongs to nobody yet
                return lines
            if time.monotonic() > deadline:
                self.pending = data
                raise AssertionError("no final result within %.1f s; got %r" % (timeout, data))
            data += self.serial.read(4096)

    def command(self, line: str, timeout: float = 3.0) -> List[str]:
        """Send ``line`` + CR; the answer lines, the echo (if any) included."""
        self.pending = b""
        self.serial.write(line.encode("latin-1") + b"\r")
        return self.read_final(timeout)

    def answer(self, line: str, timeout: float = 3.0) -> List[str]:
        """Like :meth:`command`, without the echoed command line."""
        return [l for l in self.command(line, timeout) if l != line]

    def send_pdu(self, hex_text: str, length: int, timeout: float = 3.0) -> List[str]:
        """AT+CMGS=<length>, then at the prompt the hex and Ctrl-Z; the answer lines.

        An answer instead of the prompt is returned as it is.
        """
        self.pending = b""
        command = "AT+CMGS=%d" % length
        self.serial.write(command.encode("ascii") + b"\r")
        lines = self.read_final(timeout, or_prompt=True)
        if lines != ["> "]:
            return [l for l in lines if l != command]
        self.serial.write(hex_text.encode("ascii") + b"\x1a")
        return [l for l in self.read_final(timeout) if l not in (hex_text, command)]


@pytest.fixture
def at_client():
    """``at_client(port)`` opens an :class:`ATClient`; all are closed at teardown."""
    pytest.importorskip(
        "serial", reason="pyserial (Debian package python3-serial) is not installed"
    )
    clients: List[ATClient] = []

    def factory(port: str, *, echo: Optional[bool] = False) -> ATClient:
        client = ATClient(port)
        clients.append(client)
        if echo is False:
            client.command("ATE0")
        return client

    yield factory
    for client in clients:
        client.close()
