"""Escalating steps that call, through the relay's simulated modems: a call picked up with answer_is_ack
stops the chain as an ACK (one silence in a real Alertmanager, ACKED to the number called); a modem
without voice beside one with leaves the call to the other; with no modem that can call, the number is
texted instead and the log says why; a call refused and one let ring until ring_seconds are recorded so
and the chain goes on to its end; a relay killed during a call never dials it again and goes on with the
next step at its time."""

import json
import os
import shutil
import sys
import time

import pytest

from alertmanager_support import Alertmanager
from escalation_support import ALICE, BOB, chains, config, pages, payload, received, same
from relay_processes import Service, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "http"))
from metrics_support import named, scrape, value  # noqa: E402

pytestmark = [pytest.mark.once, pytest.mark.slow]

WAIT = 10
needs_alertmanager = pytest.mark.skipif(not shutil.which("prometheus-alertmanager"),
                                        reason="needs prometheus-alertmanager")


def relay_on(tmp_path, sims, receivers, url=None, extra="ring_seconds = 5\nanswer_is_ack = true"):
    text = config(url, receivers, extra).replace('tokens_file = "tokens"', "")
    return Service(str(tmp_path), [sim.link for sim in sims], text).start()


def notify(relay, alertname):
    status, body = relay.call("POST", "/v1/alertmanager", payload("oncall", alertname))
    assert status == 201, (status, body)
    return int(body["id"])


def calls(sim):
    return sim.entries("call")


def dialed(sim):
    return [command for command in sim.entries("command") if command.upper().startswith("ATD")]


@needs_alertmanager
def test_a_call_picked_up_is_an_ack_and_a_modem_without_voice_leaves_it_to_the_other(tmp_path, sim_process):
    mute = sim_process("mute", voice="none", imei="356938035643810")
    speaking = sim_process("speaking", voice="answer", answer_after=0.5)
    alertmanager = Alertmanager(str(tmp_path / "am")).start()
    relay = relay_on(tmp_path, [mute, speaking], {"oncall": [{"call": [ALICE], "wait_seconds": WAIT},
                                                             {"text": [BOB], "wait_seconds": WAIT}]},
                     url=alertmanager.url)
    try:
        chain_id = notify(relay, "DiskFull")
        wait_for(lambda: received(speaking, "ACKED") + received(mute, "ACKED"), 15, "the ACKED text")
        [call] = calls(speaking)
        assert same(call["number"], ALICE) and call["outcome"] == "answered"
        assert calls(mute) == []
        [page] = pages(relay, chain_id)
        assert (page["kind"], page["outcome"]) == ("call", "answered")
        assert chains(relay)["DiskFull"]["state"] == "acked"
        [silence] = alertmanager.silences()
        assert silence["matchers"] == [{"name": "alertname", "value": "DiskFull", "isRegex": False, "isEqual": True}]
        [(number, text)] = received(speaking, "ACKED") + received(mute, "ACKED")
        assert same(number, ALICE) and text.startswith("ACKED #%d DiskFull by %s, silenced until" % (chain_id, ALICE))
        assert received(speaking, "FIRING") + received(mute, "FIRING") == []   # called, not texted
        samples = scrape(relay.url)
        assert value(samples, "sms_relay_calls_total", outcome="answered") == 1
        assert value(samples, "sms_relay_time_to_ack_seconds_count") == 1
        assert value(samples, "sms_relay_time_to_ack_seconds_bucket", le="10") == 1
    finally:
        relay.stop()
        alertmanager.stop()


def test_with_no_modem_that_can_call_the_number_is_texted_instead(tmp_path, sim_process):
    mute = sim_process("mute", voice="none")
    relay = relay_on(tmp_path, [mute], {"oncall": [{"call": [ALICE], "wait_seconds": WAIT}]})
    chain_id = notify(relay, "DiskFull")
    [(number, text)] = wait_for(lambda: received(mute, "FIRING"), 10, "the call texted instead")
    assert same(number, ALICE) and text.startswith("FIRING #%d DiskFull" % chain_id)
    assert "escalation-call-as-text" in relay.logged() and "no modem can call" in relay.logged()
    assert [(page["kind"], page["outcome"]) for page in pages(relay, chain_id)] == [("call", "failed"), ("text", None)]
    relay.stop()


def test_a_call_refused_and_one_let_ring_then_nobody_acked(tmp_path, sim_process):
    sim = sim_process("modem", control=True, voice="reject", answer_after=0.5)
    relay = relay_on(tmp_path, [sim], {"oncall": [{"call": [ALICE], "wait_seconds": WAIT},
                                                  {"call": [BOB], "wait_seconds": WAIT}]})
    chain_id = notify(relay, "DiskFull")
    wait_for(lambda: calls(sim), 10, "the first call refused")
    with open(sim.control, "w") as control:
        control.write(json.dumps({"voice": {"mode": "ring"}}) + "\n")
    wait_for(lambda: len(received(sim, "NOBODY")) == 2, 2 * WAIT + 10, "NOBODY ACKED to both")
    first, second = calls(sim)
    assert same(first["number"], ALICE) and first["outcome"] == "rejected"
    assert same(second["number"], BOB) and second["outcome"] == "no-answer"
    assert 4.5 <= second["ended"] - second["dialed"] <= 7      # rang ring_seconds, then hung up
    assert [(page["number"], page["outcome"]) for page in pages(relay, chain_id)] == [(ALICE, "rejected"),
                                                                                      (BOB, "no-answer")]
    samples = scrape(relay.url)
    assert named(samples, "sms_relay_calls_total") == {(("outcome", "rejected"),): 1, (("outcome", "no-answer"),): 1}
    assert named(samples, "sms_relay_escalation_steps_total") == {
        (("receiver", "oncall"), ("step", "1")): 1, (("receiver", "oncall"), ("step", "2")): 1}
    assert value(samples, "sms_relay_time_to_ack_seconds_count") == 0
    relay.stop()


def test_a_relay_killed_during_a_call_never_dials_it_again(tmp_path, sim_process):
    sim = sim_process("modem", voice="ring")
    relay = relay_on(tmp_path, [sim], {"oncall": [{"call": [ALICE], "wait_seconds": WAIT},
                                                  {"text": [BOB], "wait_seconds": WAIT}]})
    relay.stop()
    relay.start(crash_at="call-dialed:1")
    chain_id = notify(relay, "DiskFull")
    relay.wait_killed()
    relay.start()
    wait_for(lambda: received(sim, "FIRING"), WAIT + 5, "the second step")
    chain = chains(relay)["DiskFull"]
    call, text = pages(relay, chain_id)
    assert (call["outcome"], call["call_state"]) == ("failed", "done")        # in doubt: never dialed again
    assert WAIT - 0.05 <= text["paged_at"] - chain["started_at"] <= WAIT + 3
    assert len(dialed(sim)) == 1
    assert "calls-in-doubt" in relay.logged()
    relay.stop()


def test_without_alertmanager_a_call_picked_up_still_stops_the_chain(tmp_path, sim_process):
    sim = sim_process("modem", voice="answer", answer_after=0.3)
    relay = relay_on(tmp_path, [sim], {"oncall": [{"call": [ALICE], "wait_seconds": WAIT},
                                                  {"text": [BOB], "wait_seconds": WAIT}]})
    chain_id = notify(relay, "DiskFull")
    [(number, text)] = wait_for(lambda: received(sim, "ACKED"), 10, "the ACKED text")
    assert same(number, ALICE) and text == "ACKED #%d DiskFull by %s" % (chain_id, ALICE)
    assert chains(relay)["DiskFull"]["state"] == "acked"
    assert [call["outcome"] for call in calls(sim)] == ["answered"]
    relay.stop()


def test_a_modem_whose_profile_says_no_voice_is_never_dialled(tmp_path, sim_process):
    muted = sim_process("muted", voice="answer", imei="356938035643810")    # it could: its profile says not
    speaking = sim_process("speaking", voice="answer", answer_after=0.5)
    text = config(None, {"oncall": [{"call": [ALICE], "wait_seconds": WAIT}]}, "ring_seconds = 5\nanswer_is_ack = true")
    text = text.replace('tokens_file = "tokens"', "") + '\n[modem_profiles."%s"]\nvoice = false\n' % muted.link
    relay = Service(str(tmp_path), [muted.link, speaking.link], text).start()
    try:
        notify(relay, "DiskFull")
        wait_for(lambda: [call for call in calls(speaking) if call.get("outcome") == "answered"], 15, "the call answered")
        assert dialed(muted) == [] and calls(muted) == []
        assert "modem-without-voice" in relay.logged() and "voice = false" in relay.logged()
    finally:
        relay.stop()
