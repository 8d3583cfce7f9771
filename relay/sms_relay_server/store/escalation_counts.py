"""What escalating chains did, kept in the counters table (bumped in the transaction that does it, so the
figures are right after any stop): steps paged per receiver and step, calls per outcome, and how long
chains took to be acknowledged, as a histogram (a bucket's counter holds its own ACKs alone; the reader
adds them up, as send_time.py's)."""

from __future__ import annotations

import math
from typing import Dict, Iterator, List, Tuple

from . import send_time

STEP_PREFIX = "escalation_step:"     # escalation_step:<step>:<receiver>
CALL_PREFIX = "calls:"               # calls:<outcome>
ACK_BOUNDS = (10.0, 30.0, 60.0, 120.0, 300.0, 600.0, 1800.0, 3600.0, math.inf)
ACK_SUM_MS = "time_to_ack_ms_sum"


def step_name(receiver: str, step: int) -> str:
    return "%s%d:%s" % (STEP_PREFIX, step, receiver)


def call_name(outcome: str) -> str:
    return CALL_PREFIX + outcome


def ack_bucket_name(bound: float) -> str:
    return "time_to_ack_le_%s" % ("inf" if bound == math.inf else "%g" % bound)


def ack_bucket_of(seconds: float) -> str:
    return ack_bucket_name(next(bound for bound in ACK_BOUNDS if seconds <= bound))


def steps(counters: Dict[str, int]) -> Iterator[Tuple[str, str, int]]:
    """(receiver, step, count) of each step counted."""
    for name, value in sorted(counters.items()):
        if name.startswith(STEP_PREFIX):
            step, _, receiver = name[len(STEP_PREFIX):].partition(":")
            yield receiver, step, value


def calls(counters: Dict[str, int]) -> Iterator[Tuple[str, int]]:
    for name, value in sorted(counters.items()):
        if name.startswith(CALL_PREFIX):
            yield name[len(CALL_PREFIX):], value


def ack_cumulative(counters: Dict[str, int]) -> Tuple[List[Tuple[float, int]], float]:
    return send_time.cumulative_of(counters, ACK_BOUNDS, ack_bucket_name, ACK_SUM_MS)
