"""pytest plugin: the ``modem_sim`` fixture.

``modem_sim(scenario="ok", **kwargs)`` starts a :class:`modemsim.SimulatedModem`
(same arguments) and returns it; every modem it started is stopped at teardown,
and an exception that ended a modem's serving thread fails the test there.
"""

from __future__ import annotations

from typing import Any, Callable, Iterator, List

import pytest

from .server import SimulatedModem


@pytest.fixture
def modem_sim() -> Iterator[Callable[..., SimulatedModem]]:
    started: List[SimulatedModem] = []

    def factory(scenario: str = "ok", **kwargs: Any) -> SimulatedModem:
        sim = SimulatedModem(scenario, **kwargs).start()
        started.append(sim)
        return sim

    yield factory
    for sim in reversed(started):
        sim.stop()
    failed = [sim for sim in started if sim.error is not None]
    if failed:
        error = failed[0].error
        raise RuntimeError("the simulator's thread failed: %r" % error) from error
