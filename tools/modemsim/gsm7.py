"""The GSM 7-bit default alphabet and its extension table (3GPP TS 23.038, 6.2.1).

Only tables and septet packing live here; the decoder (``modemsim.pdu``) and the
test-side encoder (``modemsim.encoder``) both read them.
"""

from __future__ import annotations

from typing import Dict, List

ESCAPE = 0x1B

#: Code point -> character of the default alphabet (0x1B is the escape to the
#: extension table and is never a character of its own).
DEFAULT = (
    "@£$¥èéùìòÇ\nØø\rÅå"
    "Δ_ΦΓΛΩΠΨΣΘΞ\x1bÆæßÉ"
    " !\"#¤%&'()*+,-./"
    "0123456789:;<=>?"
    "¡ABCDEFGHIJKLMNO"
    "PQRSTUVWXYZÄÖÑÜ§"
    "¿abcdefghijklmno"
    "pqrstuvwxyzäöñüà"
)
assert len(DEFAULT) == 128

#: Code point after ESC -> character of the extension table.
EXTENSION: Dict[int, str] = {
    0x0A: "\f",
    0x14: "^",
    0x28: "{",
    0x29: "}",
    0x2F: "\\",
    0x3C: "[",
    0x3D: "~",
    0x3E: "]",
    0x40: "|",
    0x65: "€",
}

#: Character -> code point(s), for encoders.
CHAR_TO_SEPTETS: Dict[str, List[int]] = {
    ch: [code] for code, ch in enumerate(DEFAULT) if code != ESCAPE
}
CHAR_TO_SEPTETS.update({ch: [ESCAPE, code] for code, ch in EXTENSION.items()})


def unpack_septets(data: bytes, count: int) -> List[int]:
    """The first ``count`` septets packed little-endian into ``data``."""
    septets = []
    for index in range(count):
        bit = index * 7
        octet, shift = divmod(bit, 8)
        value = data[octet] >> shift
        if shift > 1:
            value |= data[octet + 1] << (8 - shift)
        septets.append(value & 0x7F)
    return septets


def pack_septets(septets: List[int], fill_bits: int = 0) -> bytes:
    """Pack septets little-endian, after ``fill_bits`` zero bits (UDH alignment)."""
    acc = 0
    nbits = fill_bits
    for septet in septets:
        acc |= (septet & 0x7F) << nbits
        nbits += 7
    return acc.to_bytes((nbits + 7) // 8, "little") if nbits else b""


def septets_to_text(septets: List[int]) -> str:
    """Map code points to text, resolving escapes as a handset would.

    An escape followed by a code that the extension table lacks shows the
    default-alphabet character of that code (TS 23.038); a trailing lone escape
    shows nothing.
    """
    out = []
    escaped = False
    for code in septets:
        if escaped:
            escaped = False
            out.append(EXTENSION.get(code, DEFAULT[code] if code != ESCAPE else " "))
        elif code == ESCAPE:
            escaped = True
        else:
            out.append(DEFAULT[code])
    return "".join(out)
