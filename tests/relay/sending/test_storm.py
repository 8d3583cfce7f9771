"""A storm: messages posted at once to two modems whose network takes 2 s per message, one modem
vanishing half way. Every message is sent once, or (the one that was on the vanished modem) `unknown`;
none twice. The full 200 messages take 200 s: bench/bench_relay_storm.py runs them; the suite runs 16."""

from __future__ import annotations

import collections

import pytest

from relay_processes import run_storm

pytestmark = [pytest.mark.once, pytest.mark.slow]

MESSAGES = 16
NETWORK_DELAY = 2.0


def test_storm_on_two_modems(tmp_path):
    result = run_storm(str(tmp_path), MESSAGES, NETWORK_DELAY, vanish_half_way=False)
    assert set(result["states"].values()) == {"sent"}, result["log"]
    assert result["received"] == {"storm %d" % n: 1 for n in range(MESSAGES)}
    assert min(result["by_modem"]) >= MESSAGES // 4  # both modems served the queue


def test_storm_with_a_modem_vanishing_half_way(tmp_path):
    result = run_storm(str(tmp_path), MESSAGES, NETWORK_DELAY, vanish_half_way=True)
    states = collections.Counter(result["states"].values())
    assert set(states) <= {"sent", "unknown"}, result["log"]
    assert states["unknown"] <= 1  # at most the one whose body was with the vanished modem
    for n, message_id in enumerate(result["ids"]):
        times = result["received"].get("storm %d" % n, 0)
        assert times == (1 if result["states"][message_id] == "sent" else 0), (n, times)
    assert result["by_modem"][1] > MESSAGES // 2  # the other modem took over
