"""``gsmmodem send``: one message from the shell, through the same road a program takes.

Without --port the message goes through sms_relay's ``send_sms`` when the
extension is installed, configured by rebinding names on its module as a
program would; else, and always with --report (``send_sms`` never waits for a
delivery report), through the port loop below, which tries the platform's
ports in the same order.
"""

from __future__ import annotations

import importlib
import importlib.util
import signal

import serial

from .. import modem as driver
from ..deadline import Deadline
from ..exceptions import GsmModemException, IncorrectPinError, PinRequiredError, TimeoutException
from ..modem import GsmModem, SentSms
from ..validation import check_number
from .candidates import candidate_ports
from .holders import explain_open_error
from .pin import MalformedPromptedPin, given_pin, prompter
from .text import message_text
from .usage import SENT, UNCONFIRMED, NotSent, UsageError

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable, List, Optional, Tuple

    from ..atport import AtPort
    from ..pdu import SubmitPdu
    from ..reports import ReportWatch

COVERAGE_TIMEOUT = 30.0  # as send_sms waits
USUAL_TIMEOUTS = (
    ("command_timeout", 5.0),
    ("prompt_timeout", 5.0),
    ("submit_timeout", 60.0),
    ("probe_timeout", 2.7),
    ("busy_timeout", 5.0),
    ("lock_timeout", 10.0),
)
REPORT_TIMEOUT = 60.0  # for the delivery report, unless --timeout says otherwise
# Each driver wait is capped, as the modem is made, to end this much before --timeout, so that one
# that runs out then is reported in the driver's words. A wait that starts later (the prompt after a
# slow connect, send_sms's own coverage wait) can still be cut short by --timeout itself.
MARGIN = 0.2
NOT_TRIED_AGAIN = "; not tried on the other ports"
STATUS_NAMES = {SentSms.ENROUTE: "en route", SentSms.DELIVERED: "delivered", SentSms.FAILED: "failed"}


class CommandTimedOut(BaseException):
    """--timeout ran out. A BaseException, so that no handler of ordinary errors on the way swallows it."""


def _left(deadline: Deadline, usual: float) -> float:
    """``usual`` seconds, but no longer than the time left before ``deadline`` (less the margin)."""
    remaining = deadline.remaining()
    return usual if remaining is None else max(0.0, min(usual, remaining - MARGIN))


def modem_class(deadline: Deadline, ask_pin: Optional[Callable[[str], str]]) -> Any:
    """A GsmModem whose waits end by ``deadline`` and that asks for the PIN when the SIM wants one.

    Once a SIM refused the PIN, later ports are connected without one: send_sms goes
    on to the next port by itself, and the ports of one modem share its SIM.
    """

    class Modem(GsmModem):
        # Why the SIM refused the PIN, with the port, once it did.
        refusals = []  # type: List[str]
        # The port and the message last handed to a modem; its parts' references say which went out.
        sending = None  # type: Optional[Tuple[str, SentSms]]

        def __init__(self, port: str, baudrate: int = 115200, **timeouts: float) -> None:
            if deadline.seconds is not None:
                for name, usual in USUAL_TIMEOUTS:
                    timeouts.setdefault(name, _left(deadline, usual))
            super().__init__(port, baudrate, **timeouts)

        def connect(self, pin: Optional[str] = None) -> None:
            if self.refusals:
                pin = None
            try:
                try:
                    super().connect(pin)
                except PinRequiredError:
                    if pin is not None or ask_pin is None or self.refusals:
                        raise
                    super().connect(ask_pin(self.port))
            except IncorrectPinError as error:
                self.refusals.append(_reason(self.port, error))
                raise

        def _submit(
            self,
            at: AtPort,
            pdus: List[SubmitPdu],
            sent: SentSms,
            watch: Optional[ReportWatch],
            first: int = 0,
            onPart: Optional[Callable[[str, int, Optional[int]], object]] = None,
        ) -> SentSms:
            # Kept so that a stop once a part may be out is not told as "not sent".
            Modem.sending = (self.port, sent)
            return super()._submit(at, pdus, sent, watch, first, onPart)

    return Modem


def _openable(ports: List[str]) -> List[str]:
    found = []
    for port in ports:
        try:
            serial.Serial(port).close()
        except (OSError, serial.SerialException):
            continue
        found.append(port)
    return found


def _reason(port: str, error: BaseException) -> str:
    if getattr(error, "errno", None) is not None:
        # pyserial could not open the port (its other errors carry no errno): say it as scan does.
        _, reason, fix = explain_open_error(port, error)
        return "%s: %s; fix: %s" % (port, reason, fix)
    text = str(error)
    return text if port in text else "%s: %s" % (port, text)


def connect_first(
    ports: List[str], make: Callable[[str], GsmModem], pin: Optional[str], deadline: Deadline
) -> GsmModem:
    """The first modem on ``ports`` that connects and has network coverage; NotSent with every port's reason."""
    reasons = []
    pin_wanted = False
    for port in ports:
        modem = make(port)
        try:
            modem.connect(pin)
            modem.waitForNetworkCoverage(_left(deadline, COVERAGE_TIMEOUT))
            return modem
        except (GsmModemException, serial.SerialException, OSError) as error:
            modem.close()
            if isinstance(error, IncorrectPinError):
                # The ports of one modem share its SIM: each further try would use up one of its attempts.
                raise NotSent(_reason(port, error) + (NOT_TRIED_AGAIN if len(ports) > 1 else ""))
            pin_wanted = pin_wanted or isinstance(error, PinRequiredError)
            reasons.append(_reason(port, error))
    if not ports:
        raise NotSent("no serial port could be opened (gsmmodem scan says why)")
    if pin_wanted:
        reasons.append("give the PIN in GSMMODEM_PIN or with --pin-file")
    if len(ports) == 1:
        raise NotSent("; ".join(reasons))
    raise NotSent("no modem connected with network coverage: " + "; ".join(reasons))


def _through_driver(
    ports: List[str], number: str, text: str, pin: Optional[str], report: bool, deadline: Deadline, make: Any
) -> Tuple[int, str]:
    modem = connect_first(ports, make, pin, deadline)
    try:
        if not report:
            return _outcome(modem.port, modem.sendSms(number, text), report)
        wait = _left(deadline, REPORT_TIMEOUT)
        try:
            sent = modem.sendSms(number, text, waitForDeliveryReport=True, deliveryTimeout=wait)
        except TimeoutException as error:
            if getattr(error, "sentSms", None) is None:
                raise
            return UNCONFIRMED, "sent through %s, but no delivery report within %.0f s" % (modem.port, wait)
        return _outcome(modem.port, sent, report)
    finally:
        modem.close()


def _outcome(port: str, sent: SentSms, report: bool, stop: Optional[str] = None) -> Tuple[int, str]:
    """Exit code and words for a message that went out; ``stop`` says what ended the report wait."""
    if not report:
        return SENT, "sent through %s (reference %s)" % (port, sent.reference)
    if sent.status == SentSms.DELIVERED:
        return SENT, "sent through %s and delivered" % port
    if sent.status == SentSms.ENROUTE and stop is not None:
        return UNCONFIRMED, "sent through %s, but %s before a delivery report came" % (port, stop)
    return UNCONFIRMED, "sent through %s, but delivery %s" % (port, STATUS_NAMES.get(sent.status, sent.status))


def _stopped_once_sent(make: Any, report: bool, stop: BaseException) -> Optional[Tuple[int, str]]:
    """The outcome when Ctrl-C or --timeout came once every part was out, however late; else None."""
    if make.sending is None:
        return None
    port, sent = make.sending
    if None in sent.references:
        return None
    return _outcome(port, sent, report, "interrupted" if isinstance(stop, KeyboardInterrupt) else "--timeout ran out")


def sms_relay_installed() -> bool:
    return importlib.util.find_spec("sms_relay") is not None


def _through_sms_relay(number: str, text: str, pin: Optional[str], make: Any) -> Tuple[int, str]:
    sms = importlib.import_module("sms_relay.send_sms")  # type: Any

    # The documented way to configure it: rebinding names on its module.
    sms.PIN = pin
    sms.GsmModem = make
    try:
        status = sms.send_sms(number, text)
    except (GsmModemException, serial.SerialException, OSError) as error:
        # send_sms reports only the last port's failure, which would hide a refused PIN.
        if make.refusals:
            raise NotSent(make.refusals[0] + NOT_TRIED_AGAIN) from None
        raise NotSent("%s (gsmmodem scan shows every port)" % error) from None
    except Exception as error:
        if str(error) == "Gsm Device Not Found":
            raise NotSent("no serial port could be opened (gsmmodem scan says why)") from None
        raise
    return SENT, "sent (status %s)" % STATUS_NAMES.get(status, status)


class _Alarm:
    """Raises CommandTimedOut in the main thread after ``seconds``, where the platform has SIGALRM."""

    def __init__(self, seconds: Optional[float]) -> None:
        self.seconds = seconds
        self.armed = seconds is not None and hasattr(signal, "setitimer")

    def __enter__(self) -> "_Alarm":
        if self.armed:
            signal.signal(signal.SIGALRM, self._fire)
            signal.setitimer(signal.ITIMER_REAL, self.seconds or 0.0)
        return self

    def __exit__(self, *exc_info: object) -> None:
        if self.armed:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, signal.SIG_DFL)

    def _fire(self, signum: int, frame: object) -> None:
        raise CommandTimedOut()


def send(
    number: str,
    text_argument: Optional[str],
    port: Optional[str],
    report: bool,
    timeout: Optional[float],
    pin_file: Optional[str],
) -> Tuple[int, str]:
    """Sends one message; (exit code, what happened). Raises UsageError or NotSent."""
    if report and not getattr(driver, "DELIVERY_REPORTS", False):
        raise UsageError("--report: this driver cannot wait for delivery reports yet; nothing was sent")
    try:
        check_number(number)
    except ValueError as error:
        raise UsageError(str(error)) from None
    text = message_text(text_argument)
    pin = given_pin(pin_file)
    deadline = Deadline(timeout)
    make = modem_class(deadline, None if pin is not None else prompter())
    try:
        with _Alarm(timeout):
            if port is not None:
                return _through_driver([port], number, text, pin, report, deadline, make)
            if not report and sms_relay_installed():
                return _through_sms_relay(number, text, pin, make)
            return _through_driver(_openable(candidate_ports()), number, text, pin, report, deadline, make)
    except MalformedPromptedPin as error:
        raise UsageError(str(error)) from None
    except (KeyboardInterrupt, CommandTimedOut) as stop:
        # Also when it came after sendSms returned (in close(), say): the message is out.
        outcome = _stopped_once_sent(make, report, stop)
        if outcome is not None:
            return outcome
        if isinstance(stop, KeyboardInterrupt):
            raise
        raise NotSent("--timeout %g s ran out before the modem confirmed the message" % (timeout or 0.0)) from None
    except (GsmModemException, serial.SerialException, OSError) as error:
        raise NotSent(str(error)) from None
