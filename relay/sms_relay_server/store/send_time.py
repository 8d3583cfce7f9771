"""How long sends take, kept as a histogram in the counters table: the bucket a send falls in and the
sum of all sends are bumped in the transaction that accepts the message's last part, so the figures are
right after any stop. A bucket's counter holds the sends that fell in it alone (not cumulative); the
reader adds them up. Changing the bounds would file new sends under other names than the old ones."""

from __future__ import annotations

import math
from typing import Callable, Dict, List, Sequence, Tuple

# Upper bounds in seconds, from a modem that answers at once to one whose network takes minutes.
BOUNDS = (0.5, 1.0, 2.0, 5.0, 10.0, 30.0, 60.0, 120.0, 300.0, 600.0, math.inf)
SUM_MS = "send_ms_sum"


def bucket_name(bound: float) -> str:
    return "send_seconds_le_%s" % ("inf" if bound == math.inf else "%g" % bound)


def bucket_of(seconds: float) -> str:
    """The counter that a send of ``seconds`` is counted in."""
    return bucket_name(next(bound for bound in BOUNDS if seconds <= bound))


def cumulative(counters: Dict[str, int]) -> Tuple[List[Tuple[float, int]], float]:
    """(bound, sends at most that long) for each bound, as Prometheus wants them, and the sum in seconds."""
    return cumulative_of(counters, BOUNDS, bucket_name, SUM_MS)


def cumulative_of(counters: Dict[str, int], bounds: Sequence[float], name: Callable[[float], str],
                  sum_ms: str) -> Tuple[List[Tuple[float, int]], float]:
    """A histogram kept as one counter per bucket (``name(bound)``) and a sum in milliseconds, as
    Prometheus wants it: (bound, count at most that) for each bound, and the sum in seconds."""
    total, buckets = 0, []
    for bound in bounds:
        total += counters.get(name(bound), 0)
        buckets.append((bound, total))
    return buckets, counters.get(sum_ms, 0) / 1000.0
