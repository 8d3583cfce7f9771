"""GsmModem's receiving side: pollIncoming hands out received messages, whole, and
confirmIncoming lets their copies in the modem go once the caller kept them; and the
AT+CNMI setting that serves both received messages and status reports.

No threads: the modem is read only while one of these calls (or sendSms) runs; the
connection's listener gathers what arrives in between calls that read.
"""

from __future__ import annotations

from . import _log
from .deadline import Deadline
from .incoming import IncomingWatch, Listeners, Receiver
from .received import IncomingSms, MemoryUse
from .indications import ReadMemory, set_indications
from .reports import ReportInbox, ReportRoute, ReportWatch
from .validation import check_seconds

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable, Dict, Iterable, List, Optional, Tuple

    from .atport import AtPort
    from .indications import Indications
    from .status_report import StatusReport


class ReceivingMixin:
    """pollIncoming and confirmIncoming of GsmModem, and the indications they share with reports."""

    if TYPE_CHECKING:
        command_timeout = 0.0
        busy_timeout = 0.0
        profile = {}  # type: Dict[str, Any]
        _report_route = None  # type: Optional[ReportRoute]
        _inbox = None  # type: Optional[ReportInbox]
        keep_part = None  # type: Optional[Callable[[str, str], None]]
        note_entries = None  # type: Optional[Callable[[List[Tuple[str, int]]], None]]
        entry_gone = None  # type: Optional[Callable[[str, int], None]]
        on_drop = None  # type: Optional[Callable[[str, str], None]]

        def _connected_port(self, action: str) -> AtPort: ...

        def _report_watch(self, at: AtPort) -> ReportWatch: ...

    def _reset_indications(self, owns_sim: bool, part_timeout: float) -> None:
        """What a new connection knows: nothing announced yet."""
        self._owns_sim = owns_sim
        self._part_timeout = part_timeout
        self._indications = None  # type: Optional[Indications]
        self._wants_reports = False
        self._wants_messages = False
        self._memory = ReadMemory()
        self._receiver = None  # type: Optional[Receiver]

    def pollIncoming(self, timeout: float) -> List[IncomingSms]:
        """The messages received, waiting up to ``timeout`` seconds for one.

        Returns as soon as at least one is in hand, with every one in hand: whole
        messages (their parts joined in any order they came), and the parts of one
        whose other parts did not come within ``part_timeout``, on their own. Each
        is handed out once; the modem keeps its copies (stored ones in its memory,
        routed ones unacknowledged) until ``confirmIncoming``. Turns on the modem's
        indications on first use; the first poll also takes the messages stored
        before: the unread ones, or with ``owns_sim`` every one (listing them marks
        them read).
        """
        check_seconds("timeout", timeout)
        at = self._connected_port("poll for received messages")
        watch = self._incoming_watch(at)
        watch.sweep()
        received = watch.poll(Deadline(timeout))
        if self._inbox is not None and self._inbox.acks_owed and self._report_route is not None:
            # Routed reports that came meanwhile; the modem sends nothing more before their AT+CNMA.
            ReportWatch(at, self._report_route, self.command_timeout, self.busy_timeout, self._inbox).acknowledge()
        return received

    def pollAll(self, timeout: float) -> Tuple[List[StatusReport], List[IncomingSms]]:
        """(status reports, received messages) as ``pollStatusReports`` and
        ``pollIncoming`` give them, waiting up to ``timeout`` seconds for either: returns
        as soon as one of either is in hand, so that a program serving both never lets
        one wait while it waits for the other. Turns both on at first use."""
        check_seconds("timeout", timeout)
        at = self._connected_port("poll for reports and received messages")
        self._indications_on(at, reports=True, messages=True)
        reports = self._report_watch(at)
        messages = self._incoming_watch(at)
        reports.sweep()
        messages.sweep()
        deadline = Deadline(timeout)
        while True:
            at.listen(deadline)
            reports.collect(None, 0)
            messages.collect()
            assert self._inbox is not None and self._receiver is not None
            if self._inbox.kept or self._receiver.ready or deadline.expired():
                break
        return reports.hand_out(), messages.hand_out()

    def confirmIncoming(self, sms: IncomingSms) -> None:
        """Says that ``sms`` (from pollIncoming) is safely kept: its stored parts are deleted
        from the modem (AT+CMGD) and its routed ones acknowledged (AT+CNMA, phase 2+).
        Confirming twice does nothing more. A delete the modem refuses is tried again at
        the next polls."""
        if not isinstance(sms, IncomingSms):
            raise TypeError("confirmIncoming takes an IncomingSms from pollIncoming, not %s" % type(sms).__name__)
        at = self._connected_port("confirm a received message")
        self._incoming_watch(at).confirm(sms)

    def restoreIncomingParts(self, pdus: Iterable[str]) -> None:
        """Gives back the routed parts that ``keep_part`` kept on an earlier connection (or
        before a restart), each as its PDU: they wait for their siblings as if they had just
        come, and their message is handed over whole by a later poll."""
        at = self._connected_port("restore received parts")
        self._incoming_watch(at).restore([str(pdu) for pdu in pdus])

    def restoreIncomingEntries(self, stored: Iterable[Tuple[str, int]]) -> None:
        """Gives back the entries ``note_entries`` was told of on an earlier connection (or before a
        restart) and ``entry_gone`` was not: (memory, index) each, read by the next poll as if just
        announced, so that a message announced to a program that stopped before it kept it is not
        left in the memory."""
        at = self._connected_port("restore received entries")
        self._incoming_watch(at).restore_entries([(str(memory), int(index)) for memory, index in stored])

    def incomingMemory(self) -> Optional[MemoryUse]:
        """The memory received messages are stored in (AT+CPMS?), as a MemoryUse: its name, entries
        used and total, and those of which nothing is in hand (``others``: entries this program
        was not told of or may not take). None when the modem does not say. A full memory of
        which nothing is in hand is listed again at the next poll."""
        at = self._connected_port("read the message memory")
        return self._incoming_watch(at).memory_use()

    def _incoming_watch(self, at: AtPort) -> IncomingWatch:
        self._indications_on(at, messages=True)
        assert self._receiver is not None and self._indications is not None
        return IncomingWatch(
            at, self._receiver, self._indications, self._memory, self.command_timeout, self.busy_timeout,
            lambda: self._indications_lost(at),
        )

    def _reports_on(self, at: AtPort) -> None:
        """Turns status reports on once per connection; from then on the inbox hears every line."""
        self._indications_on(at, reports=True)

    def _indications_on(self, at: AtPort, reports: bool = False, messages: bool = False) -> None:
        """Sets AT+CNMI for everything asked for so far on this connection, unless it is set."""
        wants_reports = self._wants_reports or reports
        wants_messages = self._wants_messages or messages
        current = self._indications
        if (
            current is not None
            and (current.reports is not None or not wants_reports)
            and (current.messages is not None or not wants_messages)
        ):
            return
        indications = set_indications(
            at, wants_reports, wants_messages, self.command_timeout, self.busy_timeout,
            tuple(self.profile["report_ds"]), tuple(self.profile["cnmi_modes"]),
        )
        self._indications = indications
        self._wants_reports, self._wants_messages = wants_reports, wants_messages
        if wants_reports:
            route = ReportRoute.of(indications, self._memory)
            if self._report_route is not None and self._report_route.kind == route.kind:
                route.swept = self._report_route.swept
            route.owns_sim = self._owns_sim
            self._report_route = route
            if self._inbox is None:
                self._inbox = ReportInbox()
        if wants_messages and self._receiver is None:
            self._receiver = Receiver(self._part_timeout, self._owns_sim, self.keep_part, self.note_entries,
                                      self.entry_gone, self.on_drop)
        at.listener = Listeners(self._inbox, None if self._receiver is None else self._receiver.inbox)

    def _indications_lost(self, at: AtPort) -> None:
        """The modem dropped its AT+CNMI setting (a late AT+CNMA): set it again, and list the
        memories again where that is allowed (what came meanwhile was stored without a word)."""
        self._indications = None
        if self._receiver is not None:
            self._receiver.swept = False
        try:
            self._indications_on(at)
        except Exception as error:  # noqa: BLE001 - the next poll tries again
            _log.debug("%s: setting AT+CNMI again failed: %s", at.name, error)

    def _modem_restarted(self) -> None:
        """A restarted modem forgot its settings: a later poll or report request sets them again."""
        self._indications = None
        self._report_route = self._inbox = None
