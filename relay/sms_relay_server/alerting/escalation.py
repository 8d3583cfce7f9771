"""The thread that drives escalating receivers' chains: each chain whose next step is due is claimed (one
host drives it; the claim is renewed while this host lives and lapses when it dies, and another host
takes the chain over), then its step is paged through the store in one transaction that moves the chain
past it (store/escalation_store.py): texts queued for the modem workers, calls asked of them. A chain
whose last step waited in vain ends, and every number it paged is told NOBODY ACKED once. The timers
are the store's: a step is due when the one before it was due plus its wait, so a restart resumes a
chain with the time left and a late pass does not push the later steps back."""

from __future__ import annotations

import threading
import time
from typing import Any, Callable, Dict, Optional, Tuple

from .. import faults
from ..escalation_texts import nobody_text
from .escalation_commands import known_number, parse_command, take_answers, who_text
from .escalation_settings import Escalation
from .settings import AlertSettings

# How long a claim keeps other hosts off a chain, and how often this host renews its claims.
CLAIM_SECONDS = 6.0
RENEW_EVERY = 1.0
# The longest the escalator waits before it looks at the store again (a new chain is due at once).
IDLE_MAX = 0.25
# At start, WHO and TAKE received this long ago are still answered (once: the store remembers which were).
COMMAND_WINDOW = 600.0


class Escalator(threading.Thread):
    def __init__(self, store: Any, settings: AlertSettings, log: Any, on_paged: Callable[[], None],
                 can_call: Callable[[], Tuple[bool, str]] = lambda: (False, "no modem can call")) -> None:
        """``on_paged()`` is told of each step paged (it wakes the modem workers); ``can_call()`` says
        whether any modem can call now, and why not."""
        super().__init__(name="escalator", daemon=True)
        self.store = store
        self.escalations: Dict[str, Escalation] = settings.escalations
        self.receivers = settings.receivers
        self._mark = None  # type: Optional[int]  # the last received message looked at for WHO and TAKE
        self.log = log
        self.on_paged = on_paged
        self.can_call = can_call
        self._wake = threading.Event()
        self._stopping = threading.Event()
        self._renewed = 0.0

    def wake(self) -> None:
        self._wake.set()

    def stop(self, timeout: float = 5.0) -> None:
        self._stopping.set()
        self._wake.set()
        if self.is_alive():
            self.join(timeout)

    def run(self) -> None:
        while not self._stopping.is_set():
            self._wake.clear()
            try:
                if time.monotonic() - self._renewed >= RENEW_EVERY:
                    self.store.renew_chain_claims(CLAIM_SECONDS)
                    self._renewed = time.monotonic()
                for chain in self.store.chains_due():
                    if self._stopping.is_set():
                        return
                    self._drive(chain)
                self._answer_commands()
                due = self.store.chains_next_due()
            except Exception as error:  # noqa: BLE001 - the store's trouble: its health shows it; try again
                self.log.event("warning", "escalation-store-failed", error="%s: %s" % (type(error).__name__, error))
                due = None
            wait = IDLE_MAX if due is None else min(IDLE_MAX, max(0.02, due - time.time()))
            self._wake.wait(wait)

    def _drive(self, chain: Dict[str, Any]) -> None:
        policy = self.escalations.get(chain["receiver"])
        if policy is None:
            # The receiver escalates no more (the configuration changed): the chain ends, paging nobody,
            # rather than wait for ever in front of the others.
            if self.store.drop_chain(chain["notification_id"]):
                self.log.event("warning", "escalation-dropped", notification=chain["notification_id"],
                               receiver=chain["receiver"], reason="the receiver is not escalating")
            return
        if not self.store.claim_chain(chain["notification_id"], CLAIM_SECONDS):
            return   # another host drives it, or it ended meanwhile
        step = int(chain["step"])
        if step >= policy.total_steps:
            text = nobody_text(chain["alert"], int(chain["notification_id"]), step)
            if self.store.exhaust_chain(chain, text):
                self.log.event("warning", "escalation-exhausted", notification=chain["notification_id"],
                               receiver=chain["receiver"], steps=step)
                self.on_paged()
            return
        texts, calls = self.numbers(chain["receiver"], policy, step)
        if calls:
            able, why = self.can_call()
            if not able:   # no modem can call: the step texts those numbers instead
                self.log.event("warning", "escalation-call-as-text", notification=chain["notification_id"],
                               step=step + 1, numbers=",".join(calls), reason=why)
                texts = tuple(dict.fromkeys(texts + calls))
                calls = ()
        wait = policy.step(step).wait_seconds
        if self.store.page_step(chain, texts, calls, float(chain["due_at"]) + wait, policy.ring_seconds,
                                policy.answer_is_ack):
            faults.reach("escalation-paged")
            late = time.time() - float(chain["due_at"])
            self.log.event("info", "escalation-step", notification=chain["notification_id"],
                           receiver=chain["receiver"], step=step + 1, texts=",".join(texts) or "-",
                           calls=",".join(calls) or "-", late="%.2f" % late)
            self.on_paged()

    def _answer_commands(self) -> None:
        """WHO and TAKE among the messages received since the last look, from numbers of a receiver."""
        if self._mark is None:
            self._mark = self.store.incoming_mark(COMMAND_WINDOW)
        for row in self.store.incoming_from(self._mark):
            self._mark = int(row["id"])
            command = parse_command(row["body"])
            if command is None:
                continue
            takes = self.store.escalation_takes()
            sender = known_number(row["sender"], self.receivers, self.escalations, takes)
            if sender is None:
                continue   # a stranger's WHO is kept in the inbox and answered nothing
            take = None
            if command.word == "WHO":
                answers = [(sender, who_text(self.receivers, self.escalations, takes,
                                             self.store.chains_in_progress()))]
            else:
                answers, take = take_answers(sender, command, self.escalations, takes)
            if self.store.answer_command(int(row["id"]), command.word, answers, take):
                self.log.event("info", "escalation-" + command.word.lower(), id=row["id"], sender=sender,
                               receiver=take[0] if take else "-", answers=len(answers))
                self.on_paged()

    def numbers(self, receiver: str, policy: Escalation, step: int) -> Tuple[Tuple[str, ...], Tuple[str, ...]]:
        """The numbers step ``step`` texts and calls: the first step's are the number that took it by TAKE,
        when one did."""
        texts, calls = policy.step(step).text, policy.step(step).call
        if step % len(policy.steps) == 0:
            taken = self.store.escalation_takes().get(receiver)
            if taken is not None:
                texts = (taken,) if texts else ()
                calls = (taken,) if calls else ()
        return texts, calls
