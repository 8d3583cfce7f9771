"""GsmModem: connect to a GSM modem on a serial port, wait for the network, send and
receive SMS in PDU mode."""

from __future__ import annotations

import functools
import os

import serial

from . import _log
from . import pin_guard
from .answers import iccid, message_reference, pin_attempts_left, registration_status, signal_rssi, sim_state
from .atport import READ_SLICE, AtPort, Command, ModemRestarted
from .deadline import Deadline
from .calls import CallsMixin
from .identity import IdentityMixin, plain_answer
from . import profiles
from .exceptions import (
    CommandError,
    IncorrectPinError,
    InvalidStateException,
    LastPinAttemptError,
    PinRefusedBeforeError,
    SecurityException,
    SendInDoubtException,
    TimeoutException,
    command_error,
)
from .pdu import MAX_PARTS, SubmitPdu, build_submit_pdus
from .portlock import PortLock
from .receiving import ReceivingMixin
from .recovery import RecoveryMixin
from .reports import ReportInbox, ReportRoute, ReportWatch
from .sms import SentSms, progress, which_part
from .received import IncomingSms
from .status_report import StatusReport
from .validation import Pin, check_index, check_number, check_pin, check_seconds, check_text

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple, TypeVar

    from .portlock import WaitHook

    T = TypeVar("T")

__all__ = ["GsmModem", "IncomingSms", "SentSms", "StatusReport"]

# Whether sendSms(..., waitForDeliveryReport=True) waits for the report; programs
# check this before they send rather than learn it from NotImplementedError after.
DELIVERY_REPORTS = True

# +CPIN answers that leave the SIM usable for sending.
_SIM_USABLE = frozenset({"READY", "SIM PIN2", "SIM PUK2"})
# Other lock states, with the +CME error code that names each.
_SIM_LOCK_CODES = {
    "PH-SIM PIN": 5,
    "PH-FSIM PIN": 6,
    "PH-FSIM PUK": 7,
    "PH-NET PIN": 40,
    "PH-NET PUK": 41,
    "PH-NETSUB PIN": 42,
    "PH-NETSUB PUK": 43,
    "PH-SP PIN": 44,
    "PH-SP PUK": 45,
    "PH-CORP PIN": 46,
    "PH-CORP PUK": 47,
}

# +CREG <stat> values under which SMS can be sent: home, roaming, and the
# "SMS only" and "CSFB not preferred" variants of both.
_REGISTERED = frozenset({1, 5, 6, 7, 9, 10})
_NOT_SEARCHING = 0
_DENIED = 3

# Lines seen while a part was awaited that an in-doubt error keeps, at most.
DATA_KEPT = 20
# Where modems tell the SIM's ICCID, standard first; asked in turn until one answers.
_ICCID_QUERIES = ("AT+CCID", "AT+ICCID", "AT+QCCID", "AT^ICCID?")
# Where they tell the PIN attempts left: 3GPP TS 27.007, Quectel, Huawei.
_ATTEMPTS_QUERIES = ('AT+CPINR="SIM PIN"', 'AT+QPINC="SC"', "AT^CPIN?")
# The driver never offers a PIN when no more attempts than this are left.
_ATTEMPTS_KEPT = 1
# A modem that answers these queries does so at once; one that lets one time out
# is asked no more of them.
_QUERY_TIMEOUT = 1.0

# Network polls start quick and slow down to this interval.
_POLL_FIRST_PAUSE = 0.1
_POLL_PAUSE_CAP = 1.0


def _open_port(port: str, baudrate: int, write_timeout: float) -> Any:
    """Opens the serial port with a short read timeout (see READ_SLICE)."""
    return serial.Serial(port=port, baudrate=baudrate, timeout=READ_SLICE, write_timeout=write_timeout)


class _Queries:
    """Asks a modem the optional questions whose answers only refine what the driver does:
    an error means "not this way", and once one goes unanswered no more are asked."""

    def __init__(self, at: AtPort, timeout: float) -> None:
        self._at = at
        self._timeout = timeout
        self._silent = False

    def first(self, commands: Tuple[str, ...], read: Callable[[List[str]], Optional[T]]) -> Optional[T]:
        """What ``read`` finds in the answer to the first of ``commands`` that gives it."""
        for command in commands:
            if self._silent:
                return None
            try:
                found = read(self._at.command(Command(command), self._timeout, ""))
            except CommandError:
                continue
            except TimeoutException:
                self._silent = True
                return None
            if found is not None:
                return found
        return None


class GsmModem(IdentityMixin, ReceivingMixin, RecoveryMixin, CallsMixin):
    """A GSM modem on a serial port.

    Creating one does no I/O. ``connect`` opens the port and prepares the
    modem; ``waitForNetworkCoverage`` waits for the network; ``sendSms``
    sends; ``close`` releases the port. Every wait is bounded by the timeouts
    given here (seconds): ``command_timeout`` for an ordinary command,
    ``prompt_timeout`` for the "> " prompt of a message, ``submit_timeout``
    for the network to accept a message, ``probe_timeout`` for the first AT
    to be answered (asked again every 0.3 s until then), ``busy_timeout`` for
    repeating a command while the SIM or modem reports itself busy or still
    initialising, and ``lock_timeout`` for the port while other programs hold
    it or came first (senders queue in the order they came). ``on_wait(port,
    holder)`` is called once when connect has to wait for the port; ``holder``
    names the program holding it ("minicom (pid 812)") when that can be seen.
    Received messages stored while no one listened are taken at the first poll: the
    unread ones (AT+CMGL=0, which marks them read); ``owns_sim`` says the modem's
    message memory is this program's alone, so that the read ones are taken (and
    deleted) too; ``part_timeout`` is how long the parts of a long
    message wait for their siblings before they are handed over on their own.
    ``keep_part(key, pdu)`` is called with each routed part held for its siblings
    before the driver acknowledges it (the modem sends nothing more until then, and
    the network never delivers an acknowledged part again): a caller that keeps it
    durably and gives it back to ``restoreIncomingParts`` after a restart loses no part
    of a long message. An exception from it comes out of the poll, the part still owed.
    ``profile`` is a dict read over the modem profile that connect finds for the modem
    (gsmmodem.profiles, matched on AT+CGMI and AT+CGMM; ``{"family": "quectel"}`` picks
    one by name); ``.profile`` is the one in force. ``ping``, ``cycleRadio`` and ``reset``
    (gsmmodem.recovery) use its times; ``gsmmodem.refusals.classify`` tells whose fault
    a refused message is.
    ``note_entries([(memory, index), ...])`` is called with stored entries before they
    are read (or right after the listing that found them), ``entry_gone(memory, index)``
    once one is deleted or found empty: a caller that keeps the first durably and gives
    them back to ``restoreIncomingEntries`` after a restart leaves no announced message
    behind. ``on_drop(key, reason)`` is told of each copy dropped as a repeat.
    """

    def __init__(
        self,
        port: str,
        baudrate: int = 115200,
        *,
        command_timeout: float = 5.0,
        prompt_timeout: float = 5.0,
        submit_timeout: float = 60.0,
        probe_timeout: float = 2.7,
        busy_timeout: float = 5.0,
        lock_timeout: float = 120.0,
        on_wait: Optional[WaitHook] = None,
        owns_sim: bool = False,
        part_timeout: float = 600.0,
        keep_part: Optional[Callable[[str, str], None]] = None,
        profile: Optional[Mapping[str, Any]] = None,
        note_entries: Optional[Callable[[List[Tuple[str, int]]], None]] = None,
        entry_gone: Optional[Callable[[str, int], None]] = None,
        on_drop: Optional[Callable[[str, str], None]] = None,
    ) -> None:
        for name, value in (
            ("command_timeout", command_timeout),
            ("prompt_timeout", prompt_timeout),
            ("submit_timeout", submit_timeout),
            ("probe_timeout", probe_timeout),
            ("busy_timeout", busy_timeout),
            ("lock_timeout", lock_timeout),
            ("part_timeout", part_timeout),
        ):
            check_seconds(name, value)
        self.port = port
        self.baudrate = baudrate
        self.command_timeout = float(command_timeout)
        self.prompt_timeout = float(prompt_timeout)
        self.submit_timeout = float(submit_timeout)
        self.probe_timeout = float(probe_timeout)
        self.busy_timeout = float(busy_timeout)
        self.lock_timeout = float(lock_timeout)
        self.on_wait = on_wait
        profiles.check(profile or {})
        self._profile_override = dict(profile or {})  # type: Dict[str, Any]
        # Until connect has asked the modem who it is: the defaults, and what the caller gave.
        self.profile = profiles.resolve(None, None, self._profile_override)  # type: Dict[str, Any]
        # What the modem answered to AT+CGMI and AT+CGMM at the last connect (None: no answer).
        self.identified = (None, None)  # type: Tuple[Optional[str], Optional[str]]
        self._lock = None  # type: Optional[PortLock]
        self._serial = None  # type: Any
        self._at = None  # type: Optional[AtPort]
        self._state = "new"  # then "connected", "failed" or "closed"
        self._failure = None  # type: Optional[BaseException]
        self._failed_in = "connect()"  # what failed and closed the port
        # Why the last waitForNetworkCoverage failed; sendSms refuses to submit
        # through a modem that reported no network rather than hand a message
        # to a modem that cannot deliver it.
        self._no_coverage = None  # type: Optional[BaseException]
        # How this modem hands over status reports, once a send asked for them.
        self._report_route = None  # type: Optional[ReportRoute]
        # Once reports are on, the lines that carry them are gathered here between calls.
        self._inbox = None  # type: Optional[ReportInbox]
        self.owns_sim = bool(owns_sim)
        self.part_timeout = float(part_timeout)
        self.keep_part = keep_part
        self.note_entries = note_entries
        self.entry_gone = entry_gone
        self.on_drop = on_drop
        self._reset_indications(self.owns_sim, self.part_timeout)
        # Concatenated messages are told apart by an 8-bit reference; starting at a
        # random value keeps two processes sending to one phone from both using 0.
        self._next_reference = os.urandom(1)[0]

    def __repr__(self) -> str:
        return "<GsmModem port=%r baudrate=%r %s>" % (self.port, self.baudrate, self._state)

    def connect(self, pin: Optional[str] = None) -> None:
        """Opens the port and prepares the modem: echo off, numeric errors, SIM unlocked, PDU mode.

        On failure the port is closed again and the error is kept, so that a
        later ``sendSms`` can say why the modem is not connected.
        """
        self._close_port()
        self._failure = None
        self._no_coverage = None
        self._report_route = None
        self._inbox = None
        self._reset_indications(self.owns_sim, self.part_timeout)
        try:
            checked_pin = check_pin(pin)
            # Only the wrapped PIN, whose repr hides the digits, stays in this frame,
            # which the kept error's traceback holds on to.
            del pin
            # Locked before pyserial opens it: its open changes settings and flushes input.
            # Kept before it is taken, so that an interrupt the moment it is held still
            # reaches _close_port, which gives it back.
            self._lock = PortLock(self.port)
            self._lock.acquire(Deadline(self.lock_timeout), self.on_wait)
            self._serial = _open_port(self.port, self.baudrate, self.command_timeout)
            self._at = AtPort(self._serial, self.port)
            self._prepare(self._at, checked_pin)
        except BaseException as error:
            self._fail(error, "connect()")
            raise
        self._state = "connected"

    def _fail(self, error: BaseException, during: str) -> None:
        """The port closed and ``error`` kept: a later call says why the modem is not connected."""
        self._close_port()
        self._state = "failed"
        self._failure = error
        self._failed_in = during

    def waitForNetworkCoverage(self, timeout: Optional[float] = None) -> int:
        """Waits until the modem is registered on a network and has a signal; returns
        the signal strength (<rssi> of AT+CSQ, 1 to 31). ``timeout`` None waits without end.

        Raises InvalidStateException at once when registration was denied or the
        modem is not searching, and TimeoutException at the deadline.
        """
        at = self._connected_port("wait for network coverage")
        self._no_coverage = None
        try:
            return self._wait_for_coverage(at, Deadline(timeout))
        except Exception as error:
            self._no_coverage = error
            raise

    def _wait_for_coverage(self, at: AtPort, deadline: Deadline) -> int:
        pause = _POLL_FIRST_PAUSE
        while True:
            limit = self._command_time(deadline)
            stat = registration_status(at.command(Command("AT+CREG?"), limit, "+CREG:", min(limit, self.busy_timeout)))
            if stat in _REGISTERED:
                break
            if stat == _DENIED:
                raise InvalidStateException("%s: network registration denied (+CREG status 3)" % self.port)
            if stat == _NOT_SEARCHING:
                raise InvalidStateException(
                    "%s: not registered and not searching for a network (+CREG status 0)" % self.port
                )
            state = "not registered (+CREG status %s)" % ("unreadable" if stat is None else stat)
            pause = self._poll_pause(deadline, pause, state)
        pause = _POLL_FIRST_PAUSE
        while True:
            limit = self._command_time(deadline)
            rssi = signal_rssi(at.command(Command("AT+CSQ"), limit, "+CSQ:", min(limit, self.busy_timeout)))
            if rssi is not None and 1 <= rssi <= 31:
                return rssi
            state = "registered, but no usable signal (+CSQ rssi %s)" % ("unreadable" if rssi is None else rssi)
            pause = self._poll_pause(deadline, pause, state)

    def sendSms(
        self,
        destination: str,
        text: str,
        waitForDeliveryReport: bool = False,
        deliveryTimeout: Optional[float] = 15,
        *,
        requestReport: bool = False,
        firstPart: int = 0,
        concatReference: Optional[int] = None,
        onPart: Optional[Callable[[str, int, Optional[int]], object]] = None,
    ) -> SentSms:
        """Sends ``text`` to ``destination`` ("+" and digits, or digits) in PDU mode.

        Returns a SentSms with the reference of the last part. Without
        ``waitForDeliveryReport`` its status is ENROUTE. With it, every part asks
        for a status report and the call returns once the reports make the
        message DELIVERED or FAILED; TimeoutException (whose ``sentSms`` is the
        sent message) when they have not within ``deliveryTimeout`` seconds of the
        last part being accepted (None: no limit). The message is never sent twice.
        Input is checked before anything reaches the modem (TypeError, ValueError).

        Once a part's body has been written, a missing answer is no longer "not
        sent": SendInDoubtException (a TimeoutException; its ``sentSms`` has
        ``inDoubt`` True) when the wait runs out, the port fails or the modem
        restarts; an interrupt (KeyboardInterrupt...) passes unchanged with
        ``sentSms`` set on it. Any error after some parts were confirmed carries
        ``sentSms`` too.

        ``requestReport`` asks for status reports without waiting for them
        (``pollStatusReports`` hands them out). ``firstPart`` and
        ``concatReference`` resume a long message at that part (0-based) under the
        reference its first parts went with, so the phone still joins them.
        ``onPart(event, part, reference)`` is called with ("submitting", part,
        None) once the modem's prompt is there, before the part's body is
        written (raising then cancels the part: nothing of it is sent), and with
        ("accepted", part, reference) once the network took it.
        """
        number = check_number(destination)
        check_text(text)
        check_seconds("deliveryTimeout", deliveryTimeout, none_allowed=True)
        check_index("concatReference", concatReference, 0, 255, none_allowed=True)
        check_index("firstPart", firstPart, 0, MAX_PARTS - 1)
        if onPart is not None and not callable(onPart):
            raise TypeError("onPart must be callable or None, not %s" % type(onPart).__name__)
        if waitForDeliveryReport and firstPart:
            raise ValueError(
                "waitForDeliveryReport cannot wait for parts an earlier call sent; "
                "use requestReport=True and pollStatusReports()"
            )
        joined_by = self._next_reference if concatReference is None else concatReference
        report = bool(waitForDeliveryReport) or bool(requestReport)
        pdus = build_submit_pdus(number, text, joined_by, status_report=report)
        if firstPart >= len(pdus):
            raise ValueError("firstPart %d: the message has %d part(s)" % (firstPart, len(pdus)))
        at = self._connected_port("send an SMS")
        if self._no_coverage is not None:
            failure = self._no_coverage
            raise InvalidStateException(
                "cannot send an SMS through %s: it has no network coverage: %s: %s"
                % (self.port, type(failure).__name__, failure)
            ) from failure
        sent = SentSms(number, text, None, [None] * len(pdus))
        if len(pdus) > 1:
            sent.concatReference = joined_by
            if concatReference is None:
                self._next_reference = (self._next_reference + 1) & 0xFF
        if report:
            self._reports_on(at)
        if not waitForDeliveryReport:
            return self._submit(at, pdus, sent, None, firstPart, onPart)
        with self._report_watch(at) as watch:
            self._submit(at, pdus, sent, watch, firstPart, onPart)
            watch.wait(sent, Deadline(deliveryTimeout))
        return sent

    def pollStatusReports(self, timeout: float) -> List[StatusReport]:
        """The status reports that came, waiting up to ``timeout`` seconds for one.

        Returns as soon as at least one is in hand, with every one in hand;
        reports that came during earlier calls and that no ``sendSms`` waited for
        are among them. Stored reports are read and deleted from the modem.
        Enables the modem's reports on first use, and then also takes those the
        modem stored in its report memory ("SR") while no one listened. Which
        message a report is on is the caller's to tell, by its ``reference`` and
        ``number``.
        """
        check_seconds("timeout", timeout)
        at = self._connected_port("poll for status reports")
        self._reports_on(at)
        watch = self._report_watch(at)
        watch.sweep()
        return watch.poll(Deadline(timeout))

    def _report_watch(self, at: AtPort) -> ReportWatch:
        assert self._report_route is not None
        return ReportWatch(at, self._report_route, self.command_timeout, self.busy_timeout, self._inbox)

    def _submit(
        self,
        at: AtPort,
        pdus: List[SubmitPdu],
        sent: SentSms,
        watch: Optional[ReportWatch],
        first: int = 0,
        onPart: Optional[Callable[[str, int, Optional[int]], object]] = None,
    ) -> SentSms:
        """Hands each part from ``first`` on to the modem, filling in ``sent``'s references as they come."""
        part = confirmed = first
        try:
            for part in range(first, len(pdus)):
                pdu = pdus[part]
                before_body = None if onPart is None else functools.partial(onPart, "submitting", part, None)
                reference = message_reference(
                    at.submit(
                        pdu.tpdu_octets, pdu.hex, self.prompt_timeout, self.submit_timeout, self.busy_timeout,
                        before_body,
                    )
                )
                sent.references[part] = sent.reference = reference
                confirmed, at.body = part + 1, None
                if watch is not None:
                    watch.collect(sent, part + 1)
                elif self._inbox is not None and self._inbox.acks_owed:
                    self._report_watch(at).acknowledge()
                if onPart is not None:
                    onPart("accepted", part, reference)
        except BaseException as error:
            # The body of the part that stopped went out, unless that part was confirmed
            # already (the error came after its reference was stored).
            body, at.body = at.body, None
            interrupted = not isinstance(error, Exception)
            written = confirmed <= part and (body == "written" or (body == "writing" and interrupted))
            raise self._unfinished(sent, part, confirmed > first, written, error)
        _log.debug("%s: sent %d part(s) to %s, references %s", self.port, len(pdus), sent.number, sent.references)
        return sent

    def _unfinished(self, sent: SentSms, part: int, partly: bool, written: bool, error: BaseException) -> BaseException:
        """What a send that stopped at ``part`` raises: in doubt once its body was written
        (unless the modem refused it), and carrying ``sent`` once anything may be out."""
        if written and not isinstance(error, CommandError):
            sent.inDoubt, sent.doubtfulPart = True, part
            if isinstance(error, Exception):
                return self._in_doubt(sent, part, error)
        if (sent.inDoubt or partly) and getattr(error, "sentSms", None) is None:
            try:
                setattr(error, "sentSms", sent)
            except AttributeError:  # an exception type with slots: it passes on without
                pass
        return error

    def _in_doubt(self, sent: SentSms, part: int, error: Exception) -> SendInDoubtException:
        which = which_part(sent, part)
        if isinstance(error, ModemRestarted):
            # It forgot its report settings; a later request sets them again.
            self._modem_restarted()
            if self._at is not None:
                self._at.listener = None
            why = "the modem restarted (it sent %r) after %s was written" % (error.line, which)
        elif isinstance(error, TimeoutException):
            why = "no answer to %s within %.1f s after it was written" % (which, self.submit_timeout)
        elif isinstance(error, (serial.SerialException, OSError)):
            detail = str(error)
            if detail.startswith(self.port + ": "):
                detail = detail[len(self.port) + 2:]
            why = "the port failed after %s was written: %s" % (which, detail)
        else:
            why = "%s after %s was written: %s" % (type(error).__name__, which, error)
        confirmed = progress(sent)
        if confirmed:
            why += "; " + confirmed
        data = getattr(error, "data", None)
        doubt = SendInDoubtException(
            data[-DATA_KEPT:] if data else None,
            "%s: may have been sent: %s; do not resend blindly" % (self.port, why),
            sent,
            why,
        )
        doubt.__cause__ = error
        return doubt

    def close(self) -> None:
        """Releases the port. Safe to call at any time, any number of times; never raises."""
        was_open = self._serial is not None
        self._close_port()
        if was_open and self._state == "connected":
            self._state = "closed"

    def _prepare(self, at: AtPort, pin: Optional[Pin]) -> None:
        at.probe(self.probe_timeout)
        self._settings(at)
        self._identify(at)
        self._unlock_sim(at, pin)
        self._message_mode(at)

    def _prepare_after_start(self, at: AtPort, pin: Optional[Pin]) -> None:
        """A modem that has just started again (reset): the same modem, set up as at connect."""
        self._settings(at)
        self._unlock_sim(at, pin)
        self._message_mode(at)

    def _settings(self, at: AtPort) -> None:
        for setting in ("ATE0", "AT+CMEE=1"):
            try:
                at.command(Command(setting), self.command_timeout, busy_timeout=self.busy_timeout)
            except CommandError:
                # Echo and numeric errors make answers easier to read; the reader copes without them.
                pass

    def _identify(self, at: AtPort) -> None:
        """Asks who made the modem and which it is, and takes its profile from that."""
        asked = _Queries(at, min(self.command_timeout, _QUERY_TIMEOUT))
        maker = asked.first(("AT+CGMI",), lambda lines: plain_answer(lines, "+CGMI:"))
        model = asked.first(("AT+CGMM",), lambda lines: plain_answer(lines, "+CGMM:"))
        self.identified = (maker, model)
        self.profile = profiles.resolve(maker, model, self._profile_override)
        at.ignore = tuple(self.profile["ignore"])
        _log.debug("%s: %r %r, profile %s", self.port, maker, model, self.profile["family"])

    def _message_mode(self, at: AtPort) -> None:
        """PDU mode, then the profile's own set-up commands (a refused one is only logged)."""
        at.command(Command("AT+CMGF=0"), self.command_timeout, busy_timeout=self.busy_timeout)
        for setup in self.profile["setup"]:
            try:
                at.command(Command(setup), self.command_timeout, busy_timeout=self.busy_timeout)
            except CommandError as refused:
                _log.info("%s: the profile's set-up command was refused, going on without it: %s", self.port, refused)

    def _unlock_sim(self, at: AtPort, pin: Optional[Pin]) -> None:
        query = Command("AT+CPIN?")
        # Some older modems answer with the +CPIN line alone, never followed by OK.
        answer = at.command(query, self.command_timeout, "+CPIN:", self.busy_timeout, final_code_optional=True)
        state = sim_state(answer)
        if state is None or state in _SIM_USABLE:
            return
        if state == "SIM PIN":
            if pin is None:
                raise command_error(query.shown, "CME", 11, self.port)
            self._offer_pin(at, pin)
            return
        if state == "SIM PUK":
            raise command_error(query.shown, "CME", 12, self.port)
        if state in _SIM_LOCK_CODES:
            error = SecurityException(query.shown, _SIM_LOCK_CODES[state])
            error.args = ("%s: %s" % (self.port, error),)
            raise error
        raise InvalidStateException("%s: the SIM reports %r" % (self.port, state))

    def _offer_pin(self, at: AtPort, pin: Pin) -> None:
        """Enters ``pin``, unless this SIM refused it before or has its last attempt left."""
        timeout = min(self.command_timeout, _QUERY_TIMEOUT)
        sim = pin_guard.sim_identity(self.port, _Queries(at, timeout).first(_ICCID_QUERIES, iccid))
        if pin_guard.refused_before(sim, pin):
            raise PinRefusedBeforeError(self.port)
        # Asked apart from the ICCID: a modem silent to that may still tell the attempts left.
        asked = _Queries(at, timeout)
        left = asked.first(_ATTEMPTS_QUERIES, pin_attempts_left)
        if left is not None and left <= _ATTEMPTS_KEPT:
            raise LastPinAttemptError(self.port, left)
        try:
            at.command(
                Command('AT+CPIN="%s"' % pin.reveal(), shown='AT+CPIN="****"'),
                self.command_timeout,
                busy_timeout=self.busy_timeout,
            )
        except IncorrectPinError as error:
            pin_guard.record_refusal(sim, pin)
            # Also under the port's own name: another port of this modem may not tell the ICCID.
            pin_guard.record_refusal(pin_guard.sim_identity(self.port, None), pin)
            left = asked.first(_ATTEMPTS_QUERIES, pin_attempts_left)
            if left is not None:
                error.args = ("%s (the SIM has %d PIN attempt%s left)" % (error, left, "" if left == 1 else "s"),)
            raise

    def _connected_port(self, action: str) -> AtPort:
        if self._state == "connected" and self._at is not None:
            return self._at
        if self._state == "failed":
            failure = self._failure
            raise InvalidStateException(
                "cannot %s through %s: it is not connected because %s failed: %s: %s"
                % (action, self.port, self._failed_in, type(failure).__name__, failure)
            ) from failure
        why = "it has been closed" if self._state == "closed" else "connect() has not been called"
        raise InvalidStateException("cannot %s through %s: %s" % (action, self.port, why))

    def _command_time(self, deadline: Deadline) -> float:
        """The time one command may take: the usual, but not beyond ``deadline``."""
        remaining = deadline.remaining()
        if remaining is None:
            return self.command_timeout
        if remaining <= 0:
            raise TimeoutException(None, "%s: no network coverage within %.1f s" % (self.port, deadline.seconds or 0.0))
        return min(self.command_timeout, remaining)

    def _poll_pause(self, deadline: Deadline, pause: float, state: str) -> float:
        """Waits before the next poll; raises TimeoutException once ``deadline`` has passed."""
        if not deadline.expired():
            deadline.pause(pause)
        if deadline.expired():
            raise TimeoutException(
                None, "%s: no network coverage within %.1f s: %s" % (self.port, deadline.seconds or 0.0, state)
            )
        return min(pause * 2, _POLL_PAUSE_CAP)

    def _close_port(self) -> None:
        serial_port, at, lock = self._serial, self._at, self._lock
        self._serial = self._at = self._lock = None
        if at is not None:
            at.cancel_prompt()
        if serial_port is not None:
            try:
                serial_port.close()
            except Exception as error:  # noqa: BLE001 - closing must not hide the error that led here
                _log.debug("%s: closing the port failed: %s", self.port, error)
        if lock is not None:
            lock.release()
