"""Received messages, by either route a modem offers, reassembled and handed over once.

Stored: the modem keeps the message and writes "+CMTI: <mem>,<index>"; it is read with
AT+CMGR from that memory and deleted with AT+CMGD only once the caller says it kept it.
Routed: the modem writes "+CMT: [<alpha>],<length>" and the PDU on the next line; under
the phase 2+ message service (AT+CSMS service 1) it wants an AT+CNMA, sent once the caller
kept the message, and the network delivers it again when that comes too late. A modem
sends the next routed message only after that acknowledgement, so a routed part whose
siblings are still to come is acknowledged when it arrives and held here. The first
poll of each connection lists the message memories for messages stored while no one
listened (their +CMTI went to no one): the unread entries only (AT+CMGL=0), or with
``owns_sim`` every entry (AT+CMGL=4); either marks the unread ones listed as read.
``note_entries`` is told of each stored entry before it is read (or right after the
listing that found it), so that a caller that keeps them finds, after a restart, the
entries it was told of and never kept (``restore_entries``); ``entry_gone`` of each one
deleted (or found empty).

Parts of a long message are joined, in any order and interleaved with other messages'
parts; parts whose siblings do not come within ``part_timeout`` are handed over on
their own, the text saying which they are. A part of a long message the network
delivers again (the same key: sender, centre time stamp, reference, sequence) is
handed over once per connection; the caller's store drops a repeat across connections
by the part's key. A message of one part is its own message at each entry of the
memory and at each routed delivery that was acknowledged: two identical texts sent
within one second are two messages. Only a routed one delivered again after its
acknowledgement came too late (AT+CNMA refused with +CMS ERROR: 340) is a repeat.
Every copy dropped is told to ``on_drop(key, reason)``.
"""

from __future__ import annotations

import collections
import time

from . import _log
from .answers import entries, is_hex, length_field, listed_index, memory_use, message_memories, stored_at
from .atport import Command
from .deliver import MalformedDeliver, decode_deliver, part_key
from .exceptions import CommandError, TimeoutException
from .received import Group, Handle, IncomingSms, MemoryUse, Part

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
                 keep_part: Optional[Callable[[str, str], None]] = None,
                 note_entries: Optional[Callable[[List[Tuple[str, int]]], None]] = None,
                 entry_gone: Optional[Callable[[str, int], None]] = None,
                 on_drop: Optional[Callable[[str, str], None]] = None) -> None:
        self.part_timeout = part_timeout
        self.owns_sim = owns_sim
        self.keep_part = keep_part  # (key, PDU) of a routed part held for its siblings, before its AT+CNMA
        self.note_entries = note_entries  # [(memory, index)] of stored entries, before they are read
        self.entry_gone = entry_gone  # (memory, index) of an entry deleted, or found empty
        self.on_drop = on_drop  # (key, reason) of each copy dropped as a repeat
        self.noted = set()  # type: Set[Tuple[str, int]]  # entries told to note_entries, until gone
        # Keys of routed messages of one part whose AT+CNMA came too late: the network delivers them again.
        self.late = collections.OrderedDict()  # type: collections.OrderedDict[str, None]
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
            # Those announced so far, noted before any is read; those announced meanwhile, in the next round.
            batch, inbox.stored = inbox.stored, []
            try:
                self._note([(memory, index) for memory, index, _ in batch])
            except BaseException:
                inbox.stored[:0] = batch
                raise
            retry = []
            for memory, index, tries in batch:
                if not self._read_stored(memory, index) and tries + 1 < RETRIES:
                    retry.append((memory, index, tries + 1))
            # The answer to an acknowledgement may bring the next part along: taken in this round.
            self._acknowledge_held()
            if retry:
                inbox.stored.extend(retry)
                break  # tried again at the next poll
        self._expire()

    def sweep(self) -> None:
        """Files the messages stored while no one listened (their +CMTI went to no one): the
        unread entries (AT+CMGL=0), or every entry when the SIM is the program's (AT+CMGL=4);
        listing marks the unread ones read. Once per connection, and again after the modem
        dropped its AT+CNMI setting or a full memory was found holding nothing in hand."""
        receiver = self._receiver
        if receiver.swept:
            return
        receiver.swept = True
        stat = 4 if receiver.owns_sim else 0
        for memory in message_memories(self._ask("AT+CPMS=?", "") or []):
            if not self._memory.choose(memory, self._ask):
                continue
            lines = self._ask("AT+CMGL=%d" % stat, "") or []  # in PDU mode: 0 received unread, 4 every entry
            found = []
            for header, pdu in entries(lines, "+CMGL:"):
                index = listed_index(header)
                deliver = _decoded(pdu, length_field(header, "+CMGL:"), self._at.name, quiet=True)
                if index is not None and deliver is not None and (memory, index) not in receiver.held:
                    found.append((index, deliver))
            try:
                self._note([(memory, index) for index, _ in found])
            except BaseException:
                # Listed (read now) and not noted: read again by index at the next poll, noted first then.
                receiver.inbox.stored.extend((memory, index, 0) for index, _ in found)
                raise
            for index, deliver in found:
                self._file(deliver, Handle(memory, index))
        self._acknowledge_held()

    def restore(self, pdus: List[str]) -> None:
        """Files routed parts the caller kept (keep_part) on an earlier connection, as held for
        their siblings: nothing is owed for them, and their message is handed over whole."""
        for pdu in pdus:
            deliver = _decoded(pdu, None, self._at.name)
            if deliver is not None:
                self._file(deliver, Handle(), pdu, kept=True)

    def restore_entries(self, stored: List[Tuple[str, int]]) -> None:
        """Entries the caller noted (note_entries) on an earlier connection and has not been told
        are gone: read at the next poll, as if just announced."""
        receiver = self._receiver
        waiting = {(memory, index) for memory, index, _ in receiver.inbox.stored}
        for memory, index in stored:
            where = (str(memory), int(index))
            receiver.noted.add(where)
            if where not in receiver.held and where not in waiting:
                receiver.inbox.stored.append(where + (0,))
                waiting.add(where)

    def memory_use(self) -> Optional[MemoryUse]:
        """Where received messages are stored (AT+CPMS <mem3>) and how full it is; None when the
        modem does not say. A full memory of which nothing is in hand is listed again at the
        next poll: an entry stored without a word (while AT+CNMI was dropped) is found so."""
        lines = self._ask("AT+CPMS?", "+CPMS:")
        use = memory_use(lines or [])
        if use is None:
            return None
        receiver = self._receiver
        in_hand = {where for where in receiver.held if where[0] == use.name}
        in_hand |= {(memory, index) for memory, index, _ in receiver.undeleted + receiver.inbox.stored
                    if memory == use.name}
        use.others = max(0, use.used - len(in_hand))
        if use.full and use.others >= use.used:
            receiver.swept = False
        return use

    def confirm(self, sms: IncomingSms) -> None:
        """Deletes the stored copies of ``sms``'s parts and acknowledges the routed ones; the
        caller has kept it. Deletes that fail are tried again at the next polls."""
        receiver = self._receiver
        if sms._released:
            return
        sms._released = True
        acknowledged = None  # type: Optional[bool]
        for handle in sms._handles:
            outcome = self._release(handle)
            if outcome is not None:
                acknowledged = outcome if acknowledged is None else acknowledged and outcome
        sms.acknowledged = acknowledged
        single = sms.total == 1
        for key in sms.keys:
            if receiver.handed.get(key) is sms:
                del receiver.handed[key]
            if not single:
                receiver.confirmed[key] = None
            elif acknowledged is False:
                receiver.late[key] = None  # the network delivers it again: that copy is a repeat
        while len(receiver.confirmed) > KEPT_KEYS:
            receiver.confirmed.popitem(last=False)
        while len(receiver.late) > KEPT_KEYS:
            receiver.late.popitem(last=False)

    def _file(self, deliver: Deliver, handle: Handle, pdu: Optional[str] = None, kept: bool = False) -> None:
        """Files one part: a repeat of a part in hand joins that part's copies, one of a
        confirmed message is let go at once, a new one waits for its siblings."""
        receiver = self._receiver
        if handle.memory is not None:
            where = (handle.memory, handle.index)
            if where in receiver.held:
                return  # listed, then announced: one copy
            receiver.held.add(where)
        key = part_key(deliver)
        if deliver.pid == PID_TYPE_0:
            self._dropped(key, "a short message type 0 (TP-PID 0x40), which a phone discards")
            self._release(handle)
            return
        concat = deliver.concat
        part = Part(deliver, handle, pdu, kept)
        if concat is None or concat.total == 1:
            # One part: each entry of the memory, and each routed delivery acknowledged, is a message.
            if handle.memory is None and key in receiver.late:
                del receiver.late[key]
                self._dropped(key, "delivered again after its acknowledgement (AT+CNMA) came too late")
                if self._release(handle) is False:
                    receiver.late[key] = None  # late again: the network delivers it once more
                return
            handed = receiver.handed.get(key)
            if handle.memory is None and handle.owed and handed is not None and handed.total == 1 and any(
                    copy.memory is None and copy.owed for copy in handed._handles):
                # Under AT+CSMS=1 the modem sends nothing more before the AT+CNMA it waits for: another
                # delivery of that key meanwhile is the network's repeat of the one still owed.
                self._dropped(key, "delivered again before its acknowledgement (AT+CNMA) was sent")
                handed._handles.append(handle)
                return
            self._ready(IncomingSms([part], 1))
            return
        if key in receiver.confirmed:
            self._dropped(key, "the same part key as a part of a message kept already")
            self._release(handle)
            return
        handed = receiver.handed.get(key)
        if handed is not None:
            self._dropped(key, "the same part key as a part handed over and not yet confirmed")
            handed._handles.append(handle)
            return
        group_key = (deliver.number, concat.reference, concat.bits, concat.total)
        group = receiver.groups.get(group_key)
        if group is None:
            group = receiver.groups[group_key] = Group(concat.total)
        same = group.parts.get(concat.sequence)
        if same is not None and same.key == key:
            self._dropped(key, "the same part key as a part held for its siblings")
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
            if error.type == "CMS" and error.code == _CMS_INVALID_INDEX:  # gone: nothing to read
                self._gone(memory, index)
                return True
            return False
        except TimeoutException as error:
            _log.debug("%s: %s", self._at.name, error)
            return False
        for header, pdu in entries(lines, "+CMGR:"):
            deliver = _decoded(pdu, length_field(header, "+CMGR:"), self._at.name)
            if deliver is not None:
                self._file(deliver, Handle(memory, index))
            else:
                self._gone(memory, index)  # no received message: not the caller's to keep
            return True
        self._gone(memory, index)
        return True  # an empty entry

    def _release(self, handle: Handle) -> Optional[bool]:
        """Deletes a stored copy, or acknowledges a routed one: whether that acknowledgement went
        through (False: too late, the network delivers it again), None when none was owed."""
        if handle.memory is not None:
            self._receiver.held.discard((handle.memory, handle.index))
            if not self._delete(handle.memory, handle.index):
                self._receiver.undeleted.append((handle.memory, handle.index, 1))
            return None
        if handle.owed:
            return self._acknowledge(handle)
        return None

    def _delete(self, memory: str, index: int) -> bool:
        deleted = self._memory.choose(memory, self._ask) and self._ask("AT+CMGD=%d" % index) is not None
        if deleted:
            self._gone(memory, index)
        return deleted

    def _note(self, stored: List[Tuple[str, int]]) -> None:
        """Tells note_entries of the entries not yet told of, before they are read."""
        receiver = self._receiver
        new = [where for where in stored if where not in receiver.noted]
        if not new:
            return
        if receiver.note_entries is not None:
            receiver.note_entries(new)
        receiver.noted.update(new)

    def _gone(self, memory: str, index: int) -> None:
        receiver = self._receiver
        receiver.noted.discard((memory, index))
        if receiver.entry_gone is not None:
            receiver.entry_gone(memory, index)

    def _dropped(self, key: str, reason: str) -> None:
        _log.debug("%s: %s dropped: %s", self._at.name, key, reason)
        if self._receiver.on_drop is not None:
            self._receiver.on_drop(key, reason)

    def _retry_deletes(self) -> None:
        undeleted, self._receiver.undeleted = self._receiver.undeleted, []
        for memory, index, tries in undeleted:
            if not self._delete(memory, index):
                if tries + 1 < RETRIES:
                    self._receiver.undeleted.append((memory, index, tries + 1))
                else:
                    _log.warning("%s: message %s %d kept, but not deleted from the modem", self._at.name, memory, index)

    def _acknowledge(self, handle: Handle) -> Optional[bool]:
        """AT+CNMA: True when it went through, False when it came too late, None when unknown."""
        handle.owed = False
        try:
            self._at.command(Command("AT+CNMA"), self._timeout, busy_timeout=self._busy_timeout)
        except CommandError as error:
            if error.type == "CMS" and error.code == _CMS_NO_ACK_EXPECTED:
                # Too late: the network took it as not delivered (it sends it again) and the
                # modem stopped announcing anything until AT+CNMI is set again.
                _log.debug("%s: the acknowledgement came too late; announcing again", self._at.name)
                self._routing_lost()
                return False
            _log.debug("%s: AT+CNMA refused: %s", self._at.name, error)
            return None
        except TimeoutException as error:
            _log.debug("%s: %s", self._at.name, error)
            return None
        return True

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

