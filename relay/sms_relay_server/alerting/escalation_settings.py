"""The settings of an escalating receiver: steps instead of one list of numbers.

    [alertmanager.escalation.oncall]
    steps = [
      { text = ["+4915112345678"], wait_seconds = 300 },
      { call = ["+4915112345678"], wait_seconds = 120 },
      { text = ["+4915187654321"], call = ["+4915187654321"], wait_seconds = 300 },
    ]
    ring_seconds = 30      # how long a call rings before the relay hangs up
    answer_is_ack = true   # a call picked up counts as an ACK
    repeat = 1             # how many times the whole chain runs again before it gives up (0: once)

Checked when the service starts (exit 2, one sentence naming the key): a number the driver would
refuse, a step that neither texts nor calls, a wait below WAIT_MIN, a receiver both listed and
escalating (alerting/settings.py checks that last one, which sees both tables)."""

from __future__ import annotations

import dataclasses
from typing import Any, Dict, Tuple

from ..refusals import SettingError

WAIT_MIN = 10.0            # a step shorter than this pages nobody in time to answer it
WAIT_MAX = 7 * 86400.0
RING_MIN, RING_MAX = 5.0, 180.0
REPEAT_MAX = 10
STEP_KEYS = ("text", "call", "wait_seconds")
KNOWN = ("steps", "ring_seconds", "answer_is_ack", "repeat")


@dataclasses.dataclass(frozen=True)
class Step:
    text: Tuple[str, ...]
    call: Tuple[str, ...]
    wait_seconds: float

    def numbers(self) -> Tuple[str, ...]:
        return tuple(dict.fromkeys(self.text + self.call))


@dataclasses.dataclass(frozen=True)
class Escalation:
    steps: Tuple[Step, ...]
    ring_seconds: float = 30.0
    answer_is_ack: bool = True
    repeat: int = 0

    @property
    def total_steps(self) -> int:
        """Steps paged before the chain gives up, every round counted."""
        return len(self.steps) * (self.repeat + 1)

    def step(self, index: int) -> Step:
        """The step numbered ``index`` across rounds (0: the first step of the first round)."""
        return self.steps[index % len(self.steps)]

    def numbers(self) -> Tuple[str, ...]:
        return tuple(dict.fromkeys(number for step in self.steps for number in step.numbers()))


def read_escalations(table: Any) -> Dict[str, Escalation]:
    """The receivers of [alertmanager.escalation], by name."""
    if not isinstance(table, dict):
        raise SettingError("[alertmanager.escalation] must be a table of receivers, each [alertmanager.escalation.NAME]")
    return {name: _escalation(name, policy) for name, policy in table.items()}


def _escalation(name: str, table: Any) -> Escalation:
    where = "alertmanager.escalation.%s" % name
    if not isinstance(table, dict):
        raise SettingError("[%s] must be a table with steps" % where)
    unknown = [key for key in table if key not in KNOWN]
    if unknown:
        raise SettingError("unknown key %s.%s (known: %s)" % (where, unknown[0], ", ".join(KNOWN)))
    steps = table.get("steps")
    if not isinstance(steps, list) or not steps:
        raise SettingError('%s.steps must be a list of steps such as { text = ["+4915112345678"], wait_seconds = 300 }'
                           % where)
    ring = table.get("ring_seconds", Escalation.ring_seconds)
    if isinstance(ring, bool) or not isinstance(ring, (int, float)) or not RING_MIN <= ring <= RING_MAX:
        raise SettingError("%s.ring_seconds must be from %g to %g seconds, not %r" % (where, RING_MIN, RING_MAX, ring))
    answer_is_ack = table.get("answer_is_ack", Escalation.answer_is_ack)
    if not isinstance(answer_is_ack, bool):
        raise SettingError("%s.answer_is_ack must be true or false, not %r" % (where, answer_is_ack))
    repeat = table.get("repeat", Escalation.repeat)
    if isinstance(repeat, bool) or not isinstance(repeat, int) or not 0 <= repeat <= REPEAT_MAX:
        raise SettingError("%s.repeat must be a whole number from 0 to %d, not %r" % (where, REPEAT_MAX, repeat))
    return Escalation(tuple(_step("%s.steps[%d]" % (where, index + 1), step) for index, step in enumerate(steps)),
                      float(ring), answer_is_ack, repeat)


def _step(where: str, table: Any) -> Step:
    if not isinstance(table, dict):
        raise SettingError("%s must be a table such as { text = [\"+4915112345678\"], wait_seconds = 300 }" % where)
    unknown = [key for key in table if key not in STEP_KEYS]
    if unknown:
        raise SettingError("unknown key %s.%s (known: %s)" % (where, unknown[0], ", ".join(STEP_KEYS)))
    text, call = _numbers(where + ".text", table.get("text", [])), _numbers(where + ".call", table.get("call", []))
    if not text and not call:
        raise SettingError("%s neither texts nor calls anyone: give it text or call numbers" % where)
    wait = table.get("wait_seconds")
    if isinstance(wait, bool) or not isinstance(wait, (int, float)) or not WAIT_MIN <= wait <= WAIT_MAX:
        raise SettingError("%s.wait_seconds must be from %g to %g seconds, not %r" % (where, WAIT_MIN, WAIT_MAX, wait))
    return Step(text, call, float(wait))


def _numbers(where: str, numbers: Any) -> Tuple[str, ...]:
    if not isinstance(numbers, list):
        raise SettingError('%s must be a list of numbers such as ["+4915112345678"]' % where)
    return checked_numbers(where, numbers)


def checked_numbers(where: str, numbers: list) -> Tuple[str, ...]:
    """``numbers`` if the driver takes each as a destination and none is named twice; else SettingError
    naming ``where`` (a receiver's list too: alerting/settings.py)."""
    from gsmmodem.validation import check_number   # the driver only where a file names numbers

    for number in numbers:
        try:
            check_number(number)
        except (TypeError, ValueError) as failure:
            raise SettingError("%s: %s" % (where, failure)) from None
    if len(set(numbers)) != len(numbers):
        raise SettingError("%s names a number twice" % where)
    return tuple(numbers)
