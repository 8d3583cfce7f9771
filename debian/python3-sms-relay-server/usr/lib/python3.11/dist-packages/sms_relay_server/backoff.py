"""Waits that grow with each failure in a row: a message's retries and a failing modem's rests."""

from __future__ import annotations


def delay(failures: int, first: float, most: float) -> float:
    """``first`` after the first failure, doubled for each one after, never over ``most``."""
    if failures <= 0:
        return 0.0
    return min(most, first * 2.0 ** min(failures - 1, 64))
