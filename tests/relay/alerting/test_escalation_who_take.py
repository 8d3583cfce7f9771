"""WHO and TAKE texted to the relay's simulated modem: from a number of a receiver, WHO is answered with
each receiver's first step and the chains in progress (step, next step's time); TAKE makes the sender the
first step of its receiver (kept across a restart: the next chain pages it), with one answer to it and one
text to the number it replaces; the same texts from a stranger are kept and answered nothing, and nothing
is answered twice after a restart."""

import datetime
import re
import time

import pytest

from escalation_support import ALICE, BOB, config, payload, received, same
from relay_processes import Service, wait_for

pytestmark = [pytest.mark.once, pytest.mark.slow]

STRANGER = "+4917000000001"
STEPS = [{"text": [ALICE], "wait_seconds": 60}, {"text": [ALICE, BOB], "wait_seconds": 60}]


def to(sim, number, word=""):
    return [text for n, text in received(sim, word) if same(n, number)]


def test_who_and_take_from_numbers_of_a_receiver(tmp_path, sim_process):
    sim = sim_process("modem", control=True, imsi="262011234567890")
    relay = Service(str(tmp_path), [sim.link], config(receivers={"oncall": STEPS}).replace('tokens_file = "tokens"', ""))
    relay.start()
    status, body = relay.call("POST", "/v1/alertmanager", payload("oncall", "DiskFull"))
    first = int(body["id"])
    wait_for(lambda: to(sim, ALICE, "FIRING"), 10, "the first step")

    status, shown = relay.call("GET", "/v1/status")       # the page shows the chain in progress
    assert [(c["notification"], c["receiver"], c["alert"], c["step"]) for c in shown["chains"]] == [
        (first, "oncall", "DiskFull", 1)]
    sim.deliver(**{"from": STRANGER, "text": "WHO"})
    sim.deliver(**{"from": "0" + BOB[3:], "text": " who "})
    [answer] = wait_for(lambda: to(sim, BOB, "oncall"), 10, "the answer to WHO")
    match = re.fullmatch(r"oncall: \+4915112345678; #%d DiskFull step 1 of 2, next (\d\d:\d\d:\d\d) UTC" % first,
                         answer)
    assert match, answer
    due = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=60)
    assert abs((datetime.datetime.strptime(match.group(1), "%H:%M:%S") -
                datetime.datetime.strptime(due.strftime("%H:%M:%S"), "%H:%M:%S")).total_seconds()) <= 5

    sim.deliver(**{"from": BOB, "text": "TAKE"})
    wait_for(lambda: to(sim, BOB, "TAKEN") and to(sim, ALICE, BOB), 10, "the answers to TAKE")
    assert to(sim, BOB, "TAKEN") == ["TAKEN oncall: you are its first step now (was %s)" % ALICE]
    assert to(sim, ALICE, BOB) == ["%s took the first step of oncall from you" % BOB]

    relay.stop()
    relay.start()                         # the TAKE is the store's; no command is answered twice
    status, body = relay.call("POST", "/v1/alertmanager", payload("oncall", "CpuHot"))
    second = int(body["id"])
    wait_for(lambda: [t for t in to(sim, BOB, "FIRING") if t.startswith("FIRING #%d " % second)], 10,
             "the next chain's first step paging the number that took it")
    sim.deliver(**{"from": ALICE, "text": "WHO"})
    [answer] = wait_for(lambda: to(sim, ALICE, "oncall"), 10, "the answer to WHO")
    assert answer.startswith("oncall: %s; #%d DiskFull step 1 of 2" % (BOB, first)) and "#%d CpuHot" % second in answer
    time.sleep(1)
    assert to(sim, STRANGER) == []
    assert len(to(sim, BOB, "oncall")) == 1 and len(to(sim, BOB, "TAKEN")) == 1
    assert not [t for t in to(sim, ALICE, "FIRING") if t.startswith("FIRING #%d " % second)]
    relay.stop()


@pytest.mark.parametrize("configured, sender, taken_for_it", [
    ("+4915112345678", "+4915112345678", True),
    ("+4915112345678", "015112345678", True),      # given back nationally by a German network
    ("+4915112345678", "004915112345678", True),
    ("+4915112345678", "+115112345678", False),     # the same last digits after another country's code
    ("+4915112345678", "+3315112345678", False),
    ("+4915112345678", "15112345678", False),       # bare digits: a short number, whole
    ("+4915112345678", "Z15112345678", False),      # a name is never a number
    ("+447700900123", "+1700900123", False),
    ("+447700900123", "07700900123", True),
])
def test_who_and_take_know_a_receiver_s_number_as_a_number(configured, sender, taken_for_it):
    from sms_relay_server.alerting.escalation_commands import same

    assert same(configured, sender) is taken_for_it
