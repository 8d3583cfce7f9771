"""A received message as the driver hands it out (IncomingSms), and the parts it is
joined from: each part with the copies of it the modem holds (stored at an index,
or routed and owed an acknowledgement), and the parts of one long message so far.
"""

from __future__ import annotations

import time

from .deliver import part_key, text_of

TYPE_CHECKING = False
if TYPE_CHECKING:
    import datetime
    from typing import Dict, List, Optional, Tuple

    from .deliver import Deliver


# The type of number of an address (its type of address' bits 6-4), by name.
_NUMBER_TYPES = ("unknown", "international", "national", "network", "subscriber", "alphanumeric", "abbreviated",
                 "unknown")


def number_type(toa: int) -> str:
    """What kind of number a type of address says an address is."""
    return _NUMBER_TYPES[(toa >> 4) & 0x07]


class IncomingSms:
    """A received message, whole or (past ``part_timeout``) the parts that came.

    ``number`` is the sender as the network gives it ("+" and digits, national digits,
    or an alphanumeric name), ``numberType`` the kind the network says it is (from its
    type of address: "international", "national", "network", "subscriber",
    "alphanumeric", "abbreviated" or "unknown"), ``text`` the text (an incomplete message's starts with
    "[part 2 of 3 only] "), ``time`` the centre's time stamp of its first part
    (timezone-aware), ``smsc`` the centre's number (None when the modem did not give
    it), ``encoding`` ("gsm7", "ucs2" or "8bit"), ``parts`` the parts in hand and
    ``total`` the parts it has, ``complete`` whether all came, ``keys`` one stable key
    per part in hand (a repeat of a part has the same key), ``indexes`` the (memory,
    index) of each stored copy the modem holds until ``GsmModem.confirmIncoming``
    deletes it, ``stored`` the same with each copy's part key, ``owed`` whether a routed
    copy waits for the program's acknowledgement (AT+CNMA) when it is handed out,
    ``acknowledged`` (after ``confirmIncoming``) whether that acknowledgement went
    through (False: too late, the network delivers the message again; None: none was
    owed, or the modem did not say), and ``concatReference`` the reference joining the
    parts (None for one).
    """

    __slots__ = (
        "number", "numberType", "text", "time", "smsc", "encoding", "parts", "total", "complete", "keys",
        "concatReference", "owed", "acknowledged", "_handles", "_released", "_stored",
    )

    def __init__(self, parts: List[Part], total: int) -> None:
        first = parts[0].deliver
        self.number = first.number
        self.numberType = number_type(first.toa)
        self.time = first.time  # type: datetime.datetime
        self.smsc = first.smsc
        self.encoding = first.encoding
        self.parts = len(parts)
        self.total = total
        self.complete = len(parts) == total
        self.keys = [part.key for part in parts]
        self.concatReference = None if first.concat is None else first.concat.reference
        self._handles = [handle for part in parts for handle in part.handles]
        self._stored = [(handle.memory, handle.index, part.key) for part in parts for handle in part.handles
                        if handle.memory is not None]
        self.owed = any(handle.memory is None and handle.owed for handle in self._handles)
        self.acknowledged = None  # type: Optional[bool]
        self._released = False
        self.text = _joined(parts, total)

    @property
    def indexes(self) -> List[Tuple[str, int]]:
        return [(handle.memory, handle.index) for handle in self._handles if handle.memory is not None]

    @property
    def stored(self) -> List[Tuple[str, int, str]]:
        """(memory, index, part key) of each stored copy, as it was when handed out."""
        return list(self._stored)

    def __repr__(self) -> str:
        return "IncomingSms(number=%r, time=%s, parts=%d/%d, text=%r)" % (
            self.number, self.time.isoformat(), self.parts, self.total, self.text,
        )


def _joined(parts: List[Part], total: int) -> str:
    """The text of the parts in hand: joined by their septets or octets when all came in one
    encoding (an escape or a surrogate pair cut between two parts is whole again)."""
    delivers = [part.deliver for part in parts]
    if len(parts) < total:
        numbers = [str(deliver.concat.sequence) for deliver in delivers if deliver.concat is not None]
        which = "part %s" % numbers[0] if len(numbers) == 1 else "parts %s" % ", ".join(numbers)
        return "[%s of %d only] %s" % (which, total, "".join(deliver.text for deliver in delivers))
    encodings = {deliver.encoding for deliver in delivers}
    if len(encodings) == 1:
        units = []  # type: List[int]
        for deliver in delivers:
            units.extend(deliver.units)
        return text_of(delivers[0].encoding, units if delivers[0].encoding == "gsm7" else bytes(units))
    return "".join(deliver.text for deliver in delivers)


class Handle:
    """One copy of a part in the modem: stored at (``memory``, ``index``), deleted once the
    message is kept; or routed (``memory`` None), acknowledged once, when ``owed``."""

    __slots__ = ("memory", "index", "owed")

    def __init__(self, memory: Optional[str] = None, index: int = 0, owed: bool = False) -> None:
        self.memory = memory
        self.index = index
        self.owed = owed


class Part:
    """One part of a message; ``pdu`` the routed part's PDU as it came (None for a stored part), and
    ``kept`` whether the caller's keep_part has it (or gave it back, restored)."""

    __slots__ = ("deliver", "key", "handles", "pdu", "kept")

    def __init__(self, deliver: Deliver, handle: Handle, pdu: Optional[str] = None, kept: bool = False) -> None:
        self.deliver = deliver
        self.key = part_key(deliver)
        self.handles = [handle]
        self.pdu = pdu
        self.kept = kept


class Group:
    """The parts of one long message seen so far, by sequence number."""

    __slots__ = ("total", "parts", "since")

    def __init__(self, total: int) -> None:
        self.total = total
        self.parts = {}  # type: Dict[int, Part]
        self.since = time.monotonic()


class MemoryUse:
    """The memory received messages are stored in (AT+CPMS <mem3>): its ``name``, the entries
    ``used`` of ``total``, and ``others``, those of them the driver has nothing of in hand
    (entries it was not told of or may not take: read, sent, drafts), as far as it knows."""

    __slots__ = ("name", "used", "total", "others")

    def __init__(self, name: str, used: int, total: int, others: int = 0) -> None:
        self.name = name
        self.used = used
        self.total = total
        self.others = others

    @property
    def full(self) -> bool:
        return self.total > 0 and self.used >= self.total

    def __repr__(self) -> str:
        return "MemoryUse(%s %d/%d, %d not in hand)" % (self.name, self.used, self.total, self.others)
