"""Splits the byte stream of a modem into answer lines.

Modems end lines with CR LF, but some send CR or LF alone; some pad with NUL
bytes; noise on the line may be anything, including bytes that are not UTF-8.
"""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import List


class LineBuffer:
    """Collects bytes and hands out complete, non-empty, stripped lines."""

    __slots__ = ("_pending",)

    def __init__(self) -> None:
        self._pending = bytearray()

    def feed(self, data: bytes) -> List[str]:
        """Adds ``data`` and returns the lines it completed."""
        if data:
            self._pending += data.replace(b"\0", b"")
        last_end = max(self._pending.rfind(b"\r"), self._pending.rfind(b"\n"))
        if last_end < 0:
            return []
        complete = bytes(self._pending[:last_end])
        del self._pending[: last_end + 1]
        lines = []
        for raw in complete.replace(b"\n", b"\r").split(b"\r"):
            line = raw.decode("utf-8", "replace").strip()
            if line:
                lines.append(line)
        return lines

    def partial(self) -> str:
        """The unterminated tail (where a "> " prompt waits), stripped."""
        return self._pending.decode("utf-8", "replace").strip()

    def clear(self) -> None:
        del self._pending[:]
