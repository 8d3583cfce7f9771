"""Messages the simulated network delivers to the modem (SMS-DELIVER, 3GPP TS 23.040
9.2.2.1), on a test's command, routed as AT+CNMI <mt> says.

<mt> 1 (and 3) stores a part in the memory received messages go to (AT+CPMS <mem3>)
and writes "+CMTI: <mem>,<index>"; 0 stores it without a word; 2 routes it as
"+CMT: ,<length>" and the PDU. Under AT+CSMS=1 a routed part waits for its AT+CNMA
before the next one goes; one not acknowledged within ``ack_timeout`` makes the modem
drop its AT+CNMI setting (<mt> and <ds> 0, as 3GPP TS 27.005 says) and the network
delivers it again ``redeliver_after`` seconds later. A part for a full memory waits at
the network until a delete makes room.
"""

from __future__ import annotations

import datetime
from typing import Any, Dict, List

from .network import address_value, now, smsc_part
from .state import ModemState
from .userdata import DCS, user_data

#: TP-MTI 00 (SMS-DELIVER) with TP-MMS (no more messages waiting); TP-UDHI for parts.
_DELIVER_FIRST_OCTET = 0x04
_UDHI = 0x40
#: <mt> values that store a message with an indication, without one, and route it.
MT_INDICATED = (1, 3)
MT_ROUTED = 2
MT_ROUTES = {1: "stored", 2: "routed", 3: "stored"}

#: Keys a delivery takes, with their defaults (the README's table reads the same).
DELIVERY_KEYS: Dict[str, Any] = {
    "from": "+15557654321",
    "text": "",
    "encoding": None,  # "gsm7", "ucs2" or "8bit"; None: GSM 7-bit when the text fits, else UCS2
    "toa": None,  # type of address; None: 145 with "+", 129 for digits, 208 (alphanumeric) else
    "scts": None,  # the centre's time stamp (ISO 8601, with its zone); None: now, UTC
    "reference": None,  # the concatenation reference; None: the next of the network's
    "reference_bits": 8,
    "order": None,  # the parts to deliver, by sequence number, in order; None: all, in order
    "pid": 0,  # TP-PID (64: a short message type 0, which a phone discards)
    "stat": 0,  # the entry's status once stored: 0 received unread, 1 received read (a person read it)
}


def scts(moment: datetime.datetime) -> bytes:
    """TP-SCTS in the moment's own time zone (quarter hours, bit 3 of the last octet its sign)."""
    offset = moment.utcoffset() or datetime.timedelta(0)
    quarters = int(abs(offset.total_seconds()) // 900)
    pairs = (moment.year % 100, moment.month, moment.day, moment.hour, moment.minute, moment.second)
    zone = (quarters % 10) << 4 | quarters // 10 | (0x08 if offset < datetime.timedelta(0) else 0)
    return bytes((value % 10) << 4 | value // 10 for value in pairs) + bytes((zone,))


def sender_toa(number: str) -> int:
    if number.startswith("+"):
        return 0x91
    return 0x81 if number.isdigit() else 0xD0


def deliver_tpdus(delivery: Dict[str, Any], reference: int) -> List[bytes]:
    """Every part of the message ``delivery`` describes, as SMS-DELIVER TPDUs in sequence order."""
    number = delivery["from"]
    toa = delivery["toa"] if delivery["toa"] is not None else sender_toa(number)
    moment = datetime.datetime.fromisoformat(delivery["scts"]) if delivery["scts"] else now()
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=datetime.timezone.utc)
    length, value = address_value(number, toa)
    encoding, parts = user_data(delivery["text"], delivery["encoding"], reference, delivery["reference_bits"])
    first = _DELIVER_FIRST_OCTET | (_UDHI if len(parts) > 1 else 0)
    head = bytes((first, length, toa)) + value + bytes((int(delivery["pid"]) & 0xFF, DCS[encoding])) + scts(moment)
    return [head + bytes((udl,)) + ud for udl, ud in parts]


def check_delivery(delivery: Dict[str, Any]) -> Dict[str, Any]:
    """``delivery`` with the defaults filled in; ValueError for a key no delivery takes."""
    unknown = sorted(set(delivery) - set(DELIVERY_KEYS))
    if unknown:
        raise ValueError("unknown delivery key(s) %s; known: %s" % (", ".join(unknown), ", ".join(DELIVERY_KEYS)))
    full = dict(DELIVERY_KEYS, **delivery)
    parts = len(deliver_tpdus(full, 0))
    if full["order"] is not None and not all(1 <= int(sequence) <= parts for sequence in full["order"]):
        raise ValueError("order %r: the message has %d part(s)" % (full["order"], parts))
    return full


class IncomingDelivery(ModemState):
    """How :class:`modemsim.modem.Modem` hands a delivered part to the client."""

    def deliver(self, delivery: Dict[str, Any]) -> None:
        """The network delivers the parts of one message (``delivery`` as DELIVERY_KEYS)."""
        delivery = check_delivery(delivery)
        reference = delivery["reference"]
        if reference is None:
            reference = self.next_concat_reference
            self.next_concat_reference = (reference + 1) & 0xFFFF
        tpdus = deliver_tpdus(delivery, reference)
        order = delivery["order"] or range(1, len(tpdus) + 1)
        for sequence in order:
            tpdu = tpdus[int(sequence) - 1]
            self._deliver_part({
                "from": delivery["from"], "sequence": int(sequence), "of": len(tpdus),
                "pdu": (smsc_part(self.smsc) + tpdu).hex().upper(), "length": len(tpdu),
                "stat": int(delivery["stat"]),
            })

    def _deliver_part(self, part: Dict[str, Any]) -> None:
        mt = self.cnmi[1]
        if mt == MT_ROUTED:
            if self.csms_service == 1 and self.cmt_outstanding is not None:
                self.cmt_queue.append(part)  # the modem sends the next only once this one is acknowledged
                return
            self._route(part)
            return
        memory_name = self.cpms[2]
        memory = self.storage[memory_name]
        index = next((i for i in range(1, self.storage_size + 1) if i not in memory), None)
        if index is None:
            self.held_at_network.append(part)
            self._record_incoming(part, "held: memory full")
            return
        memory[index] = [part.get("stat", 0), part["pdu"], part["length"]]  # 0: received, unread
        self._record_incoming(part, "stored", memory=memory_name, index=index)
        if mt in MT_INDICATED:
            self._indicate(self._urcs(['+CMTI: "%s",%d' % (memory_name, index)]))

    def _route(self, part: Dict[str, Any]) -> None:
        self._record_incoming(part, "routed")
        self._indicate(self._info(["+CMT: ,%d" % part["length"], part["pdu"]]))
        if self.csms_service == 1:
            self.cmt_outstanding = part
            if self.opt["ack_timeout"] > 0:
                self._later(self.opt["ack_timeout"], lambda: self._ack_overdue(part))

    def _ack_overdue(self, part: Dict[str, Any]) -> None:
        if self.cmt_outstanding is not part:
            return  # acknowledged in time
        self.cmt_outstanding = None
        self.cnmi[1] = self.cnmi[3] = 0
        self._record_incoming(part, "unacknowledged")
        self._later(self.opt["redeliver_after"], lambda: self._deliver_part(part))
        queued, self.cmt_queue = self.cmt_queue, []
        for waiting in queued:
            self._deliver_part(waiting)

    def acknowledged(self) -> bool:
        """AT+CNMA for a routed message; False when none waits for one."""
        if self.cmt_outstanding is None:
            return False
        self.cmt_outstanding = None
        if self.cmt_queue:
            self._deliver_part(self.cmt_queue.pop(0))
        return True

    def release_held(self) -> None:
        """A delete made room: the network delivers what waited for it."""
        held, self.held_at_network = self.held_at_network, []
        for part in held:
            self._deliver_part(part)

    def _indicate(self, out: bytes) -> None:
        if self.mode != "command":
            self.deferred += out  # a modem does not interrupt a message being typed
        else:
            self._write(out)

    def _later(self, seconds: float, action: Any) -> None:
        self.timer_count += 1
        self.timers[self.timer_count] = action
        self.actions.append(("timer", (seconds, self.timer_count)))

    def _record_incoming(self, part: Dict[str, Any], route: str, **where: Any) -> None:
        record = {key: part[key] for key in ("from", "sequence", "of", "pdu")}
        record.update(route=route, **where)
        self.actions.append(("incoming", record))
