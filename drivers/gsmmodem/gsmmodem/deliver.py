"""SMS-DELIVER (3GPP TS 23.040 9.2.2.1): a message the network brings to the modem.

A PDU comes as hex after "+CMT: [<alpha>],<length>", or read back with AT+CMGR /
AT+CMGL; the <length> counts the TPDU only, which tells whether the service
centre's address comes first. The text is in the GSM 7-bit alphabet (with the
extension table), UCS2 (UTF-16, surrogate pairs included) or 8-bit data, as the
data coding scheme (3GPP TS 23.038 4) says; a user data header may carry the
concatenation element with an 8-bit (IEI 0x00) or 16-bit (IEI 0x08) reference.
"""

from __future__ import annotations

from . import gsm7
from .tpdu import MalformedPdu, address, pdu_octets, timestamp

TYPE_CHECKING = False
if TYPE_CHECKING:
    import datetime
    from typing import List, Optional, Union

GSM7 = "gsm7"
UCS2 = "ucs2"
EIGHT_BIT = "8bit"

_MTI_DELIVER = 0x00
_UDHI = 0x40
_IEI_CONCAT_8 = 0x00
_IEI_CONCAT_16 = 0x08
# TP-UDL bounds: 160 septets, or 140 octets.
_MAX_SEPTETS = 160
_MAX_OCTETS = 140


class MalformedDeliver(MalformedPdu):
    """The hex is not a well-formed SMS-DELIVER."""


class Concat:
    """The concatenation element of one part: ``reference`` (8 or 16 ``bits``),
    ``total`` parts and this part's ``sequence`` (from 1)."""

    __slots__ = ("reference", "bits", "total", "sequence")

    def __init__(self, reference: int, bits: int, total: int, sequence: int) -> None:
        self.reference = reference
        self.bits = bits
        self.total = total
        self.sequence = sequence

    def __repr__(self) -> str:
        return "Concat(%d/%d, reference %d, %d-bit)" % (self.sequence, self.total, self.reference, self.bits)


class Deliver:
    """One decoded SMS-DELIVER: ``number`` (the sender as the network gives it: "+"
    and digits when international, the digits alone when national or unknown, the
    name of an alphanumeric sender), ``toa`` (its type of address), ``time`` (TP-SCTS,
    timezone-aware), ``encoding`` (GSM7, UCS2 or EIGHT_BIT), ``text``, ``units`` (the
    text's septets, or its octets: what parts are joined by), ``concat`` (None for a
    message of one part), ``smsc`` (None when the modem did not give it), ``pid``,
    ``dcs`` and ``user_data`` (TP-UD without its header, as sent)."""

    __slots__ = ("number", "toa", "time", "encoding", "text", "units", "concat", "smsc", "pid", "dcs", "user_data")

    def __init__(
        self,
        number: str,
        toa: int,
        time: datetime.datetime,
        encoding: str,
        units: Union[List[int], bytes],
        concat: Optional[Concat],
        smsc: Optional[str],
        pid: int,
        dcs: int,
        user_data: bytes,
    ) -> None:
        self.number = number
        self.toa = toa
        self.time = time
        self.encoding = encoding
        self.units = units
        self.text = text_of(encoding, units)
        self.concat = concat
        self.smsc = smsc
        self.pid = pid
        self.dcs = dcs
        self.user_data = user_data

    def __repr__(self) -> str:
        return "Deliver(number=%r, time=%s, encoding=%s, text=%r, concat=%r)" % (
            self.number, self.time.isoformat(), self.encoding, self.text, self.concat,
        )


def text_of(encoding: str, units: Union[List[int], bytes]) -> str:
    """The text of septets (GSM7) or octets (UCS2: a lone surrogate or an odd last octet
    shows as U+FFFD; 8-bit data: one character per octet, as Latin-1 reads it)."""
    if encoding == GSM7:
        return gsm7.decode_septets(list(units))
    if encoding == UCS2:
        return bytes(units).decode("utf-16-be", "replace")
    return bytes(units).decode("latin-1")


def alphabet(dcs: int) -> str:
    """GSM7, EIGHT_BIT or UCS2 for a TP-DCS octet (3GPP TS 23.038 4). Reserved values
    read as GSM 7-bit, as the standard tells a receiver to."""
    group = dcs >> 4
    if group <= 0x07:  # general data coding, also "marked for automatic deletion"
        if dcs & 0x20:
            return EIGHT_BIT  # compressed: no text to show, only its octets
        return (GSM7, EIGHT_BIT, UCS2, GSM7)[(dcs >> 2) & 0x03]
    if group == 0x0E:  # message waiting, store, UCS2
        return UCS2
    if group == 0x0F:  # data coding / message class
        return EIGHT_BIT if dcs & 0x04 else GSM7
    return GSM7  # message waiting (discard, store) and the reserved groups


def decode_deliver(pdu_hex: str, tpdu_length: Optional[int] = None) -> Deliver:
    """Decodes one SMS-DELIVER; raises MalformedDeliver for anything else."""
    try:
        octets, smsc = pdu_octets(pdu_hex, tpdu_length)
        first = octets.octet("first octet")
        if first & 0x03 != _MTI_DELIVER:
            raise MalformedDeliver("not an SMS-DELIVER: TP-MTI %d" % (first & 0x03))
        number, toa = address(octets, "TP-OA")
        pid = octets.octet("TP-PID")
        dcs = octets.octet("TP-DCS")
        sent = timestamp(octets.take(7, "TP-SCTS"), "TP-SCTS")
        length = octets.octet("TP-UDL")
        encoding = alphabet(dcs)
        if encoding == GSM7:
            if length > _MAX_SEPTETS:
                raise MalformedDeliver("TP-UDL of %d septets" % length)
            data = octets.take((length * 7 + 7) // 8, "TP-UD")
        else:
            if length > _MAX_OCTETS:
                raise MalformedDeliver("TP-UDL of %d octets" % length)
            data = octets.take(length, "TP-UD")
        header = b""
        if first & _UDHI:
            if not data or data[0] + 1 > len(data):
                raise MalformedDeliver("the user data header runs past the user data")
            header = data[1:1 + data[0]]
        concat = _concatenation(header)
        if encoding == GSM7:
            # The header and its fill bits take whole septets.
            skip = ((len(header) + 1) * 8 + 6) // 7 if first & _UDHI else 0
            if skip > length:
                raise MalformedDeliver("the user data header is longer than TP-UDL")
            units = gsm7.unpack_septets(data, length - skip, skip)  # type: Union[List[int], bytes]
            user_data = data[len(header) + 1:] if first & _UDHI else data
        else:
            user_data = units = data[len(header) + 1:] if first & _UDHI else data
    except MalformedDeliver:
        raise
    except MalformedPdu as error:
        raise MalformedDeliver(str(error)) from None
    return Deliver(number, toa, sent, encoding, units, concat, smsc, pid, dcs, user_data)


def _concatenation(header: bytes) -> Optional[Concat]:
    """The concatenation element among the information elements of a header; None when
    there is none, or one a receiver must ignore (total or sequence 0, sequence past the
    total: 3GPP TS 23.040 9.2.3.24.1)."""
    position = 0
    found = None  # type: Optional[Concat]
    while position + 2 <= len(header):
        iei, size = header[position], header[position + 1]
        value = header[position + 2:position + 2 + size]
        position += 2 + size
        if len(value) < size:
            break  # an element cut short: the header ends there
        if iei == _IEI_CONCAT_8 and size == 3:
            found = Concat(value[0], 8, value[1], value[2])
        elif iei == _IEI_CONCAT_16 and size == 4:
            found = Concat(value[0] << 8 | value[1], 16, value[2], value[3])
    if found is None or not (1 <= found.sequence <= found.total):
        return None
    return found


def part_key(deliver: Deliver) -> str:
    """What tells one part from every other, the same each time the network delivers it
    again: sender, centre time stamp, concatenation reference ("-" for a message of one
    part) with its size, sequence and total, and a digest of the user data (two messages
    a sender sent within one second differ there)."""
    concat = deliver.concat
    reference = "-" if concat is None else "%d/%d" % (concat.reference, concat.bits)
    sequence, total = (1, 1) if concat is None else (concat.sequence, concat.total)
    import hashlib  # here: a program that only sends does not load it

    digest = hashlib.sha256(deliver.user_data).hexdigest()[:12]
    return "%s|%s|%s|%d/%d|%s" % (deliver.number, deliver.time.isoformat(), reference, sequence, total, digest)
