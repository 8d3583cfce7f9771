"""Voice calls: ATD<number>; dials, AT+CLCC lists the call, ATH and AT+CHUP hang up; what the phone
called does is set at start (the option voice) or at run time (a {"voice": {...}} line on the control
FIFO):

    ring     it rings and nobody picks up (the default): the call stays alerting until hung up
    answer   picked up answer_after seconds after it began to ring
    reject   refused by its owner answer_after seconds after it began to ring: NO CARRIER
    busy     the line is busy: ATD is answered BUSY
    none     a modem without voice: ATD is answered with an error (+CME ERROR: 4 with AT+CMEE)

A call is recorded as {"call": {"number", "outcome", ...}} when it ends: answered, no-answer (hung up
while ringing), rejected, busy."""

from __future__ import annotations

import time
from typing import TYPE_CHECKING, Any, Dict, List, Optional

from .atsyntax import Final
from .state import ModemState

if TYPE_CHECKING:
    from .modem import Answer, Args, Handler

VOICE_MODES = ("ring", "answer", "reject", "busy", "none")
# +CLCC <stat>: the call's state as 27.007 numbers it.
ACTIVE, DIALING, ALERTING = 0, 2, 3
# From ATD to the callee's phone ringing (alerting).
ALERT_AFTER = 0.2


class VoiceCommands(ModemState):
    """Voice calls of :class:`modemsim.modem.Modem`."""

    call: Optional[Dict[str, Any]] = None

    def command_table(self) -> Dict[str, Handler]:
        return {"+CLCC": self._clcc, "+CHUP": self._chup}

    @property
    def voice_mode(self) -> str:
        return getattr(self, "_voice_mode", None) or self.opt["voice"]

    def voice_control(self, wanted: Dict[str, Any]) -> None:
        """A control line {"voice": {"mode": ..., "answer_after": seconds}}: what the next calls meet."""
        mode = wanted.get("mode")
        if mode not in VOICE_MODES:
            raise ValueError("voice mode must be one of %s" % ", ".join(VOICE_MODES))
        self._voice_mode = mode
        if "answer_after" in wanted:
            self._answer_after = float(wanted["answer_after"])

    def voice_basic(self, command: str) -> Optional[List[str]]:
        """ATD...; and ATH, else None (not a voice command)."""
        letter = command[:1].upper()
        if letter == "H":
            self._hang_up("ATH")
            return []
        if letter != "D" or not command.endswith(";"):
            return None
        number = command[1:-1].strip()
        mode = self.voice_mode
        if mode == "none":
            raise self.cme(4)
        if self.call is not None or not number:
            raise Final("ERROR")
        if mode == "busy":
            self._record_call({"number": number, "outcome": "busy", "dialed": time.time()})
            raise Final("BUSY")
        self.call = {"id": 1, "number": number, "stat": DIALING, "dialed": time.time()}
        self._after(ALERT_AFTER, self._alerting)
        return []

    def _after(self, seconds: float, action: Any) -> None:
        self.timer_count += 1
        self.timers[self.timer_count] = action
        self.actions.append(("timer", (seconds, self.timer_count)))

    def _alerting(self) -> None:
        call = self.call
        if call is None or call["stat"] != DIALING:
            return
        call["stat"] = ALERTING
        mode = self.voice_mode
        if mode in ("answer", "reject"):
            self._after(getattr(self, "_answer_after", None) or self.opt["answer_after"], self._answered_or_rejected)

    def _answered_or_rejected(self) -> None:
        call = self.call
        if call is None or call["stat"] != ALERTING:
            return
        if self.voice_mode == "reject":
            self.call = None
            self._record_call(dict(call, outcome="rejected"))
            self._write(self._final("NO CARRIER"))
            return
        call["stat"] = ACTIVE
        call["answered"] = time.time()

    def _clcc(self, form: str, args: Args) -> Answer:
        if form == "test":
            return []
        call = self.call
        if call is None:
            return []
        return ['+CLCC: %d,0,%d,0,0,"%s",%d' % (call["id"], call["stat"], call["number"],
                                                 145 if call["number"].startswith("+") else 129)]

    def _chup(self, form: str, args: Args) -> Answer:
        if form == "test":
            return []
        self._hang_up("AT+CHUP")
        return []

    def _hang_up(self, how: str) -> None:
        call = self.call
        if call is None:
            return
        self.call = None
        self._record_call(dict(call, outcome="answered" if call["stat"] == ACTIVE else "no-answer", hung_up_by=how,
                               ended=time.time()))

    def _record_call(self, call: Dict[str, Any]) -> None:
        self.actions.append(("call", call))
