"""SMS-STATUS-REPORT (3GPP TS 23.040 9.2.2.3): the network's word on a sent message.

A report comes as hex, either the TPDU alone (after "+CDS: <length>") or
preceded by the service centre's address (a stored report read with AT+CMGR);
the <length> the modem gives counts the TPDU only, which tells the two apart.
"""

from __future__ import annotations

from .tpdu import MalformedPdu, address, pdu_octets, timestamp

TYPE_CHECKING = False
if TYPE_CHECKING:
    import datetime
    from typing import Optional

# TP-ST classes (23.040 9.2.3.15), by the value's upper bits.
DELIVERED = "delivered"  # 0x00-0x1F: the transaction completed
PENDING = "pending"  # 0x20-0x3F: temporary error, the centre is still trying
FAILED = "failed"  # 0x40-0x7F: permanent error, or the centre stopped trying

_MTI_STATUS_REPORT = 0x02


class MalformedReport(MalformedPdu):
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


def decode_status_report(pdu_hex: str, tpdu_length: Optional[int] = None) -> StatusReport:
    """Decodes one report; raises MalformedReport for anything else.

    ``tpdu_length`` (the <length> of +CDS or +CMGR) says whether a service
    centre address comes first; without it the hex must be the TPDU alone.
    """
    try:
        octets, smsc = pdu_octets(pdu_hex, tpdu_length)
        first = octets.octet("first octet")
        if first & 0x03 != _MTI_STATUS_REPORT:
            raise MalformedReport("not a status report: TP-MTI %d" % (first & 0x03))
        reference = octets.octet("TP-MR")
        number, _ = address(octets, "TP-RA")
        sent = timestamp(octets.take(7, "TP-SCTS"), "TP-SCTS")
        finalized = timestamp(octets.take(7, "TP-DT"), "TP-DT")
        status = octets.octet("TP-ST")
    except MalformedReport:
        raise
    except MalformedPdu as error:
        raise MalformedReport(str(error)) from None
    # TP-PI and the fields it announces may follow; nothing here needs them.
    return StatusReport(reference, number, sent, finalized, status, smsc)
