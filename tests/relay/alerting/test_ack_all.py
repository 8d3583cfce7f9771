"""ACK ALL against a real Alertmanager (Debian's prometheus-alertmanager): a number that got two groups
in texts of their own and two more in a digest (its budget spent) answers "ack all"; Alertmanager then
holds one silence per group still firing (a resolved one gets none), and the number gets one answer."""

import datetime
import shutil

import pytest

from alertmanager_support import Alertmanager
from budget_support import NUMBERS, notification, post_until_stored
from relay_processes import wait_for

pytestmark = [pytest.mark.once, pytest.mark.slow,
              pytest.mark.skipif(not shutil.which("prometheus-alertmanager"), reason="needs prometheus-alertmanager")]

CONFIG = """
[alertmanager]
url = "%s"
ack_minutes = 30
[alertmanager.receivers]
oncall = ["%s", "%s"]
[budget]
parts = 2
window_seconds = 10
"""


def test_ack_all_silences_each_group_texted_or_digested_once_and_answers_once(tmp_path, sim_process, service):
    sim = sim_process("modem", control=True)
    alertmanager = Alertmanager(str(tmp_path / "am")).start()
    relay = service([sim.link], CONFIG % (alertmanager.url, NUMBERS[0], NUMBERS[1])).start()
    try:
        groups = [("DiskFull", "db1"), ("NodeDown", "web2"), ("HighLoad", "web3"), ("CpuHot", "web4")]
        for name, instance in groups:
            post_until_stored(relay, notification(name, instance=instance))
        post_until_stored(relay, notification("NodeDown", "resolved", instance="web2"))
        mine = lambda: [m["text"] for m in sim.entries("message") if m["number"] == NUMBERS[0]]   # noqa: E731
        wait_for(lambda: any(t.startswith("DIGEST") for t in mine()), 20, "the digest", every=0.2)
        assert mine()[:2] == ["FIRING #1 DiskFull: DiskFull on db1",
                              "FIRING #2 NodeDown: NodeDown on web2"]
        sim.deliver(**{"from": NUMBERS[0], "text": "  Ack  ALL "})
        answers = wait_for(lambda: [t for t in mine() if t.startswith("silenced")], 20, "the answer", every=0.2)
        silences = alertmanager.silences()
        assert sorted(tuple(m["value"] for m in s["matchers"]) for s in silences) == \
            sorted((name, instance) for name, instance in groups if name != "NodeDown")
        ends = datetime.datetime.fromisoformat(silences[0]["endsAt"].replace("Z", "+00:00"))
        assert answers == ["silenced 3 groups until %s UTC" % ends.strftime("%H:%M")]
        wait_for(lambda: "ack-all-silenced" in relay.logged(), 5, "the log line")
        assert len(alertmanager.silences()) == 3 and len([t for t in mine() if t.startswith("silenced")]) == 1
        assert not [m for m in sim.entries("message") if m["number"] == NUMBERS[1] and m["text"].startswith("silenced")]
    finally:
        alertmanager.stop()


def test_ack_all_killed_after_its_first_silence_makes_none_twice_and_answers_once(tmp_path, sim_process, service):
    sim = sim_process("modem", control=True)
    alertmanager = Alertmanager(str(tmp_path / "am")).start()
    relay = service([sim.link], (CONFIG % (alertmanager.url, NUMBERS[0], NUMBERS[1])).split("[budget]")[0])
    relay.start(crash_at="silence-posted")        # killed the moment Alertmanager took the first silence
    try:
        for name in ("DiskFull", "NodeDown"):
            post_until_stored(relay, notification(name))
        wait_for(lambda: len(sim.entries("message")) == 4, 10, "the FIRING texts", every=0.1)
        sim.deliver(**{"from": NUMBERS[0], "text": "ACK ALL"})
        relay.wait_killed()
        assert len(alertmanager.silences()) == 1
        relay.start()
        answers = wait_for(lambda: [m["text"] for m in sim.entries("message") if m["text"].startswith("silenced")],
                           20, "the answer after the restart", every=0.2)
        assert len(answers) == 1 and answers[0].startswith("silenced 2 groups until ")
        assert sorted(s["matchers"][0]["value"] for s in alertmanager.silences()) == ["DiskFull", "NodeDown"]
    finally:
        alertmanager.stop()
