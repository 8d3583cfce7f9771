"""The ladder a worker climbs when its modem answers but will not send: which rung comes after each
refusal, as a small table the worker consults, and the one sentence each rung is said with.

A refusal that is the message's own (an unassigned number) is no rung: the message fails, as always. A
refusal that is the SIM's (no SIM, barred, no service centre) makes the modem `unable` at once: no rung a
program can climb mends it. A temporary one climbs only once they come in a row (IN_A_ROW, or a streak of
+CMS ERROR: 500): the radio cycled, then the modem reset, then a rest with the modem's back-off; when the
same refusal met several different recipients all the way up, it is the SIM's whatever its code (prepaid
credit used up, a barred subscription), and the modem is `unable` instead of resting.

Also here: the first rung of a modem that stopped answering or whose port went (``reopening``), the sentence
for a port another program holds, each step counted in the store (read by /metrics) and the profile override
of [modem_profiles] that names a modem. A full message memory is memory_full.py's."""

from __future__ import annotations

import time
from typing import Any, NamedTuple, Optional

from gsmmodem import refusals
from gsmmodem.exceptions import CommandError, InvalidStateException, TimeoutException

from ..store import store_error

# Temporary refusals in a row, nothing accepted between, before the first rung; or this many
# +CMS ERROR: 500 in a row (the modem's "unknown error", what a wedged modem answers).
IN_A_ROW = 3
UNKNOWN_ERROR_IN_A_ROW = 2
# Different recipients refused alike, all the way up the ladder, that make the refusal the SIM's.
SIM_ALIKE = 3

# The rungs after a streak of temporary refusals, in order; the last is "rest", or "unable" when the
# refusal was the SIM's. Every step a worker takes is one of STEPS (the metric's `step` label).
RUNGS = ("cycle-radio", "reset", "rest")
STEPS = ("reopen", "cycle-radio", "reset", "rest", "unable", "empty-memory")

# What each rung is said with in the modem's last_error and in the log's `why`.
DOING = {
    "cycle-radio": "its radio is being turned off and on",
    "reset": "it is being restarted",
    "rest": "it rests before it is tried again",
}


class Step(NamedTuple):
    name: str  # one of STEPS
    why: str   # one sentence: what happened and what is done about it


def refusal_text(error: CommandError) -> str:
    if error.code is None:
        return "ERROR"
    return "+%s ERROR: %s" % (error.type or "CMS", error.code)


class Ladder:
    """One per modem: told of every accepted message and every refusal, it says which step comes next."""

    def __init__(self) -> None:
        self.streak = refusals.Streak()
        self.climbed = 0  # rungs climbed since the last accepted message (or since the last rest)
        self._unknown = 0  # +CMS ERROR: 500 in a row
        # Whether the modem is taken for one that cannot send (/healthz): from its first step until a message
        # goes through, or until it comes up anew after a rest (then the next refusal climbs on).
        self.doubted = False
        self._no_prompt = 0  # sends that timed out without a "> " prompt, in a row

    @property
    def climbing(self) -> bool:
        """Whether the modem is on the ladder: a streak reached its first rung and nothing went out since."""
        return self.streak.in_a_row >= IN_A_ROW or self._unknown >= UNKNOWN_ERROR_IN_A_ROW

    def accepted(self) -> None:
        self.streak.accepted()
        self.climbed = 0
        self._unknown = 0
        self._no_prompt = 0
        self.doubted = False

    def no_prompt(self, error: BaseException) -> Optional[Step]:
        """The step after a send that timed out before its body went out (no "> " prompt): the first is
        met by opening the port anew (None); one more in a row, the modem answers but will not take a
        message (wedged), and it climbs as a refused one does."""
        if not (isinstance(error, TimeoutException) and "prompt" in str(error)):
            return None
        self._no_prompt += 1
        if self._no_prompt < 2:
            return None
        self.doubted = True
        rung = RUNGS[min(self.climbed, len(RUNGS) - 1)]
        self.climbed = 0 if rung == "rest" else self.climbed + 1
        return Step(rung, "%d sends in a row without a prompt from the modem: %s." % (self._no_prompt, DOING[rung]))

    def came_up(self) -> None:
        """The modem came up again after a rest: it may send now (a SIM topped up); one more refusal says."""
        self.doubted = False

    def refused(self, error: CommandError, recipient: str) -> Optional[Step]:
        """The step a refusal of ``recipient``'s message calls for; None: the message waits out its own
        retry (or fails, when the refusal is its own) and the modem goes on serving."""
        refusal = refusals.classify(error)
        self.streak.note(refusal, recipient)
        if refusal.permanent:
            return None
        said = "%s (%s)" % (refusal_text(error), refusal.why)
        if refusal.sim_level:
            self.doubted = True
            return Step("unable", "The SIM is refused every message: %s; a person must act." % said)
        self._unknown = self._unknown + 1 if (refusal.type, refusal.code) == ("CMS", 500) else 0
        if not self.climbing:
            return None
        self.doubted = True
        rung = RUNGS[min(self.climbed, len(RUNGS) - 1)]
        self.climbed += 1
        count = self.streak.in_a_row
        if rung == "rest":
            self.climbed = 0
            if self.streak.alike >= SIM_ALIKE:
                return Step("unable", "Every message is refused, %s for %d different recipients in a row, even "
                            "after a radio cycle and a restart: the SIM has no credit or is barred."
                            % (said, self.streak.alike))
        return Step(rung, "%d refusals in a row, the last %s: %s." % (count, said, DOING[rung]))


def port_held(port: str, holder: Optional[str]) -> str:
    """The sentence for a port another program holds, naming it (as `gsmmodem scan` says it)."""
    from gsmmodem.cli.holders import busy_fix, processes_using

    holders = [holder] if holder else processes_using(port)
    return "The port %s is held by another program; %s." % (port, busy_fix(holders))


# The store's counter of a modem's steps: COUNTER_PREFIX + modem + ":" + step (read by /metrics).
COUNTER_PREFIX = "modem_recoveries:"


def counter_name(modem: str, step: str) -> str:
    return "%s%s:%s" % (COUNTER_PREFIX, modem, step)


def counted_steps(counters: dict) -> list:
    """(modem, step, count) of every step counted, from the store's counters."""
    found = []
    for name, value in sorted(counters.items()):
        if name.startswith(COUNTER_PREFIX):
            modem, _, step = name[len(COUNTER_PREFIX):].rpartition(":")
            found.append((modem, step, value))
    return found


def profile_for(profiles: dict, port: str, imei: Optional[str]) -> Optional[dict]:
    """The profile override of [modem_profiles] for the modem: its IMEI's entry, else the first entry whose
    name (a port, or a pattern such as /dev/ttyUSB*) matches its port; None when none does."""
    import fnmatch

    if imei and imei in profiles:
        return profiles[imei]
    for name, profile in profiles.items():
        if name == port or fnmatch.fnmatchcase(port, name):
            return profile
    return None


def count(worker: Any, step: str) -> None:
    """The step in the log's one line is said by the caller; here it is counted (a store that fails now
    loses the count, never the worker)."""
    try:
        worker.store.bump(counter_name(worker.modem_id, step))
    except Exception as error:  # noqa: BLE001 - a count is not worth a rest
        if store_error(error) is None:
            raise


def held(worker: Any, port: str, holder: Optional[str]) -> None:
    """The driver waits for a port another program holds: said at once (the wait may end by itself)."""
    worker.unable = port_held(port, holder)
    worker.log.event("warning", "modem-held", modem=worker.modem_id, port=port, why=worker.unable)


def reopening(worker: Any) -> None:
    """The modem stopped answering or its port went: closed, then opened again (found by its IMEI when
    it came back under another name). One log line, counted."""
    count(worker, "reopen")
    worker.log.event("info", "modem-recovering", modem=worker.modem_id, port=worker.port, step="reopen",
                     why="it stopped answering or its port went: it is closed and opened again")


def climb(worker: Any, step: Step, error: BaseException) -> None:
    """Takes ``step`` on the worker's modem: one log line, the modem's state and last_error as the page
    shows them, the step counted; a rung that fails goes on to the next (a radio cycle the profile calls
    unsafe: the reset) or rests the modem."""
    from ..models import ModemInfo

    worker.step = step.name
    count(worker, step.name)
    level = "warning" if step.name in ("rest", "unable") else "info"
    worker.log.event(level, "modem-unable" if step.name == "unable" else "modem-recovering",
                     modem=worker.modem_id, port=worker.port, step=step.name, why=step.why)
    if step.name == "unable":
        worker.close_modem(reopen=False)
        worker.failures += 1
        worker.unable = worker.last_error = step.why
        worker.resting_until = time.time() + worker.settings.modem_unable_rest
        worker.note_modem(ModemInfo(worker.modem_id, worker.port, worker.imei, None, None, None, "unable",
                                     step.why, worker.resting_until, worker.failures))
        return
    if step.name == "rest":
        worker.modem_failed(error, reopen=False)
        return
    worker.last_error = step.why
    worker.note_modem(ModemInfo(worker.modem_id, worker.port, worker.imei, None, None, None, "recovering",
                                 "%s: %s" % (step.name, step.why), None, worker.failures))
    modem = worker.modem
    try:
        if step.name == "cycle-radio":
            try:
                modem.cycleRadio(worker.sim_pin)
            except InvalidStateException:
                # This family's radio levels stop its serial interface too: the reset instead.
                worker.ladder.climbed += 1
                climb(worker, Step("reset", "a radio cycle is not safe on this modem (its profile): %s"
                                   % DOING["reset"]), error)
                return
        else:
            took = modem.reset(worker.sim_pin)
            worker.log.event("info", "modem-restarted", modem=worker.modem_id, seconds="%.1f" % took)
        signal = modem.waitForNetworkCoverage(worker.settings.network_timeout)
    except Exception as failure:  # noqa: BLE001 - the rung failed: the modem is closed and rests
        worker.modem_failed(failure)
        return
    worker.note_modem(ModemInfo(worker.modem_id, worker.port, worker.imei, "ready", None, signal, "ready",
                                 worker.last_error, None, worker.failures))
