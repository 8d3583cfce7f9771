"""Received messages, by either route a modem offers, reassembled and handed over once.

Stored: the modem keeps the message and writes "+CMTI: <mem>,<index>"; it is read with
AT+CMGR from that memory and deleted with AT+CMGD only once the caller says it kept it.
Routed: the modem writes "+CMT: [<alpha>],<length>" and the PDU on the next line; under
the phase 2+ message service (AT+CSMS service 1) it wants an AT+CNMA, sent once the caller
kept the message, and the network delivers it again when that comes too late. A modem
sends the next routed message only after that acknowledgement, so a routed part whose
siblings are still to come is acknowledged when it arrives and held here. With
``owns_sim`` the first poll also lists the message memories (AT+CMGL=4, which marks the
messages listed as read) for messages stored while no one listened.

Parts of a long message are joined, in any order and interleaved with other messages'
parts; parts whose siblings do not come within ``part_timeout`` are handed over on
their own, the text saying which they are. A part the network delivers again (the
same key: sender, centre time stamp, reference, sequence) is handed over once per
connection; the caller's store drops a repeat across connections by the part's key.
"""

from __future__ import annotations

import collections
import time

from . import _log
from .answers import entries, is_hex, length_field, listed_index, message_memories, stored_at
from .atport import Command
from .deliver import MalformedDeliver, decode_deliver, part_key
from .exceptions import CommandError, TimeoutException
from .received import Group, Handle, IncomingSms, Part

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Callable, Dict, List, Optional, Set, Tuple

    from .atport import AtPort
    from .deadline import Deadline
    from .deliver import Deliver
    from .indications import Indications, ReadMemory
    from .reports import ReportInbox

    GroupKey = Tuple[str, int, int, int]

# Part keys handed over on this connection, remembered to drop a repeat; the oldest go first.
KEPT_KEYS = 4096
# Parts held for their siblings, at most; past it the oldest message goes incomplete.
HELD_PARTS = 1024
# Indications kept for a poll, at most, and the reads and deletes tried again after a failure.
KEPT_LIMIT = 256
RETRIES = 3
# TP-PID of a "short message type 0": acknowledged and discarded, as a handset does
# (3GPP TS 23.040 9.2.3.9); networks send them to see whether a phone is reachable.
PID_TYPE_0 = 0x40
_CMS_NO_ACK_EXPECTED = 340
_CMS_INVALID_INDEX = 321


class IncomingInbox:
    """Keeps the indications of received messages from the lines an AtPort reads."""

    def __init__(self) -> None:
        self.routed = []  # type: List[Tuple[Optional[int], str]]
        self.stored = []  # type: List[Tuple[str, int, int]]  # memory, index, tries so far
        self._pdu_length = None  # type: Optional[int]
        self._pdu_next = False

    def take(self, line: str) -> bool:
        if self._pdu_next:
            self._pdu_next = False
            if is_hex(line):
                self.routed.append((self._pdu_length, line))
                del self.routed[:-KEPT_LIMIT]
                return True
            _log.debug("+CMT: %s came without its PDU; dropped", self._pdu_length)
        if line.startswith("+CMTI:"):
            indication = stored_at(line[len("+CMTI:"):])
            if indication is None:
                _log.debug("unreadable indication %r; dropped", line)
            elif len(self.stored) < KEPT_LIMIT:
                self.stored.append(indication + (0,))
            return True
        if line.startswith("+CMT:"):
            self._pdu_length = length_field(line, "+CMT:")
            self._pdu_next = True
            return True
        return False

    def wants(self, partial: str) -> bool:
        """Whether an unfinished line may be part of an indication, and must not be dropped."""
        return self._pdu_next or (partial != "" and "+CMT".startswith(partial[:4]))


class Listeners:
    """The connection's listener: the lines of status reports and of received messages,
    each to its own inbox (either may be missing)."""

    def __init__(self, reports: Optional[ReportInbox], messages: Optional[IncomingInbox]) -> None:
        self._inboxes = [inbox for inbox in (reports, messages) if inbox is not None]

    def take(self, line: str) -> bool:
        return any(inbox.take(line) for inbox in self._inboxes)

    def wants(self, partial: str) -> bool:
        return any(inbox.wants(partial) for inbox in self._inboxes)


class Receiver:
    """What a connection knows of received messages between polls: the indications, the
    parts held for their siblings, the messages handed over and not yet confirmed, the
    keys of those confirmed, and the deletes still to retry."""

    def __init__(self, part_timeout: float, owns_sim: bool,
                 keep_part: Optional[Callable[[str, str], None]] = None) -> None:
        self.part_timeout = part_timeout
        self.owns_sim = owns_sim
        self.keep_part = keep_part  # (key, PDU) of a routed part held for its siblings, before its AT+CNMA
        self.swept = False
        self.inbox = IncomingInbox()
        self.groups = collections.OrderedDict()  # type: collections.OrderedDict[GroupKey, Group]
        self.ready = []  # type: List[IncomingSms]
        self.handed = {}  # type: Dict[str, IncomingSms]
        self.confirmed = collections.OrderedDict()  # type: collections.OrderedDict[str, None]
        self.held = set()  # type: Set[Tuple[str, int]]
        self.undeleted = []  # type: List[Tuple[str, int, int]]

    def held_parts(self) -> int:
        return sum(len(group.parts) for group in self.groups.values())


class IncomingWatch:
    """Takes what the receiver's inbox gathered: reads stored messages, joins parts, hands
    whole messages out (``poll``), and deletes or acknowledges them (``confirm``)."""

    def __init__(
        self,
        at: AtPort,
        receiver: Receiver,
        indications: Indications,
        memory: ReadMemory,
        timeout: float,
        busy_timeout: float,
        routing_lost: Callable[[], None],
    ) -> None:
        self._at = at
        self._receiver = receiver
        self._indications = indications
        self._memory = memory
        self._timeout = timeout
        self._busy_timeout = busy_timeout
        self._routing_lost = routing_lost

    def poll(self, deadline: Deadline) -> List[IncomingSms]:
        """The messages in hand and those that come before ``deadline``, as soon as there is one."""
        while True:
            # What has arrived, and while time is left up to one read slice more.
            self._at.listen(deadline)
            self.collect()
            if self._receiver.ready or deadline.expired():
                break
        return self.hand_out()

    def hand_out(self) -> List[IncomingSms]:
        """The messages ready, each once."""
        ready, self._receiver.ready = self._receiver.ready, []
        return ready

    def collect(self) -> None:
        """Reads what was announced, files each part, and hands over the parts whose siblings
        are overdue."""
        inbox = self._receiver.inbox
        self._retry_deletes()
        while inbox.routed or inbox.stored:
            while inbox.routed:
                length, pdu = inbox.routed.pop(0)
                owed = self._indications.service == 1
                deliver = _decoded(pdu, length, self._at.name)
                if deliver is None:
                    if owed:  # it cannot be kept; the modem would wait for it and send nothing more
                        self._acknowledge(Handle(owed=True))
                    continue
                # Kept (keep_part) as the TPDU alone, which restore reads without a length.
                self._file(deliver, Handle(owed=owed), pdu.strip()[-2 * length:] if length else pdu)
            retry = []
            while inbox.stored:
                memory, index, tries = inbox.stored.pop(0)
                if not self._read_stored(memory, index) and tries + 1 < RETRIES:
                    retry.append((memory, index, tries + 1))
            # The answer to an acknowledgement may bring the next part along: taken in this round.
            self._acknowledge_held()
            if retry:
                inbox.stored.extend(retry)
                break  # tried again at the next poll
        self._expire()

    def sweep(self) -> None:
        """Files the messages stored while no one listened (their +CMTI went to no one), when
        the SIM is the program's: listing marks unread messages read. Once per connection."""
        receiver = self._receiver
        if receiver.swept or not receiver.owns_sim:
            return
        receiver.swept = True
        for memory in message_memories(self._ask("AT+CPMS=?", "") or []):
            if not self._memory.choose(memory, self._ask):
                continue
            lines = self._ask("AT+CMGL=4", "") or []  # 4: every entry, in PDU mode
            for header, pdu in entries(lines, "+CMGL:"):
                index = listed_index(header)
                deliver = _decoded(pdu, length_field(header, "+CMGL:"), self._at.name, quiet=True)
                if index is not None and deliver is not None:
                    self._file(deliver, Handle(memory, index))
        self._acknowledge_held()

    def confirm(self, sms: IncomingSms) -> None:
        """Deletes the stored copies of ``sms``'s parts and acknowledges the routed ones; the
        caller has kept it. Deletes that fail are tried again at the next polls."""
        receiver = self._receiver
        if sms._released:
            return
        sms._released = True
        for handle in sms._handles:
            self._release(handle)
        for key in sms.keys:
            if receiver.handed.get(key) is sms:
                del receiver.handed[key]
            receiver.confirmed[key] = None
        while len(receiver.confirmed) > KEPT_KEYS:
            receiver.confirmed.popitem(last=False)

    def restore(self, pdus: List[str]) -> None:
        """Files routed parts the caller kept (keep_part) on an earlier connection, as held for
        their siblings: nothing is owed for them, and their message is handed over whole."""
        for pdu in pdus:
            deliver = _decoded(pdu, None, self._at.name)
            if deliver is not None:
                self._file(deliver, Handle(), pdu, kept=True)

    def _file(self, deliver: Deliver, handle: Handle, pdu: Optional[str] = None, kept: bool = False) -> None:
        """Files one part: a repeat of a part in hand joins that part's copies, one of a
        confirmed message is let go at once, a new one waits for its siblings."""
        receiver = self._receiver
        if handle.memory is not None:
            where = (handle.memory, handle.index)
            if where in receiver.held:
                return  # listed, then announced: one copy
            receiver.held.add(where)
        if deliver.pid == PID_TYPE_0:
            _log.debug("%s: a short message type 0 from %s; discarded", self._at.name, deliver.number)
            self._release(handle)
            return
        key = part_key(deliver)
        if key in receiver.confirmed:
            _log.debug("%s: %s came again; kept already", self._at.name, key)
            self._release(handle)
            return
        handed = receiver.handed.get(key)
        if handed is not None:
            _log.debug("%s: %s came again before it was confirmed", self._at.name, key)
            handed._handles.append(handle)
            return
        concat = deliver.concat
        part = Part(deliver, handle, pdu, kept)
        if concat is None or concat.total == 1:
            self._ready(IncomingSms([part], 1))
            return
        group_key = (deliver.number, concat.reference, concat.bits, concat.total)
        group = receiver.groups.get(group_key)
        if group is None:
            group = receiver.groups[group_key] = Group(concat.total)
        same = group.parts.get(concat.sequence)
        if same is not None and same.key == key:
            same.handles.append(handle)
            return
        if same is not None:
            # Another part under the same reference and sequence: an older message whose
            # reference came round again. The one in hand goes as far as it got.
            self._hand_over(group_key)
            group = receiver.groups[group_key] = Group(concat.total)
        group.parts[concat.sequence] = part
        if len(group.parts) == group.total:
            self._hand_over(group_key)
        while receiver.held_parts() > HELD_PARTS:
            self._hand_over(next(iter(receiver.groups)))

    def _hand_over(self, group_key: GroupKey) -> None:
        group = self._receiver.groups.pop(group_key)
        parts = [group.parts[sequence] for sequence in sorted(group.parts)]
        if len(parts) < group.total:
            _log.debug("%s: handing over %d of %d parts of %r", self._at.name, len(parts), group.total, group_key)
        self._ready(IncomingSms(parts, group.total))

    def _ready(self, sms: IncomingSms) -> None:
        """Hands ``sms`` out at the end of the poll; a repeat of its parts joins it from now on."""
        self._receiver.ready.append(sms)
        for key in sms.keys:
            self._receiver.handed[key] = sms

    def _expire(self) -> None:
        receiver = self._receiver
        now = time.monotonic()
        for group_key, group in list(receiver.groups.items()):
            if now - group.since >= receiver.part_timeout:
                self._hand_over(group_key)

    def _acknowledge_held(self) -> None:
        """Acknowledges the routed parts held for their siblings: the modem sends nothing more
        before that. Those of a whole message wait for the caller's confirmation. With
        keep_part, each is the caller's to keep first (its error comes out of the poll, the
        part still owed): the network does not deliver an acknowledged part again."""
        keep = self._receiver.keep_part
        for group in list(self._receiver.groups.values()):
            for part in list(group.parts.values()):
                owed = [handle for handle in part.handles if handle.owed]
                if not owed:
                    continue
                if keep is not None and part.pdu is not None and not part.kept:
                    keep(part.key, part.pdu)
                    part.kept = True
                for handle in owed:
                    self._acknowledge(handle)

    def _read_stored(self, memory: str, index: int) -> bool:
        """Reads and files the message at ``index``; False when it is worth trying again."""
        if (memory, index) in self._receiver.held:
            return True
        if not self._memory.choose(memory, self._ask):
            return False
        try:
            lines = self._at.command(Command("AT+CMGR=%d" % index), self._timeout, "", self._busy_timeout)
        except CommandError as error:
            _log.debug("%s: reading %s %d failed: %s", self._at.name, memory, index, error)
            return error.type == "CMS" and error.code == _CMS_INVALID_INDEX  # gone: nothing to read
        except TimeoutException as error:
            _log.debug("%s: %s", self._at.name, error)
            return False
        for header, pdu in entries(lines, "+CMGR:"):
            deliver = _decoded(pdu, length_field(header, "+CMGR:"), self._at.name)
            if deliver is not None:
                self._file(deliver, Handle(memory, index))
            return True
        return True  # an empty entry

    def _release(self, handle: Handle) -> None:
        if handle.memory is not None:
            self._receiver.held.discard((handle.memory, handle.index))
            if not self._delete(handle.memory, handle.index):
                self._receiver.undeleted.append((handle.memory, handle.index, 1))
        elif handle.owed:
            self._acknowledge(handle)

    def _delete(self, memory: str, index: int) -> bool:
        return self._memory.choose(memory, self._ask) and self._ask("AT+CMGD=%d" % index) is not None

    def _retry_deletes(self) -> None:
        undeleted, self._receiver.undeleted = self._receiver.undeleted, []
        for memory, index, tries in undeleted:
            if not self._delete(memory, index):
                if tries + 1 < RETRIES:
                    self._receiver.undeleted.append((memory, index, tries + 1))
                else:
                    _log.warning("%s: message %s %d kept, but not deleted from the modem", self._at.name, memory, index)

    def _acknowledge(self, handle: Handle) -> None:
        handle.owed = False
        try:
            self._at.command(Command("AT+CNMA"), self._timeout, busy_timeout=self._busy_timeout)
        except CommandError as error:
            if error.type == "CMS" and error.code == _CMS_NO_ACK_EXPECTED:
                # Too late: the network took it as not delivered (it sends it again) and the
                # modem stopped announcing anything until AT+CNMI is set again.
                _log.debug("%s: the acknowledgement came too late; announcing again", self._at.name)
                self._routing_lost()
            else:
                _log.debug("%s: AT+CNMA refused: %s", self._at.name, error)
        except TimeoutException as error:
            _log.debug("%s: %s", self._at.name, error)

    def _ask(self, line: str, expect: Optional[str] = None) -> Optional[List[str]]:
        """Runs one command; None when the modem refuses it or lets it time out (logged)."""
        try:
            return self._at.command(Command(line), self._timeout, expect, self._busy_timeout)
        except (CommandError, TimeoutException) as error:
            _log.debug("%s: message handling goes on without it: %s", self._at.name, error)
            return None


def _decoded(pdu: str, length: Optional[int], port: str, quiet: bool = False) -> Optional[Deliver]:
    try:
        return decode_deliver(pdu, length)
    except MalformedDeliver as error:
        if not quiet:  # a listing also holds messages sent and reports: not a fault
            _log.debug("%s: skipped a message that is no SMS-DELIVER %r: %s", port, pdu, error)
        return None

