"""Voice calls through the modem (3GPP TS 27.007, ITU-T V.250): dial with ``ATD<number>;``, watch the
call with ``AT+CLCC`` and the final result codes a call ends with (``BUSY``, ``NO ANSWER``,
``NO CARRIER``, ``NO DIALTONE``), hang up with ``ATH`` (``AT+CHUP`` where ATH is refused).

No threads: the caller dials, then polls ``pollCall`` as often as it likes, and hangs up when it has
rung long enough. A modem that answers ATD with an error cannot place voice calls here:
VoiceUnsupported. Mixed into GsmModem."""

from __future__ import annotations

from .atport import Command
from .deadline import Deadline
from .exceptions import CommandError
from .results import is_ok, parse_error
from .validation import check_number, check_seconds

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, List, Optional, Tuple

# The final result codes that end a call, and the outcome each one means.
CALL_RESULTS = {"BUSY": "busy", "NO ANSWER": "no-answer", "NO CARRIER": "rejected", "NO DIALTONE": "failed"}
# +CLCC <stat> of an outgoing call, by name.
CALL_STATES = {0: "active", 1: "held", 2: "dialing", 3: "ringing", 4: "incoming", 5: "waiting"}
# The outcomes a call can have.
OUTCOMES = ("answered", "busy", "no-answer", "rejected", "failed")


class VoiceUnsupported(CommandError):
    """The modem answered ATD with an error: it places no voice calls (a data-only modem, a SIM or
    network without voice, a firmware that refuses); or its profile says so, and ATD was not sent
    (``reason`` then says why)."""

    def __init__(self, command: Optional[str] = None, type: Optional[str] = None, code: Any = None,
                 reason: Optional[str] = None) -> None:
        super().__init__(command, type, code)
        if reason is not None:
            self.args = ("%s not sent: %s" % (command, reason),)


class CallsMixin:
    """Methods of GsmModem (``_connected_port``, ``command_timeout`` and ``port`` are its)."""

    port = ""  # type: str
    command_timeout = 5.0  # type: float
    _call_result = None  # type: Optional[str]
    _call_seen = None  # type: Optional[str]

    def _connected_port(self, action: str) -> Any:
        raise NotImplementedError

    def dialVoice(self, number: str, timeout: Optional[float] = None) -> Optional[str]:
        """Dials ``number`` for a voice call. None when the call is placed (it rings now: watch it with
        pollCall); an outcome ("busy", "no-answer", "rejected", "failed") when the modem's answer already
        ends it. ``timeout`` bounds the wait for ATD's answer (a modem may answer it only once the call
        is picked up): command_timeout when None. VoiceUnsupported for an error answer, or at once (nothing
        sent) when the modem's profile says ``voice`` is False."""
        check_number(number)
        check_seconds("timeout", timeout, none_allowed=True)
        if getattr(self, "profile", {}).get("voice") is False:
            raise VoiceUnsupported("ATD%s;" % number, reason="the modem's profile says it places no voice calls")
        wait = self.command_timeout if timeout is None else float(timeout)
        at = self._connected_port("dial %s" % number)
        self._call_result = None
        self._call_seen = "dialing"
        command = Command("ATD%s;" % number)
        at._send(command)
        deadline = Deadline(wait)
        while True:
            for line in at._buffer.feed(at._read_some(deadline)):
                if command.is_echo(line) or at._offer(line):
                    continue
                if is_ok(line):
                    return None
                error = parse_error(line)
                if error is not None:
                    self._call_seen = None
                    raise VoiceUnsupported(command.shown, error[0], error[1])
                if line in CALL_RESULTS:
                    self._call_seen = None
                    return CALL_RESULTS[line]
                if line.startswith("CONNECT"):
                    self._call_seen = "active"
                    return None
            if deadline.expired():
                # Still no answer: it rings, as far as anyone can tell; pollCall watches it.
                return None

    def pollCall(self) -> Tuple[Optional[str], Optional[str]]:
        """The outgoing call now: (state, None) while it lasts ("dialing", "ringing", "active", "held"),
        or (None, outcome) once it ended: the final result code it ended with, else what its last state
        says ("answered" after it was active, "rejected" after it rang, "failed" before)."""
        at = self._connected_port("watch a call")
        self._take_call_results(at)
        lines = at.command(Command("AT+CLCC"), self.command_timeout, "+CLCC:")
        self._take_call_results(at)
        state = None  # type: Optional[str]
        for line in lines:
            fields = [field.strip() for field in line[len("+CLCC:"):].split(",")]
            if len(fields) >= 3 and fields[1] == "0" and fields[2].isdigit():   # <dir> 0: mobile originated
                state = CALL_STATES.get(int(fields[2]), "dialing")
        if state is not None and self._call_result is None:
            self._call_seen = state
            return state, None
        outcome = self._call_result
        if outcome is None:
            seen = self._call_seen
            outcome = "answered" if seen in ("active", "held") else "rejected" if seen == "ringing" else "failed"
        elif outcome == "rejected" and self._call_seen in ("active", "held"):
            outcome = "answered"       # NO CARRIER after it was picked up: the other end hung up
        return None, outcome

    def hangUp(self) -> None:
        """Ends the call (ATH; AT+CHUP where the modem refuses ATH for voice)."""
        at = self._connected_port("hang up")
        try:
            at.command(Command("ATH"), self.command_timeout)
        except CommandError:
            at.command(Command("AT+CHUP"), self.command_timeout)
        self._take_call_results(at)

    def _take_call_results(self, at: Any) -> None:
        """What arrived since the last command, without waiting: a call's final result code is noted,
        other lines go to the port's listener (reports, received messages)."""
        for line in at._buffer.feed(at._read_some(Deadline(0.0))):
            if line in CALL_RESULTS:
                if self._call_result is None:
                    self._call_result = CALL_RESULTS[line]
            else:
                at._offer(line)
