"""A chain survives kill -9: killed right after a step's pages were committed (the fault point
escalation-paged), and killed in the middle of a step's wait, the relay started again resumes each chain
at its step with the time left: the next step begins at its time, no step is paged twice, none skipped."""

import time

import pytest

from escalation_support import ALICE, BOB, chains, config, pages, payload, received, same
from relay_processes import Service, wait_for

pytestmark = [pytest.mark.once, pytest.mark.slow]

WAIT = 10
SLACK = 3.0
STEPS = [{"text": [ALICE], "wait_seconds": WAIT}, {"text": [BOB], "wait_seconds": WAIT}]


def notify(relay, alertname):
    status, body = relay.call("POST", "/v1/alertmanager", payload("oncall", alertname))
    assert status == 201, (status, body)
    return int(body["id"])


def test_chains_resume_at_their_step_with_the_time_left_after_kill_9(tmp_path, sim_process):
    sim = sim_process("modem")
    relay = Service(str(tmp_path), [sim.link], config(receivers={"oncall": STEPS}).replace('tokens_file = "tokens"', ""))
    relay.start(crash_at="escalation-paged:1")
    paged_then_killed = notify(relay, "DiskFull")
    relay.wait_killed()                     # its first step committed, the relay dead before it said so
    relay.start()
    killed_waiting = notify(relay, "CpuHot")
    wait_for(lambda: pages(relay, killed_waiting), 5, "CpuHot's first step")
    time.sleep(3)
    relay.kill9()                           # in the middle of both chains' waits
    time.sleep(1)
    relay.start()
    wait_for(lambda: len(received(sim, "NOBODY")) == 4, 2 * WAIT + 10, "both chains running out")

    found = chains(relay)
    for chain in found.values():
        steps = pages(relay, chain["notification_id"])
        assert [(page["step"], page["number"]) for page in steps] == [(0, ALICE), (1, BOB)]
        for page in steps:
            moment = page["paged_at"] - chain["started_at"]
            assert page["step"] * WAIT - 0.05 <= moment <= page["step"] * WAIT + SLACK, steps
        assert chain["state"] == "exhausted"
    for notification in (paged_then_killed, killed_waiting):
        firing = [number for number, text in received(sim, "FIRING #%d " % notification)]
        assert len(firing) == 2 and same(firing[0], ALICE) and same(firing[1], BOB)   # each step once
    relay.stop()


def test_a_chain_whose_receiver_escalates_no_more_after_a_restart_ends_paging_nobody(tmp_path, sim_process):
    sim = sim_process("modem")
    steps = [{"text": [ALICE], "wait_seconds": WAIT}, {"text": [BOB], "wait_seconds": WAIT}]
    relay = Service(str(tmp_path), [sim.link], config(receivers={"oncall": steps}).replace('tokens_file = "tokens"', ""))
    relay.start()
    chain_id = notify(relay, "DiskFull")
    wait_for(lambda: pages(relay, chain_id), 5, "the first step")
    relay.stop()
    with open(relay.config, "w") as file:     # oncall now texts its numbers at once; another receiver escalates
        file.write('[alertmanager.receivers]\noncall = ["%s"]\n' % ALICE
                   + config(receivers={"team": steps}).split("[alertmanager]\nack_minutes = 30\n", 1)[1])
    relay.start()
    wait_for(lambda: chains(relay)["DiskFull"]["state"] == "dropped", WAIT + 5, "the chain dropped when its next step is due")
    assert "escalation-dropped" in relay.logged()
    assert len(pages(relay, chain_id)) == 1
    relay.stop()
