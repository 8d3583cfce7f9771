"""The user data of a text's parts (3GPP TS 23.040 9.2.3.24, TS 23.038): the text in
GSM 7-bit, UCS2 or 8-bit data, split into concatenated parts with an 8- or 16-bit
reference when it is long. Shared by the test-side SMS-SUBMIT encoder (``encoder``)
and the messages the simulated network delivers (``incoming``).
"""

from __future__ import annotations

from typing import Callable, List, Optional, Tuple

from . import gsm7

GSM7_PART_LIMIT = 160
GSM7_CONCAT_LIMIT = 153  # septets per part after a 6-octet concatenation header
UCS2_PART_LIMIT = 70
UCS2_CONCAT_LIMIT = 67  # UTF-16 units per part
EIGHT_BIT_PART_LIMIT = 140
EIGHT_BIT_CONCAT_LIMIT = 134


def gsm7_septets(text: str) -> Optional[List[int]]:
    """Code points for ``text`` in the default alphabet + extension, or None."""
    out: List[int] = []
    for ch in text:
        codes = gsm7.CHAR_TO_SEPTETS.get(ch)
        if codes is None:
            return None
        out.extend(codes)
    return out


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


DCS = {"gsm7": 0x00, "8bit": 0x04, "ucs2": 0x08}


def user_data(
    text: str,
    encoding: Optional[str] = None,
    reference: int = 0x42,
    reference_bits: int = 8,
    split_pairs: bool = False,
) -> Tuple[str, List[Tuple[int, bytes]]]:
    """(encoding, [(TP-UDL, TP-UD with its header)] one per part) for ``text``.

    ``encoding``: "gsm7", "8bit" (text taken as latin-1) or "ucs2"; None picks
    GSM-7 when every character fits, else UCS2. ``split_pairs=True`` cuts escape
    and surrogate pairs between parts (a broken encoder's output).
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
    elif encoding == "ucs2":
        raw = text.encode("utf-16-be", errors="surrogatepass")
        units = [int.from_bytes(raw[i : i + 2], "big") for i in range(0, len(raw), 2)]
        single, multi = UCS2_PART_LIMIT, UCS2_CONCAT_LIMIT
        keep = _surrogate_at_cut
    elif encoding == "8bit":
        units = list(text.encode("latin-1"))
        single, multi = EIGHT_BIT_PART_LIMIT, EIGHT_BIT_CONCAT_LIMIT
        keep = _never
    else:
        raise ValueError("unknown encoding %r" % encoding)

    if reference_bits == 16:
        multi -= 1  # the header is one octet longer
    if split_pairs:
        keep = _never
    chunks = [units] if len(units) <= single else _split(units, multi, keep)

    parts: List[Tuple[int, bytes]] = []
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
        parts.append((udl, ud))
    return encoding, parts
