"""SMS-SUBMIT PDUs (3GPP TS 23.040 9.2.2.2) for a text, split into concatenated parts when long.

The text goes in the GSM 7-bit alphabet when every character has a code in it
(its extension characters count two septets), otherwise in UCS2, that is UTF-16
with surrogate pairs for characters beyond the Basic Multilingual Plane. A text
too long for one message is split into parts carrying an 8-bit concatenation
header; a split never separates an escape from its character, nor the two
halves of a surrogate pair.
"""

from __future__ import annotations

from . import gsm7

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import List, Sequence, Tuple, TypeVar

    Unit = TypeVar("Unit", bound=Sequence[object])

# TP-MTI = SMS-SUBMIT, TP-VPF = relative validity period; TP-UDHI added for parts,
# TP-SRR when the sender wants a status report.
_FIRST_OCTET = 0x11
_UDHI = 0x40
_SRR = 0x20
# Relative validity period: 0xAA is four days.
_VALIDITY_PERIOD = 0xAA
_DCS_GSM7 = 0x00
_DCS_UCS2 = 0x08

_GSM7_SINGLE = 160  # septets in a message of one part
_GSM7_PART = 153  # septets left in a part after the 7 septets of the concatenation header
_UCS2_SINGLE = 70  # UTF-16 code units
_UCS2_PART = 67
MAX_PARTS = 255


class SubmitPdu:
    """One SMS-SUBMIT as AT+CMGS takes it: ``hex`` is the SMSC part ("00", the
    SIM's service centre) followed by the TPDU; ``tpdu_octets`` is the length
    AT+CMGS=<n> announces, which counts the TPDU only."""

    __slots__ = ("hex", "tpdu_octets")

    def __init__(self, tpdu: bytes) -> None:
        self.hex = "00" + tpdu.hex().upper()
        self.tpdu_octets = len(tpdu)

    def __repr__(self) -> str:
        return "SubmitPdu(%r)" % self.hex


def encode_address(number: str) -> bytes:
    """Destination address: digit count, type (0x91 international with a leading +,
    else 0x81 unknown), digits as swapped semi-octets padded with F."""
    international = number.startswith("+")
    digits = number[1:] if international else number
    padded = digits + "F" if len(digits) % 2 else digits
    swapped = "".join(padded[i + 1] + padded[i] for i in range(0, len(padded), 2))
    return bytes((len(digits), 0x91 if international else 0x81)) + bytes.fromhex(swapped)


def build_submit_pdus(number: str, text: str, reference: int, status_report: bool = False) -> List[SubmitPdu]:
    """The PDUs that send ``text`` to ``number``; ``reference`` (0-255) ties the parts
    together; ``status_report`` asks the network for a status report on each part.

    Raises ValueError when the text needs more than 255 parts.
    """
    septets = gsm7.to_septets(text)
    if septets is not None:
        chunks = _split(septets, _GSM7_SINGLE, _GSM7_PART)
        user_data = [_gsm7_user_data(chunk, header) for chunk, header in _headers(chunks, reference)]
        dcs = _DCS_GSM7
    else:
        units = [char.encode("utf-16-be") for char in text]
        chunks_ucs2 = _split(units, _UCS2_SINGLE * 2, _UCS2_PART * 2)
        user_data = [_ucs2_user_data(chunk, header) for chunk, header in _headers(chunks_ucs2, reference)]
        dcs = _DCS_UCS2
    address = encode_address(number)
    concatenated = len(user_data) > 1
    first_octet = _FIRST_OCTET | (_UDHI if concatenated else 0) | (_SRR if status_report else 0)
    return [
        SubmitPdu(
            bytes((first_octet, 0x00))  # TP-MR 0: the modem assigns the reference
            + address
            + bytes((0x00, dcs, _VALIDITY_PERIOD, length))  # TP-PID, TP-DCS, TP-VP, TP-UDL
            + data
        )
        for length, data in user_data
    ]


def _split(units: List[Unit], single: int, per_part: int) -> List[List[Unit]]:
    """Groups ``units`` (each a character's septets or bytes) into parts without
    splitting a unit: one part if the whole fits in ``single``, else parts of at most ``per_part``."""
    if sum(len(unit) for unit in units) <= single:
        return [units]
    parts = []  # type: List[List[Unit]]
    current = []  # type: List[Unit]
    size = 0
    for unit in units:
        if size + len(unit) > per_part:
            parts.append(current)
            current, size = [], 0
        current.append(unit)
        size += len(unit)
    parts.append(current)
    if len(parts) > MAX_PARTS:
        raise ValueError(
            "text too long: it needs %d messages, at most %d can be joined" % (len(parts), MAX_PARTS)
        )
    return parts


def _headers(chunks: List[List[Unit]], reference: int) -> List[Tuple[List[Unit], bytes]]:
    """Each chunk with its user data header: none for a single part, else the
    8-bit concatenation element (IEI 00: reference, total, sequence number)."""
    if len(chunks) == 1:
        return [(chunks[0], b"")]
    total = len(chunks)
    return [
        (chunk, bytes((0x05, 0x00, 0x03, reference & 0xFF, total, number)))
        for number, chunk in enumerate(chunks, 1)
    ]


def _gsm7_user_data(chunk: List[Tuple[int, ...]], header: bytes) -> Tuple[int, bytes]:
    """(TP-UDL in septets, TP-UD) for GSM 7-bit text after an optional header."""
    septets = [septet for char in chunk for septet in char]
    header_septets = (len(header) * 8 + 6) // 7
    fill_bits = header_septets * 7 - len(header) * 8
    return header_septets + len(septets), header + gsm7.pack(septets, fill_bits)


def _ucs2_user_data(chunk: List[bytes], header: bytes) -> Tuple[int, bytes]:
    """(TP-UDL in octets, TP-UD) for UCS2 text after an optional header."""
    data = header + b"".join(chunk)
    return len(data), data
