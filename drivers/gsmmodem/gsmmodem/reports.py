"""Waiting for the status reports of a sent message, by either route a modem offers.

Routed: the modem writes "+CDS: <length>" and the report's PDU on the next
line, and wants an AT+CNMA for each when its message service is phase 2+
(AT+CSMS service 1). Stored: it keeps the report and writes "+CDSI: <mem>,<index>";
the report is then read with AT+CMGR from that memory (chosen with AT+CPMS) and
deleted with AT+CMGD once it proved to be ours. Reports on other messages are
left where they are, and kept for the next poll (``GsmModem.pollStatusReports``),
which hands out every report that came and deletes the stored ones. The first
poll of a route also lists the report memory ("SR") for reports stored while no
one listened.
"""

from __future__ import annotations

from . import _log
from .answers import entries, is_hex, length_field, listed_index, message_memories, offers_memory, stored_at
from .atport import AtPort, Command
from .exceptions import CommandError, TimeoutException
from .indications import ROUTED, STORED, Indications, ReadMemory, set_indications
from .status_report import PENDING, MalformedReport, decode_status_report

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import List, Optional, Tuple

    from .deadline import Deadline
    from .sms import SentSms
    from .status_report import StatusReport

# Reports kept for a poll, at most; a relay polls long before this many pile up.
KEPT_LIMIT = 256


# The memory meant for status reports alone (AT+CPMS "SR").
REPORT_MEMORY = "SR"

class ReportInbox:
    """Keeps the status-report indications from the lines an AtPort reads."""

    def __init__(self) -> None:
        self.routed = []  # type: List[Tuple[Optional[int], str]]
        self.stored = []  # type: List[Tuple[str, int]]
        self.acks_owed = 0
        # Decoded reports no waiting message claimed, with the memory and index of a
        # stored one (None for a routed one): the next poll hands them out.
        self.kept = []  # type: List[Tuple[StatusReport, Optional[str], Optional[int]]]
        self._pdu_length = None  # type: Optional[int]
        self._pdu_next = False

    def take(self, line: str) -> bool:
        if self._pdu_next:
            self._pdu_next = False
            if is_hex(line):
                self.routed.append((self._pdu_length, line))
                self.acks_owed += 1
                return True
            _log.debug("+CDS: %s came without its PDU; dropped", self._pdu_length)
        if line.startswith("+CDSI:"):
            indication = stored_at(line[len("+CDSI:"):])
            if indication is None:
                _log.debug("unreadable indication %r; dropped", line)
            else:
                self.stored.append(indication)
            return True
        if line.startswith("+CDS:"):
            self._pdu_length = length_field(line, "+CDS:")
            self._pdu_next = True
            return True
        return False

    def keep(self, report: StatusReport, memory: Optional[str] = None, index: Optional[int] = None) -> None:
        """Keeps a report for the next poll; past KEPT_LIMIT the oldest go (a program
        that never polls must not grow without end). A stored report kept already (found
        by a sweep, then announced by a late +CDSI) is kept once."""
        if index is not None and any((memory, index) == (m, i) for _, m, i in self.kept):
            return
        self.kept.append((report, memory, index))
        del self.kept[:-KEPT_LIMIT]

    def wants(self, partial: str) -> bool:
        """Whether an unfinished line may be part of a report, and must not be dropped."""
        return self._pdu_next or (partial != "" and "+CDS".startswith(partial[:4]))


class ReportRoute:
    """How this modem hands over reports once AT+CNMI is set."""

    def __init__(self, kind: str, acknowledge: bool, memory: Optional[ReadMemory] = None) -> None:
        self.kind = kind
        self.acknowledge = acknowledge
        self.memory = ReadMemory() if memory is None else memory  # shared with the message handling
        self.swept = False  # whether the reports stored before it was set were looked for
        # Whether the message memories are the program's, and may be listed for reports too.
        self.owns_sim = False

    @classmethod
    def of(cls, indications: Indications, memory: Optional[ReadMemory] = None) -> "ReportRoute":
        assert indications.reports is not None
        kind = indications.reports
        return cls(kind, kind == ROUTED and indications.service == 1, memory)


def enable_reports(at: AtPort, timeout: float, busy_timeout: float) -> ReportRoute:
    """Sets AT+CNMI to the first report route the modem accepts, stored first.

    Raises CommandError naming AT+CNMI when it accepts none.
    """
    return ReportRoute.of(set_indications(at, True, False, timeout, busy_timeout))


class ReportWatch:
    """Takes the reports the inbox gathered: those of one message while its parts go
    out and after (``collect``, ``wait``), or every one that came (``poll``).

    Without ``inbox`` it listens with one of its own while it is entered; with the
    connection's inbox, which listens all the time, reports that are not the
    message's stay in it for the next poll.
    """

    def __init__(
        self, at: AtPort, route: ReportRoute, timeout: float, busy_timeout: float, inbox: Optional[ReportInbox] = None
    ) -> None:
        self._at = at
        self._route = route
        self._timeout = timeout
        self._busy_timeout = busy_timeout
        self._own_inbox = inbox is None
        self._inbox = ReportInbox() if inbox is None else inbox
        # Set once every part is out: the wait's own commands must end by it too.
        self._deadline = None  # type: Optional[Deadline]

    def __enter__(self) -> "ReportWatch":
        if self._own_inbox:  # the connection's inbox listens already, beside the message one
            self._at.listener = self._inbox
        return self

    def __exit__(self, *exc_info: object) -> None:
        if self._own_inbox:
            self._at.listener = None

    def collect(self, sent: Optional[SentSms], parts_sent: int) -> None:
        """Takes every report that has arrived; one counts for a part among the
        first ``parts_sent`` of ``sent`` when it carries that part's reference.
        The others are kept in the inbox."""
        inbox = self._inbox
        while inbox.routed or inbox.stored or inbox.acks_owed:
            self.acknowledge()
            while inbox.routed:
                length, pdu = inbox.routed.pop(0)
                report = _decoded(pdu, length, self._at.name)
                if report is not None and not (sent is not None and _record(sent, parts_sent, report, self._at.name)):
                    inbox.keep(report)
            while inbox.stored:
                memory, index = inbox.stored.pop(0)
                self._read_stored(sent, parts_sent, memory, index)

    def wait(self, sent: SentSms, deadline: Deadline) -> None:
        """Returns once ``sent`` is DELIVERED or FAILED; raises TimeoutException at ``deadline``."""
        parts = len(sent.references)
        self._deadline = deadline
        while True:
            self.collect(sent, parts)
            if sent.status != sent.ENROUTE:
                return
            if deadline.expired():
                # Parts without a report, and parts whose centre was still trying.
                open_parts = [
                    str(ref) for ref, report in zip(sent.references, sent.reports)
                    if report is None or report.outcome == PENDING
                ]
                raise TimeoutException(
                    None,
                    "%s: the message was sent, but no final delivery report came within %.1f s "
                    "(reference(s) %s still unconfirmed)"
                    % (self._at.name, deadline.seconds or 0.0, ", ".join(open_parts)),
                    sentSms=sent,
                )
            self._at.listen(deadline)

    def poll(self, deadline: Deadline) -> List[StatusReport]:
        """The reports kept and those that come before ``deadline``, as soon as there is one;
        stored ones are deleted from the modem as they are handed out."""
        while True:
            self.collect(None, 0)
            if self._inbox.kept or deadline.expired():
                break
            self._at.listen(deadline)
            self.collect(None, 0)
            if self._inbox.kept or deadline.expired():
                break
        return self.hand_out()

    def hand_out(self) -> List[StatusReport]:
        """The reports kept, deleting the stored ones from the modem as they go."""
        kept, self._inbox.kept = self._inbox.kept, []
        for _, memory, index in kept:
            if index is not None and self._choose_memory(memory):
                self._ask("AT+CMGD=%d" % index)
        return [report for report, _, _ in kept]

    def sweep(self) -> None:
        """Keeps for the next poll the reports the modem stored while nobody listened:
        their +CDSI went to no one, and they would wait in its memory for ever. Only the
        memory meant for reports is listed; listing one that also holds received
        messages would mark a person's unread messages as read, unless the SIM is the
        program's (``owns_sim``): then those are listed too, for modems that keep reports
        there. Once per route."""
        if self._route.swept or self._route.kind != STORED:
            return
        self._route.swept = True
        offered = self._ask("AT+CPMS=?", "") or []
        memories = [REPORT_MEMORY] if offers_memory(offered, REPORT_MEMORY) else []
        if self._route.owns_sim:
            memories += message_memories(offered)
        for memory in memories:
            if not self._choose_memory(memory):
                continue
            lines = self._ask("AT+CMGL=4", "") or []  # 4: every entry, in PDU mode
            for header, pdu in entries(lines, "+CMGL:"):
                index = listed_index(header)
                # Received messages share these memories: not reports, and no fault.
                report = _decoded(pdu, length_field(header, "+CMGL:"), self._at.name, quiet=memory != REPORT_MEMORY)
                if index is not None and report is not None:
                    self._inbox.keep(report, memory, index)

    def acknowledge(self) -> None:
        """Sends the AT+CNMA each routed report is owed, where the modem wants one."""
        inbox = self._inbox
        while inbox.acks_owed:
            inbox.acks_owed -= 1
            if self._route.acknowledge:
                self._ask("AT+CNMA")

    def _choose_memory(self, memory: Optional[str]) -> bool:
        return self._route.memory.choose(memory, self._ask)

    def _read_stored(self, sent: Optional[SentSms], parts_sent: int, memory: str, index: int) -> None:
        if not self._choose_memory(memory):
            return
        lines = self._ask("AT+CMGR=%d" % index, "") or []
        report = None
        for header, pdu in entries(lines, "+CMGR:"):
            report = _decoded(pdu, length_field(header, "+CMGR:"), self._at.name)
            break
        if report is None:
            return
        if sent is not None and _record(sent, parts_sent, report, self._at.name):
            self._ask("AT+CMGD=%d" % index)
        else:
            self._inbox.keep(report, memory, index)

    def _ask(self, line: str, expect: Optional[str] = None) -> Optional[List[str]]:
        """Runs one of the wait's own commands, within what is left of the wait; None when
        the modem refuses it or lets it time out. Either is only logged: the message has
        gone out, and an error here would pass it off as not sent."""
        timeout, busy_timeout = self._timeout, self._busy_timeout
        remaining = None if self._deadline is None else self._deadline.remaining()
        if remaining is not None:
            timeout, busy_timeout = min(timeout, remaining), min(busy_timeout, remaining)
        try:
            return self._at.command(Command(line), timeout, expect, busy_timeout)
        except (CommandError, TimeoutException) as error:
            _log.debug("%s: report handling goes on without it: %s", self._at.name, error)
            return None


def _decoded(pdu: str, length: Optional[int], port: str, quiet: bool = False) -> Optional[StatusReport]:
    try:
        return decode_status_report(pdu, length)
    except MalformedReport as error:
        if not quiet:
            _log.debug("%s: skipped a malformed status report %r: %s", port, pdu, error)
        return None


def _record(sent: SentSms, parts_sent: int, report: StatusReport, port: str) -> bool:
    """Files ``report`` under the part it reports on; False when it is not one of ours.

    A part whose report was final takes no other: a second report with its
    reference is about some other message that got the same reference. So is
    a report naming another recipient.
    """
    if not _same_recipient(report.number, sent.number):
        _log.debug("%s: %r names another recipient than %s", port, report, sent.number)
        return False
    for part in range(parts_sent):
        earlier = sent.reports[part]
        if sent.references[part] == report.reference and (earlier is None or earlier.outcome == PENDING):
            if sent.status == sent.ENROUTE:  # the report that settles it stays its report
                sent.report = report
            sent.reports[part] = report
            _log.debug("%s: part %d: %r", port, part + 1, report)
            return True
    _log.debug("%s: %r is not for this message", port, report)
    return False


def _same_recipient(reported: str, sent: str) -> bool:
    """Whether the number in a report can be the one a message went to. The network
    may write it back in another form (national with a trunk 0, without the +), so
    the shorter must end the longer; a report without digits there says nothing."""
    reported_digits = reported.lstrip("+").lstrip("0")
    sent_digits = sent.lstrip("+").lstrip("0")
    if not (reported_digits.isdigit() and sent_digits.isdigit()):
        return True
    shorter, longer = sorted((reported_digits, sent_digits), key=len)
    return longer.endswith(shorter)
