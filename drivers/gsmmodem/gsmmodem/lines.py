"""Splits the byte stream of a modem into answer lines.

Modems end lines with CR LF, but some send CR or LF alone; some pad with NUL
bytes; noise on the line may be anything, including bytes that are not UTF-8,
and a faulty or hostile device may send a line that never ends. The longest
real answer line is a PDU read back with AT+CMGR: an SMSC part and a TPDU of at
most 12 + 255 octets, 534 hex digits. A line beyond MAX_LINE is none of the
driver's answers: it is dropped as it comes, so the buffer never holds more
than MAX_LINE bytes between reads, and each byte is looked at a fixed number of
times however long the line grows.
"""

from __future__ import annotations

from . import _log

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import List

# Eight times the longest real answer line, with room for padding and a prefix.
MAX_LINE = 4096


class LineBuffer:
    """Collects bytes and hands out complete, non-empty, stripped lines."""

    __slots__ = ("_pending", "_dropping", "name")

    def __init__(self, name: str = "modem") -> None:
        self._pending = bytearray()
        # True while the rest of an overlong line is being skipped.
        self._dropping = False
        self.name = name

    def __len__(self) -> int:
        """Bytes held for the unfinished line."""
        return len(self._pending)

    def feed(self, data: bytes) -> List[str]:
        """Adds ``data`` and returns the lines it completed."""
        if not data:
            return []
        data = data.replace(b"\0", b"")
        # Only the new bytes are searched: the pending ones are known to hold no line end.
        last_end = max(data.rfind(b"\r"), data.rfind(b"\n"))
        if last_end < 0:
            self._keep(data)
            return []
        raw_lines = data[:last_end].replace(b"\n", b"\r").split(b"\r")
        first = raw_lines[0]
        if self._dropping:
            self._dropping = False
            raw_lines[0] = b""
        elif self._pending:
            raw_lines[0] = bytes(self._pending) + first
        del self._pending[:]
        lines = []
        for raw in raw_lines:
            if len(raw) > MAX_LINE:
                self._log_drop()
                continue
            line = raw.decode("utf-8", "replace").strip()
            if line:
                lines.append(line)
        self._keep(data[last_end + 1:])
        return lines

    def _keep(self, data: bytes) -> None:
        if self._dropping:
            return
        if len(self._pending) + len(data) > MAX_LINE:
            self._log_drop()
            self._dropping = True
            del self._pending[:]
            return
        self._pending += data

    def _log_drop(self) -> None:
        _log.debug("%s: dropping a line longer than any answer (over %d bytes)", self.name, MAX_LINE)

    def partial(self) -> str:
        """The unterminated tail (where a "> " prompt waits), stripped."""
        return self._pending.decode("utf-8", "replace").strip()

    def clear(self) -> None:
        del self._pending[:]
        self._dropping = False
