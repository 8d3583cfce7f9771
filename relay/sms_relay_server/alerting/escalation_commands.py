"""WHO and TAKE, texted by a number that is in a receiver, and their answers (pure: the escalator asks
the store and sends):

    WHO            for each receiver, its first step's numbers, and each chain in progress with its step
                   and the time of its next step
    TAKE           the sender becomes the first step's number of the escalating receiver it is in
    TAKE oncall    the same, naming the receiver, where the sender is in several

The whole text has to be the command (case and surrounding white space do not matter); anything else,
and any text from a number in no receiver, is left to the inbox, answered nothing."""

from __future__ import annotations

import dataclasses
import datetime
from typing import Dict, Iterable, List, Mapping, Optional, Sequence, Tuple

from ..sms_text import one_line
from .escalation_settings import Escalation
from .texts import fit
from ..store.ids_and_numbers import canonical_number

MAX_PARTS = 3     # a WHO of several receivers and chains may need more than one part, never many


@dataclasses.dataclass(frozen=True)
class Command:
    word: str                 # "WHO" or "TAKE"
    receiver: Optional[str]   # TAKE's receiver, when named


def parse_command(text: str) -> Optional[Command]:
    words = text.split()
    if not words or not words[0].isascii():
        return None
    head = words[0].upper()
    if head == "WHO" and len(words) == 1:
        return Command("WHO", None)
    if head == "TAKE" and len(words) <= 2:
        return Command("TAKE", words[1] if len(words) == 2 else None)
    return None


def same(number: str, other: str) -> bool:
    """Two numbers as the configuration and the network write them, compared as numbers (a look-alike
    must not TAKE a receiver): two international ones by all their digits; a national one (a leading 0) is
    the international one whose digits are a country's calling code (1 to 3 digits) and then its own
    without the 0; a short number only itself; a name never."""
    a, b = canonical_number(number), canonical_number(other)
    if a is None or b is None:
        return False
    if a == b:
        return True
    for national, international in ((a, b), (b, a)):
        if national.startswith("0") and international.startswith("+"):
            rest, digits = national[1:], international[1:]
            if rest and digits.endswith(rest) and 1 <= len(digits) - len(rest) <= 3:
                return True
    return False


def first_step(receiver: str, policy: Escalation, takes: Mapping[str, str]) -> Tuple[str, ...]:
    taken = takes.get(receiver)
    return (taken,) if taken is not None else policy.steps[0].numbers()


def known_number(sender: str, receivers: Mapping[str, Sequence[str]], escalations: Mapping[str, Escalation],
                 takes: Mapping[str, str]) -> Optional[str]:
    """The sender as a receiver writes it, when it is in one (else None: its text is not for us)."""
    for numbers in list(receivers.values()) + [policy.numbers() for policy in escalations.values()] + [
            tuple(takes.values())]:
        for number in numbers:
            if same(number, sender):
                return number
    return None


def who_text(receivers: Mapping[str, Sequence[str]], escalations: Mapping[str, Escalation],
             takes: Mapping[str, str], chains: Iterable[Mapping[str, object]]) -> str:
    """``oncall: +4915112345678; #12 DiskFull step 2 of 3, next 13:30 UTC. team: +49...``"""
    in_progress: Dict[str, List[str]] = {}
    for chain in chains:
        policy = escalations.get(str(chain["receiver"]))
        if policy is None:
            continue
        step = int(chain["step"])            # the next step to page; the one in progress is step (1-based)
        due = datetime.datetime.fromtimestamp(float(chain["due_at"]), datetime.timezone.utc)   # type: ignore[arg-type]
        what = "next %s UTC" % due.strftime("%H:%M:%S") if step < policy.total_steps else "ends %s UTC" % (
            due.strftime("%H:%M:%S"))
        in_progress.setdefault(str(chain["receiver"]), []).append(
            "#%s %s step %d of %d, %s" % (chain["notification_id"], one_line(str(chain["alert"])), max(step, 1),
                                          policy.total_steps, what))
    parts = []
    for name in sorted(set(receivers) | set(escalations)):
        numbers = receivers.get(name) or first_step(name, escalations[name], takes)
        parts.append("%s: %s" % (name, ", ".join(numbers)) + "".join("; " + c for c in in_progress.get(name, [])))
    return fit(". ".join(parts) or "no receivers", MAX_PARTS)


def take_answers(sender: str, command: Command, escalations: Mapping[str, Escalation],
                 takes: Mapping[str, str]) -> Tuple[List[Tuple[str, str]], Optional[Tuple[str, str]]]:
    """The answers to a TAKE ((number, text) each) and the take it makes ((receiver, number), or None when
    it makes none: a receiver not named where the sender is in several, or one it is not in)."""
    mine = sorted(name for name, policy in escalations.items()
                  if any(same(number, sender) for number in policy.numbers()))
    if command.receiver is not None:
        if command.receiver not in mine:
            return [(sender, "TAKE %s: you are in no such escalating receiver (yours: %s)"
                     % (one_line(command.receiver)[:40], ", ".join(mine) or "none"))], None
        name = command.receiver
    elif len(mine) == 1:
        name = mine[0]
    else:
        return [(sender, "TAKE which? You are in %s: text TAKE and the name" % ", ".join(mine)
                 if mine else "TAKE: you are in no escalating receiver")], None
    number = next(number for number in escalations[name].numbers() if same(number, sender))
    replaced = [n for n in first_step(name, escalations[name], takes) if not same(n, number)]
    answers = [(number, "TAKEN %s: you are its first step now%s" % (
        name, " (was %s)" % ", ".join(replaced) if replaced else ""))]
    answers += [(other, "%s took the first step of %s from you" % (number, name)) for other in replaced]
    return answers, (name, number)
