"""SMS-SUBMIT PDU *encoder*: a test helper, kept apart from the decoder in ``pdu``.

It builds what a client would type after ``AT+CMGS=<length>``, so that tests can
drive the simulator with plain AT lines. Nothing in the simulator itself uses it.

    >>> parts = encode_submit("+4915112345678", "Hello €")
    >>> parts[0].length, parts[0].hex[:6]
    (21, '000100')

Each returned :class:`EncodedPart` has ``hex`` (SMSC part + TPDU, upper-case hex)
and ``length`` (TPDU octets: the number for ``AT+CMGS=``).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, List, Optional

from . import gsm7
from .network import semi_octets, smsc_part

GSM7_PART_LIMIT = 160
GSM7_CONCAT_LIMIT = 153  # septets per part after a 6-octet concatenation header
UCS2_PART_LIMIT = 70
UCS2_CONCAT_LIMIT = 67  # UTF-16 units per part
EIGHT_BIT_PART_LIMIT = 140
EIGHT_BIT_CONCAT_LIMIT = 134


@dataclass
class EncodedPart:
    hex: str
    length: int


def gsm7_septets(text: str) -> Optional[List[int]]:
    """Code points for ``text`` in the default alphabet + extension, or None."""
    out: List[int] = []
    for ch in text:
        codes = gsm7.CHAR_TO_SEPTETS.get(ch)
        if codes is None:
            return None
        out.extend(codes)
    return out


def _address(number: str) -> bytes:
    if number.startswith("+"):
        digits, toa = number[1:], 0x91
    else:
        digits, toa = number, 0x81
    return bytes([len(digits), toa]) + semi_octets(digits)


Cut = Callable[[List[int], int], bool]  # (units, index) -> True when a cut there splits a pair


def _never(units: List[int], cut: int) -> bool:
    return False


def _split(units: List[int], size: int, keep_together: Cut) -> List[List[int]]:
    """Split into chunks of at most ``size`` units, never cutting where keep_together says."""
    chunks = []
    start = 0
    while start < len(units):
        cut = min(start + size, len(units))
        if cut < len(units) and keep_together(units, cut):
            cut -= 1
        chunks.append(units[start:cut])
        start = cut
    return chunks


def _escape_at_cut(units: List[int], cut: int) -> bool:
    # A cut right after an ESC would split an escape pair (ESC is never a second half).
    return units[cut - 1] == gsm7.ESCAPE


def _surrogate_at_cut(units: List[int], cut: int) -> bool:
    return 0xD800 <= units[cut - 1] <= 0xDBFF


def encode_submit(
    number: str,
    text: str,
    encoding: Optional[str] = None,
    *,
    smsc: Optional[str] = None,
    reference: int = 0x42,
    reference_bits: int = 8,
    validity: Optional[int] = None,
    mr: int = 0,
    status_report: bool = False,
    split_pairs: bool = False,
) -> List[EncodedPart]:
    """Encode ``text`` to ``number`` as one or more SMS-SUBMIT PDUs.

    ``encoding``: "gsm7", "8bit" (text taken as latin-1) or "ucs2"; None picks
    GSM-7 when every character fits, else UCS2. Long texts become concatenated
    parts with an 8-bit (``reference_bits=8``) or 16-bit concatenation header.
    ``validity``: a relative TP-VP octet, or None for no validity period.
    ``split_pairs=True`` deliberately cuts escape and surrogate pairs between
    parts (to test how a receiver shows a broken encoder's output).
    """
    septets = gsm7_septets(text)
    if encoding is None:
        encoding = "gsm7" if septets is not None else "ucs2"

    if encoding == "gsm7":
        if septets is None:
            raise ValueError("text has characters outside the GSM 7-bit alphabet")
        units: List[int] = septets
        single, multi = GSM7_PART_LIMIT, GSM7_CONCAT_LIMIT
        keep: Cut = _escape_at_cut
        dcs = 0x00
    elif encoding == "ucs2":
        raw = text.encode("utf-16-be", errors="surrogatepass")
        units = [int.from_bytes(raw[i : i + 2], "big") for i in range(0, len(raw), 2)]
        single, multi = UCS2_PART_LIMIT, UCS2_CONCAT_LIMIT
        keep = _surrogate_at_cut
        dcs = 0x08
    elif encoding == "8bit":
        units = list(text.encode("latin-1"))
        single, multi = EIGHT_BIT_PART_LIMIT, EIGHT_BIT_CONCAT_LIMIT
        keep = _never
        dcs = 0x04
    else:
        raise ValueError("unknown encoding %r" % encoding)

    if reference_bits == 16:
        multi -= 1  # the header is one octet longer
    if split_pairs:
        keep = _never
    chunks = [units] if len(units) <= single else _split(units, multi, keep)

    parts = []
    for seq, chunk in enumerate(chunks, start=1):
        udh = b""
        if len(chunks) > 1:
            if reference_bits == 16:
                ie = bytes([0x08, 4, (reference >> 8) & 0xFF, reference & 0xFF, len(chunks), seq])
            else:
                ie = bytes([0x00, 3, reference & 0xFF, len(chunks), seq])
            udh = bytes([len(ie)]) + ie
        if encoding == "gsm7":
            fill = (7 - (len(udh) * 8) % 7) % 7
            header_septets = (len(udh) * 8 + fill) // 7
            ud = udh + gsm7.pack_septets(chunk, fill)
            udl = header_septets + len(chunk)
        elif encoding == "ucs2":
            body = b"".join(u.to_bytes(2, "big") for u in chunk)
            ud = udh + body
            udl = len(ud)
        else:
            ud = udh + bytes(chunk)
            udl = len(ud)
        first = 0x01
        if validity is not None:
            first |= 0x10
        if udh:
            first |= 0x40
        if status_report:
            first |= 0x20
        tpdu = bytes([first, (mr + seq - 1) & 0xFF]) + _address(number)
        tpdu += bytes([0x00, dcs])
        if validity is not None:
            tpdu += bytes([validity])
        tpdu += bytes([udl]) + ud
        parts.append(EncodedPart((smsc_part(smsc) + tpdu).hex().upper(), len(tpdu)))
    return parts
