"""The GSM 7-bit default alphabet and its extension table (3GPP TS 23.038 6.2.1), and septet packing."""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Dict, List, Optional, Sequence, Tuple

ESCAPE = 0x1B

# Code 0x00 to 0x7F in order; 0x1B is the escape to the extension table, not a character.
_DEFAULT_ALPHABET = (
    "@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞ\x1bÆæßÉ"
    " !\"#¤%&'()*+,-./0123456789:;<=>?"
    "¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§"
    "¿abcdefghijklmnopqrstuvwxyzäöñüà"
)

# Characters reached through the escape; each costs two septets. The form feed
# at 0x0A is left out on purpose: control characters other than CR and LF are
# sent in UCS2 so that they arrive as the characters the caller gave.
_EXTENSION = {
    "^": 0x14,
    "{": 0x28,
    "}": 0x29,
    "\\": 0x2F,
    "[": 0x3C,
    "~": 0x3D,
    "]": 0x3E,
    "|": 0x40,
    "€": 0x65,
}

_SEPTETS = {}  # type: Dict[str, Tuple[int, ...]]
for _code, _char in enumerate(_DEFAULT_ALPHABET):
    if _code != ESCAPE:
        _SEPTETS[_char] = (_code,)
for _char, _code in _EXTENSION.items():
    _SEPTETS[_char] = (ESCAPE, _code)
del _code, _char


def to_septets(text: str) -> Optional[List[Tuple[int, ...]]]:
    """The septets of each character of ``text`` (one, or two for an extension
    character), or None when a character is not in the GSM 7-bit alphabet."""
    table = _SEPTETS
    septets = []
    for char in text:
        code = table.get(char)
        if code is None:
            return None
        septets.append(code)
    return septets


def pack(septets: Sequence[int], fill_bits: int = 0) -> bytes:
    """Packs septets into octets, least significant bit first, after ``fill_bits`` zero bits.

    The fill bits align the first septet to a septet boundary after a user data header.
    """
    bits = fill_bits + 7 * len(septets)
    accumulator = 0
    shift = fill_bits
    for septet in septets:
        accumulator |= septet << shift
        shift += 7
    return accumulator.to_bytes((bits + 7) // 8, "little")


_EXTENSION_CHARS = {code: char for char, code in _EXTENSION.items()}
# Received, the form feed (page break) reads as itself; an escape followed by a second
# escape (reserved for another table) shows as a space.
_EXTENSION_CHARS[0x0A] = "\f"
_EXTENSION_CHARS[ESCAPE] = " "


def unpack_septets(data: bytes, count: int, skip: int = 0) -> List[int]:
    """Septets ``skip`` to ``skip + count`` packed in ``data``, least significant bit first
    (``skip``: the septets a user data header fills)."""
    accumulator = int.from_bytes(data, "little")
    return [(accumulator >> (7 * index)) & 0x7F for index in range(skip, skip + count)]


def decode_septets(septets: Sequence[int]) -> str:
    """The text of ``septets``, escapes resolved as a handset resolves them (3GPP TS
    23.038 6.2.1.1): a code the extension table lacks shows its default character, and
    a final lone escape nothing."""
    chars = []
    escaped = False
    for code in septets:
        if escaped:
            escaped = False
            chars.append(_EXTENSION_CHARS.get(code, _DEFAULT_ALPHABET[code]))
        elif code == ESCAPE:
            escaped = True
        else:
            chars.append(_DEFAULT_ALPHABET[code])
    return "".join(chars)


def unpack_text(data: bytes, count: int) -> str:
    """The text of the first ``count`` septets packed in ``data``."""
    return decode_septets(unpack_septets(data, count))
