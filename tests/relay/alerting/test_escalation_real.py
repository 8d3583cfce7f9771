"""Escalating receivers end to end: a real Alertmanager (Debian's prometheus-alertmanager) notifies the
relay, whose chains page step by step through the simulated modem, each step at its time. Three chains
run side by side: one nobody answers (every step, then NOBODY ACKED once to each number paged), one
acknowledged by a reply at its second step (one silence in Alertmanager, ACKED once to each number
paged, the third step never paged), one resolved after its first step (RESOLVED to that number only)."""

import datetime
import shutil

import pytest

from alertmanager_support import Alertmanager
from escalation_support import ALICE, BOB, CAROL, TOKEN, chains, config, pages, received, same, write_tokens
from front_support import start
from relay_processes import wait_for
from test_alertmanager_real import ALERTMANAGER_CONFIG, RECEIVER

pytestmark = [pytest.mark.once, pytest.mark.slow,
              pytest.mark.skipif(not shutil.which("prometheus-alertmanager"), reason="needs prometheus-alertmanager")]

WAIT = 10            # the shortest wait a step may have
SLACK = 3.0          # a step begins this late at most: the escalator looks every quarter second
STEPS = [{"text": [ALICE], "wait_seconds": WAIT}, {"text": [BOB], "wait_seconds": WAIT},
         {"text": [CAROL], "wait_seconds": WAIT}]
SHORT = STEPS[:2]
# Alertmanager's route of the other tests, DiskFull routed to the receiver "short".
ROUTES = ALERTMANAGER_CONFIG.replace("receivers:\n", """  routes:
    - matchers: ['alertname="DiskFull"']
      receiver: short
receivers:
""") + RECEIVER.format(name="short")


def alert(name, ended=False):
    now = datetime.datetime.now(datetime.timezone.utc)
    body = {"labels": {"alertname": name}, "annotations": {"summary": name + " now"},
            "startsAt": (now - datetime.timedelta(minutes=1)).isoformat()}
    if ended:
        body["endsAt"] = (now - datetime.timedelta(seconds=1)).isoformat()
    return body


def step_times(relay, chain):
    """Each page's moment after the chain began, by step."""
    return {page["step"]: page["paged_at"] - chain["started_at"] for page in pages(relay, chain["notification_id"])}


def test_chains_nobody_answers_acked_at_step_two_and_resolved_mid_chain(tmp_path, sim_process):
    sim = sim_process("modem", control=True, imsi="262011234567890")
    write_tokens(tmp_path)
    alertmanager = Alertmanager(str(tmp_path / "am"))
    relay = start(tmp_path, modems=[sim.link],
                  config=config(alertmanager.url, {"oncall": STEPS, "short": SHORT}))
    try:
        alertmanager.start(ROUTES % (relay.url, TOKEN, relay.url, TOKEN))
        wait_for(lambda: "modem-ready" in relay.log(), 10, "the modem ready")
        alertmanager.post_alerts([alert("DiskFull"), alert("CpuHot"), alert("MemLow")])
        found = wait_for(lambda: len(chains(relay)) == 3 and chains(relay), 15, "three chains started")
        cpu, mem, disk = found["CpuHot"], found["MemLow"], found["DiskFull"]

        # MemLow resolves after its first step: that number is told, the next one never paged.
        wait_for(lambda: any("#%d" % mem["notification_id"] in text for _, text in received(sim, "FIRING")), 10,
                 "MemLow's first step")
        alertmanager.post_alerts([alert("MemLow", ended=True)])
        wait_for(lambda: received(sim, "RESOLVED"), 15, "MemLow's RESOLVED text")

        # CpuHot's second step reaches Bob, who answers ACK.
        second = "FIRING #%d CpuHot" % cpu["notification_id"]
        wait_for(lambda: [1 for number, text in received(sim, second) if same(number, BOB)], WAIT + 10,
                 "CpuHot's second step")
        # Naming it: DiskFull's second step went to Bob at the same moment, and a bare ACK is for the latest.
        sim.deliver(**{"from": "0" + BOB[3:], "text": "ack #%d" % cpu["notification_id"]})
        acked = wait_for(lambda: received(sim, "ACKED"), 20, "the ACKED texts")
        wait_for(lambda: len(received(sim, "ACKED")) == 2, 10, "the ACKED text to each number paged")

        # DiskFull: nobody answers; each step at its time, then NOBODY ACKED to each number it paged.
        wait_for(lambda: len(received(sim, "NOBODY")) == 2, 2 * WAIT + 15, "NOBODY ACKED to both numbers")
        assert sorted(number[-9:] for number, _ in received(sim, "NOBODY")) == sorted([ALICE[-9:], BOB[-9:]])
        assert {text for _, text in received(sim, "NOBODY")} == {
            "NOBODY ACKED #%d DiskFull after 2 steps" % disk["notification_id"]}
        times = step_times(relay, chains(relay)["DiskFull"])
        assert sorted(times) == [0, 1]
        for step, moment in times.items():
            assert step * WAIT <= moment + 0.05 and moment <= step * WAIT + SLACK, times
        assert chains(relay)["DiskFull"]["state"] == "exhausted"

        # CpuHot: one silence; Alice and Bob told once; Carol (step 3) never paged.
        [silence] = alertmanager.silences()
        assert silence["matchers"] == [{"name": "alertname", "value": "CpuHot", "isRegex": False, "isEqual": True}]
        ends = datetime.datetime.fromisoformat(silence["endsAt"].replace("Z", "+00:00"))
        assert sorted(number[-9:] for number, _ in acked) == sorted([ALICE[-9:], BOB[-9:]])
        assert {text for _, text in acked} == {"ACKED #%d CpuHot by %s, silenced until %s UTC"
                                               % (cpu["notification_id"], BOB, ends.strftime("%H:%M"))}
        assert chains(relay)["CpuHot"]["state"] == "acked"
        assert [page["number"] for page in pages(relay, cpu["notification_id"])] == [ALICE, BOB]
        assert not [1 for number, _ in received(sim, "") if same(number, CAROL)]
        assert received(sim, "silenced") == []

        # MemLow: stopped at its first step; only Alice got the RESOLVED text.
        assert chains(relay)["MemLow"]["state"] == "resolved"
        assert [page["number"] for page in pages(relay, mem["notification_id"])] == [ALICE]
        assert [number[-9:] for number, _ in received(sim, "RESOLVED")] == [ALICE[-9:]]
        assert len(received(sim, "FIRING")) == 2 + 2 + 1      # DiskFull 2, CpuHot 2, MemLow 1: none twice
    finally:
        alertmanager.stop()
        assert relay.stop() == 0
