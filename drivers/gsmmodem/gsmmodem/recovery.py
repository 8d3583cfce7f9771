"""What a worker does with a modem that answers but will not send, or has stopped answering:
ask whether it answers at all (``ping``), turn its radio off and on (``cycleRadio``), or
restart it (``reset``), each bounded by the modem profile's times. No thread, no retry of
its own: the caller decides which rung comes next (see the README, "Recovery").
"""

from __future__ import annotations

from . import _log
from .atport import STARTUP_LINES, AtPort, Command
from .deadline import Deadline
from .exceptions import CommandError, InvalidStateException, TimeoutException

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Dict, Optional

    from .validation import Pin


class RecoveryMixin:
    """ping, cycleRadio and reset of GsmModem."""

    if TYPE_CHECKING:
        port = ""
        command_timeout = 0.0
        busy_timeout = 0.0
        profile = {}  # type: Dict[str, Any]
        _no_coverage = None  # type: Optional[BaseException]

        def _connected_port(self, action: str) -> AtPort: ...

        def _unlock_sim(self, at: AtPort, pin: Optional[Pin]) -> None: ...

        def _prepare_after_start(self, at: AtPort, pin: Optional[Pin]) -> None: ...

        def _modem_restarted(self) -> None: ...

        def _fail(self, error: BaseException, during: str) -> None: ...

    def ping(self, timeout: Optional[float] = None) -> None:
        """Returns once the modem answers AT; TimeoutException after ``timeout`` seconds
        (None: ``command_timeout``) of asking again every 0.3 s. Unsolicited lines do not
        count as an answer and do not extend the wait."""
        at = self._connected_port("ask the modem")
        at.probe(self.command_timeout if timeout is None else timeout)

    def cycleRadio(self, pin: Optional[str] = None) -> None:
        """Turns the radio off (the profile's ``radio_off``, the first the modem accepts), waits
        ``radio_pause`` and turns it on again (``radio_on``): what mends a modem that answers but
        refuses every message. The SIM is unlocked again with ``pin`` if it asks. The modem then
        registers anew: call waitForNetworkCoverage before sending.

        InvalidStateException when the profile says a radio cycle is not safe on this modem
        (reset it instead); CommandError when it refuses; TimeoutException when it does not
        answer within the profile's ``cfun_timeout``.
        """
        from .validation import check_pin

        checked = check_pin(pin)
        del pin
        at = self._connected_port("cycle the radio")
        profile = self.profile
        if not profile["radio_cycle_safe"]:
            raise InvalidStateException(
                "%s: turning the radio off is not safe on this modem (profile %s): reset it instead"
                % (self.port, profile["family"])
            )
        timeout = max(self.command_timeout, float(profile["cfun_timeout"]))
        refusal = None  # type: Optional[CommandError]
        for command in profile["radio_off"]:
            try:
                at.command(Command(command), timeout, busy_timeout=self.busy_timeout)
            except CommandError as refused:
                refusal = refused
                continue
            _log.info("%s: radio off (%s)", self.port, command)
            break
        else:
            assert refusal is not None
            raise refusal
        try:
            Deadline(None).pause(float(profile["radio_pause"]))
        finally:
            # On again even when interrupted: a modem left with its radio off sends nothing.
            at.command(Command(profile["radio_on"]), timeout, busy_timeout=self.busy_timeout)
        _log.info("%s: radio on (%s)", self.port, profile["radio_on"])
        self._no_coverage = None
        self._unlock_sim(at, checked)

    def reset(self, pin: Optional[str] = None) -> float:
        """Restarts the modem (the profile's ``reset_command``) and waits up to ``reset_settle``
        seconds for it to start again: a start-up line (RDY, ^SYSSTART...) or, from
        ``reset_quiet`` seconds on, an answer to AT. Then prepares it as connect does (echo
        off, numeric errors, the SIM unlocked with ``pin`` if it asks, PDU mode, the profile's
        set-up); indications are set again at the next poll or report. Returns the seconds the
        modem took to answer. The modem then registers anew: call waitForNetworkCoverage.
        A modem that refuses the reset command raises CommandError and stays connected.

        A modem that does not come back within ``reset_settle`` raises TimeoutException; a USB
        modem's port usually vanishes as it restarts, which raises pyserial's SerialException
        (the modem comes back under a name of its own: look for it by its IMEI). Either way the
        port is closed and the modem no longer connected: ``connect`` it again.
        """
        from .validation import check_pin

        checked = check_pin(pin)
        del pin
        at = self._connected_port("reset the modem")
        profile = self.profile
        settle = Deadline(float(profile["reset_settle"]))
        try:
            at.command(Command(profile["reset_command"]), self.command_timeout)
        except TimeoutException:
            pass  # some modems restart before they answer
        except CommandError:
            raise  # refused: the modem is as it was, still connected
        except BaseException as error:
            self._fail(error, "reset()")
            raise
        try:
            at.listener = None  # what the modem said before it restarted is no one's now
            self._modem_restarted()
            _log.info("%s: reset (%s), waiting up to %.0f s", self.port, profile["reset_command"], settle.seconds or 0.0)
            self._await_start(at, settle, float(profile["reset_quiet"]))
            took = float(profile["reset_settle"]) - (settle.remaining() or 0.0)
            self._prepare_after_start(at, checked)
        except BaseException as error:
            # Half restarted, gone, or interrupted: in no state to send; connect it again.
            self._fail(error, "reset()")
            raise
        self._no_coverage = None
        _log.info("%s: started again after %.1f s", self.port, took)
        return took

    def _await_start(self, at: AtPort, settle: Deadline, quiet_seconds: float) -> None:
        """Waits for a start-up line for up to ``quiet_seconds``, then asks with AT until ``settle``."""
        quiet = settle.capped(quiet_seconds)
        while not quiet.expired():
            if any(line.upper() in STARTUP_LINES for line in at.read_lines(quiet)):
                break
        remaining = settle.remaining()
        if remaining is not None and remaining <= 0:
            raise TimeoutException(None, "%s: the modem did not start again within %.1f s" % (self.port, settle.seconds or 0.0))
        try:
            at.probe(remaining if remaining is not None else 0.0)
        except TimeoutException as silent:
            raise TimeoutException(
                silent.data,
                "%s: the modem did not start again within %.1f s of its reset" % (self.port, settle.seconds or 0.0),
            ) from None
