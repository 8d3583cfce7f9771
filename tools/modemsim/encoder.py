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
from typing import List, Optional

from .network import semi_octets, smsc_part
from .userdata import DCS, user_data


@dataclass
class EncodedPart:
    hex: str
    length: int


def _address(number: str) -> bytes:
    if number.startswith("+"):
        digits, toa = number[1:], 0x91
    else:
        digits, toa = number, 0x81
    return bytes([len(digits), toa]) + semi_octets(digits)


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
    encoding, parts_data = user_data(text, encoding, reference, reference_bits, split_pairs)
    parts = []
    for seq, (udl, ud) in enumerate(parts_data, start=1):
        udh = len(parts_data) > 1
        first = 0x01
        if validity is not None:
            first |= 0x10
        if udh:
            first |= 0x40
        if status_report:
            first |= 0x20
        tpdu = bytes([first, (mr + seq - 1) & 0xFF]) + _address(number)
        tpdu += bytes([0x00, DCS[encoding]])
        if validity is not None:
            tpdu += bytes([validity])
        tpdu += bytes([udl]) + ud
        parts.append(EncodedPart((smsc_part(smsc) + tpdu).hex().upper(), len(tpdu)))
    return parts
