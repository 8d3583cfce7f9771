"""The message text, from the command line or standard input, checked before anything is sent."""

from __future__ import annotations

import locale
import sys

from ..validation import check_text
from .usage import UsageError

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Optional


def _decode(data: bytes, encoding: str) -> str:
    try:
        return data.decode(encoding)
    except UnicodeDecodeError as error:
        raise UsageError(
            "the text on standard input is not valid %s (byte 0x%02x at %d)" % (encoding, data[error.start], error.start)
        ) from None


def message_text(argument: Optional[str]) -> str:
    """TEXT as given, or standard input when it is absent or "-" (one final line end dropped)."""
    if argument is None or argument == "-":
        encoding = getattr(sys.stdin, "encoding", None) or locale.getpreferredencoding(False)
        text = _decode(sys.stdin.buffer.read(), encoding)
        if text.endswith("\n"):
            text = text[:-2] if text.endswith("\r\n") else text[:-1]
    else:
        text = argument
    try:
        check_text(text)
    except ValueError:
        # Bytes that the locale cannot decode reach argv as lone surrogates.
        raise UsageError(
            "the text is not valid in the terminal's encoding (%s)" % (sys.getfilesystemencoding())
        ) from None
    if not text:
        raise UsageError("the text is empty: nothing to send")
    return text
