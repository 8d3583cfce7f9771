"""The network behind the modem: it accepts message parts, hands out message
references, reassembles concatenated messages, and produces status reports.

No I/O and no clock of its own: the modem asks for the reports of a part when
it accepts one and receives them as (delay in seconds, report) pairs, which the
pty server plays back at their time.
"""

from __future__ import annotations

import datetime
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple

from . import gsm7
from .pdu import Concat

#: TP-Status (3GPP TS 23.040 9.2.3.15) of each report an outcome produces, in order.
OUTCOMES: Dict[str, Tuple[int, ...]] = {
    "delivered": (0x00,),  # short message received by the recipient
    "failed": (0x41,),  # permanent error: incompatible destination
    "temporary": (0x21, 0x00),  # temporary error, still trying (recipient busy), then delivered
    "gave-up": (0x62,),  # temporary error, the centre stopped trying: no response from the recipient
    "never": (),
}
#: The route of a status report by AT+CNMI <ds>: 1 as a +CDS line, 2 stored with +CDSI.
DS_ROUTES = {1: "routed", 2: "stored"}
ROUTES = tuple(DS_ROUTES.values())

#: First octet of a status report: TP-MTI 10 and TP-MMS (no more messages waiting).
_REPORT_FIRST_OCTET = 0x06


@dataclass
class Report:
    """One status report, due ``delay`` seconds after its part was accepted."""

    reference: int
    number: str
    toa: int
    sent: datetime.datetime  # TP-SCTS: when the centre accepted the part
    status: int
    foreign: bool  # about some other message, not one this client sent

    def tpdu(self, finalized: datetime.datetime) -> bytes:
        length, value = address_value(self.number, self.toa)
        return (
            bytes((_REPORT_FIRST_OCTET, self.reference, length, self.toa))
            + value
            + timestamp(self.sent)
            + timestamp(finalized)
            + bytes((self.status,))
        )


def is_number(number: str) -> bool:
    """Whether ``number`` is what an address can carry: "+" or not, then 1 or more of 0-9 * #."""
    digits = number[1:] if number.startswith("+") else number
    return bool(digits) and all(ch in "0123456789*#" for ch in digits)


def address_value(number: str, toa: int) -> Tuple[int, bytes]:
    """An address as a PDU writes it: its length in semi-octets, then its octets."""
    if (toa & 0x70) == 0x50:  # alphanumeric, GSM 7-bit packed
        septets = [code for ch in number for code in gsm7.CHAR_TO_SEPTETS[ch]]
        return (len(septets) * 7 + 3) // 4, gsm7.pack_septets(septets)
    digits = number.lstrip("+")
    return len(digits), semi_octets(digits)


def semi_octets(digits: str) -> bytes:
    values = ["0123456789*#abc".index(d) for d in digits]
    if len(values) % 2:
        values.append(0x0F)
    return bytes(values[i] | (values[i + 1] << 4) for i in range(0, len(values), 2))


def smsc_part(number: Optional[str]) -> bytes:
    """The service centre address that precedes a PDU; one zero octet when there is none."""
    if not number:
        return b"\x00"
    toa = 0x91 if number.startswith("+") else 0x81
    body = bytes((toa,)) + semi_octets(number.lstrip("+"))
    return bytes((len(body),)) + body


def timestamp(moment: datetime.datetime) -> bytes:
    """TP-SCTS / TP-DT: seven semi-octet-swapped pairs; the time is given in UTC."""
    moment = moment.astimezone(datetime.timezone.utc)
    pairs = (moment.year % 100, moment.month, moment.day, moment.hour, moment.minute, moment.second, 0)
    return bytes((value % 10) << 4 | value // 10 for value in pairs)


def now() -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


class Network:
    """Message references, reassembly and status reports, as options choose."""

    def __init__(self, opt: Dict[str, Any]):
        self.mr = opt["first_mr"] & 0xFF
        self.statuses = OUTCOMES[opt["report"]]
        self.delay = opt["report_delay"]
        self.foreign = opt["foreign_reports"]
        self.pending: Dict[Tuple[str, int, int, int], Dict[int, Tuple[str, int, str]]] = {}

    def next_reference(self) -> int:
        mr = self.mr
        self.mr = (self.mr + 1) & 0xFF
        return mr

    def reports(self, mr: int, number: str, toa: int) -> List[Tuple[float, Report]]:
        """The reports on an accepted part that asked for them, with their delays;
        ``foreign_reports`` reports on other references come first."""
        accepted = now()
        due: List[Tuple[float, Report]] = []
        for turn, status in enumerate(self.statuses, 1):
            delay = self.delay * turn
            for other in range(self.foreign):
                stranger = (mr + 128 + other) & 0xFF
                due.append((delay, Report(stranger, "+15550009999", 0x91, accepted, 0x00, True)))
            due.append((delay, Report(mr, number, toa, accepted, status, False)))
        return due

    def reassemble(
        self, number: str, toa: int, encoding: str, text: str, concat: Optional[Concat], mr: int
    ) -> Optional[Dict[str, Any]]:
        """The whole message once its last part is in; None while parts are missing."""
        if concat is None:
            return message(number, toa, [(text, mr, encoding)])
        key = (number, concat.bits, concat.reference, concat.total)
        parts = self.pending.setdefault(key, {})
        parts.setdefault(concat.sequence, (text, mr, encoding))
        if len(parts) < concat.total:
            return None
        del self.pending[key]
        return message(number, toa, [parts[i] for i in sorted(parts)])


def message(number: str, toa: int, parts: List[Tuple[str, int, str]]) -> Dict[str, Any]:
    return {
        "number": number,
        "toa": toa,
        "encoding": parts[0][2],
        "text": "".join(p[0] for p in parts),
        "parts": len(parts),
        "references": [p[1] for p in parts],
    }
