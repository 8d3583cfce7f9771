"""SMS-STATUS-REPORT (3GPP TS 23.040 9.2.2.3): the network's word on a sent message.

A report comes as hex, either the TPDU alone (after "+CDS: <length>") or
preceded by the service centre's address (a stored report read with AT+CMGR);
the <length> the modem gives counts the TPDU only, which tells the two apart.
"""

from __future__ import annotations

from . import gsm7
from .exceptions import GsmModemException

TYPE_CHECKING = False
if TYPE_CHECKING:
    import datetime
    from typing import Optional

# TP-ST classes (23.040 9.2.3.15), by the value's upper bits.
DELIVERED = "delivered"  # 0x00-0x1F: the transaction completed
PENDING = "pending"  # 0x20-0x3F: temporary error, the centre is still trying
FAILED = "failed"  # 0x40-0x7F: permanent error, or the centre stopped trying

_MTI_STATUS_REPORT = 0x02
_TON_INTERNATIONAL = 0x10
_TON_ALPHANUMERIC = 0x50
_SEMI_OCTET_DIGITS = "0123456789*#abc"


class MalformedReport(GsmModemException, ValueError):
    """The hex is not a well-formed SMS-STATUS-REPORT."""


def status_class(tp_status: int) -> str:
    """DELIVERED, PENDING or FAILED for a TP-Status value.

    Values with bit 7 set are reserved; the centre has spoken its last word on
    the message, so they count as a failure rather than leaving the wait to time out.
    """
    if tp_status < 0x20:
        return DELIVERED
    if tp_status < 0x40:
        return PENDING
    return FAILED


class StatusReport:
    """One status report: ``reference`` (TP-MR of the message it reports on),
    ``number`` (the recipient), ``timeSent`` (TP-SCTS, when the centre took the
    message), ``timeFinalized`` (TP-DT, when it reached this status; both
    timezone-aware datetimes), ``deliveryStatus`` (TP-ST as an integer) and
    ``smsc`` (the service centre's number, None when the modem did not give it)."""

    DELIVERED = 0  # TP-ST: short message received by the recipient

    __slots__ = ("reference", "number", "timeSent", "timeFinalized", "deliveryStatus", "smsc")

    def __init__(
        self,
        reference: int,
        number: str,
        timeSent: datetime.datetime,
        timeFinalized: datetime.datetime,
        deliveryStatus: int,
        smsc: Optional[str] = None,
    ) -> None:
        self.reference = reference
        self.number = number
        self.timeSent = timeSent
        self.timeFinalized = timeFinalized
        self.deliveryStatus = deliveryStatus
        self.smsc = smsc

    @property
    def outcome(self) -> str:
        """"delivered", "pending" or "failed", by the class of ``deliveryStatus``."""
        return status_class(self.deliveryStatus)

    def __repr__(self) -> str:
        return "StatusReport(reference=%r, number=%r, deliveryStatus=0x%02X, timeFinalized=%s)" % (
            self.reference,
            self.number,
            self.deliveryStatus,
            self.timeFinalized.isoformat(),
        )


class _Octets:
    __slots__ = ("data", "pos")

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.pos = 0

    def take(self, count: int, what: str) -> bytes:
        end = self.pos + count
        if end > len(self.data):
            raise MalformedReport("cut short in %s (%d octets)" % (what, len(self.data)))
        chunk = self.data[self.pos:end]
        self.pos = end
        return chunk

    def octet(self, what: str) -> int:
        return self.take(1, what)[0]


def decode_status_report(pdu_hex: str, tpdu_length: Optional[int] = None) -> StatusReport:
    """Decodes one report; raises MalformedReport for anything else.

    ``tpdu_length`` (the <length> of +CDS or +CMGR) says whether a service
    centre address comes first; without it the hex must be the TPDU alone.
    """
    try:
        data = bytes.fromhex(pdu_hex.strip())
    except ValueError:
        raise MalformedReport("not hex: %r" % pdu_hex[:40]) from None
    octets = _Octets(data)
    smsc = None
    if tpdu_length is not None and len(data) != tpdu_length:
        smsc_length = octets.octet("service centre length")
        if len(data) != 1 + smsc_length + tpdu_length:
            raise MalformedReport(
                "%d octets do not make a service centre part and a %d-octet report" % (len(data), tpdu_length)
            )
        if smsc_length:
            toa = octets.octet("service centre type")
            body = octets.take(smsc_length - 1, "service centre")
            padded = bool(body) and body[-1] >> 4 == 0x0F
            smsc = _number(body, len(body) * 2 - padded, toa)
    first = octets.octet("first octet")
    if first & 0x03 != _MTI_STATUS_REPORT:
        raise MalformedReport("not a status report: TP-MTI %d" % (first & 0x03))
    reference = octets.octet("TP-MR")
    digits = octets.octet("TP-RA length")
    toa = octets.octet("TP-RA type")
    if not toa & 0x80:
        raise MalformedReport("TP-RA type 0x%02X lacks its top bit" % toa)
    body = octets.take((digits + 1) // 2, "TP-RA")
    if toa & 0x70 == _TON_ALPHANUMERIC:
        number = gsm7.unpack_text(body, digits * 4 // 7)
    else:
        number = _number(body, digits, toa)
    sent = _timestamp(octets.take(7, "TP-SCTS"), "TP-SCTS")
    finalized = _timestamp(octets.take(7, "TP-DT"), "TP-DT")
    status = octets.octet("TP-ST")
    # TP-PI and the fields it announces may follow; nothing here needs them.
    return StatusReport(reference, number, sent, finalized, status, smsc)


def _number(body: bytes, digits: int, toa: int) -> str:
    chars = []
    for index in range(digits):
        octet = body[index // 2]
        nibble = octet >> 4 if index % 2 else octet & 0x0F
        if nibble == 0x0F:
            raise MalformedReport("filler F among the digits of %s" % body.hex().upper())
        chars.append(_SEMI_OCTET_DIGITS[nibble])
    if digits % 2 and body[-1] >> 4 != 0x0F:
        raise MalformedReport("odd digit count without the F filler in %s" % body.hex().upper())
    text = "".join(chars)
    return "+" + text if toa & 0x70 == _TON_INTERNATIONAL else text


def _timestamp(raw: bytes, what: str) -> datetime.datetime:
    # Imported here: only a report needs it, and a program that sends without
    # waiting for one should not pay for loading it.
    import datetime

    values = []
    for octet in raw[:6]:
        low, high = octet & 0x0F, octet >> 4
        if low > 9 or high > 9:
            raise MalformedReport("%s: octet %02X is not two digits" % (what, octet))
        values.append(low * 10 + high)
    zone = raw[6]
    tens, units = zone & 0x07, zone >> 4
    if units > 9:
        raise MalformedReport("%s: time zone octet %02X is not two digits" % (what, zone))
    quarters = tens * 10 + units
    if quarters > 4 * 18:
        raise MalformedReport("%s: time zone of %d quarter hours" % (what, quarters))
    offset = datetime.timedelta(minutes=15 * quarters)
    year, month, day, hour, minute, second = values
    try:
        return datetime.datetime(
            2000 + year, month, day, hour, minute, second,
            tzinfo=datetime.timezone(-offset if zone & 0x08 else offset),
        )
    except ValueError as error:
        raise MalformedReport("%s is not a date: %s" % (what, error)) from None
