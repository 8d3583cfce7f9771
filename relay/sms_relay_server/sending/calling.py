"""A worker's voice calls for escalating chains, served between sends (the driver has no threads, and a
call needs the modem a send would use): a call asked for is claimed by one modem, dialed, watched until
it is picked up, refused or has rung ring_seconds, hung up, and its outcome recorded on its page. A send
waits for a call in progress on that modem, never longer than the call; a call waits for a send in
progress. A modem that refuses ATD (no voice) gives its calls back for the others and takes no more;
when no modem can call, the number is texted instead, and the log says why."""

from __future__ import annotations

import time
from typing import Any, Callable, Dict

import serial
from gsmmodem.calls import VoiceUnsupported
from gsmmodem.exceptions import GsmModemException

from .. import faults

# How often a worker looks for calls asked of the modems when nobody told it of one.
CHECK_EVERY = 1.0
# How long a call picked up stays up before the relay hangs up: long enough to be heard as a page.
HANG_UP_AFTER = 2.0
# Between two looks at a ringing call (AT+CLCC).
POLL_EVERY = 0.3
# The longest ATD's answer is awaited (a modem may answer it only once the call is picked up).
DIAL_ANSWER = 10.0


class Calling:
    """What ``worker`` does with calls. ``elsewhere(worker)`` says whether another modem may still call;
    ``silences``: a call counted as an ACK asks Alertmanager for the silence (else it is told at once);
    ``on_done()`` is told when a call's end queued texts."""

    def __init__(self, worker: Any, elsewhere: Callable[[Any], bool], silences: bool,
                 on_done: Callable[[], None]) -> None:
        self.worker = worker
        self.elsewhere = elsewhere
        self.silences = silences
        self.on_done = on_done
        self.voice = None  # type: Any  # None: not known yet; False: the modem refused ATD
        self._nudged = True
        self._last_check = 0.0

    def nudge(self) -> None:
        """A call was asked for: look at the next turn, not at the next CHECK_EVERY."""
        self._nudged = True

    def between_sends(self) -> None:
        if self.voice is False or self.worker.modem is None:
            return
        if getattr(self.worker.modem, "profile", {}).get("voice") is False:
            # Its profile ([modem_profiles], or its family's) says it places no calls: the others take them.
            self.voice = False
            self.worker.log.event("warning", "modem-without-voice", modem=self.worker.modem_id,
                                  error="its modem profile says voice = false")
            return
        if not self._nudged and time.monotonic() - self._last_check < CHECK_EVERY:
            return
        self._nudged = False
        self._last_check = time.monotonic()
        for page in self.worker.store.queued_calls():
            if page["chain_state"] != "running":
                continue
            if self.worker.store.claim_call(page["id"], self.worker.modem_id):
                self._serve(page)
                return   # one call per turn: a message waiting goes before the next

    def _serve(self, page: Dict[str, Any]) -> None:
        worker, store, log = self.worker, self.worker.store, self.worker.log
        modem = worker.modem
        number, ring = page["number"], float(page["ring_seconds"] or 30.0)
        try:
            if modem.pollCall()[0] is not None:   # a call left up (a restart in the middle of one)
                modem.hangUp()
            log.event("info", "call-dialing", modem=worker.modem_id, chain=page["chain_id"], step=page["step"] + 1,
                      to=number)
            began = time.monotonic()
            outcome = modem.dialVoice(number, timeout=min(DIAL_ANSWER, ring))
            self.voice = True
            faults.reach("call-dialed")
            if outcome is None:
                outcome = self._watch(modem, began, ring)
        except VoiceUnsupported as refusal:
            self.voice = False
            log.event("warning", "modem-without-voice", modem=worker.modem_id, error=str(refusal))
            if self.elsewhere(worker):
                store.unclaim_call(page["id"], worker.modem_id)
            else:
                store.call_as_text(page["id"])
                log.event("warning", "escalation-call-as-text", chain=page["chain_id"], step=page["step"] + 1,
                          numbers=number, reason="no modem can call (%s: %s)" % (worker.port, refusal))
                self.on_done()
            return
        except (GsmModemException, serial.SerialException, OSError) as error:
            store.call_done(page["id"], "failed", worker.modem_id, self.silences)
            log.event("warning", "call-ended", modem=worker.modem_id, chain=page["chain_id"], to=number,
                      outcome="failed", error=str(error))
            worker.modem_failed(error)
            return
        done = store.call_done(page["id"], outcome, worker.modem_id, self.silences)
        log.event("info", "call-ended", modem=worker.modem_id, chain=page["chain_id"], step=page["step"] + 1,
                  to=number, outcome=outcome, seconds="%.1f" % (time.monotonic() - began),
                  ack="yes" if done == "acked" else "no")
        if done == "acked":
            self.on_done()

    def _watch(self, modem: Any, began: float, ring: float) -> str:
        """Watches the call until it ends, is picked up (hung up HANG_UP_AFTER later: "answered") or has
        rung ``ring`` seconds (hung up: "no-answer"). Received messages are read meanwhile."""
        while True:
            state, outcome = modem.pollCall()
            if state is None:
                return outcome or "failed"
            if state == "active":
                time.sleep(HANG_UP_AFTER)
                modem.hangUp()
                return "answered"
            if time.monotonic() - began >= ring:
                modem.hangUp()
                state, outcome = modem.pollCall()
                return "answered" if outcome == "answered" else "no-answer"
            receiving = self.worker.receiving
            if receiving is not None:
                receiving.collect()
            time.sleep(POLL_EVERY)
