"""Fields that the TPDUs a modem hands over share (3GPP TS 23.040 9.1.2, 9.2.3): the
service centre part before them, addresses in semi-octets or packed GSM 7-bit, and
the centre's time stamps with their time zone. Read by status_report.py and deliver.py.
"""

from __future__ import annotations

from . import gsm7
from .exceptions import GsmModemException

TYPE_CHECKING = False
if TYPE_CHECKING:
    import datetime
    from typing import Optional, Tuple

_TON_INTERNATIONAL = 0x10
_TON_ALPHANUMERIC = 0x50
_SEMI_OCTET_DIGITS = "0123456789*#abc"


class MalformedPdu(GsmModemException, ValueError):
    """The hex is not a well-formed TPDU of the kind expected."""


class Octets:
    """The octets of a PDU, read in order; running out raises MalformedPdu."""

    __slots__ = ("data", "pos")

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.pos = 0

    def take(self, count: int, what: str) -> bytes:
        end = self.pos + count
        if end > len(self.data):
            raise MalformedPdu("cut short in %s (%d octets)" % (what, len(self.data)))
        chunk = self.data[self.pos:end]
        self.pos = end
        return chunk

    def octet(self, what: str) -> int:
        return self.take(1, what)[0]

    def rest(self) -> bytes:
        return self.data[self.pos:]


def pdu_octets(pdu_hex: str, tpdu_length: Optional[int]) -> Tuple[Octets, Optional[str]]:
    """The octets of ``pdu_hex`` placed at the TPDU, and the service centre's number.

    ``tpdu_length`` (the <length> of +CMT, +CDS, +CMGR or +CMGL, which counts the
    TPDU only) tells whether a service centre part comes first; without it the hex
    must be the TPDU alone.
    """
    try:
        data = bytes.fromhex(pdu_hex.strip())
    except ValueError:
        raise MalformedPdu("not hex: %r" % pdu_hex[:40]) from None
    octets = Octets(data)
    smsc = None
    if tpdu_length is not None and len(data) != tpdu_length:
        smsc_length = octets.octet("service centre length")
        if len(data) != 1 + smsc_length + tpdu_length:
            raise MalformedPdu(
                "%d octets do not make a service centre part and a %d-octet TPDU" % (len(data), tpdu_length)
            )
        if smsc_length:
            toa = octets.octet("service centre type")
            body = octets.take(smsc_length - 1, "service centre")
            padded = bool(body) and body[-1] >> 4 == 0x0F
            smsc = semi_octet_number(body, len(body) * 2 - padded, toa)
    return octets, smsc


def address(octets: Octets, what: str) -> Tuple[str, int]:
    """(number, type of address) of an address field: "+" and digits for an international
    number, the digits alone for others, the text of an alphanumeric one (GSM 7-bit)."""
    digits = octets.octet(what + " length")
    toa = octets.octet(what + " type")
    if not toa & 0x80:
        raise MalformedPdu("%s type 0x%02X lacks its top bit" % (what, toa))
    body = octets.take((digits + 1) // 2, what)
    if toa & 0x70 == _TON_ALPHANUMERIC:
        return gsm7.unpack_text(body, digits * 4 // 7), toa
    return semi_octet_number(body, digits, toa), toa


def semi_octet_number(body: bytes, digits: int, toa: int) -> str:
    chars = []
    for index in range(digits):
        octet = body[index // 2]
        nibble = octet >> 4 if index % 2 else octet & 0x0F
        if nibble == 0x0F:
            raise MalformedPdu("filler F among the digits of %s" % body.hex().upper())
        chars.append(_SEMI_OCTET_DIGITS[nibble])
    if digits % 2 and body[-1] >> 4 != 0x0F:
        raise MalformedPdu("odd digit count without the F filler in %s" % body.hex().upper())
    text = "".join(chars)
    return "+" + text if toa & 0x70 == _TON_INTERNATIONAL else text


def timestamp(raw: bytes, what: str) -> datetime.datetime:
    """A time stamp (TP-SCTS, TP-DT): seven swapped semi-octet pairs, the last the
    time zone in quarter hours (bit 3 its sign), as a timezone-aware datetime."""
    # Imported here: only a report or a received message needs it, and a program
    # that sends without waiting for one should not pay for loading it.
    import datetime

    values = []
    for octet in raw[:6]:
        low, high = octet & 0x0F, octet >> 4
        if low > 9 or high > 9:
            raise MalformedPdu("%s: octet %02X is not two digits" % (what, octet))
        values.append(low * 10 + high)
    zone = raw[6]
    tens, units = zone & 0x07, zone >> 4
    if units > 9:
        raise MalformedPdu("%s: time zone octet %02X is not two digits" % (what, zone))
    quarters = tens * 10 + units
    if quarters > 4 * 18:
        raise MalformedPdu("%s: time zone of %d quarter hours" % (what, quarters))
    offset = datetime.timedelta(minutes=15 * quarters)
    year, month, day, hour, minute, second = values
    try:
        return datetime.datetime(
            2000 + year, month, day, hour, minute, second,
            tzinfo=datetime.timezone(-offset if zone & 0x08 else offset),
        )
    except ValueError as error:
        raise MalformedPdu("%s is not a date: %s" % (what, error)) from None
